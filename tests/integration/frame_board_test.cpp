// The single-processor application frame in a board process on the stepped clock, driven
// by a host process: the order of the calls in every model step, the simulation states
// the host writes into simState, task overruns and errors during the run, and the
// model's signals against its equations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "child_process.hpp"
#include "frame_board.hpp"

namespace {

using frametest::FrameBoard;
namespace fs = std::filesystem;

constexpr int kStop = 0, kPause = 1, kRun = 2;
constexpr int kRunning = 20, kIdle = 30;
const std::vector<int> kStep = {FPROBE_PRE, FPROBE_OUTPUTS, FPROBE_POST, FPROBE_UPDATE};

class FrameBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-frame-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
  }
  void TearDown() override { fs::remove_all(runtime_); }

  // A booted board that has reached "Simulation state: RUN".
  std::unique_ptr<FrameBoard> boot(const std::string& scenario) {
    auto board = std::make_unique<FrameBoard>(scenario, runtime_);
    EXPECT_TRUE(board->ready()) << board->log();
    if (!board->ready()) return nullptr;
    EXPECT_TRUE(board->waitFor([&] { return board->int32(FPV_LAST_SIM_STATE) == kRun; })) << board->log();
    return board;
  }

  // n timer steps; the model steps they ran, each checked to be the four calls in order.
  static int stepsRun(FrameBoard& b, std::uint32_t n) {
    size_t from = b.events().size();
    EXPECT_TRUE(b.steps(n));
    std::vector<int> e = b.eventsSince(from);
    EXPECT_EQ(e.size() % 4, 0u);
    for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i], kStep[i % 4]) << "call " << i << " after " << from;
    return static_cast<int>(e.size() / 4);
  }

  static int countOf(const std::vector<int>& events, int event) {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }

  fs::path runtime_;
};

TEST_F(FrameBoardTest, BootsAndRunsTheEnginePassesAroundEveryModelStep) {
  auto b = boot("order");
  ASSERT_TRUE(b);
  for (auto [number, text] : {std::pair{720, "Initializing ..."}, std::pair{721, "Initialization completed"},
                              std::pair{700, "Simulation state: RUN"}}) {
    auto m = b->find(1, number);
    ASSERT_TRUE(m) << number << "\n" << b->log();
    EXPECT_EQ(m->text, text);
    EXPECT_EQ(m->message_class, 1);
  }
  EXPECT_EQ(b->events(), std::vector<int>{FPROBE_START});  // the engine is told once, before any step
  EXPECT_EQ(b->int32(FPV_EXEC_STATE), kRunning);
  EXPECT_EQ(b->kernelIdle(), 0);
  EXPECT_EQ(b->realAt(FPV_CURRENT_TIME_PTR), 0.0);

  EXPECT_EQ(stepsRun(*b, 1), 1);
  EXPECT_EQ(stepsRun(*b, 249), 249);
  EXPECT_EQ(b->realAt(FPV_TASK_CALLS_PTR), 250.0);
  EXPECT_NEAR(b->realAt(FPV_CURRENT_TIME_PTR), 0.25, 1e-12);  // the model's own step, 1 ms
  EXPECT_EQ(b->count(1, 502), 0u);
  EXPECT_EQ(b->stop(), 0);
}

