// The engine's entry points as a model frame calls them: initialisation, step size and
// model time, the two passes of a model step with their channels and measured times,
// start and stop, and the interpreter's restart by RESET and by a new INIT start.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "entry_fixture.hpp"
#include "vtelog.h"
#include "vtzprmodelinterface.h"
#include "vtzprpythonmanager.h"
#include "vtzprsequencelist.h"
#include "vtzprstdout.h"
#include "vtzprvcm.h"
#include "zpr_sim.h"

namespace {

using namespace entry_test;

// Drives the engine as a model frame does and checks it from three sides: the captured messages,
// the engine's global state and a Python list, LOG, to which the generated sequences append their
// names. SetUp empties that list and starts the capture before each test; TearDown removes the
// sequences and clears the hooks, the debug word and the running state. The interpreter, step size
// and time pointer live on across the suite, so a test that changes one of them puts it back
// itself before it ends.
class EntryPoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_engine(); }
  void SetUp() override {
    // Fails here, before the test's body, if an earlier test left the interpreter down.
    ASSERT_EQ(vtzpr_python_initialized, 1);
    capture_messages();
    // LOG sits in builtins because each sequence runs in a module of its own and all of them
    // append to one list.
    ASSERT_EQ(zpy_test::run("import builtins\nbuiltins.LOG = []"), "");
  }
  void TearDown() override {
    remove_all();
    // The hooks are process-wide function pointers; one left set would run in the passes of the
    // next test.
    vtzpr_mp_vl_read_hook = vtzpr_mp_vl_write_hook = nullptr;
    vt3626_debug = 0;
    vtzpr_script_service_stop();
  }
  static std::string log() { return zpy_test::eval("' '.join(LOG)"); }
};

// The clock moves before the yield, so the ticks fall inside the step and count in the measured
// execution time. The loop has no end: such a sequence runs until it is paused, stopped or
// removed.
const char* const kAppendForever =
    "import builtins\n"
    "def MainGenerator():\n"
    "    while True:\n"
    "        builtins.LOG.append(NAME)\n"
    "        advance(TICKS)\n"
    "        yield\n";

// Puts the two globals that the shared body reads in front of it. The name is pasted between
// single quotes, so it must hold no quote or backslash.
std::string stepping(const char* name, int ticks) {
  return std::string("NAME = '") + name + "'\nTICKS = " + std::to_string(ticks) + "\n" + kAppendForever;
}

TEST_F(EntryPoints, StepSizeAndModelTimeKeepTheirValueAgainstBadOnes) {
  // NAN is in the list because each ordered comparison with it is false: a test for "zero or less"
  // alone would let it through.
  const double bad[] = {0.0, -0.001, NAN};
  for (double b : bad) {
    vtzpr_set_step_size(b);
    EXPECT_EQ(vtzpr_step_size, kStep) << b;
  }
  vtzpr_set_current_time(nullptr);
  EXPECT_EQ(vtzpr_current_time, &model_time);
  std::vector<Message> ms = take_messages();
  int refused = 0, lost = 0;
  // Each comparison adds 0 or 1, so other messages don't disturb the counts: three bad step sizes
  // and one null pointer must give 3 and 1.
  for (const Message& m : ms) {
    refused += m.cls == VTZPR_MSG_ERROR && m.text == " Setting modelStepSize failed. ";
    lost += m.cls == VTZPR_MSG_ERROR && m.text == " Setting currentTime failed. ";
  }
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(lost, 1);

  // A local variable, so the engine's time pointer has to go back to model_time before this test
  // returns.
  double other = 7.0;
  vtzpr_set_step_size(0.002);
  vtzpr_set_current_time(&other);
  EXPECT_EQ(vtzpr_step_size, 0.002);
  EXPECT_EQ(vtzpr_current_time, &other);
  vtzpr_set_step_size(kStep);
  vtzpr_set_current_time(&model_time);

  // A second initialisation only warns.
  capture_messages();
  vtzpr_init();
  ms = take_messages();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].cls, VTZPR_MSG_WARNING);
  EXPECT_EQ(ms[0].text, "Zephrun already initialized.");
}

