// The system module: Wait on the model clock, the budget setters and when they take
// effect, the sequence's channel during its import, its properties, argument and time,
// and the diagnostic functions.
#include <cstdio>
#include <cstring>

#include "entry_fixture.hpp"
#include "init3626.h"
#include "vtvcm.h"
#include "vtzprmodelinterface.h"
#include "vtzproverrun.h"
#include "vtzprpythonmanager.h"
#include "vtzprrpcserver.h"
#include "vtzprsysmodule.h"
#include "zpr_sim.h"

namespace {

using namespace entry_test;

// The engine is started once for the suite, so what a test leaves in it is still there for the
// next one. SetUp gives each test an empty LOG and a started script service. TearDown stops the
// service, removes the sequences and puts the three budgets back. Other globals, such as the float
// tolerance or the log level, are not reset here and have to be restored by the test that changes
// them.
class SysModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_engine(); }
  void SetUp() override {
    capture_messages();
    // LOG is put into builtins so that sequence sources can append to it as builtins.LOG while the
    // checks read it simply as LOG. The import also provides the name s that the later run and
    // eval calls use.
    ASSERT_EQ(zpy_test::run("import builtins, vtzprsysmodule as s\nbuiltins.LOG = []"), "");
    vtzpr_script_service_start();
  }
  void TearDown() override {
    vtzpr_script_service_stop();
    remove_all();
    // The budgets are plain globals which the tests overwrite, some with 1e-06. Left that small, a
    // budget could end the first pass of a sequence in the next test.
    vtzpr_precomputation_timeslice = 1.0;
    vtzpr_postcomputation_timeslice = 1.0;
    vtzpr_import_timeslice = 2e-05;
  }
  // Steps the model until the sequence is no longer Running (at most n steps).
  static void run_out(vtzpr_sequence* seq, int n = 200) {
    // The bound keeps a sequence that never ends from hanging the test: 200 steps of 0.01 s are 2
    // s of model time. Reaching the bound is not reported, so callers check the state afterwards.
    for (int i = 0; i < n && seq->state == sesRunning; ++i) model_step();
  }
};

