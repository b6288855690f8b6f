// Toggle-bit sub-interrupts with sender and receiver on one array of words, every access
// logged, so that each case sees exactly which words were touched and in what order.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vtsint.h"
#ifdef ZPR_VTSINT_ACK_KINDS  // the VT3615's receivers: the same suite over the master-slave kind
#include "vtsint3615.h"
static void ktest_boot() {}
#define vtsint_define_int_receiver_fcn(...) vtsint_define_int_receiver_function(__VA_ARGS__, VTSINT_ACK_MASTER_SLAVE)
#else
#include "ktest_boot.h"
#endif

namespace {

constexpr uint32_t kFlags = 0, kAcks = 100, kTrigger = 200, kWords = 256;

struct Access {
  char op;  // 'r' or 'w'
  uint32_t word;
  uint32_t value;
  bool operator==(const Access&) const = default;
};

struct Memory {
  uint32_t word[kWords + 8] = {};  // the tail stays 0: nothing may land past the areas
  std::vector<Access> log;
};

void mem_write(void* user, uint32_t base, uint32_t index, uint32_t value) {
  auto* m = static_cast<Memory*>(user);
  ASSERT_LT(base + index, kWords);
  m->word[base + index] = value;
  m->log.push_back({'w', base + index, value});
}

uint32_t mem_read(void* user, uint32_t base, uint32_t index) {
  auto* m = static_cast<Memory*>(user);
  EXPECT_LT(base + index, kWords);
  if (base + index >= kWords) return 0;
  m->log.push_back({'r', base + index, m->word[base + index]});
  return m->word[base + index];
}

class Sint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }

  vtsint_sender_struct* sender(uint32_t count, uint32_t width, uint32_t trigger = kTrigger,
                               int mode = VTSINT_MODE_CLEAR) {
    return vtsint_define_int_sender_fcn(count, kFlags, kAcks, trigger, &mem, width, mem_write, mem_read, mode);
  }
  vtsint_receiver_struct* receiver(uint32_t count, uint32_t width, uint32_t trigger = kTrigger,
                                   int mode = VTSINT_MODE_CLEAR) {
    return vtsint_define_int_receiver_fcn(count, kFlags, kAcks, trigger, &mem, width, mem_write, mem_read, mode);
  }
  std::vector<int> drain(vtsint_receiver_struct* r) {
    std::vector<int> got;
    for (int n; (n = vtsint_decode(r)) >= 0;) got.push_back(n);
    return got;
  }
  void tail_untouched() {
    for (uint32_t i = kWords; i < kWords + 8; i++) EXPECT_EQ(mem.word[i], 0u);
  }

  Memory mem;
};

TEST_F(Sint, EveryNumberOfEveryWidthAndCountGoesRoundOnceThenAgain) {
  for (uint32_t width : {16u, 32u}) {
    for (uint32_t count : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 63u, 64u}) {
      SCOPED_TRACE(testing::Message() << "width " << width << " count " << count);
      mem = Memory{};
      vtsint_sender_struct* s = sender(count, width);
      vtsint_receiver_struct* r = receiver(count, width);
      ASSERT_NE(s, nullptr);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(s->words, (count + width - 1) / width);
      EXPECT_EQ(r->words, s->words);
      std::vector<int> all;
      for (uint32_t n = 0; n < count; n++) all.push_back((int)n);
      for (int round = 0; round < 2; round++) {
        for (uint32_t n = 0; n < count; n++) EXPECT_EQ(vtsint_interrupt(s, n), VTSINT_OK);
        // A second raise before the acknowledge reads the acknowledge word and writes nothing.
        for (uint32_t n = 0; n < count; n++) {
          mem.log.clear();
          EXPECT_EQ(vtsint_interrupt(s, n), VTSINT_DROPPED);
          ASSERT_EQ(mem.log.size(), 1u);
          EXPECT_EQ(mem.log[0].op, 'r');
        }
        EXPECT_TRUE(drain(r).empty());  // nothing before the acknowledge
        vtsint_acknowledge(r);
        EXPECT_EQ(drain(r), all);
        EXPECT_TRUE(drain(r).empty());
        for (uint32_t w = 0; w < s->words; w++) EXPECT_EQ(mem.word[kAcks + w], mem.word[kFlags + w]);
      }
      // A number at or above the count is refused without touching memory.
      mem.log.clear();
      EXPECT_EQ(vtsint_interrupt(s, count), VTSINT_OUT_OF_RANGE);
      EXPECT_EQ(vtsint_interrupt(s, 0xFFFFFFFFu), VTSINT_OUT_OF_RANGE);
      EXPECT_EQ(vtsint_subint_disable(r, count), VTSINT_OUT_OF_RANGE);
      EXPECT_EQ(vtsint_subint_enable(r, count + 100), VTSINT_OUT_OF_RANGE);
      EXPECT_EQ(vtsint_subint_reset(r, count), VTSINT_OUT_OF_RANGE);
      EXPECT_TRUE(mem.log.empty());
      tail_untouched();
    }
  }
}

