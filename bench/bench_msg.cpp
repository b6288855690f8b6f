// One report into the message ring, as the board's code makes it: formatted and plain,
// from the background (interrupt lock, formatter, ring record, registry change count).
#include <benchmark/benchmark.h>

#include "ktest_boot.h"
#include "vtmsg.h"

namespace {

void boot() {
  static bool done = [] {
    ktest_boot();
    msg_echo_set(0);
    return true;
  }();
  (void)done;
}

void BM_MsgInfoPrintf(benchmark::State& state) {
  boot();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(msg_info_printf(44, 0, "step %d: value %.3f of %s", i, i * 0.25, "x"));
    i++;
  }
}
BENCHMARK(BM_MsgInfoPrintf);

void BM_MsgInfoSet(benchmark::State& state) {
  boot();
  for (auto _ : state) msg_info_set(44, 0, "a finished text of some forty characters");
}
BENCHMARK(BM_MsgInfoSet);

void BM_MsgInfoPrintfWithTimePrefix(benchmark::State& state) {
  boot();
  msg_timestamp_mode_set(1);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(msg_info_printf(44, 0, "step %d", i++));
  msg_timestamp_mode_set(0);
}
BENCHMARK(BM_MsgInfoPrintfWithTimePrefix);

}  // namespace

BENCHMARK_MAIN();
