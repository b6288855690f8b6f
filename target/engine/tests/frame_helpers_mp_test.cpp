// The two-processor frame's helpers for generated model code, called in a board process
// without the frame's start-up: the user-channel table, the model's re-initialisations,
// the wait for the other processor, and the timer task's trigger source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ktest_boot.h"
#include "mbi.h"
#include "mbimp_frame.h"
#include "msg_capture.hpp"
#include "pi.h"
#include "rtk3626.h"
#include "rtk_entry.h"
#include "rtk_svc.h"
#include "rtkit.h"
#include "vtmsg.h"
#include "zpr_sim.h"

namespace {

// Calls the frame's helpers directly, on a board process where the suite's set-up has done the few
// start-up steps they depend on: kernel, model record, initial conditions and a timer entry. The
// tests are tables of rows; a row brings about a state, calls one helper and compares return
// values, globals or captured messages. Model record, counters and registers are shared by all
// rows, so a row sets what it relies on and the tests put back what would disturb others.
class FrameHelpers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ktest_boot();
    rtk_initialize();  // the frame's start-up does so before anything resets tasks
    initVariables();
    initConditions();
    // The timer's entry, as the start-up binds it (with a task that does nothing).
    rtk_task_struct* timer = rtk_create_task([](rtk_task_struct*) {}, 1, RTK_OVC_CALL, rtk_default_overrun_fcn, 1, 1);
    ASSERT_NE(timer, nullptr);
    // The helper rows below read the mapping entry of timer A, subentry 0, through its pointer
    // directly, so this binding has to exist before they run.
    ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_TIMER_A, 0, timer, 0.001, RTK_MODE_LOCAL, -1, nullptr), 0);
  }
};

TEST_F(FrameHelpers, UserChannelsAreFoundByTypeNumberAndProcessor) {
  struct Row {
    const char* cpu;
    int type, number;
    int rc, value, value2;
    const char* error;  // the error's text, or null
  };
  // For SLAVE's sbuf channels the second value rises with the number: 9 for number 0, 12 for
  // number 3; number 4 is past the end. Type 5 is reported as vsm, as type 1 is, and a null
  // processor name appears as an empty one.
  const Row rows[] = {
      {"SLAVE", 0, 0, 0, 0, 9, nullptr},
      {"SLAVE", 0, 3, 0, 0, 12, nullptr},
      {"MASTER", 1, 2, 0, 0, 15, nullptr},
      {"SLAVE", 0, 4, -1, -1, -1, "User sbuf channel no.4 to CPU SLAVE not available."},
      {"SLAVE", 1, 3, -1, -1, -1, "User vsm channel no.3 to CPU SLAVE not available."},
      {"CPU_7", 0, 0, -1, -1, -1, "User sbuf channel no.0 to CPU CPU_7 not available."},
      {"SLAVE", 5, 0, -1, -1, -1, "User vsm channel no.0 to CPU SLAVE not available."},
      {nullptr, 0, 0, -1, -1, -1, "User sbuf channel no.0 to CPU  not available."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.cpu ? r.cpu : "(none)") + " " + std::to_string(r.type) + "/" + std::to_string(r.number));
    ktest::MessageCapture messages;
    // 7 is no expected result, so both outputs must be written on success and on failure, where
    // they become -1.
    int value = 7, value2 = 7;
    EXPECT_EQ(mbimp_get_usr_channel(r.cpu, r.type, r.number, &value, &value2), r.rc);
    EXPECT_EQ(value, r.value);
    EXPECT_EQ(value2, r.value2);
    if (!r.error) {
      EXPECT_TRUE(messages.messages().empty());
      continue;
    }
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].module, MBIMP_MSG_MODULE);
    // Only type 0 gives 1010; types 1 and 5 both give 1011.
    EXPECT_EQ(messages.messages()[0].number, r.type == 0 ? 1010 : 1011);
    EXPECT_EQ(messages.messages()[0].text, r.error);
  }
}

