// Multi-client ring buffer: the overrun decisions of every mix of policies, the life of a
// client (late start, clear, disconnect and connect), the module's errors, and a writer in
// the board interrupt against two readers on the CPU thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "int3626.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "vtmcr.h"
#include "vtvcm.h"
#include "zpr_sim.h"

namespace {

// Lies outside the answers a callback may give, so it can share the answer field.
constexpr int kNoCallback = -1;

// How one client is set up before the write under test: its policy, its callback's answer, and how
// far it has read. One read is enough to free a slot and keep the client out of the overrun
// decision.
struct ClientCase {
  int policy;
  int answer = kNoCallback;  // what its callback answers; kNoCallback: no callback
  int reads_before = 0;      // elements it reads before the write that meets the full buffer
  bool connected = true;
};

// One mix of clients on a buffer of depth 3 and what the fourth write must do to it. The outer
// vectors are indexed by client in the order of creation.
struct OverrunCase {
  const char* name;
  std::vector<ClientCase> clients;
  int result;  // of the fourth write; VTMCR_STOP: the application ends
  // Tells how each client's own policy was met, not what became of the write: 0 no overrun, 1
  // drop, 2 skip, 4 callback. In "callback answers skip" the second client shows 1 although
  // nothing was dropped.
  std::vector<int> last_state;
  std::vector<std::vector<uint32_t>> then_read;  // what each client reads afterwards
  // Every overrun client is named, whatever its policy. With three clients of which the second has
  // read two elements, 0 and 2 are listed, even though 2 would have accepted a drop.
  std::vector<int> stop_messages = {};           // clients named by message 214
};

// Depth 3: three elements (1, 2, 3) fill a client that does not read; element 4 meets the
// policies of every client still at the start.
const std::vector<OverrunCase> kOverrun = {
    {"drop", {{VTMCR_DROP_OLDEST}}, VTMCR_WRITTEN_DROPPED, {1}, {{2, 3, 4}}},
    {"skip", {{VTMCR_SKIP_WRITE}}, VTMCR_SKIPPED, {2}, {{1, 2, 3}}},
    {"skip wins over drop, nothing dropped",
     {{VTMCR_DROP_OLDEST}, {VTMCR_SKIP_WRITE}},
     VTMCR_SKIPPED,
     {1, 2},
     {{1, 2, 3}, {1, 2, 3}}},
    {"only the overrun client counts",
     {{VTMCR_DROP_OLDEST}, {VTMCR_SKIP_WRITE, kNoCallback, 1}},
     VTMCR_WRITTEN_DROPPED,
     {1, 0},
     {{2, 3, 4}, {2, 3, 4}}},
    {"a disconnected client is never overrun", {{VTMCR_STOP, kNoCallback, 0, false}}, VTMCR_WRITTEN, {0}, {{}}},
    {"callback answers drop", {{VTMCR_CALLBACK, 1}, {VTMCR_DROP_OLDEST}}, 1, {4, 1}, {{2, 3, 4}, {2, 3, 4}}},
    {"callback answers skip", {{VTMCR_CALLBACK, 2}, {VTMCR_DROP_OLDEST}}, 2, {4, 1}, {{1, 2, 3}, {1, 2, 3}}},
    {"a callback's drop does not override another client's skip",
     {{VTMCR_CALLBACK, 1}, {VTMCR_SKIP_WRITE}},
     VTMCR_SKIPPED,
     {4, 2},
     {{1, 2, 3}, {1, 2, 3}}},
    {"stop", {{VTMCR_STOP}}, VTMCR_STOP, {}, {}, {0}},
    {"stop names every overrun client",
     {{VTMCR_STOP}, {VTMCR_DROP_OLDEST, kNoCallback, 2}, {VTMCR_DROP_OLDEST}},
     VTMCR_STOP,
     {},
     {},
     {0, 2}},
    {"callback policy without a callback stops", {{VTMCR_CALLBACK}}, VTMCR_STOP, {}, {}, {0}},
    {"callback answer out of range stops", {{VTMCR_CALLBACK, 9}}, VTMCR_STOP, {}, {}, {0}},
    {"a callback's drop does not override another client's stop",
     {{VTMCR_CALLBACK, 1}, {VTMCR_STOP}},
     VTMCR_STOP,
     {},
     {},
     {0, 1}},
    {"policy 7 is stored as a stop", {{7}}, VTMCR_STOP, {}, {}, {0}},
};

struct CallbackSeen {
  uint32_t buffer, client, element;
};
// Both vectors are shared between build, which empties them, and the callback, which runs inside
// the write. The answers are looked up by client number, so they rely on clients being numbered
// from 0 in each buffer.
std::vector<int> answers;
std::vector<CallbackSeen> seen;

// Records what it was called with, then gives the answer its client's case asks for. The element
// is the one waiting to be written, copied here while the pointer is valid.
int answer_of(uint32_t buffer, uint32_t client, const void* element) {
  seen.push_back({buffer, client, *static_cast<const uint32_t*>(element)});
  return answers.at(client);
}

// Brings a new buffer to the point where the next write meets the overrun. Clients are added
// before the writes, since a client sees just what is written after it joined; those meant to be
// disconnected leave before the first element.
uint32_t build(const OverrunCase& c, std::vector<uint32_t>& clients) {
  uint32_t b = 99;
  EXPECT_EQ(vtmcr_buffer(sizeof(uint32_t), 3, &b), 0);
  answers.clear();
  seen.clear();
  for (const ClientCase& cc : c.clients) {
    uint32_t id = 99;
    answers.push_back(cc.answer);
    EXPECT_EQ(vtmcr_client(b, cc.policy, cc.answer == kNoCallback ? nullptr : answer_of, &id), 0);
    clients.push_back(id);
    if (!cc.connected) vtmcr_client_disconnect(b, id);
  }
  for (uint32_t v = 1; v <= 3; v++) EXPECT_EQ(vtmcr_write(b, &v), VTMCR_WRITTEN);
  for (size_t i = 0; i < c.clients.size(); i++)
    for (int r = 0; r < c.clients[i].reads_before; r++) {
      uint32_t got = 0;
      EXPECT_EQ(vtmcr_read(b, clients[i], &got), VTMCR_READ);
      EXPECT_EQ(got, uint32_t(r + 1));
    }
  return b;
}

// Reads until the first result other than VTMCR_READ, so an invalid index gives an empty vector as
// well.
std::vector<uint32_t> drain(uint32_t b, uint32_t client) {
  std::vector<uint32_t> got;
  for (uint32_t v; vtmcr_read(b, client, &v) == VTMCR_READ;) got.push_back(v);
  return got;
}

// The module is set up once for the whole suite and its buffers stay for the life of the process.
// Tests therefore use the index they are given and do not count on buffer 0.
class Ring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ktest_boot();
    vtmcr_init();
  }
};

