// The board heap (the board process's malloc family, under its interrupt lock) against the
// C library's allocator, both in this board process and interleaved batch by batch, so that
// a busy machine slows both alike. Prints per operation for both and the ratio (glibc time
// over board time: 1.0 or more means the board's heap is at least as fast).
//  - BM_HeapPair_vs_Glibc/<size>: malloc/free pairs of one size.
//  - BM_HeapTrace_vs_Glibc: replays a recorded call trace, e.g. of the interpreter starting
//    and running the demo sequences: ZPR_HEAP_TRACE=<file> scripts/demo records one (the
//    board image writes it), ZPR_HEAP_TRACE_FILE=<file> zpr_bench_heap replays it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" void* __libc_malloc(size_t);
extern "C" void __libc_free(void*);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_memalign(size_t, size_t);

namespace {

struct Board {
  static void* alloc(size_t n) { return malloc(n); }
  static void release(void* p) { free(p); }
  static void* resize(void* p, size_t n) { return realloc(p, n); }
  static void* zeroed(size_t n) { return calloc(1, n); }
  static void* aligned(size_t a, size_t n) { return memalign(a, n); }
};
struct Glibc {
  static void* alloc(size_t n) { return __libc_malloc(n); }
  static void release(void* p) { __libc_free(p); }
  static void* resize(void* p, size_t n) { return __libc_realloc(p, n); }
  static void* zeroed(size_t n) { return __libc_calloc(1, n); }
  static void* aligned(size_t a, size_t n) { return __libc_memalign(a, n); }
};

using Clock = std::chrono::steady_clock;

template <class A>
double pairs(size_t n, int count) {
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    void* p = A::alloc(n);
    benchmark::DoNotOptimize(p);
    A::release(p);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void report(benchmark::State& state, double board_ns, double glibc_ns, double ops) {
  state.counters["board_ns_per_op"] = board_ns / ops;
  state.counters["glibc_ns_per_op"] = glibc_ns / ops;
  state.counters["board_vs_glibc"] = glibc_ns / board_ns;
}

void BM_HeapPair_vs_Glibc(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  constexpr int kBatch = 4096;
  double board = 0, glibc = 0, ops = 0;
  bool board_first = true;
  for (auto _ : state) {
    if (board_first) {
      board += pairs<Board>(n, kBatch);
      glibc += pairs<Glibc>(n, kBatch);
    } else {
      glibc += pairs<Glibc>(n, kBatch);
      board += pairs<Board>(n, kBatch);
    }
    board_first = !board_first;
    ops += kBatch;
  }
  report(state, board, glibc, ops);
}
BENCHMARK(BM_HeapPair_vs_Glibc)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

// The trace as operations on slots: each block the trace allocates gets a slot.
enum Kind : uint32_t { kMalloc = 1, kFree, kRealloc, kCalloc, kMemalign };
struct Op {
  uint32_t kind, size;
  int32_t in, out;
  uint64_t align;
};
struct Record {
  uint32_t kind, size;
  uint64_t in, out;
};

struct Trace {
  std::vector<Op> ops;
  size_t slots = 0;
  std::string error;
};

Trace load_trace(const char* path) {
  Trace t;
  FILE* f = std::fopen(path, "rb");
  char magic[8];
  if (!f || std::fread(magic, 1, 8, f) != 8 || std::memcmp(magic, "ZPRHEAP1", 8) != 0) {
    t.error = std::string("not a heap trace: ") + path;
    if (f) std::fclose(f);
    return t;
  }
  std::unordered_map<uint64_t, int32_t> live;
  auto take = [&](uint64_t address) {
    auto it = live.find(address);
    if (it == live.end()) return -1;
    int32_t s = it->second;
    live.erase(it);
    return s;
  };
  Record r;
  while (std::fread(&r, sizeof r, 1, f) == 1) {
    Op op{r.kind, r.size, -1, -1, 0};
    if (r.kind == kFree) {
      op.in = take(r.in);
      if (op.in < 0) continue;  // allocated before the trace began
    } else {
      if (!r.out) continue;  // a failed call changes nothing
      if (r.kind == kRealloc && r.in) {
        op.in = take(r.in);
        if (op.in < 0) continue;
      }
      if (r.kind == kMemalign) op.align = r.in;
      op.out = static_cast<int32_t>(t.slots++);
      live[r.out] = op.out;
    }
    t.ops.push_back(op);
  }
  std::fclose(f);
  if (t.ops.empty()) t.error = std::string("empty heap trace: ") + path;
  return t;
}

template <class A>
double replay(const Trace& t, std::vector<void*>& slot) {
  auto t0 = Clock::now();
  for (const Op& op : t.ops) {
    switch (op.kind) {
      case kMalloc: slot[op.out] = A::alloc(op.size); break;
      case kCalloc: slot[op.out] = A::zeroed(op.size); break;
      case kMemalign: slot[op.out] = A::aligned(op.align, op.size); break;
      case kRealloc:
        slot[op.out] = A::resize(op.in >= 0 ? slot[op.in] : nullptr, op.size);
        if (op.in >= 0) slot[op.in] = nullptr;
        break;
      case kFree:
        A::release(slot[op.in]);
        slot[op.in] = nullptr;
        break;
    }
  }
  for (void*& p : slot) {  // what the trace left live, so that every round starts alike
    if (p) A::release(p);
    p = nullptr;
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void BM_HeapTrace_vs_Glibc(benchmark::State& state) {
  const char* path = std::getenv("ZPR_HEAP_TRACE_FILE");
  if (!path) {
    state.SkipWithError("ZPR_HEAP_TRACE_FILE names no trace (record one with ZPR_HEAP_TRACE=<file> scripts/demo)");
    return;
  }
  static const Trace trace = load_trace(path);
  if (!trace.error.empty()) {
    state.SkipWithError(trace.error.c_str());
    return;
  }
  std::vector<void*> slot(trace.slots, nullptr);
  double board = 0, glibc = 0, ops = 0;
  bool board_first = true;
  for (auto _ : state) {
    if (board_first) {
      board += replay<Board>(trace, slot);
      glibc += replay<Glibc>(trace, slot);
    } else {
      glibc += replay<Glibc>(trace, slot);
      board += replay<Board>(trace, slot);
    }
    board_first = !board_first;
    ops += static_cast<double>(trace.ops.size());
  }
  state.counters["trace_ops"] = static_cast<double>(trace.ops.size());
  report(state, board, glibc, ops);
}
BENCHMARK(BM_HeapTrace_vs_Glibc)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
