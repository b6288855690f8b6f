// A stepped board consuming a one-sample stream: the demo image zadirera_3626 on the stepped
// clock, run by the board's own run command as fast as it goes, with a sequence replaying a
// data stream into the model's two inputs (one sample per packet, one packet per step) fed
// by the streaming server's replay thread in this process. Its anchors, in the same run and
// round by round: the same board with no sequence, and with one sequence that writes a model
// input in every step without a stream (bench_forever.py). Prints the steps per second of
// each, the ratios, and per step the part spent in the steps' interrupts (the sequence's
// engine pass and the replay's sample are in it) against the rest (stepping, background).
//
// usage: zpr_bench_stepped_stream [steps per round] [rounds]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "board_name.hpp"
#include "DataStreamInfo.hpp"
#include "PlugIn.hpp"
#include "StreamPipe.hpp"
#include "VTZephrunAP/hlib.hpp"
#include "ZprPipe.hpp"
#include "child_process.hpp"
#include "pickle.hpp"
#include "session.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kStep = 0.001;

// Samples (time, setpoint, disturbance) made up as they are asked for, many more than a
// round takes: the stream is stopped when its round is over.
class Samples : public zprds::VtCZPRPlugInBase {
 public:
  explicit Samples(zprds::VtCDataStreamInfo* r) { record_ = r; }
  zprds::HRESULT ReadParameters() override { return 0; }
  zprds::HRESULT LoadFile() override { return 0; }
  std::uint32_t GetValuesPerSample() const override { return 3; }
  std::uint32_t GetSampleCount() const override { return 1u << 30; }
  std::uint32_t GetDataType() const override { return 4; }
  bool FillSample(void* dest, std::size_t capacity, std::uint32_t, std::uint32_t sample, bool swap,
                  std::uint32_t count) const override {
    if (count * 8 > capacity || swap) return false;
    const double v[3] = {sample * kStep, 1.0 + (sample % 1000) * 0.001, -0.0001 * (sample % 100)};
    std::memcpy(dest, v, 8 * count);
    return true;
  }
};

