// Master/slave channels across processes: the board launcher starts this executable as a
// board with a CAN board in slot 4 and that board's slave processor as a process of its
// own; the master in the board process and the slave meet only in the slot's dual-port
// memory object. On the board's stepped clock: the handshake, results, a header the
// master cannot read, words caught changing, the FIFOs and their semaphore, and random
// command and result streams that must arrive whole, once each and in order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <random>
#include <string>

#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "vtmcom_fixture.hpp"
#include "vtmcom_fxpb.h"
#include "zpr_dpm_abi.h"
#include "zpr_sim.h"

using namespace vtmcom_test;

namespace {

// kN must stay a power of two: the stream test wraps position differences with kN - 1.
constexpr uint32_t kC = 7, kN = 512;

// Runs in the plain process and judges the launched run by its exit code and its summary. The
// lower bound of 6 is the number of Board tests; without it, a filter that matched nothing, or two
// counts of -1, would satisfy the equality below.
TEST(SlaveProcess, ChannelsWorkAcrossTheBoardAndSlaveProcesses) {
  Launched r = launch_board("Board.*");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto [ran, passed] = ran_and_passed(r.out);
  EXPECT_GE(ran, 6) << r.out;
  EXPECT_EQ(passed, ran) << r.out;
  struct stat st;
  // The object's name carries the launcher's process id and the slot. launch_board has already
  // waited for the launcher, so its clean-up is over when stat looks.
  std::string object = "/dev/shm" ZPR_DPM_SHM_PREFIX "l" + std::to_string(r.launcher) + "." + std::to_string(kSlot);
  EXPECT_NE(stat(object.c_str(), &st), 0) << object << " left behind";
}

// ---- in the launched board -----------------------------------------------------------------

class Board : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  // The order matters: the default script goes in before vtmcom_init so that nothing left from an
  // earlier test disturbs it, and the slave is reset after it, to start over on the rings and
  // cells the master has just cleared.
  void SetUp() override {
    ASSERT_TRUE(sim_dpm_slave_present(kSlot));
    words = sim_dpm_slave_words(kSlot);
    script(zpr_dpm_script{});
    ASSERT_EQ(vtmcom_init(&set, 0, port(), kC, kN, 1, 1, master_write, master_read), 0);
    sim_dpm_slave_reset(kSlot);
  }
  // The clock step and the script belong to the board and the slave process, not to the fixture
  // object, so they would carry into the next test.
  void TearDown() override {
    sim_clock_set_read_increment(0);
    script(zpr_dpm_script{});
  }
  // Replaces the whole script: a field left at zero in s switches off what an earlier script set.
  void script(const zpr_dpm_script& s) { sim_dpm_slave_script(kSlot, &s); }
  int32_t add_entry(uint32_t channel, uint32_t function, uint32_t receive_len, uint32_t send_len,
                    std::vector<uint32_t> params) {
    int32_t e = -1;
    EXPECT_EQ(vtmcom_register(set, channel, &e, function, receive_len, send_len, params.size(), params.data()), 0);
    return e;
  }
  vtmcom_set set = nullptr;
  // Volatile because another process changes these words.
  volatile uint32_t* words = nullptr;
};

