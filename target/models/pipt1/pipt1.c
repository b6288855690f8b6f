/* Model pipt1: each core runs the model of its role, chosen once by its core number. */
#include "pipt1.h"

#include <stddef.h>

#include "zpr_base.h"

/* pi_part.c and pt1_part.c create these names by macro before including the model sources; pi.h
   declares just the plain Mdl names, which this file defines as dispatchers. */
void pi_MdlInitializeSizes(void);
void pi_MdlInitializeSampleTimes(void);
void pi_MdlStart(void);
void pi_MdlOutputs(int_T tid);
void pi_MdlUpdate(int_T tid);
void pi_MdlTerminate(void);
void pt1_MdlInitializeSizes(void);
void pt1_MdlInitializeSampleTimes(void);
void pt1_MdlStart(void);
void pt1_MdlOutputs(int_T tid);
void pt1_MdlUpdate(int_T tid);
void pt1_MdlTerminate(void);

/* pipt1() hands out the lag's record as an RT_MODEL_pi, so a field added to one model alone must
   stop the build here. */
_Static_assert(sizeof(RT_MODEL_pi) == sizeof(RT_MODEL_pt1), "one record layout");
_Static_assert(offsetof(RT_MODEL_pi, Timing) == offsetof(RT_MODEL_pt1, Timing), "one record layout");
_Static_assert(offsetof(RT_MODEL_pi, Sizes) == offsetof(RT_MODEL_pt1, Sizes), "one record layout");

/* Core 0 gets the controller, any other core number the lag. */
static int lag(void) { return sim_core_id() != 0; }

void MdlInitializeSizes(void) { lag() ? pt1_MdlInitializeSizes() : pi_MdlInitializeSizes(); }
void MdlInitializeSampleTimes(void) { lag() ? pt1_MdlInitializeSampleTimes() : pi_MdlInitializeSampleTimes(); }
void MdlStart(void) { lag() ? pt1_MdlStart() : pi_MdlStart(); }
void MdlOutputs(int_T tid) { lag() ? pt1_MdlOutputs(tid) : pi_MdlOutputs(tid); }
void MdlUpdate(int_T tid) { lag() ? pt1_MdlUpdate(tid) : pi_MdlUpdate(tid); }
void MdlTerminate(void) { lag() ? pt1_MdlTerminate() : pi_MdlTerminate(); }

/* Sets up just the chosen role's record; the other model's stays untouched by this call. */
RT_MODEL_pipt1 *pipt1(void) { return lag() ? (RT_MODEL_pipt1 *)(void *)pt1() : pi(); }
