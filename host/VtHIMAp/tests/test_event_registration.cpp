// The event registration record (command 5) byte by byte: where each filter word, text and
// list value stands, for a search-style event filter and a device event filter.
#include <gtest/gtest.h>

#include <cstring>

#include "EventRegistration.h"
#include "Filters.h"

namespace {

using namespace vthim;

// Copying through memcpy lets the offset be unaligned and gives the word in host byte order. The
// offset is not checked against the size, so each test asserts the record's length before it reads
// words.
std::uint32_t wordAt(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t w = 0;
  std::memcpy(&w, b.data() + at, 4);
  return w;
}

// Writes the flag and the value straight into the filter data, past the rules
// VtHIM_setFilterParameter applies, so the order of the calls does not matter here.
void set(FilterData& f, std::uint32_t id, std::uint32_t value) {
  f.set[id] = true;
  f.value[id] = value;
}

void setText(FilterData& f, std::uint32_t id, const char* text) {
  f.set[id] = true;
  f.text[id] = text;
}

TEST(EventRegistration, ABoardListFilterWithItsCriteriaAndAddresses) {
  FilterData f;
  f.kind = 2;
  f.applied = true;
  set(f, FpSubKind, 1);
  set(f, FpNumber4, 0x44);
  set(f, FpNumber5, 0x55);
  set(f, FpNumber8, 1);
  set(f, FpNumber9, 0);
  set(f, FpNumber7, 0x77);
  set(f, FpNumber2, 0x22);
  set(f, FpAddress, 0);
  // The addresses stand in a list of their own; the value 0 given for FpAddress does not show in
  // the record, only its flag at 20. Two entries add 2 * 4 = 8 bytes behind the fixed 1016.
  f.addresses = {0x0100000A, 0x0200000A};
  setText(f, FpText3, "three");
  setText(f, FpText1, "one");
  setText(f, FpText16, "sixteen");
  setText(f, FpText17, "seventeen");
  VtHIMSRequester requester{};
  requester.processId = 4242;
  const auto b = eventRegistration(f, 9, 0, requester, 0x01008813);
  ASSERT_EQ(b.size(), 1016u + 8);
  // Offsets count from the leading 272. Each list from 112 on is a pair of count and byte offset
  // into the tail at 1016: {2, 0} for the two addresses, then three empty lists whose offset is
  // already 8. The 9 passed in is not expected at 960, where the sub-kind 2 test finds its 31.
  const struct {
    std::size_t at;
    std::uint32_t value;
  } words[] = {
      {0, 272},
      {4, 2},
      {8, 1},  // word, kind, applied
      {12, 1},
      {16, 1},
      {20, 1},
      {24, 1},
      {28, 1},
      {32, 0},
      {36, 1},
      {40, 1},  // 4 5 list 7 3 10 8 9
      {44, 1},
      {48, 1},
      {52, 1},
      {56, 1},  // 1 2 16 17
      {60, 1},
      {64, 0},
      {68, 0},
      {72, 0},
      {76, 0},  // 11 12 13 14 15
      {80, 0x44},
      {84, 0x55},
      {88, 0x77},
      {92, 1},
      {96, 0},
      {100, 0x22},  // values
      {104, 1},
      {108, 0},  // sub-kind, device
      {112, 2},
      {116, 0},
      {120, 0},
      {124, 8},
      {128, 0},
      {132, 8},
      {136, 0},
      {140, 8},  // lists
      {960, 0},
      {964 + 24, 4242},
      {1012, 0x01008813},
      {1016, 0x0100000A},
      {1020, 0x0200000A},
  };
  for (const auto& w : words) EXPECT_EQ(wordAt(b, w.at), w.value) << "at " << w.at;
  // Text offsets count behind the leading word, hence the 4. The first begins at 144, right after
  // the last list pair, and the slot at 396 reads as empty because its text was not set.
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[4 + 140]), "three");
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[4 + 396]), "");
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[4 + 652]), "one");
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[4 + 908]), "sixteen");
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[4 + 924]), "seventeen");
}

TEST(EventRegistration, ADeviceEventFilterNamesItsDeviceAndLists) {
  FilterData f;
  f.kind = 2;
  set(f, FpSubKind, 2);
  // Only the flag is set: the device number in the record, 5 at offset 108, comes from the third
  // argument of eventRegistration.
  f.set[FpDevice] = true;
  f.set[FpList13] = f.set[FpList15] = true;
  f.list13 = {7, 8};
  f.list15 = {9};
  const auto b = eventRegistration(f, 31, 5, VtHIMSRequester{}, 0);
  ASSERT_EQ(b.size(), 1016u + 12);
  // The lists share one tail. The first filled one has two entries at offset 0, the unset one
  // after it still gets the running offset 8, and the last has one entry at 8, so its 9 stands at
  // 1016 + 8 = 1024.
  const struct {
    std::size_t at;
    std::uint32_t value;
  } words[] = {{64, 1},  {68, 1},  {72, 0},   {76, 1},   {104, 2},  {108, 5},  // flags, sub-kind, device
               {112, 0}, {116, 0}, {120, 2},  {124, 0},  {128, 0},  {132, 8},
               {136, 1}, {140, 8}, {960, 31}, {1016, 7}, {1020, 8}, {1024, 9}};
  for (const auto& w : words) EXPECT_EQ(wordAt(b, w.at), w.value) << "at " << w.at;
}

}  // namespace
