// The stimulus library stepped once per model step on the tests' model clock: the values
// of every segment kind against their formulas, the ends by duration and by watcher, the
// compositions (Loop, Operation, the signals) with their ending steps, the refusals of
// the constructors, and the probes of faults: errors inside compositions, long runs of
// children that end at once, non-numbers, seeds out of range.
#include <gtest/gtest.h>

#include "stimulus_fixture.hpp"
#include "vtzproverrun.h"
#include "vtzprvariable.h"

extern "C" double vt_float64;

namespace {

using zpy_test::eval;
using zpy_test::run;

// Between tests only the clock and the model variables go back to their start values. The
// interpreter lives on, so names that a script puts into __main__, such as got or probe, stay
// there for later tests.
class Stimulus : public ::testing::Test {
 protected:
  // Runs before the first test of the suite, because the rows and scripts use A, B, OUT, steps()
  // and the other names that start() defines.
  static void SetUpTestSuite() { stim_test::start(); }
  void SetUp() override { stim_test::reset_clock(); }
};

// One case of a table: two Python expressions that are evaluated in __main__ and compared there.
// They are kept as text because they are only built once the clock has been reset for their row.
struct Row {
  const char* what;
  // Model step size in seconds. It decides how many values a duration gives: 0.003 s at 0.001 s
  // are the steps at t = 0, 0.001 and 0.002, and the end comes in the fourth.
  double h;
  const char* got;   // a list of step results (the fixture's steps())
  const char* want;  // the list expected
};

const std::string kError = "'E:error: ";

// Steps each segment past its duration, so that the number of values and the END after them are
// checked along with the values. A segment of 0.0004 s still gives its value at t = 0 and ends at
// t = 0.001.
TEST_F(Stimulus, SegmentsYieldTheirFormulasOncePerStepAndEndOnTime) {
  // Drivers are stepped before the iterator, so a segment reads the value of its own step. In the
  // watcher row A becomes 0, 0.001, 0.002 and 0.003; 0.003 is the first to reach 0.0025, so three
  // values come before the end. In the eMult row the ramp gives 0, 1, 2 and the constant 2.0,
  // hence 0, 2, 4, and the constant's end in the fourth step ends the Operation.
  const Row rows[] = {
      {"1 s at 1 ms: 1000 values, the end in the 1001st step", 0.001, "steps(S.Const(1.0, 2.5), 1002)",
       "[2.5] * 1000 + [END]"},
      {"a duration below one step still yields t = 0", 0.001, "steps(S.Const(0.0004, 7), 3)", "[7.0, END]"},
      {"1e-4 s at 1e-5 s: ten values (half-step tolerance)", 1e-5, "steps(S.Const(1e-4, 1), 12)", "[1.0] * 10 + [END]"},
      {"Idle yields None", 0.001, "steps(S.Idle(0.003), 5)", "[None] * 3 + [END]"},
      {"Sine starts at amplitude + offset with phase 0.25", 0.001, "steps(S.Sine(0.01, 2.0, 1.0, 1.0, 0.25), 1)",
       "[3.0]"},
      {"Sine over a period", 0.001, "steps(S.Sine(0.01, 2.0, 1.0, 0.004, 0), 12)",
       "[2.0 * math.sin(2 * math.pi / 0.004 * t) + 1.0 for t in ts(10)] + [END]"},
      {"Ramp 0 to 10 in 1 s", 0.001, "steps(S.Ramp(1.0, 0.0, 10.0), 1002)", "[k * 0.01 for k in range(1000)] + [END]"},
      {"Ramp downwards stops at its end value", 0.001, "steps(S.Ramp(0.004, 1.0, -1.0), 6)",
       "[1.0 - 500.0 * t for t in ts(4)] + [END]"},
      {"RampSlope", 0.001, "steps(S.RampSlope(0.003, 2.0, -1.0), 5)", "[2.0 * t - 1.0 for t in ts(3)] + [END]"},
      {"Exp approaches the end value", 0.001, "steps(S.Exp(0.003, 0.0, 1.0, 0.001), 5)",
       "[1.0 - math.exp(-t / 0.001) for t in ts(3)] + [END]"},
      {"Pulse with duty 0: only the offset", 0.001, "steps(S.Pulse(0.02, 2.0, 1.0, 0.005, 0.0, 0.0), 22)",
       "[1.0] * 20 + [END]"},
      {"Pulse with duty 1: only offset + amplitude", 0.001, "steps(S.Pulse(0.02, 2.0, 1.0, 0.005, 0.0, 1.0), 22)",
       "[3.0] * 20 + [END]"},
      {"Pulse half duty", 0.001, "steps(S.Pulse(0.008, 2.0, 1.0, 0.004, 0.0, 0.5), 9)",
       "[3.0, 3.0, 1.0, 1.0] * 2 + [END]"},
      {"Saw with duty 1 rises and snaps back", 0.001, "steps(S.Saw(0.008, 1.0, 0.0, 0.004, 0.0, 1.0), 9)",
       "[0.0, 0.25, 0.5, 0.75] * 2 + [END]"},
      {"Saw with duty 0.5 is a triangle", 0.001, "steps(S.Saw(0.004, 1.0, 0.0, 0.004, 0.0, 0.5), 5)",
       "[0.0, 0.5, 1.0, 0.5, END]"},
      {"Saw phase -0.25 is phase 0.75", 0.001, "steps(S.Saw(0.01, 1.0, 0.0, 0.004, -0.25, 0.3), 12)",
       "steps(S.Saw(0.01, 1.0, 0.0, 0.004, 0.75, 0.3), 12)"},
      {"Pulse phase -0.25 is phase 0.75", 0.001, "steps(S.Pulse(0.01, 1.0, 0.0, 0.004, -0.25, 0.5), 12)",
       "steps(S.Pulse(0.01, 1.0, 0.0, 0.004, 0.75, 0.5), 12)"},
      {"Noise seed 1: Box-Muller over the generator", 0.001, "steps(S.Noise(0.005, 1, 2.0, 0.5), 7)",
       "noise_ref(1, 5, 2.0, 0.5) + [END]"},
      {"Noise seed 1: the first angle is 41/32768 of a turn", 0.001, "steps(S.Noise(0.001, 1, 1.0, 0.0), 1)",
       "[math.cos(2 * math.pi * 41 / 32768) * math.sqrt(-2 * math.log(1 - noise_u2))]"},
      {"equal seeds give equal streams", 0.001, "steps(S.Noise(0.02, 12345, 1.0, 0.0), 22)",
       "steps(S.Noise(0.02, 12345.9, 1.0, 0.0), 22)"},
      {"a variable parameter is read in every step", 0.001,
       "steps(S.Const(0.003, A), 5, drivers=[S.SegmentSignal(A, (S.Ramp(1.0, 0.0, 1.0),))])",
       "[0.0, 0.001, 0.002, END]"},
      {"a watcher ends the segment without a value in the step its condition holds", 0.001,
       "steps(S.Const(W.Watcher('a >= 0.0025', {'a': A}).Watch(), 1.0), 8,"
       " drivers=[S.SegmentSignal(A, (S.Ramp(1.0, 0.0, 1.0),))])",
       "[1.0, 1.0, 1.0, END]"},
      {"Loop(2, (A, B)): A, B, A, B, ending when B ends the second time", 0.001,
       "steps(S.Loop(2, (S.Const(0.002, 1), S.Const(0.003, 2))), 12)", "[1.0, 1.0, 2.0, 2.0, 2.0] * 2 + [END]"},
      {"Loop(0, ...) yields nothing", 0.001, "steps(S.Loop(0, (S.Const(0.002, 1),)), 3)", "[END]"},
      {"a Loop runs again after its end", 0.001,
       "(lambda l: steps(l, 3) + steps(l, 3))(S.Loop(1, (S.Const(0.002, 1),)))", "[1.0, 1.0, END] * 2"},
      {"Noise in a Loop starts each pass from its seed", 0.001, "steps(S.Loop(2, (S.Noise(0.002, 3, 1.0, 0.0),)), 6)",
       "noise_ref(3, 2) * 2 + [END]"},
      {"Operation(eMult) ends with its first finished child and restarts the other", 0.001,
       "(lambda o: steps(o, 9) + steps(o, 9))(S.Operation(S.eMult, (S.Ramp(0.005, 0.0, 5.0), S.Const(0.003, 2.0))))",
       "[0.0, 2.0, 4.0, END] * 2"},
      {"Operation(eAdd)", 0.001, "steps(S.Operation(S.eAdd, (S.Const(0.002, 1.5), S.Const(0.005, 2.0))), 4)",
       "[3.5, 3.5, END]"},
      {"Operation of another kind gives 0.0", 0.001, "steps(S.Operation(7, (S.Const(0.001, 1.5),)), 3)", "[0.0, END]"},
      {"an empty Operation ends at its first step", 0.001, "steps(S.Operation(S.eAdd, ()), 2)", "[END]"},
      {"SegmentSignal plays its segments and writes them; Idle keeps the variable", 0.001,
       "steps(S.SegmentSignal(OUT, (S.Ramp(0.003, 0.0, 3.0), S.Idle(0.002), S.Const(0.001, 9.0))), 9)"
       " + [OUT.Value]",
       "[0.0, 1.0, 2.0, None, None, 9.0, END, 9.0]"},
      {"a SegmentSignal over no variable writes nothing; repeat counts passes", 0.001,
       "steps(S.SegmentSignal(None, (S.Const(0.002, 4.0),), 2), 6) + [OUT.Value]", "[4.0] * 4 + [END, 0.0]"},
      {"a finished SegmentSignal never restarts", 0.001,
       "(lambda s: steps(s, 3) + steps(s, 3))(S.SegmentSignal(None, (S.Const(0.001, 4.0),)))", "[4.0, END, END]"},
      {"OperationSignal ends with a finished signal", 0.001,
       "(lambda a, b: steps(S.OperationSignal(OUT, S.eAdd, (a, b)), 5, drivers=[a, b]) + [OUT.Value])"
       "(S.SegmentSignal(None, (S.Const(0.002, 1.0),)), S.SegmentSignal(None, (S.Const(0.005, 2.0),)))",
       "[3.0, 3.0, END, 3.0]"},
  };
  // Works out the second random number for seed 1, which one of the Noise rows names as noise_u2,
  // so this has to run before the loop. The first state is 214013 + 2531011 = 2745024, and shifted
  // right by 16 bits it gives the 41 asserted here; the second draw gives 18467, so noise_u2 is
  // 18467 / 32768.
  ASSERT_EQ(run("s = 1\ns = (s * 0x343FD + 0x269EC3) & 0xFFFFFFFF\nassert (s >> 16) & 0x7FFF == 41\n"
                "s = (s * 0x343FD + 0x269EC3) & 0xFFFFFFFF\nnoise_u2 = ((s >> 16) & 0x7FFF) / 32768.0"),
            "");
  for (const Row& r : rows) {
    // The row before has moved the time and may have written A or OUT. Rows that end with
    // OUT.Value rely on the 0 set here: the signal over no variable expects 0.0 at the end.
    stim_test::reset_clock();
    // Has to follow reset_clock(), which puts the step size back to 0.001.
    vtzpr_step_size = r.h;
    // got runs first and moves the clock on, so a want that calls steps() itself starts at a later
    // model time. Such rows, like the Saw with phase 0.75, agree only if a segment counts its time
    // from its own first step.
    ASSERT_EQ(run(std::string("got = ") + r.got + "\nwant = " + r.want), "") << r.what;
    // same() asks for equal lengths, so a missing or extra step fails the row. Floats may differ
    // by 1e-9, while None, END and error texts must match exactly.
    EXPECT_EQ(eval("same(got, want)"), "True") << r.what << "\n got: " << eval("got") << "\nwant: " << eval("want");
  }
}

// made() turns an exception from the constructor into a list of one text, so a refusal can be
// compared like a step result. If the constructor succeeds, made() steps the object instead, and
// the row fails because its list holds no such error.
TEST_F(Stimulus, ConstructorsRefuseBadParametersAndStepsRefuseBadVariables) {
  // The texts are compared to the letter, including the space that opens the library's own
  // messages, which is why two spaces follow "E:error:". In the last row A is 0.0 for two steps
  // and then 0.5: both steps fail, and the sine still starts at t = 0 and gives all three values
  // of its 0.003 s, so failed steps use up none of the duration.
  const Row rows[] = {
      {"duration 0", 0.001, "made(lambda: S.Const(0.0, 1))",
       "['E:error:  The duration parameter has unsupported value, supported range: 0 < duration.']"},
      {"period 0", 0.001, "made(lambda: S.Sine(1, 1, 0, 0, 0))",
       "['E:error:  The period parameter has unsupported value, supported range: 0 < period.']"},
      {"phase beyond 1", 0.001, "made(lambda: S.Saw(1, 1, 0, 1, 1.5, 0.5))",
       "['E:error:  The phase parameter has unsupported value, supported range: -1 <= phase <= 1.']"},
      {"dutycycle beyond 1", 0.001, "made(lambda: S.Pulse(1, 1, 0, 1, 0, 2))",
       "['E:error:  The dutycycle parameter has unsupported value, supported range: 0 <= duty cycle <= 1.']"},
      {"the first failing parameter is reported", 0.001, "made(lambda: S.Pulse(1, 1, 0, -1, 3, 2))",
       "['E:error:  The period parameter has unsupported value, supported range: 0 < period.']"},
      {"tau 0", 0.001, "made(lambda: S.Exp(1, 0, 1, 0.0))",
       "['E:error:  The tau parameter has unsupported value, supported range: 0 != tau.']"},
      {"Ramp refuses a watcher", 0.001, "made(lambda: S.Ramp(W.Watcher('a', {'a': A}).Watch(), 0, 1))",
       "[\"E:error:  Use of 'Watcher' is not supported for 'Ramp' segments. Use constant duration instead.\"]"},
      {"a fixed parameter that is no number", 0.001, "made(lambda: S.Const(1.0, 'x'))",
       "['E:TypeError: must be real number, not str']"},
      {"a duration that is no number", 0.001, "made(lambda: S.Const([], 1.0))",
       "['E:TypeError: must be real number, not list']"},
      {"a Noise seed beyond int32", 0.001, "made(lambda: S.Noise(1, 2**31, 1, 0))",
       "['E:ValueError:  The seed parameter has unsupported value, supported range: -2147483648 <= seed <= "
       "2147483647.']"},
      {"the lowest int32 seed is taken", 0.001, "made(lambda: S.Noise(0.001, -2**31, 1, 0), 2)",
       "noise_ref(-2**31, 1) + [END]"},
      {"SignalValue needs a variable", 0.001, "made(lambda: S.SignalValue(Replays(), 1.0))",
       "['E:error:  The variable parameter must not be null.']"},
      {"SignalValue needs a data stream", 0.001, "made(lambda: S.SignalValue(None, A))",
       "['E:error:  The datastream parameter must not be null.']"},
      {"SignalValue refuses an object that cannot replay", 0.001, "made(lambda: S.SignalValue(object(), A))",
       "['E:error:  The datastream parameter must not be null.']"},
      {"SignalValue refuses a number", 0.001, "made(lambda: S.SignalValue(1.0, A))",
       "['E:error:  The datastream parameter must not be null.']"},
      {"SignalValue refuses a Replay that is no method", 0.001,
       "made(lambda: S.SignalValue(type('R', (), {'Replay': 1})(), A))",
       "['E:error:  The datastream parameter must not be null.']"},
      {"Operation children must be iterators", 0.001, "made(lambda: S.Operation(0, (1.0,)))",
       "['E:error:  At least one child segment of the OperationSegment is null or not callable.']"},
      {"OperationSignal takes signals only", 0.001, "made(lambda: S.OperationSignal(OUT, 0, (S.Const(1, 1),)))",
       "['E:error:  All referenced objects in the tuple must be SegmentSignals or OperationSignals.']"},
      {"a variable period out of range fails the step and keeps the time", 0.001,
       "steps(S.Sine(0.003, 1.0, 0.0, A, 0.25), 7,"
       " drivers=[S.SegmentSignal(A, (S.Const(0.002, 0.0), S.Const(1, 0.5)))])",
       "['E:error:  The period parameter has unsupported value, supported range: 0 < period.'] * 2"
       " + [math.sin(2 * math.pi / 0.5 * t + math.pi / 2) for t in ts(3)] + [END]"},
  };
  for (const Row& r : rows) {
    stim_test::reset_clock();
    // An error that a row expects is caught by the helpers and ends up in got. A text returned
    // here therefore means that the script itself broke, and the ASSERT stops the table at that
    // row.
    ASSERT_EQ(run(std::string("got = ") + r.got + "\nwant = " + r.want), "") << r.what;
    EXPECT_EQ(eval("same(got, want)"), "True") << r.what << "\n got: " << eval("got") << "\nwant: " << eval("want");
  }
}

// steps() carries on after an error, so each row shows both the error and what the composition
// does next. An error reported twice, or a segment that lost a step to it, would change the list.
TEST_F(Stimulus, ErrorsInsideCompositionsReachTheCallerOnceAndStepNothingFurther) {
  // With a time-out of 0.002 s the watcher lets 5.0 through at t = 0 and 0.001 and fails at 0.002;
  // the next segment then still gets both of its values. In the generator rows next() makes a
  // yield evaluate to None, so "or" goes on to its right side: a second yield in one, the return
  // value 'done' in the other. That value travels in the StopIteration and must count as a plain
  // end, not as an error.
  const Row rows[] = {
      // The watcher's time-out ends the first segment with its error; the second segment
      // starts in the next step only (6 is written from then on).
      {"a timed-out watcher in a SegmentSignal", 0.001,
       "steps(S.SegmentSignal(OUT, (S.Const(W.Watcher('a > 1', {'a': A}, 0.002).Watch(), 5.0),"
       " S.Const(0.002, 6.0))), 8)",
       "[5.0, 5.0, 'E:error:  The timeout of the watcher fired.', 6.0, 6.0, END]"},
      {"a timed-out watcher in a Loop", 0.001,
       "steps(S.Loop(1, (S.Const(W.Watcher('a > 1', {'a': A}, 0.001).Watch(), 5.0), S.Const(0.001, 6.0))), 6)",
       "[5.0, 'E:error:  The timeout of the watcher fired.', 6.0, END]"},
      {"an Operation child yielding None", 0.001, "steps(S.Operation(S.eAdd, (S.Const(0.002, 1.0), S.Idle(0.002))), 2)",
       "['E:error:  A child segment of the OperationSegment yielded no number (an Idle segment?).'] * 2"},
      {"a Python generator child ends with its return", 0.001,
       "(lambda g: steps(S.Loop(1, (g(), S.Const(0.001, 3.0))), 5))(lambda: (yield 1.0) or (yield 2.0))",
       "[1.0, 2.0, 3.0, END]"},
      {"a generator child that returns a value", 0.001,
       "steps(S.SegmentSignal(None, (iter(x for x in [7.0]), (lambda: (yield 8.0) or 'done')())), 4)",
       "[7.0, 8.0, END]"},
      {"a SignalValue whose Replay fails", 0.001, "steps(S.SignalValue(Replays(None), A), 1)",
       "['E:error:  The replay generator could not be created.']"},
  };
  for (const Row& r : rows) {
    stim_test::reset_clock();
    ASSERT_EQ(run(std::string("got = ") + r.got + "\nwant = " + r.want), "") << r.what;
    EXPECT_EQ(eval("same(got, want)"), "True") << r.what << "\n got: " << eval("got") << "\nwant: " << eval("want");
  }
}

// Children that end at once are passed over in a loop that checks the slice's budget,
// not by recursion: a million of them in one step return (or overrun), never overflow.
TEST_F(Stimulus, LongRunsOfChildrenEndingAtOnceReturnWithinOneStep) {
  // An empty Operation ends at its first step, so all the 10**6 passes fall into one next() call.
  // The list holds a single END because steps() stops at the first one.
  ASSERT_EQ(run("got = steps(S.Loop(10**6, (S.Operation(0, ()),)), 2)"), "");
  EXPECT_EQ(eval("got"), "['END']");
  // The condition 'a == a' holds from the start, so the Const ends without a value in each pass.
  // This takes the same path with a segment that is ended by its watcher.
  ASSERT_EQ(run("held = W.Watcher('a == a', {'a': A}).Watch()\n"
                "got = steps(S.Loop(10**6, (S.Const(held, 1.0),)), 2)"),
            "");
  EXPECT_EQ(eval("got"), "['END']");
  // 1000 children over 1000 passes make 10**6 again, now through the signal's own segment list and
  // repeat count.
  ASSERT_EQ(run("got = steps(S.SegmentSignal(OUT, (S.Operation(0, ()),) * 1000, 1000), 2)"), "");
  EXPECT_EQ(eval("got"), "['END']");
  // With the budget used up, the pass is cut short by the overrun error (stepped from
  // C, as the Python code around it would meet the budget first).
  ASSERT_EQ(run("probe = S.Loop(10**6, (S.Operation(0, ()),))"), "");
  // The module, its dictionary and the item are borrowed references. The name probe in __main__
  // keeps the Loop alive, so nothing is released here.
  PyObject* probe = PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "probe");
  ASSERT_NE(probe, nullptr);
  // A negative budget is already used up when the call below begins, so the overrun does not
  // depend on how fast the machine is.
  PyTestOverrun_Setup(-1.0, PYTEST_OVR_EXCEPTION);
  // Calling the type slot directly runs no Python code between the setup and the Loop, so the
  // overrun has to come from the Loop's own check.
  PyObject* value = Py_TYPE(probe)->tp_iternext(probe);
  // Switched off before anything else runs, or the Python code of the following checks would meet
  // the overrun as well.
  PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
  EXPECT_EQ(value, nullptr);
  // A null from tp_iternext can also mean a normal end of the iteration. Only the pending
  // exception shows that the pass was cut short, and taking it leaves no error behind for the next
  // script.
  EXPECT_EQ(zpy_test::take_error(), "TestOverrunError: Test overrun occurred.");
  // Segments nested deeper than the interpreter's recursion limit raise, not crash.
  ASSERT_EQ(run("deep = S.Const(1, 1.0)\nfor i in range(100000):\n    deep = S.Loop(1, (deep,))\n"
                "got = steps(deep, 1)[0][:len('E:RecursionError')]\ndel deep"),
            "");
  // steps() has caught the exception and turned it into text. The slice keeps just the type name,
  // so the wording of the interpreter's message does not matter.
  EXPECT_EQ(eval("got"), "E:RecursionError");
}

