/* The PI controller's code under names of its own, for the image that carries both roles. */
#define MdlInitializeSizes pi_MdlInitializeSizes
#define MdlInitializeSampleTimes pi_MdlInitializeSampleTimes
#define MdlStart pi_MdlStart
#define MdlOutputs pi_MdlOutputs
#define MdlUpdate pi_MdlUpdate
#define MdlTerminate pi_MdlTerminate
#include "../pi/pi.c"
