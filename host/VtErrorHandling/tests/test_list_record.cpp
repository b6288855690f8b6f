// Wire form of error lists: framing, round trip, partial stores and every refused record.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ErrorListRecord.h"
#include "ReportCapture.h"
#include "WireBytes.h"

namespace {

using vterr::detail::readErrorListRecord;
using vterr::detail::writeErrorListRecord;

// Reported when a record length or an entry length is below 8.
constexpr std::uint32_t kInvalidValue = 0x102405;

// A list of a fixed number of entries, as the error list keeps them.
class Entries : public vterr::detail::ErrorListRecordSink {
 public:
  // The entries are created up front and the list does not grow, so storing means filling the next
  // unused one.
  explicit Entries(std::size_t capacity) {
    for (std::size_t i = 0; i < capacity; ++i) entries.push_back(std::make_unique<VtCError>(4, 300, nullptr));
  }
  void setOrigin(std::uint32_t node, std::uint32_t application) override {
    origin = node;
    applicationId = application;
  }
  // False means the list is full or the entry was unreadable. A failed read may have filled part
  // of the entry, so it is reset, and because used does not advance, the same slot serves the next
  // record.
  bool storeEntry(const unsigned char* raw, std::size_t length) override {
    if (used == entries.size()) return false;
    if (entries[used]->deSerialize(raw, length) != 0) {
      entries[used]->reset();
      return false;
    }
    ++used;
    return true;
  }
  void countWriteAccess() override { ++writeAccesses; }

