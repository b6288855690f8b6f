// The DAQ service and background driven step by step as the timer task and the frame's loop
// drive them; what the host gets is read from the list's real data queue: records inside
// trigger windows, pre- and post-trigger samples, time-outs, overwritten records, records
// larger than one queue message, and the status block's acknowledge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hsvc_test.hpp"
#include "vtdaq.h"
#include "zpr_sim.h"

namespace {

using Handle = VtDaq_ObjectHandle;

alignas(8) uint32_t step_value;   // what the model "computes": the step number
alignas(8) double as_double;      // the same as a double
alignas(8) uint8_t big[0x50000];  // a large variable
const uint32_t kService = 5;      // service number of the lists under test
uint32_t board(const void* p) { return sim_ptr_to_board(p); }

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

struct Packet {
  uint8_t kind;
  uint32_t value;  // first data word (the step), data records only
  std::vector<uint8_t> bytes;
};

struct Fixture {
  Handle* server = nullptr;
  Handle* list = nullptr;
  vtdaq_list* body = nullptr;
  uint32_t now = 0;
  ts_timestamp_struct ts{};

  explicit Fixture(uint32_t first_var_size = 4, uint32_t budget = 0) {
    hsvc_test_boot();
    VtDaq_Init(0, 0, 0);
    EXPECT_EQ(VtDaq_CreateObject(0, 0, VTDAQ_KIND_SERVER, nullptr, &server), 0);
    if (budget) { EXPECT_EQ(VtDaq_Set32BitParameter(0, 0, server, VTDAQ_P_OVERFLOW_BUDGET, budget), 0); }
    const void* rec;
    uint32_t v;
    EXPECT_EQ(VtDaq_ApplyConfiguration(0, 0, server, &rec, &v), 0);
    EXPECT_EQ(VtDaq_CreateObject(0, 0, VTDAQ_KIND_LIST, server, &list), 0);
    body = VtDaq_ListOf(list);
    std::vector<uint32_t> d = {board(&step_value), 4, 0, 0, 0, 0, board(&as_double), 8, 0, 0, 0, 0};
    if (first_var_size != 4) d = {board(big), first_var_size, 0, 0, 0, 0};
    EXPECT_EQ(VtDaq_AddVariables(0, 0, list, static_cast<uint32_t>(d.size() / 6), d.data()), 0);
    set32(VTDAQ_P_SERVICE, kService);
    set32(VTDAQ_P_IN_SAMPLES, 1);
    set64(VTDAQ_P_PERIOD, 0.001);
  }
  ~Fixture() {
    Handle l = *list, s = *server;
    VtDaq_DeleteObject(0, 0, &l);
    VtDaq_DeleteObject(0, 0, &s);
    VtDaq_SetBackgroundJobs(nullptr);
  }
  void set32(uint32_t id, uint32_t v) { ASSERT_EQ(VtDaq_Set32BitParameter(0, 0, list, id, v), 0) << std::hex << id; }
  void set64(uint32_t id, double v) { ASSERT_EQ(VtDaq_Set64BitParameter(0, 0, list, id, v), 0) << std::hex << id; }
  void equation(uint32_t id, std::vector<uint32_t> words) {
    ASSERT_EQ(VtDaq_SetRpnEqnParameter(0, 0, list, id, 261, 261, 4 * static_cast<uint32_t>(words.size()), words.data()),
              0);
  }
  void apply() {
    const void* rec;
    uint32_t v;
    ASSERT_EQ(VtDaq_ApplyConfiguration(0, 0, list, &rec, &v), 0);
  }
  void step() {
    step_value = now;
    as_double = now;
    ts_timestamp_calculate(now * 0.001, &ts);
    VtDaq_Service(0, 0, kService, &ts);
    ++now;
  }
  void steps(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) step();
  }
  mqueue_struct* queue() { return body->channel->outputs->queue; }
  // Drains the ring and the queue until nothing more comes; reassembles fragments.
  std::vector<Packet> receive() {
    std::vector<Packet> out;
    // On the heap: the image's data window has no room for it in a sanitizer build.
    static std::vector<uint8_t> storage(0x40000);
    uint8_t* const buf = storage.data();
    const size_t buf_size = storage.size();
    std::vector<uint8_t> assembling;
    for (int idle = 0; idle < 3;) {
      EXPECT_GE(VtDaq_Background(0), 0);
      int n = mqueue_receive(queue(), buf, buf_size);
      if (n < 0) {
        ++idle;
        continue;
      }
      idle = 0;
      // A fragment starts with its header, most significant byte first (bit 31 or 30 set);
      // a whole packet is the record alone, whose first byte is its kind.
      if (buf[0] & 0xC0) {
        const uint32_t header = be32(buf);
        EXPECT_EQ((header & 0x7FFFFFu) + 4, static_cast<uint32_t>(n));
        if (((header >> 24) & 0x3F) == 0) assembling.clear();
        assembling.insert(assembling.end(), buf + 4, buf + n);
        if (header & 0x80000000u) continue;  // more to come
      } else {
        EXPECT_TRUE(assembling.empty()) << "a fragmented packet cut short";
        assembling.assign(buf, buf + n);
      }
      Packet p{assembling[0], 0, assembling};
      if ((p.kind == 1 || p.kind == 2) && assembling.size() >= 16) std::memcpy(&p.value, &assembling[12], 4);
      out.push_back(p);
      assembling.clear();
    }
    return out;
  }
};

