/* What the application frame compiles against for the model pipt1. */
#ifndef RTMODEL_H
#define RTMODEL_H

#include "pipt1.h"

#define MODEL pipt1
#define MODEL_NAME "pipt1"
#define MODEL_PARAMETERS ((const void *)&pi_Input)
#define MODEL_PARAMETER_BYTES (3 * sizeof(real_T))
#define MODEL_BLOCK_OUTPUTS ((const void *)&pi_Output)
#define MODEL_BLOCK_OUTPUT_BYTES (1 * sizeof(real_T))

#endif