TEST_F(EntryPoints, InitDescribesTheSliceEventsOnTheirDisplay) {
  const elog_info_struct* info = elog_info();
  ASSERT_NE(info, nullptr);
  const auto* displays = static_cast<const elog_display_struct*>(sim_board_to_ptr(info->display_table));
  // Events name their display by its index in the display table, so the index is looked up by name
  // first; -1 means not found.
  int display = -1;
  for (uint32_t i = 0; i < info->display_count; ++i)
    if (std::strcmp(const_cast<const char*>(displays[i].name), " ZPR sequences ") == 0) display = int(i);
  ASSERT_GE(display, 0);
  const auto* events = static_cast<const elog_event_description*>(sim_board_to_ptr(info->event_table));
  std::string found;
  for (uint32_t i = 0; i < info->event_count; ++i) {
    if (int(events[i].display) != display) continue;
    found += std::to_string(events[i].event_id) + "/" + std::to_string(events[i].type) + "/" +
             std::to_string(events[i].size) + "/" + std::to_string(events[i].user_word) + "/" +
             const_cast<const char*>(events[i].short_name) + " ";
  }
  // Each event reads id/type/size/user word/short name. The ids 22 and 23 are 0x16 and 0x17, the
  // low part of the event codes 0x40016 and 0x40017 that the next test looks for.
  EXPECT_EQ(found, "22/36/0/0/SS 23/40/0/0/SE ");
}

// Each step a pass makes is framed by its slice-begin and slice-end events with the
// sequence's number, in list order; sequences that do not run log nothing, and with
// the category off nothing is logged.
TEST_F(EntryPoints, EachStepOfAPassIsFramedByItsSliceEvents) {
  // Two sequences that must log, and two that must not in a pre-computation pass: one belongs to
  // the other channel and one is paused below.
  Sequence first = create("First", stepping("first", 1), scPreComputation, 1);
  Sequence second = create("Second", stepping("second", 1), scPreComputation, 2);
  Sequence post = create("Later", stepping("later", 1), scPostComputation, 3);
  Sequence held = create("Held", stepping("held", 1), scPreComputation, 4);
  for (Sequence* s : {&first, &second, &post, &held}) ASSERT_EQ(run(s->seq), 0);
  int error = 0;
  vtzpr_sequence_command(RT_SEQ_COMMAND_PAUSE, held.seq, nullptr, 0, &error);
  ASSERT_EQ(error, 0);
  const elog_info_struct* info = elog_info();
  ASSERT_NE(info, nullptr);
  // The slice events of the host's buffer, in the order logged.
  auto slice_events = [&] {
    elog_service();
    const auto* r = static_cast<const elog_event_struct*>(
        sim_board_to_ptr(info->active_buffer ? info->host_buffer1 : info->host_buffer0));
    std::vector<const elog_event_struct*> found;
    // The whole buffer is scanned and the hits are sorted by their sequence field, so the text
    // doesn't depend on which slot a record landed in.
    for (uint32_t i = 0; i < ELOG_RECORDS; ++i)
      if (r[i].event_code == 0x40016u || r[i].event_code == 0x40017u) found.push_back(&r[i]);
    std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->sequence < b->sequence; });
    std::string text;
    for (const auto* e : found)
      text += std::string(e->event_code == 0x40016u ? "begin " : "end ") + std::to_string(e->data1) + " ";
    return text;
  };
  elog_category_write(0x40000u);
  // Earlier passes may have left slice events in the buffer, so the check is on what is added
  // after this text.
  const std::string before = slice_events();
  vtzpr_script_service_pre_computation();
  const std::string n1 = std::to_string(first.seq->sequence_number), n2 = std::to_string(second.seq->sequence_number);
  const std::string logged = slice_events();
  EXPECT_EQ(logged, before + "begin " + n1 + " end " + n1 + " begin " + n2 + " end " + n2 + " ");
  elog_category_write(0);
  // The sequences do step here, as the second "first second" in LOG shows; the unchanged event
  // text therefore comes from the category being off.
  vtzpr_script_service_pre_computation();
  EXPECT_EQ(slice_events(), logged);
  EXPECT_EQ(log(), "first second first second");
}