TEST_F(Ring, InitRegistersItsEntryOnce) {
  // The suite has already initialized the module, so this second call is answered with 1.
  EXPECT_EQ(vtmcr_init(), 1);
  vcm_module_descriptor_struct* e = vcm_module_find(VTMCR_VCM_ID, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(const_cast<const char*>(e->name), "Multi Client Ringbuffer");
  EXPECT_EQ(vcm_module_status_get(e), 1u);
  EXPECT_NE(vcm_version_compare(e, VCM_EQUAL, 1, 3, 0, VCM_TYPE_RELEASE, 0, 0), 0);
}

// Runs one stop case in a process of its own, as the write ends the application. It is disabled so
// that a normal run passes it by, and takes the case number from the environment. In the new
// process its buffer is the first one, hence the "buffer 0" in the expected message.
TEST(RingOverrun, DISABLED_Child) {
  ktest_boot();
  vtmcr_init();
  const OverrunCase& c = kOverrun.at(std::stoul(std::getenv("VTMCR_CASE")));
  std::vector<uint32_t> clients;
  uint32_t b = build(c, clients);
  uint32_t v = 4;
  vtmcr_write(b, &v);
}

TEST_F(Ring, OverrunDecisionsOfEveryMixOfPolicies) {
  for (size_t i = 0; i < kOverrun.size(); i++) {
    const OverrunCase& c = kOverrun[i];
    SCOPED_TRACE(c.name);
    // A stop cannot be observed from inside, so exit code and error output of a child process are
    // checked instead.
    if (c.result == VTMCR_STOP) {
      setenv("VTMCR_CASE", std::to_string(i).c_str(), 1);
      ktest::ChildResult r = ktest::run_disabled_test("RingOverrun.DISABLED_Child");
      EXPECT_EQ(r.exit_code, 1) << r.err;
      size_t named = 0;
      // Goes through the clients that must not be named as well, so a message too many fails like
      // a missing one.
      for (size_t k = 0; k < c.clients.size(); k++) {
        std::string line = "error (5, 214): vtmcr_write(): Overrun for client " + std::to_string(k) + ", buffer 0";
        bool listed = std::find(c.stop_messages.begin(), c.stop_messages.end(), int(k)) != c.stop_messages.end();
        EXPECT_EQ(r.err.find(line) != std::string::npos, listed) << line << "\n" << r.err;
        named += listed;
      }
      // Catches an entry in the case table that names a client the case does not have.
      EXPECT_EQ(named, c.stop_messages.size());
      continue;
    }
    std::vector<uint32_t> clients;
    uint32_t b = build(c, clients);
    uint32_t v = 4;
    EXPECT_EQ(vtmcr_write(b, &v), c.result);
    for (size_t k = 0; k < clients.size(); k++) {
      EXPECT_EQ(vtmcr_client_last_write_state(b, clients[k]), c.last_state[k]) << "client " << k;
      EXPECT_EQ(drain(b, clients[k]), c.then_read[k]) << "client " << k;
    }
    for (const CallbackSeen& s : seen) {
      EXPECT_EQ(s.buffer, b);
      // The callback may be called just for clients that have one.
      EXPECT_NE(answers.at(s.client), kNoCallback);
      // Element 4 is not in the buffer yet when the callback is asked.
      EXPECT_EQ(s.element, 4u);
    }
  }
  unsetenv("VTMCR_CASE");
}

// The stored policy is looked at directly in the module's table, because an overrun that met it
// would end the test process.
TEST_F(Ring, PolicyOutsideTheRangeIsStoredAsStop) {
  uint32_t b, c;
  vtmcr_buffer(4, 3, &b);
  for (int policy : {0, 5, 7, -1}) {
    vtmcr_client(b, policy, nullptr, &c);
    EXPECT_EQ(vtmcr_buffers.buffers[b].clients[c].policy, VTMCR_STOP) << policy;
  }
}

// Many rounds past the end of the data area, read at different paces, with elements larger
// than a word so that a copy from the wrong slot shows.
TEST_F(Ring, ElementsComeOutInOrderAcrossManyWraps) {
  struct Element {
    uint32_t n, check[5];
  };
  for (uint32_t depth : {1u, 2u, 7u}) {
    SCOPED_TRACE(depth);
    uint32_t b, fast, slow;
    vtmcr_buffer(sizeof(Element), depth, &b);
    vtmcr_client(b, VTMCR_SKIP_WRITE, nullptr, &fast);
    vtmcr_client(b, VTMCR_SKIP_WRITE, nullptr, &slow);
    uint32_t written = 0, fast_next = 0, slow_next = 0;
    for (int round = 0; round < 200; round++) {
      Element e{written, {written, ~written, written * 3, written + 7, 0xA5A5A5A5u}};
      // The number goes up just after a successful write. A skipped element is offered again in
      // the next round, so the readers must see no gap.
      if (vtmcr_write(b, &e) == VTMCR_WRITTEN) written++;
      Element got;
      while (vtmcr_read(b, fast, &got) == VTMCR_READ) {
        EXPECT_EQ(got.n, fast_next++);
        EXPECT_EQ(got.check[1], ~got.n);
      }
      if (round % 3 == 0 && vtmcr_read(b, slow, &got) == VTMCR_READ) {
        EXPECT_EQ(got.n, slow_next++);
        EXPECT_EQ(got.check[2], got.n * 3);
      }
    }
    EXPECT_EQ(fast_next, written);
    // The slow client gets 67 turns in 200 rounds, at 0, 3 and so on up to 198, and each one frees
    // a slot for the writer.
    EXPECT_GT(written, 60u);  // the slow client held the writer back, but not for ever
    EXPECT_LE(written - slow_next, depth);
  }
}

// A client starts at the position of the next write, both when it is created and when it is
// connected again, so older elements stay hidden from it while other clients still get them.
TEST_F(Ring, LateClientsClearAndReconnectSeeOnlyNewElements) {
  uint32_t b, early, late;
  vtmcr_buffer(sizeof(uint32_t), 9, &b);
  vtmcr_client(b, VTMCR_DROP_OLDEST, nullptr, &early);
  for (uint32_t v = 1; v <= 5; v++) vtmcr_write(b, &v);
  vtmcr_client(b, VTMCR_DROP_OLDEST, nullptr, &late);
  EXPECT_EQ(drain(b, late), std::vector<uint32_t>{});
  uint32_t six = 6;
  vtmcr_write(b, &six);
  EXPECT_EQ(drain(b, late), std::vector<uint32_t>{6});
  EXPECT_EQ(drain(b, early), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));

  for (uint32_t v = 7; v <= 8; v++) vtmcr_write(b, &v);
  vtmcr_clear(b);
  EXPECT_EQ(drain(b, early), std::vector<uint32_t>{});
  EXPECT_EQ(drain(b, late), std::vector<uint32_t>{});

  vtmcr_client_disconnect(b, late);
  // After the clear, the 9 elements from 9 to 17 fill the buffer for the early client. From 18 on
  // each write drops its oldest. The disconnected client has no part in this.
  for (uint32_t v = 9; v <= 30; v++) EXPECT_EQ(vtmcr_write(b, &v), v <= 17 ? VTMCR_WRITTEN : VTMCR_WRITTEN_DROPPED);
  uint32_t got;
  EXPECT_EQ(vtmcr_read(b, late, &got), VTMCR_NOTHING_NEW);  // disconnected clients read nothing
  vtmcr_client_connect(b, late);
  vtmcr_client_connect(b, late);  // already connected: no second fresh start
  EXPECT_EQ(drain(b, late), std::vector<uint32_t>{});
  uint32_t last = 31;
  vtmcr_write(b, &last);
  EXPECT_EQ(drain(b, late), std::vector<uint32_t>{31});
}

