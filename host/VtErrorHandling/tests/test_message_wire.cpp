// Wire form of message records: golden images, round trips, and the reader's tolerance of
// damaged or hostile records.
#include <gtest/gtest.h>

#include <cstring>

#include "ReportCapture.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtErrorHandling/VtCMessage.h"
#include "WireBytes.h"

namespace {

// Expected when a capacity, a chunk length or the block's own size word cannot be right.
constexpr std::uint32_t kInvalidValue = 0x101405;

// The record of the 102-byte example, every header field distinct.
Bytes goldenRecord() {
  // Offsets count from the class word: length at 4, version at 8, header size at 12. The 48 header
  // bytes run from the origin node at 16 to the fixed string count at 60, and the strings start at
  // 64. The three strings take 7 + 6 + 9 bytes, so the parameter counts start at 86 and the record
  // ends at 102. The damage cases patch at these offsets.
  Bytes b;
  be32(b, 0x101000);
  be32(b, 102);
  be32(b, 1);
  be32(b, 48);
  be32(b, 2);       // origin node
  be32(b, 3);       // type
  be32(b, 0x1234);  // line
  be64(b, 0x0102030405060708ull);
  be32(b, 0x12000007);  // code
  be32(b, 1);           // display mode
  be32(b, 128);
  be32(b, 2);
  be32(b, 4);    // maximum parameters
  be32(b, 300);  // pool size
  be32(b, 3);
  // wireString puts a length word ahead of the text, and the length includes the terminator: "%d"
  // takes 4 + 3 bytes. The error string comes first, then the function name and the host text.
  wireString(b, "%d");
  wireString(b, "f");
  wireString(b, "ab%1");
  // No string parameters, one integer with the value 7, no floats. A kind without parameters still
  // writes its count word.
  be32(b, 0);
  be32(b, 1);
  be32(b, 7);
  be32(b, 0);
  return b;
}

// Must stay in step with goldenRecord. The function name is set before the error string although
// the wire has them the other way round, so the writer cannot simply copy the pool in order.
void fillGolden(VtCMessage& m) {
  m.setOriginNode(2);
  m.setMessageType(3);
  m.setLineNumber(0x1234);
  m.setTimeStamp(0x0102030405060708ull);
  m.setErrorCode(0x12000007);
  m.setDisplayMode(1);
  m.setMainModuleNumber(128);
  m.setSubModuleNumber(2);
  m.setFunctionName("f");
  m.setErrorString("%d");
  m.setHostErrorString("ab%1");
  m.addAdditionalParameter(7);
}

TEST(MessageWire, GoldenImages) {
  VtCMessage m(4, 300, nullptr);
  fillGolden(m);
  unsigned long size = 0;
  // The returned size is the record alone, while the block has a 4-byte prefix that counts itself:
  // 102 against 106.
  const Bytes raw = takeBlock(m.serialize(size));
  EXPECT_EQ(size, 102u);
  EXPECT_EQ(raw, rawBlock(goldenRecord()));

  VtCMessage empty(4, 300, nullptr);
  const Bytes emptyRaw = takeBlock(empty.serialize(size));
  // The golden record without its 2 + 1 + 4 text characters and its 4-byte integer: 102 - 7 - 4 =
  // 91. The prefix makes it 95, which is 0x5F.
  EXPECT_EQ(size, 91u);
  ASSERT_EQ(emptyRaw.size(), 95u);
  EXPECT_EQ(read32(emptyRaw, 0), 0x5Fu);

  VtCMessage floating(4, 300, nullptr);
  floating.addAdditionalParameter(1.0);
  floating.addAdditionalParameter(-2.5);
  const Bytes floatRaw = takeBlock(floating.serialize(size));
  EXPECT_EQ(size, 91u + 16u);
  // The last 20 bytes are the float count and two doubles of 8 bytes, high byte first: 1.0 is
  // 3FF0... and -2.5 is C004....
  const Bytes tail(floatRaw.end() - 20, floatRaw.end());
  EXPECT_EQ(tail, (Bytes{0, 0, 0, 2, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xC0, 0x04, 0, 0, 0, 0, 0, 0}));
}

// Serializing changes the message itself: an unset origin becomes the manager's node id, and a
// missing host text is looked up by error code. An origin that is already set, like the event's 5,
// stays.
TEST(MessageWire, WriterFillsOriginAndText) {
  VtCErrorManager::getInstance()->setMyNodeId(77);
  VtCMessage m(4, 300, nullptr);
  m.setErrorCode(0x100001);
  unsigned long size = 0;
  Bytes raw = takeBlock(m.serialize(size));
  EXPECT_EQ(m.getOriginNode(), 77u) << "set in the message too";
  // 4 bytes of prefix, then the origin node 16 bytes into the record.
  EXPECT_EQ(read32(raw, 4 + 16), 77u);
  EXPECT_STREQ(m.getHostErrorString(), "Log file could not be created.");

  VtCMessage event(4, 300, nullptr);
  event.setMessageType(VtCMessage::Event);
  event.setErrorCode(0x100001);
  event.setOriginNode(5);
  raw = takeBlock(event.serialize(size));
  EXPECT_STREQ(event.getHostErrorString(), "") << "events keep their own text";
  EXPECT_EQ(read32(raw, 4 + 16), 5u);
  // The manager is shared by the tests of this process; a node id left at 77 would turn up in
  // records that other tests serialize without an origin.
  VtCErrorManager::getInstance()->setMyNodeId(0);

  VtCObjectBuffer b;
  VtCMessage two(4, 300, nullptr);
  two.setOriginNode(1);
  // Given a buffer, serialize appends to it and returns that same buffer, so two records of 91
  // bytes end up behind one prefix.
  EXPECT_EQ(two.serialize(&b, size), &b);
  EXPECT_EQ(two.serialize(&b, size), &b);
  EXPECT_EQ(b.getOccupiedSize(), 4u + 2 * 91u);
}

TEST(MessageWire, RoundTrip) {
  // Neither 3 nor 200 matches the sizes used in most tests here, so reading them back shows that
  // they travelled in the record.
  VtCMessage m(3, 200, nullptr);
  fillGolden(m);
  m.addAdditionalParameter("first");
  // An empty string still counts as a parameter and keeps its place in the numbering.
  m.addAdditionalParameter("");
  m.addAdditionalParameter(-9);
  m.addAdditionalParameter(6.02e23);
  unsigned long size = 0;
  unsigned char* raw = m.serialize(size);
  ASSERT_NE(raw, nullptr);
  ReportCapture reports;
  // The constructor takes the first byte of the block and finds the length in the prefix. The
  // block is freed before the fields are compared, so the new record has to own its strings.
  VtCMessage back(*raw);
  std::free(raw);
  EXPECT_TRUE(reports.all().empty());
  EXPECT_EQ(back.getOriginNode(), 2u);
  EXPECT_EQ(back.getMessageType(), 3u);
  EXPECT_EQ(back.getLineNumber(), 0x1234u);
  EXPECT_EQ(back.getTimeStamp(), 0x0102030405060708ull);
  EXPECT_EQ(back.getErrorCode(), 0x12000007u);
  EXPECT_EQ(back.getDisplayMode(), 1u);
  EXPECT_EQ(back.getMainModuleNumber(), 128u);
  EXPECT_EQ(back.getSubModuleNumber(), 2u);
  EXPECT_EQ(back.getMaxAdditionalParamters(), 3u);
  EXPECT_EQ(back.stringBuffer()->poolSize(), 200u);
  EXPECT_STREQ(back.getFunctionName(), "f");
  EXPECT_STREQ(back.getErrorString(), "%d");
  EXPECT_STREQ(back.getHostErrorString(), "ab%1");
  const char* s = nullptr;
  long v = 0;
  double d = 0;
  ASSERT_EQ(back.getStringParameterCount(), 2u);
  back.getAdditionalParameter(1, s);
  EXPECT_STREQ(s, "first");
  back.getAdditionalParameter(2, s);
  EXPECT_STREQ(s, "");
  ASSERT_EQ(back.getIntegerParameterCount(), 2u);
  back.getAdditionalParameter(2, v);
  EXPECT_EQ(v, -9);
  back.getAdditionalParameter(1, d);
  EXPECT_EQ(d, 6.02e23);
}

// One kind of damage to the golden record: what deSerialize must return and the report codes it
// must raise, in that order. An empty list demands silence.
struct Damage {
  const char* name;
  void (*apply)(Bytes& record);
  long result;
  std::vector<std::uint32_t> reports;
};

// Raises the fixed string count from 3 to 4 and inserts "surplus" at offset 86, right behind the
// third string. Its 4 + 8 bytes bring the record to 114, and the length word is corrected so that
// the extra string is the only oddity.
void appendFixedString(Bytes& r) {
  patch32(r, 60, 4);
  Bytes extra;
  wireString(extra, "surplus");
  r.insert(r.begin() + 64 + 7 + 6 + 9, extra.begin(), extra.end());
  patch32(r, 4, static_cast<std::uint32_t>(r.size()));
}

// Result 0 means the reader reports the oddity and carries on; -1 means it gives up. Capacities
// beyond reason are reported, whereas counts, lengths or cuts that run past the data fail without
// a report. The huge integer count is chosen for its product: 0x40000000 times 4 bytes is 2^32,
// which becomes 0 in 32-bit arithmetic and would slip past a bounds check made that way.
const Damage kDamages[] = {
    {"version 2", [](Bytes& r) { patch32(r, 8, 2); }, 0, {0x101000}},
    {"header size 52", [](Bytes& r) { patch32(r, 12, 52); }, 0, {0x101001}},
    {"surplus fixed string", appendFixedString, 0, {0x101003}},
    {"length says more", [](Bytes& r) { patch32(r, 4, 110); }, 0, {0x101004}},
    {"version and length",
     [](Bytes& r) {
       patch32(r, 8, 9);
       patch32(r, 4, 1);
     },
     0,
     {0x101000, 0x101004}},
    {"truncated", [](Bytes& r) { r.resize(r.size() - 3); }, -1, {}},
    {"cut in the header", [](Bytes& r) { r.resize(30); }, -1, {}},
    {"fewer fixed strings",
     [](Bytes& r) {
       // Removes the 22 bytes of the three fixed strings along with their count. Strings that are
       // absent are no fault, and the parameter counts now start at 64.
       patch32(r, 60, 0);
       r.erase(r.begin() + 64, r.begin() + 64 + 22);
       patch32(r, 4, static_cast<std::uint32_t>(r.size()));
     },
     0,
     {}},
    {"huge parameter capacity", [](Bytes& r) { patch32(r, 52, 0xFFFFFFFE); }, -1, {kInvalidValue}},
    {"huge pool", [](Bytes& r) { patch32(r, 56, 0x7FFFFFFF); }, -1, {kInvalidValue}},
    {"huge string count", [](Bytes& r) { patch32(r, 86, 0xFFFFFFFF); }, -1, {}},
    {"huge integer count", [](Bytes& r) { patch32(r, 90, 0x40000000); }, -1, {}},
    {"huge string length", [](Bytes& r) { patch32(r, 64, 0xFFFFFFF0); }, -1, {}},
};

TEST(MessageWire, ReaderToleranceTable) {
  for (const Damage& d : kDamages) {
    Bytes record = goldenRecord();
    d.apply(record);
    // The prefix is added after the damage, so it agrees with the bytes present and what fails is
    // the record, not the block size check.
    const Bytes raw = rawBlock(record);
    ReportCapture reports;
    VtCMessage m(4, 300, nullptr);
    EXPECT_EQ(m.deSerialize(raw.data(), raw.size()), d.result) << d.name;
    EXPECT_EQ(reports.codes(), d.reports) << d.name;
    for (const CapturedReport& r : reports.all()) EXPECT_EQ(r.function, "VtCMessage::deSerialize");
    // The integer sits behind the strings, so reading 7 proves that the reader kept its place past
    // the damaged part.
    if (d.result == 0) {
      EXPECT_EQ(m.getErrorCode(), 0x12000007u) << d.name;
      long v = 0;
      EXPECT_EQ(m.getAdditionalParameter(1, v), 0) << d.name;
      EXPECT_EQ(v, 7) << d.name;
    }
  }
}

// Version 2 and header size 44 give two reports from one read, and the reader still succeeds. A
// header size below 48 is thus reported just like one above it.
TEST(MessageWire, ReportsCarryTheirValues) {
  Bytes record = goldenRecord();
  patch32(record, 8, 2);
  patch32(record, 12, 44);
  const Bytes raw = rawBlock(record);
  ReportCapture reports;
  VtCMessage m(4, 300, nullptr);
  ASSERT_EQ(m.deSerialize(raw.data(), raw.size()), 0);
  ASSERT_EQ(reports.all().size(), 2u);
  const CapturedReport& version = reports.all()[0];
  EXPECT_EQ(version.conversionList, "%08X%08X%08x");
  // The first value is the block's address. Just the low 32 bits are compared, matching the eight
  // hex digits of the conversion.
  EXPECT_EQ(static_cast<std::uint32_t>(version.integer(1)),
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(raw.data())));
  // The version report gives the expected value before the one found (1, 2); the header report has
  // them the other way round (44, 48).
  EXPECT_EQ(version.integer(2), 1);
  EXPECT_EQ(version.integer(3), 2);
  const CapturedReport& header = reports.all()[1];
  EXPECT_EQ(header.conversionList, "%08X%d%d");
  EXPECT_EQ(header.integer(2), 44);
  EXPECT_EQ(header.integer(3), 48);
}

