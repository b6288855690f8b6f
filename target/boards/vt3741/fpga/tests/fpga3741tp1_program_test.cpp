// Programming the module flash and the FPGA from plain and packed bitstreams.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "fpga3741_fixture.hpp"
#include "vtcompress.h"

using namespace fpga3741_test;

namespace {

// Works out to 0x00120102, made of the same 0x12, 1 and 2 that the fixture's module reports as its
// framework and piggy-back identity.
constexpr uint32_t kFw = 0x12u << 16 | 0x01u << 8 | 0x02u;
// The module matches the second entry: CompatibilityChecks cuts the count to 1, leaving just 3,
// and is refused. The array is static because the program descriptor holds its bare address.
const uint32_t kHwIds[2] = {3, 7};

// Keeps a program descriptor together with the buffer it points into. The descriptor stores the
// address as a plain 32-bit number, so whoever replaces or resizes the stream has to set
// p.bitstream and p.bitstream_size again, as pack() does.
struct Program {
  fpga_tp1_program_struct p{};
  std::vector<uint8_t> stream;
  Program(std::vector<uint8_t> s, uint32_t flags) : stream(std::move(s)) {
    p.format_version = 2;
    p.format_subversion = 1;
    // The cast drops the upper half of a 64-bit pointer, so the test depends on a heap that lies
    // below 4 GiB.
    p.bitstream = (uint32_t)(uintptr_t)stream.data();
    p.bitstream_size = p.image_size = (uint32_t)stream.size();
    p.hw_ids = (uint32_t)(uintptr_t)kHwIds;
    p.hw_id_count = 2;
    p.header_word = FPGA3741_SYNC_WORD;
    p.flags = flags;
  }
  // Packs the stream; image_size stays the plain size.
  void pack() {
    // Room for the worst case first, then cut to the length the packer returns.
    std::vector<uint8_t> packed(VTCOMPRESS_PACKED_BOUND(stream.size()));
    packed.resize(vtcompress_pack(stream.data(), packed.data(), (uint32_t)stream.size()));
    // The unpacked bytes are kept because the flash has to end up holding them, not the packed
    // ones.
    plain = stream;
    stream = packed;
    p.bitstream = (uint32_t)(uintptr_t)stream.data();
    p.bitstream_size = (uint32_t)stream.size();
    p.flags |= FPGA_TP1_COMPRESS;
  }
  std::vector<uint8_t> plain;
};

// Bit k moves to bit 7 - k: 0x12 (0001 0010) becomes 0x48 (0100 1000).
uint8_t rev8(uint8_t b) {
  uint8_t r = 0;
  for (int k = 0; k < 8; ++k)
    if (b >> k & 1) r |= (uint8_t)(0x80 >> k);
  return r;
}

// The flash image as the module holds it: header high half first, every byte bit-reversed.
std::vector<uint8_t> flash_image(uint32_t header, const std::vector<uint8_t> &image, size_t size) {
  std::vector<uint8_t> f(size, 0xFF);
  for (size_t k = 0; k < size; ++k) {
    const size_t src = k;
    uint8_t b = 0xFF;
    // Shifts of 24, 16, 8 and 0 put the header's most significant byte at offset 0. Image byte 0
    // follows at offset 4, and what lies past the image stays 0xFF, which reversing does not
    // change.
    if (src < 4) b = (uint8_t)(header >> (24 - 8 * src));
    else if (src - 4 < image.size()) b = image[src - 4];
    f[k] = rev8(b);
  }
  return f;
}

std::vector<uint8_t> flash(unsigned slot, size_t n) {
  std::vector<uint8_t> f(n);
  // Shrinks to the count the model returns, so a short read fails a comparison by its length
  // instead of passing on filler zeros.
  f.resize(sim_fpga3741_flash(slot, 0, f.data(), (unsigned)n));
  return f;
}

unsigned port_writes(uint16_t value, uint32_t address) {
  unsigned n = 0;
  for (const auto &a : accesses())
    if (a.kind == SIM_VT3741_LOG_WRITE && a.address == address + FPGA3741_FLASH_PORT && a.value == value) ++n;
  return n;
}

// A copy of the stream that ends where an inaccessible page begins: a read past its end
// faults.
struct Guarded {
  uint8_t *base = nullptr;
  size_t span = 0;
  uint8_t *data = nullptr;
  explicit Guarded(const std::vector<uint8_t> &s) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // Whole pages for the data plus one to be locked. For 0x403 bytes and 4 KiB pages that is
    // 0x2000, and the data starts at base + 0xBFD so that its last byte is the last one before the
    // locked page.
    span = (s.size() + page - 1) / page * page + page;
    // MAP_32BIT keeps the address low enough for the descriptor's 32-bit bitstream field. If the
    // mapping fails, data stays null, which the user has to check.
    void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) return;
    base = (uint8_t *)p;
    mprotect(base + span - page, page, PROT_NONE);
    data = base + span - page - s.size();
    std::memcpy(data, s.data(), s.size());
  }
  ~Guarded() {
    if (base) munmap(base, span);
  }
};

}  // namespace

