// The sequence manager: every state against every sequence command, two sequences of
// one channel sharing the pass's budget in priority order, the RUN argument and the
// failures of a start, what a step records, the exception export and its limits, the
// global commands, the exception's own text under a budget of its own, and the timer
// task's passes landing in the middle of a start or a RESET.
#include <algorithm>
#include <cerrno>
#include <map>

#include "sequence_fixture.hpp"
#include "vtzpr_kernel.h"
#include "vtzproverrun.h"
#include "vtzprstackguard.h"
#include "zpr_base.h"
#include "zpr_sim_board.h"
#include "zpr_sim.h"

namespace {

using namespace seq_test;

constexpr double kTick = 1e-9;

class Manager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_engine(); }
  void SetUp() override {
    vtzpr_sim_state = 1;
    capture_messages();
  }
  void TearDown() override {
    while (vtzpr_sequencelist_get()) remove(vtzpr_sequencelist_get());
    vtzpr_precomputation_timeslice = 1.0;
    vtzpr_postcomputation_timeslice = 1.0;
    vtzpr_sim_state = 1;
  }
  static int next_number() {
    static int n = 100;
    return n++;
  }
  Created make(const Sources& sources, const char* module, int priority = 0, int channel = scPreComputation) {
    auto archive = archive_of(sources);
    Created c = create(next_number(), std::string("C:\\seqs\\") + module + ".bcg", archive, priority, channel);
    EXPECT_NE(c.seq, nullptr);
    return c;
  }
  // One pre-computation pass, with the simulation then taken as stopped again.
  static void pre_pass() {
    vtzpr_foreground_precomputation();
    vtzpr_sim_state = 1;
  }
};

const char kForever[] = "def MainGenerator(*args):\n    while True:\n        yield\n";

std::string state_and_error(vtzpr_sequence* seq, int err) {
  return std::to_string(seq->state) + "/" + std::to_string(err);
}

TEST_F(Manager, EveryStateAgainstEveryCommand) {
  const uint32_t states[] = {sesNew,
                             sesTerminated,
                             sesError,
                             sesStopped,
                             sesRunning,
                             sesPaused,
                             VTZPR_SEQ_REMOVING,
                             VTZPR_SEQ_IMPORTING,
                             VTZPR_SEQ_CREATED,
                             VTZPR_SEQ_IMPORT_TIMED_OUT};
  struct Row {
    const char* command;
    int id;                // a sequence command, or 0 for the global REMOVE
    const char* expected;  // per state "state:result/error"; "removed" when the record is gone
  } rows[] = {
      {"RUN", RT_SEQ_COMMAND_RUN,
       "0:4/0 1:4/0 2:2/-8204 3:4/0 4:4/-8204 5:4/0 6:6/-8204 8:8/-8204 9:9/-8204 10:10/-8204"},
      {"STOP", RT_SEQ_COMMAND_STOP, "0:3/0 1:3/0 2:3/0 3:3/0 4:3/0 5:3/0 6:6/-8204 8:8/-8204 9:9/-8204 10:10/-8204"},
      {"PAUSE", RT_SEQ_COMMAND_PAUSE,
       "0:0/-8204 1:1/-8204 2:2/-8204 3:3/-8204 4:5/0 5:5/-8204 6:6/-8204 8:8/-8204 9:9/-8204 10:10/-8204"},
      {"CONTINUE", RT_SEQ_COMMAND_CONTINUE,
       "0:0/-8204 1:1/-8204 2:2/-8204 3:3/-8204 4:4/-8204 5:4/0 6:6/-8204 8:8/-8204 9:9/-8204 10:10/-8204"},
      {"REMOVE", 0,
       "0:removed 1:removed 2:removed 3:removed 4:removed 5:removed 6:6/-8204 8:8/-8204 9:9/-8204 10:10/-8204"},
  };
  std::map<std::string, std::string> names;  // "command state" -> the sequence's name
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    std::string got;
    for (uint32_t s : states) {
      Created c = make({{"Stateful", kForever}}, "Stateful");
      ASSERT_EQ(c.result, 0);
      vtzpr_sequence* seq = c.seq;
      int err = 1;
      if (s == sesRunning || s == sesPaused || s == sesTerminated || s == sesError) {
        vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, seq, nullptr, 0, &err);
        ASSERT_EQ(err, 0);
      }
      seq->state = s;
      names[std::string(row.command) + " " + std::to_string(s)] = seq->name;
      err = 1;
      sequence_removed = 0;
      if (row.id) vtzpr_sequence_command(row.id, seq, nullptr, 0, &err);
      else vtzpr_sequence_global_command(RT_GL_COMMAND_REMOVE, seq, &err);
      if (!got.empty()) got += ' ';
      got += std::to_string(s) + ":";
      if (!row.id && sequence_removed && err == 0) {
        got += "removed";
        continue;
      }
      got += state_and_error(seq, err);
      remove(seq);
    }
    EXPECT_EQ(got, row.expected);
  }
  // The refusals that name the state.
  std::vector<Message> ms = take_messages();
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 44,
                          " RT_SEQ_COMMAND_RUN: Sequence '" + names["RUN 2"] + "' is already running (2) "));
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 44,
                          " RT_SEQ_COMMAND_RUN: Sequence '" + names["RUN 8"] + "' is not ready to run (8) "));
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 44,
                          " RT_SEQ_COMMAND_PAUSE: Sequence '" + names["PAUSE 0"] + "' is not running (0) "));
}