// The reader searches the block for its record and passes over chunks of other classes by their
// length word, which counts the 8 bytes of class and length too. A length of 0 would keep the
// search in place and 4 would land it on the length word, so lengths below 8 have to end it.
TEST(MessageWire, ForeignChunksBeforeTheRecord) {
  struct Case {
    const char* name;
    Bytes chunk;
    long result;
    std::vector<std::uint32_t> reports;
  };
  Bytes skipped;  // class 7, length 16, eight bytes of its own
  be32(skipped, 7);
  be32(skipped, 16);
  be64(skipped, 0xDEADBEEFDEADBEEFull);
  // Skipping 100000 bytes would leave the block. Going on 8 bytes further lands exactly on the
  // golden record that follows.
  Bytes overlong;  // claims more than the block: the scan goes on behind its length word
  be32(overlong, 0x12002800);
  be32(overlong, 100000);
  Bytes zero, four;
  be32(zero, 7);
  be32(zero, 0);
  be32(four, 7);
  be32(four, 4);
  const Case cases[] = {
      {"skipped", skipped, 0, {}},
      {"overlong", overlong, 0, {}},
      {"length 0", zero, -1, {kInvalidValue}},
      {"length 4", four, -1, {kInvalidValue}},
  };
  for (const Case& c : cases) {
    Bytes block = c.chunk;
    const Bytes record = goldenRecord();
    block.insert(block.end(), record.begin(), record.end());
    const Bytes raw = rawBlock(block);
    ReportCapture reports;
    VtCMessage m(4, 300, nullptr);
    EXPECT_EQ(m.deSerialize(raw.data(), raw.size()), c.result) << c.name;
    EXPECT_EQ(reports.codes(), c.reports) << c.name;
    // The host text shows that the search reached the real record and did not take the foreign
    // chunk for one.
    if (c.result == 0) { EXPECT_STREQ(m.getHostErrorString(), "ab%1") << c.name; }
  }
}

