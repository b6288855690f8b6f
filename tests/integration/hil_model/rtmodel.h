/* What the application frame compiles against for the model hil_model. */
#ifndef RTMODEL_H
#define RTMODEL_H

#include "hil_model.h"

#define MODEL hil_model
#define MODEL_NAME "hil_model"
#define MODEL_PARAMETERS ((const void *)hil_model_DAC)
#define MODEL_PARAMETER_BYTES (sizeof hil_model_DAC)
#define MODEL_BLOCK_OUTPUTS ((const void *)hil_model_ADC)
#define MODEL_BLOCK_OUTPUT_BYTES (sizeof hil_model_ADC)

#endif
