// Cost of one send on the host's message queue towards a board, through the board-access
// library as on the real path, against memcpy of the same bytes. Batches of sends and of
// copies alternate in one run, so that both see the same machine; between batches the
// board's side takes everything waiting, outside the timing, so that the host's side is
// what is measured. Counters: ns per send and per copy, the copy's share of the send's time
// ("throughput_vs_memcpy": 1 = as fast as memcpy) and sends that found the ring full.
// board_asleep:1 keeps a thread of the board asleep on its doorbell, so that the first send
// into the empty ring of each batch wakes it (a system call and a thread to schedule);
// board_asleep:0 is a board at work, which a ring need not wake. ring: the queue's size,
// 65024 bytes as the engine's global command pipe (it stays in this core's second-level
// cache, as a pipe in steady use does) or 1 MiB (its lines come from further out each time
// round); a batch is as many messages as the ring takes, at most 64. The anchor copies
// between two buffers of its own that stay in the first-level cache.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "VTZephrunAP/hlib.hpp"
#include "VTZephrunAP/mqueue.hpp"
#include "board_queue.hpp"
#include "hlib_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMostBatch = 64;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The anchor's source and destination: page-aligned, the destination half a page further
// in the low address bits. Two buffers as allocated one after the other lie a page and a
// few bytes apart, and a copy between them waits on false store-to-load dependencies (the
// loads match earlier stores in the low 12 bits): about a third slower than memcpy.
struct AnchorBuffers {
  explicit AnchorBuffers(std::size_t size)
      : size(size), pool(2 * ((size + 4095) & ~std::size_t{4095}) + 3 * 4096, 0x5A) {
    auto at = reinterpret_cast<std::uintptr_t>(pool.data());
    src = pool.data() + (((at + 4095) & ~std::uintptr_t{4095}) - at);
    dst = src + ((size + 4095) & ~std::size_t{4095}) + 2048;
  }
  // A batch of copies of size bytes, as long as a batch of the queue's; its time in seconds.
  double copies(int batch) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) {
      std::memcpy(dst, src, size);
      benchmark::DoNotOptimize(dst);
      benchmark::ClobberMemory();
    }
    return seconds(t0);
  }
  std::size_t size;
  std::vector<std::uint8_t> pool;
  std::uint8_t *src, *dst;
};

void BM_HostToBoardSend_vs_Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool asleep = state.range(1) != 0;
  const auto ring = static_cast<std::uint32_t>(state.range(2));
  const std::size_t slot = (size + 7) & ~std::size_t{3};
  const int batch = static_cast<int>(std::min(kMostBatch, (ring - 64) / slot));
  zpr::test::hostRuntimeDir();
  static int run = 0;
  zpr::test::HlibBoard b("bench" + std::to_string(++run));
  auto pipe = zpr::test::createBoardPipe(b.view(), 0x00A00000, ring, 1);
  mpipe_ptr host;
  if (b.loadStatus() != 0 || mpipe_attach(b.index(), HLIB_BUS, pipe.record, host) != 0) {
    state.SkipWithError("no board");
    return;
  }
  // The board's command server sleeps on the doorbell; the mapped path sends it nothing.
  if (!asleep) b.server().stop();
  std::vector<std::uint8_t> message(size, 0xA5);
  AnchorBuffers anchor(size);
  double queueSeconds = 0, copySeconds = 0;
  std::int64_t full = 0, sends = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) {
      int st;
      while ((st = mpipe_send(*host, message.data(), static_cast<int>(size))) == MQUEUE_EMPTY_OR_FULL) {
        ++full;
        std::this_thread::yield();
      }
      if (st != static_cast<int>(size)) {
        state.SkipWithError("send failed");
        break;
      }
    }
    queueSeconds += seconds(t0);
    copySeconds += anchor.copies(batch);
    sends += batch;
    // The board's side, between batches: everything waiting taken at once.
    b.view().setWord(pipe.toBoard.address() + 4, pipe.toBoard.writeIndex());
  }
  state.SetBytesProcessed(sends * static_cast<std::int64_t>(size));
  state.counters["send_ns"] = 1e9 * queueSeconds / static_cast<double>(sends);
  state.counters["memcpy_ns"] = 1e9 * copySeconds / static_cast<double>(sends);
  state.counters["throughput_vs_memcpy"] = copySeconds / queueSeconds;
  state.counters["full"] = static_cast<double>(full);
}
BENCHMARK(BM_HostToBoardSend_vs_Memcpy)
    ->ArgNames({"bytes", "board_asleep", "ring"})
    ->ArgsProduct({{16, 4096}, {0, 1}, {65024, 1024 * 1024}})
    ->UseRealTime();

// The other way: receives of messages the board's side put into the ring between batches
// (outside the timing), against memcpy of the same bytes; no board thread is involved.
void BM_BoardToHostReceive_vs_Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto ring = static_cast<std::uint32_t>(state.range(1));
  const std::size_t slot = (size + 7) & ~std::size_t{3};
  const int batch = static_cast<int>(std::min(kMostBatch, (ring - 64) / slot));
  zpr::test::hostRuntimeDir();
  static int run = 0;
  zpr::test::HlibBoard b("benchrx" + std::to_string(++run));
  auto pipe = zpr::test::createBoardPipe(b.view(), 0x00A00000, ring, 1);
  mpipe_ptr host;
  if (b.loadStatus() != 0 || mpipe_attach(b.index(), HLIB_BUS, pipe.record, host) != 0) {
    state.SkipWithError("no board");
    return;
  }
  b.server().stop();
  std::vector<std::uint8_t> message(size, 0xA5), buffer(slot);
  AnchorBuffers anchor(size);
  double queueSeconds = 0, copySeconds = 0;
  std::int64_t received = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) pipe.toHost.send(message.data(), static_cast<std::uint32_t>(size));
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i)
      if (mpipe_receive(*host, buffer.data(), static_cast<int>(buffer.size())) != static_cast<int>(size)) {
        state.SkipWithError("receive failed");
        break;
      }
    queueSeconds += seconds(t0);
    copySeconds += anchor.copies(batch);
    received += batch;
  }
  state.SetBytesProcessed(received * static_cast<std::int64_t>(size));
  state.counters["receive_ns"] = 1e9 * queueSeconds / static_cast<double>(received);
  state.counters["memcpy_ns"] = 1e9 * copySeconds / static_cast<double>(received);
  state.counters["throughput_vs_memcpy"] = copySeconds / queueSeconds;
}
BENCHMARK(BM_BoardToHostReceive_vs_Memcpy)
    ->ArgNames({"bytes", "ring"})
    ->ArgsProduct({{16, 4096}, {65024, 1024 * 1024}})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