std::vector<uint32_t> values(const std::vector<Packet>& ps) {
  std::vector<uint32_t> v;
  for (const auto& p : ps)
    if (p.kind == 1) v.push_back(p.value);
  return v;
}
std::vector<uint8_t> kinds(const std::vector<Packet>& ps) {
  std::vector<uint8_t> k;
  for (const auto& p : ps) k.push_back(p.kind);
  return k;
}
std::vector<uint32_t> range(uint32_t from, uint32_t to) {  // [from, to)
  std::vector<uint32_t> v;
  for (uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}
// step_value > limit
std::vector<uint32_t> above(uint32_t limit) { return {512 + 5, board(&step_value), 0, 0, 0, 0, 773, limit, 1046}; }

TEST(DaqService, DownsampledRecordsCountFromActivation) {
  Fixture f;
  f.set32(VTDAQ_P_START_AT_ACTIVATION, 1);
  f.set32(VTDAQ_P_DOWNSAMPLING, 4);
  f.apply();
  f.steps(3);  // configured, not active: nothing is sent
  ASSERT_EQ(VtDaq_ActivateObject(0, 0, f.list), 0);
  const uint32_t first = f.now;
  f.steps(13);
  auto got = f.receive();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].kind, 10);
  EXPECT_EQ(values(got), (std::vector<uint32_t>{first, first + 4, first + 8, first + 12}));
  EXPECT_EQ(got[1].bytes[1], static_cast<uint8_t>(f.body->config_count)) << "configuration count stamped";
  EXPECT_EQ(got[1].bytes.size(), 12u + 12u);
}

TEST(DaqService, PreTriggerSamplesBeforeTheStart) {
  Fixture f;
  f.set64(VTDAQ_P_START_DELAY, -10);
  f.equation(VTDAQ_P_START_EQUATION, above(49));
  f.apply();
  f.step();
  ASSERT_EQ(VtDaq_ActivateObject(0, 0, f.list), 0);
  f.steps(60);  // steps 1..60; step 50 triggers
  auto got = f.receive();
  std::vector<uint32_t> want = range(40, 61);
  EXPECT_EQ(values(got), want);
  // The activation record (sent as a skipped header), the 10 records before, the start record.
  auto k = kinds(got);
  ASSERT_GE(k.size(), 12u);
  EXPECT_EQ(k[0], 10);
  EXPECT_EQ(k[11], 4);
  EXPECT_EQ(f.body->block->host_status & 0x28000000u, 0x28000000u);
}