// Each case: the wait and the model time that passes until the yielding generator goes
// on, at a step of 0.01 s.
TEST_F(SysModule, WaitResumesWhenTheModelTimeHasPassed) {
  // The cases either side of half a step show the rounding. A wait ends at its start plus the
  // seconds minus 0.005: from 1.0, a wait of 0.004 ends at 0.999, which has already passed, so no
  // step is needed. A wait of 0.006 ends at 1.001 and costs one step. An empty argument list
  // behaves like 0.0, and a negative wait does not hold the generator up.
  struct Case {
    const char* wait;
    const char* resumes_after;
  } cases[] = {
      {"0.1", "0.1"},    {"", "0.0"},      {"0.0", "0.0"},  {"0.004", "0.0"},
      {"0.006", "0.01"}, {"0.05", "0.05"}, {"-1.0", "0.0"}, {"0.01", "0.01"},
  };
  // All cases run one after another in a single generator. Each takes its own t0, so the time used
  // by earlier waits does not count. The difference is rounded to 6 digits because model times are
  // binary fractions and would not print as exactly 0.01.
  std::string source = "import builtins, vtzprsysmodule as s\ndef MainGenerator():\n";
  std::string expected = "[";
  for (const Case& c : cases) {
    source += std::string("    t0 = model_now()\n    yield s.Wait(") + c.wait + ")\n" +
              "    builtins.LOG.append(round(model_now() - t0, 6))\n";
    // Builds the text Python prints for the list, "[0.1, 0.0, ...]". The size is above 1 once
    // something follows the bracket, so the first entry gets no comma.
    expected += std::string(expected.size() > 1 ? ", " : "") + c.resumes_after;
  }
  expected += "]";
  model_time = 1.0;
  Sequence w = create("Waits", source);
  ASSERT_EQ(w.import_result, 0);
  ASSERT_EQ(run(w.seq), 0);
  // The expected delays add up to 0.17 s, or 17 steps, well inside the default bound of 200.
  run_out(w.seq);
  EXPECT_EQ(w.seq->state, uint32_t(sesTerminated));
  EXPECT_EQ(zpy_test::eval("LOG"), expected);

  // Yielded at model time 1.0, a wait of 0.1 s resumes at 1.1.
  model_time = 1.0;
  Sequence at = create("WaitAt",
                       "import builtins, vtzprsysmodule as s\ndef MainGenerator():\n"
                       "    yield s.Wait(0.1)\n    builtins.LOG.append(model_now())\n");
  // The first sequence left its eight results in LOG, and the check below reads LOG[0].
  ASSERT_EQ(zpy_test::run("LOG.clear()"), "");
  ASSERT_EQ(run(at.seq), 0);
  run_out(at.seq);
  EXPECT_EQ(zpy_test::eval("round(LOG[0], 9)"), "1.1");

  model_time = 1.0;
  // The repr shows the stored end time with the half step already taken off: 1.0 + 0.5 - 0.005 =
  // 1.495.
  EXPECT_EQ(zpy_test::eval("repr(s.Wait(0.5))"), "Wait(1.495000)");
  ASSERT_EQ(zpy_test::run("w = s.Wait(0.02)"), "");
  // Asking again at an unchanged model time yields None again: it is the clock and not the number
  // of calls that ends a wait.
  EXPECT_EQ(zpy_test::eval("next(w), next(w)"), "(None, None)");
  model_time = 1.02;
  // This wait was made at 1.0 for 0.02 s and so ends at 1.015. At 1.02 the iterator is exhausted,
  // and next hands back its default.
  EXPECT_EQ(zpy_test::eval("next(w, 'finished')"), "finished");
  EXPECT_EQ(zpy_test::run("s.Wait(seconds=1.0)"), "TypeError: Wait() takes no keyword arguments");
  EXPECT_EQ(zpy_test::run("s.Wait('soon')"), "TypeError: must be real number, not str");
}

TEST_F(SysModule, BudgetSettersRefuseWhatCouldNotEndASlice) {
  const char* setters[] = {"SetImportTimeslice", "SetPreComputationTimeslice", "SetPostComputationTimeslice"};
  // Matched to setters by index, so the two arrays must keep the same order.
  volatile double* budgets[] = {&vtzpr_import_timeslice, &vtzpr_precomputation_timeslice,
                                &vtzpr_postcomputation_timeslice};
  // The accepted range is above 0 and up to and including 8 seconds, hence 8.0 passes while 0.0
  // and 8.5 do not. Values that are no number at all fail earlier, with a TypeError.
  struct Case {
    const char* argument;
    const char* error;  // "" accepted
  } cases[] = {
      {"0.5", ""},
      {"8.0", ""},
      {"1e-06", ""},
      {"0.0", "ValueError"},
      {"-1.0", "ValueError"},
      {"float('nan')", "ValueError"},
      {"float('inf')", "ValueError"},
      {"1e+300", "ValueError"},
      {"8.5", "ValueError"},
      {"'x'", "TypeError"},
  };
  for (int i = 0; i < 3; ++i) {
    // The budget is set to 0.25 before each case. No accepted argument has that value, so a
    // successful call must show a change and a refused one must leave 0.25 in place.
    for (const Case& c : cases) {
      *budgets[i] = 0.25;
      std::string r = zpy_test::run(std::string("s.") + setters[i] + "(" + c.argument + ")");
      SCOPED_TRACE(std::string(setters[i]) + " " + c.argument + ": " + r);
      if (!*c.error) {
        EXPECT_EQ(r, "");
        // std::to_string prints a double with six decimals, as '%f' does in Python, so both sides
        // are compared as text. Even the smallest accepted value, 1e-06, still shows as 0.000001.
        EXPECT_EQ(std::to_string(*budgets[i]), zpy_test::eval(std::string("'%f' % ") + c.argument));
      } else {
        // Only the exception's type name, the text before the first colon, is compared here; the
        // full message is checked once below.
        EXPECT_EQ(r.substr(0, r.find(':')), c.error);
        EXPECT_EQ(*budgets[i], 0.25);
      }
    }
  }
  // The message names the setter that was called and prints the refused value in short form, -2
  // for -2.0.
  EXPECT_EQ(zpy_test::run("s.SetPreComputationTimeslice(-2.0)"),
            "ValueError: SetPreComputationTimeslice: the time slice must be above 0 and at most 8 seconds (got -2)");
  EXPECT_EQ(zpy_test::eval("s.SetPreComputationTimeslice.__doc__"),
            "SetPreComputationTimeslice(seconds)\n\nSet the length of the timeslice for the precomputation phase "
            "allowed for all RT sequences. \nIf the timeslice is exceeded a TestOverrun exception will occur. ");
}