TEST(FpgaSwapBits, ReversesEachByte) {
  // Each byte is mirrored in place and the two are not exchanged: 0x8001 gives 0x0180 because 0x80
  // turns into 0x01 and 0x01 into 0x80. 0xA5C3 stays as it is, since both of its bytes are
  // symmetric.
  const uint16_t table[][2] = {{0x0001, 0x0080}, {0x0100, 0x8000}, {0x1234, 0x482C},
                               {0x00FF, 0x00FF}, {0xA5C3, 0xA5C3}, {0x8001, 0x0180}};
  for (const auto &row : table) EXPECT_EQ(fpga_tp1_program_swapbits(row[0]), row[1]) << std::hex << row[0];
}

TEST_F(FpgaModule, FlashHoldsHeaderThenImageBitReversedAndPadded) {
  Program pr(make_stream(0x400, "Flash App", 0x00ABCD, 0x12345678, kFw), FPGA_TP1_FLASH);
  fpga_tp1_program(address, &pr.p);
  ASSERT_EQ(exited, -1);
  // Header and image take 0x404 bytes; comparing 0x1000 also covers the 0xFF that must follow
  // them.
  EXPECT_EQ(flash(kSlot, 0x1000), flash_image(FPGA3741_SYNC_WORD, pr.stream, 0x1000));
  EXPECT_EQ(port_writes(FPGA3741_FL_WRITE_BUFFER, address), 2u);  // 4 + 0x400 bytes: two pieces
  EXPECT_EQ(sim_fpga3741_erases(kSlot), 1u);
  EXPECT_NE(find_msg(327), nullptr);
  EXPECT_EQ(state().loads, 0u);  // flash only: the running application stays
}

TEST_F(FpgaModule, EraseCoversImagePlus0x404Bytes) {
  // The two sides of a block limit: 0x1FBFC + 0x404 is exactly one block of 0x20000, and one byte
  // more needs a second block.
  for (uint32_t size : {0x20000u - 0x404u, 0x20000u - 0x403u}) {
    SCOPED_TRACE(size);
    SetUp();
    Program pr(make_stream(size, "Big", 1, 1, kFw), FPGA_TP1_FLASH);
    fpga_tp1_program(address, &pr.p);
    EXPECT_EQ(exited, -1);
    EXPECT_EQ(sim_fpga3741_erases(kSlot), size == 0x20000u - 0x404u ? 1u : 2u);
  }
}

TEST_F(FpgaModule, VerboseEraseReportsItsQuarters) {
  // With the extra 0x404 bytes the erase covers 0x80000, four blocks, so each finished block is a
  // quarter.
  Program pr(make_stream(0x80000 - 0x404, "Four blocks", 1, 1, kFw), FPGA_TP1_FLASH | FPGA_TP1_VERBOSE);
  fpga_tp1_program(address, &pr.p);
  EXPECT_EQ(exited, -1);
  EXPECT_EQ(sim_fpga3741_erases(kSlot), 4u);
  std::vector<std::string> erased;
  for (const auto &m : messages())
    if (m.number == 322) erased.push_back(m.text);
  const std::vector<std::string> want = {"fpga_tp1_flsh_erase (Module 2): 25 percent erased ...",
                                         "fpga_tp1_flsh_erase (Module 2): 50 percent erased ...",
                                         "fpga_tp1_flsh_erase (Module 2): 75 percent erased ..."};
  EXPECT_EQ(erased, want);  // an eighth of four blocks is no block's end
  ASSERT_NE(find_msg(309), nullptr);
  EXPECT_EQ(find_msg(309)->text, "fpga_tp1_program (Module 2): 50 percent programmed ...");
}

