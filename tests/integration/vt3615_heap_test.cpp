// The heap library on the VT3615's model image (smd_3615_sl), as a host sees it: entry
// 4403 below the board library's root with the heap behind the program as its information
// block, and the statistics a host asks for by writing 2 into the entry's user word, which
// the frame's background loop computes and answers with 1.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "vt3615_board.hpp"

namespace {

using namespace vt3615test;

// Registry entries at configuration offsets from the header at 0x458: id, next sibling
// (+24), first child (+28), user word (+36), data block (+40) and its size (+44).
constexpr std::uint32_t kRegistry = 0x458, kNext = 24, kChild = 28, kUser = 36, kData = 40, kSize = 44;

// The configuration offset of the entry with `id` among the siblings from `first`, 0 when none.
std::uint32_t among(const Vt3615Board& b, std::uint32_t first, std::uint32_t id) {
  for (std::uint32_t off = first, n = 0; off && n < 256; ++n, off = b.cfg(off + kNext))
    if (b.cfg(off) == id) return off;
  return 0;
}

TEST(Vt3615Heap, TheHeapLibraryAnswersTheHostsStatisticsRequest) {
  auto b = std::make_unique<Vt3615Board>("heap", std::vector<std::string>{"restarts = 0", "firmware_version = 0x0205000F"});
  ASSERT_TRUE(within([&] { return b->mapped() && b->at("pMbi_TIMERA_TState") != 0; }, 30s)) << b->log();
  const std::uint32_t root = among(*b, b->cfg(kRegistry + 0x14), 4354);
  ASSERT_NE(root, 0u) << b->log();
  const std::uint32_t entry = among(*b, b->cfg(root + kChild), 4403);
  ASSERT_NE(entry, 0u) << "the heap library below the root";
  ASSERT_EQ(b->cfg(entry + kSize), 24u);
  const std::uint32_t info = b->cfg(entry + kData);
  ASSERT_NE(info, 0u);
  EXPECT_EQ(b->cfg(entry + kUser), 1u) << "idle";

  b->cfg(entry + kUser) = 2u;
  b->ring();
  ASSERT_TRUE(within([&] { return b->cfg(entry + kUser) == 1u; }, 20s)) << b->log();
  const std::uint32_t used = b->cfg(info), remaining = b->cfg(info + 4), start = b->cfg(info + 8),
                      end = b->cfg(info + 12), brk = b->cfg(info + 16), peak = b->cfg(info + 20);
  EXPECT_GT(used, 0u);
  EXPECT_GE(peak, used) << "the footprint holds what is in use";
  EXPECT_EQ(start, b->at("_HEAP_START"));
  EXPECT_EQ(end, b->at("_HEAP_END"));
  EXPECT_LT(start, brk);
  EXPECT_LE(brk, end);
  EXPECT_EQ(brk, b->at("_HEAP")) << "the break kept current as the heap grew";
  EXPECT_EQ(remaining, end - brk);

  // A second request is answered as well: the hook stays in the loop.
  b->cfg(info) = 0u;
  b->cfg(entry + kUser) = 2u;
  b->ring();
  ASSERT_TRUE(within([&] { return b->cfg(entry + kUser) == 1u; }, 20s)) << b->log();
  EXPECT_GT(b->cfg(info), 0u);

  ASSERT_TRUE(b->stop()) << b->log();
  ASSERT_TRUE(b->exited(20s));
  EXPECT_EQ(b->code(), 0) << b->log();
}

}  // namespace
