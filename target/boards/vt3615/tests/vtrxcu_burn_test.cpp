// Burning a unit's application and boot firmware: the blocks that reach the unit's flash
// store, the refused images, the unit's late or erroneous answers.
#include "vtrxcu_fixture.hpp"

namespace {

using rxcu::kBase;
using rxcu::Units;

// One program segment of a test image: the load address that goes into its program header, and the
// contents. The file size in that header is taken from the vector's length.
struct Seg {
  uint32_t vaddr;
  std::vector<uint8_t> bytes;
};

// Writes the most significant byte first, as the big-endian image needs: for k = 0 the shift is
// 24, for k = 3 it is 0. The vector must already hold at + 4 bytes, since nothing here makes it
// grow.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int k = 0; k < 4; ++k) v[at + k] = static_cast<uint8_t>(x >> (24 - 8 * k));
}
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x >> 8);
  v[at + 1] = static_cast<uint8_t>(x);
}

// An image block: the ELF file's length, then a big-endian ELF32 file with one program
// header per segment (phnum may claim more than there are).
std::vector<uint8_t> image(const std::vector<Seg>& segs, int phnum = -1) {
  // The header table starts right after the 52-byte ELF header and the data follows the 32-byte
  // entries. One segment of 8 bytes gives data = 84 and a file of 92 bytes, in a vector of 96 with
  // the length word.
  const size_t ph = 52, data = ph + 32 * segs.size();
  size_t size = data;
  for (const Seg& s : segs) size += s.bytes.size();
  std::vector<uint8_t> v(4 + size, 0);
  // File offsets start after the length word, so a file offset becomes a vector index by adding 4.
  // The offsets stored in the headers leave these 4 bytes out.
  const size_t e = 4;
  put32(v, 0, static_cast<uint32_t>(size));
  // The ELF identification: the magic, then class 1 for 32-bit, data 2 for big-endian and version
  // 1. The refused images below change single bytes of it.
  v[e] = 0x7F, v[e + 1] = 'E', v[e + 2] = 'L', v[e + 3] = 'F', v[e + 4] = 1, v[e + 5] = 2, v[e + 6] = 1;
  put32(v, e + 0x1C, static_cast<uint32_t>(ph));
  put16(v, e + 0x2A, 32);
  // A negative phnum means the true count. Another value is written as given while the table keeps
  // its real size, so the header can promise entries that lie past the end of the file.
  put16(v, e + 0x2C, static_cast<uint16_t>(phnum < 0 ? segs.size() : static_cast<size_t>(phnum)));
  size_t at = data;
  for (size_t i = 0; i < segs.size(); ++i) {
    const size_t h = e + ph + 32 * i;
    put32(v, h, 1);
    put32(v, h + 4, static_cast<uint32_t>(at));
    put32(v, h + 8, segs[i].vaddr);
    put32(v, h + 16, static_cast<uint32_t>(segs[i].bytes.size()));
    std::copy(segs[i].bytes.begin(), segs[i].bytes.end(), v.begin() + static_cast<long>(e + at));
    at += segs[i].bytes.size();
  }
  return v;
}

// The step of 7 gives 256 different values before the pattern repeats. Two full 512-byte blocks of
// one segment therefore hold equal bytes, and only their logged addresses and numbers tell them
// apart.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i);
  return v;
}

class Burn : public Units {
 protected:
  // The image in board memory (the heap is), handed by its board address.
  int appl(const std::vector<uint8_t>& img) {
    // The burn gets a bare 32-bit address, so the copy lives in the fixture and stays valid until
    // the next call replaces it.
    held = img;
    return run([&] { vtrxcu_appl_burn(kBase, 1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(held.data()))); });
  }
  std::vector<uint8_t> held;
};