TEST_F(Board, DISABLED_HandshakeOnTheBoardsClock) {
  // Each clock read moves time on by 0.1 ms, so the master's polling is what makes the waits pass.
  // The 10 ms of slack in the cases is then about a hundred reads.
  sim_clock_set_read_increment(100000);
  // An acknowledgement at 0.9 s with state 12 is still in time. With 0xFFFFFFFF the master gives
  // up after one second with 7. State 10 at 0.3 s is a refusal, which returns 8 at once instead of
  // waiting out the second.
  struct {
    double after;
    uint32_t state;
    int result;
    double min_s, max_s;
  } const cases[] = {{0.9, 12, 0, 0.9, 0.91}, {0, 0xFFFFFFFFu, 7, 1.0, 1.01}, {0.3, 10, 8, 0.3, 0.31}};
  int32_t e = -1;
  for (const auto& c : cases) {
    zpr_dpm_script s{};
    s.ack_after_s = c.after;
    s.ack_state = c.state;
    script(s);
    double t0 = board_seconds();
    EXPECT_EQ(vtmcom_register(set, 0, &e, SIM_MSLAVE_FN_COUNTER, 2, 0, 1, std::vector<uint32_t>{2}.data()), c.result);
    double took = board_seconds() - t0;
    EXPECT_GE(took, c.min_s);
    EXPECT_LE(took, c.max_s);
    // Cleared so that a failed registration does not weigh on the next case, which uses the same
    // channel.
    vtmcom_slave_error_clear(set, 0);
  }
}

TEST_F(Board, DISABLED_ResultsAndHeadersTheMasterCannotRead) {
  int32_t e = add_entry(1, SIM_MSLAVE_FN_COUNTER, 3, 0, {3});
  uint32_t out[3];
  ASSERT_EQ(vtmcom_execute(set, 1, e), 0);
  ASSERT_EQ(vtmcom_execute(set, 1, e), 0);
  // Two results were waiting: 6 reports that one was overwritten, and out holds the newer, whose
  // first word counts calls from 0. The second read finds nothing new and returns 5.
  EXPECT_EQ(vtmcom_data_read(set, 1, e, out), 6);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(vtmcom_data_read(set, 1, e, out), 5);
  zpr_dpm_script s{};
  s.bad_header = 0x55;
  script(s);
  ASSERT_EQ(vtmcom_execute(set, 1, e), 0);
  EXPECT_EQ(vtmcom_data_read(set, 1, e, out), 13);
  // A fixed-length record cannot be parsed past: the channel stays refused.
  ASSERT_EQ(vtmcom_execute(set, 1, e), 0);
  EXPECT_EQ(vtmcom_data_read(set, 1, e, out), 13);
  // A variable-length one is stepped over by its length, and the next result arrives.
  int32_t v = add_entry(3, SIM_MSLAVE_FN_ECHO, 3, 3, {3, 3});
  // Sent again because bad_header spoils a single record: lost takes it and next arrives whole.
  script(s);
  const uint32_t lost[] = {7, 8, 9}, next[] = {4, 5, 6};
  ASSERT_EQ(vtmcom_execute_data(set, 3, v, lost), 0);
  ASSERT_EQ(vtmcom_execute_data(set, 3, v, next), 0);
  EXPECT_EQ(vtmcom_data_read_varlen(set, 3, v, out), 13);
  EXPECT_EQ(vtmcom_data_read_varlen(set, 3, v, out), 0);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 3), (std::vector<uint32_t>{4, 5, 6}));
}

TEST_F(Board, DISABLED_AWordCaughtChangingIsReadAgain) {
  zpr_dpm_script s{};
  s.transient_word = set[2]->cmd_read_cell;
  s.transient_value = 77;
  s.transient_armed = 1;
  script(s);
  // The true read position is 0, which leaves 511 words free. Had the passing 77 been believed,
  // the answer would be 77 - 0 - 1 = 76.
  EXPECT_EQ(vtmcom_buffer_space(set[2]), kN - 1);
  EXPECT_EQ(words[set[2]->cmd_read_cell], 0u);
  // transient_armed is still 1 in s, so sending it arms the slave once more, now for the state
  // cell. A believed 10 would show up as an error code.
  s.transient_word = set[2]->state_cell;
  s.transient_value = 10;
  script(s);
  int code = -1;
  vtmcom_slave_error_read(set, 2, &code);
  EXPECT_EQ(code, 0);
}

