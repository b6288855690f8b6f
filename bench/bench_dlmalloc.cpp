// Board heap allocator against glibc malloc in the same run: malloc/free pairs of one size,
// and a churn over many live blocks of mixed sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "dlmalloc.h"

namespace {

// Runs the same two templated benchmarks over two allocator types, Board on dlmalloc and Glibc on
// the C library. dlmalloc gets its memory from a static 512 MiB arena through arena_morecore,
// which main installs before any benchmark allocates.
constexpr size_t kArenaSize = size_t{512} << 20;
alignas(4096) char arena[kArenaSize];
size_t arena_brk;

// Follows the sbrk contract: returns the old break, or -1 as a pointer when the request would
// leave the arena. Zero just reports the current break.
void *arena_morecore(intptr_t increment) {
  if (increment >= 0 ? static_cast<size_t>(increment) > kArenaSize - arena_brk
                     : static_cast<size_t>(-increment) > arena_brk)
    return reinterpret_cast<void *>(-1);
  char *old = arena + arena_brk;
  // A negative increment works through unsigned wraparound: adding -4096 as size_t lowers the
  // break by 4096.
  arena_brk += static_cast<size_t>(increment);
  return old;
}

struct Board {
  static void *alloc(size_t n) { return dlmalloc(n); }
  static void release(void *p) { dlfree(p); }
};
struct Glibc {
  static void *alloc(size_t n) { return std::malloc(n); }
  static void release(void *p) { std::free(p); }
};

template <class A>
void BM_Pair(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *p = A::alloc(n);
    benchmark::DoNotOptimize(p);
    A::release(p);
  }
}

// A ring of live blocks: each step frees the oldest and allocates a new one.
template <class A>
void BM_Churn(benchmark::State &state) {
  const size_t live = static_cast<size_t>(state.range(0));
  // The fixed seed gives both allocators the same sizes, drawn before the timed loop.
  std::mt19937 rng(42);
  std::vector<size_t> sizes(8192);
  for (size_t &s : sizes) {
    unsigned r = rng() % 100;
    // About 70% of blocks are 8 to 127 bytes, 25% are 128 to 2127, and 5% are 4096 to 64095.
    s = r < 70 ? 8 + rng() % 120 : r < 95 ? 128 + rng() % 2000 : 4096 + rng() % 60000;
  }
  std::vector<void *> ring(live, nullptr);
  size_t i = 0;
  for (auto _ : state) {
    // With 64 live blocks, step 64 returns to slot 0 and frees the block from step 0; the first 64
    // steps only allocate.
    size_t slot = i % live;
    if (ring[slot]) A::release(ring[slot]);
    ring[slot] = A::alloc(sizes[i % sizes.size()]);
    benchmark::DoNotOptimize(ring[slot]);
    i++;
  }
  // Slots stay null when the run had fewer steps than live blocks.
  for (void *p : ring)
    if (p) A::release(p);
}

#define PAIR_SIZES ->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096)->Arg(65536)->Arg(262144)
BENCHMARK_TEMPLATE(BM_Pair, Board) PAIR_SIZES;
BENCHMARK_TEMPLATE(BM_Pair, Glibc) PAIR_SIZES;
BENCHMARK_TEMPLATE(BM_Churn, Board)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_Churn, Glibc)->Arg(64)->Arg(4096);

}  // namespace

int main(int argc, char **argv) {
  dlmalloc_set_morecore(arena_morecore);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