TEST_F(FpgaModule, StreamLargerThanTheFlashIsRefusedBeforeTheErase) {
  // The 4-byte header counts towards the limit: the first size fills the flash to its last byte,
  // the second is one byte too long.
  for (uint32_t size : {FPGA3741_FLASH_SIZE - 4u, FPGA3741_FLASH_SIZE - 3u}) {
    SCOPED_TRACE(size);
    SetUp();
    Program pr(make_stream(size, "Huge", 1, 1, kFw), FPGA_TP1_FLASH);
    fpga_tp1_program(address, &pr.p);
    const bool fits = size == FPGA3741_FLASH_SIZE - 4u;
    EXPECT_EQ(exited, fits ? -1 : 1);
    EXPECT_EQ(find_msg(320, 3) != nullptr, !fits);
    // For the size that fits, the usual extra 0x404 bytes would reach beyond the flash; the count
    // expected is still no more than the blocks there are.
    EXPECT_EQ(sim_fpga3741_erases(kSlot), fits ? FPGA3741_FLASH_BLOCKS : 0u);
    if (fits) { EXPECT_EQ(flash(kSlot, 8), flash_image(FPGA3741_SYNC_WORD, pr.stream, 8)); }
  }
}

TEST_F(FpgaModule, NoFlagsProgramsNothing) {
  // Verbose alone selects neither target. That is no error: the call returns normally and just
  // says what it left out.
  Program pr(make_stream(0x100, "X", 1, 1, kFw), FPGA_TP1_VERBOSE);
  fpga_tp1_program(address, &pr.p);
  EXPECT_EQ(exited, -1);
  ASSERT_NE(find_msg(328), nullptr);
  EXPECT_EQ(find_msg(328)->text, "fpga_tp1_program (Module 2): Programming of Flash not executed!");
  ASSERT_NE(find_msg(316), nullptr);
  EXPECT_EQ(find_msg(316)->text, "fpga_tp1_program (Module 2): No programming of FPGA selected!");
  EXPECT_EQ(find_msg(312)->text, "fpga_tp1_program (Module 2): Compress: 0; SRAM: 0; FLASH: 0");
  EXPECT_EQ(sim_fpga3741_erases(kSlot), 0u);
  EXPECT_EQ(state().loads, 0u);
}

TEST_F(FpgaModule, DirectLoadRunsTheNewApplicationAndUpdatesTheRegistry) {
  // 0x403 bytes: the last configuration word and the second flash piece are cut short, and
  // neither reads past the image.
  Program pr(make_stream(0x403, "Loaded Application", 0x000ABC, 0x12345678, 0x21030405u),
             FPGA_TP1_SRAM | FPGA_TP1_FLASH);
  // The guarded copy takes the place of the stream in the descriptor while pr.stream remains for
  // the comparison at the end. Reading even one byte past the image would fault.
  Guarded g(pr.stream);
  ASSERT_NE(g.data, nullptr);
  pr.p.bitstream = (uint32_t)(uintptr_t)g.data;
  // Brings the piggy-back family in line with the 0x21 in the stream's framework word.
  desc.pb_family = 0x21;
  reseat(desc);
  fpga_tp1_program(address, &pr.p);
  ASSERT_EQ(exited, -1);
  const sim_fpga3741_state s = state();
  EXPECT_EQ(s.loads, 1u);
  EXPECT_STREQ(s.name, "Loaded Application");
  EXPECT_EQ(s.id_high, 0x000ABCu);
  EXPECT_EQ(s.id_low, 0x12345678u);
  EXPECT_EQ(mine.module->status, 1u);
  // The version word is split byte by byte: 0x21030405 gives 0x21, 0x03, 0x04 and 0x05 from the
  // top down.
  EXPECT_EQ(mine.version->version_major, 0x21);
  EXPECT_EQ(mine.version->version_minor, 0x03);
  EXPECT_EQ(mine.version->version_sub, 0x04);
  EXPECT_EQ(mine.version->version_type, 0x05);
  EXPECT_EQ(record_name(), "Loaded Application");
  // The high word is printed with six digits and the low word with eight, 000ABC and then
  // 12345678.
  EXPECT_EQ(record_id(), "0x000ABC12345678");
  // The other module's entries are untouched.
  EXPECT_EQ(fw[0].module->status, 0u);
  EXPECT_EQ(fw[0].version->version_word, 0u);
  EXPECT_NE(find_msg(319), nullptr);
  EXPECT_EQ(flash(kSlot, 0x800), flash_image(FPGA3741_SYNC_WORD, pr.stream, 0x800));
}

