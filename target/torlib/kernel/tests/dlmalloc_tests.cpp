// The background heap's allocator against a model of its live blocks, over an arena whose
// break the tests control.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dlmalloc.h"
#include "dlmalloc_harness.h"

namespace {

constexpr size_t kOverhead = sizeof(size_t);  // an in-use chunk's head word
constexpr size_t kMinTop = 32;                // top always stays one minimal chunk
constexpr size_t kDefaultGranularity = 0x40000;
constexpr size_t kArena = HARNESS_ARENA_SIZE;

// The mask test is valid for powers of two, so the trace rounds a requested alignment up before it
// passes one here.
bool aligned(const void *p, size_t a) { return (reinterpret_cast<uintptr_t>(p) & (a - 1)) == 0; }

// Every live block carries a pattern of its own, position-dependent so that a copy to the
// wrong offset shows as well as a foreign write.
uint64_t pattern_word(uint32_t seed, size_t i) {
  // The `+ 1` gives seed 0 a non-zero first word. Both multipliers are odd, so within one block
  // two indices cannot yield the same word, which is what exposes a copy shifted by a multiple of
  // 8.
  return (seed + 1) * 0x9E3779B97F4A7C15ull ^ (i * 0xD6E8FEB86659FD93ull);
}

void fill(void *p, size_t n, uint32_t seed) {
  auto *b = static_cast<unsigned char *>(p);
  size_t words = n / 8;
  for (size_t i = 0; i < words; i++) {
    uint64_t w = pattern_word(seed, i);
    std::memcpy(b + i * 8, &w, 8);
  }
  uint64_t tail = pattern_word(seed, words);
  // A size that is no multiple of 8 ends in part of one more pattern word: for n = 13 the loop
  // writes word 0 and this copies the first 5 bytes of word 1. With n % 8 == 0 nothing is copied.
  std::memcpy(b + words * 8, &tail, n % 8);
}

// First mismatching byte offset in [from, to), or SIZE_MAX.
size_t mismatch(const void *p, size_t n, uint32_t seed, size_t from = 0, size_t to = SIZE_MAX) {
  auto *b = static_cast<const unsigned char *>(p);
  to = std::min(to, n);
  // Starts at the word boundary at or below `from`, because the pattern is defined per 8-byte
  // word. With n = 100 and from = 36 the first word is at 32, and the inner loop compares bytes 36
  // to 39 of it; the last word, at 96, is compared up to byte 99.
  for (size_t i = from & ~size_t{7}; i < to; i += 8) {
    uint64_t w = pattern_word(seed, i / 8);
    unsigned char expect[8];
    std::memcpy(expect, &w, 8);
    for (size_t k = std::max(i, from); k < std::min(i + 8, to); k++)
      if (b[k] != expect[k - i]) return k;
  }
  // An empty range also ends here, so a block of size 0 counts as intact.
  return SIZE_MAX;
}

// One live allocation of the model. `size` is the requested size, not the usable one, and is the
// extent that `fill` and `mismatch` cover; `seed` selects the block's pattern.
struct Block {
  void *p;
  size_t size;
  size_t align;
  uint32_t seed;
};

class Heap : public ::testing::Test {
 protected:
  // A test that needs another limit or a misaligned break calls `harness_reset` again, which
  // discards this heap.
  void SetUp() override { harness_reset(kArena, 0); }

  // What the model says must hold at any quiet moment.
  void expect_consistent(const std::vector<Block> &live, const char *where) {
    // A fatal assertion leaves just this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK) << where;
    size_t used = 0;
    // Usable size plus head word is the whole chunk, so the sum must match the allocator's count
    // to the byte. A 1-byte request, for example, has 24 usable bytes and counts as 32.
    for (const Block &b : live) used += dlmalloc_usable_size(b.p) + kOverhead;
    struct dlmallinfo mi = dlmallinfo();
    EXPECT_EQ(dlmalloc_used_bytes(), used) << where;
    EXPECT_EQ(mi.uordblks, used) << where;
    EXPECT_EQ(mi.arena, dlmalloc_footprint()) << where;
    // Used and free bytes must add up to the footprint, so memory that is lost or counted twice
    // shows here.
    EXPECT_EQ(mi.arena, mi.uordblks + mi.fordblks) << where;
    EXPECT_EQ(mi.usmblks, dlmalloc_max_footprint()) << where;
    EXPECT_EQ(mi.hblks + mi.hblkhd + mi.smblks + mi.fsmblks, 0u) << where;
    EXPECT_GE(mi.ordblks, dlmalloc_footprint() ? 1u : 0u) << where;
    // The break is the sum of what the heap took, what others took and the starting offset.
    // `misalign_` therefore has to equal the value last given to `harness_reset`.
    EXPECT_EQ(dlmalloc_footprint() + harness_foreign() + misalign_, harness_break()) << where;
  }