TEST_F(Board, DISABLED_FifosAndTheSlavesSemaphore) {
  vtmcom_fifo_struct* fifo = nullptr;
  ASSERT_EQ(vtmcom_fifo_init(&fifo, 7296, port(), 2, 128, 1, 1, master_write, master_read), 0);
  sim_dpm_slave_reset(kSlot);
  uint16_t next = 0, expect = 0;
  // Five rounds of 100 values pass through a 128-word ring, so the positions cross its end three
  // times. The values run from 0x8000 to 0x81F3, with the top bit set, to show that all 16 bits
  // survive. Full space at the start of each round shows that the slave has taken the round
  // before.
  for (int round = 0; round < 5; ++round) {
    std::vector<uint16_t> v(100), got(100);
    for (auto& x : v) x = static_cast<uint16_t>(0x8000 + next++);
    ASSERT_EQ(vtmcom_fifo_transmit_space_get(fifo, 1), 127u);
    ASSERT_EQ(vtmcom_fifo_write(fifo, 1, 100, v.data()), 0);
    ASSERT_EQ(vtmcom_fifo_receive_count_get(fifo, 1), 100u);
    ASSERT_EQ(vtmcom_fifo_read(fifo, 1, 100, got.data()), 0);
    for (auto g : got) ASSERT_EQ(g, static_cast<uint16_t>(0x8000 + expect++));
  }
  zpr_dpm_script s{};
  s.hold_semaphore = 1;
  s.fifo_error = 0x3;
  script(s);
  uint32_t bits = 0;
  vtmcom_fifo_error_read(fifo, &bits);
  EXPECT_EQ(bits, 0x3u);
  sim_clock_set_read_increment(100000000);  // 100 ms per clock read
  double t0 = board_seconds();
  // With the slave holding the semaphore, the master gives up with 7 after more than 1000 s of
  // board time, which is over 10,000 clock reads and not a real wait. Clearing a semaphore it does
  // not own gives 200.
  EXPECT_EQ(vtmcom_fifo_semaphore_set(fifo, 0), 7);
  EXPECT_GT(board_seconds() - t0, 1000.0);
  EXPECT_EQ(vtmcom_fifo_semaphore_clear(fifo, 0), 200);
  // The default script makes the slave let go, after which set and clear both succeed.
  script(zpr_dpm_script{});
  EXPECT_EQ(vtmcom_fifo_semaphore_set(fifo, 0), 0);
  EXPECT_EQ(vtmcom_fifo_semaphore_clear(fifo, 0), 0);
}

TEST_F(Board, DISABLED_OversizedAndSingleRecords) {
  int32_t v = add_entry(3, SIM_MSLAVE_FN_ECHO, 4, 4, {4, 4});
  zpr_dpm_script s{};
  s.oversize = 5;
  script(s);
  const uint32_t sent[] = {9, 8, 7, 6};
  ASSERT_EQ(vtmcom_execute_data(set, 3, v, sent), 0);
  // The fifth word is a sentinel: the record carries 4 + 5 = 9 words, and the read must stop at
  // the entry's four.
  uint32_t out[5] = {0, 0, 0, 0, 0xABCDu};
  EXPECT_EQ(vtmcom_data_read_varlen(set, 3, v, out), 0);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 5), (std::vector<uint32_t>{9, 8, 7, 6, 0xABCDu}));
  // The position still passes the whole record: nine payload words plus the header and the length
  // word, 11 in all.
  EXPECT_EQ(set[3]->data_read_pos, 4u + 5 + 2);
  // One record straight to the caller: too small a buffer leaves it for a larger one.
  ASSERT_EQ(vtmcom_execute_data(set, 3, v, sent), 0);
  uint32_t whole[4];
  int32_t got = -1;
  // 14 reports a buffer of three words as too small for four, yet got already names the entry. The
  // record stays in the ring, so the next call can fetch it, and the one after finds the ring
  // empty.
  EXPECT_EQ(vtmcom_get_entry_varlen(set, 3, 3, whole, &got), 14);
  EXPECT_EQ(got, v);
  EXPECT_EQ(vtmcom_get_entry_varlen(set, 3, 4, whole, &got), 0);
  EXPECT_EQ(std::vector<uint32_t>(whole, whole + 4), (std::vector<uint32_t>{9, 8, 7, 6}));
  EXPECT_EQ(vtmcom_get_entry_varlen(set, 3, 4, whole, &got), 5);
}