TEST_F(FpgaModule, LoadFailingAtDoneLeavesNoApplication) {
  desc.load_fails = 1;
  reseat(desc);
  Program pr(make_stream(0x200, "Never", 1, 1, kFw), FPGA_TP1_SRAM);
  fpga_tp1_program(address, &pr.p);
  EXPECT_EQ(exited, 1);
  ASSERT_NE(find_msg(308, 3), nullptr);
  EXPECT_EQ(find_msg(308, 3)->text, "fpga_tp1_program (Module 2): Programming of FPGA failed!");
  // Status 1 marks a loaded application, 2 a failed load. Version, name and ID are reset with it,
  // so the registry does not go on naming an application that no longer runs.
  EXPECT_EQ(mine.module->status, 2u);
  EXPECT_EQ(mine.version->version_word, 0u);
  EXPECT_EQ(record_name(), "No FPGA application loaded.");
  EXPECT_EQ(record_id(), "0x00000000000000");
}

TEST_F(FpgaModule, StreamWithoutDescriptorLoadsNothing) {
  // A constant fill carries no application descriptor, so the load has to fail although the size
  // and the other descriptor fields are in order.
  std::vector<uint8_t> junk(0x100, 0x5A);
  Program pr(junk, FPGA_TP1_SRAM);
  fpga_tp1_program(address, &pr.p);
  EXPECT_EQ(exited, 1);
  EXPECT_NE(find_msg(308, 3), nullptr);
  EXPECT_EQ(state().status & FPGA3741_ST_NO_APPL, (uint32_t)FPGA3741_ST_NO_APPL);
}

TEST_F(FpgaModule, PackedWithFlashAndSramWritesOneImageTwice) {
  Program pr(make_stream(0x3000, "Packed Application", 7, 8, kFw), FPGA_TP1_FLASH | FPGA_TP1_SRAM);
  pr.pack();
  // Makes sure that packing really shrank the data; the flash comparison below then cannot pass by
  // having written the stream as it was handed over.
  ASSERT_LT(pr.stream.size(), pr.plain.size());
  fpga_tp1_program(address, &pr.p);
  ASSERT_EQ(exited, -1);
  EXPECT_EQ(flash(kSlot, 0x3400), flash_image(FPGA3741_SYNC_WORD, pr.plain, 0x3400));
  EXPECT_STREQ(state().name, "Packed Application");
  EXPECT_EQ(state().loads, 1u);
}