// Every row of the state table the host can reach: what the kernel, the engine and the
// model see after each write of simState.
TEST_F(FrameBoardTest, SimulationStatesFollowTheHostsWrites) {
  auto b = boot("states");
  ASSERT_TRUE(b);
  struct Row {
    int request;
    int exec_state, kernel_idle;
    int starts, stops, terminations;  // engine start and stop calls, MdlTerminate, at this write
    std::vector<int> messages;        // module 1 numbers, in order
    bool model_time_restarts;
    int steps_run;  // of 10 timer steps
  } rows[] = {
      {kPause, kIdle, 1, 0, 0, 0, {701}, false, 0},        {kRun, kRunning, 0, 0, 0, 0, {723, 700}, false, 10},
      {kStop, kIdle, 1, 0, 1, 1, {702}, false, 0},         {kStop, kIdle, 1, 0, 0, 0, {}, false, 0},
      {kRun, kRunning, 0, 1, 0, 0, {723, 700}, true, 10},  {kStop, kIdle, 1, 0, 1, 1, {702}, false, 0},
      {kPause, kIdle, 1, 1, 0, 0, {701}, true, 0},         {kPause, kIdle, 1, 0, 0, 0, {}, false, 0},
      {kRun, kRunning, 0, 0, 0, 0, {723, 700}, false, 10}, {kRun, kRunning, 0, 0, 0, 0, {}, false, 10},
  };
  EXPECT_EQ(stepsRun(*b, 10), 10);
  int row = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE("row " + std::to_string(row++) + ": simState " + std::to_string(r.request));
    size_t first_event = b->events().size(), first_message = b->messages().size();
    ASSERT_TRUE(b->request(r.request)) << b->log();
    std::vector<int> calls = b->eventsSince(first_event);
    EXPECT_EQ(countOf(calls, FPROBE_START), r.starts);
    EXPECT_EQ(countOf(calls, FPROBE_STOP), r.stops);
    EXPECT_EQ(countOf(calls, FPROBE_TERMINATE), r.terminations);
    if (r.terminations) {  // the model ends before the engine's sequences are stopped
      auto t = std::find(calls.begin(), calls.end(), FPROBE_TERMINATE);
      EXPECT_LT(t - calls.begin(), std::find(calls.begin(), calls.end(), FPROBE_STOP) - calls.begin());
    }
    std::vector<int> numbers;
    for (size_t i = first_message; i < b->messages().size(); ++i)
      if (b->messages()[i].module == 1) numbers.push_back(b->messages()[i].number);
    EXPECT_EQ(numbers, r.messages);
    EXPECT_EQ(b->int32(FPV_EXEC_STATE), r.exec_state);
    EXPECT_EQ(b->kernelIdle(), r.kernel_idle);
    if (r.model_time_restarts) { EXPECT_EQ(b->realAt(FPV_CURRENT_TIME_PTR), 0.0); }
    EXPECT_EQ(stepsRun(*b, 10), r.steps_run);
  }
  EXPECT_EQ(b->find(1, 701)->text, "Simulation state: PAUSE");
  EXPECT_EQ(b->find(1, 702)->text, "Simulation state: STOP");
  EXPECT_EQ(b->find(1, 723)->text, "Restarting simulation");

  // A state outside the table is only remembered; RUN then goes on running.
  ASSERT_TRUE(b->request(7));
  EXPECT_EQ(b->int32(FPV_EXEC_STATE), kRunning);
  ASSERT_TRUE(b->request(kRun));
  EXPECT_EQ(stepsRun(*b, 5), 5);
  EXPECT_EQ(b->stop(), 0);
}

// A host that asked for PAUSE before the start-up (the simulator writes simState into the
// image before it runs, as a loader would): the kernel starts in idle mode, the first pass
// tells the engine the simulation runs and reports PAUSE, RUN then starts it.
TEST_F(FrameBoardTest, StartUpInPause) {
  const auto sym = childproc::symbols(ZPR_FRAME_PROBE_BOARD);
  ASSERT_TRUE(sym.count("simState"));
  char words[64];
  std::snprintf(words, sizeof words, "ZPR_IMAGE_WORDS=0x%x=%d", unsigned(sym.at("simState")), kPause);
  FrameBoard b("paused", runtime_, {words});
  ASSERT_TRUE(b.ready()) << b.log();
  ASSERT_TRUE(b.waitFor([&] { return b.int32(FPV_LAST_SIM_STATE) == kPause; })) << b.log();
  EXPECT_TRUE(b.find(1, 721));
  EXPECT_FALSE(b.find(1, 700));
  EXPECT_EQ(b.find(1, 701)->text, "Simulation state: PAUSE");
  EXPECT_EQ(b.events(), std::vector<int>{FPROBE_START});
  EXPECT_EQ(b.kernelIdle(), 1);
  EXPECT_EQ(b.int32(FPV_EXEC_STATE), kIdle);
  EXPECT_EQ(stepsRun(b, 10), 0);
  ASSERT_TRUE(b.request(kRun));
  EXPECT_TRUE(b.find(1, 723));
  EXPECT_EQ(b.count(1, 700), 1u);
  EXPECT_EQ(stepsRun(b, 10), 10);
  EXPECT_EQ(countOf(b.events(), FPROBE_START), 1);
  EXPECT_EQ(b.stop(), 0);
}

