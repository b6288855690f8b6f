/* What the application frame compiles against: this model's header, its registration
 * function and the blocks of parameters and block outputs that the start-up preloads. */
#ifndef RTMODEL_H
#define RTMODEL_H

#include "zadirera.h"

#define MODEL zadirera
#define MODEL_NAME "zadirera"
#define MODEL_PARAMETERS ((const void *)&zadirera_Setpoint)
#define MODEL_PARAMETER_BYTES (12 * sizeof(real_T))
#define MODEL_BLOCK_OUTPUTS ((const void *)&zadirera_Stimulus)
#define MODEL_BLOCK_OUTPUT_BYTES (6 * sizeof(real_T))

#endif
