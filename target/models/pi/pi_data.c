/* Parameters of pi (exported globals). */
#include "pi.h"

real_T pi_Input = 1.0;
real_T pi_Gain = 1.0;
real_T pi_TimeConstant = 0.1;