TEST_F(Manager, SequencesOfOneChannelRunInPriorityOrderAndShareTheBudget) {
  const char* step =
      "import builtins\n"
      "def MainGenerator():\n"
      "    while True:\n"
      "        builtins.PASS_LOG.append(NAME)\n"
      "        advance(600)\n"
      "        yield\n";
  ASSERT_EQ(run("import builtins\nbuiltins.PASS_LOG = []"), "");
  // Created in the other order: the list sorts by priority.
  Created low = make({{"Second", std::string("NAME = 'second'\n") + step}}, "Second", 2);
  Created high = make({{"First", std::string("NAME = 'first'\n") + step}}, "First", 1);
  Created other = make({{"Other", std::string("NAME = 'other'\n") + step}}, "Other", 0, scPostComputation);
  for (Created* c : {&low, &high, &other}) {
    int err = 1;
    vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, c->seq, nullptr, 0, &err);
    ASSERT_EQ(err, 0);
  }
  ASSERT_EQ(vtzpr_sequencelist_get(), other.seq);
  ASSERT_EQ(other.seq->next, high.seq);
  ASSERT_EQ(high.seq->next, low.seq);
  // Enough for both: 1200 ticks of 1300.
  vtzpr_precomputation_timeslice = 1300 * kTick;
  pre_pass();
  EXPECT_EQ(eval("PASS_LOG"), "['first', 'second']");
  EXPECT_EQ(high.seq->state, uint32_t(sesRunning));
  EXPECT_EQ(low.seq->state, uint32_t(sesRunning));
  // Each alone would fit, together they do not: the second one overruns the pass.
  vtzpr_precomputation_timeslice = 1000 * kTick;
  ASSERT_EQ(run("PASS_LOG.clear()"), "");
  pre_pass();
  EXPECT_EQ(eval("PASS_LOG"), "['first', 'second']");
  EXPECT_EQ(high.seq->state, uint32_t(sesRunning));
  EXPECT_EQ(low.seq->state, uint32_t(sesError));
  EXPECT_EQ(exception_of(low.seq), "TestOverrunError: Test overrun occurred in interpreter main loop.");
  EXPECT_EQ(high.seq->step_count, 2u);
  // The post-computation channel runs in its own pass.
  EXPECT_EQ(other.seq->step_count, 0u);
  vtzpr_foreground_postcomputation();
  vtzpr_sim_state = 1;
  EXPECT_EQ(other.seq->step_count, 1u);
}

// A pass arms the budget (and its timer) only when its channel has a running sequence.
TEST_F(Manager, APassWithoutARunningSequenceArmsNoBudget) {
  Created paused = make({{"Paused", kForever}}, "Paused");
  Created post = make({{"Post", kForever}}, "Post", 0, scPostComputation);
  int err = 1;
  vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, post.seq, nullptr, 0, &err);
  ASSERT_EQ(err, 0);
  const uint64_t untouched = 0x5EED;
  PyTestOverrun_StartTic = untouched;
  pre_pass();  // only a created, never started sequence in this channel
  EXPECT_EQ(PyTestOverrun_StartTic, untouched);
  vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, paused.seq, nullptr, 0, &err);
  vtzpr_sequence_command(RT_SEQ_COMMAND_PAUSE, paused.seq, nullptr, 0, &err);
  ASSERT_EQ(paused.seq->state, uint32_t(sesPaused));
  pre_pass();
  EXPECT_EQ(PyTestOverrun_StartTic, untouched);
  EXPECT_EQ(paused.seq->step_count, 0u);
  // The post-computation pass has one: armed for it, disarmed after it.
  vtzpr_foreground_postcomputation();
  vtzpr_sim_state = 1;
  EXPECT_EQ(post.seq->step_count, 1u);
  EXPECT_EQ(PyTestOverrun_StartTic, 0u);
  EXPECT_EQ(PyTestOverrun_Mode, PYTEST_OVR_DISABLED);
}

// time.sleep is work of the slice: it ends at the budget, not after the time asked for.
TEST_F(Manager, SleepEndsAtTheSliceBudget) {
  Created c = make({{"Sleeper", "import time\ndef MainGenerator():\n    time.sleep(2)\n    yield\n"}}, "Sleeper");
  int err = 1;
  vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, c.seq, nullptr, 0, &err);
  ASSERT_EQ(err, 0);
  vtzpr_precomputation_timeslice = 1e-3;
  sim_clock_set_read_increment(1000);  // 1 us a read: the wait moves the clock
  uint64_t t0 = sim_tsc_read();
  pre_pass();
  uint64_t waited = sim_tsc_read() - t0;
  sim_clock_set_read_increment(0);
  EXPECT_EQ(c.seq->state, uint32_t(sesError));
  EXPECT_EQ(exception_of(c.seq).rfind("TestOverrunError: ", 0), 0u) << exception_of(c.seq);
  EXPECT_LT(double(waited) * kTick, 0.5);
}

