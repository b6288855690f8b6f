// Stepped clock speed: the demo image zadirera_3626 on the stepped clock on three boards,
// one with no sequence, one with one running sequence (started by zprrun in a process of its
// own) and one with 100 (99 more created and run through an engine session in this process),
// each stepped by the board's own run command, one round on each board in turn, so that load
// from elsewhere falls on all three alike. Prints for each the model seconds per wall second
// and the wall time per model step of every round and of the median round, beside the part
// of that same round spent in the steps' interrupts (dispatch, timer task, model and engine
// passes): the floor, so the stepping's own cost is the difference. Of that floor, the model
// step with dispatch is the part without a sequence, and the engine passes the rest.
// On a shared virtual machine the figures move together by 1.7-2.5x from round to round or
// run to run, floor included, with what the host runs beside the board's CPU: an unrelated
// program of as much code does the same at the same times, pinned or not, with address
// randomisation off or on. Total/floor stays (1.33-1.44 with one sequence): compare that.
//
// usage: zpr_bench_stepped_run [steps per round] [rounds]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "demo_board.hpp"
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

struct Round {
  double total, work;  // us per step: wall time, and in the steps' interrupts
};

// The round of median wall time, with the floor of that same round.
Round medianRound(std::vector<Round> r) {
  std::sort(r.begin(), r.end(), [](const Round& a, const Round& b) { return a.total < b.total; });
  return r.empty() ? Round{0, 0} : r[r.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t steps = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path runtime = fs::temp_directory_path() / ("zpr-bench-run-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  const std::string rt = "ZPR_RUNTIME_DIR=" + runtime.string();
  int result = 0;
  struct Board {
    const char* what;
    std::string name;
    pid_t pid = -1;
    std::optional<zpr::BoardMemory> m;
    std::vector<Round> rounds;
  };
  // The board-access library tells boards apart by the first 8 characters of their names.
  const std::string id = std::to_string(getpid() % 100000);
  Board boards[3] = {{"no sequence", "s0_" + id, -1, std::nullopt, {}},
                     {"one running sequence", "s1_" + id, -1, std::nullopt, {}},
                     {"100 running sequences", "sc_" + id, -1, std::nullopt, {}}};
  for (Board& b : boards)
    b.pid = spawn({ZPR_ZADIRERA_IMAGE}, {"ZPR_BOARD=" + b.name, rt, "ZPR_CLOCK=stepped"}, runtime / (b.name + ".log"));
  pid_t tool = -1;
  std::optional<zprrun::EngineSession> session;
  [&] {
    zpr::BoardDirectory dir(runtime / "boards");
    const std::uint32_t state = symbol(ZPR_ZADIRERA_IMAGE, "pMbi_TIMERA_TState");
    for (Board& b : boards) {
      for (int i = 0; i < 2000 && !b.m; ++i) {
        if (auto e = dir.find(b.name)) b.m.emplace(zpr::BoardMemory::open(*e));
        else std::this_thread::sleep_for(5ms);
      }
      for (int i = 0; b.m && i < 2000 && b.m->read32(state) == 0; ++i) std::this_thread::sleep_for(5ms);
      if (!b.m || !b.m->read32(state))
        return void(result = fail("a board did not come up", runtime / (b.name + ".log")));
    }

    // One sequence on the second board. The engine's initialisation and the sequence's
    // import need steps: a free run meanwhile.
    zpr::BoardMemory& one = *boards[1].m;
    const std::uint32_t free = one.startRun(ZPR_RUN_FREE);
    tool = spawn({ZPRRUN_EXE, "--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB, "--timeout", "100000", boards[1].name,
                  ZPR_BENCH_SEQUENCE},
                 {rt, std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR}, runtime / "zprrun.log");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (slurp(runtime / "zprrun.log").find("state: Running") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline)
        return void(result = fail("the sequence did not start", runtime / "zprrun.log"));
      std::this_thread::sleep_for(10ms);
    }
    one.cancelRun();
    if (!one.waitRun(free, 20s)) return void(result = fail("the free run did not end", runtime / "zprrun.log"));

    // 100 on the third, created and run while it runs freely (their imports need steps).
    zpr::BoardMemory& hundred = *boards[2].m;
    setenv("ZPR_RUNTIME_DIR", runtime.c_str(), 1);
    setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
    session.emplace();
    const std::uint32_t more = hundred.startRun(ZPR_RUN_FREE);
    std::vector<zprrun::SequenceLink> links(100);
    int st = 1;
    for (int i = 0; i < 400 && st != 0; ++i)
      if ((st = session->connect(boards[2].name, "zprbench")) != 0) std::this_thread::sleep_for(25ms);
    if (st != 0) {
      std::fprintf(stderr, "bench: no engine session (status %d)\n", st);
      return void(result = 1);
    }
    bool initialised = false;
    if ((st = session->initialised(initialised)) == 0 && !initialised) st = session->init(ZPR_ZADIRERA_TRZ, ZPR_STDLIB);
    if (st != 0) {
      std::fprintf(stderr, "bench: engine initialisation (status %d)\n", st);
      return void(result = 1);
    }
    for (auto& link : links) {
      int engine = 1;
      st = session->create(ZPR_BENCH_SEQUENCE, zprrun::pickleNone(), "", scPreComputation, 0, link, engine);
      if (st == 0 && engine == 0) st = session->run(link, zprrun::pickleText(""));
      if (st != 0 || engine != 0) {
        std::fprintf(stderr, "bench: a sequence was not started (status %d, engine %d)\n", st, engine);
        return void(result = 1);
      }
    }
    hundred.cancelRun();
    if (!hundred.waitRun(more, 20s)) return void(result = fail("the free run did not end", runtime / "zprrun.log"));

    std::printf("zadirera_3626, stepped clock, %u steps of 1 ms per round, the three boards in turn, %s\n", steps,
                demoboard::loadAverage().c_str());
    for (int r = 0; r < rounds; ++r)
      for (Board& b : boards) {
        zpr::BoardMemory& m = *b.m;
        const std::uint64_t work0 = std::atomic_ref<std::uint64_t>(m.ctl().run_work_ns).load();
        const auto t0 = std::chrono::steady_clock::now();
        auto done = m.waitRun(m.startRun(ZPR_RUN_STEPS, steps), 600s);
        const auto t1 = std::chrono::steady_clock::now();
        if (!done || done->steps != steps) return void(result = fail("a run did not end", runtime / (b.name + ".log")));
        const double total = std::chrono::duration<double, std::micro>(t1 - t0).count() / steps;
        const double work =
            static_cast<double>(std::atomic_ref<std::uint64_t>(m.ctl().run_work_ns).load() - work0) / 1e3 / steps;
        b.rounds.push_back({total, work});
        std::printf(
            "%s, round %d: %.2f us per step (%.0fx real time), of it %.2f us in the step's interrupt, %.2f us "
            "stepping and background pass\n",
            b.what, r + 1, total, 1000.0 / total, work, total - work);
      }
    for (auto& link : links) {
      rt_sequence_state state{};
      if (session->state(link, state) != 0 || state != sesRunning)
        return void(result = fail("a sequence ended during the runs", runtime / (boards[2].name + ".log")));
    }
    const Round idle = medianRound(boards[0].rounds);
    for (const Board& b : boards) {
      const Round m = medianRound(b.rounds);
      std::printf(
          "median round, %s: %.2f us per step, %.0f model seconds per wall second; floor of that round "
          "(interrupt work alone) %.2f us: model step and dispatch %.2f us, engine passes %.2f us; ratio "
          "total/floor %.2f\n",
          b.what, m.total, 1000.0 / m.total, m.work, idle.work, m.work - idle.work, m.total / m.work);
    }
    const std::string log = slurp(runtime / "zprrun.log");
    if (log.find("state: Error") != std::string::npos || log.find("state: Terminated") != std::string::npos)
      return void(result = fail("the sequence ended during the runs", runtime / "zprrun.log"));
  }();
  session.reset();
  for (Board& b : boards)
    if (b.m) b.m->requestStop(20s);
  for (pid_t p : {tool, boards[0].pid, boards[1].pid, boards[2].pid})
    if (p > 0) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  for (Board& b : boards) b.m.reset();
  // The directory's look removes the ended boards' entries and their memory objects.
  (void)zpr::BoardDirectory(runtime / "boards").list();
  fs::remove_all(runtime);
  return result;
}
