// Stepped clock speed: the demo image zadirera_3626 on the stepped clock, first with no
// sequence, then with one running sequence (started by zprrun in a process of its own), then
// with 100 (99 more created and run through an engine session in this process), run by the
// board's own run command. Prints model seconds per wall second, the wall time per model
// step, and, from the same steps, the part spent in the steps' interrupts (dispatch, timer
// task, model and engine passes): the floor, so the stepping's own cost is the difference.
// Of that floor, the model step with dispatch is the part without a sequence, and the engine
// passes the rest.
//
// usage: zpr_bench_stepped_run [steps per round] [rounds]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zpr/board_directory.hpp"
#include "VTZephrunAP/hlib.hpp"
#include "child_process.hpp"
#include "pickle.hpp"
#include "session.hpp"
#include "zpr/board_memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using childproc::slurp;
using childproc::spawn;

std::uint32_t symbol(const std::string& image, const std::string& name) {
  std::string command = "nm -P --defined-only '" + image + "'";
  FILE* p = popen(command.c_str(), "r");
  std::uint32_t out = 0;
  char n[512], type[8];
  unsigned long long address;
  while (p && fscanf(p, "%511s %7s %llx%*[^\n]", n, type, &address) == 3)
    if (name == n) out = static_cast<std::uint32_t>(address);
  if (p) pclose(p);
  return out;
}

int fail(const char* what, const fs::path& log) {
  std::fprintf(stderr, "bench: %s\n%s\n", what, slurp(log).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t steps = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path runtime = fs::temp_directory_path() / ("zpr-bench-run-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  const std::string name = "bench-run-" + std::to_string(getpid());
  const std::string rt = "ZPR_RUNTIME_DIR=" + runtime.string();
  int result = 0;
  pid_t board = spawn({ZPR_ZADIRERA_IMAGE}, {"ZPR_BOARD=" + name, rt, "ZPR_CLOCK=stepped"}, runtime / "board.log");
  pid_t tool = -1;
  [&] {
    std::optional<zpr::BoardMemory> m;
    zpr::BoardDirectory dir(runtime / "boards");
    for (int i = 0; i < 2000 && !m; ++i) {
      if (auto e = dir.find(name)) m.emplace(zpr::BoardMemory::open(*e));
      else std::this_thread::sleep_for(5ms);
    }
    const std::uint32_t state = symbol(ZPR_ZADIRERA_IMAGE, "pMbi_TIMERA_TState");
    for (int i = 0; m && i < 2000 && m->read32(state) == 0; ++i) std::this_thread::sleep_for(5ms);
    if (!m || !m->read32(state)) return void(result = fail("the board did not come up", runtime / "board.log"));

    // Rounds of `steps` steps by the board's own run command: the best wall time per step
    // and the part of it spent in the steps' interrupts.
    struct Best {
      double total = 1e30, work = 1e30;
    };
    auto measure = [&](const char* what, Best& best) {
      for (int r = 0; r < rounds; ++r) {
        const std::uint64_t work0 = std::atomic_ref<std::uint64_t>(m->ctl().run_work_ns).load();
        const auto t0 = std::chrono::steady_clock::now();
        auto done = m->waitRun(m->startRun(ZPR_RUN_STEPS, steps), 600s);
        const auto t1 = std::chrono::steady_clock::now();
        if (!done || done->steps != steps) return false;
        const double total = std::chrono::duration<double, std::micro>(t1 - t0).count() / steps;
        const double work =
            static_cast<double>(std::atomic_ref<std::uint64_t>(m->ctl().run_work_ns).load() - work0) / 1e3 / steps;
        best.total = std::min(best.total, total);
        best.work = std::min(best.work, work);
        std::printf(
            "%s, round %d: %.2f us per step (%.0fx real time), of it %.2f us in the step's interrupt, %.2f us "
            "stepping and background pass\n",
            what, r + 1, total, 1000.0 / total, work, total - work);
      }
      return true;
    };
    std::printf("zadirera_3626, stepped clock, %u steps of 1 ms per round\n", steps);
    Best idle, one;
    if (!measure("no sequence", idle)) return void(result = fail("a run did not end", runtime / "board.log"));

    // The engine's initialisation and the sequence's import need steps: a free run meanwhile.
    const std::uint32_t free = m->startRun(ZPR_RUN_FREE);
    tool = spawn({ZPRRUN_EXE, "--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB, "--timeout", "100000", name,
                  ZPR_BENCH_SEQUENCE},
                 {rt, std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR}, runtime / "zprrun.log");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (slurp(runtime / "zprrun.log").find("state: Running") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline)
        return void(result = fail("the sequence did not start", runtime / "zprrun.log"));
      std::this_thread::sleep_for(10ms);
    }
    m->cancelRun();
    if (!m->waitRun(free, 20s)) return void(result = fail("the free run did not end", runtime / "board.log"));
    if (!measure("one running sequence", one)) return void(result = fail("a run did not end", runtime / "board.log"));

    // 99 more, created and run while the board runs freely (their imports need steps).
    setenv("ZPR_RUNTIME_DIR", runtime.c_str(), 1);
    setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
    std::optional<zprrun::EngineSession> session;
    session.emplace();
    const std::uint32_t more = m->startRun(ZPR_RUN_FREE);
    std::vector<zprrun::SequenceLink> links(99);
    if (int st = session->connect(name, "zprbench"); st != 0) {
      std::fprintf(stderr, "bench: no engine session (status %d)\n", st);
      return void(result = 1);
    }
    for (auto& link : links) {
      int engine = 1;
      int st = session->create(ZPR_BENCH_SEQUENCE, zprrun::pickleNone(), "", scPreComputation, 0, link, engine);
      if (st == 0 && engine == 0) st = session->run(link, zprrun::pickleText(""));
      if (st != 0 || engine != 0) {
        std::fprintf(stderr, "bench: a sequence was not started (status %d, engine %d)\n", st, engine);
        return void(result = 1);
      }
    }
    m->cancelRun();
    if (!m->waitRun(more, 20s)) return void(result = fail("the free run did not end", runtime / "board.log"));
    Best hundred;
    if (!measure("100 running sequences", hundred)) return void(result = fail("a run did not end", runtime / "board.log"));
    for (auto& link : links) {
      rt_sequence_state state{};
      if (session->state(link, state) != 0 || state != sesRunning)
        return void(result = fail("a sequence ended during the runs", runtime / "board.log"));
    }
    for (auto [what, b] : {std::pair{"no sequence", idle}, std::pair{"one running sequence", one},
                           std::pair{"100 running sequences", hundred}})
      std::printf(
          "best, %s: %.2f us per step, %.0f model seconds per wall second; floor (interrupt work alone) %.2f us: "
          "model step and dispatch %.2f us, engine passes %.2f us; ratio total/floor %.2f\n",
          what, b.total, 1000.0 / b.total, b.work, idle.work, b.work - idle.work, b.total / b.work);
    const std::string log = slurp(runtime / "zprrun.log");
    if (log.find("state: Error") != std::string::npos || log.find("state: Terminated") != std::string::npos)
      return void(result = fail("the sequence ended during the runs", runtime / "zprrun.log"));
    session.reset();
    m->requestStop(20s);
  }();
  for (pid_t p : {tool, board})
    if (p > 0) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  // The directory's look removes the ended board's entry and its memory object.
  (void)zpr::BoardDirectory(runtime / "boards").list();
  fs::remove_all(runtime);
  return result;
}
