// Message records: capacities, the shared string pool, parameters and reset.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VtErrorHandling/VtCMessage.h"

namespace {

TEST(MessageRecord, CapacityOfEachParameterKind) {
  // A request for 0 parameters still gives room for one; the other requests are met exactly.
  struct Case {
    unsigned long requested, capacity;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}};
  for (const Case& c : cases) {
    VtCMessage m(c.requested, 300, nullptr);
    ASSERT_TRUE(m.isComplete());
    EXPECT_EQ(m.getMaxAdditionalParamters(), c.capacity);
    // The loop runs once more than the capacity. With capacity 2 it offers 10, 11 and 12, and the
    // 12 has to be dropped without disturbing the first two.
    for (unsigned long i = 0; i <= c.capacity; ++i) {
      m.addAdditionalParameter(static_cast<long>(10 + i));
      m.addAdditionalParameter(0.5 + static_cast<double>(i));
      m.addAdditionalParameter(std::to_string(i).c_str());
    }
    EXPECT_EQ(m.getIntegerParameterCount(), c.capacity);
    EXPECT_EQ(m.getFloatParameterCount(), c.capacity);
    EXPECT_EQ(m.getStringParameterCount(), c.capacity);
    // The number -7 is not among the stored values, so it shows whether a call wrote to its
    // output. Parameters count from 1: with capacity 2, number 2 reads 11, while 3 and 0 are
    // refused.
    long v = -7;
    EXPECT_EQ(m.getAdditionalParameter(c.capacity, v), 0);
    EXPECT_EQ(v, static_cast<long>(10 + c.capacity - 1));
    v = -7;
    EXPECT_EQ(m.getAdditionalParameter(c.capacity + 1, v), -1);
    EXPECT_EQ(m.getAdditionalParameter(0, v), -1);
    EXPECT_EQ(v, -7) << "value untouched on -1";
    double d = 0;
    EXPECT_EQ(m.getAdditionalParameter(c.capacity + 1, d), -1);
    const char* s = nullptr;
    EXPECT_EQ(m.getAdditionalParameter(0, s), -1) << "n = 0 is not the host text";
    EXPECT_EQ(m.getAdditionalParameter(c.capacity + 1, s), -1);
  }
}

// Integers, floats and strings are numbered separately from 1. So -5 and 3.25 are both number 1 of
// their kind, although they were added third and fourth.
TEST(MessageRecord, ParametersReadBack) {
  VtCMessage m(2, 300, nullptr);
  m.addAdditionalParameter(static_cast<const char*>(nullptr));
  m.addAdditionalParameter("second");
  m.addAdditionalParameter(-5);
  m.addAdditionalParameter(3.25);
  // A start value other than the expected empty string proves that the call replaced the pointer.
  const char* s = "x";
  EXPECT_EQ(m.getAdditionalParameter(1, s), 0);
  EXPECT_STREQ(s, "") << "a null string parameter reads as empty";
  EXPECT_EQ(m.getAdditionalParameter(2, s), 0);
  EXPECT_STREQ(s, "second");
  long v = 0;
  EXPECT_EQ(m.getAdditionalParameter(1, v), 0);
  EXPECT_EQ(v, -5);
  EXPECT_EQ(m.getAdditionalParameter(2, v), -1) << "only one integer stored";
  double d = 0;
  EXPECT_EQ(m.getAdditionalParameter(1, d), 0);
  EXPECT_EQ(d, 3.25);
}

// The pool of 10 bytes holds nine letters and a terminator, so the twelve-letter name is cut to
// "abcdefghi". That leaves no byte for "%d", and the error string reads as empty.
TEST(MessageRecord, PoolCutsAndFills) {
  VtCMessage m(1, 10, nullptr);
  m.setFunctionName("abcdefghijkl");
  EXPECT_STREQ(m.getFunctionName(), "abcdefghi");
  m.setErrorString("%d");
  EXPECT_STREQ(m.getErrorString(), "") << "pool full";
  m.setFunctionName(nullptr);
  EXPECT_STREQ(m.getFunctionName(), "abcdefghi") << "null leaves the slot as it was";
}