// A budget set in one pass is the budget of the next: the pass that set it keeps its own.
TEST_F(SysModule, ABudgetTakesEffectAtTheNextPass) {
  // The same advance(5000) is made in both passes, so the budget is the only thing that differs
  // between them. The first pass survives it although the new budget has already been set.
  Sequence b = create("Budget",
                      "import builtins, vtzprsysmodule as s\ndef MainGenerator():\n"
                      "    s.SetPreComputationTimeslice(1e-06)\n"
                      "    advance(5000)\n"
                      "    builtins.LOG.append('first')\n"
                      "    yield\n"
                      "    builtins.LOG.append('second')\n"
                      "    advance(5000)\n"
                      "    builtins.LOG.append('not reached')\n"
                      "    yield\n");
  ASSERT_EQ(run(b.seq), 0);
  model_step();
  EXPECT_EQ(b.seq->state, uint32_t(sesRunning));
  // The global holds the new value as soon as the setter has run, even though the pass that called
  // it was still measured by the old one.
  EXPECT_EQ(vtzpr_precomputation_timeslice, 1e-06);
  model_step();
  EXPECT_EQ(b.seq->state, uint32_t(sesError));
  // 'second' is logged before the clock is advanced and 'not reached' after it, so the overrun
  // must have struck between the two.
  EXPECT_EQ(zpy_test::eval("LOG"), "['first', 'second']");
  rt_sequence_exception x{};
  vtzpr_get_last_exception(&x, b.seq);
  EXPECT_STREQ(x.type, "TestOverrunError");
}