// The data-stream replay (a stand-in object with Replay until the data streams land):
// one value per replay step, the variable's value at that step, a new replay after the end.
TEST_F(Stimulus, SignalValueReplaysTheStreamIntoItsVariable) {
  // The stream yields None and writes A itself, so the numbers in got can only come from the
  // variable. The counter belongs to the class and is shared by all three streams; it scales the
  // values, which makes each new replay visible.
  ASSERT_EQ(run("class Stream:\n"
                "    calls = 0\n"
                "    def Replay(self):\n"
                "        Stream.calls += 1\n"
                "        for v in (0.5, 1.5):\n"
                "            A.Value = v * Stream.calls\n"
                "            yield None\n"
                "got = steps(S.SignalValue(Stream(), A), 4) + steps(S.SignalValue(Stream(), A), 1)\n"
                "sv = S.SignalValue(Stream(), A)\n"
                "got += steps(sv, 4) + steps(sv, 1)"),
            "");
  // Replay 1 gives 0.5 and 1.5, and the first step of replay 2 gives 0.5 * 2 = 1.0. The third
  // stream gives 1.5 and 4.5 in replay 3, and after its end the same object starts replay 4 with
  // 0.5 * 4 = 2.0.
  EXPECT_EQ(eval("got"), "[0.5, 1.5, 'END', 1.0, 1.5, 4.5, 'END', 2.0]");
}

// References the segments hold live as long as the segments: the only reference to a
// variable or a watcher iterator may be the segment's.
TEST_F(Stimulus, SegmentsOwnWhatTheyRead) {
  // The variables and the watcher are created inside the call and have no name of their own, so
  // after gc.collect() only the segment can keep them alive. The script changes their values
  // through B and A, which are other objects over the same model elements.
  ASSERT_EQ(run("seg = S.Const(W.Watcher('a > 1', {'a': variable.Variable('Model/m[1,1]')}).Watch(),"
                " variable.Variable('Model/m[1,2]'))\n"
                "import gc\ngc.collect()\nB.Value = 4.0\n"
                "got = steps(seg, 1)\nA.Value = 2.0\ngot += steps(seg, 1)\ndel seg"),
            "");
  // 4.0 shows that the segment still reads its value variable, and END shows that its watcher
  // still sees the first element go above 1.
  EXPECT_EQ(eval("got"), "[4.0, 'END']");
}

}  // namespace