// Segment a is cut into 512 + 512 + 276 = 1300 bytes at 0x10000, 0x10200 and 0x10400. Segment b
// starts a block of its own at 0x10600, while the block numbers run on from 1 to 4 across both
// segments.
TEST_F(Burn, SegmentsReachTheUnitInAcknowledgedBlocksAndItRunsAgain) {
  power_up();
  const Seg a{0x10000, bytes(1300, 1)}, b{0x10600, bytes(6, 9)};
  EXPECT_EQ(appl(image({a, b})), -1);
  EXPECT_EQ(text_of(14338), "(0x50) BFW Burn: application update finished for channel 1") << last_text();
  const sim_rendix& u = unit[0];
  ASSERT_EQ(u.block_count, 4u);
  const uint32_t lengths[] = {512, 512, 276, 6}, addresses[] = {0x10000, 0x10200, 0x10400, 0x10600};
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(u.blocks[k].length, lengths[k]) << k;
    EXPECT_EQ(u.blocks[k].address, addresses[k]) << k;
    EXPECT_EQ(u.blocks[k].number, k + 1) << k;
  }
  // The 6-byte block went out as four words, the last a zero pad.
  EXPECT_EQ(words[0][3], 0u);
  // The window still holds the last block. Bytes 4 and 5 of b are 37 and 44, so the third word is
  // 0x252C, high byte first.
  EXPECT_EQ(words[0][2], static_cast<uint32_t>(b.bytes[4] << 8 | b.bytes[5]));
  EXPECT_EQ(std::vector<uint8_t>(u.flash, u.flash + 1300), a.bytes);
  EXPECT_EQ(std::vector<uint8_t>(u.flash + 0x600, u.flash + 0x606), b.bytes);
  // One restart into burn mode, then the unit is back in its application with the run flag set. A
  // burn that left the unit in burn mode would fail here.
  EXPECT_EQ(u.restarts[SIM_RENDIX_BURN_MODE], 1u);
  EXPECT_EQ(u.mode, SIM_RENDIX_APPLICATION);
  EXPECT_EQ(words[0][VTRXCU_DPM_RUN_FLAG], 1u);
}

// Address faults give 30740: 0x3FFFFFF0 + 32 ends at 0x40000010, and 0xFFFFFF00 + 0x200 wraps to
// 0x100 in 32 bits. Misalignment and broken headers give 30741, as with 200 program headers, which
// would need 52 + 200 * 32 = 6452 bytes in a file of 92.
TEST_F(Burn, MalformedImagesSendNothing) {
  struct Row {
    const char* what;
    std::vector<uint8_t> img;
    int number;
  } rows[] = {
      {"at 0x3FFC", image({{0x3FFC, bytes(8, 1)}}), 30740},
      {"beyond 0x40000000", image({{0x3FFFFFF0, bytes(32, 1)}}), 30740},
      {"wrapping", image({{0xFFFFFF00u, bytes(0x200, 1)}}), 30740},
      {"unaligned", image({{0x10002, bytes(8, 1)}}), 30741},
      {"phnum past the image", image({{0x10000, bytes(8, 1)}}, 200), 30741},
      {"no ELF", std::vector<uint8_t>(64, 0), 30741},
      {"64-bit class", image({{0x10000, bytes(8, 1)}}), 30741},
      {"little-endian", image({{0x10000, bytes(8, 1)}}), 30741},
      {"segment past the image", image({{0x10000, bytes(8, 1)}}), 30741},
  };
  // The low byte of the length word: 60 is what remains of the 64 bytes after that word, so the
  // length is right and the absent ELF magic is the reason for the refusal.
  rows[5].img[3] = 60;
  rows[6].img[4 + 4] = 2;
  rows[7].img[4 + 5] = 1;
  // The low byte of the big-endian size field. The data starts at file offset 84, so 64 bytes
  // would end at 148 in a file of 92.
  rows[8].img[4 + 52 + 19] = 0x40;  // p_filesz 0x40 of 8 bytes held
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets a fresh unit and message list. The test framework has already run SetUp once
    // and runs TearDown once more after the body, so both must bear being repeated.
    SetUp();
    power_up();
    EXPECT_EQ(appl(r.img), -1);
    EXPECT_TRUE(has(r.number)) << last_text();
    EXPECT_FALSE(has(14338));
    EXPECT_EQ(unit[0].block_count, 0u);
    EXPECT_EQ(unit[0].restarts[SIM_RENDIX_BURN_MODE], 0u);  // the unit left as it was
    TearDown();
  }
}

