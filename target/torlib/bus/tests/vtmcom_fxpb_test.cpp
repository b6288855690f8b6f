// The burst forms against the word forms on a 16-word ring, through the slot's burst port:
// the same ring words, positions, buffers, counts and data-read cell from every position,
// oversized records near the ring's end, the stricter space checks, and what a burst costs.
#include <gtest/gtest.h>

#include <vector>

#include "ktest_boot.h"
#include "vtmcom_fixture.hpp"
#include "vtmcom_fxpb.h"
#include "zpr_sim.h"

using namespace vtmcom_test;

namespace {

constexpr uint32_t kN = 16;
// One channel: command ring 0..15, data ring 16..31, cells 32 (data read), 33 (command
// read), 34 (state), 35 (the slave's write position); everything after is guard.
constexpr uint32_t kCmd = 0, kData = 16, kDataRead = 32, kCmdRead = 33, kWritePos = 35, kGuard = 36;
constexpr uint32_t kGuardWord = 0x6A6A6A6Au;

class Burst : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override {
    dpm_open(0, 1, kN, 1);
    set = open_set(0, 1, kN, 1);
    ASSERT_NE(set, nullptr);
    dpm_serving(false);  // the test writes what the slave would
    for (uint32_t w = kGuard; w < kGuard + 64; ++w) dpm().mem[w] = kGuardWord;
    for (uint32_t len : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) {  // entries 1..7 with send length 0..6
      int32_t e = -1;
      ASSERT_EQ(vtmcom_cmdtbl_write(ch(), &e, len, len), 0);
    }
  }
  void TearDown() override { dpm_close(); }
  vtmcom_channel_struct* ch() { return set[0]; }
  std::vector<uint32_t>& mem() { return dpm().own; }