TEST_F(FrameHelpers, EachHelperDoesWhatGeneratedCodeCallsItFor) {
  // The members are plain function pointers, so the lambdas can't capture; what a call returns
  // reaches its check through the statics below.
  struct Row {
    const char* what;
    void (*disturb)();
    void (*call)();
    bool (*holds)();
  };
  static uint32_t reinitialised;
  static int result;
  static mbi_trigger_source_struct source;
  const Row rows[] = {
      {"initial conditions", [] { pi_DWork.PI_DSTATE = 5.0; }, [] { initConditions(); },
       [] { return pi_DWork.PI_DSTATE == 0.0; }},
      {"the model's record as its registration makes it",
       [] {
         rtmSetStopRequested(pi_M, 1);
         rtmGetTFinal(pi_M) = 3.0;
       },
       [] { initVariables(); }, [] { return !rtmGetStopRequested(pi_M) && rtmGetTFinal(pi_M) == -1.0; }},
      {"re-initialisation before a run",
       [] {
         // Upsets everything the helper has to clear: a state, the stop request and the last
         // error. The diagnostic counter is saved because the check wants it raised by exactly
         // one.
         pi_DWork.PI_DSTATE = 5.0;
         rtmSetStopRequested(pi_M, 1);
         msg_error_set(MBIMP_MSG_MODULE, 77, "an error before the run");
         reinitialised = mpDiagStruct[MBIMP_DIAG_INITIALISED];
       },
       [] { result = mbimp_se_initialize_simulation(); },
       [] {
         return result == 0 && pi_DWork.PI_DSTATE == 0.0 && !rtmGetStopRequested(pi_M) &&
                msg_last_error_number() == 0 && mpDiagStruct[MBIMP_DIAG_INITIALISED] == reinitialised + 1;
       }},
      {"no other processor: the wait gives up", [] {}, [] { result = mbimp_se_sync_cpus(); },
       [] { return result == -1; }},
      {"the timer task's counters reset",
       [] {
         // Both counters must come back to 1, not to 0, from the different values 5 and 7.
         syncCounter = 5;
         rtk_get_mapping_table_entry(RTK_SERVICE_TIMER_A, 0)->step_counter = 7;
       },
       [] { mbimp_se_timertask1_reset(); },
       [] { return syncCounter == 1 && rtk_get_mapping_table_entry(RTK_SERVICE_TIMER_A, 0)->step_counter == 1; }},
      {"the start of a run from initialised",
       [] {
         // Sets up a waiting RUN command in idle mode. The start must also take the command back
         // to NONE, besides setting the counter and the execution state.
         rtk_enter_idle_mode();
         syncCounter = 3;
         execState = MBI_EXEC_IDLE;
         mbimp_simcmd = MBIMP_CMD_RUN;
       },
       [] { mbimp_se_ap_initialized_to_run(); },
       [] {
         return *rtk_status == 0 && syncCounter == 1 && execState == MBI_EXEC_RUNNING && mbimp_simcmd == MBIMP_CMD_NONE;
       }},
      {"the timer task's trigger source", [] { source = {7, 7, 7}; },
       [] { mbi_th_timertask1_trigger_source(&source); },
       [] { return source.service == RTK_SERVICE_TIMER_A && source.subentry == 0 && source.subsubentry == -1; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.disturb();
    r.call();
    EXPECT_TRUE(r.holds());
  }
  // A null target only has to be survived; nothing is filled in or checked.
  mbi_th_timertask1_trigger_source(nullptr);
  c_int51();
  rtk_disable_services();  // as the run's start left them
  rtk_enter_idle_mode();
}

// The I/O error line as the background loop watches it: reported when it becomes set and
// when it clears after that, once each (the register keeps what is written, which stands in
// for a board driving the line).
TEST_F(FrameHelpers, TheIoErrorLineIsReportedWhenItChanges) {
  struct Row {
    bool line;
    int number;  // the report, 0 none
  };
  // The order of the rows is the test: low, high, high, low, low gives nothing, 600, nothing, 601,
  // nothing. A line that is low from the start is no change.
  const Row rows[] = {{false, 0}, {true, 600}, {true, 0}, {false, 601}, {false, 0}};
  // Keeps the register's other bits as they are and serves as the value restored at the end, with
  // the error bit clear.
  const uint32_t control = sim_reg_read32(MBI_IO_ERROR_REGISTER) & ~MBI_IO_ERROR_BIT;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.line) + " " + std::to_string(r.number));
    sim_reg_write32(MBI_IO_ERROR_REGISTER, control | (r.line ? MBI_IO_ERROR_BIT : 0u));
    // A new capture for each row, so a report from the row before isn't counted again.
    ktest::MessageCapture messages;
    mbimp_aux_io_errorline_check();
    if (!r.number) {
      EXPECT_TRUE(messages.messages().empty());
      continue;
    }
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].module, MBI_MSG_MODULE);
    EXPECT_EQ(messages.messages()[0].number, r.number);
  }
  sim_reg_write32(MBI_IO_ERROR_REGISTER, control);
}

}  // namespace