TEST_F(Burn, TheUnitsLateOrErroneousAnswers) {
  struct Row {
    const char* what;
    std::function<void(sim_rendix_desc&)> knob;
    int number;
  } rows[] = {
      {"CRC of the application", [](sim_rendix_desc& d) { d.crc_error = 8; }, 30773},
      {"block 2 never acknowledged", [](sim_rendix_desc& d) { d.late_block = 2; }, 30768},
      {"old burn protocol", [](sim_rendix_desc& d) { d.burn_version = 0x0009; }, 30738},
      {"never runs again", [](sim_rendix_desc& d) { d.no_run_flag = 1; }, 30758},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    // Reading the clock moves simulated time on, so waiting loops reach their limits without real
    // delay. The fault is put into the description before power_up, which starts the unit from it.
    sim_clock_set_read_increment(2000000);
    r.knob(desc[0]);
    power_up();
    const double t0 = ts_time_read();
    // 1100 bytes make three blocks of 512, 512 and 76, so the unacknowledged block 2 lies in the
    // middle of the transfer.
    EXPECT_EQ(appl(image({{0x10000, bytes(1100, 3)}})), -1);
    EXPECT_TRUE(has(r.number)) << last_text();
    EXPECT_FALSE(has(14338));
    // The wait for the run flag must last at least 12 seconds of simulated time before the burn
    // gives up.
    if (r.number == 30758) { EXPECT_GE(ts_time_read() - t0, 12.0); }
    TearDown();
  }
  // No connection at the start: an information, and nothing else happens.
  SetUp();
  sim_clock_set_read_increment(2000000);
  sim_vt6421_link_set(rxcu::kSlot, 1, 0);
  power_up();
  EXPECT_EQ(appl(image({{0x10000, bytes(8, 3)}})), -1);
  ASSERT_TRUE(has(30758));
  // The same number 30758 is expected above when the unit does not run again. Here its kind must
  // be information, so the messages are searched for the number instead of taking the last one.
  for (unsigned i = 0; i < vt6421_svc_msg_count(); ++i)
    if (vt6421_svc_msg_get(i)->number == 30758) { EXPECT_EQ(vt6421_svc_msg_get(i)->kind, VT6421_MSG_INFO); }
  EXPECT_EQ(unit[0].restarts[SIM_RENDIX_BURN_MODE], 0u);
}

TEST_F(Burn, TheBlockCounterRollsOverAfter65535) {
  power_up();
  // 65535 is the largest count the 16-bit phnum field can carry. The 65534 segments of one block
  // plus the last segment's two blocks make 65536 blocks.
  std::vector<Seg> segs(65535, Seg{0x10000, bytes(4, 5)});
  segs.back() = Seg{0x20000, bytes(1024, 6)};  // two blocks: 65535 and then 0
  EXPECT_EQ(appl(image(segs)), -1);
  EXPECT_TRUE(has(14338)) << last_text();
  const sim_rendix& u = unit[0];
  ASSERT_EQ(u.block_count, 65536u);
  // The log is a ring, so the running index is reduced by its size. Index i carries number i + 1
  // in 16 bits: 65534 gives 65535, and 65535 gives 0.
  EXPECT_EQ(u.blocks[(65534u) % SIM_RENDIX_LOG].number, 65535u);
  EXPECT_EQ(u.blocks[(65535u) % SIM_RENDIX_LOG].number, 0u);
}