TEST_F(SysModule, TheChannelIsChosenDuringTheImportOnly) {
  // The import tries three bad channels, logs each refusal and then picks post-computation. The
  // call inside MainGenerator comes too late: it raises nothing and changes nothing, as the
  // generator goes on to log 'step' and the channel is still the same at the end.
  const char* source =
      "import builtins, vtzprsysmodule as s\n"
      "for bad in (2, -1, 7):\n"
      "    try:\n"
      "        s.SetSequenceChannel(bad)\n"
      "    except ValueError as e:\n"
      "        builtins.LOG.append(str(e))\n"
      "s.SetSequenceChannel(s.constants.scPostComputation)\n"
      "def MainGenerator():\n"
      "    s.SetSequenceChannel(0)\n"
      "    while True:\n"
      "        builtins.LOG.append('step')\n"
      "        yield\n";
  // Listed after its import, or already listed while it chooses its channel (a pass
  // must then find it in the channel it chose).
  for (bool listed_first : {false, true}) {
    SCOPED_TRACE(listed_first ? "listed before the import" : "listed after the import");
    ASSERT_EQ(zpy_test::run("LOG.clear()"), "");
    // Both ways start the sequence in scPreComputation, so finding it in scPostComputation
    // afterwards can only be the work of its import.
    Sequence c = listed_first ? create_listed_first("Channel", source, scPreComputation)
                              : create("Channel", source, scPreComputation);
    ASSERT_EQ(c.import_result, 0);
    EXPECT_EQ(c.seq->channel, scPostComputation);
    EXPECT_EQ(zpy_test::eval("len(LOG), LOG[0]"),
              "(3, 'SetSequenceChannel: channel 2 never runs; use scPreComputation (0) or scPostComputation (1)')");
    // The channel is handled as an unsigned 32-bit number, so -1 is reported as 4294967295.
    EXPECT_EQ(zpy_test::eval("LOG[1].split(':')[1]"),
              " channel 4294967295 never runs; use scPreComputation (0) or "
              "scPostComputation (1)");
    ASSERT_EQ(zpy_test::run("LOG.clear()"), "");
    ASSERT_EQ(run(c.seq), 0);
    // The pre-computation pass is run by itself first and must not touch the sequence. The
    // post-computation pass then gives one 'step' and the full model step a second one; a sequence
    // left in both channels would log a third.
    vtzpr_script_service_pre_computation();
    EXPECT_EQ(zpy_test::eval("LOG"), "[]");
    vtzpr_script_service_post_computation();
    model_step();
    EXPECT_EQ(zpy_test::eval("LOG"), "['step', 'step']");
    EXPECT_EQ(c.seq->channel, scPostComputation);
    EXPECT_EQ(zpy_test::run("s.SetSequenceChannel(1)"), "RuntimeError: SetSequenceChannel: no sequence is running");
    // The generator loops for ever, so left in place it would go on logging 'step' during the
    // second round and spoil its count.
    remove(c.seq);
  }
}

