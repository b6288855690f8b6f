// Pickle decode time per item for n and 4n items of a dict (int keys), a list (ints) and
// nested tuples (chains ten deep), the two sizes decoded alternately in the same run. The
// ratio is the 4n time over the n time, the median of the rounds': about 4 when decoding is
// linear in the items. Beside the dicts, the same dicts made by hand at their size and
// freed, interleaved: make_ratio is what the memory of a dict that large costs by itself,
// and reader_ratio the ratio of the time decoding takes beyond that.
// kept:1 rows run with the memory policy of the processes that decode (keepFreedBlocks);
// kept:0 rows with malloc's own, which serves blocks over 32 MiB from fresh pages that the
// kernel clears at each decode. They run first, before any row sets the policy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "ZprPickle/kept_memory.hpp"
#include "ZprPickle/pickle.hpp"

namespace {

using namespace zprpickle;

enum Kind { kDict, kList, kNested };

std::vector<std::uint8_t> pickleOf(Kind kind, std::size_t n) {
  if (kind == kDict) {
    Dict d;
    for (std::size_t i = 0; i < n; ++i) d.emplace_back(Value(i * 7919), Value(None{}));
    return dumps(Value(std::move(d)));
  }
  List l;
  if (kind == kList) {
    for (std::size_t i = 0; i < n; ++i) l.emplace_back(i);
  } else {
    for (std::size_t i = 0; i < n / 10; ++i) {
      Value t = tuple({i});
      for (int k = 1; k < 10; ++k) t = tuple({std::move(t)});
      l.push_back(std::move(t));
    }
  }
  return dumps(Value(std::move(l)));
}

double decodeSeconds(const std::vector<std::uint8_t>& pickle) {
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(loads(pickle));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double makeSeconds(std::size_t n) {
  const auto t0 = std::chrono::steady_clock::now();
  {
    Dict d;
    d.reserve(n);
    for (std::size_t i = 0; i < n; ++i) d.emplace_back(Value(i * 7919), Value(None{}));
    Value v(std::move(d));
    benchmark::DoNotOptimize(v);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The middle of the rounds' own ratios: each round decodes both sizes back to back, so a
// stretch in which the host runs this process slower (minutes long on a shared machine)
// moves both times of a round, not one size's sum against the other's.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PickleDecode(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  if (state.range(2) && !keepFreedBlocks()) return state.SkipWithError("malloc does not take the policy");
  const auto small = pickleOf(kind, n), large = pickleOf(kind, 4 * n);
  double smallSeconds = 0, largeSeconds = 0, largeMade = 0;
  std::vector<double> ratios, madeRatios, readerRatios;
  for (auto _ : state) {
    const double s = decodeSeconds(small), l = decodeSeconds(large);
    smallSeconds += s;
    largeSeconds += l;
    ratios.push_back(l / s);
    if (kind != kDict) continue;
    const double sm = makeSeconds(n), lm = makeSeconds(4 * n);
    largeMade += lm;
    madeRatios.push_back(lm / sm);
    readerRatios.push_back((l - lm) / (s - sm));
  }
  const double iterations = double(state.iterations());
  state.counters["n_ns_per_item"] = smallSeconds * 1e9 / (double(n) * iterations);
  state.counters["4n_ns_per_item"] = largeSeconds * 1e9 / (4.0 * double(n) * iterations);
  state.counters["ratio"] = median(ratios);
  if (kind != kDict) return;
  state.counters["make_4n_ns_per_item"] = largeMade * 1e9 / (4.0 * double(n) * iterations);
  state.counters["make_ratio"] = median(madeRatios);
  state.counters["reader_ratio"] = median(readerRatios);
}

BENCHMARK(BM_PickleDecode)
    ->ArgNames({"kind", "n", "kept"})
    ->Args({kDict, 256000, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
// One round of 1M and 4M items takes longer than the others' minimum time: a ratio of one
// round is at the mercy of a single stall of a loaded host, so it takes five.
BENCHMARK(BM_PickleDecode)
    ->ArgNames({"kind", "n", "kept"})
    ->Args({kDict, 1000000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_PickleDecode)
    ->ArgNames({"kind", "n", "kept"})
    ->Args({kDict, 16000, 1})
    ->Args({kDict, 64000, 1})
    ->Args({kDict, 256000, 1})
    ->Args({kList, 16000, 1})
    ->Args({kNested, 16000, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(BM_PickleDecode)
    ->ArgNames({"kind", "n", "kept"})
    ->Args({kDict, 1000000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