  std::vector<std::unique_ptr<VtCError>> entries;
  std::size_t used = 0;
  std::uint32_t writeAccesses = 0, origin = 0, applicationId = 0;
};

// Takes the next free entry without checking the capacity, so the list must have been built large
// enough.
VtCError& entry(Entries& list, std::uint32_t code, long value) {
  VtCError& e = *list.entries[list.used++];
  e.setErrorCode(code);
  e.setOriginNode(3);
  e.setErrorString("%d");
  e.addAdditionalParameter(value);
  return e;
}

Bytes serialized(Entries& list) {
  std::vector<VtCMessage*> used;
  for (std::size_t i = 0; i < list.used; ++i) used.push_back(list.entries[i].get());
  VtCObjectBuffer buffer;
  unsigned long length = 0;
  EXPECT_TRUE(writeErrorListRecord(buffer, 3, 11, used.data(), static_cast<std::uint32_t>(used.size()), &list, length));
  Bytes raw = takeBlock(buffer.getStartPointer());
  // The reported length leaves out the 4-byte size at the front of the block.
  EXPECT_EQ(raw.size(), length + 4);
  return raw;
}

Bytes twoEntryList() {
  Entries list(2);
  entry(list, 0x12000001, 5);
  entry(list, 0x12000002, 6);
  return serialized(list);
}

TEST(ListRecord, Framing) {
  const Bytes raw = twoEntryList();
  // The fixed part is 88 bytes, and each string adds its terminator: 88 + 3 + 1 + 1 + 4 = 97.
  const std::uint32_t entryLength = 88 + 3 + 1 + 1 + 4;  // "%d", "", "" and one integer
  // The size at offset 0 counts itself: 4 + 32 + 194 + 12 = 242. The record length at offset 8
  // leaves those four bytes out and is 238.
  EXPECT_EQ(read32(raw, 0), 4 + 32 + 2 * entryLength + 12);
  EXPECT_EQ(read32(raw, 4), 0x102000u);
  EXPECT_EQ(read32(raw, 8), 32 + 2 * entryLength + 12);
  EXPECT_EQ(read32(raw, 12), 1u);
  EXPECT_EQ(read32(raw, 16), 20u);
  EXPECT_EQ(read32(raw, 20), 3u);
  EXPECT_EQ(read32(raw, 24), 11u);
  EXPECT_EQ(read32(raw, 28), 2u);
  EXPECT_EQ(read32(raw, 32), 0x101000u);
  EXPECT_EQ(read32(raw, 36), 0x101000u) << "first entry record";
  EXPECT_EQ(read32(raw, 40), entryLength);
  // The last 12 bytes are a fixed trailer of three words.
  EXPECT_EQ(read32(raw, raw.size() - 12), 0xAAAABBBBu);
  EXPECT_EQ(read32(raw, raw.size() - 8), 0xCCCCDDDDu);
  EXPECT_EQ(read32(raw, raw.size() - 4), 0xEEEEFFFFu);
}

TEST(ListRecord, RoundTripAndPartialStore) {
  const Bytes raw = twoEntryList();
  ReportCapture reports;
  Entries all(3);
  EXPECT_EQ(readErrorListRecord(raw.data(), raw.size(), all), 2);
  EXPECT_EQ(all.origin, 3u);
  EXPECT_EQ(all.applicationId, 11u);
  EXPECT_EQ(all.writeAccesses, 2u);
  long v = 0;
  all.entries[1]->getAdditionalParameter(1, v);
  EXPECT_EQ(all.entries[1]->getErrorCode(), 0x12000002u);
  EXPECT_EQ(v, 6);

  Entries one(1);
  // This overload receives only the first byte and no size. The result is the number of entries
  // stored, not the number in the record.
  EXPECT_EQ(readErrorListRecord(raw[0], one), 1) << "what fits is stored";
  EXPECT_EQ(one.writeAccesses, 2u) << "every entry record is counted";
  EXPECT_EQ(one.entries[0]->getErrorCode(), 0x12000001u);
  EXPECT_TRUE(reports.all().empty());
}

// One way to break a good record, with the report codes expected in order and the number of
// entries stored before the fault is met.
struct Damage {
  const char* name;
  void (*apply)(Bytes& raw);
  std::vector<std::uint32_t> reports;
  std::size_t storedBefore;
};

void patchRecordLength(Bytes& raw, std::uint32_t length) { patch32(raw, 8, length); }

// Faults in the header stop the read before an entry is stored, while those at the end are found
// after both entries are in. An empty code list means the record is refused without a report, as
// when data runs past the end.
const Damage kDamages[] = {
    {"class id", [](Bytes& r) { patch32(r, 4, 0x101000); }, {0x102001}, 0},
    {"version", [](Bytes& r) { patch32(r, 12, 2); }, {0x102002}, 0},
    {"header size", [](Bytes& r) { patch32(r, 16, 24); }, {0x102003}, 0},
    {"entry class", [](Bytes& r) { patch32(r, 32, 0x101001); }, {0x102004}, 0},
    {"trailer", [](Bytes& r) { r.back() = 0xFE; }, {0x102006}, 2},
    {"bytes left",
     [](Bytes& r) {
       // Four bytes go in before the trailer, and both lengths are corrected (242 to 246, 238 to
       // 242), so the surplus is the only fault left.
       r.insert(r.end() - 12, {1, 2, 3, 4});
       patch32(r, 0, static_cast<std::uint32_t>(r.size()));
       patchRecordLength(r, static_cast<std::uint32_t>(r.size() - 4));
     },
     {0x102005},
     2},
    {"record length below 8", [](Bytes& r) { patchRecordLength(r, 4); }, {kInvalidValue}, 0},
    {"record length 8", [](Bytes& r) { patchRecordLength(r, 8); }, {}, 0},  // entries run past it
    {"entry length below 8", [](Bytes& r) { patch32(r, 40, 0); }, {kInvalidValue}, 0},
    {"entry beyond the record", [](Bytes& r) { patch32(r, 40, 0x7FFFFFFF); }, {}, 0},
    {"entry count huge", [](Bytes& r) { patch32(r, 28, 0xFFFFFFFF); }, {0x102004}, 2},  // meets the trailer
    {"truncated",
     [](Bytes& r) {
       // Cutting 5 bytes damages only the trailer, so both entries are still read. The outer size
       // is corrected to 237 but the inner record length still says 238.
       r.resize(r.size() - 5);
       patch32(r, 0, static_cast<std::uint32_t>(r.size()));
     },
     {},
     2},
};

TEST(ListRecord, RefusedRecords) {
  for (const Damage& d : kDamages) {
    Bytes raw = twoEntryList();
    d.apply(raw);
    ReportCapture reports;
    // Four entries are more than the record holds, so the stored count depends on the fault and
    // not on the capacity.
    Entries list(4);
    EXPECT_EQ(readErrorListRecord(raw.data(), raw.size(), list), -1) << d.name;
    EXPECT_EQ(reports.codes(), d.reports) << d.name;
    EXPECT_EQ(list.used, d.storedBefore) << d.name << ": entries read before the fault stay";
    for (const CapturedReport& r : reports.all()) EXPECT_EQ(r.function, "VtCErrorList::deSerialize");
  }
}

TEST(ListRecord, ReportValues) {
  Bytes raw = twoEntryList();
  patch32(raw, 16, 24);
  ReportCapture reports;
  Entries list(2);
  ASSERT_EQ(readErrorListRecord(raw.data(), raw.size(), list), -1);
  ASSERT_EQ(reports.all().size(), 1u);
  EXPECT_EQ(reports.all()[0].conversionList, "%08X%d");
  // The second value is the difference between the header size found and the expected one: 24 - 20
  // = 4.
  EXPECT_EQ(reports.all()[0].integer(2), 4);

  raw = twoEntryList();
  // The first entry starts at offset 36 and is 97 bytes long, so the second starts at 133.
  const std::size_t second = 36 + read32(raw, 40);
  patch32(raw, second, 0x101001);
  // Without this, the report from the first half would still be counted below.
  reports.clear();
  Entries two(2);
  ASSERT_EQ(readErrorListRecord(raw.data(), raw.size(), two), -1);
  ASSERT_EQ(reports.all().size(), 1u);
  EXPECT_EQ(reports.all()[0].code, 0x102004u);
  EXPECT_EQ(reports.all()[0].integer(1), 1) << "entry index counted from 0";
  // Parameter 3 is the expected class and parameter 4 the one found.
  EXPECT_EQ(static_cast<std::uint32_t>(reports.all()[0].integer(3)), 0x101000u);
  EXPECT_EQ(static_cast<std::uint32_t>(reports.all()[0].integer(4)), 0x101001u);
  EXPECT_EQ(two.used, 1u);
}

TEST(ListRecord, WriterReportsAMissingEntry) {
  Entries list(2);
  entry(list, 0x12000001, 5);
  // The second slot is null although the count passed is 2, so the writer must notice it and fail
  // instead of using the pointer.
  VtCMessage* entries[2] = {list.entries[0].get(), nullptr};
  ReportCapture reports;
  VtCObjectBuffer buffer;
  unsigned long length = 0;
  EXPECT_FALSE(writeErrorListRecord(buffer, 0, 0, entries, 2, &list, length));
  ASSERT_EQ(reports.all().size(), 1u);
  EXPECT_EQ(reports.all()[0].code, 0x102000u);
  EXPECT_EQ(reports.all()[0].function, "VtCErrorList::serialize");
  // The null is at array index 1 and is reported as 2, whereas the reader's report for a bad
  // second entry says 1.
  EXPECT_EQ(reports.all()[0].integer(1), 2) << "index counted from 1";
}

}  // namespace
