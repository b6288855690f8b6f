// Throughput of the host's message queue towards a board: every send goes through the
// board-access library and the board's command server, as on the real path. The board's
// side drains the queue on its own thread. Each run also copies the same bytes with
// memcpy; "x_memcpy" is how many times longer the queue took.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "VTZephrunAP/hlib.hpp"
#include "VTZephrunAP/mqueue.hpp"
#include "board_queue.hpp"
#include "hlib_fixture.hpp"

namespace {

double memcpySeconds(std::size_t size, std::int64_t count) {
  std::vector<std::uint8_t> src(size, 0x5A), dst(size);
  auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < count; ++i) {
    std::memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_QueueToBoard(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  zpr::test::hostRuntimeDir();
  static int run = 0;
  zpr::test::HlibBoard b("bench" + std::to_string(++run));
  auto pipe = zpr::test::createBoardPipe(b.view(), 0x00A00000, 256 * 1024, 1);
  mpipe_ptr host;
  if (b.loadStatus() != 0 || mpipe_attach(b.index(), HLIB_BUS, pipe.record, host) != 0) {
    state.SkipWithError("no board");
    return;
  }
  std::atomic<bool> quit{false};
  std::thread drain([&] {
    std::vector<std::uint8_t> buf(size + 8);
    while (!quit)
      if (pipe.toBoard.receive(buf.data(), static_cast<std::uint32_t>(buf.size())) < 0) std::this_thread::yield();
  });
  std::vector<std::uint8_t> message(size, 0xA5);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state)
    while (mpipe_send(*host, message.data(), static_cast<int>(size)) == MQUEUE_EMPTY_OR_FULL) std::this_thread::yield();
  const double queueSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  quit = true;
  drain.join();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.counters["x_memcpy"] = queueSeconds / memcpySeconds(size, state.iterations());
}
BENCHMARK(BM_QueueToBoard)->Arg(16)->Arg(4096)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> src(size, 0x5A), dst(size);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