int fail(const char* what, const fs::path& log) {
  std::fprintf(stderr, "bench: %s\n%s\n", what, childproc::slurp(log).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t steps = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path runtime = fs::temp_directory_path() / ("zpr-bench-stream-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  const std::string name = zpr::test::boardName("bt");
  setenv("ZPR_RUNTIME_DIR", runtime.c_str(), 1);
  setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
  setenv("ZPR_RPC_MUTEX", ("VTZephrunManagerServerRPC.bench." + std::to_string(getpid())).c_str(), 1);
  const fs::path log = runtime / "board.log";
  int result = 0;
  pid_t board = childproc::spawn({ZPR_ZADIRERA_IMAGE}, {"ZPR_BOARD=" + name, "ZPR_RUNTIME_DIR=" + runtime.string(),
                                                        "ZPR_CLOCK=stepped"},
                                 log);
  [&] {
    std::optional<zpr::BoardMemory> m;
    zpr::BoardDirectory dir(runtime / "boards");
    for (int i = 0; i < 2000 && !m; ++i) {
      if (auto e = dir.find(name)) m.emplace(zpr::BoardMemory::open(*e));
      else std::this_thread::sleep_for(5ms);
    }
    const auto sym = childproc::symbols(ZPR_ZADIRERA_IMAGE);
    const std::uint32_t task = sym.count("pMbi_TIMERA_TState") ? sym.at("pMbi_TIMERA_TState") : 0;
    for (int i = 0; m && task && i < 2000 && m->read32(task) == 0; ++i) std::this_thread::sleep_for(5ms);
    if (!m || !task || !m->read32(task)) return void(result = fail("the board did not come up", log));
    zprrun::EngineSession session;
    // Initialisation, imports and removals need steps: a free run meanwhile.
    auto freely = [&](auto&& work) {
      const std::uint32_t id = m->startRun(ZPR_RUN_FREE);
      const bool ok = work();
      m->cancelRun();
      return m->waitRun(id, 20s) && ok;
    };
    int st = session.connect(name, "zprbench");
    if (st == 0 && !freely([&] { return (st = session.init(ZPR_ZADIRERA_TRZ, ZPR_STDLIB)) == 0; })) st = st ? st : -1;
    if (st != 0) {
      std::fprintf(stderr, "bench: no engine (status %d)\n", st);
      return void(result = fail("no engine", log));
    }

    struct Best {
      double total = 1e30, work = 1e30;
    };
    auto measure = [&](const char* what, int round, Best& best) {
      const std::uint64_t work0 = std::atomic_ref<std::uint64_t>(m->ctl().run_work_ns).load();
      const auto t0 = Clock::now();
      auto done = m->waitRun(m->startRun(ZPR_RUN_STEPS, steps), 600s);
      const auto t1 = Clock::now();
      if (!done || done->steps != steps) return false;
      const double total = std::chrono::duration<double, std::micro>(t1 - t0).count() / steps;
      const double work =
          static_cast<double>(std::atomic_ref<std::uint64_t>(m->ctl().run_work_ns).load() - work0) / 1e3 / steps;
      best.total = std::min(best.total, total);
      best.work = std::min(best.work, work);
      std::printf("%s, round %d: %.2f us per step (%.0f steps/s), of it %.2f us in the step's interrupt\n", what, round,
                  total, 1e6 / total, work);
      return true;
    };

    // A running sequence of its own through the round's steps: created and run in a free
    // run, stopped and removed after.
    auto withSequence = [&](const char* archive, const char* what, int round, Best& best, auto&& during) {
      zprrun::SequenceLink link;
      int engine = 1;
      if (!freely([&] {
            return session.create(archive, zprrun::pickleNone(), "", scPreComputation, 0, link, engine) == 0 &&
                   engine == 0 && during(link);
          }))
        return false;
      rt_sequence_state state{};
      const bool running = freely([&] {
        if (session.run(link, zprrun::pickleNone()) != 0) return false;
        for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(1ms))
          if (session.state(link, state) != 0 || state != sesNew) break;
        return state == sesRunning;
      });
      const bool measured =
          running && measure(what, round, best) && session.state(link, state) == 0 && state == sesRunning;
      freely([&] { return session.command(link, RT_SEQ_COMMAND_STOP) == 0; });
      freely([&] { return session.remove(link) == 0; });
      return measured;
    };

    std::printf("zadirera_3626, stepped clock, %u steps per round\n", steps);
    Best idle, one, stream;
    for (int r = 1; r <= rounds; ++r) {
      if (!measure("no sequence", r, idle)) return void(result = fail("a run did not end", log));
      if (!withSequence(ZPR_BENCH_SEQUENCE, "one sequence without a stream", r, one, [](auto&) { return true; }))
        return void(result = fail("the sequence without a stream did not run through the round", log));

      zprrun::SequenceLink link;
      int engine = 1;
      std::vector<std::uint8_t> description;
      int count = 0;
      if (!freely([&] {
            return session.create(ZPR_STREAM_SEQUENCE, zprrun::pickleNone(), "", scPreComputation, 0, link, engine) ==
                       0 &&
                   engine == 0 && session.dataStreams(link, count) == 0 && count == 1 &&
                   session.dataStreamInfo(link, 0, description) == 0;
          }))
        return void(result = fail("the stream's sequence was not created", log));
      zprds::VtCDataStreamInfo info;
      if (info.Decode(session.boardIndex(), HLIB_BUS, description) < 0)
        return void(result = fail("the stream's description did not decode", log));
      Samples samples(&info);
      std::thread replay([&] { zprds::RunReplay(&samples, std::make_unique<zprds::EnginePipe>()); });
      // The run's prefill waits for the replay's first packets; then the round runs with
      // the sequence taking a sample in every step.
      rt_sequence_state state{};
      const bool running = freely([&] {
        if (session.run(link, zprrun::pickleNone()) != 0) return false;
        for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(1ms))
          if (session.state(link, state) != 0 || state != sesNew) break;
        return state == sesRunning;
      });
      const bool measured = running && measure("one-sample stream", r, stream) &&
                            session.state(link, state) == 0 && state == sesRunning;
      // Stopped, the sequence lets go of its replay, which tells the replay thread the end.
      freely([&] {
        if (session.command(link, RT_SEQ_COMMAND_STOP) != 0) return false;
        for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(1ms))
          if (info.state() != zprds::kRunning) break;
        return true;
      });
      info.setState(zprds::kStopped);
      replay.join();
      freely([&] { return session.remove(link) == 0; });
      if (!running) return void(result = fail("the stream's sequence did not start", log));
      if (!measured) return void(result = fail("the stream did not keep up with the board (the sequence ended)", log));
    }
    for (auto [what, b] : {std::pair{"no sequence", idle}, std::pair{"one sequence without a stream", one},
                           std::pair{"one-sample stream", stream}})
      std::printf("best, %s: %.2f us per step (%.0f steps/s), %.2f us in the interrupt, %.2f us stepping and "
                  "background pass\n",
                  what, b.total, 1e6 / b.total, b.work, b.total - b.work);
    std::printf("steps per second with the stream / without: %.2f against no sequence, %.2f against one sequence "
                "without a stream\n",
                idle.total / stream.total, one.total / stream.total);
    m->requestStop(20s);
  }();
  if (board > 0) {
    kill(board, SIGKILL);
    waitpid(board, nullptr, 0);
  }
  (void)zpr::BoardDirectory(runtime / "boards").list();
  fs::remove_all(runtime);
  return result;
}