TEST_F(Ring, RunTimeFunctionsRefuseIndexesThatDoNotExist) {
  uint32_t b, c;
  vtmcr_buffer(4, 3, &b);
  vtmcr_client(b, VTMCR_DROP_OLDEST, nullptr, &c);
  uint32_t v = 1;
  // The number of buffers is the first index that does not exist.
  const uint32_t nb = vtmcr_buffers.num_buffers;
  EXPECT_EQ(vtmcr_write(nb, &v), VTMCR_BAD_INDEX);
  EXPECT_EQ(vtmcr_read(nb, 0, &v), VTMCR_BAD_INDEX);
  EXPECT_EQ(vtmcr_read(b, c + 1, &v), VTMCR_BAD_INDEX);
  EXPECT_EQ(vtmcr_client_last_write_state(b, c + 1), VTMCR_BAD_INDEX);
  EXPECT_EQ(vtmcr_client_connect(b, c + 1), VTMCR_BAD_INDEX);
  EXPECT_EQ(vtmcr_client_disconnect(nb, 0), VTMCR_BAD_INDEX);
  // The refused calls have left the valid client as it was, with nothing to read.
  EXPECT_EQ(vtmcr_read(b, c, &v), VTMCR_NOTHING_NEW);
}

// The name is also the key that the child process compares with, so both places must spell it
// alike.
struct ErrorCase {
  const char* name;
  const char* line;
};
const ErrorCase kErrors[] = {
    {"buffer before init", "error (5, 210): vtmcr_buffer(): VTMCR initialization missing."},
    {"client before init", "error (5, 210): vtmcr_client(): VTMCR initialization missing."},
    {"clear before init", "error (5, 210): vtmcr_clear(): VTMCR initialization missing."},
    {"client of no buffer", "error (5, 211): vtmcr_client(): Invalid buffer index (2)."},
    {"clear of no buffer", "error (5, 211): vtmcr_clear(): Invalid buffer index (5)."},
    {"buffer too large", "error (5, 15): vtmcr_buffer(): Memory allocation error."},
};

