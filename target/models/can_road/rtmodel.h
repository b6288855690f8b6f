/* What the application frame compiles against for the model can_road. */
#ifndef RTMODEL_H
#define RTMODEL_H

#include "can_road.h"

#define MODEL can_road
#define MODEL_NAME "can_road"
#define MODEL_PARAMETERS ((const void *)&can_road_NumMessages)
#define MODEL_PARAMETER_BYTES (sizeof can_road_NumMessages)
#define MODEL_BLOCK_OUTPUTS ((const void *)&can_road_Sent)
#define MODEL_BLOCK_OUTPUT_BYTES (sizeof can_road_Sent)

#endif