  struct Snapshot {
    std::vector<uint32_t> mem;
    uint32_t write_pos, read_pos;
    std::vector<std::vector<uint32_t>> buffers;
    std::vector<uint32_t> counts;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snap() {
    Snapshot s{mem(), ch()->cmd_write_pos, ch()->data_read_pos, {}, {}};
    for (uint32_t e = 1; e < ch()->entry_count; ++e) {
      auto* en = ch()->entries[e];
      s.buffers.emplace_back(en->data, en->data + en->receive_len);
      s.counts.push_back(en->new_data);
    }
    return s;
  }
  void restore(const Snapshot& s) {
    std::copy(s.mem.begin(), s.mem.end(), mem().begin());
    ch()->cmd_write_pos = s.write_pos;
    ch()->data_read_pos = s.read_pos;
    for (uint32_t e = 1; e < ch()->entry_count; ++e) {
      auto* en = ch()->entries[e];
      std::copy(s.buffers[e - 1].begin(), s.buffers[e - 1].end(), en->data);
      en->new_data = s.counts[e - 1];
    }
  }
  // A data record as the slave writes it: payload, end mark, header last.
  uint32_t put(uint32_t at, uint32_t header, std::vector<uint32_t> words, bool var) {
    uint32_t w = at;
    if (var) mem()[kData + (w = (w + 1) % kN)] = static_cast<uint32_t>(words.size());
    for (auto v : words) mem()[kData + (w = (w + 1) % kN)] = v;
    w = (w + 1) % kN;
    mem()[kData + w] = 0;
    mem()[kData + at] = header;
    mem()[kWritePos] = w;
    return w;
  }
  void fill_rings() {
    for (uint32_t k = 0; k < 2 * kN; ++k) mem()[k] = 0xC0DE0000u | k;
  }
  vtmcom_set set = nullptr;
};

// Form 0: send n args; 1: var_send n words; 2: execute_data of the entry with send length n.
int word_form(vtmcom_set set, int form, uint32_t n, const uint32_t* w) {
  return form == 0   ? vtmcom_send(set, 0, 6, n, w)
         : form == 1 ? vtmcom_var_send(set, 0, 6, n, w)
                     : vtmcom_execute_data(set, 0, n + 1, w);
}
int burst_form(vtmcom_set set, int form, uint32_t n, const uint32_t* w) {
  return form == 0   ? vtmcom_fxpb_send(set, 0, 6, n, w)
         : form == 1 ? vtmcom_fxpb_var_send(set, 0, 6, n, w)
                     : vtmcom_fxpb_execute_data(set, 0, n + 1, w);
}
uint32_t burst_need(int form, uint32_t n) { return form == 1 ? 2 * n + 6 : 2 * n + 4; }

TEST_F(Burst, SendsLeaveTheRingAsTheWordFormsDoFromEveryPosition) {
  const uint32_t words[] = {101, 102, 103, 104, 105, 106};
  for (int form = 0; form < 3; ++form) {
    for (uint32_t w0 = 0; w0 < kN; ++w0) {
      for (uint32_t n = 0; burst_need(form, n) <= kN - 1; ++n) {
        fill_rings();
        ch()->cmd_write_pos = w0;
        mem()[kCmdRead] = w0;  // all N - 1 words free
        Snapshot start = snap();
        ASSERT_EQ(word_form(set, form, n, words), 0);
        Snapshot by_word = snap();
        restore(start);
        sim_dpm_counts_reset(kSlot);
        ASSERT_EQ(burst_form(set, form, n, words), 0);
        EXPECT_EQ(snap(), by_word) << "form " << form << " W " << w0 << " n " << n;
        EXPECT_LT(ch()->cmd_write_pos, kN);
      }
    }
  }
}

TEST_F(Burst, SendsNeedTwiceThePayloadAndFour) {
  const uint32_t words[] = {1, 2, 3, 4, 5, 6};
  for (int form = 0; form < 3; ++form) {
    for (uint32_t n = 0; burst_need(form, n) <= kN - 1; ++n) {
      for (uint32_t free : {burst_need(form, n) - 1, burst_need(form, n)}) {
        fill_rings();
        ch()->cmd_write_pos = 0;
        mem()[kCmdRead] = free + 1;
        Snapshot start = snap();
        int rc = burst_form(set, form, n, words);
        EXPECT_EQ(rc, free < burst_need(form, n) ? 4 : 0) << form << " " << n << " " << free;
        if (rc) { EXPECT_EQ(snap(), start); }
      }
    }
  }
  // The var form's write position on the ring's last word: the length word goes to 0.
  fill_rings();
  ch()->cmd_write_pos = kN - 1;
  mem()[kCmdRead] = kN - 1;
  ASSERT_EQ(vtmcom_fxpb_var_send(set, 0, 6, 3, words), 0);
  EXPECT_EQ(mem()[kCmd + 0], 3u);
  EXPECT_EQ(mem()[kCmd + kN - 1], 0x8006u);
  EXPECT_EQ(ch()->cmd_write_pos, 4u);
  // Data ending on the last word: the end mark at 0 and the write position 0.
  fill_rings();
  ch()->cmd_write_pos = kN - 6;
  mem()[kCmdRead] = kN - 6;
  ASSERT_EQ(vtmcom_fxpb_var_send(set, 0, 6, 4, words), 0);
  EXPECT_EQ(mem()[kCmd + kN - 1], 4u);
  EXPECT_EQ(mem()[kCmd + 0], 0u);
  EXPECT_EQ(ch()->cmd_write_pos, 0u);
}

TEST_F(Burst, DrainsFromEveryPositionMatchTheWordForms) {
  for (int kind = 0; kind < 3; ++kind) {  // fixed drain, variable drain, one record
    for (uint32_t r0 = 0; r0 < kN; ++r0) {
      for (auto& w : mem()) w = w == kGuardWord ? w : 0;
      uint32_t w = r0;
      if (kind == 0) {
        w = put(w, 4, {41, 42, 43}, false);   // entry 4: 3 words
        w = put(w, 0x8003, {31, 32}, false);  // bit 15 is not part of the number
        w = put(w, 4, {44, 45, 46}, false);
      } else {
        w = put(w, 3, {1, 2, 3}, true);  // longer than entry 3's two words
        w = put(w, 0x8005, {7, 8, 9, 10}, true);
        w = put(w, 6, {}, true);
      }
      ch()->data_read_pos = r0;
      mem()[kDataRead] = r0;
      Snapshot start = snap();
      std::vector<uint32_t> out_w(8, 0), out_b(8, 0);
      int32_t e_w = 0, e_b = 0;
      int rc_w = kind == 0   ? vtmcom_data_update(ch())
                 : kind == 1 ? vtmcom_vardata_update(ch())
                             : vtmcom_get_entry_varlen(set, 0, 8, out_w.data(), &e_w);
      Snapshot by_word = snap();
      restore(start);
      int rc_b = kind == 0   ? vtmcom_fxpb_data_update(ch())
                 : kind == 1 ? vtmcom_fxpb_vardata_update(ch())
                             : vtmcom_fxpb_get_entry_varlen(set, 0, 8, out_b.data(), &e_b);
      EXPECT_EQ(rc_b, rc_w) << kind << " R " << r0;
      EXPECT_EQ(rc_w, 0);
      EXPECT_EQ(snap(), by_word) << kind << " R " << r0;
      EXPECT_EQ(out_b, out_w);
      EXPECT_EQ(e_b, e_w);
      EXPECT_EQ(ch()->data_read_pos, kind == 2 ? (r0 + 5) % kN : w);
      EXPECT_EQ(mem()[kDataRead], ch()->data_read_pos);
    }
  }
}

TEST_F(Burst, AnOversizedRecordNearTheRingsEndStaysInsideBufferAndRing) {
  auto* e = ch()->entries[3];  // two words
  std::vector<uint32_t> guarded(2 + 4, kGuardWord);
  uint32_t* own = e->data;
  e->data = guarded.data() + 1;
  for (uint32_t r0 = 0; r0 < kN; ++r0) {
    for (uint32_t n : {3u, 9u, 13u}) {
      for (auto& w : mem()) w = w == kGuardWord ? w : 0;
      put(r0, 3, std::vector<uint32_t>(n, 0x300 + n), true);
      ch()->data_read_pos = r0;
      mem()[kDataRead] = r0;
      std::vector<uint32_t> before(mem().begin(), mem().end());
      ASSERT_EQ(vtmcom_fxpb_vardata_update(ch()), 0);
      EXPECT_EQ(ch()->data_read_pos, (r0 + n + 2) % kN) << r0 << " " << n;
      EXPECT_EQ(mem()[kDataRead], ch()->data_read_pos);
      for (uint32_t w = 0; w < kWords; ++w)
        if (w != kDataRead) { ASSERT_EQ(mem()[w], before[w]) << w; }
      EXPECT_EQ(guarded[0], kGuardWord);
      EXPECT_EQ(guarded[1], 0x300 + n);
      EXPECT_EQ(guarded[2], 0x300 + n);
      for (uint32_t k = 3; k < guarded.size(); ++k) EXPECT_EQ(guarded[k], kGuardWord) << r0 << " " << n;
    }
  }
  e->data = own;
}

TEST_F(Burst, ABurstIsOneAddressWriteAndATransactionPerWord) {
  const uint32_t words[] = {1, 2, 3, 4, 5};
  ch()->cmd_write_pos = 0;
  mem()[kCmdRead] = 0;
  sim_dpm_counts_reset(kSlot);
  ASSERT_EQ(vtmcom_fxpb_send(set, 0, 6, 5, words), 0);
  sim_dpm_counts c = sim_dpm_counts_get(kSlot);
  EXPECT_EQ(c.port_addr, 1u);
  EXPECT_EQ(c.port_writes, 5u + 1);  // the words and the end mark
  EXPECT_EQ(c.writes, 1u);           // the header, last
  sim_dpm_counts_reset(kSlot);
  ASSERT_EQ(vtmcom_send(set, 0, 6, 5, words), 0);
  c = sim_dpm_counts_get(kSlot);
  EXPECT_EQ(c.port_addr + c.port_writes, 0u);
  EXPECT_EQ(c.writes, 5u + 2);

  put(0, 4, {7, 8, 9}, false);
  ch()->data_read_pos = 0;
  sim_dpm_counts_reset(kSlot);
  ASSERT_EQ(vtmcom_fxpb_data_update(ch()), 0);
  c = sim_dpm_counts_get(kSlot);
  EXPECT_EQ(c.port_addr, 1u);
  EXPECT_EQ(c.port_reads, 1u + 3);  // header and words
  EXPECT_EQ(ch()->entries[4]->data[2], 9u);

  // The plain data register (+0) stays on the address register's word.
  sim_reg_write32(port() + 8, kGuard);
  sim_reg_write32(port() + 0, 5);
  sim_reg_write32(port() + 0, 6);
  EXPECT_EQ(sim_reg_read32(port() + 0), 6u);
  EXPECT_EQ(sim_reg_read32(port() + 8), kGuard);
  EXPECT_EQ(mem()[kGuard], 6u);
  EXPECT_EQ(mem()[kGuard + 1], kGuardWord);
}

}  // namespace