  size_t misalign_ = 0;
};

// ---- randomised traces --------------------------------------------------------------

struct TraceConfig {
  const char *name;
  uint32_t seed;
  size_t granularity;
  int trim_threshold;  // -1: never
  size_t gap;          // non-zero: every growth is non-contiguous
  size_t limit;
  size_t misalign;
};

class Trace : public Heap, public ::testing::WithParamInterface<TraceConfig> {};

TEST_P(Trace, RandomOperationsAgainstModel) {
  const TraceConfig &cfg = GetParam();
  // Must match the reset on the next line, or the break equation in `expect_consistent` is off by
  // the starting offset.
  misalign_ = cfg.misalign;
  harness_reset(cfg.limit, cfg.misalign);
  harness_set_gap(cfg.gap);
  // Options are set after the reset because the reset puts the defaults back.
  ASSERT_EQ(dlmallopt(DLM_GRANULARITY, static_cast<int>(cfg.granularity)), 1);
  ASSERT_EQ(dlmallopt(DLM_TRIM_THRESHOLD, cfg.trim_threshold), 1);
  const bool scarce = cfg.limit < kArena;
  // SIZE_MAX stands for "never trim" and switches off the keepcost bound in the loop below.
  const size_t trim = cfg.trim_threshold < 0 ? SIZE_MAX : static_cast<size_t>(cfg.trim_threshold);

  std::mt19937_64 rng(cfg.seed);
  auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
  // Requests are mostly small: 60% up to 128 bytes, 25% up to 2048, 12% up to 65536 and 3% up to
  // 300000. The average is a little under 10 KB, nearly all of it from the two large classes.
  auto size_of_request = [&] {
    size_t r = pick(0, 99);
    if (r < 60) return pick(0, 128);
    if (r < 85) return pick(129, 2048);
    if (r < 97) return pick(2049, 65536);
    return pick(65537, 300000);
  };
  std::vector<Block> live;
  uint32_t next_seed = 1;
  size_t peak_seen = 0, failures = 0;

  // Admits a block to the model: checks placement and size, then zeroing, and last fills it. The
  // order matters, since the fill overwrites the zeros that a calloc result is checked for.
  auto add = [&](void *p, size_t size, size_t align, bool zeroed) {
    ASSERT_TRUE(aligned(p, std::max<size_t>(align, 16)));
    size_t usable = dlmalloc_usable_size(p);
    ASSERT_GE(usable, size);
    // Bounds the slack of ordinary requests; blocks with a larger alignment are exempt.
    if (align <= 16) { ASSERT_LT(usable, size + 64) << "block wastes space"; }
    if (zeroed) {
      auto *b = static_cast<unsigned char *>(p);
      ASSERT_TRUE(std::all_of(b, b + size, [](unsigned char c) { return c == 0; }));
    }
    Block blk{p, size, align, next_seed++};
    fill(p, size, blk.seed);
    live.push_back(blk);
  };
  // Removes a block in constant time by moving the last one into its slot. The order of `live`
  // changes, and a reference to `live[i]` names another block afterwards, or none if i was the
  // last.
  auto take = [&](size_t i) {
    Block b = live[i];
    live[i] = live.back();
    live.pop_back();
    return b;
  };

  for (int op = 0; op < 20000; op++) {
    size_t r = pick(0, 99);
    // Above 1200 blocks the step becomes a free. Allocations are 55% of the steps and frees 30%,
    // so the model does reach this cap, at around 12 MB of requests: well inside the full arena
    // but beyond the 3 MB and 6 MB limits of the scarce traces.
    if (live.size() > 1200) r = 45;
    // The shares are 40% malloc, 30% free, 15% realloc, 8% calloc and 7% memalign. An empty model
    // is sent to malloc, which keeps `live.size() - 1` in the branches below from wrapping.
    if (r < 40 || live.empty()) {
      size_t n = size_of_request();
      void *p = dlmalloc(n);
      if (!p) {
        // Null is acceptable only when the arena is limited; with the full arena it fails the
        // trace.
        ASSERT_TRUE(scarce) << "malloc(" << n << ")";
        failures++;
      } else {
        ASSERT_NO_FATAL_FAILURE(add(p, n, 0, false));
      }
    } else if (r < 70) {
      Block b = take(pick(0, live.size() - 1));
      ASSERT_EQ(mismatch(b.p, b.size, b.seed), SIZE_MAX) << "block damaged before free";
      dlfree(b.p);
    } else if (r < 85) {
      size_t i = pick(0, live.size() - 1);
      Block &b = live[i];
      ASSERT_EQ(mismatch(b.p, b.size, b.seed), SIZE_MAX) << "block damaged before realloc";
      // One time in four the new size is at most the old one, so that shrinking is exercised;
      // otherwise it is drawn like a fresh request and may go either way.
      size_t n = pick(0, 3) == 0 ? pick(0, b.size) : size_of_request();
      void *q = dlrealloc(b.p, n);
      if (!q) {
        ASSERT_TRUE(scarce) << "realloc(" << n << ")";
        failures++;
        // After a failed realloc the caller still owns the old block, so it stays in the model
        // with its old seed.
        ASSERT_EQ(mismatch(b.p, b.size, b.seed), SIZE_MAX) << "failed realloc lost the block";
        continue;
      }
      // Contents survive up to the smaller of the two sizes. This has to come before `take(i)`,
      // because `b` refers to the slot that `take` overwrites.
      ASSERT_EQ(mismatch(q, std::min(n, b.size), b.seed), SIZE_MAX) << "realloc lost contents";
      take(i);
      ASSERT_NO_FATAL_FAILURE(add(q, n, 0, false));
    } else if (r < 93) {
      // Either factor may be 0, so empty callocs occur too; the product is at most 4096.
      size_t count = pick(0, 64), each = pick(0, 64);
      void *p = dlcalloc(count, each);
      if (!p) {
        ASSERT_TRUE(scarce);
        failures++;
      } else {
        ASSERT_NO_FATAL_FAILURE(add(p, count * each, 0, true));
      }
    } else {
      // One time in ten the alignment is an arbitrary number from 17 to 5000, otherwise a power of
      // two from 8 to 8192.
      size_t align = pick(0, 9) == 0 ? pick(17, 5000) : size_t{1} << pick(3, 13);
      // The result is expected to honour the next power of two: for align = 100 the loop stops at
      // 128.
      size_t effective = 1;
      while (effective < align) effective <<= 1;
      size_t n = size_of_request();
      void *p = dlmemalign(align, n);
      if (!p) {
        ASSERT_TRUE(scarce);
        failures++;
      } else {
        ASSERT_NO_FATAL_FAILURE(add(p, n, effective, false));
      }
    }
    peak_seen = std::max(peak_seen, dlmalloc_footprint());
    // The footprint is sampled between operations, while the allocator may have peaked within one,
    // hence "at least" and not "equal".
    ASSERT_GE(dlmalloc_max_footprint(), peak_seen);
    ASSERT_EQ(dlmalloc_footprint() % cfg.granularity, 0u);
    // A top above the trim threshold should have been given back. The second operand leaves room
    // for one granule when the threshold is smaller than that; in the configurations below the
    // threshold is the larger.
    if (trim != SIZE_MAX) { ASSERT_LE(dlmallinfo().keepcost, std::max(trim, cfg.granularity + 256)); }
    if (op % 200 == 0) {
      ASSERT_NO_FATAL_FAILURE(expect_consistent(live, "trace"));
      // Blocks must not overlap, and their edges (next to the boundary tags) are intact.
      std::vector<Block> byaddr = live;
      std::sort(byaddr.begin(), byaddr.end(), [](const Block &a, const Block &b) { return a.p < b.p; });
      for (size_t k = 0; k < byaddr.size(); k++) {
        const Block &b = byaddr[k];
        // In address order it is enough to compare neighbours: if no block reaches into its
        // successor, no two blocks overlap.
        if (k + 1 < byaddr.size()) { ASSERT_LE(static_cast<char *>(b.p) + dlmalloc_usable_size(b.p), byaddr[k + 1].p); }
        ASSERT_EQ(mismatch(b.p, b.size, b.seed, 0, 64), SIZE_MAX);
        // Together with the line above this covers the first and last 64 bytes; a block of up to
        // 64 bytes is compared whole. The full pattern is compared when a block is freed or
        // reallocated.
        ASSERT_EQ(mismatch(b.p, b.size, b.seed, b.size > 64 ? b.size - 64 : 0), SIZE_MAX);
      }
    }
  }
  // Makes sure a limited configuration really went through the failure paths.
  if (scarce) { EXPECT_GT(failures, 0u) << "the limit was never reached"; }
  if (cfg.gap) { EXPECT_GT(harness_segments(), 1u); }

  // Random order makes chunks merge with free neighbours on either side, in varying combinations.
  std::shuffle(live.begin(), live.end(), rng);
  while (!live.empty()) {
    Block b = take(live.size() - 1);
    ASSERT_EQ(mismatch(b.p, b.size, b.seed), SIZE_MAX);
    dlfree(b.p);
  }
  ASSERT_NO_FATAL_FAILURE(expect_consistent(live, "after freeing all"));
  EXPECT_EQ(dlmalloc_used_bytes(), 0u);
  dlmalloc_trim(0);
  // With gaps the heap lies in several segments that cannot merge into one top, so the exact end
  // state is asserted for contiguous growth alone.
  if (!cfg.gap) {
    EXPECT_EQ(dlmalloc_footprint(), cfg.granularity);
    EXPECT_EQ(dlmallinfo().ordblks, 1u) << "everything coalesced into top";
  }
  ASSERT_NO_FATAL_FAILURE(expect_consistent(live, "after trim"));
}

INSTANTIATE_TEST_SUITE_P(Dlmalloc, Trace,
                         ::testing::Values(TraceConfig{"defaults", 1, kDefaultGranularity, 0x200000, 0, kArena, 0},
                                           TraceConfig{"tight", 2, 4096, 0x10000, 0, kArena, 8},
                                           TraceConfig{"never_trim", 3, 0x10000, -1, 0, kArena, 0},
                                           TraceConfig{"segments", 4, 0x10000, 0x200000, 4096, kArena, 0},
                                           TraceConfig{"scarce", 5, 4096, 0x4000, 0, 3 << 20, 0},
                                           TraceConfig{"scarce_segments", 6, 8192, 0x20000, 8192, 6 << 20, 8}),
                         [](const ::testing::TestParamInfo<TraceConfig> &info) {
                           // GoogleTest uses this as the test's name suffix, so names must be
                           // unique and consist of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// ---- morecore limits ------------------------------------------------------------------

TEST_F(Heap, WithoutMorecoreEveryAllocationFails) {
  dlmalloc_set_morecore(nullptr);
  EXPECT_EQ(dlmalloc(1), nullptr);
  EXPECT_EQ(dlcalloc(1, 1), nullptr);
  EXPECT_EQ(dlmemalign(64, 1), nullptr);
  EXPECT_EQ(dlmalloc_footprint(), 0u);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
}

TEST_F(Heap, FillingTheArenaFailsCleanlyAndRecovers) {
  harness_reset(1 << 20, 0);
  std::vector<Block> live;
  void *p;
  while ((p = dlmalloc(1000)) != nullptr) {
    fill(p, 1000, static_cast<uint32_t>(live.size()));
    live.push_back({p, 1000, 0, static_cast<uint32_t>(live.size())});
  }
  // A 1000-byte request takes a 1008-byte chunk (8 for the head, rounded to 16), and 1048576 /
  // 1008 is about 1040, so 1000 blocks leave some room for overhead.
  EXPECT_GE(live.size(), 1000u) << "the arena was not used up";
  EXPECT_EQ(dlmalloc_footprint(), size_t{1} << 20);
  ASSERT_NO_FATAL_FAILURE(expect_consistent(live, "full"));

  // A failed grow of a block keeps it; a freed block is reused without growth.
  Block &b = live[live.size() / 2];
  // The neighbours are in use and the break is at its limit, so the block can neither grow in
  // place nor move.
  EXPECT_EQ(dlrealloc(b.p, 200000), nullptr);
  EXPECT_EQ(mismatch(b.p, b.size, b.seed), SIZE_MAX);
  dlfree(b.p);
  void *again = dlmalloc(1000);
  // The hole lies between blocks in use and fits the request exactly. The old pointer is compared
  // here, not dereferenced.
  EXPECT_EQ(again, b.p);
  b.p = again;
  // The free chunk's list links overwrote part of the pattern, so it is written again before the
  // final comparison.
  fill(again, 1000, b.seed);
  ASSERT_NO_FATAL_FAILURE(expect_consistent(live, "reused"));

  for (const Block &x : live) {
    ASSERT_EQ(mismatch(x.p, x.size, x.seed), SIZE_MAX);
    dlfree(x.p);
  }
  live.clear();
  ASSERT_NO_FATAL_FAILURE(expect_consistent(live, "emptied"));
  // Needs one large free run, which exists only if the roughly 1000 freed chunks merged.
  EXPECT_NE(dlmalloc(500000), nullptr);
}

TEST_F(Heap, ExactLimitIsUsedToTheLastChunk) {
  harness_reset(2 * kDefaultGranularity, 0);
  void *first = dlmalloc(1);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(dlmalloc_footprint(), kDefaultGranularity);
  size_t top = dlmallinfo().keepcost;
  // Largest chunk that still leaves a minimal top once the last granule is taken.
  size_t largest = top + kDefaultGranularity - kMinTop - kOverhead;
  // 16 bytes more is one alignment step further and would need a third granule, which the limit
  // refuses. The checks below require the failed growth to leave footprint and top as they were.
  EXPECT_EQ(dlmalloc(largest + 16), nullptr);
  EXPECT_EQ(dlmalloc_footprint(), kDefaultGranularity);
  EXPECT_EQ(dlmallinfo().keepcost, top);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
  void *big = dlmalloc(largest);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(dlmalloc_footprint(), 2 * kDefaultGranularity);
  EXPECT_EQ(dlmallinfo().keepcost, kMinTop);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
  EXPECT_EQ(dlmalloc(1), nullptr) << "a minimal top cannot give a chunk";
  EXPECT_EQ(dlrealloc(big, largest + 16), nullptr) << "nor can it grow a block in place";
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
}

TEST_F(Heap, ImpossibleRequestsReturnNullAndChangeNothing) {
  void *keep = dlmalloc(100);
  ASSERT_NE(keep, nullptr);
  fill(keep, 100, 7);
  const size_t footprint = dlmalloc_footprint();
  // The values near SIZE_MAX would wrap once head and rounding are added. 2^40 does not wrap but
  // exceeds the arena, and a request of the whole arena cannot fit beside `keep` and the heads.
  const size_t huge[] = {SIZE_MAX, SIZE_MAX - 15, SIZE_MAX / 2, PTRDIFF_MAX, size_t{1} << 40, kArena};
  for (size_t n : huge) {
    SCOPED_TRACE(n);
    EXPECT_EQ(dlmalloc(n), nullptr);
    EXPECT_EQ(dlcalloc(1, n), nullptr);
    EXPECT_EQ(dlrealloc(keep, n), nullptr);
    EXPECT_EQ(dlmemalign(64, n), nullptr);
    EXPECT_EQ(dlmemalign(n, 16), nullptr);
    EXPECT_EQ(dlpvalloc(n), nullptr);
    EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
    EXPECT_EQ(dlmalloc_footprint(), footprint);
  }
  EXPECT_EQ(mismatch(keep, 100, 7), SIZE_MAX);
}

TEST_F(Heap, CallocOverflowAndZeroing) {
  const struct {
    size_t count, size;
  } overflow[] = {
      {SIZE_MAX, 2}, {2, SIZE_MAX}, {SIZE_MAX / 2 + 1, 2}, {size_t{1} << 32, size_t{1} << 32}, {3, SIZE_MAX / 3 + 1}};
  // These products wrap to harmless-looking sizes: 2^63 x 2 and 2^32 x 2^32 become 0, and 3 x
  // (SIZE_MAX / 3 + 1) becomes 2. Without an overflow check such calls would return a tiny block.
  for (auto c : overflow) EXPECT_EQ(dlcalloc(c.count, c.size), nullptr) << c.count << " x " << c.size;
  EXPECT_EQ(dlmalloc_footprint(), 0u);

  // Recycled memory comes back zeroed, whatever was in it.
  void *p = dlmalloc(3000);
  std::memset(p, 0xAB, 3000);
  // Keeps `p` from merging into top when it is freed, so that the calloc of 30 x 100 = 3000 bytes
  // lands on the same dirty memory; the address check below confirms it.
  void *guard = dlmalloc(16);
  dlfree(p);
  auto *z = static_cast<unsigned char *>(dlcalloc(30, 100));
  ASSERT_EQ(static_cast<void *>(z), p);
  EXPECT_TRUE(std::all_of(z, z + 3000, [](unsigned char c) { return c == 0; }));
  void *empty = dlcalloc(0, 100);
  EXPECT_NE(empty, nullptr);
  dlfree(empty);
  dlfree(z);
  dlfree(guard);
  EXPECT_EQ(dlmalloc_used_bytes(), 0u);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
}

// ---- trimming -----------------------------------------------------------------------

std::vector<void *> allocate_mb(size_t mb) {
  std::vector<void *> v;
  // Ten blocks of 100000 bytes are 1000000 bytes, a little less than 2^20.
  for (size_t i = 0; i < mb * 10; i++) v.push_back(dlmalloc(100000));
  return v;
}

TEST_F(Heap, FreeGivesMemoryBackAboveTheTrimThreshold) {
  ASSERT_EQ(dlmallopt(DLM_TRIM_THRESHOLD, 1 << 20), 1);
  auto blocks = allocate_mb(4);
  // The 40 chunks of 100016 bytes make 4000640, less than 4 MiB; growth in whole granules of
  // 262144 brings the footprint to 16 granules, or 4194304.
  EXPECT_GE(dlmalloc_footprint(), size_t{4} << 20);
  const size_t peak = dlmalloc_footprint();
  // Freeing from the highest address down lets each block merge into top at once, so top passes
  // the threshold repeatedly and trimming has to happen inside `dlfree`.
  for (size_t i = blocks.size(); i-- > 0;) {
    dlfree(blocks[i]);
    EXPECT_LE(dlmallinfo().keepcost, size_t{1} << 20);
  }
  EXPECT_LE(dlmalloc_footprint(), (size_t{1} << 20) + kDefaultGranularity);
  EXPECT_EQ(harness_break(), dlmalloc_footprint()) << "the break moved back";
  EXPECT_EQ(dlmalloc_max_footprint(), peak);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
}

TEST_F(Heap, ExplicitTrimHonoursPadAndNeverThreshold) {
  ASSERT_EQ(dlmallopt(DLM_TRIM_THRESHOLD, -1), 1);
  auto blocks = allocate_mb(4);
  const size_t peak = dlmalloc_footprint();
  for (void *p : blocks) dlfree(p);
  EXPECT_EQ(dlmalloc_footprint(), peak) << "never means never";
  EXPECT_EQ(dlmallinfo().ordblks, 1u) << "freed blocks coalesced into top";

  EXPECT_EQ(dlmalloc_trim(size_t{1} << 20), 1);
  EXPECT_GE(dlmallinfo().keepcost, size_t{1} << 20);
  // The pad is kept and the rest goes back in whole granules, so slightly more than the pad may
  // remain.
  EXPECT_LT(dlmalloc_footprint(), (size_t{1} << 20) + 2 * kDefaultGranularity);
  EXPECT_EQ(dlmalloc_trim(0), 1);
  EXPECT_EQ(dlmalloc_footprint(), kDefaultGranularity);
  EXPECT_EQ(dlmalloc_trim(0), 0) << "nothing left to give";
  EXPECT_EQ(harness_break(), kDefaultGranularity);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
}

TEST_F(Heap, ForeignBreakStopsTrimmingAndStartsASegment) {
  ASSERT_EQ(dlmallopt(DLM_TRIM_THRESHOLD, -1), 1);
  auto blocks = allocate_mb(2);
  for (void *p : blocks) dlfree(p);
  const size_t footprint = dlmalloc_footprint();
  // The break now lies above the heap's end, so the heap can neither shrink by moving it nor grow
  // contiguously.
  ASSERT_EQ(harness_take(4096), 0);
  EXPECT_EQ(dlmalloc_trim(0), 0) << "the memory above the heap is not ours";
  EXPECT_EQ(dlmalloc_footprint(), footprint);

  // Top can serve this, so no new segment yet; a larger request needs one.
  void *a = dlmalloc(footprint / 2);
  EXPECT_EQ(harness_segments(), 1u);
  // After `a` about half the footprint is left in top, too little for this request, so the heap
  // has to grow, and beyond the foreign bytes.
  void *b = dlmalloc(footprint);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(harness_segments(), 2u);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
  EXPECT_EQ(dlmalloc_footprint() + harness_foreign(), harness_break());
  // The old top, now a free chunk of the first segment, is used again.
  void *c = dlmalloc(footprint / 4);
  EXPECT_GT(c, a);
  EXPECT_LT(c, b);
  dlfree(a);
  dlfree(b);
  dlfree(c);
  EXPECT_EQ(dlmalloc_used_bytes(), 0u);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
}

TEST_F(Heap, NewSegmentAfterAMinimalTop) {
  ASSERT_NE(dlmalloc(1), nullptr);
  // Asks for all of top except the 32 bytes that must stay, less the head word, which leaves the
  // smallest top possible when the new segment starts.
  void *fill_top = dlmalloc(dlmallinfo().keepcost - kMinTop - kOverhead);
  ASSERT_NE(fill_top, nullptr);
  ASSERT_EQ(dlmallinfo().keepcost, kMinTop);
  ASSERT_EQ(harness_take(4096), 0);
  void *next = dlmalloc(100);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(harness_segments(), 2u);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
  dlfree(fill_top);
  dlfree(next);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
  EXPECT_EQ(dlmalloc_used_bytes(), 32u) << "only the first block is left";
}

TEST_F(Heap, MalloptTable) {
  const struct {
    int param, value, ok;
  } cases[] = {{DLM_TRIM_THRESHOLD, 0, 1},
               {DLM_TRIM_THRESHOLD, 1 << 30, 1},
               {DLM_TRIM_THRESHOLD, -1, 1},
               {DLM_TRIM_THRESHOLD, -2, 0},
               {DLM_GRANULARITY, 4096, 1},
               {DLM_GRANULARITY, 1 << 20, 1},
               {DLM_GRANULARITY, 2048, 0},
               {DLM_GRANULARITY, 6144, 0},
               {DLM_GRANULARITY, 0, 0},
               {DLM_GRANULARITY, -4096, 0},
               {DLM_GRANULARITY, 4097, 0},
               {DLM_MMAP_THRESHOLD, 1 << 20, 1},
               {DLM_MMAP_THRESHOLD, -1, 1},
               {DLM_MMAP_THRESHOLD, -5, 0},
               {0, 1, 0},
               {-4, 1, 0},
               {1, 1, 0}};
  // For both thresholds -1 is accepted and other negatives are refused. Granularity refuses zero,
  // negatives, values below 4096, and 6144 and 4097, which are not multiples of 4096.
  for (auto c : cases) EXPECT_EQ(dlmallopt(c.param, c.value), c.ok) << c.param << " " << c.value;
}

TEST_F(Heap, GranularityDecidesGrowth) {
  EXPECT_EQ(dlmallopt(DLM_GRANULARITY, 6144), 0);
  ASSERT_NE(dlmalloc(1), nullptr);
  EXPECT_EQ(dlmalloc_footprint(), kDefaultGranularity) << "a refused value changes nothing";

  harness_reset(kArena, 0);
  ASSERT_EQ(dlmallopt(DLM_GRANULARITY, 8192), 1);
  ASSERT_NE(dlmalloc(1), nullptr);
  EXPECT_EQ(dlmalloc_footprint(), 8192u);
  ASSERT_NE(dlmalloc(10000), nullptr);
  // The request takes a 10016-byte chunk and at most 8160 bytes are left of the first granule, so
  // one more granule of 8192 suffices.
  EXPECT_EQ(dlmalloc_footprint(), 16384u);
}

// ---- realloc, memalign, independent blocks ---------------------------------------------

TEST_F(Heap, ReallocStaysInPlaceWhenItCan) {
  // Into top.
  auto *a = static_cast<char *>(dlmalloc(100));
  fill(a, 100, 1);
  EXPECT_EQ(dlrealloc(a, 5000), a);
  EXPECT_EQ(mismatch(a, 100, 1), SIZE_MAX);
  // Into the free chunk that follows.
  auto *b = static_cast<char *>(dlmalloc(400));
  // Stops `b` from merging into top, so that the next realloc has to grow into a free chunk of
  // limited size.
  void *guard = dlmalloc(16);
  dlfree(b);
  fill(a, 5000, 2);
  // The chunk grows from 5008 to 5312 bytes; the 304 extra come out of the 416 that `b` occupied.
  EXPECT_EQ(dlrealloc(a, 5300), a);
  EXPECT_EQ(mismatch(a, 5000, 2), SIZE_MAX);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
  // Shrinking gives the tail back for the next request.
  EXPECT_EQ(dlrealloc(a, 100), a);
  EXPECT_EQ(mismatch(a, 100, 2), SIZE_MAX);
  // The shrunk `a` keeps a 112-byte chunk, and the space from there to `guard` is one free run.
  // This block takes the start of it and so also blocks `a` from growing in place below.
  auto *tail = static_cast<char *>(dlmalloc(4000));
  EXPECT_GT(tail, a);
  EXPECT_LT(tail, static_cast<char *>(guard));
  // Boxed in: it moves, contents intact.
  fill(a, 100, 3);
  auto *moved = static_cast<char *>(dlrealloc(a, 100000));
  EXPECT_NE(moved, a);
  EXPECT_EQ(mismatch(moved, 100, 3), SIZE_MAX);
  // The edges of the contract.
  void *fresh = dlrealloc(nullptr, 50);
  EXPECT_NE(fresh, nullptr);
  EXPECT_EQ(dlrealloc(fresh, 0), fresh) << "zero keeps a minimal block";
  for (void *p : {fresh, static_cast<void *>(moved), static_cast<void *>(tail), guard}) dlfree(p);
  EXPECT_EQ(dlmalloc_used_bytes(), 0u);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
}

TEST_F(Heap, AlignedAllocation) {
  std::vector<void *> blocks;
  const size_t alignments[] = {1, 8, 16, 32, 64, 100, 4096, 65536, size_t{1} << 20};
  const size_t sizes[] = {0, 1, 1000, 100000};
  for (size_t a : alignments) {
    for (size_t n : sizes) {
      void *p = dlmemalign(a, n);
      ASSERT_NE(p, nullptr);
      // Alignments below 16 still give 16, and 100 is rounded up to 128.
      size_t effective = 16;
      while (effective < a) effective <<= 1;
      EXPECT_TRUE(aligned(p, effective)) << a << " " << n;
      EXPECT_GE(dlmalloc_usable_size(p), n);
      std::memset(p, 0x5A, n);
      blocks.push_back(p);
      ASSERT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK) << a << " " << n;
    }
  }
  // A recognisable value, to show that a failing `dlposix_memalign` leaves the output pointer
  // alone.
  void *out = &blocks;
  // 4 is a power of two but smaller than a pointer; 24 is a multiple of 8 but no power of two.
  // Both break the POSIX rule, as do 0 and 3.
  for (size_t bad : {size_t{0}, size_t{3}, size_t{4}, size_t{24}}) {
    EXPECT_EQ(dlposix_memalign(&out, bad, 10), EINVAL) << bad;
    EXPECT_EQ(out, &blocks);
  }
  EXPECT_EQ(dlposix_memalign(&out, 8, 10), 0);
  blocks.push_back(out);
  EXPECT_EQ(dlposix_memalign(&out, 64, SIZE_MAX / 2), ENOMEM);
  void *v = dlvalloc(10);
  EXPECT_TRUE(aligned(v, 4096));
  void *pv = dlpvalloc(1);
  EXPECT_TRUE(aligned(pv, 4096));
  EXPECT_GE(dlmalloc_usable_size(pv), 4096u);
  blocks.push_back(v);
  blocks.push_back(pv);
  for (void *p : blocks) dlfree(p);
  EXPECT_EQ(dlmalloc_used_bytes(), 0u);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
}

TEST_F(Heap, IndependentBlocksAreFreedOneByOne) {
  // Dirty memory first, so that zeroing has something to do.
  void *dirty = dlmalloc(8192);
  std::memset(dirty, 0xEE, 8192);
  // Holds the dirty chunk apart from top, so that its memory is there to be carved up.
  void *guard = dlmalloc(16);
  dlfree(dirty);
  void *given_cal[3];
  ASSERT_EQ(dlindependent_calloc(3, 40, given_cal), given_cal);
  for (void *e : given_cal) {
    auto *b = static_cast<unsigned char *>(e);
    ASSERT_TRUE(std::all_of(b, b + dlmalloc_usable_size(b), [](unsigned char c) { return c == 0; }));
  }
  // With no array supplied, the allocator returns one of its own. That array is a separate block,
  // which is why it enters the model below and is freed like the elements.
  void **cal = dlindependent_calloc(50, 24, nullptr);
  ASSERT_NE(cal, nullptr);
  size_t comsizes[] = {0, 1, 17, 1000, 5000};
  void *given[5];
  void **com = dlindependent_comalloc(5, comsizes, given);
  ASSERT_EQ(com, given);

  // The guard has size 0 here, so no contents are compared, but its chunk still counts in the used
  // bytes.
  std::vector<Block> live{{guard, 0, 0, 0}};
  for (void *e : given_cal) live.push_back({e, 40, 0, 0});
  for (size_t i = 0; i < 50; i++) {
    auto *b = static_cast<unsigned char *>(cal[i]);
    ASSERT_TRUE(aligned(b, 16));
    ASSERT_GE(dlmalloc_usable_size(b), 24u);
    ASSERT_TRUE(std::all_of(b, b + 24, [](unsigned char c) { return c == 0; }));
    if (i) { ASSERT_LE(static_cast<char *>(cal[i - 1]) + dlmalloc_usable_size(cal[i - 1]), cal[i]); }
    live.push_back({b, 24, 0, static_cast<uint32_t>(i)});
  }
  live.push_back({cal, 50 * sizeof(void *), 0, 0});
  for (size_t i = 0; i < 5; i++) {
    ASSERT_GE(dlmalloc_usable_size(com[i]), comsizes[i]);
    live.push_back({com[i], comsizes[i], 0, 0});
  }
  for (Block &b : live) {
    // Seeds follow the final position in the vector. Filling waits until here because it destroys
    // the zeros checked above.
    b.seed = static_cast<uint32_t>(&b - live.data()) + 100;
    fill(b.p, b.size, b.seed);
  }
  ASSERT_NO_FATAL_FAILURE(expect_consistent(live, "carved"));

  std::mt19937 rng(9);
  std::shuffle(live.begin(), live.end(), rng);
  while (!live.empty()) {
    Block b = live.back();
    live.pop_back();
    ASSERT_EQ(mismatch(b.p, b.size, b.seed), SIZE_MAX);
    dlfree(b.p);
    ASSERT_NO_FATAL_FAILURE(expect_consistent(live, "freeing"));
  }

  // Empty and impossible requests.
  void *keep[1];
  // With no elements the caller's array comes back and nothing is allocated, as the zero used
  // bytes at the end confirm. Without an array the call returns a block that has to be freed.
  EXPECT_EQ(dlindependent_calloc(0, 8, keep), keep);
  void **none = dlindependent_calloc(0, 8, nullptr);
  EXPECT_NE(none, nullptr);
  dlfree(none);
  EXPECT_EQ(dlindependent_calloc(SIZE_MAX / 8, 16, nullptr), nullptr);
  EXPECT_EQ(dlindependent_calloc(4, SIZE_MAX / 2, keep), nullptr);
  // Three quarters of the address space do not wrap when summed, so this must be refused for its
  // size, not by the overflow check.
  size_t huge[] = {SIZE_MAX / 4, SIZE_MAX / 4, SIZE_MAX / 4};
  EXPECT_EQ(dlindependent_comalloc(3, huge, nullptr), nullptr);
  EXPECT_EQ(dlmalloc_used_bytes(), 0u);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
}

// ---- damage -----------------------------------------------------------------------

TEST_F(Heap, CheckFindsDamagedTagsAndLinks) {
  auto *a = static_cast<char *>(dlmalloc(24));
  auto *b = static_cast<char *>(dlmalloc(24));
  void *guard = dlmalloc(24);
  ASSERT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
  // An overrun of a reaches b's head.
  size_t saved;
  // 24 bytes fill a minimal chunk completely, so the first byte past `a` is already the head word
  // of `b`.
  char *head = a + dlmalloc_usable_size(a);
  std::memcpy(&saved, head, sizeof saved);
  std::memset(head, 0x41, sizeof saved);
  EXPECT_NE(dlmalloc_check(), DLMALLOC_CHECK_OK);
  std::memcpy(head, &saved, sizeof saved);
  ASSERT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
  // A write after free hits the free list link.
  dlfree(b);
  void *link;
  std::memcpy(&link, b, sizeof link);
  void *bogus = a;
  std::memcpy(b, &bogus, sizeof bogus);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_BIN);
  // The link has to be whole again before `a` is freed, since merging with `b` unlinks it from its
  // list.
  std::memcpy(b, &link, sizeof link);
  EXPECT_EQ(dlmalloc_check(), DLMALLOC_CHECK_OK);
  dlfree(a);
  dlfree(guard);
}

TEST_F(Heap, BadFreesStopTheProcess) {
  // In this style the death test's child runs the binary afresh instead of continuing from a fork.
  // The empty patterns below accept whatever the child prints, so only its death is tested.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int on_stack = 0;
  EXPECT_DEATH(
      {
        void *p = dlmalloc(64);
        dlmalloc(64);
        dlfree(p);
        dlfree(p);
      },
      "");
  EXPECT_DEATH(
      {
        void *a = dlmalloc(64);
        void *b = dlmalloc(64);
        dlfree(b);
        dlfree(a);  // both are part of top now
        dlfree(b);
      },
      "");
  // The pointer is still 16-byte aligned, so an alignment test alone would not reject it.
  EXPECT_DEATH(dlfree(static_cast<char *>(dlmalloc(64)) + 16), "");
  EXPECT_DEATH(dlfree(&on_stack), "");
  EXPECT_DEATH(
      {
        void *p = dlmalloc(200);
        dlmalloc(16);
        dlfree(p);
        dlrealloc(p, 10);
      },
      "");
}

TEST_F(Heap, StatsReportThroughTheCallback) {
  void *p = dlmalloc(1000);
  // Static because the callback is a plain function pointer, so the lambda cannot capture. It is
  // cleared first since it outlives one run of the test.
  static std::vector<std::string> lines;
  lines.clear();
  dlmalloc_stats([](const char *line) { lines.emplace_back(line); });
  ASSERT_EQ(lines.size(), 5u);
  auto value = [](const std::string &l) { return std::stoull(l.substr(l.find('=') + 1)); };
  EXPECT_EQ(lines[0].rfind("max system bytes = ", 0), 0u);
  EXPECT_EQ(value(lines[0]), dlmalloc_max_footprint());
  EXPECT_EQ(value(lines[1]), dlmalloc_footprint());
  EXPECT_EQ(value(lines[2]), dlmalloc_used_bytes());
  EXPECT_EQ(value(lines[4]), 1u);
  dlfree(p);
}

}  // namespace