// Makes the one faulty call named in the environment. The first three have to come before the
// init; the others need it. As the call ends the process, the lines after it are not reached.
TEST(RingErrors, DISABLED_Child) {
  ktest_boot();
  const std::string which = std::getenv("VTMCR_ERROR");
  uint32_t b;
  if (which == "buffer before init") vtmcr_buffer(4, 3, &b);
  if (which == "client before init") vtmcr_client(0, 1, nullptr, &b);
  if (which == "clear before init") vtmcr_clear(0);
  vtmcr_init();
  vtmcr_buffer(4, 3, &b);
  // Two buffers exist now, so index 2 is the first invalid one.
  vtmcr_buffer(4, 3, &b);
  if (which == "client of no buffer") vtmcr_client(2, 1, nullptr, &b);
  if (which == "clear of no buffer") vtmcr_clear(5);
  // Size times depth is close to 2 to the power of 63, far beyond 32 bits. The request must fail
  // and must not shrink to a small block by wrapping.
  if (which == "buffer too large") vtmcr_buffer(0x80000000u, 0xFFFFFFFFu, &b);
}

TEST(RingErrors, AreReportedWithTheirTextsAndEndTheApplication) {
  for (const ErrorCase& c : kErrors) {
    SCOPED_TRACE(c.name);
    setenv("VTMCR_ERROR", c.name, 1);
    ktest::ChildResult r = ktest::run_disabled_test("RingErrors.DISABLED_Child");
    // A child that survived its faulty call would finish the test and exit with 0.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
  unsetenv("VTMCR_ERROR");
}

// The writer is the board interrupt, raised from another thread as a device would; the
// readers run on the CPU thread. Both readers skip on overrun, so every counter the writer
// managed to store reaches both in order, and no element is ever half old, half new.
struct Counter {
  uint32_t n, words[7];
};
uint32_t irq_buffer;
// Used by the handler alone, so it needs no protection; the entry count is atomic because the test
// reads it too.
uint32_t irq_next;
std::atomic<uint32_t> irq_entries;

void irq_writer() {
  irq_entries++;
  Counter c;
  c.n = irq_next;
  for (uint32_t& w : c.words) w = irq_next;
  // On a skip the number is kept and tried again at the next interrupt. A jump seen by a reader is
  // therefore a lost element and not a skipped write.
  if (vtmcr_write(irq_buffer, &c) == VTMCR_WRITTEN) irq_next++;
}

TEST_F(Ring, WriterInTheBoardInterruptAgainstTwoReaders) {
  uint32_t clients[2];
  vtmcr_buffer(sizeof(Counter), 15, &irq_buffer);
  vtmcr_client(irq_buffer, VTMCR_SKIP_WRITE, nullptr, &clients[0]);
  vtmcr_client(irq_buffer, VTMCR_SKIP_WRITE, nullptr, &clients[1]);
  ASSERT_EQ(vt3626_set_interrupt_vector(VT3626_INT_TIMER_D, (vt3626_int_handler)irq_writer, 1), nullptr);
  vt3626_enable_hardware_int(VT3626_INT_TIMER_D);

  std::atomic<bool> done{false};
  std::thread device([&] {
    while (!done) {
      sim_intc_raise(VT3626_INT_TIMER_D);
      std::this_thread::yield();
    }
  });
  constexpr uint32_t kWanted = 3000;
  uint32_t expect[2] = {0, 0};
  bool torn = false, gap = false;
  // Stops at the first torn element or gap, since a reader waiting for a lost number would not add
  // anything.
  for (uint64_t spin = 0; (expect[0] < kWanted || expect[1] < kWanted) && !torn && !gap; spin++) {
    for (int k = 0; k < 2; k++) {
      // Takes part in every other round, so that the writer meets a full buffer and has to skip
      // now and then.
      if (k == 1 && spin % 2) continue;  // the second reader is slower
      Counter c;
      if (vtmcr_read(irq_buffer, clients[k], &c) != VTMCR_READ) continue;
      for (uint32_t w : c.words) torn |= w != c.n;
      gap |= c.n != expect[k];
      expect[k] = c.n + 1;
    }
  }
  // The thread is stopped and joined before the interrupt is disabled and the vector removed, so
  // no raise can meet a missing handler.
  done = true;
  device.join();
  vt3626_disable_hardware_int(VT3626_INT_TIMER_D);
  vt3626_set_interrupt_vector(VT3626_INT_TIMER_D, nullptr, 1);
  EXPECT_FALSE(torn);
  EXPECT_FALSE(gap) << expect[0] << " " << expect[1];
  // Each stored counter took one interrupt, and skipped writes come on top.
  EXPECT_GE(irq_entries.load(), kWanted);
}

}  // namespace
