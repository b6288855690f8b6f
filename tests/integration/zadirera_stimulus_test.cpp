// A stimulus played into zadirera_3626 on the stepped clock, once from each channel: the
// sequence (run by zprrun in a process of its own) ramps the setpoint, holds it until a
// watcher on the plant output sees the output reach a level, idles and steps down. This
// process runs the model one step at a time and reads the setpoint, the reference the
// step's outputs used and the plant's signals from board memory after every step. The
// setpoint follows the segment formulas step by step; a pre-computation sequence's value
// is in the same step's outputs, a post-computation one's a step later; the plant
// follows the model's equations, and the watcher holds in the step those equations give,
// which the sequence names.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "road_board.hpp"
#include "timer_task.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using childproc::slurp;
using childproc::spawn;
using childproc::symbols;

// The sequence's segments (docs/examples/zadirera_stimulus.py) and the model's step.
constexpr double kH = 0.001, kRamp = 0.05, kTop = 2.0, kLevel = 1.8, kIdle = 0.02, kLast = 0.5, kLastTime = 0.01;

// Values a segment of duration d yields at step h: while elapsed (summed step by step)
// is below d less the tolerance.
int values_of(double d) {
  const double tolerance = std::min(1e-5, kH / 2);
  int n = 0;
  for (double t = 0.0; !(t >= d - tolerance); t += kH) ++n;
  return n;
}

// The ramp's values as the segment computes them.
std::vector<double> ramp_values() {
  std::vector<double> out;
  const double slope = (kTop - 0.0) / kRamp;
  double t = 0.0;
  for (int i = 0, n = values_of(kRamp); i < n; ++i, t += kH) out.push_back(std::min(0.0 + slope * t, kTop));
  return out;
}

struct Sample {
  double setpoint, reference, y, xi;
};

struct Params {
  double kp, ki, umax, umin, gain, tc, disturbance;
};

class ZadireraStimulus : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { runtime_ = roadboard::makeRuntime("zstim"); }
  void TearDown() override {
    roadboard::killAll({tool_, board_});
    if (!shm_.empty()) shm_unlink(shm_.c_str());  // a killed board leaves its memory object
    fs::remove_all(runtime_);
  }
  fs::path runtime_;
  pid_t board_ = -1, tool_ = -1;
  std::string shm_;
  const std::string mutex_ = "VTZephrunManagerServerRPC.stimulus." + std::to_string(getpid());
};

