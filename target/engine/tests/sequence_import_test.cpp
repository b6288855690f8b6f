// Sequence import and unimport: module names from file names (clashing and invalid
// ones), a sliced import equal to a whole one, the time limit on a fake clock with the
// simulation running and stopped, what the unimport removes, the end of a suspended
// import or unimport at shut-down, an import left timed out while the simulation is
// stopped (the next request and RESET end it), and the timer task finishing an import
// between the time check and the time-out mark.
#include "sequence_fixture.hpp"
#include "vtzpr_kernel.h"
#include "vtzprmalloc.h"

namespace {

using namespace seq_test;

class Import : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_engine(); }
  void SetUp() override { vtzpr_sim_state = 1; }
  void TearDown() override {
    sim_clock_set_read_increment(0);
    vtzpr_board_time = saved_time_;
    while (vtzpr_sequencelist_get()) remove(vtzpr_sequencelist_get());
    vtzpr_sim_state = 1;
  }
  static int next_number() {
    static int n = 300;
    return n++;
  }
  // A running sequence whose finally block takes many slices, with its REMOVE under way.
  static vtzpr_sequence* removing_lingerer(const std::string& name, const std::string& attribute) {
    auto archive = archive_of({{name,
                                "import builtins\n"
                                "def MainGenerator():\n"
                                "    try:\n"
                                "        while True:\n"
                                "            yield\n"
                                "    finally:\n"
                                "        for i in range(20000):\n"
                                "            builtins." +
                                    attribute + " = i\n"}});
    Created c = create(next_number(), name + ".bcg", archive);
    EXPECT_EQ(c.result, 0);
    int err;
    vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, c.seq, nullptr, 0, &err);
    vtzpr_foreground_precomputation();
    sim_clock_set_read_increment(1000);
    sequence_removed = 0;
    vtzpr_sequence_global_command(RT_GL_COMMAND_REMOVE, c.seq, &err);
    EXPECT_EQ(err, 0);
    return c.seq;
  }
  double (*saved_time_)(void) = vtzpr_board_time;
};

const char kMain[] = "def MainGenerator():\n    yield\n";

std::string module_attr(const vtzpr_sequence* seq, const std::string& expr) {
  PyObject* d = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyDict_SetItemString(d, "seq_module", seq->module ? seq->module : Py_None);
  return eval(expr);
}

TEST_F(Import, ModuleNamesFromFileNames) {
  struct Name {
    const char* file;
    const char* module;  // null: no valid module name
  } names[] = {
      {"C:\\seqs\\MySeq.bcg", "MySeq"},
      {"D:\\tests\\my.seq.bcg", "my"},
      {"seq_a.bcg", "seq_a"},
      {"C:/seqs/Forward.bcg", "Forward"},
      {"mixed/dir\\Last.x.y", "Last"},
      {"NoExtension", "NoExtension"},
      {"../../etc/passwd", "passwd"},
      {"my-seq.bcg", nullptr},
      {"1st.bcg", nullptr},
      {".bcg", nullptr},
      {"C:\\seqs\\", nullptr},
      {"", nullptr},
      {"a b.bcg", nullptr},
  };
  for (const Name& n : names) {
    char out[256];
    int r = vtzpr_sequence_module_name(n.file, out, sizeof out);
    if (n.module) {
      EXPECT_EQ(r, 0) << n.file;
      EXPECT_STREQ(out, n.module) << n.file;
    } else {
      EXPECT_EQ(r, -1) << n.file;
    }
  }
  char tiny[4];
  EXPECT_EQ(vtzpr_sequence_module_name("Longer.bcg", tiny, sizeof tiny), -1);
}

