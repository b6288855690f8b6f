// VT3615 build helpers: TI floats, serial limits, byte swaps and the gathered RPC send.
#include <gtest/gtest.h>

#include <cstring>

#include "vt3615_build.h"
#include "vt3615_cases.h"

namespace {

// Checks four independent helpers by comparing their results with case tables or with sizes worked
// out by hand. The float and swap tables come from vt3615_cases.h, so a changed row there changes
// these tests too. The RPC tests share one message vector whose count lives outside the caller's
// pointer, so they also check that it is empty after an error.
TEST(Vt3615Build, TiFloatsBothWays) {
  for (const vt3615_ti_case& r : vt3615_ti_cases) {
    EXPECT_EQ(vt3615_conv32_ieee_to_ti(r.ieee), r.ti) << r.ieee;
    EXPECT_EQ(vt3615_conv32_ti_to_ieee(r.ti), r.ieee) << std::hex << r.ti;
  }
  EXPECT_EQ(vt3615_conv32_ieee_to_ti(-0.0f), 0x80000000u);
  EXPECT_EQ(vt3615_conv32_ti_to_ieee(0x80123456u), 0.0f) << "exponent -128 is zero whatever the fraction";
}

TEST(Vt3615Build, SerialLimitsOfTheOnBoardUart) {
  for (int type : {0, 1, 2}) {
    // The bool compares as 1 or 0: only type 1 has a board and a controller.
    EXPECT_EQ(vtzpr_rs232_get_max_boardnumber(type), type == 1);
    EXPECT_EQ(vtzpr_rs232_get_max_controller(type), type == 1);
    EXPECT_STREQ(vtzpr_rs232_get_board_name(type), type == 1 ? "ONBOARD" : "UNDEFINED");
  }
}

TEST(Vt3615Build, SwapsWholeWordsWithinCountAndFile) {
  for (const vt3615_swap_case& r : vt3615_swap_cases) {
    SCOPED_TRACE(r.count);
    uint8_t b[20];
    for (int i = 0; i < 20; ++i) b[i] = uint8_t(i);
    EXPECT_EQ(vtzpr_swap_section(b, r.count, r.available), r.words);
    for (size_t i = 0; i < 20; ++i) {
      // Each byte starts as its own index, so the expected value is the source position: byte 5
      // gets 4 + 3 - 1 = 6. Bytes past the last whole word stay as they were.
      size_t expect = i < 4 * r.words ? (i & ~3u) + 3 - (i & 3u) : i;
      EXPECT_EQ(b[i], expect) << i;
    }
  }
}

// Turns a plain argument list into the va_list the helper takes and returns its part count or
// error.
int parts(uint32_t* size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vtrpc_identifier_and_args_parts(1, 2, 3, format, ap, size);
  va_end(ap);
  return n;
}

TEST(Vt3615Build, RpcPartsAndTheirAccounting) {
  uint32_t size = 0;
  EXPECT_EQ(parts(&size, "%d %f", 7, 2.5), 3);
  // 16 for the identifier, 8 for the integer and 12 for the double.
  EXPECT_EQ(size, 36u);
  vtrpc_message_vector_free();
  const uint32_t words[3] = {1, 2, 3};
  vtrpc_words p{3, words};
  const uint8_t bytes[5] = {9, 8, 7, 6, 5};
  vtrpc_bytes r{5, bytes};
  // One part each for the identifier and %u, two each for %p and %r; the double space adds none.
  EXPECT_EQ(parts(&size, "%u%p  %r", 1u, &p, &r), 6);
  // The five bytes count as 5, without padding to a word: 65 in all.
  EXPECT_EQ(size, 16u + 8u + (12u + 12u) + (12u + 5u));
  // No free comes before this call, so it also shows that a call does not add to the parts of the
  // last one.
  EXPECT_EQ(parts(&size, ""), 1) << "the identifier alone";
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(parts(&size, "%d %x", 1, 2), VTRPC_ERR_FORMAT);
  EXPECT_EQ(vtrpc_message_vector_count(), 0) << "freed at the error";
  EXPECT_EQ(parts(&size, "%d %", 1), VTRPC_ERR_FORMAT);
  EXPECT_EQ(vtrpc_send_identifier_and_args(nullptr, 1, 2, 3, "%x", 1), VTRPC_ERR_FORMAT);
  // An empty format is an error for the send, although the parts helper above accepts it.
  EXPECT_EQ(vtrpc_send_identifier_and_args(nullptr, 1, 2, 3, ""), VTRPC_ERR_FORMAT);
  EXPECT_EQ(vtrpc_send_identifier_and_args(nullptr, 1, 2, 3, nullptr), VTRPC_ERR_FORMAT);
  // The format is good here, so the missing pipe decides; the calls above report the format error
  // first.
  EXPECT_EQ(vtrpc_send_identifier_and_args(nullptr, 1, 2, 3, "%d", 5), -7006) << "no pipe, no valid queue";
  EXPECT_EQ(vtrpc_message_vector_count(), 0) << "the next call starts empty";
  vtrpc_part* v = nullptr;
  EXPECT_EQ(message_vector_append(&v, "ab", 2), 1);
  EXPECT_EQ(std::memcmp(v[0].data, "ab", 2), 0);
  // Null data fails the append, and the vector built so far is freed and the caller's pointer
  // cleared.
  EXPECT_EQ(message_vector_append(&v, nullptr, 2), -1);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(vtrpc_message_vector_count(), 0);
}

}  // namespace
