// The application's registers, register groups and buffers.
#include <cmath>
#include <limits>

#include "fpga3741_fixture.hpp"

using namespace fpga3741_test;

namespace {

// Checks the driver's number conversion, then its register, group and buffer calls, by comparing
// the bus accesses logged by the simulation with the expected ones. The fixture clears the log
// before a test starts, and a test with several steps clears it again so that earlier writes don't
// count. The list of writes keeps their order and gives offsets from the module's base, so a wrong
// order or a stray write elsewhere fails the comparison.
std::vector<std::pair<uint32_t, uint32_t>> writes(uint32_t base) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (const auto &a : accesses())
    if (a.kind == SIM_VT3741_LOG_WRITE) v.emplace_back(a.address - base, a.value);
  return v;
}
unsigned reads_at(uint32_t base, uint32_t off) {
  unsigned n = 0;
  for (const auto &a : accesses())
    if (a.kind == SIM_VT3741_LOG_READ && a.address == base + off) ++n;
  return n;
}

}  // namespace

// Format 0 is signed and format 1 unsigned. Fractions are dropped toward zero, so -2.9 becomes -2,
// or 0xFFFFFFFE; values out of range stop at the nearest limit, and a NaN in either value or scale
// gives 0.
TEST(FpgaConversion, WritesSaturateAndReadsScale) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    double value, scale;
    uint32_t format, word;
  } table[] = {
      {-1.0, 1.0, 1, 0},
      {5e9, 1.0, 1, 0xFFFFFFFFu},
      {4294967295.0, 1.0, 1, 0xFFFFFFFFu},
      {3.9, 1.0, 1, 3},
      {3e9, 1.0, 0, 0x7FFFFFFFu},
      {-3e9, 1.0, 0, 0x80000000u},
      {-2.9, 1.0, 0, 0xFFFFFFFEu},
      {100.0, 0.5, 0, 50},
      {nan, 1.0, 0, 0},
      {nan, 1.0, 1, 0},
      {1.0, nan, 0, 0},
  };
  for (const auto &r : table)
    EXPECT_EQ(fpga_tp1_to_word(r.value, r.scale, r.format), r.word) << r.value << " x " << r.scale << " f" << r.format;
  // The same word read both ways: signed it is -1 x 0.5, unsigned 4294967295 x 0.5.
  EXPECT_DOUBLE_EQ(fpga_tp1_from_word(0xFFFFFFFFu, 0.5, 0), -0.5);
  EXPECT_DOUBLE_EQ(fpga_tp1_from_word(0xFFFFFFFFu, 0.5, 1), 2147483647.5);
  EXPECT_EQ(fpga_tp1_conv_float_to_uint32(-0.0), 0u);
}

TEST_F(FpgaModule, RegisterOneIsTheFirst) {
  const double v = 0x12345678, one = 1.0;
  fpga_tp1_write_reg(address, 1, &v, &one, 1);
  // A register is written as two 16-bit halves, the low one first and the high one 8 bytes further
  // on.
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{0x1000, 0x5678}, {0x1008, 0x1234}};
  EXPECT_EQ(writes(address), want);
  EXPECT_EQ(sim_fpga3741_write_reg(kSlot, 1), 0x12345678u);
  // Read as signed, this is -2, which the scale of 0.5 turns into -1.0.
  sim_fpga3741_set_read_reg(kSlot, 1, 0xFFFFFFFEu);
  sim_fpga3741_set_read_reg(kSlot, 2, 7);
  double got = 0;
  const double half = 0.5;
  fpga_tp1_read_reg(address, 1, &got, &half, 0);
  EXPECT_DOUBLE_EQ(got, -1.0);
  fpga_tp1_read_reg(address, 2, &got, &one, 1);
  EXPECT_DOUBLE_EQ(got, 7.0);
  EXPECT_EQ(reads_at(address, 0x2000), 1u);
  EXPECT_EQ(reads_at(address, 0x2010), 1u);
}

