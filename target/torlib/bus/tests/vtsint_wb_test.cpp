// Word-based sub-interrupts: a sender and a receiver record on one array of words (as two
// processors on dual-port memory), every access logged; a scripted word stands for a status
// cell the other side is changing while it is read.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "ktest_boot.h"
#include "vtsint_wb.h"

namespace {

constexpr uint32_t kBase = 16, kTrigger = 300, kWords = 512;
constexpr uint32_t kStatus = kBase + VTSINT_WB_STATUS;

struct Access {
  char op;  // 'r', 'w' or 'b' (block read: word = first word, value = count)
  uint32_t word;
  uint32_t value;
  bool operator==(const Access&) const = default;
};

struct Memory {
  uint32_t word[kWords] = {};
  std::vector<Access> log;
  uint32_t scripted_word = 0xFFFFFFFFu;  // reads of it come from the script first
  std::deque<uint32_t> script;
  uint32_t reads_of_scripted = 0;
  bool alternate = false;  // once the script is out: 4, 0, 4, ... for ever
  uint32_t last_block_trigger = 0;
  bool logging = true;
};

void wb_write(void* h, uint32_t base, uint32_t index, uint32_t value) {
  auto* m = static_cast<Memory*>(h);
  ASSERT_LT(base + index, kWords);
  m->word[base + index] = value;
  if (m->logging) m->log.push_back({'w', base + index, value});
}

uint32_t wb_read(void* h, uint32_t base, uint32_t index) {
  auto* m = static_cast<Memory*>(h);
  uint32_t at = base + index;
  EXPECT_LT(at, kWords);
  if (at >= kWords) return 0;
  uint32_t v = m->word[at];
  if (at == m->scripted_word) {
    m->reads_of_scripted++;
    if (!m->script.empty()) {
      v = m->script.front();
      m->script.pop_front();
    } else if (m->alternate) {
      v = m->reads_of_scripted & 1 ? 4 : 0;
    }
  }
  if (m->logging) m->log.push_back({'r', at, v});
  return v;
}

void wb_block_read(void* h, uint32_t base, uint32_t count, uint16_t* dest, uint32_t trigger_value) {
  auto* m = static_cast<Memory*>(h);
  for (uint32_t k = 0; k < count; k++) dest[k] = (uint16_t)m->word[base + k];
  m->last_block_trigger = trigger_value;
  m->log.push_back({'b', base, count});
}

class SintWb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }

  vtsint_wb_receiver_struct* receiver(uint32_t count) {
    return vtsint_wb_define_receiver(&mem, count, kBase, kTrigger, wb_write, wb_read, wb_block_read);
  }
  vtsint_wb_sender_struct* sender(uint32_t count) {
    return vtsint_wb_define_sender(&mem, count, kBase, kTrigger, wb_write, wb_read, wb_block_read);
  }
  // Both sides started and each has seen the other.
  void start(vtsint_wb_receiver_struct* r, vtsint_wb_sender_struct* s) {
    vtsint_wb_startup(r);
    vtsint_wb_startup(s);
    vtsint_wb_alive(r);
    vtsint_wb_alive(s);
    ASSERT_TRUE(s->partner_active);
    ASSERT_TRUE(r->partner_active);
  }
  std::vector<int> drain(vtsint_wb_receiver_struct* r) {
    std::vector<int> got;
    for (int k; (k = vtsint_wb_decode(r)) >= 0;) got.push_back(k);
    return got;
  }

  Memory mem;
};