TEST_F(Sint, RaiseWritesTheFlagThenTheTriggerOrOnlyTheFlagWhenTheyCoincide) {
  vtsint_sender_struct* s = sender(64, 32);
  vtsint_receiver_struct* r = receiver(64, 32);
  mem.log.clear();
  EXPECT_EQ(vtsint_interrupt(s, 33), VTSINT_OK);
  EXPECT_EQ(mem.log, (std::vector<Access>{{'r', kAcks + 1, 0}, {'w', kFlags + 1, 2}, {'w', kTrigger, 0}}));
  mem.log.clear();
  vtsint_acknowledge(r);
  EXPECT_EQ(
      mem.log,
      (std::vector<Access>{
          {'r', kTrigger, 0}, {'r', kFlags + 0, 0}, {'w', kAcks + 0, 0}, {'r', kFlags + 1, 2}, {'w', kAcks + 1, 2}}));
  EXPECT_EQ(vtsint_decode(r), 33);

  mem = Memory{};
  s = sender(64, 32, kFlags);
  r = receiver(64, 32, kFlags);
  mem.log.clear();
  EXPECT_EQ(vtsint_interrupt(s, 0), VTSINT_OK);
  EXPECT_EQ(mem.log, (std::vector<Access>{{'r', kAcks, 0}, {'w', kFlags, 1}}));
  mem.log.clear();
  vtsint_acknowledge(r);
  EXPECT_EQ(mem.log,
            (std::vector<Access>{{'r', kFlags, 1}, {'w', kAcks, 1}, {'r', kFlags + 1, 0}, {'w', kAcks + 1, 0}}));
  EXPECT_EQ(vtsint_decode(r), 0);
  EXPECT_EQ(vtsint_decode(r), -1);
}

TEST_F(Sint, ClearingWritesTheTriggerWordAmongTheFlagsLastAndOnce) {
  for (uint32_t trigger : {kFlags, kFlags + 1, kFlags + 4, kTrigger}) {
    SCOPED_TRACE(testing::Message() << "trigger word " << trigger);
    mem = Memory{};
    for (uint32_t i = 0; i < kWords; i++) mem.word[i] = 0xA5A5u;
    ASSERT_NE(sender(64, 32, trigger), nullptr);
    // Flag words 0 and 1; the trigger is one of them only when its word index is 0 or 1
    // (word 4 would be the byte address of flag word 1, which is no flag word here).
    std::vector<Access> want = {{'w', kAcks, 0}};
    if (trigger != kFlags) want.push_back({'w', kFlags, 0});
    want.push_back({'w', kAcks + 1, 0});
    if (trigger != kFlags + 1) want.push_back({'w', kFlags + 1, 0});
    if (trigger == kFlags || trigger == kFlags + 1) want.push_back({'w', trigger, 0});
    EXPECT_EQ(mem.log, want);
  }
}

