// Frames per second the stream replay puts into a board's data pipe, against a bare
// vtzpr_pipe_sendv loop writing the same frames in ring-sized batches into the same pipe.
// Each iteration replays one stream of kSamples samples (the replay thread with its own
// client, as the streaming server runs it) and then sends as many frames bare; a thread on
// the board's side takes the frames out of board memory as they come in both. The time of
// each is from the first frame taken to the last. Counters: replayed and bare frames per
// second and their ratio ("replay_vs_bare_sendv": 1 = as fast as the bare loop).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "VTZephrunAP/VtZPRRPCClient.hpp"
#include "ZprPipe.hpp"
#include "board_queue.hpp"
#include "engine_board.hpp"
#include "fake_pipe.hpp"
#include "rpc_lock.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zprds;

constexpr std::uint32_t kSamples = 20000;
constexpr std::uint32_t kValues = 2;
constexpr std::uint32_t kFrame = kFrameHeaderBytes + 8 * kValues;
constexpr std::uint32_t kRing = 128;  // frames per flush: 4.6 KB of the pipe's 16000 bytes

// Takes `count` data frames off the board's end of the pipe; the span from the first to the
// last in seconds, or a negative value when a frame was not a data frame.
double drain(const zpr::test::BoardQueue& q, std::uint32_t count) {
  std::vector<std::uint8_t> buffer(q.capacity());
  Clock::time_point first{}, last{};
  for (std::uint32_t taken = 0; taken < count;) {
    int rc = q.receive(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    if (rc == -7001) {
      std::this_thread::yield();
      continue;
    }
    std::uint32_t word0 = 0;
    if (rc >= 4) std::memcpy(&word0, buffer.data(), 4);
    if (rc != static_cast<int>(kFrame) || word0 == kErrorFrame) return -1;
    last = Clock::now();
    if (taken++ == 0) first = last;
  }
  return std::chrono::duration<double>(last - first).count();
}

void BM_StreamReplayFrames_vs_BareSendv(benchmark::State& state) {
  static const std::string lock = std::string(vtzpr::kRpcMutexName) + ".bench." + std::to_string(::getpid());
  vtzpr::rpc_lock_set_name(lock.c_str());
  zpr::test::FakeEngineBoard board(zpr::test::uniqueBoardName("dsbench"));
  board.fake()->stop();  // the pipe is the benchmark's own
  const std::uint32_t record = board.fake()->hostCallsRecord();
  const zpr::test::BoardView& view = board.fake()->view();
  const zpr::test::BoardQueue toBoard(view, view.word(record));

  VtZPRRPCClient bare;
  vtzpr_handle handle{};
  if (bare.connect(nullptr, const_cast<char*>("bench"), BUS) != 0 ||
      bare.vtzpr_pipe_open(&handle, board.index(), record) != 0) {
    state.SkipWithError("no board");
    return;
  }
  std::vector<std::vector<unsigned char>> frames(kRing, std::vector<unsigned char>(kFrame, 0x5A));
  std::vector<mqueue_message_t> parts(kRing);
  for (std::uint32_t k = 0; k < kRing; ++k) parts[k] = {frames[k].data(), kFrame};

  double replaySeconds = 0, bareSeconds = 0;
  std::int64_t replayed = 0;
  for (auto _ : state) {
    VtCDataStreamInfo info;
    info.name = "bench";
    info.pipe_address = record;
    info.pipe_size = kRing * kFrame;
    info.board = board.index();
    info.connection_type = HLIB_BUS;
    zprds_test::FakeSource source(&info, kSamples, kValues);
    double span = 0;
    std::thread board_side([&] { span = drain(toBoard, kSamples); });
    std::thread replay([&] { RunReplay(&source, std::make_unique<EnginePipe>()); });
    board_side.join();
    // A finished stream waits to be stopped; stopped earlier it would send a stop frame.
    while (info.state() == kRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    info.exchangeState(kFinished, kStopped);
    replay.join();
    if (span < 0 || info.state() != kStopped || !info.lastError().text.empty()) {
      state.SkipWithError(("replay failed: " + info.lastError().text).c_str());
      break;
    }
    replaySeconds += span;

    std::thread bare_side([&] { span = drain(toBoard, kSamples); });
    for (std::uint32_t sent = 0; sent < kSamples;) {
      const std::uint32_t offer = std::min(kRing, kSamples - sent);
      int rc = bare.vtzpr_pipe_sendv(&handle, parts.data(), offer);
      if (rc > 0) sent += static_cast<std::uint32_t>(rc);
      else if (rc == -7001 || rc == 0) std::this_thread::yield();
      else {
        state.SkipWithError("sendv failed");
        break;
      }
    }
    bare_side.join();
    if (span < 0) {
      state.SkipWithError("bare frames lost");
      break;
    }
    bareSeconds += span;
    replayed += kSamples;
  }
  bare.vtzpr_pipe_close(&handle);
  bare.disconnect();
  state.counters["replay_frames_per_s"] = static_cast<double>(replayed) / replaySeconds;
  state.counters["bare_frames_per_s"] = static_cast<double>(replayed) / bareSeconds;
  state.counters["replay_vs_bare_sendv"] = bareSeconds / replaySeconds;
}
BENCHMARK(BM_StreamReplayFrames_vs_BareSendv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