TEST_F(SintWb, AServedSubInterruptGoesIdleRequestedTakenDoneAndAgain) {
  vtsint_wb_receiver_struct* r = receiver(8);
  ASSERT_NE(r, nullptr);
  for (uint32_t k = 0; k < 8; k++) EXPECT_EQ(mem.word[kStatus + k], (uint32_t)VTSINT_WB_IDLE);
  EXPECT_EQ(mem.log.back(), (Access{'r', kTrigger, 0}));  // the dummy trigger read comes last
  mem.log.clear();
  vtsint_wb_sender_struct* s = sender(8);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(mem.log.empty());
  EXPECT_EQ(vtsint_wb_send(s, 2), VTSINT_WB_REFUSED);  // partner never started
  EXPECT_TRUE(mem.log.empty());
  start(r, s);

  mem.log.clear();
  EXPECT_EQ(vtsint_wb_send(s, 2), VTSINT_WB_SENT);
  EXPECT_EQ(mem.log, (std::vector<Access>{{'r', kStatus + 2, VTSINT_WB_IDLE},
                                          {'w', kStatus + 2, VTSINT_WB_REQUESTED},
                                          {'w', kTrigger, VTSINT_WB_REQUESTED}}));
  EXPECT_EQ(vtsint_wb_send(s, 2), VTSINT_WB_REFUSED);
  mem.logging = false;
  EXPECT_EQ(vtsint_wb_eosi_poll(s, 2, 0.001), VTSINT_WB_POLL_TIMEOUT);
  mem.logging = true;
  EXPECT_EQ(vtsint_wb_send(s, 5), VTSINT_WB_SENT);

  mem.word[kTrigger] = 0x5A;
  vtsint_wb_acknowledge(r);
  EXPECT_EQ(mem.last_block_trigger, 0x5Au);
  EXPECT_EQ(mem.word[kStatus + 2], (uint32_t)VTSINT_WB_TAKEN);
  EXPECT_EQ(mem.word[kStatus + 5], (uint32_t)VTSINT_WB_TAKEN);
  EXPECT_EQ(vtsint_wb_send(s, 2), VTSINT_WB_REFUSED);  // taken, not done yet
  mem.logging = false;
  EXPECT_EQ(vtsint_wb_eosi_poll(s, 2, 0.001), VTSINT_WB_POLL_TIMEOUT);
  mem.logging = true;
  EXPECT_EQ(vtsint_wb_subint_disable(r, 5), 0);  // recorded, but decoding ignores it
  EXPECT_EQ(drain(r), (std::vector<int>{2, 5}));
  vtsint_wb_acknowledge(r);  // a taken word is not taken twice
  EXPECT_TRUE(drain(r).empty());

  EXPECT_EQ(vtsint_wb_end_of_sint_set(r, 2), 0);
  EXPECT_EQ(vtsint_wb_eosi_poll(s, 2, 10.0), VTSINT_WB_POLL_DONE);
  EXPECT_EQ(vtsint_wb_send(s, 2), VTSINT_WB_SENT);  // again from done
  EXPECT_EQ(vtsint_wb_subint_reset(r, 2), 0);
  EXPECT_EQ(mem.word[kStatus + 2], (uint32_t)VTSINT_WB_IDLE);
  EXPECT_EQ(vtsint_wb_eosi_poll(s, 2, 10.0), VTSINT_WB_POLL_IDLE);
  EXPECT_EQ(vtsint_wb_subint_reset(r, 5), 0);  // taken, not requested: stays
  EXPECT_EQ(mem.word[kStatus + 5], (uint32_t)VTSINT_WB_TAKEN);

  vtsint_wb_invalidate(r);
  for (uint32_t k = 0; k < 8; k++) EXPECT_EQ(mem.word[kStatus + k], (uint32_t)VTSINT_WB_IDLE);
}

TEST_F(SintWb, NumbersAtOrAboveTheCountAreRefusedWithoutAccess) {
  vtsint_wb_receiver_struct* r = receiver(4);
  vtsint_wb_sender_struct* s = sender(4);
  start(r, s);
  mem.log.clear();
  EXPECT_EQ(vtsint_wb_send(s, 4), VTSINT_WB_REFUSED);
  EXPECT_EQ(vtsint_wb_eosi_poll(s, 4, 1.0), VTSINT_WB_OUT_OF_RANGE);
  EXPECT_EQ(vtsint_wb_end_of_sint_set(r, 4), VTSINT_WB_OUT_OF_RANGE);
  EXPECT_EQ(vtsint_wb_subint_reset(r, 100), VTSINT_WB_OUT_OF_RANGE);
  EXPECT_EQ(vtsint_wb_subint_enable(r, 4), VTSINT_WB_OUT_OF_RANGE);
  EXPECT_EQ(vtsint_wb_subint_disable(r, 4), VTSINT_WB_OUT_OF_RANGE);
  EXPECT_TRUE(mem.log.empty());
  EXPECT_EQ(mem.word[kStatus + 4], 0u);
}

TEST_F(SintWb, PollBelievesOnlyTwoReadsThatAgree) {
  vtsint_wb_receiver_struct* r = receiver(4);
  vtsint_wb_sender_struct* s = sender(4);
  start(r, s);
  struct Case {
    std::deque<uint32_t> script;
    uint32_t settled;
    int result;
    uint32_t reads;
  };
  const Case cases[] = {
      {{0, 6, 0, 6, 4, 4}, 4, VTSINT_WB_POLL_IDLE, 6},
      {{4, 0, 4, 0, 0}, 0, VTSINT_WB_POLL_DONE, 5},
      {{6, 6, 7, 0, 0}, 0, VTSINT_WB_POLL_DONE, 5},  // busy at first, then done
      {{0x10004, 0x4}, 4, VTSINT_WB_POLL_IDLE, 2},   // only the low 16 bits count
  };
  for (const Case& c : cases) {
    mem.scripted_word = kStatus + 1;
    mem.script = c.script;
    mem.reads_of_scripted = 0;
    mem.word[kStatus + 1] = c.settled;
    EXPECT_EQ(vtsint_wb_eosi_poll(s, 1, 10.0), c.result);
    EXPECT_EQ(mem.reads_of_scripted, c.reads);
  }
  // A word that never reads the same twice ends at the deadline.
  mem.script.clear();
  mem.alternate = true;
  mem.logging = false;
  EXPECT_EQ(vtsint_wb_eosi_poll(s, 1, 0.001), VTSINT_WB_POLL_TIMEOUT);
}

