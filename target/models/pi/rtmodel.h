/* What the application frame compiles against for the model pi. */
#ifndef RTMODEL_H
#define RTMODEL_H

#include "pi.h"

#define MODEL pi
#define MODEL_NAME "pi"
#define MODEL_PARAMETERS ((const void *)&pi_Input)
#define MODEL_PARAMETER_BYTES (3 * sizeof(real_T))
#define MODEL_BLOCK_OUTPUTS ((const void *)&pi_Output)
#define MODEL_BLOCK_OUTPUT_BYTES (1 * sizeof(real_T))

#endif
