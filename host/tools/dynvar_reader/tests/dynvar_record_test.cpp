// The record reader against records laid out by hand at the offsets the board writes,
// in both byte orders, and records whose texts have no terminator.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "zpr/dynvar_record.hpp"

namespace {

using Record = std::array<std::byte, zpr::kDynamicVariableRecordSize>;

void put_word(Record& r, size_t at, uint32_t v, bool big) {
  for (size_t i = 0; i < 4; ++i) r[at + i] = std::byte(big ? v >> (24 - 8 * i) : v >> (8 * i));
}
void put_text(Record& r, size_t at, const std::string& s) { std::memcpy(r.data() + at, s.data(), s.size()); }

Record sample(bool big) {
  Record r{};
  put_word(r, 0, 4, big);
  put_word(r, 4, 0x01A2B3C8, big);
  put_word(r, 8, 0x10, big);
  put_word(r, 12, 0xDEADBEEF, big);  // words 3 to 5 are not read
  put_text(r, 24, "speed");
  put_text(r, 280, "");
  put_text(r, 792, "ZPR Dynamic Variables");
  put_text(r, 1304, "ZPRSequence_12");
  return r;
}

TEST(DynamicVariableRecord, FieldsAtTheirOffsetsInEitherByteOrder) {
  for (bool big : {false, true}) {
    Record r = sample(big);
    zpr::DynamicVariableRecord d =
        zpr::parseDynamicVariableRecord(r, big ? zpr::BoardByteOrder::Big : zpr::BoardByteOrder::Little);
    EXPECT_EQ(d.dataType, 4u);
    EXPECT_EQ(d.valueAddress, 0x01A2B3C8u);
    EXPECT_EQ(d.flags, 0x10u);
    EXPECT_EQ(d.name, "speed");
    EXPECT_EQ(d.description, "");
    EXPECT_EQ(d.pathName, "ZPR Dynamic Variables");
    EXPECT_EQ(d.sequenceName, "ZPRSequence_12");
  }
}

TEST(DynamicVariableRecord, UnterminatedTextsStopInsideTheirField) {
  Record r{};
  std::memset(r.data(), 'x', r.size());
  zpr::DynamicVariableRecord d = zpr::parseDynamicVariableRecord(r);
  EXPECT_EQ(d.name, std::string(255, 'x'));
  EXPECT_EQ(d.description, std::string(511, 'x'));
  EXPECT_EQ(d.pathName, std::string(511, 'x'));
  EXPECT_EQ(d.sequenceName, std::string(255, 'x'));
  // The longest name the board writes (255 characters and its terminator).
  Record full = sample(false);
  put_text(full, 24, std::string(255, 'n'));
  EXPECT_EQ(zpr::parseDynamicVariableRecord(full).name, std::string(255, 'n'));
}

}  // namespace