// A start condition that reads outside board memory, through a fixed address or a pointer,
// reads 0 there and goes on: (that value + step) > 49 starts the recording at step 50, as
// step > 49 alone does, and the board is still serving when it does.
TEST(DaqService, ConditionReadingOffBoardMemoryReadsZero) {
  constexpr uint32_t kOffBoard = 0x3FD33333u;  // unmapped in this process
  static uint32_t wild_pointer;
  static uint32_t pointer_to_wild;
  wild_pointer = kOffBoard;
  pointer_to_wild = board(&wild_pointer);
  struct Row {
    const char* what;
    std::vector<uint32_t> variable;  // a u32 variable operation
  };
  const Row rows[] = {
      {"fixed address off board", {517, kOffBoard, 0, 0, 0, 0}},
      {"fixed pointer cell off board", {517, kOffBoard, 1, 0, 0, 0}},
      {"pointer to off board", {517, board(&wild_pointer), 1, 0, 0, 0}},
      {"second pointer to off board", {517, board(&pointer_to_wild), 2, 0, 8, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    std::vector<uint32_t> eqn = row.variable;
    eqn.insert(eqn.end(), {517, board(&step_value), 0, 0, 0, 0, 1025, 773, 49, 1046});
    f.equation(VTDAQ_P_START_EQUATION, eqn);
    f.apply();
    f.step();
    ASSERT_EQ(VtDaq_ActivateObject(0, 0, f.list), 0);
    f.steps(60);  // steps 1..60
    EXPECT_EQ(values(f.receive()), range(50, 61));
  }
}

TEST(DaqService, PostTriggerDelayStartsLater) {
  Fixture f;
  f.set64(VTDAQ_P_START_DELAY, 5);
  f.set64(VTDAQ_P_DURATION, 10);
  f.equation(VTDAQ_P_START_EQUATION, above(19));
  f.apply();
  ASSERT_EQ(VtDaq_ActivateObject(0, 0, f.list), 0);
  f.steps(60);
  auto got = f.receive();
  auto v = values(got);
  // The duration runs from the trigger (step 20 to 30), the window opens five after it. The
  // condition stays true, so the next recording triggers at step 31 (36..41); a third finds
  // both windows still unread and waits for the reader.
  std::vector<uint32_t> want = range(25, 31);
  for (uint32_t x : range(36, 42)) want.push_back(x);
  EXPECT_EQ(v, want);
}

TEST(DaqService, StartForcedByTimeOut) {
  Fixture f;
  f.equation(VTDAQ_P_START_EQUATION, {773, 0});  // never true
  f.set64(VTDAQ_P_START_TIMEOUT, 3);
  f.set64(VTDAQ_P_DURATION, 4);
  f.apply();
  ASSERT_EQ(VtDaq_ActivateObject(0, 0, f.list), 0);
  f.steps(10);
  auto k = kinds(f.receive());
  EXPECT_NE(std::find(k.begin(), k.end(), 5), k.end()) << "kind 5: started by the time-out";
  EXPECT_EQ(std::find(k.begin(), k.end(), 4), k.end());
}

TEST(DaqService, TimeOutsInSecondsForceStartAndStop) {
  // Time mode at 1 ms: each deadline counts from the board's time stamps, not samples.
  struct Row {
    const char* name;
    bool start_by_timeout;
    double timeout;
    uint8_t forced_kind;
    std::vector<uint32_t> values;
  };
  const Row rows[] = {
      {"start 5 ms after the activation", true, 0.005, 5, range(7, 12)},
      {"stop 4 ms after the start", false, 0.004, 9, range(2, 7)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.set32(VTDAQ_P_IN_SAMPLES, 0);
    if (row.start_by_timeout) {
      f.equation(VTDAQ_P_START_EQUATION, {773, 0});  // never true
      f.set64(VTDAQ_P_START_TIMEOUT, row.timeout);
      f.set64(VTDAQ_P_DURATION, 0.004);
    } else {
      f.set32(VTDAQ_P_START_AT_ACTIVATION, 1);
      f.equation(VTDAQ_P_STOP_EQUATION, {773, 0});
      f.set64(VTDAQ_P_STOP_TIMEOUT, row.timeout);
    }
    f.set32(VTDAQ_P_SINGLE_SHOT, 1);
    f.apply();
    f.steps(2);
    ASSERT_EQ(VtDaq_ActivateObject(0, 0, f.list), 0);
    f.steps(30);
    auto got = f.receive();
    auto k = kinds(got);
    EXPECT_NE(std::find(k.begin(), k.end(), row.forced_kind), k.end());
    EXPECT_EQ(values(got), row.values);
  }
}

TEST(DaqService, StopDelayKeepsRecording) {
  Fixture f;
  f.set32(VTDAQ_P_START_AT_ACTIVATION, 1);
  f.equation(VTDAQ_P_STOP_EQUATION, above(29));
  f.set64(VTDAQ_P_STOP_DELAY, 5);
  f.apply();
  f.step();
  ASSERT_EQ(VtDaq_ActivateObject(0, 0, f.list), 0);
  f.steps(60);
  auto got = f.receive();
  // The stop step's own record and five after it.
  EXPECT_EQ(values(got), range(1, 36));
  auto k = kinds(got);
  EXPECT_NE(std::find(k.begin(), k.end(), 8), k.end());
  EXPECT_EQ(k.back(), 12) << "recording ended, waiting again";
  EXPECT_EQ(f.body->acq_state, static_cast<uint32_t>(VTDAQ_ACQ_WAITING));
}

TEST(DaqService, DurationInSecondsEndsTheRecording) {
  Fixture f;
  f.set32(VTDAQ_P_IN_SAMPLES, 0);
  f.set32(VTDAQ_P_START_AT_ACTIVATION, 1);
  f.set32(VTDAQ_P_SINGLE_SHOT, 1);
  f.set64(VTDAQ_P_DURATION, 0.010);
  f.apply();
  f.steps(2);
  ASSERT_EQ(VtDaq_ActivateObject(0, 0, f.list), 0);
  f.steps(30);
  auto got = f.receive();
  EXPECT_EQ(values(got), range(2, 13)) << "10 ms at 1 ms from the activation step, both ends";
  EXPECT_EQ(kinds(got).back(), 11);
}

TEST(DaqService, SingleShotDeactivatesAfterTheStop) {
  Fixture f;
  f.set32(VTDAQ_P_START_AT_ACTIVATION, 1);
  f.set32(VTDAQ_P_SINGLE_SHOT, 1);
  f.set64(VTDAQ_P_DURATION, 10);
  f.apply();
  ASSERT_EQ(VtDaq_ActivateObject(0, 0, f.list), 0);
  f.steps(30);
  auto got = f.receive();
  EXPECT_EQ(values(got), range(0, 11)) << "the start sample and the ten after it";
  EXPECT_EQ(kinds(got).back(), 11);
  EXPECT_EQ(f.body->run_state, static_cast<uint32_t>(VTDAQ_RUN_STOPPED));
  EXPECT_TRUE(f.body->host_status & VTDAQ_ST_STOPPED);
}

TEST(DaqService, OverwrittenRecordsAreFlaggedAndTheNextArrives) {
  Fixture f;
  f.set32(VTDAQ_P_START_AT_ACTIVATION, 1);
  f.apply();
  ASSERT_EQ(VtDaq_ActivateObject(0, 0, f.list), 0);
  const uint32_t n = 400;  // 0.4 s at 1 ms
  f.steps(n + 50);
  auto v = values(f.receive());
  EXPECT_TRUE(f.body->events & VTDAQ_ST_OVERWRITTEN);
  EXPECT_TRUE(f.body->block->status & VTDAQ_ST_OVERWRITTEN);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back(), f.now - 1);
  EXPECT_EQ(v, range(f.now - static_cast<uint32_t>(v.size()), f.now)) << "what survived arrives in order";
  f.steps(3);
  auto more = values(f.receive());
  EXPECT_EQ(more, range(f.now - 3, f.now));
}

TEST(DaqService, LargeRecordsArriveWhole) {
  for (uint32_t size : {100u, 0x3FFC8u, 0x3FFD4u, 0x3FFD5u, 0x40000u, 0x50000u}) {
    Fixture f(size);
    f.set32(VTDAQ_P_START_AT_ACTIVATION, 1);
    f.apply();
    ASSERT_EQ(VtDaq_ActivateObject(0, 0, f.list), 0);
    for (uint32_t i = 0; i < 2; ++i) {
      std::memset(big, 0x40 + i, sizeof big);
      std::memcpy(big, &i, 4);
      f.step();
    }
    auto got = f.receive();
    std::vector<Packet> data;
    for (auto& p : got)
      if (p.kind == 1) data.push_back(p);
    ASSERT_EQ(data.size(), 2u) << size;
    for (uint32_t i = 0; i < 2; ++i) {
      ASSERT_EQ(data[i].bytes.size(), 12u + size) << size;
      EXPECT_EQ(data[i].value, i);
      EXPECT_EQ(data[i].bytes.back(), 0x40 + i) << size;
    }
    EXPECT_FALSE(f.body->events & (VTDAQ_ST_OVERWRITTEN | VTDAQ_ST_OVERFLOW_DROPPED)) << size;
  }
}

Fixture* keeping_pace;
TEST(DaqService, ADrainSlowerThanTheWriterReturns) {
  Fixture f;
  f.set32(VTDAQ_P_START_AT_ACTIVATION, 1);
  f.apply();
  ASSERT_EQ(VtDaq_ActivateObject(0, 0, f.list), 0);
  f.steps(20);
  keeping_pace = &f;
  // Every background job writes two records while the drain takes one.
  VtDaq_SetBackgroundJobs([] {
    keeping_pace->step();
    keeping_pace->step();
  });
  EXPECT_EQ(VtDaq_Background(0), 0);
  VtDaq_SetBackgroundJobs(nullptr);
  EXPECT_GT(f.now, 20u);
  // A read counter ahead of the writer answers at once.
  f.body->read_buf->read_counter = f.body->read_buf->write_counter + 5;
  EXPECT_EQ(VtDaq_Background(0), VTDAQ_E_AHEAD);
}

TEST(DaqService, StatusBlockAcknowledge) {
  Fixture f;
  f.set32(VTDAQ_P_START_AT_ACTIVATION, 1);
  f.apply();
  ASSERT_EQ(VtDaq_ActivateObject(0, 0, f.list), 0);
  f.steps(5);
  VtDaq_Background(0);
  vtdaq_status_block* b = f.body->block;
  uint32_t pending = b->pending;
  EXPECT_GT(pending, 0u);
  EXPECT_TRUE(b->status & VTDAQ_ST_NEW_DATA);
  // The host: its count, then its mask.
  b->host_taken = pending;
  b->host_ack = 0x10000u;
  VtDaq_Background(0);
  EXPECT_EQ(b->pending, 0u);
  EXPECT_EQ(b->host_ack, 0u);
  EXPECT_EQ(b->host_taken, 0u);
  EXPECT_FALSE(f.body->events & VTDAQ_ST_NEW_DATA);
  // Deactivation: a kind 11 record, stopped.
  ASSERT_EQ(VtDaq_DeactivateObject(0, 0, f.list), 0);
  f.step();
  auto k = kinds(f.receive());
  EXPECT_EQ(k.back(), 11);
  EXPECT_TRUE(b->host_status & VTDAQ_ST_STOPPED);
}

// ---- The data channel: framing, overflow buffers under a budget, outputs ----------------

// A packet of n bytes as records are: kind 1 first, then its number in the data word.
std::vector<uint8_t> packet(uint32_t n, uint32_t number) {
  std::vector<uint8_t> p(n, static_cast<uint8_t>(number));
  p[0] = 1;
  std::memcpy(&p[12], &number, 4);
  return p;
}

// Every message of a queue as it is, one after the other.
std::vector<std::vector<uint8_t>> messages(mqueue_struct* q, vtdaq_list* l) {
  std::vector<std::vector<uint8_t>> out;
  static std::vector<uint8_t> storage(0x40000);  // on the heap, as above
  uint8_t* const buf = storage.data();
  const size_t buf_size = storage.size();
  for (int idle = 0; idle < 2;) {
    VtDaq_OverflowBufferSendData(l);
    const int n = mqueue_receive(q, buf, buf_size);
    if (n < 0) {
      ++idle;
      continue;
    }
    idle = 0;
    out.emplace_back(buf, buf + n);
  }
  return out;
}

uint32_t number_of(const std::vector<uint8_t>& m) {
  uint32_t v;
  std::memcpy(&v, &m[12], 4);
  return v;
}

TEST(DaqChannel, WholePacketsTravelBareAndLargeOnesAsFragments) {
  Fixture f;
  f.apply();
  struct Row {
    uint32_t size;
    std::vector<uint32_t> headers;  // one per message; 0: the packet alone, without header
    std::vector<uint32_t> lengths;
  };
  const Row rows[] = {
      {100, {0}, {100}},
      {0x3FFD8, {0}, {0x3FFD8}},  // the most one queue message takes
      {0x3FFD9, {0x8003FFD4u, 0x41000005u}, {0x3FFD8, 9}},
      {0x50000, {0x8003FFD4u, 0x4101002Cu}, {0x3FFD8, 0x10030}},
      // Two full fragments: an empty last one ends the packet.
      {0x3FFD4 * 2, {0x8003FFD4u, 0x8103FFD4u, 0x42000000u}, {0x3FFD8, 0x3FFD8, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    const auto p = packet(row.size, 7);
    ASSERT_EQ(VtDaq_WriteData(f.body, p.data(), row.size), 0);
    const auto got = messages(f.queue(), f.body);
    ASSERT_EQ(got.size(), row.headers.size());
    std::vector<uint8_t> whole;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].size(), row.lengths[i]);
      if (row.headers[i] == 0) {
        whole = got[i];
      } else {
        EXPECT_EQ(be32(got[i].data()), row.headers[i]) << i;
        whole.insert(whole.end(), got[i].begin() + 4, got[i].end());
      }
    }
    EXPECT_EQ(whole, p);
  }
  EXPECT_FALSE(f.body->events & VTDAQ_ST_OVERFLOW_DROPPED);
}

TEST(DaqChannel, ABudgetOfFiveBuffersDropsTheOldestForTheSixth) {
  Fixture f(4, 0x100000);
  f.apply();
  vtdaq_server* s = f.body->server;
  const uint32_t size = 0x30000;  // one to a buffer of 0x40008
  for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(VtDaq_WriteData(f.body, packet(size, i).data(), size), 0);
  EXPECT_EQ(f.body->channel->buffer_count, 5u);
  EXPECT_EQ(s->budget_left, 0x100000u - 5 * 0x40008u) << "below zero, unsigned";
  EXPECT_FALSE(f.body->events & VTDAQ_ST_OVERFLOW_DROPPED);
  ASSERT_EQ(VtDaq_WriteData(f.body, packet(size, 5).data(), size), 0);
  EXPECT_EQ(f.body->channel->buffer_count, 5u) << "the sixth took the place of the oldest";
  EXPECT_TRUE(f.body->events & VTDAQ_ST_OVERFLOW_DROPPED);
  EXPECT_EQ(f.body->channel->outputs->sent_pending, 5 * (size + 4)) << "the dropped bytes are not pending";
  std::vector<uint32_t> numbers;
  for (const auto& m : messages(f.queue(), f.body)) numbers.push_back(number_of(m));
  EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(f.body->channel->buffer_count, 1u) << "read buffers go, the one being written stays";
  EXPECT_EQ(s->budget_left, 0x100000u - 0x40008u);
}

TEST(DaqChannel, OutputsTakeTheLowestFreeNumberAndOnlyNewPackets) {
  Fixture f;
  f.apply();
  vtdaq_channel* c = f.body->channel;
  ASSERT_EQ(VtDaq_WriteData(f.body, packet(64, 0).data(), 64), 0);
  mqueue_struct* q = nullptr;
  ASSERT_EQ(mqueue_create(0x1000, 1, 1, nullptr, 0, 0, &q), 0);
  vtdaq_output* late = nullptr;
  ASSERT_EQ(VtDaq_CreateDataChannelOutput(c, mqueue_send, q, 0, &late), 0);
  EXPECT_EQ(late->number, 1u);
  vtdaq_output* outside = nullptr;
  ASSERT_EQ(VtDaq_CreateDataChannelOutput(c, mqueue_send, q, 1, &outside), 0);
  std::vector<vtdaq_output*> more(2);
  for (auto& o : more) ASSERT_EQ(VtDaq_CreateDataChannelOutput(c, mqueue_send, q, 1, &o), 0);
  vtdaq_output* sixth = nullptr;
  EXPECT_EQ(VtDaq_CreateDataChannelOutput(c, mqueue_send, q, 1, &sixth), VTDAQ_E_OUTPUTS);
  EXPECT_EQ(sixth, nullptr);
  VtDaq_DeleteDataChannelOutput(outside);
  ASSERT_EQ(VtDaq_CreateDataChannelOutput(c, mqueue_send, q, 1, &outside), 0);
  EXPECT_EQ(outside->number, 2u) << "the freed number again";

  ASSERT_EQ(VtDaq_WriteData(f.body, packet(64, 1).data(), 64), 0);
  std::vector<uint32_t> own, theirs;
  for (const auto& m : messages(f.queue(), f.body)) own.push_back(number_of(m));
  for (const auto& m : messages(q, f.body)) theirs.push_back(number_of(m));
  EXPECT_EQ(own, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(theirs, (std::vector<uint32_t>{1})) << "created after packet 0; outside outputs send nothing";
  EXPECT_EQ(c->buffer_count, 1u);
  EXPECT_EQ(late->sent_pending, 68u);
  for (auto* o : {late, outside, more[0], more[1]}) VtDaq_DeleteDataChannelOutput(o);
  mqueue_destroy(q);
}

}  // namespace