TEST_F(SysModule, PropertiesArgumentAndTimeOfTheRunningSequence) {
  std::string pickled = pickle_of("{'limits': [1, 2.5], 'name': 'pump'}");
  const char* source =
      "import builtins, vtzprsysmodule as s\ndef MainGenerator():\n"
      "    builtins.PROPS = p = s.SequenceProperties()\n"
      "    builtins.LOG.append((p.State, p.Name, p.Description, p.FileName, p.SequenceChannel,"
      " p.Priority, repr(p)))\n"
      "    builtins.LOG.append(s.GetSequenceArgument())\n"
      "    builtins.LOG.append(s.GetSequenceCurrentTime())\n"
      "    yield\n"
      "    builtins.LOG.append(s.GetSequenceCurrentTime())\n"
      "    yield\n";
  // Priority 3 and the pickled dictionary given here are the values the sequence must read back
  // through the module.
  Sequence a = create("Props", source, scPreComputation, 3, pickled);
  ASSERT_EQ(run(a.seq), 0);
  run_out(a.seq);
  EXPECT_EQ(a.seq->state, uint32_t(sesTerminated));
  std::string name = a.seq->name;
  // State 4 is sesRunning, the state at the time of the call, although the sequence has terminated
  // by now. The four backslashes become two in the expected text, which is how Python's repr shows
  // one. The sequence's own time is 0.0 in its first pass and 0.01 one step later.
  EXPECT_EQ(zpy_test::eval("LOG"), "[(4, '" + name +
                                       "', 'a test sequence', 'C:\\\\seqs\\\\Props.bcg', 0, 3, "
                                       "'SequenceProperties()'), {'limits': [1, 2.5], 'name': 'pump'}, 0.0, 0.01]");
  // A copy: later changes of the sequence do not show.
  EXPECT_EQ(zpy_test::eval("PROPS.State, PROPS.Priority"), "(4, 3)");
  // The attributes are read-only, so a script cannot mistake the copy for a way to change the
  // sequence.
  EXPECT_EQ(zpy_test::run("PROPS.Priority = 1"),
            "AttributeError: attribute 'Priority' of "
            "'vtzprsysmodule.SequenceProperties' objects is not writable");

  Sequence none = create("NoArgument",
                         "import builtins, vtzprsysmodule as s\ndef MainGenerator():\n"
                         "    try:\n        s.GetSequenceArgument()\n"
                         "    except ValueError as e:\n        builtins.LOG.append(str(e))\n"
                         "    yield\n");
  ASSERT_EQ(zpy_test::run("LOG.clear()"), "");
  ASSERT_EQ(run(none.seq), 0);
  run_out(none.seq);
  // The message ends in a blank, which is part of the compared text.
  EXPECT_EQ(zpy_test::eval("LOG"), "['Sequence argument is empty ']");

  // Without a sequence there is nothing to answer for.
  EXPECT_EQ(zpy_test::run("s.SequenceProperties()"), "RuntimeError: SequenceProperties: no sequence is running");
  EXPECT_EQ(zpy_test::run("s.GetSequenceArgument()"), "RuntimeError: GetSequenceArgument: no sequence is running");
  EXPECT_EQ(zpy_test::run("s.GetSequenceCurrentTime()"),
            "RuntimeError: GetSequenceCurrentTime: no sequence is running");

  // A budget used up before the unpickling: the call gives up with its own text.
  PyObject* fn = PyObject_GetAttrString(PyImport_AddModule("vtzprsysmodule"), "GetSequenceArgument");
  ASSERT_NE(fn, nullptr);
  // The module looks up its sequence through this global. It is set by hand because the call is
  // made from outside any pass, and cleared again below so that later calls find no sequence
  // running.
  current_sequence = a.seq;
  PyTestOverrun_Setup(1e-06, PYTEST_OVR_EXCEPTION);
  // Moving the clock before the call uses up the budget, so the overrun is already due when the
  // function begins.
  sim_clock_advance(5000);
  PyObject* r = PyObject_CallNoArgs(fn);
  // Overrun checking is switched off straight after the call, before the pending error is fetched,
  // so that the rest of the test does not run under a spent budget.
  PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
  current_sequence = nullptr;
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(take_error(), "TestOverrunError: Test overrun occurred while getting sequence arguments.");
  // r is null when the test passes, which Py_XDECREF accepts; if the call succeeded unexpectedly,
  // the result is still released.
  Py_XDECREF(r);
  Py_DECREF(fn);
}