TEST_F(FpgaModule, BadPackedStreamsAreRefusedBeforeTheFlashIsTouched) {
  struct Case {
    const char *what;
    int change;
    int number;
  };
  const Case cases[] = {{"size above the bound", 0, 329}, {"unpacks to fewer bytes", 1, 330}, {"damaged", 2, 330}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Program pr(make_stream(0x1000, "P", 1, 1, kFw), FPGA_TP1_FLASH | FPGA_TP1_SRAM);
    pr.pack();
    // One above the bound: 0x1000 * 257 / 256 + 1 is 4113, and this claims 4114. The stream itself
    // is not extended, so the refusal has to come from the size.
    if (c.change == 0) pr.p.bitstream_size = pr.p.image_size * 257u / 256u + 2u;
    // The stream now unpacks to four bytes fewer than the descriptor promises.
    if (c.change == 1) pr.p.image_size += 4;
    if (c.change == 2) pr.p.bitstream_size -= 1;  // the last token cut off
    // Taken before the call, so that the comparison afterwards shows the flash unchanged whatever
    // it held.
    const std::vector<uint8_t> before = flash(kSlot, 0x2000);
    fpga_tp1_program(address, &pr.p);
    EXPECT_EQ(exited, 1);
    EXPECT_NE(find_msg(c.number, 3), nullptr);
    EXPECT_EQ(sim_fpga3741_erases(kSlot), 0u);
    EXPECT_EQ(flash(kSlot, 0x2000), before);
    EXPECT_EQ(state().loads, 0u);
  }
  // 16 MiB x 257 wraps in 32 bits to a bound of 0x10001: the bound is the true one, and this
  // stream is refused for the module flash it does not fit, not for the packing bound.
  SetUp();
  {
    // One byte more than the wrapped bound, so a 32-bit calculation would show up as report 329.
    std::vector<uint8_t> zeros(0x10002, 0);
    Program big(zeros, FPGA_TP1_COMPRESS);
    big.p.image_size = 0x01000000;
    fpga_tp1_program(address, &big.p);
    EXPECT_EQ(exited, 1);
    EXPECT_EQ(find_msg(329, 3), nullptr);
    EXPECT_NE(find_msg(320, 3), nullptr);
  }
  // The bound itself is accepted (it is checked, not the contents: this one unpacks short).
  SetUp();
  Program pr(make_stream(0x1000, "P", 1, 1, kFw), FPGA_TP1_VERBOSE);
  pr.pack();
  // Zeros fill the stream up to exactly 4113 bytes. Resizing may move the buffer, so address and
  // size are set again below.
  pr.stream.resize(pr.p.image_size * 257u / 256u + 1u, 0);
  pr.p.bitstream = (uint32_t)(uintptr_t)pr.stream.data();
  pr.p.bitstream_size = (uint32_t)pr.stream.size();
  fpga_tp1_program(address, &pr.p);
  EXPECT_EQ(find_msg(329, 3), nullptr);
}

// An image size the stream handed over cannot back is refused before a byte of the stream
// is read or memory is taken for it: a plain stream shorter than its image, and an image
// beyond the module flash, packed (no allocation of its size) or plain, with or without
// the flash chosen.
TEST_F(FpgaModule, ImageSizesTheStreamCannotBackAreRefusedBeforeItIsRead) {
  struct Case {
    const char *what;
    bool packed;
    uint32_t flags;
    uint32_t image_size; /* 0: the plain stream's size plus 1 MiB */
    int number;
  };
  const Case cases[] = {
      {"plain, shorter than its image", false, FPGA_TP1_FLASH | FPGA_TP1_SRAM, 0, 329},
      {"plain, shorter than its image, SRAM only", false, FPGA_TP1_SRAM, 0, 329},
      {"packed, 4 GiB less 256", true, FPGA_TP1_FLASH | FPGA_TP1_SRAM, 0xFFFFFF00u, 320},
      {"packed, beyond the flash, SRAM only", true, FPGA_TP1_SRAM, FPGA3741_FLASH_SIZE - 3u, 320},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Program pr(make_stream(0x1000, "P", 1, 1, kFw), c.flags);
    if (c.packed) pr.pack();
    // The plain case claims 0x1000 + 0x100000 = 0x101000 bytes, which the 2 MiB flash could hold;
    // the refusal is therefore 329 for the short stream and not 320 for the flash.
    pr.p.image_size = c.image_size ? c.image_size : pr.p.bitstream_size + 0x100000u;
    const std::vector<uint8_t> before = flash(kSlot, 0x2000);
    fpga_tp1_program(address, &pr.p);
    EXPECT_EQ(exited, 1);
    EXPECT_NE(find_msg(c.number, 3), nullptr);
    EXPECT_EQ(find_msg(15, 3), nullptr);
    EXPECT_EQ(find_msg(330, 3), nullptr) << "nothing unpacked";
    EXPECT_EQ(sim_fpga3741_erases(kSlot), 0u);
    EXPECT_EQ(flash(kSlot, 0x2000), before);
    EXPECT_EQ(state().loads, 0u);
  }
}