TEST_F(Manager, RunArgumentsAndFailedStarts) {
  const char* record =
      "import builtins\n"
      "def MainGenerator(*args):\n"
      "    builtins.RUN_ARGS = args\n"
      "    yield\n";
  struct Case {
    const char* what;
    std::string source;
    std::string argument;  // the pickled RUN argument
    int error;
    uint32_t state;
    const char* run_args;  // RUN_ARGS after one step, when it started
    const char* exception;
  } cases[] = {
      {"no argument", record, "", 0, sesRunning, "()", ""},
      {"a pickled empty string means no argument", record, pickle_of("''"), 0, sesRunning, "()", ""},
      {"a pickled tuple is the one argument", record, pickle_of("(1, 2)"), 0, sesRunning, "((1, 2),)", ""},
      {"an argument that cannot be unpickled is reported", record,
       std::string("\x80\x02"
                   "cnowhere\nThing\n."),
       VTZPR_ERR_INTERPRETER, sesError, nullptr, "UnpicklingError:  cannot import class defintion at real-time."},
      {"MainGenerator without yield", "def MainGenerator():\n    return 1\n", "", VTZPR_ERR_NO_YIELD, sesError, nullptr,
       "TypeError: MainGenerator() doesn't contain a yield statement."},
      {"MainGenerator an object whose call fails",
       "class Starter:\n    def __call__(self):\n        raise KeyError('start')\nMainGenerator = Starter()\n", "",
       VTZPR_ERR_MAIN_GENERATOR_CALL, sesError, nullptr, "KeyError: 'start'"},
      {"MainGenerator an object that gives no generator",
       "class Starter:\n    def __call__(self):\n        return 5\nMainGenerator = Starter()\n", "",
       VTZPR_ERR_SCHEDULER_NODE, sesError, nullptr,
       "TypeError: scheduler._create_sequence(): The given argument is not a generator object (argument number 0 is "
       "of type '')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run("import builtins\nbuiltins.RUN_ARGS = None"), "");
    Created s = make({{"Args", c.source}}, "Args");
    ASSERT_EQ(s.result, 0);
    int err = 1;
    vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, s.seq, c.argument.data(), int(c.argument.size()), &err);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(s.seq->state, c.state);
    if (c.run_args) {
      pre_pass();
      EXPECT_EQ(eval("RUN_ARGS"), c.run_args);
    }
    std::string x = exception_of(s.seq);
    EXPECT_EQ(x.substr(0, strlen(c.exception)), c.exception) << x;
    EXPECT_EQ(PyErr_Occurred(), nullptr) << "an error was left pending";
    remove(s.seq);
  }
  // A record whose import never ran has no module.
  vtzpr_sequence* bare = vtzpr_sequence_create_struct("", 0, "Bare.bcg", "", 0, 0, next_number(), "ZPRSequence_bare");
  ASSERT_NE(bare, nullptr);
  bare->state = sesNew;
  vtzpr_sequencelist_insert(bare);
  int err = 1;
  vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, bare, nullptr, 0, &err);
  EXPECT_EQ(err, VTZPR_ERR_NO_MODULE);
  EXPECT_EQ(exception_of(bare), "LookupError: The root module of the sequence is invalid.");
  // Unknown commands and a missing sequence still write the error word.
  vtzpr_sequence_command(99, bare, nullptr, 0, &err);
  EXPECT_EQ(err, VTZPR_ERR_UNKNOWN_COMMAND);
  vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, nullptr, nullptr, 0, &err);
  EXPECT_EQ(err, VTZPR_ERR_NO_SEQUENCE);
}