TEST_F(SysModule, DiagnosticFunctionsAndNames) {
  EXPECT_EQ(zpy_test::run("s._SetLogViewLevel(3)"), "");
  EXPECT_EQ(vtzpr_vtmsg_loglevel, 3u);
  EXPECT_EQ(zpy_test::run("s._SetLogViewLevel(-1)"), "");  // no range check, as the parser format says
  // The level is kept unsigned, so -1 arrives as the largest 32-bit value.
  EXPECT_EQ(vtzpr_vtmsg_loglevel, 0xFFFFFFFFu);
  EXPECT_EQ(zpy_test::run("s._SetLogViewLevel(0)"), "");

  EXPECT_EQ(zpy_test::eval("s._TsTimeRead() == s._TsTimeRead()"), "True");  // the stepped clock stands
  sim_clock_advance(2000000000);
  char now[32];
  // The expected text is taken from the board clock itself. The two separate readings can only
  // agree because the simulated clock stands still between them.
  snprintf(now, sizeof now, "%.9f", vtzpr_board_seconds());
  EXPECT_EQ(zpy_test::eval("'%.9f' % s._TsTimeRead()"), now);

  // The whole path, read once.
  volatile char* path = reinterpret_cast<volatile char*>(vt3626_cfg_section + VTZPR_CFG_APPLICATION_PATH);
  const char first[] = "C:\\Apps\\Bench\\pi_3626_sl.ko";
  // The size of first includes its terminator, so the path is properly ended and the rest is
  // filled with 'x'. A reader that ran past the terminator would return those too.
  for (size_t i = 0; i < 256; ++i) path[i] = i < sizeof first ? first[i] : 'x';
  // An empty name makes the next call read the configuration section. Once filled, the name is
  // answered from this copy, which is why changing path[0] to 'D' below does not show.
  vtzpr_applicationname[0] = '\0';
  EXPECT_EQ(zpy_test::eval("s._GetApplicationname()"), first);
  path[0] = 'D';
  EXPECT_EQ(zpy_test::eval("s._GetApplicationname()"), first);
  for (size_t i = 0; i < 256; ++i) path[i] = 'y';  // no terminator: cut at 255
  vtzpr_applicationname[0] = '\0';
  EXPECT_EQ(zpy_test::eval("len(s._GetApplicationname())"), "255");

  vtzpr_reply_rpc_immediately = 0;
  EXPECT_EQ(zpy_test::run("s._ReplyRPCImmediately()"), "");
  EXPECT_EQ(vtzpr_reply_rpc_immediately, 1);
  vtzpr_reply_rpc_immediately = 0;

  vcm_module_descriptor_struct* heap = vcm_module_find(VTZPR_VCM_ID_MALLOC, nullptr);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(zpy_test::eval("s._GetHeapInfo() > 100000"), "True");
  // Besides returning a figure, the call is expected to leave 1 in the heap module's user_word.
  EXPECT_EQ(heap->user_word, 1u);

  // Static, because the hooks are plain function pointers: a lambda converts to one only without
  // captures, and it can reach static variables without capturing them.
  static unsigned velolink = 0, remote = 0;
  // Without hooks both functions still return None, so a caller cannot tell from the result
  // whether anything was printed.
  EXPECT_EQ(zpy_test::eval("s._PrintRemoteVariableInfo(), s._PrintVelolinkInfo(4)"), "(None, None)");
  vtzpr_mp_print_remote_variable_info_hook = [] { ++remote; };
  vtzpr_mp_print_velolink_info_hook = [](unsigned n) { velolink = n; };
  EXPECT_EQ(zpy_test::eval("s._PrintRemoteVariableInfo(), s._PrintVelolinkInfo(4)"), "(None, None)");
  EXPECT_EQ(remote, 1u);
  EXPECT_EQ(velolink, 4u);
  vtzpr_mp_print_remote_variable_info_hook = nullptr;
  vtzpr_mp_print_velolink_info_hook = nullptr;

  // The three numbers are the entries used, the entries alive and the mask, which is the number of
  // slots minus one. One key in a table of 8 slots gives (1, 1, 7).
  EXPECT_EQ(zpy_test::eval("s._GetDictInfo({'k': 1})"), "(1, 1, 7)");
  // pop(1) returns None, so the condition holds and serves only to remove a key inside an
  // expression. The removed entry still takes up its place: 3 used, 2 alive.
  EXPECT_EQ(zpy_test::eval("[s._GetDictInfo(d) for d in [dict.fromkeys(range(3))] if not d.pop(1)][0]"), "(3, 2, 7)");
  EXPECT_EQ(zpy_test::run("s._GetDictInfo([])"), "TypeError: _GetDictInfo: the argument must be a dictionary");
  EXPECT_EQ(zpy_test::run("s._SetDictSize([], 8)"), "TypeError: SetDictSize: the first argument must be a dictionary");

  EXPECT_EQ(zpy_test::run("s.SetFloatCmpEpsilon(0.001)"), "");
  EXPECT_EQ(float_cmp_epsilon, 0.001);
  // A negative tolerance would make x == x false; NaN and infinity compare nothing.
  for (const char* bad : {"-1", "-1e-9", "float('nan')", "float('inf')"})
    EXPECT_EQ(
        zpy_test::run(std::string("s.SetFloatCmpEpsilon(") + bad + ")").rfind("ValueError: SetFloatCmpEpsilon: ", 0),
        0u)
        << bad;
  // The refused values left the earlier setting of 0.001 alone.
  EXPECT_EQ(float_cmp_epsilon, 0.001);
  // Zero restores exact comparison. The tolerance is global and the fixture does not reset it.
  EXPECT_EQ(zpy_test::run("s.SetFloatCmpEpsilon(0.0)"), "");

  EXPECT_EQ(zpy_test::eval("[getattr(s.constants, n) for n in ('scPreComputation', 'scPostComputation', 'sesNew', "
                           "'sesTerminated', 'sesError', 'sesStopped', 'sesRunning', 'sesPaused')]"),
            "[0, 1, 0, 1, 2, 3, 4, 5]");
  EXPECT_EQ(zpy_test::eval("[e.__module__ + '.' + e.__name__ for e in (s.UtilitiesError, s.DictOverflowError)]"),
            "['utilities.UtilitiesError', 'utilities.DictOverflowError']");
  EXPECT_EQ(zpy_test::eval("[t.__module__ + '.' + t.__name__ for t in (s.Wait, s.SequenceProperties, s.constants)]"),
            "['vtzprsysmodule.Wait', 'vtzprsysmodule.SequenceProperties', 'vtzprsysmodule.constants']");
  EXPECT_EQ(zpy_test::eval("s.SetImportTimeslice.__doc__.splitlines()[0], s._TsTimeRead.__doc__, s.__doc__"),
            "('SetImportTimeslice(seconds)', None, '')");
  // The argument is converted before the module asks for a running sequence, so this is a
  // TypeError and not the RuntimeError that 1 would give here.
  EXPECT_EQ(zpy_test::run("s.SetSequenceChannel(1.5)"),
            "TypeError: 'float' object cannot be interpreted as an integer");
}