TEST_P(ZadireraStimulus, SetpointFollowsTheSegmentsAndTheWatcherHoldsWhereTheModelSays) {
  const std::string channel = GetParam();
  const bool pre = channel == "pre";
  const std::string name = zpr::test::boardName("zs");
  const std::string runtime_env = "ZPR_RUNTIME_DIR=" + runtime_.string();
  auto sym = symbols(ZPR_ZADIRERA_IMAGE);
  for (const char* s :
       {"lastSimState", "pMbi_TIMERA_TState", "pMbi_TIMERA_TCnt", "zadirera_Setpoint", "zadirera_Reference",
        "zadirera_PlantOutput", "zadirera_Integrator", "zadirera_Kp", "zadirera_StimAmplitude"})
    ASSERT_TRUE(sym.count(s)) << s;

  int board_log = open((runtime_ / "board.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  board_ = spawn({ZPR_ZADIRERA_IMAGE}, {"ZPR_BOARD=" + name, runtime_env, "ZPR_CLOCK=stepped"}, board_log);
  close(board_log);
  ASSERT_GT(board_, 0);
  std::optional<zpr::BoardMemory> m = roadboard::waitBoard(runtime_ / "boards", name, &shm_);
  ASSERT_TRUE(m);
  TimerTask task(*m, sym);
  ASSERT_TRUE(task.found()) << slurp(runtime_ / "board.log");
  ASSERT_TRUE(task.waitRunning()) << slurp(runtime_ / "board.log");
  auto f64 = [&](std::uint32_t address) {
    double v;
    std::uint64_t bits = m->read64(address);
    memcpy(&v, &bits, sizeof v);
    return v;
  };
  auto model = [&](const char* symbol) { return f64(sym.at(std::string("zadirera_") + symbol)); };
  ASSERT_EQ(model("StimAmplitude"), 0.0);  // the reference is the setpoint alone

  int tool_log = open((runtime_ / "zprrun.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  tool_ = spawn({ZPRRUN_EXE, "--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB, "--timeout", "120", "--channel",
                 channel, name, ZPR_STIMULUS_SEQUENCE},
                // The engine-call mutex of this run only: another program's call never holds it up.
                {runtime_env, std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR, "ZPR_RPC_MUTEX=" + mutex_}, tool_log);
  close(tool_log);
  ASSERT_GT(tool_, 0);

  // One model step at a time, each after the last has ended; the samples after each.
  std::vector<Sample> samples;
  int status = 0;
  double steps = task.runs();
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (waitpid(tool_, &status, WNOHANG) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << slurp(runtime_ / "zprrun.log");
    ASSERT_TRUE(m->waitSteps(m->requestSteps(1), 20s));
    steps += 1;
    while (!task.doneWith(steps)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << slurp(runtime_ / "board.log");
      if (m->ownerGone()) FAIL() << slurp(runtime_ / "board.log");
    }
    samples.push_back({model("Setpoint"), model("Reference"), model("PlantOutput"), model("Integrator")});
  }
  tool_ = -1;
  const std::string out = slurp(runtime_ / "zprrun.log");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("state: Terminated"), std::string::npos) << out;
  const Params p{model("Kp"),         model("Ki"),        model("UMax"),
                 model("UMin"),       model("PlantGain"), model("PlantTimeConst"),
                 model("Disturbance")};

  // The sequence's first step: the first step after which the setpoint is the ramp's 0.
  size_t k0 = 0;
  while (k0 < samples.size() && samples[k0].setpoint != 0.0) ++k0;
  ASSERT_GT(k0, 0u) << "the setpoint never became the ramp's first value";
  ASSERT_LT(k0, samples.size());

  // The host's model from the state the outputs of step k0 saw, with the references the
  // segments give, and the segments' timeline with the watcher on the output the
  // sequence's slice sees: the previous step's outputs before the outputs, this step's
  // after them.
  const std::vector<double> ramp = ramp_values();
  const int n_ramp = int(ramp.size()), n_idle = values_of(kIdle), n_last = values_of(kLastTime);
  std::vector<double> setpoint, y{samples[k0].y};
  double xi = samples[k0].xi;
  int held = -1;
  for (int s = 0;; ++s) {
    const size_t k = k0 + size_t(s);
    // What the sequence wrote in its step s (the setpoint after model step k).
    double written = setpoint.empty() ? 0.0 : setpoint.back();
    if (s < n_ramp) {
      written = ramp[size_t(s)];
    } else if (held < 0) {
      const double seen = pre ? (s == 0 ? samples[k0 - 1].y : y[size_t(s) - 1]) : y[size_t(s)];
      if (seen >= kLevel) held = s;  // the Const ends: the Idle starts in the same step
      else written = kTop;
    }
    if (held >= 0 && s >= held + n_idle) written = kLast;
    setpoint.push_back(written);
    // The model's step k with the reference of its outputs.
    const double r = pre ? written : (s == 0 ? samples[k0 - 1].setpoint : setpoint[size_t(s) - 1]);
    const double e = r - y.back();
    const double unlimited = p.kp * e + xi;
    const double u = std::max(p.umin, std::min(p.umax, unlimited));
    if (unlimited == u) xi += p.ki * kH * e;
    y.push_back(y.back() + kH / p.tc * (p.gain * (u + p.disturbance) - y.back()));
    ASSERT_LT(k + 1, samples.size()) << "the samples end before the sequence's last step";
    EXPECT_EQ(samples[k].setpoint, written) << "sequence step " << s;
    EXPECT_EQ(samples[k].reference, r) << "sequence step " << s;
    EXPECT_NEAR(samples[k].y, y[size_t(s)], 1e-9) << "sequence step " << s;
    if (held >= 0 && s == held + n_idle + n_last - 1) break;
    ASSERT_LT(s, 5000) << "the host's model never reached the level";
  }
  ASSERT_GT(held, n_ramp) << "the level was reached during the ramp";
  // After its last value the signal writes nothing more.
  const size_t end = k0 + setpoint.size();
  EXPECT_EQ(samples[end].setpoint, kLast);
  EXPECT_EQ(samples[end].reference, pre ? kLast : setpoint.back());
  EXPECT_NE(out.find("says: zadirera: the watcher held in step " + std::to_string(held)), std::string::npos)
      << "held in step " << held << "\n"
      << out;
  const std::string board = slurp(runtime_ / "board.log");
  EXPECT_EQ(board.find("Task Overrun"), std::string::npos) << board;

  EXPECT_EQ(m->requestStop(20s), zpr::StopResult::Acknowledged);
  waitpid(board_, &status, 0);
  board_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(Channels, ZadireraStimulus, ::testing::Values("pre", "post"));

}  // namespace