TEST_F(Import, ClashingAndBrokenSequencesAtCreation) {
  struct Case {
    const char* file;
    Sources sources;
    int result;
    const char* exception;  // or, on success, the module's name without its number
  } cases[] = {
      // Names of library, engine, built-in and start modules: the sequence's own module.
      {"C:\\seqs\\json.bcg", {{"json", std::string("VALUE = 'sequence'\n") + kMain}}, 0, "json"},
      {"scheduler.bcg", {{"scheduler", std::string("VALUE = 'sequence'\n") + kMain}}, 0, "scheduler"},
      {"sys.bcg", {{"sys", std::string("VALUE = 'sequence'\n") + kMain}}, 0, "sys"},
      {"re.bcg", {{"re", std::string("VALUE = 'sequence'\n") + kMain}}, 0, "re"},
      {"my-seq.bcg",
       {{"my-seq", kMain}},
       VTZPR_ERR_IMPORT_FAILED,
       "ImportError: The file name 'my-seq.bcg' gives no valid module name."},
      {"Absent.bcg", {{"Other", kMain}}, VTZPR_ERR_IMPORT_FAILED, "ModuleNotFoundError: No module named 'Absent'"},
      {"NoMain.bcg",
       {{"NoMain", "X = 1\n"}},
       VTZPR_ERR_IMPORT_FAILED,
       "TypeError: Sequence does not contain a 'MainGenerator' function."},
      {"Raises.bcg",
       {{"Raises", "import helper\n"}, {"helper", "raise ValueError('at import')\n"}},
       VTZPR_ERR_IMPORT_FAILED,
       "ValueError: at import"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto archive = archive_of(c.sources);
    int number = next_number();
    Created s = create(number, c.file, archive);
    ASSERT_NE(s.seq, nullptr);
    EXPECT_EQ(s.result, c.result);
    if (c.result == 0) {
      char expected[64];
      snprintf(expected, sizeof expected, "('%s_%05d', 'sequence', 'rtsequence.zip/%s.pyc')", c.exception, number,
               c.exception);
      EXPECT_EQ(module_attr(s.seq, "(seq_module.__name__, seq_module.VALUE, seq_module.__file__)"), expected);
      EXPECT_EQ(s.seq->state, uint32_t(sesNew));
    } else {
      EXPECT_EQ(s.seq->state, uint32_t(sesError));
      EXPECT_EQ(exception_of(s.seq), c.exception);
    }
  }
  // The library's json is still the library's.
  EXPECT_EQ(eval("__import__('json').__file__"), "python25.zip/json/__init__.pyc");
  // Numbers the module names cannot tell apart are refused at creation.
  EXPECT_EQ(vtzpr_sequence_create_struct("", 0, "Big.bcg", "", 0, 0, 100000, "ZPRSequence_100000"), nullptr);
  EXPECT_EQ(vtzpr_sequence_create_struct("", 0, "Neg.bcg", "", 0, 0, -1, "ZPRSequence_-1"), nullptr);
}

std::string large_source() {
  std::string s = "TABLE = [i * i for i in range(2000)]\nFUNCS = []\n";
  for (int i = 0; i < 150; ++i) {
    std::string n = std::to_string(i);
    s += "def f" + n + "(x):\n    return x * " + n + "\nFUNCS.append(f" + n + ")\nclass K" + n + ":\n    v = " + n +
         "\n";
  }
  s += "TOTAL = sum(f(3) for f in FUNCS) + sum(TABLE)\n";
  return s + kMain;
}

std::string fingerprint(const vtzpr_sequence* seq) {
  EXPECT_EQ(run("def module_fingerprint(m):\n"
                "    def norm(v):\n"
                "        if callable(v):\n"
                "            return v.__qualname__\n"
                "        if isinstance(v, list):\n"
                "            return [norm(x) for x in v]\n"
                "        return v\n"
                "    return repr(sorted((k, norm(v)) for k, v in vars(m).items() if not k.startswith('__')))\n"),
            "");
  return module_attr(seq, "module_fingerprint(seq_module)");
}

// Creation with the simulation running: the creation pass in the background and the
// timer task's passes take turns, as they would on the board.
int create_running(vtzpr_sequence* seq, const std::vector<uint8_t>& archive, int* passes,
                   void (*between)(int pass) = nullptr) {
  vtzpr_sequence_bcg_file_buf = archive.data();
  vtzpr_sequence_bcg_file_size = archive.size();
  int r;
  *passes = 0;
  while ((r = vtzpr_sequence_initialize(seq)) == 1 && *passes < 200000) {
    vtzpr_foreground_precomputation();
    vtzpr_foreground_postcomputation();
    if (between) between(*passes);
    ++*passes;
  }
  vtzpr_sequence_bcg_file_buf = nullptr;
  vtzpr_sequence_bcg_file_size = 0;
  return r;
}

TEST_F(Import, ASlicedImportGivesTheSameModuleAsAWholeOne) {
  auto archive = archive_of({{"Large", large_source()}});
  Created whole = create(next_number(), "Large.bcg", archive);
  ASSERT_EQ(whole.result, 0);
  // Every read of the counter moves it 200 ticks: a 20 µs slice is 100 reads.
  sim_clock_set_read_increment(200);
  vtzpr_sequence* sliced = vtzpr_sequence_create_struct("", 0, "Large.bcg", "", 0, 0, next_number(), "ZPRSequence_s");
  int passes = 0;
  EXPECT_EQ(create_running(sliced, archive, &passes), 0);
  sim_clock_set_read_increment(0);
  vtzpr_sequencelist_insert(sliced);
  EXPECT_GT(passes, 20) << "the import was not cut into slices";
  EXPECT_EQ(sliced->state, uint32_t(sesNew));
  EXPECT_EQ(fingerprint(whole.seq), fingerprint(sliced));
  EXPECT_NE(fingerprint(sliced).find("('TOTAL', "), std::string::npos);
}

double fake_now;
double fake_time() { return fake_now; }

TEST_F(Import, TheTimeLimitEndsAnImportThatNeverReturns) {
  auto archive = archive_of({{"Endless", "import builtins\nbuiltins.ENDLESS_STARTED = True\nwhile True:\n    pass\n"}});
  struct Case {
    const char* what;
    int sim_state;
  } cases[] = {{"simulation running", 0}, {"simulation stopped", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_now = 0.0;
    vtzpr_board_time = fake_time;
    sim_clock_set_read_increment(10000);
    vtzpr_sequence* seq = vtzpr_sequence_create_struct("", 0, "Endless.bcg", "", 0, 0, next_number(), "ZPRSequence_e");
    vtzpr_sequence_bcg_file_buf = archive.data();
    vtzpr_sequence_bcg_file_size = archive.size();
    int r = 0, passes = 0;
    for (; passes < 50; ++passes) {
      vtzpr_sim_state = c.sim_state;
      if (passes == 40) fake_now = VTZPR_IMPORT_TIME_LIMIT + 0.5;  // just past the limit
      r = vtzpr_sequence_initialize(seq);
      if (r != 1) break;
      if (c.sim_state == 0) {
        vtzpr_foreground_precomputation();
        vtzpr_foreground_postcomputation();
      }
      if (passes == 39) { EXPECT_EQ(seq->state, uint32_t(VTZPR_SEQ_IMPORTING)); }
    }
    EXPECT_EQ(passes, 40);
    EXPECT_EQ(r, VTZPR_ERR_IMPORT_TIMEOUT);
    if (c.sim_state == 0) {
      EXPECT_EQ(seq->state, uint32_t(VTZPR_SEQ_IMPORT_TIMED_OUT));
      vtzpr_foreground_postcomputation();  // the forced end
    }
    EXPECT_EQ(seq->state, uint32_t(sesError));
    EXPECT_EQ(exception_of(seq), "TestOverrunError: Test overrun occurred in interpreter main loop.");
    EXPECT_EQ(vtzpr_sequence_initialize(seq), VTZPR_ERR_IMPORT_FAILED);
    EXPECT_EQ(import_sequence_handle, nullptr);
    vtzpr_sequence_bcg_file_buf = nullptr;
    vtzpr_sequence_bcg_file_size = 0;
    sim_clock_set_read_increment(0);
    vtzpr_board_time = saved_time_;
    vtzpr_sim_state = 1;
    vtzpr_sequencelist_insert(seq);
  }
  EXPECT_EQ(eval("ENDLESS_STARTED"), "True");
}

// ---- the unimport ---------------------------------------------------------------------

TEST_F(Import, TheUnimportRemovesWhatOnlyItsSequenceUsed) {
  auto first = archive_of({{"Owner",
                            "import util, pkg.sub, textwrap, string, sys, types\n"
                            "sys.modules['synthetic_mod'] = types.ModuleType('synthetic_mod')\n" +
                                std::string(kMain)},
                           {"util", "U = 1\n"},
                           {"pkg/__init__", "pass\n"},
                           {"pkg/sub", "S = 1\n"}});
  auto second =
      archive_of({{"Keeper", "import util, string\nKEPT = string\n" + std::string(kMain)}, {"util", "U = 2\n"}});
  Created owner = create(next_number(), "Owner.bcg", first);
  Created keeper = create(next_number(), "Keeper.bcg", second);
  ASSERT_EQ(owner.result, 0);
  ASSERT_EQ(keeper.result, 0);
  char o[8], k[8];
  snprintf(o, sizeof o, "%05d", owner.seq->sequence_number);
  snprintf(k, sizeof k, "%05d", keeper.seq->sequence_number);
  struct Module {
    std::string name;
    bool stays;
  } table[] = {
      {std::string("Owner_") + o, false},    // the sequence's module
      {std::string("util_") + o, false},     // its own helper
      {std::string("pkg_") + o, false},      // its package ...
      {std::string("pkg.sub_") + o, false},  // ... and the submodule, one pass later
      {"textwrap", false},                   // a library module only it loaded
      {"synthetic_mod", false},              // a module without a file
      {std::string("util_") + k, true},      // the other sequence's helper
      {std::string("Keeper_") + k, true},
      {"string", true},  // a library module the other one holds
      {"re", true},      // loaded at the start
  };
  for (const Module& m : table) ASSERT_EQ(eval("'" + m.name + "' in __import__('sys').modules"), "True") << m.name;
  // Removed while the simulation runs: the unimport goes in slices of the timer task.
  sim_clock_set_read_increment(1000);
  int err = 1;
  sequence_removed = 0;
  vtzpr_sim_state = 0;
  vtzpr_sequence_global_command(RT_GL_COMMAND_REMOVE, owner.seq, &err);
  EXPECT_EQ(err, 0);
  int slices = 0;
  while (!sequence_removed && slices < 100000) {
    vtzpr_foreground_postcomputation();
    ++slices;
  }
  sim_clock_set_read_increment(0);
  vtzpr_sim_state = 1;
  EXPECT_EQ(sequence_removed, 1);
  EXPECT_GT(slices, 1);
  for (const Module& m : table)
    EXPECT_EQ(eval("'" + m.name + "' in __import__('sys').modules"), m.stays ? "True" : "False") << m.name;
}

TEST_F(Import, AnUnimportSuspendedInAFinallyBlockLeavesInterruptsAsTheyWere) {
  removing_lingerer("Lingers", "LINGERED");
  int slices = 0, disabled_after = 0;
  sim_irq_enable();
  while (!sequence_removed && slices < 100000) {
    vtzpr_foreground_postcomputation();
    if (!sim_irq_enabled()) {
      ++disabled_after;
      sim_irq_enable();
    }
    ++slices;
  }
  sim_irq_disable();
  sim_clock_set_read_increment(0);
  vtzpr_sim_state = 1;
  EXPECT_EQ(sequence_removed, 1);
  EXPECT_GT(slices, 3) << "the finally block did not span slices";
  EXPECT_EQ(disabled_after, 0);
  EXPECT_EQ(eval("LINGERED"), "19999");
}

TEST_F(Import, RepeatedCreationAndRemovalKeepsMemoryBounded) {
  auto archive = archive_of({{"Cycle",
                              "import cyclehelp\n"
                              "class Node:\n    def __init__(self):\n        self.me = self\n"
                              "KEEP = [Node() for i in range(20)]\n"
                              "def f():\n    return f\n" +
                                  std::string(kMain)},
                             {"cyclehelp", "def g():\n    return g\n"}});
  std::vector<long> blocks;
  for (int i = 0; i < 12; ++i) {
    Created c = create(next_number(), "Cycle.bcg", archive);
    ASSERT_EQ(c.result, 0);
    int err;
    vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, c.seq, nullptr, 0, &err);
    remove(c.seq);
    blocks.push_back(std::stol(eval("__import__('sys').getallocatedblocks()")));
  }
  // Without the collection each cycle would leave its modules' cycles behind.
  long growth = blocks.back() - blocks[3];
  RecordProperty("blocks_per_cycle", int(growth / 8));
  EXPECT_LT(growth, 8 * 40) << "blocks after cycles: " << blocks[3] << " -> " << blocks.back();
}

TEST_F(Import, ShutDownEndsASuspendedImportAndUnimport) {
  auto archive = archive_of(
      {{"Slow", "import builtins\nfor i in range(100000):\n    builtins.SLOW_AT = i\n" + std::string(kMain)}});
  Created gone = create(next_number(), "Slow.bcg", archive);
  ASSERT_EQ(gone.result, 0);
  sim_clock_set_read_increment(1000);
  // An import suspended in the middle ...
  vtzpr_sequence* importing = vtzpr_sequence_create_struct("", 0, "Slow.bcg", "", 0, 0, next_number(), "ZPRSequence_i");
  vtzpr_sequence_bcg_file_buf = archive.data();
  vtzpr_sequence_bcg_file_size = archive.size();
  vtzpr_sim_state = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(vtzpr_sequence_initialize(importing), 1);
    vtzpr_foreground_postcomputation();
  }
  ASSERT_EQ(importing->state, uint32_t(VTZPR_SEQ_IMPORTING));
  // ... and an unimport waiting behind it.
  sequence_removed = 0;
  int err;
  vtzpr_sequence_global_command(RT_GL_COMMAND_REMOVE, gone.seq, &err);
  ASSERT_EQ(err, 0);
  ASSERT_EQ(unimport_sequence_handle, gone.seq);
  sim_clock_set_read_increment(0);
  vtzpr_sim_state = 1;
  vtzpr_python_deinit();
  EXPECT_EQ(importing->state, uint32_t(sesError));
  EXPECT_EQ(importing->module, nullptr);
  EXPECT_EQ(importing->thread_state, nullptr);
  EXPECT_EQ(sequence_removed, 1) << "the removal request would wait for ever";
  EXPECT_EQ(import_sequence_handle, nullptr);
  EXPECT_EQ(unimport_sequence_handle, nullptr);
  vtzpr_sequence_bcg_file_buf = nullptr;
  vtzpr_sequence_bcg_file_size = 0;
  vtzpr_free(importing);
  start_engine();
}