TEST(MessageWire, StringsAreTerminatedAndCapacityRespected) {
  Bytes b;
  be32(b, 0x101000);
  be32(b, 0);  // patched below
  be32(b, 1);
  be32(b, 48);
  // Nine zero words of 4 bytes fill the header up to the parameter maximum; the 64-bit stamp takes
  // two of them.
  for (int i = 0; i < 9; ++i) be32(b, 0);  // origin, type, line, stamp, code, mode, modules
  be32(b, 1);                              // one parameter of each kind
  // A pool of 16 bytes: "abc" with an added terminator takes 4, which leaves 12 for the function
  // name, so 11 letters and a terminator.
  be32(b, 16);
  be32(b, 3);
  be32(b, 3);
  b.insert(b.end(), {'a', 'b', 'c'});  // no terminator within its length
  wireString(b, "function name longer than the pool");
  wireString(b, "");
  // Two strings and two integers against a capacity of one each. The reader must still step over
  // the surplus ones to find the next count, and the first of each kind is kept.
  be32(b, 2);
  wireString(b, "p1");
  wireString(b, "p2");
  be32(b, 2);
  be32(b, 10);
  be32(b, 20);
  be32(b, 0);
  patch32(b, 4, static_cast<std::uint32_t>(b.size()));
  const Bytes raw = rawBlock(b);
  ReportCapture reports;
  VtCMessage m(4, 300, nullptr);
  ASSERT_EQ(m.deSerialize(raw.data(), raw.size()), 0);
  EXPECT_TRUE(reports.all().empty());
  EXPECT_EQ(m.getMaxAdditionalParamters(), 1u) << "capacities come from the record";
  EXPECT_STREQ(m.getErrorString(), "abc");
  EXPECT_STREQ(m.getFunctionName(), "function na") << "cut at the 16-byte pool";
  EXPECT_EQ(m.getStringParameterCount(), 1u);
  EXPECT_EQ(m.getIntegerParameterCount(), 1u);
  long v = 0;
  m.getAdditionalParameter(1, v);
  EXPECT_EQ(v, 10);
}

// The block is 106 bytes long by its prefix, so 105 are too few; 3 bytes cannot hold the prefix,
// and a prefix of 2 is less than its own 4 bytes. Each refusal gives one report, and the same
// message can be read into afterwards.
TEST(MessageWire, RawBlockSizeChecks) {
  const Bytes raw = rawBlock(goldenRecord());
  ReportCapture reports;
  VtCMessage m(4, 300, nullptr);
  EXPECT_EQ(m.deSerialize(raw.data(), raw.size() - 1), -1) << "the block claims more than there is";
  EXPECT_EQ(m.deSerialize(raw.data(), 3), -1);
  Bytes tiny = {0, 0, 0, 2};
  EXPECT_EQ(m.deSerialize(tiny[0]), -1);
  EXPECT_EQ(reports.codes(), (std::vector<std::uint32_t>{kInvalidValue, kInvalidValue, kInvalidValue}));
  EXPECT_EQ(m.deSerialize(raw[0]), 0);
  EXPECT_EQ(m.deSerialize(raw.data(), raw.size() + 0), 0);
}

}  // namespace