// Replacing a string closes its gap and appends the new text. "ab" and "cd" take 3 bytes each;
// taking out "ab" moves "cd" to the front, and "xyz" with its terminator follows, which makes 3 +
// 4 = 7 bytes.
TEST(MessageRecord, ReplacedStringMovesToThePoolEnd) {
  VtCMessage m(1, 300, nullptr);
  m.setFunctionName("ab");
  m.setErrorString("cd");
  m.setFunctionName("xyz");
  EXPECT_STREQ(m.getFunctionName(), "xyz");
  EXPECT_STREQ(m.getErrorString(), "cd");
  const VtCStringBuffer* pool = m.stringBuffer();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->usedBytes(), 7u);
  EXPECT_EQ(std::memcmp(pool->pool(), "cd\0xyz\0", 7), 0);

  // Strings behind a removed one keep their order and contents.
  m.setHostErrorString("template %1");
  m.addAdditionalParameter("p1");
  // "cd" lies at the front of the pool, so taking it out shifts the strings behind it. The
  // function name, host text and parameter must still be found at their new places.
  m.setErrorString("%s");
  EXPECT_STREQ(m.getFunctionName(), "xyz");
  EXPECT_STREQ(m.getHostErrorString(), "template %1");
  const char* s = nullptr;
  ASSERT_EQ(m.getAdditionalParameter(1, s), 0);
  EXPECT_STREQ(s, "p1");
  EXPECT_STREQ(m.getErrorString(), "%s");
  // With terminators these are "xyz" 4, "template %1" 12, "p1" 3 and "%s" 3 bytes, in that pool
  // order.
  EXPECT_EQ(pool->usedBytes(), 4u + 12u + 3u + 3u);

  // A record's own string set into another of its slots.
  m.setFunctionName(m.getHostErrorString());
  // The source lies in the same pool that the setter rearranges: dropping "xyz" from the front
  // moves "template %1" while it is being copied from. The name must still arrive whole.
  EXPECT_STREQ(m.getFunctionName(), "template %1");
}

// Both records run through the same base pointer with each field set to a nonzero value first, so
// a field that reset misses would show. Capacity, pool size and origin node stay.
TEST(MessageRecord, ResetKeepsCapacitiesAndOrigin) {
  VtCMessage m(3, 100, nullptr);
  VtCError e(3, 100, nullptr);
  for (VtCMessage* r : {&m, static_cast<VtCMessage*>(&e)}) {
    r->setOriginNode(9);
    r->setMessageType(2);
    r->setErrorCode(0x101000);
    r->setLineNumber(12);
    r->setTimeStamp(77);
    r->setDisplayMode(1);
    r->setMainModuleNumber(128);
    r->setSubModuleNumber(2);
    r->setErrorString("%d");
    r->addAdditionalParameter(4);
    r->reset();
    EXPECT_EQ(r->getOriginNode(), 9u);
    EXPECT_EQ(r->getMaxAdditionalParamters(), 3u);
    EXPECT_STREQ(r->getErrorString(), "");
    EXPECT_EQ(r->getErrorCode(), 0u);
    EXPECT_EQ(r->getTimeStamp(), 0u);
    EXPECT_EQ(r->getLineNumber(), 0u);
    EXPECT_EQ(r->getDisplayMode(), 0u);
    EXPECT_EQ(r->getMainModuleNumber() + r->getSubModuleNumber(), 0u);
    EXPECT_EQ(r->getIntegerParameterCount(), 0u);
    EXPECT_EQ(r->stringBuffer()->usedBytes(), 0u);
    EXPECT_EQ(r->stringBuffer()->poolSize(), 100u);
  }
  // The type was set to 2 in both records. Reset brings a plain message back to 0 but a VtCError
  // to 3, even when called through a VtCMessage pointer.
  EXPECT_EQ(m.getMessageType(), 0u);
  EXPECT_EQ(e.getMessageType(), 3u);
}

// A request for about 1.1 trillion parameters must end in the error word and an incomplete record.
// Such a record stays usable as an empty one: its strings read as "", setters do nothing and
// parameter reads return -1.
TEST(MessageRecord, ImpossibleSizesReportTheAllocationCode) {
  unsigned long error = 0;
  VtCMessage ok(4, 300, &error);
  EXPECT_EQ(error, 0u) << "the error word is written only on failure";
  VtCMessage bad(0xFFFFFFFFFFul, 300, &error);
  EXPECT_EQ(error, 0x101401u);
  EXPECT_FALSE(bad.isComplete());
  EXPECT_STREQ(bad.getFunctionName(), "");
  bad.setFunctionName("ignored");
  bad.addAdditionalParameter(1);
  long v = 0;
  EXPECT_EQ(bad.getAdditionalParameter(1, v), -1);
}

}  // namespace