TEST_F(Manager, WhatAStepRecords) {
  // float() of an overflowing text leaves errno changed in the interpreter's own code.
  Created done = make({{"Short", "def MainGenerator():\n    big = float('1e999')\n    yield\n"}}, "Short");
  Created bad = make({{"Bad",
                       "def helper():\n    raise ValueError('in the step')\n"
                       "def MainGenerator():\n    yield\n    helper()\n"}},
                     "Bad");
  Created bare = make({{"NoTree", kForever}}, "NoTree");
  int err;
  for (Created* c : {&done, &bad}) vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, c->seq, nullptr, 0, &err);
  bare.seq->state = sesRunning;  // running without a tree
  // The code the timer task interrupts finds its errno and its thread state as it left
  // them (each step runs on its sequence's own).
  PyThreadState* interrupted = _PyThreadState_UncheckedGet();
  ASSERT_NE(interrupted, nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    errno = 4242;
    pre_pass();
    EXPECT_EQ(errno, 4242) << "pass " << pass;
    EXPECT_EQ(_PyThreadState_UncheckedGet(), interrupted) << "pass " << pass;
  }
  EXPECT_EQ(done.seq->state, uint32_t(sesTerminated));
  EXPECT_EQ(bad.seq->state, uint32_t(sesError));
  EXPECT_EQ(bare.seq->state, uint32_t(sesError));
  EXPECT_EQ(exception_of(bare.seq), "RuntimeError: Scheduler node is not created.");
  EXPECT_EQ(exception_of(bad.seq), "ValueError: in the step");
  rt_sequence_exception x{};
  vtzpr_get_last_exception(&x, bad.seq);
  EXPECT_EQ(std::string(x.traceback),
            "  File \"Bad.py\", line 5, in MainGenerator\n  File \"Bad.py\", line 2, in helper\n");
  std::vector<Message> ms = take_messages();
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_INFO, 44, " Sequence '" + std::string(done.seq->name) + "' finished "));
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 44, "<class 'ValueError'> in the step"));
  EXPECT_TRUE(
      has_message(ms, VTZPR_MSG_WARNING, 44, "Sequence '" + std::string(bad.seq->name) + "' threw an exception "));
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 44, "  File 'Bad.py', line 5, in MainGenerator"));
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 0, "Scheduler node is not created."));
}

TEST_F(Manager, TheExportCutsEachTextToItsField) {
  Created deep = make({{"Deep",
                        "def f(n):\n    if n:\n        return f(n - 1)\n    raise ValueError('v' * 2000)\n"
                        "def MainGenerator():\n    yield\n    f(80)\n"}},
                      "Deep");
  Created dotted = make({{"Dotted",
                          "import pickle\ndef MainGenerator():\n    raise pickle.UnpicklingError('u')\n"
                          "    yield\n"}},
                        "Dotted");
  Created wide =
      make({{"Wide", "def MainGenerator():\n    raise KeyError('x' + '\\u00e9' * 400)\n    yield\n"}}, "Wide");
  int err;
  for (Created* c : {&deep, &dotted, &wide}) vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, c->seq, nullptr, 0, &err);
  pre_pass();
  pre_pass();
  rt_sequence_exception x{};
  vtzpr_get_last_exception(&x, deep.seq);
  EXPECT_STREQ(x.type, "ValueError");
  EXPECT_EQ(strlen(x.value), 511u);
  EXPECT_EQ(strlen(x.traceback), 2047u);
  EXPECT_EQ(std::string(x.traceback).substr(0, 45), "  File \"Deep.py\", line 7, in MainGenerator\n  ");
  EXPECT_EQ(x.traceback[sizeof x.traceback - 1], '\0');
  rt_sequence_exception y{};
  vtzpr_get_last_exception(&y, dotted.seq);
  EXPECT_STREQ(y.type, "UnpicklingError");
  // A cut text ends on a whole character.
  rt_sequence_exception z{};
  vtzpr_get_last_exception(&z, wide.seq);
  std::string value = z.value;
  EXPECT_LE(value.size(), 511u);
  PyObject* u = PyUnicode_DecodeUTF8(value.data(), Py_ssize_t(value.size()), "strict");
  EXPECT_NE(u, nullptr) << "the value text was cut inside a character";
  Py_XDECREF(u);
  PyErr_Clear();
}