TEST_F(SintWb, AliveCountersAnnounceEachStartAndTheHeaderIsWrittenOncePerStart) {
  vtsint_wb_receiver_struct* r = receiver(2);
  vtsint_wb_sender_struct* s = sender(2);
  vtsint_wb_startup(s);
  EXPECT_EQ(mem.word[kBase + VTSINT_WB_SND_ACTIVE], 1u);
  EXPECT_EQ(mem.word[kBase + VTSINT_WB_SND_COUNTER], 1u);
  vtsint_wb_alive(s);  // the receiver has not started: nothing
  EXPECT_FALSE(s->partner_active);
  EXPECT_EQ(mem.word[kBase], 0u);

  vtsint_wb_startup(r);
  EXPECT_EQ(mem.word[kBase + VTSINT_WB_RCV_ACTIVE], 1u);
  EXPECT_EQ(mem.word[kBase + VTSINT_WB_RCV_COUNTER], 1u);
  EXPECT_EQ(r->saved_partner_counter, 1u);
  vtsint_wb_alive(r);  // the sender started before: no change seen yet
  EXPECT_FALSE(r->partner_active);

  mem.log.clear();
  vtsint_wb_alive(s);
  EXPECT_EQ(mem.log, (std::vector<Access>{{'r', kBase + VTSINT_WB_RCV_COUNTER, 1},
                                          {'w', kBase + 0, 0x81},
                                          {'w', kBase + 1, 0x10},
                                          {'w', kBase + 2, 0xFF},
                                          {'r', kBase + VTSINT_WB_SND_COUNTER, 1},
                                          {'w', kBase + VTSINT_WB_SND_COUNTER, 2}}));
  EXPECT_TRUE(s->partner_active);
  mem.log.clear();
  vtsint_wb_alive(s);  // steady: only the partner's flag is read
  EXPECT_EQ(mem.log, (std::vector<Access>{{'r', kBase + VTSINT_WB_RCV_ACTIVE, 1}}));

  mem.log.clear();
  vtsint_wb_alive(r);  // the sender's answer: the receiver writes no header
  EXPECT_TRUE(r->partner_active);
  EXPECT_EQ(mem.word[kBase + VTSINT_WB_RCV_COUNTER], 2u);
  for (const Access& a : mem.log) EXPECT_FALSE(a.op == 'w' && a.word < kBase + 3);

  // The receiver stops: the sender refuses until it starts again, then writes the header anew.
  vtsint_wb_suspend(r);
  EXPECT_EQ(mem.word[kBase + VTSINT_WB_RCV_ACTIVE], 0u);
  vtsint_wb_alive(s);
  EXPECT_FALSE(s->partner_active);
  EXPECT_EQ(vtsint_wb_send(s, 0), VTSINT_WB_REFUSED);
  for (uint32_t i = 0; i < 3; i++) mem.word[kBase + i] = 0;
  vtsint_wb_alive(s);
  EXPECT_FALSE(s->partner_active);
  vtsint_wb_startup(r);
  vtsint_wb_alive(s);
  EXPECT_TRUE(s->partner_active);
  EXPECT_EQ(mem.word[kBase + 0], 0x81u);
  EXPECT_EQ(mem.word[kBase + 1], 0x10u);
  EXPECT_EQ(mem.word[kBase + 2], 0xFFu);
  EXPECT_EQ(mem.word[kBase + VTSINT_WB_SND_COUNTER], 3u);
  EXPECT_EQ(vtsint_wb_send(s, 0), VTSINT_WB_SENT);
}

TEST_F(SintWb, AReceiverDefinedWhileItsSenderRunsKeepsTheRequests) {
  vtsint_wb_receiver_struct* old = receiver(6);
  vtsint_wb_sender_struct* s = sender(6);
  start(old, s);
  EXPECT_EQ(vtsint_wb_send(s, 1), VTSINT_WB_SENT);
  EXPECT_EQ(vtsint_wb_send(s, 4), VTSINT_WB_SENT);
  vtsint_wb_acknowledge(old);  // 1 and 4 taken by the old receiver
  EXPECT_EQ(vtsint_wb_send(s, 3), VTSINT_WB_SENT);
  mem.word[kStatus + 0] = VTSINT_WB_DONE;

  // The receiver side restarts while 3 is requested.
  vtsint_wb_receiver_struct* r = receiver(6);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(mem.word[kStatus + 3], (uint32_t)VTSINT_WB_REQUESTED);
  for (uint32_t k : {0u, 1u, 2u, 4u, 5u}) EXPECT_EQ(mem.word[kStatus + k], (uint32_t)VTSINT_WB_IDLE) << k;
  vtsint_wb_acknowledge(r);
  EXPECT_EQ(drain(r), (std::vector<int>{3}));
  EXPECT_EQ(mem.word[kStatus + 3], (uint32_t)VTSINT_WB_TAKEN);
}

}  // namespace