TEST_F(Import, ShutDownWithAnUnimportSuspendedInPythonFreesItsRecordOnce) {
  vtzpr_sequence* seq = removing_lingerer("Closes", "CLOSING_AT");
  vtzpr_foreground_postcomputation();
  vtzpr_foreground_postcomputation();
  // The unimport waits inside the finally block.
  ASSERT_EQ(unimport_sequence_handle, seq);
  ASSERT_EQ(sequence_removed, 0);
  ASSERT_NE(eval("CLOSING_AT"), "19999");
  sim_clock_set_read_increment(0);
  vtzpr_sim_state = 1;
  vtzpr_python_deinit();
  EXPECT_EQ(sequence_removed, 1);
  EXPECT_EQ(unimport_sequence_handle, nullptr);
  // The finder of the next interpreter asks it: a stale one refuses every import.
  EXPECT_EQ(current_sequence, nullptr);
  start_engine();
}

// ---- an import left timed out -------------------------------------------------------------

double past_the_limit() { return VTZPR_IMPORT_TIME_LIMIT + 100.0; }

// Creation with the simulation running, paused in the middle of a long import: the
// background marks the time-out, but no timer pass comes to end the import, whose
// coroutine stays suspended holding the record.
vtzpr_sequence* leave_timed_out_import(int number, const std::vector<uint8_t>& archive) {
  vtzpr_sequence* seq = vtzpr_sequence_create_struct("", 0, "SlowLeft.bcg", "", 0, 0, number, "ZPRSequence_left");
  vtzpr_sequence_bcg_file_buf = archive.data();
  vtzpr_sequence_bcg_file_size = archive.size();
  sim_clock_set_read_increment(1000);
  vtzpr_sim_state = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(vtzpr_sequence_initialize(seq), 1);
    vtzpr_foreground_postcomputation();
  }
  auto saved = vtzpr_board_time;
  vtzpr_board_time = past_the_limit;
  int r = vtzpr_sequence_initialize(seq);
  vtzpr_board_time = saved;
  sim_clock_set_read_increment(0);
  vtzpr_sim_state = 1;
  vtzpr_sequence_bcg_file_buf = nullptr;
  vtzpr_sequence_bcg_file_size = 0;
  EXPECT_EQ(r, VTZPR_ERR_IMPORT_TIMEOUT);
  EXPECT_EQ(seq->state, uint32_t(VTZPR_SEQ_IMPORT_TIMED_OUT));
  EXPECT_EQ(import_sequence_handle, seq);
  vtzpr_sequencelist_insert(seq);  // the creation request keeps a failed record
  return seq;
}