TEST_F(Manager, GlobalCommands) {
  Created a = make({{"GA", kForever}}, "GA");
  Created b = make({{"GB", kForever}}, "GB");
  Created broken = make({{"GC", "def MainGenerator():\n    return 0\n"}}, "GC");
  int err = 1;
  vtzpr_sequence_global_command(RT_GL_COMMAND_START, nullptr, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(a.seq->state, uint32_t(sesRunning));
  EXPECT_EQ(b.seq->state, uint32_t(sesRunning));
  EXPECT_EQ(broken.seq->state, uint32_t(sesError));
  vtzpr_sequence_global_command(RT_GL_COMMAND_PAUSE, nullptr, &err);
  EXPECT_EQ(a.seq->state, uint32_t(sesPaused));
  pre_pass();
  EXPECT_EQ(a.seq->step_count, 0u);
  vtzpr_sequence_global_command(RT_GL_COMMAND_CONTINUE, nullptr, &err);
  EXPECT_EQ(b.seq->state, uint32_t(sesRunning));
  vtzpr_sequence_command(RT_SEQ_COMMAND_PAUSE, b.seq, nullptr, 0, &err);
  // STOP takes the running ones; from state 5 the paused ones.
  vtzpr_sequence_global_command(RT_GL_COMMAND_STOP, nullptr, &err);
  EXPECT_EQ(a.seq->state, uint32_t(sesStopped));
  EXPECT_EQ(b.seq->state, uint32_t(sesPaused));
  EXPECT_EQ(a.seq->tree, nullptr);
  vtzpr_sequence_global_command_from(RT_GL_COMMAND_STOP, nullptr, sesPaused, &err);
  EXPECT_EQ(b.seq->state, uint32_t(sesStopped));
  EXPECT_EQ(broken.seq->state, uint32_t(sesError));
  vtzpr_sequence_global_command(42, nullptr, &err);
  EXPECT_EQ(err, VTZPR_ERR_UNKNOWN_GLOBAL_COMMAND);
  vtzpr_sequence_global_command(RT_GL_COMMAND_REMOVE, nullptr, &err);
  EXPECT_EQ(err, VTZPR_ERR_NO_SEQUENCE);
  // RESET refused on a multiprocessor application, nothing changes.
  volatile uint32_t* cores = sim_cfg_word(SIM_CFG_MP_CORES);
  uint32_t saved = *cores;
  *cores = 2;
  vtzpr_sequence_global_command(RT_GL_COMMAND_RESET, nullptr, &err);
  *cores = saved;
  EXPECT_EQ(err, VTZPR_ERR_MULTIPROCESSOR);
  EXPECT_EQ(vtzpr_sequencelist_get() != nullptr, true);
  EXPECT_EQ(b.seq->state, uint32_t(sesStopped));
  // RESET: every record goes, the interpreter starts again with the frozen modules only.
  ASSERT_EQ(run("import builtins\nbuiltins.SURVIVES_RESET = True"), "");
  take_messages();
  vtzpr_sequence_global_command(RT_GL_COMMAND_RESET, nullptr, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(vtzpr_sequencelist_get(), nullptr);
  EXPECT_EQ(vtzpr_python_initialized, 1);
  EXPECT_EQ(eval("'SURVIVES_RESET' in dir(__import__('builtins'))"), "False");
  EXPECT_EQ(eval("[k for k in __import__('sys').modules if k.startswith('G')]"), "[]");
  EXPECT_TRUE(has_message(take_messages(), VTZPR_MSG_INFO, 44, " Zephrunengine restarted "));
  start_engine();  // the test built-ins again
}

// ---- recording an exception ----------------------------------------------------------

TEST_F(Manager, TheStrOfARecordedExceptionRunsUnderABudgetOfItsOwn) {
  // Every sequence raises in its second step; the pass has 100 000 ticks.
  struct Case {
    const char* what;
    const char* source;
    const char* exception;
  } cases[] = {
      {"a __str__ far beyond the budget is cut off",
       "class E(Exception):\n"
       "    def __str__(self):\n"
       "        for i in range(20000):\n"
       "            advance(1000)\n"
       "        return 'slow'\n"
       "def MainGenerator():\n    yield\n    raise E()\n",
       "E: ?"},
      {"a __str__ that raises",
       "class E(Exception):\n    def __str__(self):\n        raise KeyError('no text')\n"
       "def MainGenerator():\n    yield\n    raise E()\n",
       "E: ?"},
      {"a short __str__ after the pass's budget ran out",
       "class E(Exception):\n    def __str__(self):\n        return 'short'\n"
       "def MainGenerator():\n"
       "    yield\n"
       "    e = E()\n"
       "    try:\n"
       "        while True:\n"
       "            advance(1000)\n"
       "    except TestOverrunError:\n"
       "        raise e\n",
       "E: short"},
  };
  const uint64_t pass_ticks = 100000;
  const uint64_t text_ticks = uint64_t(VTZPR_EXCEPTION_TEXT_BUDGET / kTick);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Created s = make({{"Texts", c.source}}, "Texts");
    ASSERT_EQ(s.result, 0);
    int err = 1;
    vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, s.seq, nullptr, 0, &err);
    ASSERT_EQ(err, 0);
    vtzpr_precomputation_timeslice = double(pass_ticks) * kTick;
    pre_pass();
    uint64_t before = vtzpr_ticks();
    pre_pass();
    uint64_t used = vtzpr_ticks() - before;
    vtzpr_precomputation_timeslice = 1.0;
    EXPECT_EQ(s.seq->state, uint32_t(sesError));
    EXPECT_EQ(exception_of(s.seq), c.exception);
    // The export and the warning each format once.
    EXPECT_LT(used, pass_ticks + 2 * text_ticks + 100000) << "the formatting held the pass";
    EXPECT_EQ(PyTestOverrun_Mode, PYTEST_OVR_DISABLED);
    remove(s.seq);
  }
}

std::vector<std::pair<std::string, int>> irq_messages;  // text, interrupts enabled
void irq_sink(int, int, int, const char* text) { irq_messages.push_back({text, sim_irq_enabled()}); }

