// The flight-recorder end as the unit's power-down service runs it, over stand-ins of the
// recorder's and the flash management's flags: handed to the background loop while the
// flash state machine is between steps, else the flash exit at once. Either way the
// interrupt lock is left as it was entered and its length reported.
#include <gtest/gtest.h>

#include <csetjmp>

#include "init3741.h"
#include "vt3741.h"
#include "zpr_sim.h"

extern "C" {
int VtFlRecInitDone;
volatile uint16_t VTFlashGlobalExitFlag, VTFlashStateMachineSafe;
}

namespace {
std::jmp_buf back;
int exits;
bool enabled_at_exit;
}  // namespace

// The flash exit does not return: back to the test, with what it found.
extern "C" [[noreturn]] void vtflash_exit(void) {
  ++exits;
  enabled_at_exit = sim_irq_enabled();
  std::longjmp(back, 1);
}

namespace {

TEST(Exit3741, TheFlightRecorderEndLeavesItsLockOnBothBranches) {
  struct Row {
    const char* name;
    int init_done;
    uint16_t safe, flag_before;
    bool enabled;  // the interrupt state the service runs with
    int exits;
    uint16_t flag_after;
  };
  const Row rows[] = {
      {"not initialised", 0, 1, 0, true, 0, 0},
      {"handed over", 1, 1, 0, true, 0, 1},
      {"handed over, interrupts off", 1, 1, 0, false, 0, 1},
      {"exit already handed over", 1, 1, 1, true, 1, 1},
      {"machine in a step", 1, 0, 0, true, 1, 0},
  };
  sim_clock_set_read_increment(sim_tsc_hz() / 1000000u);  // the lock lasts while the clock is read
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    VtFlRecInitDone = r.init_done;
    VTFlashStateMachineSafe = r.safe;
    VTFlashGlobalExitFlag = r.flag_before;
    torlib_int_disable_max_time = 0;
    exits = 0, enabled_at_exit = !r.enabled;
    if (r.enabled) sim_irq_enable();
    else sim_irq_disable();
    if (setjmp(back) == 0) vt3741_isr_power_down();
    const bool enabled_after = sim_irq_enabled();
    sim_irq_disable();
    EXPECT_EQ(exits, r.exits);
    EXPECT_EQ(VTFlashGlobalExitFlag, r.flag_after);
    if (r.exits) EXPECT_EQ(enabled_at_exit, r.enabled) << "the lock is left before the flash exit";
    else EXPECT_EQ(enabled_after, r.enabled) << "the lock is left on return";
    if (r.init_done) EXPECT_GT(torlib_int_disable_max_time, 0u) << "the lock's length is reported";
    else EXPECT_EQ(torlib_int_disable_max_time, 0u) << "no lock without a recorder";
  }
  sim_clock_set_read_increment(0);
  VtFlRecInitDone = 0;
}

}  // namespace