const char kSlowLeft[] = "import builtins\nfor i in range(100000):\n    builtins.SLOW_LEFT = i\n";

TEST_F(Import, ALeftoverTimedOutImportIsEndedWhileTheSimulationIsStopped) {
  auto slow = archive_of({{"SlowLeft", kSlowLeft + std::string(kMain)}});
  auto quick = archive_of({{"QuickNext", kMain}});
  struct Case {
    const char* what;
    bool create_next;  // the host creates another sequence first, else removes this one
  } cases[] = {{"the next creation", true}, {"its own removal", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vtzpr_sequence* left = leave_timed_out_import(next_number(), slow);
    if (c.create_next) {
      Created next = create(next_number(), "QuickNext.bcg", quick);
      EXPECT_EQ(next.result, 0);
      EXPECT_LT(next.passes, 10) << "the creation waited for the other import";
      EXPECT_EQ(next.seq->state, uint32_t(sesNew));
      EXPECT_EQ(left->state, uint32_t(sesError));
      EXPECT_EQ(exception_of(left), "TestOverrunError: Test overrun occurred in interpreter main loop.");
      EXPECT_EQ(import_sequence_handle, nullptr);
    }
    int err = 1;
    sequence_removed = 0;
    vtzpr_sequence_global_command(RT_GL_COMMAND_REMOVE, left, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(sequence_removed, 1);
    EXPECT_EQ(import_sequence_handle, nullptr);
  }
}

TEST_F(Import, ResetEndsALeftoverTimedOutImportBeforeItsRecordGoes) {
  auto slow = archive_of({{"SlowLeft", kSlowLeft + std::string(kMain)}});
  leave_timed_out_import(next_number(), slow);
  int err = 1;
  vtzpr_sequence_global_command(RT_GL_COMMAND_RESET, nullptr, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(vtzpr_sequencelist_get(), nullptr);
  EXPECT_EQ(import_sequence_handle, nullptr);
  EXPECT_EQ(vtzpr_python_initialized, 1);
  start_engine();
  // The new coroutines import again.
  Created again = create(next_number(), "SlowLeft.bcg", slow);
  EXPECT_EQ(again.result, 0);
}

// ---- the time-out mark against the timer task ---------------------------------------------

vtzpr_sequence* racing;
int time_reads;
bool finish_on_read;

void on_timer(unsigned) {
  vtzpr_foreground_precomputation();
  vtzpr_foreground_postcomputation();
}

// The background reads the time; just then the timer task runs and finishes the import
// (the clock is held for that pass, so the slice does not end early).
double late_time_and_a_timer_pass() {
  if (++time_reads == 2 && finish_on_read) {
    sim_clock_set_read_increment(0);
    sim_intc_raise(SIM_IRQ_TIMER_A);  // delivered at once: the CPU has interrupts on
    sim_clock_set_read_increment(1000);
  }
  return time_reads >= 2 ? VTZPR_IMPORT_TIME_LIMIT + 1.0 : 0.0;
}

TEST_F(Import, ATimerPassThatFinishesTheImportBeforeTheTimeOutMarkWins) {
  auto archive = archive_of({{"Quick", kMain}});
  struct Case {
    const char* what;
    bool finish;  // the timer task finishes the import between time check and mark
    int first_result;
    uint32_t state;
  } cases[] = {
      {"finished by the timer task just after the time was read", true, 1, sesNew},
      {"still importing when the limit is found passed", false, VTZPR_ERR_IMPORT_TIMEOUT, VTZPR_SEQ_IMPORT_TIMED_OUT}};
  sim_irq_disable();
  sim_ref_dispatch_install();
  sim_ref_set_handler(SIM_IRQ_TIMER_A, on_timer);
  sim_reg_write32(SIM_VT3626_INT_FLAGS, 0xFFFFFFFFu);
  sim_reg_write32(SIM_VT3626_INT_MASK, ~(1u << (SIM_IRQ_TIMER_A - 1)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    racing = vtzpr_sequence_create_struct("", 0, "Quick.bcg", "", 0, 0, next_number(), "ZPRSequence_r");
    vtzpr_sequence_bcg_file_buf = archive.data();
    vtzpr_sequence_bcg_file_size = archive.size();
    time_reads = 0;
    finish_on_read = c.finish;
    vtzpr_board_time = late_time_and_a_timer_pass;
    sim_clock_set_read_increment(1000);
    vtzpr_sim_state = 0;
    ASSERT_EQ(vtzpr_sequence_initialize(racing), 1);  // 9 -> 8, the start time is read
    sim_irq_enable();
    int r = vtzpr_sequence_initialize(racing);
    sim_irq_disable();
    EXPECT_EQ(r, c.first_result);
    EXPECT_EQ(racing->state, c.state);
    if (c.finish) {
      EXPECT_EQ(vtzpr_sequence_initialize(racing), 0);
      EXPECT_EQ(exception_of(racing), "");
    } else {
      vtzpr_foreground_postcomputation();  // the forced end
      EXPECT_EQ(racing->state, uint32_t(sesError));
    }
    sim_clock_set_read_increment(0);
    vtzpr_board_time = saved_time_;
    vtzpr_sequence_bcg_file_buf = nullptr;
    vtzpr_sequence_bcg_file_size = 0;
    vtzpr_sim_state = 1;
    vtzpr_sequencelist_insert(racing);
  }
  sim_reg_write32(SIM_VT3626_INT_MASK, 0xFFFFFFFFu);
}

}  // namespace
