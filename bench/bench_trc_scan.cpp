// TRC parse time per byte of a file that is one long token (a quoted string, a comment
// line, a run of blanks, an identifier, a comment line full of NUL bytes) from 100 KB to
// 10 MB, against a file of the same size made of short declarations, parsed alternately
// in the same run. Flat figures over the sizes (and a ratio that does not grow) mean
// linear time whatever the tokens.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "zpr/trc/trc_parse.h"

namespace {

enum Kind { kString, kComment, kBlanks, kIdent, kNulComment };

std::string longToken(Kind kind, std::size_t n) {
  switch (kind) {
    case kString: return "_application \"" + std::string(n, 'a') + "\"\nx INT\n";
    case kComment: return "-- " + std::string(n, 'c') + "\nx INT\n";
    case kBlanks: return std::string(n, ' ') + "\nx INT\n";
    case kIdent: return std::string(n, 'v') + " INT\n";
    case kNulComment: {
      std::string text = "-- ";
      for (std::size_t i = 0; i < n / 2; ++i) text += std::string("\0a", 2);
      return text + "\nx INT\n";
    }
  }
  return {};
}

// Declarations of a dozen bytes each, every name its own: the scanner's ordinary work.
std::string shortTokens(std::size_t n) {
  std::string text;
  text.reserve(n + 32);
  for (std::size_t i = 0; text.size() < n; ++i) text += "v" + std::to_string(i) + " INT\n";
  return text;
}

double parseSeconds(const std::string& text) {
  std::string listing;
  zpr::trc::TrcParseOutput out;
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(zpr::trc::TrcParseText(text, listing, out));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_TrcLongToken(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto n = static_cast<std::size_t>(state.range(1));
  const std::string token = longToken(kind, n), anchor = shortTokens(token.size());
  double tokenSeconds = 0, anchorSeconds = 0;
  for (auto _ : state) {
    tokenSeconds += parseSeconds(token);
    anchorSeconds += parseSeconds(anchor);
  }
  const double bytes = double(token.size()) * double(state.iterations());
  state.counters["token_ns_per_byte"] = tokenSeconds * 1e9 / bytes;
  state.counters["anchor_ns_per_byte"] = anchorSeconds * 1e9 / (double(anchor.size()) * double(state.iterations()));
  state.counters["ratio"] = tokenSeconds / anchorSeconds;
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int kind : {kString, kComment, kBlanks, kIdent, kNulComment})
    for (long n : {100'000L, 1'000'000L, 10'000'000L}) b->Args({kind, n});
  b->ArgNames({"kind", "bytes"})->Unit(benchmark::kMillisecond)->MinTime(0.5);
}
BENCHMARK(BM_TrcLongToken)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
