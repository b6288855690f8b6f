/* The lag's code under names of its own, for the image that carries both roles. */
#define MdlInitializeSizes pt1_MdlInitializeSizes
#define MdlInitializeSampleTimes pt1_MdlInitializeSampleTimes
#define MdlStart pt1_MdlStart
#define MdlOutputs pt1_MdlOutputs
#define MdlUpdate pt1_MdlUpdate
#define MdlTerminate pt1_MdlTerminate
#include "../pt1/pt1.c"