TEST_F(Sint, KeepModeTakesOverARunningPartner) {
  mem.word[kFlags] = 0x11;
  mem.word[kFlags + 1] = 0x8000;
  mem.word[kAcks] = 0x01;  // sub-interrupt 4 raised and not yet seen
  mem.word[kAcks + 1] = 0x8000;
  vtsint_sender_struct* s = sender(32, 16, kTrigger, VTSINT_MODE_KEEP);
  ASSERT_NE(s, nullptr);
  for (const Access& a : mem.log) EXPECT_EQ(a.op, 'r');
  EXPECT_EQ(vtsint_interrupt(s, 4), VTSINT_DROPPED);  // its earlier toggle stands
  EXPECT_EQ(vtsint_interrupt(s, 31), VTSINT_OK);      // 0x8000 -> 0x0000
  EXPECT_EQ(mem.word[kFlags + 1], 0u);

  mem.log.clear();
  mem.word[kTrigger] = 0x77;
  vtsint_receiver_struct* r = receiver(32, 16, kTrigger, VTSINT_MODE_KEEP);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(
      mem.log,
      (std::vector<Access>{
          {'r', kFlags, 0x11}, {'w', kAcks, 0x11}, {'r', kFlags + 1, 0}, {'w', kAcks + 1, 0}, {'r', kTrigger, 0x77}}));
  vtsint_acknowledge(r);
  EXPECT_EQ(vtsint_decode(r), -1);  // what was there before the definition is not delivered
  EXPECT_EQ(vtsint_interrupt(s, 4), VTSINT_OK);
  vtsint_acknowledge(r);
  EXPECT_EQ(vtsint_decode(r), 4);

  mem.log.clear();
  mem.word[kTrigger] = 0x77;
  ASSERT_NE(receiver(32, 16), nullptr);  // clear mode: only the trigger's dummy read
  EXPECT_EQ(mem.log, (std::vector<Access>{{'r', kTrigger, 0x77}}));
}

TEST_F(Sint, DisabledNumbersWaitResetOnesAreAcknowledgedButNeverDelivered) {
  vtsint_sender_struct* s = sender(40, 16);
  vtsint_receiver_struct* r = receiver(40, 16);
  EXPECT_EQ(vtsint_subint_disable(r, 5), VTSINT_OK);
  for (uint32_t n : {5u, 6u, 39u}) EXPECT_EQ(vtsint_interrupt(s, n), VTSINT_OK);
  vtsint_acknowledge(r);
  EXPECT_EQ(drain(r), (std::vector<int>{6, 39}));
  EXPECT_EQ(vtsint_subint_enable(r, 5), VTSINT_OK);
  EXPECT_EQ(vtsint_decode(r), -1);  // the cursor is past it until the next acknowledge
  vtsint_acknowledge(r);
  EXPECT_EQ(drain(r), (std::vector<int>{5}));

  // A second toggle of 6 arrives while 7 is still undecoded: acknowledging must not fold
  // the undecoded bit back into the snapshot.
  EXPECT_EQ(vtsint_interrupt(s, 7), VTSINT_OK);
  vtsint_acknowledge(r);
  EXPECT_EQ(vtsint_interrupt(s, 6), VTSINT_OK);
  vtsint_acknowledge(r);
  EXPECT_EQ(mem.word[kAcks], mem.word[kFlags]);
  EXPECT_EQ(drain(r), (std::vector<int>{6, 7}));

  EXPECT_EQ(vtsint_interrupt(s, 3), VTSINT_OK);
  EXPECT_EQ(vtsint_subint_reset(r, 3), VTSINT_OK);
  EXPECT_EQ(mem.word[kAcks], mem.word[kFlags]);  // seen toward the sender
  EXPECT_EQ(vtsint_decode(r), -1);
  vtsint_acknowledge(r);
  EXPECT_EQ(vtsint_decode(r), -1);
  EXPECT_EQ(vtsint_interrupt(s, 3), VTSINT_OK);  // and it can be raised again
  vtsint_acknowledge(r);
  EXPECT_EQ(vtsint_decode(r), 3);
}

TEST_F(Sint, WidthsOtherThanAPowerOfTwoUpTo32AreRefused) {
  for (uint32_t width : {0u, 3u, 24u, 64u}) {
    EXPECT_EQ(sender(8, width), nullptr) << width;
    EXPECT_EQ(receiver(8, width), nullptr) << width;
  }
  EXPECT_TRUE(mem.log.empty());
  vtsint_receiver_struct* r = receiver(33, 32);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->words, 2u);
}

}  // namespace