// The tolerance table in a sequence built by the archive builder, run many times so that
// the interpreter's specialised float comparisons would be taken; the same source as
// library code (float_tolerance_lib in the stdlib) and built-in sorting stay exact.
TEST_F(SysModule, FloatToleranceAppliesToSequenceCodeOnly) {
  Sequence t = create_from_archive("FloatTolerance", read_file(ZPR_FLOAT_TOLERANCE_BCG));
  ASSERT_EQ(t.import_result, 0);
  ASSERT_EQ(run(t.seq), 0);
  run_out(t.seq);
  // If the sequence ended in an error, its exception text is printed with the failure, as the
  // state alone would not say which step went wrong.
  EXPECT_EQ(t.seq->state, uint32_t(sesTerminated)) << t.seq->last_exception.value;
  // == < <= >= nan!= != > x==x
  const std::string tolerant = "[True, False, True, True, False, False, False, True]";
  // The columns follow the operators listed above. With a tolerance of 0.001, 1.0 and 1.0005 are
  // 0.0005 apart and count as equal, which turns == to True and < to False. The NaN column changes
  // as well: != is True when exact and False under the tolerance.
  const std::string exact = "[False, True, False, False, True, True, True, True]";
  // The sequence logs its results first at 0.001 and then at 0.0. The two chained comparisons swap
  // their answers between the settings, so a chain that ignored the tolerance would show.
  EXPECT_EQ(zpy_test::eval("LOG"), "[('table', 0.001, " + tolerant + ", True), ('chain', 0.001, False, 1), " +
                                       "('chain', 0.001, True, 1), ('table', 0.0, " + exact + ", True), " +
                                       "('chain', 0.0, True, 1), ('chain', 0.0, False, 1)]");

  // The tolerance is switched on again from outside, so exact answers below are due to where the
  // code lives and not to a tolerance of zero.
  ASSERT_EQ(zpy_test::run("s.SetFloatCmpEpsilon(0.001)\nimport float_tolerance_lib as lib"), "");
  EXPECT_EQ(zpy_test::eval("[lib.table(1.0, 1.0005, 0.9995, float('nan')) for i in range(300)][-1]"), exact);
  EXPECT_EQ(zpy_test::eval("sorted([1.0005, 1.0, 0.9995]), 1.0 == 1.0005, (1.0).__eq__(1.0005)"),
            "([0.9995, 1.0, 1.0005], False, False)");
  // Back to exact comparison for the tests that follow.
  ASSERT_EQ(zpy_test::run("s.SetFloatCmpEpsilon(0.0)"), "");
}