TEST_F(FrameBoardTest, OverrunStopsTheSimulationWithTheTaskAndItsStep) {
  auto b = boot("overrun");
  ASSERT_TRUE(b);
  EXPECT_EQ(stepsRun(*b, 41), 41);
  b->requestOverrun();
  ASSERT_TRUE(b->steps(1));  // the step whose outputs raise the timer again
  ASSERT_TRUE(b->waitFor([&] { return b->int32(FPV_LAST_SIM_STATE) == kStop; })) << b->log();
  auto realtime = b->find(1, 12);
  ASSERT_TRUE(realtime);
  EXPECT_EQ(realtime->message_class, 3);
  EXPECT_EQ(realtime->text, "Task Overrun: Program cannot be executed in real-time.");
  auto overrun = b->find(1, 502);
  ASSERT_TRUE(overrun) << b->log();
  EXPECT_EQ(overrun->message_class, 3);
  char want[128];
  // The 42nd run is the one that overran.
  snprintf(want, sizeof want, "Task Overrun: Occurred in task \"Timer Task 1\", execution step %.0f.", 42.0);
  EXPECT_EQ(overrun->text, want);
  EXPECT_EQ(b->int32(FPV_SIM_STATE), kStop);
  EXPECT_EQ(b->kernelIdle(), 1);
  EXPECT_TRUE(b->find(1, 702));
  EXPECT_EQ(b->count(5, 14), 0u) << "a task overrun must not end the program";

  // The host starts it again: the model is set up anew and runs.
  ASSERT_TRUE(b->request(kRun));
  EXPECT_EQ(b->realAt(FPV_CURRENT_TIME_PTR), 0.0);
  EXPECT_EQ(stepsRun(*b, 10), 10);
  EXPECT_EQ(b->stop(), 0);
}

// The model's final time and its stop request end the run at the next background pass,
// reported as information with dialog preset 2; a new run sets the model up without them.
TEST_F(FrameBoardTest, FinalTimeAndTheModelsStopRequestEndTheRun) {
  auto b = boot("final");
  ASSERT_TRUE(b);
  b->setRealAt(FPV_FINAL_TIME_PTR, 0.0125);
  EXPECT_EQ(stepsRun(*b, 12), 12);  // model time 0.012: not yet past it
  ASSERT_TRUE(b->passes(2));
  EXPECT_FALSE(b->find(1, 703));
  EXPECT_EQ(b->int32(FPV_SIM_STATE), kRun);
  // The step past it runs whole; the pass after it (which may come before this host looks)
  // ends the model, then the engine's sequences.
  size_t from = b->events().size();
  ASSERT_TRUE(b->steps(1));
  ASSERT_TRUE(b->waitFor([&] { return b->int32(FPV_LAST_SIM_STATE) == kStop; }));
  EXPECT_EQ(b->eventsSince(from),
            (std::vector<int>{FPROBE_PRE, FPROBE_OUTPUTS, FPROBE_POST, FPROBE_UPDATE, FPROBE_TERMINATE, FPROBE_STOP}));
  auto reached = b->find(1, 703);
  ASSERT_TRUE(reached);
  EXPECT_EQ(reached->text, "Simulation Stop time reached");
  EXPECT_EQ(reached->message_class, 1);
  EXPECT_EQ(reached->dialog, 2);
  EXPECT_TRUE(b->find(1, 702));
  EXPECT_EQ(stepsRun(*b, 3), 0);

  ASSERT_TRUE(b->request(kRun));
  EXPECT_LT(b->realAt(FPV_FINAL_TIME_PTR), 0.0);  // the registration's "none"
  EXPECT_EQ(stepsRun(*b, 20), 20);
  b->setByte(FPV_STOP_REQUESTED, 1);
  ASSERT_TRUE(b->waitFor([&] { return b->int32(FPV_LAST_SIM_STATE) == kStop; }));
  auto requested = b->find(1, 704);
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->text, "Model has requested to stop simulation");
  EXPECT_EQ(requested->dialog, 2);
  EXPECT_EQ(b->count(5, 14), 0u);
  EXPECT_EQ(b->stop(), 0);
}