// Both passes in one step: the remote-variable read, the pre-computation channel, the
// post-computation channel, the remote-variable write, each timed on the board clock.
TEST_F(EntryPoints, ThePassesRunTheirChannelsInOrderAndMeasureTheirTimes) {
  // Created before the pre-computation sequence, so that the order seen in LOG comes from the
  // passes and not from creation.
  Sequence post = create("Post", stepping("post", 5000), scPostComputation);
  Sequence pre = create("Pre", stepping("pre", 3000), scPreComputation);
  ASSERT_EQ(pre.import_result, 0);
  ASSERT_EQ(post.import_result, 0);
  ASSERT_EQ(run(pre.seq), 0);
  ASSERT_EQ(run(post.seq), 0);
  // Static because a lambda that becomes a plain function pointer can't capture a local; cleared
  // by hand because it outlives the test.
  static std::string order;
  order.clear();
  vtzpr_mp_vl_read_hook = [] {
    order += "read ";
    sim_clock_advance(700);
  };
  vtzpr_mp_vl_write_hook = [] {
    order += "write";
    sim_clock_advance(1100);
  };
  vtzpr_script_service_start();
  vtzpr_script_service_pre_computation();
  EXPECT_EQ(log(), "pre");
  EXPECT_EQ(order, "read ");
  vtzpr_script_service_post_computation();
  EXPECT_EQ(log(), "pre post");
  EXPECT_EQ(order, "read write");
  const double tick = vtzpr_tick_period();
  // The four phases advance the clock by different amounts (700, 3000, 5000 and 1100 ticks), so a
  // time stored in the wrong variable would show.
  EXPECT_DOUBLE_EQ(vtzpr_pre_comp_vlread_time, 700 * tick);
  EXPECT_DOUBLE_EQ(vtzpr_pre_comp_exec_time, 3000 * tick);
  EXPECT_DOUBLE_EQ(vtzpr_post_comp_exec_time, 5000 * tick);
  EXPECT_DOUBLE_EQ(vtzpr_post_comp_vlwrite_time, 1100 * tick);
  // Each sequence steps once per model step, in its own channel.
  for (int i = 0; i < 3; ++i) model_step();
  EXPECT_EQ(log(), "pre post pre post pre post pre post");
  // One step from the two passes called directly and three from model_step.
  EXPECT_EQ(pre.seq->step_count, 4u);
  EXPECT_EQ(post.seq->step_count, 4u);
}

TEST_F(EntryPoints, StopEndsRunningAndPausedSequencesAndStartLetsThemRunAgain) {
  Sequence a = create("Runs", stepping("a", 0));
  Sequence b = create("Pauses", stepping("b", 0));
  ASSERT_EQ(run(a.seq), 0);
  ASSERT_EQ(run(b.seq), 0);
  // Starts at 1 so that the 0 checked below must have been written by the command.
  int error = 1;
  vtzpr_sequence_command(RT_SEQ_COMMAND_PAUSE, b.seq, nullptr, 0, &error);
  ASSERT_EQ(error, 0);
  vtzpr_script_service_start();
  EXPECT_EQ(vtzpr_sim_state, 0);
  model_step();
  EXPECT_EQ(log(), "a");

  vtzpr_script_service_stop();
  EXPECT_EQ(vtzpr_sim_state, 1);
  EXPECT_EQ(a.seq->state, uint32_t(sesStopped));
  EXPECT_EQ(b.seq->state, uint32_t(sesStopped));
  EXPECT_EQ(a.seq->tree, nullptr);
  model_step();
  EXPECT_EQ(log(), "a");

  vtzpr_script_service_start();
  EXPECT_EQ(vtzpr_sim_state, 0);
  // Only b gets a new RUN, and LOG grows by "b" alone: the start doesn't revive a, which the stop
  // had ended.
  ASSERT_EQ(run(b.seq), 0);
  model_step();
  EXPECT_EQ(log(), "a b");
}