// Presizing: the given number of entries then fits without a resize (the mask stays),
// whatever the dictionary held before; a size below the entries held is refused.
TEST_F(SysModule, SetDictSizePresizesInPlace) {
  // Sizes 10 and 11 lie either side of a table limit, and the start with two entries and size 2
  // asks for no extra room at all.
  struct Case {
    const char* start;  // the dictionary before
    int size;
  } cases[] = {{"{}", 1},
               {"{}", 8},
               {"{}", 10},
               {"{}", 11},
               {"{}", 1000},
               {"{'a': 1, 'b': 2}", 2},
               {"{i: i for i in range(50)}", 300},
               {"dict.fromkeys('xyz')", 5000}};
  for (const Case& c : cases) {
    // The script copies the dictionary, presizes it, fills it up to the given size and reads its
    // figures before and after. The new keys are tuples, so they cannot collide with the letters
    // and integers already held. From 50 entries to 300, for example, 250 are added.
    std::string setup = std::string("d = ") + c.start + "\nkeep = dict(d)\nmask = s._SetDictSize(d, " +
                        std::to_string(c.size) + ")\nbefore = s._GetDictInfo(d)\n" + "for i in range(len(d), " +
                        std::to_string(c.size) + "):\n    d[('new', i)] = i\n" + "after = s._GetDictInfo(d)";
    ASSERT_EQ(zpy_test::run(setup), "") << c.start << " " << c.size;
    // An unchanged mask shows that the filling caused no resize, and the live count shows that all
    // the entries went in.
    EXPECT_EQ(zpy_test::eval("before[2] == after[2] == mask and after[1] == " + std::to_string(c.size)), "True")
        << c.start << " " << c.size << ": " << zpy_test::eval("mask, before, after");
    // Presizing must keep the old entries with their values and in their order, ahead of the new
    // ones.
    EXPECT_EQ(zpy_test::eval("all(d[k] == v for k, v in keep.items()) and list(d)[:len(keep)] == list(keep)"), "True");
  }
  // Masks of 15 and 31 mean 16 and 32 slots. CPython fills a table to two thirds at most, so 16
  // slots take 10 entries and an eleventh needs 32.
  EXPECT_EQ(zpy_test::eval("s._SetDictSize({}, 5), s._SetDictSize({}, 11)"), "(15, 31)");
  // An instance's attribute dictionary (shared keys) too.
  EXPECT_EQ(zpy_test::run("class O: pass\no = O()\no.a = 1\nm = s._SetDictSize(o.__dict__, 40)\no.b = 2"), "");
  // o.b is assigned through the instance after the presizing, so it must land in the same table
  // that was enlarged.
  EXPECT_EQ(zpy_test::eval("o.a, o.b, s._GetDictInfo(o.__dict__)[2] == m"), "(1, 2, True)");
  // rfind with position 0 finds the text only at the very start, so this compares the beginning of
  // the message and leaves its remainder open. Three entries are held and room for two is asked.
  EXPECT_EQ(
      zpy_test::run("s._SetDictSize({1: 1, 2: 2, 3: 3}, 2)").rfind("ValueError: SetDictSize: 2 entries is below", 0),
      0u);
  // There is an upper limit too: a million entries are refused, while the 5000 of the last case
  // above are accepted.
  EXPECT_EQ(zpy_test::run("s._SetDictSize({}, 10**6)").rfind("ValueError: SetDictSize: ", 0), 0u);
}

}  // namespace
