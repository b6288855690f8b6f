// The event record on the wire (chunk in front of the message record), the reader's refusal
// of chunk lengths that do not lead forward inside the data, and a client's queue bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EventClients.h"
#include "VtHIMAp/VtHIMEvents.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Event records are big-endian, unlike the registration record, so words are put together byte by
// byte. There is no bounds check.
std::uint32_t be(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

void putBe(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Gives one valid serialized event that the other tests damage in one place at a time. It carries
// one additional parameter of each type, and only the sequence varies, so that queue tests can
// tell events apart.
Bytes sample(std::uint32_t sequence = 7) {
  VtCCnHIMEvent e(10, 13 * 257, nullptr);
  e.setErrorCode(0x11E00002);
  e.field1 = 0xF1;
  e.field2 = 0xF2;
  e.field3 = 0xF3;
  e.sequence = sequence;
  e.setTimeStamp(0x0102030405060708ull);
  e.addAdditionalParameter(-5L);
  e.addAdditionalParameter(2.5);
  e.addAdditionalParameter("board 101");
  unsigned long size = 0;
  unsigned char* raw = e.serialize(size);
  Bytes b(raw, raw + size);
  // The buffer from serialize belongs to the caller and is released with free, so the bytes are
  // copied out first.
  std::free(raw);
  return b;
}

TEST(EventRecord, TheChunkStandsBeforeTheMessageRecord) {
  const Bytes b = sample();
  ASSERT_GE(b.size(), 40u);
  EXPECT_EQ(be(b, 0), b.size());  // the size word counts itself
  // The chunk's length, 24, counts all six of its words, including the id and the length itself,
  // which puts the message record at 4 + 24 = 28. The sequence stands between field1 and field2.
  const std::uint32_t chunk[] = {0x12002800, 24, 0xF1, 7, 0xF2, 0xF3};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(be(b, 4 + 4 * i), chunk[i]) << "chunk word " << i;
  EXPECT_EQ(be(b, 28), VtCMessage::RecordClassId);
  EXPECT_EQ(be(b, 32), b.size() - 28);  // the record's own length, no size word of its own
}

TEST(EventRecord, ReadBackFromItsBytes) {
  const Bytes b = sample();
  const auto e = VtCCnHIMEvent::fromBytes(b.data(), b.size());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getErrorCode(), 0x11E00002u);
  EXPECT_EQ(e->field1, 0xF1u);
  EXPECT_EQ(e->field2, 0xF2u);
  EXPECT_EQ(e->field3, 0xF3u);
  EXPECT_EQ(e->sequence, 7u);
  EXPECT_EQ(e->getTimeStamp(), 0x0102030405060708ull);
  long n = 0;
  double d = 0;
  const char* t = nullptr;
  // The index starts at 1 and counts within one type: the long, the double and the text are each
  // number 1 of their kind, and asking for a second long gives -1.
  ASSERT_EQ(e->getAdditionalParameter(1, n), 0);
  ASSERT_EQ(e->getAdditionalParameter(1, d), 0);
  ASSERT_EQ(e->getAdditionalParameter(1, t), 0);
  EXPECT_EQ(n, -5);
  EXPECT_EQ(d, 2.5);
  EXPECT_STREQ(t, "board 101");
  EXPECT_EQ(e->getAdditionalParameter(2, n), -1);
}

// A foreign chunk of `length` bytes in front of the event: the length word is where the
// next chunk starts, counted behind the size word.
Bytes withForeignChunk(std::uint32_t nextAt, std::uint32_t room = 8) {
  const Bytes event = sample();
  Bytes b(4 + room);
  putBe(b, 4, 0x0BADC0DE);
  putBe(b, 8, nextAt);
  // The event goes in without its own size word, since the message has just one; it is written
  // last, when the total is known.
  b.insert(b.end(), event.begin() + 4, event.end());
  putBe(b, 0, static_cast<std::uint32_t>(b.size()));
  return b;
}

// With 8 bytes of room the event chunk starts at byte 12, which is 8 behind the size word, so a
// next position of 8 leads exactly to it.
TEST(EventRecord, AForeignChunkLeadingForwardIsPassedOver) {
  const Bytes b = withForeignChunk(8);
  const auto e = VtCCnHIMEvent::fromBytes(b.data(), b.size());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sequence, 7u);
  EXPECT_EQ(e->getErrorCode(), 0x11E00002u);
}