TEST_F(Burn, BootFirmwareGoesThroughTheBurnApplicationInTheDpm) {
  power_up();
  // The configuration section is shared with other tests, so both values are put back at the end.
  const uint32_t saved = vt3615_cfg_section->memptr_hostmem_start, saved_size = vt3615_cfg_section->hostmem_size;
  vt3615_cfg_section->memptr_hostmem_start = 0;  // host window = board address + 0x30000000
  vt3615_cfg_section->hostmem_size = ZPR_VT3615_CFG;
  const std::vector<uint8_t> bfw = image({{0x0, bytes(700, 2)}}), app = image({{0x100, bytes(64, 4)}});
  auto window = [](const std::vector<uint8_t>& v) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v.data())) + 0x30000000u;
  };
  EXPECT_EQ(run([&] { vtrxcu_bfw_burn(kBase, 1, window(bfw), window(app)); }), -1);
  EXPECT_EQ(text_of(14339), "(0x50) BFW Burn: bootfirmware update finished for channel 1") << last_text();
  const sim_rendix& u = unit[0];
  EXPECT_EQ(u.restarts[SIM_RENDIX_DPM_PROGRAM], 1u);
  ASSERT_EQ(u.block_count, 2u);
  EXPECT_EQ(u.blocks[0].dpm_word, 0x3800u);
  EXPECT_EQ(u.blocks[1].length, 188u);
  const std::vector<uint8_t> loaded = bytes(64, 4);
  // The window is indexed in 16-bit words, so byte address 0x100 is index 0x80. The first two
  // bytes, 4 and 11, make 0x040B.
  EXPECT_EQ(words[0][0x80], static_cast<uint32_t>(loaded[0] << 8 | loaded[1]));  // at 0x100 of the DPM

  vt6421_svc_msg_clear();
  // This address lies 16 bytes below the start of the host window at 0x30000000.
  EXPECT_EQ(run([&] { vtrxcu_bfw_burn(kBase, 1, 0x2FFFFFF0u, window(app)); }), -1);
  EXPECT_TRUE(has(30757)) << last_text();
  // The segment runs from 0x6F00 to 0x7100 and so crosses byte 0x7000, which is word 0x3800, the
  // place expected above for the first block.
  const std::vector<uint8_t> high = image({{0x6F00, bytes(0x200, 1)}});
  EXPECT_EQ(run([&] { vtrxcu_bfw_burn(kBase, 1, window(bfw), window(high)); }), -1);
  EXPECT_TRUE(has(30756)) << last_text();
  const std::vector<uint8_t> unaligned = image({{0x2, bytes(16, 1)}});
  // 30757 was already reported further up, so the list must be emptied for the next check to mean
  // anything. The block count is compared with its earlier value because the successful burn left
  // it at 2.
  vt6421_svc_msg_clear();
  const uint32_t blocks = unit[0].block_count;
  EXPECT_EQ(run([&] { vtrxcu_bfw_burn(kBase, 1, window(unaligned), window(app)); }), -1);
  EXPECT_TRUE(has(30757)) << last_text();
  EXPECT_EQ(unit[0].block_count, blocks);
  vt3615_cfg_section->memptr_hostmem_start = saved, vt3615_cfg_section->hostmem_size = saved_size;
}

// An image block is read only as far as memory holds it: outside board memory, or with a
// length word that runs past the host window, it is refused before anything reaches the
// unit (instead of ending the board process).
TEST_F(Burn, ImagesBeyondMemoryAreRefused) {
  auto* c = vt3615_cfg_section;
  const uint32_t saved = c->memptr_hostmem_start, saved_size = c->hostmem_size;
  const std::vector<uint8_t> app = image({{0x100, bytes(64, 4)}});
  std::vector<uint8_t> longer = app;
  put32(longer, 0, 0x8000);  // more than the window holds after it
  // The window begins at the image itself and is exactly as long, 4 + 52 + 32 + 64 = 152 bytes.
  // Offset 0 is thus a good image, and each refused address is wrong for a single reason.
  c->memptr_hostmem_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(app.data()));
  c->hostmem_size = static_cast<uint32_t>(app.size());
  const uint32_t window = 0x30000000u;
  struct Row {
    const char* what;
    std::function<void()> burn;
    int number;
  } rows[] = {
      {"application below board memory", [] { vtrxcu_appl_burn(kBase, 1, 0x00100000u); }, 30741},
      {"application above board memory", [] { vtrxcu_appl_burn(kBase, 1, 0x0FFFFF00u); }, 30741},
      {"boot firmware past the window", [&] { vtrxcu_bfw_burn(kBase, 1, window + 0x0FFFFF00u, window); }, 30757},
      {"burn application past the window", [&] { vtrxcu_bfw_burn(kBase, 1, window, window + 0x7FF0000u); }, 30757},
      {"length past the window",
       [&] {
         // The window moves to the longer image only when this row runs. The row must stay last,
         // because the rows before it need the window on the good image. Both images have the same
         // size, so hostmem_size still fits.
         c->memptr_hostmem_start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(longer.data()));
         vtrxcu_bfw_burn(kBase, 1, window, window);
       },
       30757},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    power_up();
    EXPECT_EQ(run(r.burn), -1);
    EXPECT_TRUE(has(r.number)) << last_text();
    EXPECT_EQ(unit[0].block_count, 0u);
    TearDown();
  }
  c->memptr_hostmem_start = saved, c->hostmem_size = saved_size;
}

}  // namespace
