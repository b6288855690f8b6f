// The compact unit's bitstream packers against zlib's deflate, and its unpacker against
// inflate, on the same 4 MiB bitstream-like input, interleaved in one run: times, their
// ratio, and the packed sizes with their ratios to the input.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vtcompress.h"
#include "vtcompress_sample.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Built once, on the first call, and shared by all the benchmarks. The callers fetch it before
// they read the clock, so making the sample is not in any measured time.
const Bytes& input() {
  static const Bytes in = vtcompress_sample::bitstream(4u << 20);
  return in;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Adds to `took` instead of setting it, so a caller can sum over its iterations and divide once.
// Both buffers are allocated before the clock is read; only the pack call is timed.
Bytes packOurs(bool fast, double& took) {
  const Bytes& in = input();
  const uint32_t n = static_cast<uint32_t>(in.size());
  Bytes out(VTCOMPRESS_PACKED_BOUND(n));
  // Only packFast takes a work array; the exhaustive pack leaves this one empty.
  std::vector<uint32_t> work(fast ? VTCOMPRESS_FAST_WORK_WORDS(n) : 0);
  const auto t0 = Clock::now();
  const uint32_t len = fast ? vtcompress_packFast(in.data(), out.data(), n, work.data())
                            : vtcompress_pack(in.data(), out.data(), n);
  took += seconds(t0);
  out.resize(len);
  return out;
}

Bytes deflateZlib(int level, double& took) {
  const Bytes& in = input();
  // compress2 reads len as the room in the output and overwrites it with the packed length, hence
  // the resize afterwards.
  uLongf len = compressBound(in.size());
  Bytes out(len);
  const auto t0 = Clock::now();
  if (compress2(out.data(), &len, in.data(), in.size(), level) != Z_OK) std::abort();
  took += seconds(t0);
  out.resize(len);
  return out;
}

void sizes(benchmark::State& state, const Bytes& ours, const Bytes& zlib) {
  const double n = static_cast<double>(input().size());
  state.counters["input_bytes"] = n;
  state.counters["ours_bytes"] = static_cast<double>(ours.size());
  state.counters["zlib_bytes"] = static_cast<double>(zlib.size());
  // Input over output, so larger is better: 4 MiB packed into 1 MiB gives 4.
  state.counters["ours_ratio"] = n / static_cast<double>(ours.size());
  state.counters["zlib_ratio"] = n / static_cast<double>(zlib.size());
}

// Arg 1: packFast against deflate at its default level; arg 0: the exhaustive pack
// against deflate at level 9.
void BM_Pack(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  const int level = fast ? Z_DEFAULT_COMPRESSION : 9;
  double ours = 0, zlib = 0;
  Bytes packed, deflated;
  for (auto _ : state) {
    // Both packers run in every iteration, so a change in host load falls on both sides of the
    // ratio.
    packed = packOurs(fast, ours);
    deflated = deflateZlib(level, zlib);
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours * 1e3 / it;
  state.counters["zlib_ms"] = zlib * 1e3 / it;
  // A ratio of the summed times, in which the iteration count cancels; above 1 the compact unit is
  // the slower one.
  state.counters["time_ratio"] = ours / zlib;
  sizes(state, packed, deflated);
}
BENCHMARK(BM_Pack)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->ArgName("fast");
BENCHMARK(BM_Pack)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->ArgName("fast");

void BM_Unpack(benchmark::State& state) {
  const Bytes& in = input();
  double unused = 0, ours = 0, zlib = 0;
  // Packed once before the loop; the packing times go into `unused` and are not reported.
  const Bytes packed = packOurs(true, unused), deflated = deflateZlib(Z_DEFAULT_COMPRESSION, unused);
  Bytes out(in.size());
  for (auto _ : state) {
    auto t0 = Clock::now();
    const int32_t n = vtcompress_unpack(packed.data(), out.data(), static_cast<uint32_t>(packed.size()),
                                        static_cast<uint32_t>(out.size()));
    ours += seconds(t0);
    // The full comparison comes after the clock was read and before t0 is set again, so it counts
    // for neither side.
    if (n != static_cast<int32_t>(in.size()) || out != in) std::abort();
    uLongf len = out.size();
    t0 = Clock::now();
    if (uncompress(out.data(), &len, deflated.data(), deflated.size()) != Z_OK) std::abort();
    zlib += seconds(t0);
    if (len != in.size()) std::abort();
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours * 1e3 / it;
  state.counters["zlib_ms"] = zlib * 1e3 / it;
  state.counters["time_ratio"] = ours / zlib;
  // Counted in unpacked bytes: 10 iterations of 4194304 bytes in 0.2 s give 209.7 MB/s.
  state.counters["ours_MBps"] = static_cast<double>(in.size()) * it / ours / 1e6;
  state.counters["zlib_MBps"] = static_cast<double>(in.size()) * it / zlib / 1e6;
  sizes(state, packed, deflated);
}
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
