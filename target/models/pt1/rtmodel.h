/* What the application frame compiles against for the model pt1. */
#ifndef RTMODEL_H
#define RTMODEL_H

#include "pt1.h"

#define MODEL pt1
#define MODEL_NAME "pt1"
#define MODEL_PARAMETERS ((const void *)&pt1_Input)
#define MODEL_PARAMETER_BYTES (3 * sizeof(real_T))
#define MODEL_BLOCK_OUTPUTS ((const void *)&pt1_Output)
#define MODEL_BLOCK_OUTPUT_BYTES (1 * sizeof(real_T))

#endif
