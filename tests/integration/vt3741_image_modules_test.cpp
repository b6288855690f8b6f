// What the unit's model image carries beside the model: its registry, read by the host,
// names the modules the board initialisation started in their order (the CAN driver's
// master/slave channels and ring buffers among them), and the flash
// management it started works on the unit's chips, whose file outlives the process: a
// block that a power loss left half written is released by the next start, on the file.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "vt3741_unit.hpp"

namespace {

using namespace vt3741_it;

constexpr std::uint32_t kFlashBase = 0x02000000u, kManaged = 0x02200000u, kBlock = 0x40000u, kBlocks = 54;
constexpr std::uint32_t kFlashSize = 0x01000000u;

struct Entry {
  std::int32_t id;
  std::uint32_t status;
  std::string name;
};
// The registry in registration order, walked from the section's header.
std::vector<Entry> registry(const Vt3741Unit& u) {
  std::vector<Entry> out;
  std::uint32_t off = u.cfg_word(0x040);
  for (int n = 0; off && n < 200; ++n) {
    const std::uint32_t at = ZPR_VT3741_CFG + off;
    char name[33] = {};
    for (int i = 0; i < 32; i += 4) {
      const std::uint32_t w = u.word(at + 0x38 + i);
      std::memcpy(name + i, &w, 4);
    }
    out.push_back({static_cast<std::int32_t>(u.word(at)), u.word(at + 4), name});
    off = u.word(at + 0x20);
  }
  return out;
}

std::vector<char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct ImageModules : testing::Test {
  static void SetUpTestSuite() { Vt3741Unit::image = ZPR_SMD_3741_IMAGE; }
  void TearDown() override { std::remove(file.c_str()); }
  static bool up(const Vt3741Unit& u) {
    return within([&] { return u.mapped() && u.at("pMbi_TIMERA_TState") != 0; }, 30s);
  }
  std::string file = "/tmp/zpr_v41img" + std::to_string(getpid()) + ".img";
};

TEST_F(ImageModules, TheRegistryNamesTheStartedModulesInTheirOrder) {
  Vt3741Unit u("regs", "", "", {}, {"ZPR_VT3741_FLASH=" + file});
  ASSERT_TRUE(up(u)) << u.log();
  const auto r = registry(u);
  // board library, heap library, multi-client ring buffers, flight recorder, non-volatile
  // data, master/slave channels, the two sub-interrupt modules, flash management, ECU
  // interface, serial communication, exception handling; the frame's entry after them
  const std::vector<std::pair<std::int32_t, const char*>> wanted = {
      {4357, "Torlib3741"},
      {4403, "Malloc Library"},
      {4391, "Multi Client Ringbuffer"},
      {4612, "Flight Recorder"},
      {4388, "Non-volatile Data Module"},
      {4373, "Master-Slv Communication Module"},
      {4370, nullptr},
      {4386, nullptr},
      {4387, nullptr},
      {4617, nullptr},
      {4393, "Serial Communication Module"},
      {0x120D, "PPC Exception Handling Module"},
      {32771, "MBI3741"}};
  std::vector<std::int32_t> seen;
  for (const auto& e : r) seen.push_back(e.id);
  size_t from = 0;
  for (const auto& [id, name] : wanted) {
    const auto at = std::find_if(r.begin() + static_cast<long>(from), r.end(), [&](const Entry& e) { return e.id == id; });
    ASSERT_NE(at, r.end()) << id << " missing or out of order in " << testing::PrintToString(seen);
    if (name) {
      EXPECT_EQ(at->name, name);
    }
    if (id != 4612 && id != 4388) {
      EXPECT_EQ(at->status, 1u) << id << " not ready";
    }
    from = static_cast<size_t>(at - r.begin()) + 1;
  }
  EXPECT_EQ(u.at("vt3741_flash_handle"), kBlocks) << "the management's blocks on the unit's chips";
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
  EXPECT_EQ(u.code(), 0) << u.log();
}

// The heap library's statistics as a host asks for them: 2 into the entry's user word, the
// frame's background loop fills the block and answers 1.
TEST_F(ImageModules, TheHeapLibraryAnswersTheHostsStatisticsRequest) {
  Vt3741Unit u("heap", "", "", {}, {"ZPR_VT3741_FLASH=" + file});
  ASSERT_TRUE(up(u)) << u.log();
  std::uint32_t entry = 0;
  for (std::uint32_t off = u.cfg_word(0x040), n = 0; off && n < 200 && !entry; ++n, off = u.word(ZPR_VT3741_CFG + off + 0x20))
    if (u.word(ZPR_VT3741_CFG + off) == 4403u) entry = ZPR_VT3741_CFG + off;
  ASSERT_NE(entry, 0u);
  const std::uint32_t info = ZPR_VT3741_CFG + u.word(entry + 0x28);
  ASSERT_EQ(u.word(entry + 0x2C), 24u);
  EXPECT_EQ(u.word(entry + 0x24), 1u) << "idle";
  u.word(entry + 0x24) = 2u;
  ASSERT_TRUE(within([&] { return u.word(entry + 0x24) == 1u; }, 20s)) << u.log();
  const std::uint32_t used = u.word(info), remaining = u.word(info + 4), start = u.word(info + 8),
                      end = u.word(info + 12), brk = u.word(info + 16), peak = u.word(info + 20);
  EXPECT_GT(used, 0u);
  EXPECT_GE(peak, used) << "the footprint holds what is in use";
  EXPECT_LT(start, brk);
  EXPECT_EQ(remaining, end - brk) << "the break kept current as the heap grew";
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
}

TEST_F(ImageModules, AHalfWrittenBlockIsReleasedOnTheFileByTheNextStart) {
  {
    Vt3741Unit u("fmt", "", "", {}, {"ZPR_VT3741_FLASH=" + file});
    ASSERT_TRUE(up(u)) << u.log();
    ASSERT_TRUE(u.stop()) << u.log();
    ASSERT_TRUE(u.exited(20s));
  }
  auto flash = read_file(file);
  ASSERT_EQ(flash.size(), kFlashSize);
  const std::uint32_t block = kManaged + 10 * kBlock - kFlashBase;
  const std::vector<char> free_block(flash.begin() + block, flash.begin() + block + kBlock);
  {
    // a header begun and never finished: neither a tag nor a valid mark
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(block);
    const char junk[64] = {0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78};
    out.write(junk, sizeof junk);
  }
  // The release erases the block during the start, with interrupts off and no host steps:
  // the erase has to end in board time on the stepped clock too.
  Vt3741Unit u("scan", "", "", {}, {"ZPR_VT3741_FLASH=" + file});
  ASSERT_TRUE(up(u)) << u.log();
  EXPECT_EQ(u.at("vt3741_flash_handle", 1), kBlocks) << "every block free once the half-written one is released";
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
  flash = read_file(file);
  ASSERT_EQ(flash.size(), kFlashSize);
  EXPECT_TRUE(std::equal(free_block.begin(), free_block.end(), flash.begin() + block))
      << "the block is free again on the file";
}

}  // namespace