TEST(EventRecord, ChunkLengthsThatDoNotLeadForwardInsideTheDataRefuseTheMessage) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"foreign chunk of length 0", withForeignChunk(0)});
  // Two foreign chunks, the second pointing back at the first.
  {
    // Room for two foreign chunks at bytes 4 and 12, that is at positions 0 and 8. The first leads
    // to 8 correctly; the second's length word, at byte 16, then gives 0 or 8. Following either
    // would never end, so a next position must be greater than the current one.
    Bytes b = withForeignChunk(8, 16);
    putBe(b, 12, 0x0BADC0DE);
    putBe(b, 16, 0);
    cases.push_back({"chunk pointing backwards", b});
  }
  {
    Bytes b = withForeignChunk(8, 16);
    putBe(b, 12, 0x0BADC0DE);
    putBe(b, 16, 8);
    cases.push_back({"chunk pointing at itself", b});
  }
  // The value is positive even as a signed number, so only a comparison with the size of the data
  // can refuse it.
  cases.push_back({"chunk past the end", withForeignChunk(0x7FFFFFF0)});
  {
    Bytes b = sample();
    // Byte 8 is the event chunk's length word; 16 leads forward and stays inside the data, but
    // covers only four of the six words.
    putBe(b, 8, 16);
    cases.push_back({"event chunk shorter than its fields", b});
  }
  {
    Bytes b = sample();
    // The size word is set to match the cut, so the refusal has to come from the chunk itself: it
    // announces an end at byte 28 while the data stops at 20.
    b.resize(20);
    putBe(b, 0, 20);
    cases.push_back({"event chunk cut off", b});
  }
  {
    Bytes b = sample();
    putBe(b, 0, static_cast<std::uint32_t>(b.size() + 100));
    cases.push_back({"size word beyond the bytes", b});
  }
  {
    const Bytes event = sample();
    Bytes alone(4);
    alone.insert(alone.end(), event.begin() + 28, event.end());  // the message record alone
    putBe(alone, 0, static_cast<std::uint32_t>(alone.size()));
    cases.push_back({"no event chunk", alone});
  }
  cases.push_back({"three bytes", Bytes{0, 0, 0}});
  // Both ways in must refuse the same bytes: the factory gives no event, and reading into an
  // existing event gives -1.
  for (const Case& c : cases) {
    EXPECT_FALSE(VtCCnHIMEvent::fromBytes(c.bytes.data(), c.bytes.size())) << c.name;
    VtCCnHIMEvent e(1, 16, nullptr);
    EXPECT_EQ(e.deSerializeEvent(c.bytes.data(), c.bytes.size()), -1) << c.name;
  }
}

// The bound is 1000 events. The 1001st is still accepted with 0, and event 1 makes room for it,
// which leaves the sequences 2 to 1001.
TEST(EventQueue, AFullQueueDropsItsOldestEvent) {
  vthim::EventClientData client;
  for (std::uint32_t i = 1; i <= 1001; ++i) {
    const Bytes b = sample(i);
    ASSERT_EQ(vthim::queueEvent(client, VtCCnHIMEvent::fromBytes(b.data(), b.size())), 0);
  }
  ASSERT_EQ(client.queue.size(), 1000u);
  EXPECT_EQ(client.queue.front()->sequence, 2u);
  EXPECT_EQ(client.queue.back()->sequence, 1001u);
  EXPECT_TRUE(client.signal->set);
  // A null event gives 1 and leaves the queue as it was, so the result of fromBytes can be passed
  // on without a check of its own.
  EXPECT_EQ(vthim::queueEvent(client, nullptr), 1) << "an event that could not be made is not queued";
  EXPECT_EQ(client.queue.size(), 1000u);
}

}  // namespace