TEST_F(FpgaModule, CompatibilityChecks) {
  {
    Program pr(make_stream(0x100, "X", 1, 1, kFw), 0);
    pr.p.format_version = 3;
    fpga_tp1_program(address, &pr.p);
    EXPECT_EQ(exited, 1);
    EXPECT_NE(find_msg(333, 3), nullptr);
  }
  {
    SetUp();
    Program pr(make_stream(0x100, "X", 1, 1, kFw), 0);
    // The array still holds 7, but the count hides it, so this also checks that the count is
    // respected.
    pr.p.hw_id_count = 1;  // only 3
    fpga_tp1_program(address, &pr.p);
    EXPECT_EQ(exited, 1);
    EXPECT_NE(find_msg(332, 3), nullptr);
  }
  {
    SetUp();
    // Carries a wrong version and an empty ID list together, and with the checks switched off
    // neither ends the program.
    Program pr(make_stream(0x100, "X", 1, 1, kFw), FPGA_TP1_NO_CHECKS);
    pr.p.format_version = 3;
    pr.p.hw_id_count = 0;
    fpga_tp1_program(address, &pr.p);
    EXPECT_EQ(exited, -1);
  }
  {
    SetUp();
    Program pr(make_stream(0x100, "X", 1, 1, kFw), 0);
    fpga_tp1_program(vt3741_slot_module_address(4), &pr.p);
    EXPECT_EQ(exited, 1);
    EXPECT_NE(find_msg(300, 3), nullptr);
  }
}

TEST_F(FpgaModule, FlashedApplicationRunsAfterPowerCycleWithAutoboot) {
  struct TempFile {
    // mkstemp replaces the XXXXXX in this array, so path has to be declared, and thereby
    // initialised, before fd.
    char path[32] = "/tmp/zpr-fpga3741-XXXXXX";
    int fd = mkstemp(path);
    ~TempFile() {
      if (fd >= 0) close(fd), unlink(path);
    }
  } file;
  ASSERT_GE(file.fd, 0);
  // Backs the model's flash with the file, which lets its content outlive the model. It takes
  // effect with the reseat.
  std::snprintf(desc.flash_file, sizeof desc.flash_file, "%s", file.path);
  reseat(desc);
  Program pr(make_stream(0x800, "Autoboot Application", 0x42, 0x43, kFw), FPGA_TP1_FLASH);
  fpga_tp1_program(address, &pr.p);
  ASSERT_EQ(exited, -1);
  EXPECT_STREQ(state().name, "Framework Test");
  // Autoboot off: the power cycle comes up with what the description gives.
  ASSERT_EQ(sim_fpga3741_power_cycle(kSlot), 0);
  EXPECT_STREQ(state().name, "Framework Test");
  // Turned on after the first power cycle, so the two starts differ in this setting while the
  // flash content is the same.
  fpga_tp1_enable_autoboot(address);
  // A fresh model over the same file: flash and setting survived, the flashed one runs.
  sim_fpga3741_remove(kSlot);
  reseat(desc);
  EXPECT_STREQ(state().name, "Autoboot Application");
  EXPECT_EQ(state().id_high, 0x42u);
  // Low word first, the reverse of the order in which make_stream takes the two.
  const uint32_t id[2] = {0x43, 0x42};
  fpga_tp1_init(address, id);
  EXPECT_EQ(exited, -1);
  // The model goes before the file does: the TempFile destructor closes and unlinks it when the
  // test returns.
  sim_fpga3741_remove(kSlot);
}

#ifdef FPGA3741_TOOL_BIT
TEST_F(FpgaModule, PackedStreamFromTheHostToolRuns) {
  FILE *f = std::fopen(FPGA3741_TOOL_BIT, "rb");
  ASSERT_NE(f, nullptr);
  // Room for 64 KiB; the vector is then cut to the bytes read, and that length becomes the packed
  // size.
  std::vector<uint8_t> packed(1 << 16);
  packed.resize(std::fread(packed.data(), 1, packed.size(), f));
  std::fclose(f);
  Program pr(packed, FPGA_TP1_FLASH | FPGA_TP1_SRAM | FPGA_TP1_COMPRESS);
  // The constructor has set image_size to the packed length, so the plain size has to be supplied
  // from the build.
  pr.p.image_size = FPGA3741_TOOL_BIT_SIZE;
  fpga_tp1_program(address, &pr.p);
  ASSERT_EQ(exited, -1);
  EXPECT_STREQ(state().name, "Tool Application");
  EXPECT_EQ(record_id(), "0x00C0DEFEEDF00D");
  const uint32_t id[2] = {0xFEEDF00D, 0x00C0DE};
  fpga_tp1_init(address, id);
  EXPECT_EQ(exited, -1);
}
#endif