TEST_F(Manager, FailedStartsRecordTheirExceptionWithInterruptsDisabled) {
  struct Case {
    const char* what;
    std::string source;  // empty: a record whose import never ran
    int error;
    const char* exception;
  } cases[] = {
      {"no module", "", VTZPR_ERR_NO_MODULE, "LookupError: The root module of the sequence is invalid."},
      {"MainGenerator gone from the module", "def MainGenerator():\n    yield\n", VTZPR_ERR_NO_MAIN_GENERATOR,
       "TypeError: Sequence does not contain a 'MainGenerator' function."},
      {"MainGenerator without yield", "def MainGenerator():\n    return 1\n", VTZPR_ERR_NO_YIELD,
       "TypeError: MainGenerator() doesn't contain a yield statement."},
      {"the call fails",
       "class Starter:\n    def __call__(self):\n        raise KeyError('start')\n"
       "MainGenerator = Starter()\n",
       VTZPR_ERR_MAIN_GENERATOR_CALL, "KeyError: 'start'"},
      {"no generator", "class Starter:\n    def __call__(self):\n        return 5\nMainGenerator = Starter()\n",
       VTZPR_ERR_SCHEDULER_NODE, "TypeError: scheduler._create_sequence()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vtzpr_sequence* seq;
    if (c.source.empty()) {
      seq = vtzpr_sequence_create_struct("", 0, "Bare.bcg", "", 0, 0, next_number(), "ZPRSequence_bare");
      ASSERT_NE(seq, nullptr);
      seq->state = sesNew;
      vtzpr_sequencelist_insert(seq);
    } else {
      Created s = make({{"Failing", c.source}}, "Failing");
      ASSERT_EQ(s.result, 0);
      seq = s.seq;
      if (c.error == VTZPR_ERR_NO_MAIN_GENERATOR) {
        ASSERT_EQ(PyDict_DelItemString(PyModule_GetDict(seq->module), "MainGenerator"), 0);
      }
    }
    // The simulation runs: the timer task may step other sequences at any time.
    irq_messages.clear();
    vtzpr_msg_set_sink(irq_sink);
    vtzpr_sim_state = 0;
    sim_irq_enable();
    int err = 1;
    vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, seq, nullptr, 0, &err);
    sim_irq_disable();
    vtzpr_sim_state = 1;
    capture_messages();
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(seq->state, uint32_t(sesError));
    std::string x = exception_of(seq);
    EXPECT_EQ(x.substr(0, strlen(c.exception)), c.exception) << x;
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    // The recording's three warnings: "%s %s", the name, the traceback line.
    const std::string threw = "Sequence '" + std::string(seq->name) + "' threw an exception ";
    size_t at = irq_messages.size();
    for (size_t i = 0; i < irq_messages.size(); ++i)
      if (irq_messages[i].first == threw) at = i;
    ASSERT_TRUE(at > 0 && at + 1 < irq_messages.size()) << "no recording";
    for (size_t i = at - 1; i <= at + 1; ++i) EXPECT_EQ(irq_messages[i].second, 0) << irq_messages[i].first;
    remove(seq);
  }
}

// ---- the timer task in the middle of background work -------------------------------------

int timer_passes;
void timer_pass(unsigned) {
  ++timer_passes;
  vtzpr_foreground_precomputation();
}

// Board timer A runs one pre-computation pass: at once when interrupts are on, or when
// they are enabled again.
struct TimerTask {
  TimerTask() {
    timer_passes = 0;
    sim_irq_disable();
    sim_ref_dispatch_install();
    sim_ref_set_handler(SIM_IRQ_TIMER_A, timer_pass);
    sim_reg_write32(SIM_VT3626_INT_FLAGS, 0xFFFFFFFFu);
    sim_reg_write32(SIM_VT3626_INT_MASK, ~(1u << (SIM_IRQ_TIMER_A - 1)));
  }
  ~TimerTask() {
    sim_irq_disable();
    sim_reg_write32(SIM_VT3626_INT_MASK, 0xFFFFFFFFu);
    vtzpr_sim_state = 1;
  }
};

PyObject* raise_timer(PyObject*, PyObject*) {
  sim_intc_raise(SIM_IRQ_TIMER_A);
  Py_RETURN_NONE;
}
PyMethodDef raise_timer_def = {"raise_timer", raise_timer, METH_NOARGS, nullptr};

PyObject* current_number(PyObject*, PyObject*) {
  vtzpr_sequence* seq = current_sequence;
  if (!seq) Py_RETURN_NONE;
  return PyLong_FromLong(seq->sequence_number);
}
PyMethodDef current_number_def = {"current_number", current_number, METH_NOARGS, nullptr};

void add_builtin(PyMethodDef* def) {
  PyObject* fn = PyCFunction_New(def, nullptr);
  PyDict_SetItemString(PyEval_GetBuiltins(), def->ml_name, fn);
  Py_DECREF(fn);
}

