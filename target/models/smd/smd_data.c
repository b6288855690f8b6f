/* Parameters of smd (exported globals). */
#include "smd.h"

real_T smd_Force = 0.0;
real_T smd_Mass = 1.0;
real_T smd_Damping = 2.0;
real_T smd_Stiffness = 400.0;
real_T smd_InitialPosition = 0.01;
