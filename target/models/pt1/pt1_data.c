/* Parameters of pt1 (exported globals). */
#include "pt1.h"

real_T pt1_Input = 1.0;
real_T pt1_Gain = 1.0;
real_T pt1_TimeConstant = 0.1;