TEST_F(Manager, APassBetweenTheSectionsOfAStartLeavesTheCurrentSequence) {
  add_builtin(&raise_timer_def);
  add_builtin(&current_number_def);
  Created other = make({{"Busy", kForever}}, "Busy");
  // Looking up MainGenerator meets a key of the same hash first, whose comparison
  // raises the timer interrupt inside the lookup's locked section.
  Created late = make({{"Late",
                        "import builtins\n"
                        "class Collider:\n"
                        "    def __hash__(self):\n"
                        "        return hash('MainGenerator')\n"
                        "    def __eq__(self, other):\n"
                        "        if other == 'MainGenerator':\n"
                        "            raise_timer()\n"
                        "        return False\n"
                        "globals()[Collider()] = 0\n"
                        "def gen():\n"
                        "    while True:\n"
                        "        yield\n"
                        "class Starter:\n"
                        "    def __call__(self):\n"
                        "        builtins.STARTED_FOR = current_number()\n"
                        "        return gen()\n"
                        "MainGenerator = Starter()\n"}},
                      "Late");
  ASSERT_EQ(other.result, 0);
  ASSERT_EQ(late.result, 0);
  int err = 1;
  vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, other.seq, nullptr, 0, &err);
  ASSERT_EQ(err, 0);
  {
    TimerTask timer;
    vtzpr_sim_state = 0;
    sim_irq_enable();
    vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, late.seq, nullptr, 0, &err);
    sim_irq_disable();
    EXPECT_EQ(timer_passes, 1);
  }
  EXPECT_EQ(err, 0);
  EXPECT_EQ(other.seq->step_count, 1u) << "no pass came between the sections";
  EXPECT_EQ(eval("STARTED_FOR"), std::to_string(late.seq->sequence_number));
  EXPECT_EQ(current_sequence, nullptr);
}

TEST_F(Manager, ResetWhileTheSimulationRunsStepsNoRecordItReleased) {
  add_builtin(&raise_timer_def);
  // The first is released first; the second's finally block then raises the timer
  // interrupt, and the pass comes as soon as that release unlocks.
  Created first = make({{"Plain", kForever}}, "Plain", 0);
  Created second = make({{"Closing",
                          "def MainGenerator():\n"
                          "    try:\n"
                          "        while True:\n"
                          "            yield\n"
                          "    finally:\n"
                          "        raise_timer()\n"}},
                        "Closing", 1);
  int err = 1;
  for (Created* c : {&first, &second}) {
    vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, c->seq, nullptr, 0, &err);
    ASSERT_EQ(err, 0);
  }
  pre_pass();
  take_messages();
  {
    TimerTask timer;
    vtzpr_sim_state = 0;
    sim_irq_enable();
    vtzpr_sequence_global_command(RT_GL_COMMAND_RESET, nullptr, &err);
    sim_irq_disable();
    EXPECT_EQ(timer_passes, 1) << "the finally block did not run, or its pass did not come";
  }
  EXPECT_EQ(err, 0);
  std::vector<Message> ms = take_messages();
  EXPECT_FALSE(has_message(ms, VTZPR_MSG_WARNING, 0, "Scheduler node is not created."));
  for (const Message& m : ms) EXPECT_EQ(m.text.find("threw an exception"), std::string::npos) << m.text;
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_INFO, 44, " Zephrunengine restarted "));
  start_engine();
}

// A recursion through C calls that the recursion limit does not see (hashing a deeply
// nested tuple) ends on the guard below the slice stack: the sequence fails with the
// record, the others stop, nothing starts until RESET, and RESET brings back an engine
// that runs sequences. Wherever it runs in its pass (first, between two, last), the one
// that ran out is blamed and no sequence after it is stepped in that pass.
void unexpected_fault() {
  const sim_exc_context* c = sim_exc_current();
  fprintf(stderr, "a fault that is not a guard hit: cr2 %#llx rsp %#llx, running coroutine %p (guard %p, %zu bytes)\n",
          c ? (unsigned long long)c->cr2 : 0ull, c ? (unsigned long long)c->rsp : 0ull, (void*)co_current,
          co_current->guard, co_current->guard_bytes);
  abort();
}

// As an image does: processor exceptions taken, the page fault by a handler of the image
// (here one that ends the test), which the engine's stack guard chains to.
void take_processor_exceptions() {
  static bool taken = false;
  if (!taken) {
    vInitExcHandling();
    vSetExceptionVector((apic_read(APIC_ID) >> 24) & 0xFu, 14, unexpected_fault);
    taken = true;
  }
  ASSERT_EQ(vtzpr_stack_guard_install(), 0);
}