// Echoes of random length and content, and generated record streams, on one channel through
// word and burst forms at random, with the command-read cell caught changing now and then;
// fixed results of a counter on another.
TEST_F(Board, DISABLED_RandomStreamsArriveWholeOnceAndInOrder) {
  // A fixed seed, so a failing run can be repeated with the same choices.
  std::mt19937 rng(0x5EED);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  int32_t echo = add_entry(4, SIM_MSLAVE_FN_ECHO, 0, 6, {6, 40});
  int32_t gen = add_entry(4, SIM_MSLAVE_FN_ECHO, 0, 0, {0, 40});
  int32_t counter = add_entry(5, SIM_MSLAVE_FN_COUNTER, 4, 0, {4});
  std::deque<std::vector<uint32_t>> echoes;  // sent, not yet back
  // gen_next is the number the next generated record must carry, gen_asked the total requested so
  // far. They are equal when no stream is outstanding.
  uint32_t gen_next = 0, gen_asked = 0, counter_calls = 0;
  uint64_t received = 0;
  std::vector<uint32_t> buf(64);

  // Takes one record from channel 4 and checks it against what is due. Returns false when the ring
  // is empty (5) or a check has failed, so callers can loop on it.
  auto take = [&](bool burst) {
    int32_t got = -1;
    const uint32_t before = set[4]->data_read_pos;
    int rc = burst ? vtmcom_fxpb_get_entry_varlen(set, 4, 64, buf.data(), &got)
                   : vtmcom_get_entry_varlen(set, 4, 64, buf.data(), &got);
    if (rc == 5) return false;
    EXPECT_EQ(rc, 0);
    if (rc) return false;
    // The length follows from how far the position moved, less header and length word. From 508, a
    // six-word record ends at 4, and (4 - 508 - 2) & 511 is 6.
    const uint32_t n = (set[4]->data_read_pos - before - 2) & (kN - 1);
    // Echoes and generated records mix freely in one ring, so each kind is checked against its own
    // order and not against the other's.
    if (got == echo) {
      EXPECT_FALSE(echoes.empty());
      if (echoes.empty()) return false;
      EXPECT_EQ(n, echoes.front().size());
      for (size_t k = 0; k < echoes.front().size(); ++k) EXPECT_EQ(buf[k], echoes.front()[k]) << "echo word " << k;
      echoes.pop_front();
    } else {
      EXPECT_EQ(got, gen);
      EXPECT_EQ(buf[0], gen_next) << "generated record out of order";
      // Word 0 is the record's number. Length and the other words are computed from it by the
      // slave's own functions, so nothing has to be stored for the comparison.
      uint32_t len = sim_mslave_stream_len(gen, gen_next, 40);
      EXPECT_EQ(n, len);
      for (uint32_t k = 1; k < len; ++k) EXPECT_EQ(buf[k], sim_mslave_stream_word(gen, gen_next, k));
      gen_next++;
    }
    received++;
    return true;
  };

  for (int step = 0; step < 3000 && !HasFailure(); ++step) {
    bool burst = pick(0, 1);
    switch (pick(0, 5)) {
      case 0:
      case 1: {  // an echo through the slave's own echo command, any length
        std::vector<uint32_t> w(pick(1, 38));
        for (auto& x : w) x = static_cast<uint32_t>(rng()) | 1u;
        // The first word tells the slave which entry to answer under, so it is sent but not
        // expected back.
        std::vector<uint32_t> cmd = {static_cast<uint32_t>(echo)};
        cmd.insert(cmd.end(), w.begin(), w.end());
        int rc = burst ? vtmcom_fxpb_var_send(set, 4, SIM_MSLAVE_CMD_ECHO, cmd.size(), cmd.data())
                       : vtmcom_var_send(set, 4, SIM_MSLAVE_CMD_ECHO, cmd.size(), cmd.data());
        // Only what was accepted is queued. 4 means the command ring had no room and nothing was
        // sent, which is a normal outcome here.
        if (rc == 0) echoes.push_back(w);
        else ASSERT_EQ(rc, 4);
        break;
      }
      case 2: {  // a call with data: six words back
        std::vector<uint32_t> w(6);
        for (auto& x : w) x = static_cast<uint32_t>(rng());
        int rc = burst ? vtmcom_fxpb_execute_data(set, 4, echo, w.data()) : vtmcom_execute_data(set, 4, echo, w.data());
        if (rc == 0) echoes.push_back(w);
        else ASSERT_EQ(rc, 4);
        break;
      }
      case 3:
        // A new stream is asked for only when the last has been read to its end. A refused command
        // leaves gen_asked as it was, so no records are awaited for it.
        if (gen_next == gen_asked) {
          uint32_t count = pick(1, 60);
          const uint32_t args[] = {static_cast<uint32_t>(gen), count, static_cast<uint32_t>(gen)};
          int rc = burst ? vtmcom_fxpb_send(set, 4, SIM_MSLAVE_CMD_STREAM, 3, args)
                         : vtmcom_send(set, 4, SIM_MSLAVE_CMD_STREAM, 3, args);
          if (rc == 0) gen_asked += count;
        }
        break;
      case 4: {
        // Takes up to eight records and stops early at an empty ring.
        for (uint32_t k = pick(1, 8); k > 0 && take(burst); --k) {}
        // About one time in four, the next look at the command-read cell is given a random value.
        // A send that believed it could overwrite commands the slave has not read, and the echoes
        // would then be missing or wrong.
        if (pick(0, 3) == 0) {
          zpr_dpm_script s{};
          s.transient_word = set[4]->cmd_read_cell;
          s.transient_value = static_cast<uint32_t>(rng());
          s.transient_armed = 1;
          script(s);
        }
        break;
      }
      case 5: {
        uint32_t calls = pick(1, 3);
        for (uint32_t k = 0; k < calls; ++k) ASSERT_EQ(vtmcom_execute(set, 5, counter), 0);
        uint32_t out[4];
        int rc = burst ? vtmcom_fxpb_data_read(set, 5, counter, out) : vtmcom_data_read(set, 5, counter, out);
        counter_calls += calls;
        // Each visit reads the channel empty, so 6 appears just when this visit made more than one
        // call. With five calls in total, the newest result starts with 4.
        EXPECT_EQ(rc, calls == 1 ? 0 : 6);
        EXPECT_EQ(out[0], counter_calls - 1);
        for (uint32_t k = 1; k < 4; ++k) EXPECT_EQ(out[k], sim_mslave_stream_word(counter, counter_calls - 1, k));
        break;
      }
    }
  }
  // Collects what is still on its way, alternating word and burst forms. An empty ring is not the
  // end, as the slave may still be writing, so the loop runs on the outstanding counts and the
  // bound keeps a lost record from hanging the test.
  for (int k = 0; k < 100000 && (!echoes.empty() || gen_next != gen_asked) && !HasFailure(); ++k) take(k & 1);
  EXPECT_TRUE(echoes.empty());
  EXPECT_EQ(gen_next, gen_asked);
  // Guards against a run that passes because hardly anything got through.
  EXPECT_GT(received, 500u);
  int32_t got;
  EXPECT_EQ(vtmcom_get_entry_varlen(set, 4, 64, buf.data(), &got), 5);  // nothing more, nothing twice
}

}  // namespace