TEST_F(FpgaModule, GroupsStrobeTheirBitAfterTheRegisters) {
  const uint32_t regs[2] = {3, 4}, formats[2] = {0, 1};
  const double values[2] = {-1.0, 9.0}, scales[2] = {1.0, 2.0};
  fpga_tp1_write_reg_grp(address, 31, 2, regs, values, scales, formats);
  // Registers are 0x10 apart, so register 3 lies at 0x1020. The second value is 9.0 x 2.0 = 18.
  // Group 31 is the top bit of its 32-bit strobe word, hence 0x8000 in the high half, written
  // after the registers so that they are complete when the strobe arrives.
  std::vector<std::pair<uint32_t, uint32_t>> want = {{0x1020, 0xFFFF}, {0x1028, 0xFFFF}, {0x1030, 18},
                                                     {0x1038, 0},      {0x3000, 0},      {0x3008, 0x8000}};
  EXPECT_EQ(writes(address), want);
  EXPECT_EQ(state().strobes, 1u);

  sim_vt3741_access_log_clear();
  fpga_tp1_write_reg_grp(address, 32, 0, regs, values, scales, formats);  // count 0 still strobes
  // Group 32 moves on to bit 0 of the next strobe word, 0x10 further.
  want = {{0x3010, 1}, {0x3018, 0}};
  EXPECT_EQ(writes(address), want);

  sim_vt3741_access_log_clear();
  sim_fpga3741_set_read_reg(kSlot, 3, 40);
  double out[2] = {0, 0};
  fpga_tp1_read_reg_grp(address, 32, 1, regs, out, scales, formats);
  // Reading has latch words of its own from 0x3020, with group 32 again in the second.
  want = {{0x3030, 1}, {0x3038, 0}};
  EXPECT_EQ(writes(address), want);
  EXPECT_DOUBLE_EQ(out[0], 40.0);
  sim_vt3741_access_log_clear();
  fpga_tp1_read_reg_grp(address, 0, 0, regs, out, scales, formats);
  want = {{0x3020, 1}, {0x3028, 0}};
  EXPECT_EQ(writes(address), want);

  // Groups are 0-63: one beyond has no bit to latch or strobe (not the bit of group n % 32).
  for (uint32_t group : {64u, 95u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(group);
    sim_vt3741_access_log_clear();
    fpga_tp1_write_reg_grp(address, group, 0, regs, values, scales, formats);
    fpga_tp1_read_reg_grp(address, group, 0, regs, out, scales, formats);
    EXPECT_TRUE(writes(address).empty());
  }
}

TEST_F(FpgaModule, ReadBufferStopsAtTheCallersCapacity) {
  std::vector<uint32_t> words(65535);
  for (uint32_t k = 0; k < words.size(); ++k) words[k] = k * 2;
  sim_fpga3741_fill_read_buffer(kSlot, 2, words.data(), (unsigned)words.size(), 0x4);
  double values[17];
  // A marker just past the capacity of 16 shows up a write beyond the caller's array.
  values[16] = -7.0;
  uint32_t count = 99, status = 99;
  const double half = 0.5;
  fpga_tp1_read_buf(address, 2, &count, values, 16, &half, 1, &status);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(status, 4u);
  // The words hold k x 2 and the scale is 0.5, so element k reads back as k.
  for (unsigned k = 0; k < 16; ++k) EXPECT_DOUBLE_EQ(values[k], k);
  EXPECT_DOUBLE_EQ(values[16], -7.0);
  // The 65519 words beyond the capacity are not read from the module, yet the buffer is still
  // acknowledged by the writes checked below.
  EXPECT_EQ(reads_at(address, FPGA3741_RBUF_DATA(2)), 16u);
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{0xC010, 1}, {0xC018, 0}};
  EXPECT_EQ(writes(address), want);
}

TEST_F(FpgaModule, EmptyBuffersMoveNothing) {
  sim_fpga3741_fill_read_buffer(kSlot, 1, nullptr, 0, 0x2);
  uint32_t count = 5, status = 0;
  double values[1] = {3.0};
  const double one = 1.0;
  fpga_tp1_read_buf(address, 1, &count, values, 1, &one, 0, &status);
  EXPECT_EQ(count, 0u);
  // Status is delivered even when there is no data to go with it.
  EXPECT_EQ(status, 2u);
  EXPECT_EQ(values[0], 3.0);
  EXPECT_EQ(reads_at(address, FPGA3741_RBUF_DATA(1)), 0u);

  sim_vt3741_access_log_clear();
  fpga_tp1_write_buf(address, 1, 0, values, &one, 0);
  // A count of 0 sends no data words but still commits the buffer.
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{0x4000, 1}, {0x4008, 0}};
  EXPECT_EQ(writes(address), want);
  uint32_t got[4];
  EXPECT_EQ(sim_fpga3741_write_buffer(kSlot, 1, got, 4), 0u);
}

TEST_F(FpgaModule, WriteBufferAppendsThenCommits) {
  // Scaled by 2.0 these become 3, -4 (0xFFFFFFFC) and, for the NaN, 0; the NaN keeps its place, so
  // three words still arrive.
  const double values[3] = {1.5, -2.0, std::nan("")}, two = 2.0;
  fpga_tp1_write_buf(address, 3, 3, values, &two, 0);
  uint32_t got[4] = {};
  ASSERT_EQ(sim_fpga3741_write_buffer(kSlot, 3, got, 4), 3u);
  EXPECT_EQ(got[0], 3u);
  EXPECT_EQ(got[1], 0xFFFFFFFCu);
  EXPECT_EQ(got[2], 0u);
}