TEST_F(Manager, AGuardHitEndsTheSequenceAndTheEngineRunsAgainAfterReset) {
  take_processor_exceptions();
  // Lower priorities run first; the two others run at 1 and 3.
  for (int deep_priority : {0, 2, 4}) {
    SCOPED_TRACE("deep at priority " + std::to_string(deep_priority));
    Created deep = make({{"Deep",
                          "import builtins\ndef MainGenerator():\n    yield\n    x = ()\n"
                          "    for i in range(150000):\n        x = (x,)\n    hash(x)\n"
                          "    builtins.NOT_REACHED = 1\n    yield\n"}},
                        "Deep", deep_priority);
    Created early = make({{"Early", kForever}}, "Early", 1);
    Created late = make({{"Late", kForever}}, "Late", 3);
    Created waiting = make({{"Waiting", kForever}}, "Waiting");
    int err = 1;
    for (Created* c : {&deep, &early, &late}) {
      vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, c->seq, nullptr, 0, &err);
      ASSERT_EQ(err, 0);
    }
    take_messages();
    pre_pass();
    pre_pass();
    EXPECT_EQ(deep.seq->state, uint32_t(sesError));
    EXPECT_EQ(exception_of(deep.seq), "RecursionError: C stack exhausted");
    for (auto [c, priority] : {std::pair{&early, 1}, std::pair{&late, 3}}) {
      SCOPED_TRACE(c->seq->name);
      EXPECT_EQ(c->seq->state, uint32_t(sesStopped));
      EXPECT_EQ(c->seq->step_count, priority < deep_priority ? 2u : 1u);
    }
    EXPECT_EQ(waiting.seq->state, uint32_t(sesStopped));
    EXPECT_EQ(eval("'NOT_REACHED' in dir(__import__('builtins'))"), "False");
    EXPECT_EQ(vtzpr_interpreter_untrusted(), 1);
    std::vector<Message> ms = take_messages();
    EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 44,
                            " Sequence '" + std::string(deep.seq->name) +
                                "' ran out of stack inside a call: all sequences stopped; RESET the engine "));
    EXPECT_EQ(std::count_if(ms.begin(), ms.end(),
                            [](const Message& m) { return m.text.find("ran out of stack") != std::string::npos; }),
              1);
    vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, early.seq, nullptr, 0, &err);
    EXPECT_EQ(err, VTZPR_ERR_STATE);
    vtzpr_sequence_global_command(RT_GL_COMMAND_START, nullptr, &err);
    EXPECT_EQ(err, VTZPR_ERR_STATE);
    EXPECT_TRUE(
        has_message(take_messages(), VTZPR_MSG_WARNING, 44,
                    " RT_SEQ_COMMAND_RUN refused: a sequence ran out of stack inside a call; RESET the engine "));

    vtzpr_sequence_global_command(RT_GL_COMMAND_RESET, nullptr, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(vtzpr_interpreter_untrusted(), 0);
    start_engine();  // the test built-ins again
    Created after =
        make({{"After", "import builtins\ndef MainGenerator():\n    builtins.AFTER = 1\n    yield\n"}}, "After");
    vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, after.seq, nullptr, 0, &err);
    EXPECT_EQ(err, 0);
    pre_pass();
    EXPECT_EQ(after.seq->state, uint32_t(sesRunning));
    EXPECT_EQ(eval("AFTER"), "1");
    remove(after.seq);
  }
}

// The same in module code, on the import coroutine's stack: the import ends with the
// record, the sequence is never listed as New, and the engine waits for RESET.
TEST_F(Manager, AGuardHitInModuleCodeEndsTheImport) {
  take_processor_exceptions();
  Created deep =
      make({{"DeepImport", "x = ()\nfor i in range(150000):\n    x = (x,)\nhash(x)\n" + std::string(kForever)}},
           "DeepImport");
  EXPECT_EQ(deep.seq->state, uint32_t(sesError));
  EXPECT_EQ(exception_of(deep.seq), "RecursionError: C stack exhausted");
  EXPECT_EQ(vtzpr_interpreter_untrusted(), 1);
  int err = 1;
  vtzpr_sequence_global_command(RT_GL_COMMAND_RESET, nullptr, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(vtzpr_interpreter_untrusted(), 0);
  start_engine();
  Created after = make({{"AfterImport", kForever}}, "AfterImport");
  EXPECT_EQ(after.seq->state, uint32_t(sesNew));
}

// And in a finaliser that runs while the sequence is removed, on the unimport
// coroutine's stack: the removal ends, the engine waits for RESET, which releases what the
// cut-short unimport left.
TEST_F(Manager, AGuardHitInAFinaliserAtRemovalEndsTheRemoval) {
  take_processor_exceptions();
  Created spoiler = make({{"DeepFinaliser",
                           "class Deep:\n    def __del__(self):\n        x = ()\n"
                           "        for i in range(150000):\n            x = (x,)\n        hash(x)\n"
                           "KEPT = Deep()\n" +
                               std::string(kForever)}},
                         "DeepFinaliser");
  ASSERT_EQ(spoiler.seq->state, uint32_t(sesNew));
  remove(spoiler.seq);
  EXPECT_EQ(vtzpr_interpreter_untrusted(), 1);
  EXPECT_EQ(vtzpr_sequencelist_get(), nullptr);
  int err = 1;
  vtzpr_sequence_global_command(RT_GL_COMMAND_RESET, nullptr, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(vtzpr_interpreter_untrusted(), 0);
  start_engine();
  Created after = make({{"AfterRemoval", kForever}}, "AfterRemoval");
  EXPECT_EQ(after.seq->state, uint32_t(sesNew));
}

}  // namespace
