/* What the application frame compiles against for the model smd. */
#ifndef RTMODEL_H
#define RTMODEL_H

#include "smd.h"

#define MODEL smd
#define MODEL_NAME "smd"
#define MODEL_PARAMETERS ((const void *)&smd_Force)
#define MODEL_PARAMETER_BYTES (5 * sizeof(real_T))
#define MODEL_BLOCK_OUTPUTS ((const void *)&smd_Acceleration)
#define MODEL_BLOCK_OUTPUT_BYTES (3 * sizeof(real_T))

#endif
