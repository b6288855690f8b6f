// The engine session in this process on the demo image zadirera_3626 in real time, engine
// initialised:
// - connect alone (a fresh session each time: the registry walked once), interleaved with
//   one registry entry read through the board-access layer as its anchor;
// - rounds of create + run + remove of a sequence that needs one model step, split where
//   the round's time goes (create, the first state call, run, the end seen, remove),
//   against one state call of the same round.
// Prints medians and the ratios.
//
// usage: zpr_bench_session_round [rounds]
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
#include "VTZephrunAP/hlib.hpp"
#include "child_process.hpp"
#include "demo_board.hpp"
#include "overrun.hpp"
#include "pickle.hpp"
#include "session.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t kCfg = 0x27FF0000u;
constexpr std::uint32_t kRegistryHeader = kCfg + 0x458;
constexpr std::uint32_t kCommandQueueAnchor = kCfg + 0x26C;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename F>
double timedMs(F&& f) {
  const auto t0 = clock_type::now();
  f();
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

int fail(const char* what, int status, const fs::path& log) {
  std::fprintf(stderr, "bench: %s (status %d)\n%s\n", what, status, childproc::slurp(log).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const fs::path runtime = fs::temp_directory_path() / ("zpr-bench-session-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  const std::string name = zpr::test::boardName("bs");
  setenv("ZPR_RUNTIME_DIR", runtime.c_str(), 1);
  setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
  int result = 0;
  const pid_t board = childproc::spawn(
      {ZPR_ZADIRERA_IMAGE}, {"ZPR_BOARD=" + name, "ZPR_RUNTIME_DIR=" + runtime.string(), "ZPR_CLOCK=realtime"},
      runtime / "board.log");
  std::optional<zpr::BoardMemory> m;
  [&] {
    zpr::BoardDirectory dir(runtime / "boards");
    for (int i = 0; i < 2000 && !m; ++i) {
      if (auto e = dir.find(name)) m.emplace(zpr::BoardMemory::open(*e));
      else std::this_thread::sleep_for(5ms);
    }
    for (int i = 0; m && i < 2000 && m->read32(kCommandQueueAnchor) == 0; ++i) std::this_thread::sleep_for(5ms);
    if (!m || m->read32(kCommandQueueAnchor) == 0)
      return void(result = fail("the board did not come up", 0, runtime / "board.log"));

    // The model's timer task counts its overruns instead of stopping the model (as the demo
    // sets it), before the engine is initialised: a host stall under load is counted and
    // printed, and the run goes on.
    std::string why;
    const auto task = zprrun::taskPointersFromTrz(ZPR_ZADIRERA_TRZ, why);
    bool applied = false;
    for (int i = 0; task && !applied && i < 400; ++i) {
      applied = zprrun::applyOverrun(name, *task, *zprrun::parseOverrun("count"), why);
      if (!applied) std::this_thread::sleep_for(25ms);  // the frame publishes its task after it starts
    }
    if (!applied) return void(result = fail(("overrun handling: " + why).c_str(), 0, runtime / "board.log"));

    std::optional<zprrun::EngineSession> session;
    int st = 1;
    for (int i = 0; i < 400 && st != 0; ++i) {
      session.reset();
      session.emplace();
      // The engine may still be registering its entries.
      if ((st = session->connect(name, "zprbench")) != 0) std::this_thread::sleep_for(25ms);
    }
    if (st != 0) return void(result = fail("no engine session", st, runtime / "board.log"));
    zprrun::EngineSession& s = *session;
    bool initialised = false;
    if ((st = s.initialised(initialised)) != 0) return void(result = fail("engine state", st, runtime / "board.log"));
    if (!initialised && (st = s.init(ZPR_ZADIRERA_TRZ, ZPR_STDLIB)) != 0)
      return void(result = fail("engine initialisation", st, runtime / "board.log"));

    // Connect alone, each with a fresh session, against one registry entry read.
    const std::uint32_t first = kCfg + m->read32(kRegistryHeader + 20);
    std::vector<double> connects, entries;
    unsigned long walked = 0;
    for (int r = 0; r < rounds; ++r) {
      zprrun::EngineSession fresh;
      int cs = 0;
      connects.push_back(timedMs([&] { cs = fresh.connect(name, "zprbench2"); }));
      if (cs != 0) return void(result = fail("a connect failed", cs, runtime / "board.log"));
      walked = fresh.registry().walked();
      std::uint32_t w[22];
      entries.push_back(timedMs([&] { cs = hlib_read_board(s.boardIndex(), HLIB_BUS, first, 22, w); }));
      if (cs != 0) return void(result = fail("an entry read failed", cs, runtime / "board.log"));
    }

    std::vector<double> create, firstState, run, ended, remove, total, stateCall;
    const std::uint32_t overrunsBefore = zprrun::overrunCount(name, *task).value_or(0);
    const unsigned long walkedBefore = s.registry().walked();
    for (int r = 0; r < rounds + 1; ++r) {
      zprrun::SequenceLink link;
      int engine = 1;
      rt_sequence_state state{};
      int rs = 0;
      const auto t0 = clock_type::now();
      const double c = timedMs(
          [&] { rs = s.create(ZPR_BENCH_SEQUENCE, zprrun::pickleNone(), "", scPreComputation, 0, link, engine); });
      if (rs != 0 || engine != 0) return void(result = fail("create", rs ? rs : engine, runtime / "board.log"));
      const double f = timedMs([&] { rs = s.state(link, state); });
      if (rs != 0) return void(result = fail("state", rs, runtime / "board.log"));
      const double u = timedMs([&] { rs = s.run(link, zprrun::pickleText("")); });
      if (rs != 0) return void(result = fail("run", rs, runtime / "board.log"));
      // The end is seen by the state calls a watcher makes, one after the other.
      const auto deadline = clock_type::now() + 60s;
      const double e = timedMs([&] {
        do rs = s.state(link, state);
        while (rs == 0 && state != sesTerminated && state != sesError && state != sesStopped &&
               clock_type::now() < deadline);
      });
      if (rs != 0 || state != sesTerminated)
        return void(result = fail("the sequence did not end", rs, runtime / "board.log"));
      const double v = timedMs([&] { rs = s.remove(link); });
      if (rs != 0) return void(result = fail("remove", rs, runtime / "board.log"));
      const double t = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
      // The anchor: one state call, on a sequence created for it outside the round's time.
      zprrun::SequenceLink probe;
      if ((rs = s.create(ZPR_BENCH_SEQUENCE, zprrun::pickleNone(), "", scPreComputation, 0, probe, engine)) != 0)
        return void(result = fail("create", rs, runtime / "board.log"));
      const double a = timedMs([&] { rs = s.state(probe, state); });
      if (rs != 0 || (rs = s.remove(probe)) != 0) return void(result = fail("state", rs, runtime / "board.log"));
      if (r == 0) continue;  // warm-up
      create.push_back(c);
      firstState.push_back(f);
      run.push_back(u);
      ended.push_back(e);
      remove.push_back(v);
      total.push_back(t);
      stateCall.push_back(a);
    }
    std::printf(
        "zadirera_3626, real time, engine initialised, through the engine session in this process (medians), "
        "%s\n",
        demoboard::loadAverage().c_str());
    std::printf("connect %.3f ms (%lu registry entries walked), one registry entry read %.3f ms, ratio %.1fx\n",
                median(connects), walked, median(entries), median(connects) / median(entries));
    std::printf(
        "%d rounds of create + run + remove of a one-step sequence: create %.3f ms, first state call %.3f ms, "
        "run %.3f ms, end seen %.3f ms, remove %.3f ms; registry entries walked per round %.1f\n",
        rounds, median(create), median(firstState), median(run), median(ended), median(remove),
        double(s.registry().walked() - walkedBefore) / (rounds + 1));
    std::printf("round %.3f ms; one state call %.3f ms; ratio %.1fx\n", median(total), median(stateCall),
                median(total) / median(stateCall));
    const std::uint32_t overrunsAfter = zprrun::overrunCount(name, *task).value_or(0);
    std::printf("timer task overruns (counted, the model ran on): %u during the rounds, %u in all\n",
                overrunsAfter - overrunsBefore, overrunsAfter);
  }();
  if (m) m->requestStop(20s);
  m.reset();
  if (board > 0) {
    const auto until = clock_type::now() + 10s;
    while (waitpid(board, nullptr, WNOHANG) == 0) {
      if (clock_type::now() > until) {
        kill(board, SIGKILL);
        waitpid(board, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  fs::remove_all(runtime);
  return result;
}
