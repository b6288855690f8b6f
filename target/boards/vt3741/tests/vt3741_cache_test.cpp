// The cache preload on the unit's local RAM: the range is clipped to the local RAM and to the
// L2 cache's size, counted in whole words, and what it loaded replaces the model's range.
#include <gtest/gtest.h>

#include "vt3741.h"

namespace {

TEST(Vt3741Cache, PreloadClipsToLocalRamAndTheCacheSize) {
  const uint32_t local = vt3741_cfg_section->local_ram_size, l2 = vt3741_cfg_section->l2_cache_size;
  ASSERT_LT(l2, local - 0x500000u);
  struct Row {
    uint32_t start, length, end;
    bool loads;
  } rows[] = {
      {0, 0xFFFFFFFFu, l2, true},              // the start-up's load: as much as the cache takes
      {0x500000u, 5, 0x500004u, true},         // whole words only
      {0x500000u, 0, 0x500000u, true},         // nothing
      {0x500000u, 3 * l2, 0x500000u + l2, true},
      {local - 6, 100, local - 2, true},       // up to the end of local RAM
      {local, 8, local, false},                // outside local RAM: untouched
      {0xFFFFFFF0u, 0x20, 0xFFFFFFF0u, false}, // the sum would wrap: outside all the same
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.start << "+" << r.length);
    const uint32_t before = vt3741_cache_preloads, start = vt3741_cache_start, end = vt3741_cache_end;
    EXPECT_EQ(vt3741_cache_load(r.start, r.length), r.end);
    EXPECT_EQ(vt3741_cache_preloads, before + (r.loads ? 1u : 0u));
    EXPECT_EQ(vt3741_cache_start, r.loads ? r.start : start);
    EXPECT_EQ(vt3741_cache_end, r.loads ? r.end : end);
  }
}

}  // namespace