TEST_F(EntryPoints, PollTextsOnlyWhenTheDebugWordAsks) {
  vt3626_debug = 0;
  model_step();
  EXPECT_TRUE(take_messages().empty());
  vt3626_debug = VTZPR_DEBUG_POLL_INFO;
  model_step();
  std::string texts;
  for (const Message& m : take_messages())
    if (m.cls == VTZPR_MSG_INFO && m.module == 44) texts += m.text + "|";
  EXPECT_EQ(texts, "scPreComputation start.|scPreComputation stop.|scPostComputation start.|scPostComputation stop.|");
}

// Sorted, so that two interpreter starts compare equal whatever order they imported their modules
// in.
std::string module_set() { return zpy_test::eval("sorted(__import__('sys').modules)"); }

// RESET restarts the interpreter into the state of the first start; so does the host's
// INIT request after a shut-down. Between the two, the passes do nothing.
TEST_F(EntryPoints, RestartsByResetAndByInitReturnToTheSameState) {
  const std::string started = module_set();
  EXPECT_EQ(zpy_test::eval("__import__('sys').stdout.__name__, __import__('sys').stderr.__name__"),
            "('torlib_stdout', 'torlib_stderr')");
  EXPECT_EQ(zpy_test::eval("[m in __import__('sys').modules for m in ('vtzprsysmodule', 'variable', 'scheduler')]"),
            "[True, True, True]");
  // A value other than the 1.0 put back below, so that a restart which reset the budget would be
  // noticed.
  vtzpr_precomputation_timeslice = 0.5;

  Sequence s = create("Chatty",
                      "def MainGenerator():\n    while True:\n        print('x', end='')\n"
                      "        print()\n        yield\n");
  ASSERT_EQ(run(s.seq), 0);
  vtzpr_script_service_start();
  model_step();
  model_step();
  // Each step builds one line from two prints, so two steps leave two messages waiting and not
  // four.
  EXPECT_EQ(vtzpr_stdout_pending(), 2u);
  // Creating the sequence has changed the module set, which gives the comparison after RESET
  // something to prove.
  EXPECT_NE(module_set(), started);

  int error = 1;
  vtzpr_script_service_stop();
  vtzpr_sequence_global_command(RT_GL_COMMAND_RESET, nullptr, &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(vtzpr_python_initialized, 1);
  EXPECT_EQ(vtzpr_sequencelist_get(), nullptr);
  EXPECT_EQ(vtzpr_stdout_pending(), 0u);
  EXPECT_EQ(module_set(), started);
  // The budgets are the sequences' settings: a restart keeps them.
  EXPECT_EQ(vtzpr_precomputation_timeslice, 0.5);
  vtzpr_precomputation_timeslice = 1.0;

  // Down: the passes leave everything as it was.
  vtzpr_python_deinit();
  // Marker values: a pass that did its work would overwrite them with measured times.
  vtzpr_pre_comp_vlread_time = vtzpr_pre_comp_exec_time = 11.0;
  vtzpr_post_comp_exec_time = vtzpr_post_comp_vlwrite_time = 12.0;
  static int hook_calls;
  hook_calls = 0;
  vtzpr_mp_vl_read_hook = vtzpr_mp_vl_write_hook = [] { ++hook_calls; };
  vtzpr_script_service_start();
  model_step();
  EXPECT_EQ(hook_calls, 0);
  EXPECT_EQ(vtzpr_pre_comp_vlread_time, 11.0);
  EXPECT_EQ(vtzpr_pre_comp_exec_time, 11.0);
  EXPECT_EQ(vtzpr_post_comp_exec_time, 12.0);
  EXPECT_EQ(vtzpr_post_comp_vlwrite_time, 12.0);
  vtzpr_script_service_stop();

  // The host's INIT starts it again, with the files it sends.
  EXPECT_EQ(host_init({}, zpy_test::read_file(ZPY_TEST_STDLIB)), 0);
  ASSERT_EQ(vtzpr_python_initialized, 1);
  EXPECT_EQ(zpr_mod_vcm_entry->status, 1u);
  EXPECT_EQ(module_set(), started);
  // The builtins went with the interpreter that was shut down. They are put back only after the
  // module sets have been compared.
  start_engine();
  ASSERT_EQ(zpy_test::run("import builtins\nbuiltins.LOG = []"), "");
}

}  // namespace
