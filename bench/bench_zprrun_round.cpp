// One round of zprrun on an initialised engine: create, run and remove a sequence that needs
// one model step, on the demo image zadirera_3626 in real time. Each round is one zprrun
// process; its output lines are taken as they come (line-buffered through stdbuf), so the
// round's time is split where it goes: start of the process to connected, to "created", to "started", to
// the end seen ("state: Terminated"), to "removed", and to the process's exit. Anchor,
// interleaved round by round: a process that only starts and ends (/bin/true), so the
// ratio says how many bare process starts a round costs.
//
// usage: zpr_bench_zprrun_round [rounds]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_name.hpp"
#include "child_process.hpp"
#include "demo_board.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using demoboard::median;

// A process run to its end with its output through a pipe: the time since its start at
// which each marker first appears, and the time of its exit. Empty on failure.
struct Timed {
  std::vector<double> marks;  // ms, -1 when the marker never came
  double total = -1;
  int status = -1;
  std::string output;
};

Timed runTimed(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::vector<std::string>& markers) {
  Timed t;
  t.marks.assign(markers.size(), -1);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return t;
  const auto t0 = clock_type::now();
  const pid_t pid = childproc::spawn(args, env, fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return t;
  }
  char buffer[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0) break;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    const double at = ms(clock_type::now() - t0);
    t.output.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < markers.size(); ++i)
      if (t.marks[i] < 0 && t.output.find(markers[i]) != std::string::npos) t.marks[i] = at;
  }
  close(fds[0]);
  waitpid(pid, &t.status, 0);
  t.total = ms(clock_type::now() - t0);
  return t;
}

int fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "bench: %s\n%s\n", what, detail.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const fs::path runtime = fs::temp_directory_path() / ("zpr-bench-round-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  const std::string name = zpr::test::boardName("bz");
  const std::vector<std::string> env = {"ZPR_RUNTIME_DIR=" + runtime.string(),
                                        std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR};
  int result = 0;
  const pid_t board = childproc::spawn({ZPR_ZADIRERA_IMAGE}, {"ZPR_BOARD=" + name, env[0], "ZPR_CLOCK=realtime"},
                                       runtime / "board.log");
  std::optional<zpr::BoardMemory> m;
  [&] {
    m = demoboard::find(runtime, name);
    if (!m) return void(result = fail("the board did not come up", childproc::slurp(runtime / "board.log")));
    // The model's timer task counts its overruns instead of stopping the model (as the demo
    // sets it): a host stall under load is counted, printed, and the run goes on.
    const std::vector<std::string> tool = {"/usr/bin/stdbuf", "-oL",      ZPRRUN_EXE, "--trz",
                                           ZPR_ZADIRERA_TRZ,  "--stdlib", ZPR_STDLIB, "--overrun",
                                           "count",           "--remove", name,       ZPR_BENCH_SEQUENCE};
    const std::vector<std::string> markers = {"Connected to the engine", "created", "state: New", "started.",
                                              "state: Terminated",       "removed."};
    // The first run initialises the engine; it is not counted.
    for (int i = 0; i < 200; ++i) {
      Timed first = runTimed(tool, env, markers);
      if (first.status == 0 && first.marks[5] >= 0) break;
      if (i == 199) return void(result = fail("the first round failed", first.output));
      std::this_thread::sleep_for(50ms);  // the board's engine may still be starting
    }
    std::vector<double> connected, created, stateCall, started, ended, removed, exited, total, bare;
    // The task's overrun count as each round's zprrun prints it at its end.
    auto overruns = [](const std::string& out) {
      const auto at = out.rfind("Timer task overruns: ");
      return at == std::string::npos ? -1L : std::atol(out.c_str() + at + 21);
    };
    long overrunsBefore = -1, overrunsAfter = -1;
    for (int r = 0; r < rounds; ++r) {
      Timed t = runTimed(tool, env, markers);
      if (t.status != 0 || std::find(t.marks.begin(), t.marks.end(), -1.0) != t.marks.end())
        return void(result = fail("a round failed", t.output));
      if (overrunsBefore < 0) overrunsBefore = overruns(t.output);
      overrunsAfter = overruns(t.output);
      Timed b = runTimed({"/bin/true"}, {}, {});
      connected.push_back(t.marks[0]);
      created.push_back(t.marks[1] - t.marks[0]);
      stateCall.push_back(t.marks[2] - t.marks[1]);
      started.push_back(t.marks[3] - t.marks[2]);
      ended.push_back(t.marks[4] - t.marks[3]);
      removed.push_back(t.marks[5] - t.marks[4]);
      exited.push_back(t.total - t.marks[5]);
      total.push_back(t.total);
      bare.push_back(b.total);
    }
    std::printf(
        "zadirera_3626, real time, engine initialised, %d rounds of create + run + remove of a one-step "
        "sequence through zprrun (medians), %s\n",
        rounds, demoboard::loadAverage().c_str());
    std::printf(
        "start to connected %.2f ms, to created %.2f ms, to the first state read %.3f ms (one state "
        "call), to started %.2f ms, to the end seen %.2f ms, to removed %.2f ms, to exit %.2f ms\n",
        median(connected), median(created), median(stateCall), median(started), median(ended), median(removed),
        median(exited));
    std::printf("round %.2f ms; bare process start and end %.2f ms; ratio %.1fx\n", median(total), median(bare),
                median(total) / median(bare));
    std::printf("timer task overruns (counted, the model ran on): %ld during the measured rounds, %ld in all\n",
                overrunsAfter - overrunsBefore, overrunsAfter);
  }();
  demoboard::end(m, board, runtime);
  return result;
}
