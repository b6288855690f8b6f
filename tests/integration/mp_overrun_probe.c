/* The master image of the two-processor test with a probe: a host that writes 1 into
 * mp_overrun_request gets a timer interrupt raised inside the next run of the model's
 * outputs, while the timer task is still running: an overrun of the master's own. */
#include <stdint.h>

#include "rtwtypes.h"
#include "zpr_sim.h"

volatile uint32_t mp_overrun_request;

void __real_MdlOutputs(int_T tid);
void __wrap_MdlOutputs(int_T tid);
void __wrap_MdlOutputs(int_T tid) {
  __real_MdlOutputs(tid);
  if (__atomic_exchange_n(&mp_overrun_request, 0, __ATOMIC_ACQ_REL)) sim_intc_raise(SIM_IRQ_TIMER_A);
}