// An error reported while the model runs stops the simulation; the program goes on only
// after a task overrun (502) or an assertion (650), any other error ends it ("Application
// terminated.") while the board keeps answering the host.
TEST_F(FrameBoardTest, ErrorDuringTheRunStopsTheSimulation) {
  struct Case {
    const char* name;
    std::uint32_t error;  // reported by the probe, or 0: an assertion of the model
    bool program_ends;
  } cases[] = {{"probe-error", 999, true}, {"probe-650", 650, false}, {"assertion", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = boot(c.name);
    ASSERT_TRUE(b);
    EXPECT_EQ(stepsRun(*b, 5), 5);
    if (c.error) {
      b->requestError(c.error);
    } else {
      b->setInt32(FPV_ASSERTION_MODE, 2);
      b->setReal(FPV_OUTPUT_LIMIT, 1e-3);  // the plant output passes it within a few steps
    }
    // Step until the error is reported (the assertion needs a few steps), then let the
    // background loop act on it.
    const int number = c.error ? static_cast<int>(c.error) : 650;
    for (int i = 0; i < 20 && !b->find(1, number); ++i) ASSERT_TRUE(b->steps(1));
    ASSERT_TRUE(b->waitFor([&] { return b->find(1, 702).has_value(); })) << b->log();
    EXPECT_EQ(b->count(1, 502), 0u);
    EXPECT_EQ(b->int32(FPV_SIM_STATE), kStop);
    EXPECT_EQ(b->int32(FPV_EXEC_STATE), kIdle);
    if (c.error == 0) {
      auto a = b->find(1, 650);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->message_class, 3);
      EXPECT_EQ(a->text.rfind("Assertion detected: \"|Plant output| <= Limit\" in zadirera.c on line ", 0), 0u)
          << a->text;
    }
    if (c.program_ends) {
      EXPECT_TRUE(b->waitFor([&] { return b->find(5, 14).has_value(); })) << b->log();
      EXPECT_EQ(b->find(5, 14)->text, "Application terminated.");
    } else {
      // The pass that stopped the model has decided; a program that went on takes RUN.
      if (c.error == 0) b->setReal(FPV_OUTPUT_LIMIT, 100.0);
      ASSERT_TRUE(b->request(kRun));
      EXPECT_EQ(stepsRun(*b, 5), 5);
      EXPECT_EQ(b->count(5, 14), 0u);
    }
    EXPECT_EQ(b->stop(), 0) << b->log();
  }
}

// The host writes the model's inputs and parameters between steps; its signals follow
// the model's equations, recomputed here.
TEST_F(FrameBoardTest, ModelSignalsFollowTheirEquations) {
  auto b = boot("model");
  ASSERT_TRUE(b);
  const double h = 0.001;
  struct State {
    double xi = 0, xp = 0;
  } s;
  auto expectStep = [&](double setpoint, double disturbance, double kp, double ki, double umax, double umin,
                        double gain, double t) {
    double y = s.xp, e = setpoint - y, u = kp * e + s.xi;
    double c = u > umax ? umax : (u < umin ? umin : u);
    ASSERT_TRUE(b->steps(1));
    EXPECT_NEAR(b->real(FPV_PLANT_OUTPUT), y, 1e-12);
    EXPECT_NEAR(b->real(FPV_ERROR), e, 1e-12);
    EXPECT_NEAR(b->real(FPV_CONTROL), c, 1e-12);
    if (u == c) s.xi += ki * h * e;
    s.xp += h / t * (gain * (c + disturbance) - s.xp);
  };
  // Steps already run since the start were with the defaults; start from a fresh run.
  ASSERT_TRUE(b->request(kStop));
  ASSERT_TRUE(b->request(kPause));
  b->setReal(FPV_SETPOINT, 3.0);
  b->setReal(FPV_KP, 4.0);
  b->setReal(FPV_KI, 20.0);
  b->setReal(FPV_UMAX, 5.0);
  ASSERT_TRUE(b->request(kRun));
  for (int i = 0; i < 200; ++i) expectStep(3.0, 0.0, 4.0, 20.0, 5.0, -10.0, 1.5, 0.05);
  b->setReal(FPV_DISTURBANCE, -2.0);
  b->setReal(FPV_PLANT_T, 0.02);
  for (int i = 0; i < 200; ++i) expectStep(3.0, -2.0, 4.0, 20.0, 5.0, -10.0, 1.5, 0.02);
  // The PI loop settles on the setpoint despite the disturbance.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(b->steps(1));
  EXPECT_NEAR(b->real(FPV_PLANT_OUTPUT), 3.0, 1e-3);

  // The stimulus: a square wave of amplitude 0.5 at 50 Hz on the reference.
  b->setReal(FPV_STIM_AMPLITUDE, 0.5);
  b->setReal(FPV_STIM_FREQUENCY, 50.0);
  b->setReal(FPV_STIM_WAVE, 2.0);
  double phase = 0.0;  // the square generator's phase since the run's start
  int highs = 0;
  for (int i = 0; i < 100; ++i) {
    if (phase >= 1.0) phase -= 1.0;
    double expected = phase >= 0.5 ? 0.5 : -0.5;
    phase += 50.0 * h;
    ASSERT_TRUE(b->steps(1));
    double stim = b->real(FPV_STIMULUS);
    EXPECT_EQ(stim, expected) << "step " << i;
    EXPECT_EQ(b->real(FPV_REFERENCE), 3.0 + stim);
    highs += stim > 0;
  }
  EXPECT_NEAR(highs, 50, 1);
  EXPECT_EQ(b->stop(), 0);
}

}  // namespace
