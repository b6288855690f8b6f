// The LIN layer over an in-memory scripted driver: sends answer from a script, replies
// wait in a queue, and every command the layer sends is kept, so retries, reply dispatch,
// time encoding and the memory-read bookkeeping show in what the driver saw.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ktest_boot.h"
#include "msg_capture.hpp"
#include "vtlin.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "zpr_sim.h"

namespace {

// length is kept as the layer passed it, while data holds a copy of the bytes, so the checks still
// work after the caller's buffer is gone. For VTLIN_CMD_MEM_WRITE the two sizes differ.
struct Sent {
  int32_t channel, command, length;
  std::vector<uint8_t> data;
};

struct Reply {
  int status;
  int32_t id;
  std::vector<uint8_t> bytes;
};

struct Driver {
  std::deque<int> send_results;  // the last one repeats; empty: 0
  // sends goes on counting past this cap, so call counts must be checked with sends and not with
  // sent.size().
  std::vector<Sent> sent;        // the first 64 sends
  size_t sends = 0;
  // A retry loop that gives up after a span of board time needs time to pass during the sends.
  // With 0 here, send leaves the clock alone.
  uint64_t send_ticks = 0;  // board time each send takes
  std::deque<Reply> replies;
  // Unlike send_results, each entry is used once, and an empty script answers 0, which means not
  // ready.
  std::deque<int> ready_results;
  int ready_calls = 0;
  uint16_t interrupt_code = 0;
  int interrupt_status = 0;
};

Driver* driver_of(vtlin_board_struct* b) { return static_cast<Driver*>(b->driver_data); }

// A memory write of 256 bytes arrives with length 512, and 512 - 256 + 8 = 264 bytes are copied:
// the head plus the data. Taking length itself would read past the end of such a message.
int send(vtlin_board_struct* b, int32_t channel, int32_t command, int32_t length, const void* data) {
  Driver* d = driver_of(b);
  if (d->send_ticks) sim_clock_advance(d->send_ticks);
  // Command 33's length is n + 256 for n data bytes after its 8-byte head.
  const int32_t bytes = command == VTLIN_CMD_MEM_WRITE ? length - 256 + 8 : length;
  // Commands without a payload pass null. They are recorded with an empty vector, whatever their
  // length says.
  const auto* p = static_cast<const uint8_t*>(data);
  if (d->sends++ < 64)
    d->sent.push_back({channel, command, length, p ? std::vector<uint8_t>(p, p + bytes) : std::vector<uint8_t>{}});
  if (d->send_results.empty()) return 0;
  const int r = d->send_results.front();
  // Popping stops at the last entry, so {101} answers 101 for ever and {101, 101, 0} answers 101
  // twice and then 0 from there on.
  if (d->send_results.size() > 1) d->send_results.pop_front();
  return r;
}

// Hands out one queued reply per call, clipped to max_length, with the clipped size in length. On
// an empty queue the output arguments stay untouched.
int read(vtlin_board_struct* b, int32_t, int32_t max_length, int32_t* id, int32_t* length, void* buffer) {
  Driver* d = driver_of(b);
  if (d->replies.empty()) return VTLIN_NO_DATA;
  // This must be a copy, because pop_front destroys the front element.
  Reply r = d->replies.front();
  d->replies.pop_front();
  const size_t n = std::min<size_t>(r.bytes.size(), size_t(max_length));
  std::memcpy(buffer, r.bytes.data(), n);
  *id = r.id;
  *length = int32_t(n);
  return r.status;
}

int ready(vtlin_board_struct* b) {
  Driver* d = driver_of(b);
  ++d->ready_calls;
  if (d->ready_results.empty()) return 0;
  const int r = d->ready_results.front();
  d->ready_results.pop_front();
  return r;
}

// The code is written even when the status reports a failure, so a test can tell whether the layer
// heeds the status.
int interrupt_read(vtlin_board_struct* b, uint16_t* code) {
  *code = driver_of(b)->interrupt_code;
  return driver_of(b)->interrupt_status;
}

// Builds a reply of size zero bytes and then sets single ones by offset: reply(16, {{0, 3}, {1,
// 12}}) starts with 3, 12 and is zero after that. Offsets are not checked and must be below size.
std::vector<uint8_t> reply(size_t size, std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  std::vector<uint8_t> v(size, 0);
  for (auto [at, value] : bytes) v[at] = value;
  return v;
}

// googletest builds a new fixture for each test, so each one starts with empty scripts and its own
// board: index 2, four channels, a tick of 1e-6 s. The expected values in the tests rest on these
// three numbers.
class Lin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override {
    board = reinterpret_cast<vtlin_board_struct*>(
        vtlin_obj_new(nullptr, sizeof(vtlin_board_struct), "LIN board", VTLIN_OBJ_BOARD));
    ASSERT_NE(board, nullptr);
    board->send = send;
    board->read = read;
    board->ready = ready;
    board->interrupt_read = interrupt_read;
    // Must be set before any callback runs, since all four cast it to Driver and use it without a
    // check. drv is a fixture member and so outlives TearDown.
    board->driver_data = &drv;
    ASSERT_EQ(vtlin_board_init(board, 2, 4, 1e-6), 0);
  }
  void TearDown() override { vtlin_board_cleanup(); }
  Driver drv;
  vtlin_board_struct* board = nullptr;
};

TEST_F(Lin, BoardsAreRegisteredByIndexAndIndexSixteenIsRefused) {
  EXPECT_EQ(vtlin_board_index_ptr_get(2), board);
  EXPECT_EQ(board->head.board, board);
  // Init turns waiting on by default. Tests that need exactly one send or one poll have to switch
  // it off first.
  EXPECT_EQ(board->send_wait_time, 0.5);
  EXPECT_EQ(vtlin_board_channel_max_count_get(board), 4u);
  const vcm_module_descriptor_struct* e = vcm_module_find(VTLIN_VCM_ID, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(const_cast<const char*>(e->name), "LIN Communication Module");

  auto* other = reinterpret_cast<vtlin_board_struct*>(
      vtlin_obj_new(nullptr, sizeof(vtlin_board_struct), "second", VTLIN_OBJ_BOARD));
  EXPECT_EQ(vtlin_board_init(other, 16, 1, 1e-6), VTLIN_INTERNAL);
  for (int i = 0; i < VTLIN_BOARDS; ++i) {
    if (i != 2) { EXPECT_EQ(vtlin_board_index_ptr_get(i), nullptr) << i; }
  }
  EXPECT_EQ(vtlin_board_index_ptr_get(16), nullptr);
  // The refused board never got an index, so it is released as a plain object and not through
  // vtlin_board_destroy.
  vtlin_obj_destroy(&other->head);

  // A second registration under the index holds the board until both are destroyed.
  ASSERT_EQ(vtlin_board_init(board, 2, 4, 1e-6), 0);
  vtlin_board_destroy(board);
  EXPECT_EQ(vtlin_board_index_ptr_get(2), board);
}

// 101 is the one answer here that leads to another try. Any other result ends the call and is
// returned, so {101, 7} gives 7 after two sends.
TEST_F(Lin, SendRetriesWithinTheWaitTimeOnly) {
  struct Case {
    const char* name;
    std::deque<int> results;
    bool wait_mode;
    int status;
    size_t calls;  // 0: more than one, however many fit in the wait time
  };
  const Case cases[] = {
      {"always busy", {101}, true, 101, 0},
      {"always busy, wait mode off", {101}, false, 101, 1},
      {"busy twice", {101, 101, 0}, true, 0, 3},
      {"another failure ends at once", {101, 7}, true, 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one driver, so its record and counter are cleared before each of them.
    drv.sent.clear();
    drv.sends = 0;
    // At 10 ms a send, the 0.5 s window is used up after about 50 tries.
    drv.send_ticks = 10000000;  // 10 ms
    drv.send_results = c.results;
    if (c.wait_mode) vtlin_board_send_wait_mode_enable(board, 0.5);
    else vtlin_board_send_wait_mode_disable(board);
    const double start = ts_time_read();
    EXPECT_EQ(vtlin_board_cmd_send(board, 0, 40, 0, nullptr), c.status);
    const double elapsed = ts_time_read() - start;
    if (c.calls) {
      EXPECT_EQ(drv.sends, c.calls);
    } else {
      EXPECT_GT(drv.sends, 1u);
      EXPECT_GE(elapsed, 0.5);  // board time: the retries gave up only after the window
      // The last try may start just inside the window and end after it. The slack covers two sends
      // of 10 ms.
      EXPECT_LE(elapsed, 0.5 + 0.02);
    }
  }
  drv.send_ticks = 0;
  EXPECT_EQ(vtlin_board_send_wait_mode_enable(nullptr, 1), VTLIN_NULL_POINTER);
  vtlin_obj_struct* channel = vtlin_obj_new(&board->head, sizeof(vtlin_obj_struct), "ch", VTLIN_OBJ_CHANNEL);
  // A channel object stands in for the board, so the object kind has to be tested, not just the
  // pointer.
  EXPECT_EQ(vtlin_board_send_wait_mode_enable(reinterpret_cast<vtlin_board_struct*>(channel), 1), VTLIN_WRONG_TYPE);
  vtlin_obj_destroy(channel);
}

TEST_F(Lin, ReadyPollsUntilReadyAndOnceWithoutWaitTime) {
  drv.ready_results = {0, 0, 1};
  // The driver says 1 for ready, while the layer returns 0 for success. The two zeros in the
  // script cost two more polls, which makes three calls.
  EXPECT_EQ(vtlin_board_is_ready(board), 0);
  EXPECT_EQ(drv.ready_calls, 3);
  drv.ready_calls = 0;
  vtlin_board_send_wait_mode_disable(board);
  // The script is used up by now, so the driver answers 0. Without a wait time that single answer
  // decides the result.
  EXPECT_EQ(vtlin_board_is_ready(board), VTLIN_OVERLOAD);
  EXPECT_EQ(drv.ready_calls, 1);
  board->ready = nullptr;
  EXPECT_EQ(vtlin_board_is_ready(board), VTLIN_NULL_POINTER);
}

// At namespace scope because listener is a plain function and cannot capture. Each case clears it.
std::vector<std::string> heard;
// Joins the tag given at connect time with byte 1 of the reply, which the cases use as a marker:
// tag rx3 and a reply with 12 in byte 1 give "rx3:12".
void listener(void* user, void* argument) {
  const auto* r = static_cast<const uint8_t*>(argument);
  heard.push_back(std::string(static_cast<const char*>(user)) + ":" + std::to_string(r[1]));
}

TEST_F(Lin, UpdateDispatchesEveryWaitingReplyToItsSignals) {
  // Arrays rather than literals, since the user argument is a non-const void pointer. The signal
  // keeps the pointer, so they must live as long as updates can emit.
  char rx0[] = "rx0", rx3[] = "rx3", info1[] = "info1", sched2[] = "sched2";
  os_signal_connect(board->channel_signals[VTLIN_SIG_FRAME_RX][0], rx0, listener);
  os_signal_connect(board->channel_signals[VTLIN_SIG_FRAME_RX][3], rx3, listener);
  os_signal_connect(board->channel_signals[VTLIN_SIG_CHANNEL_INFO][1], info1, listener);
  os_signal_connect(board->channel_signals[VTLIN_SIG_SCHEDULE_INFO][2], sched2, listener);
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int status;
    std::vector<std::string> heard;
  };
  // The channel sits at a different offset for each reply id: byte 0 for id 4, byte 12 for id 3,
  // byte 14 for id 9. Channel 4 is one past the end on a four-channel board, and such replies are
  // dropped with status 0. An unknown id or a failed read gives 108, but replies handled before it
  // have already been heard.
  const Case cases[] = {
      {"none waiting", {}, 102, {}},
      {"three",
       {{0, 4, reply(16, {{0, 0}, {1, 11}})},
        {0, 4, reply(16, {{0, 3}, {1, 12}})},
        {0, 3, reply(16, {{12, 1}, {1, 13}})}},
       0,
       {"rx0:11", "rx3:12", "info1:13"}},
      {"schedule channel from byte 14", {{0, 9, reply(16, {{14, 2}, {1, 5}})}}, 0, {"sched2:5"}},
      {"channel = channel count", {{0, 4, reply(16, {{0, 4}, {1, 9}})}, {0, 3, reply(16, {{12, 4}})}}, 0, {}},
      {"id 15", {{0, 4, reply(16, {{0, 0}, {1, 1}})}, {0, 15, reply(16, {})}}, 108, {"rx0:1"}},
      {"read error", {{5, 4, reply(16, {})}}, 108, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heard.clear();
    drv.replies.assign(c.replies.begin(), c.replies.end());
    EXPECT_EQ(vtlin_board_update(board), c.status);
    EXPECT_EQ(heard, c.heard);
  }
  EXPECT_EQ(vtlin_board_update(nullptr), VTLIN_NULL_POINTER);
}

TEST_F(Lin, TimeEncodesIntoTwoBigEndianWordsLowFirst) {
  struct Case {
    double seconds, period;
    uint32_t low, high;
  };
  // The last case is 3 * 4294967295 + 17 = 12884901902 ticks and must give high 3, low 17. A plain
  // split into 32-bit halves would give low 14, so encoder and decoder have to share the divisor
  // 2^32 - 1.
  const Case cases[] = {
      {1.5, 1e-6, 1500000, 0},
      {0, 1e-6, 0, 0},
      {4294967295.0 * 1e-6, 1e-6, 0, 1},              // one unit of the high word is 2^32 - 1 ticks
      {(4294967295.0 * 3 + 17) * 1e-6, 1e-6, 17, 3},  // above 2^32 ticks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    board->tick_period = c.period;
    uint32_t words[2];
    vtlin_board_encode_to_uint64(board, c.seconds, words);
    uint8_t bytes[8];
    std::memcpy(bytes, words, 8);
    // Put together by shifts, so the check on the byte order holds whatever the byte order of the
    // host.
    EXPECT_EQ(uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3], c.low);
    EXPECT_EQ(uint32_t(bytes[4]) << 24 | uint32_t(bytes[5]) << 16 | uint32_t(bytes[6]) << 8 | bytes[7], c.high);
    EXPECT_NEAR(vtlin_board_decode_to_float64(board, bytes), c.seconds, c.period);
  }
  board->tick_period = 1e-6;
  // This is 2000000.5 ticks, and the half tick must not push the result up to 2000001.
  EXPECT_EQ(vtlin_board_encode_to_uint32(board, 2.0000005), 2000000u);
}

TEST_F(Lin, TheFirmwaresTimeRequestIsAnsweredWithBoardTime) {
  vtlin_board_send_wait_mode_disable(board);
  ASSERT_EQ(vtlin_board_time_set(board, 1000.0), 0);
  ASSERT_EQ(drv.sent.size(), 1u);
  EXPECT_EQ(drv.sent[0].channel, 1);
  EXPECT_EQ(drv.sent[0].command, VTLIN_CMD_TIME);
  EXPECT_NEAR(vtlin_board_decode_to_float64(board, drv.sent[0].data.data()), 1000.0, 1e-6);
  // The two host readings bracket the update, so the time sent in answer must lie between them
  // once time_offset is added. The 1e-6 of slack is one tick of encoding error.
  const double host_before = ts_time_read();
  drv.replies = {{0, VTLIN_REPLY_TIMER_SYNCH, reply(16, {})}};
  EXPECT_EQ(vtlin_board_update(board), 0);
  const double host_after = ts_time_read();
  ASSERT_EQ(drv.sent.size(), 2u);
  const double sent = vtlin_board_decode_to_float64(board, drv.sent[1].data.data());
  EXPECT_GE(sent, host_before + board->time_offset - 1e-6);
  EXPECT_LE(sent, host_after + board->time_offset + 1e-6);
}

// An update makes the data new (0). A second update before a read turns that into lost (103),
// which further updates do not clear. A read reports the state it found and leaves old (102):
// "uul" sees 103 and ends at 102, and "ulu" ends at 0 because the read came between the updates.
TEST_F(Lin, DataStatesFollowUpdatesReadsAndLosses) {
  vtlin_obj_struct* frame = vtlin_obj_new(&board->head, sizeof(vtlin_obj_struct), "frame", VTLIN_OBJ_FRAME);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->board, board);
  EXPECT_EQ(frame->data_state, VTLIN_DATA_OLD);
  struct Case {
    const char* steps;  // u update, l lock+unlock (a read), x lost, o old
    int32_t state;
    int32_t lock_saw;  // state the last lock reported, -1 if none
  };
  const Case cases[] = {
      {"u", 0, -1},  {"uu", 103, -1}, {"uuu", 103, -1}, {"uul", 102, 103}, {"ul", 102, 0},
      {"ulu", 0, 0}, {"x", 103, -1},  {"xu", 103, -1},  {"uo", 102, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    // The frame is shared by all cases, so each one is put back to old before its steps run.
    vtlin_obj_data_old(frame);
    int32_t saw = -1;
    for (const char* s = c.steps; *s; ++s) {
      if (*s == 'u') vtlin_obj_data_updated(frame);
      if (*s == 'x') vtlin_obj_data_lost(frame);
      if (*s == 'o') vtlin_obj_data_old(frame);
      if (*s == 'l') {
        saw = vtlin_obj_lock(frame);
        EXPECT_TRUE(vtlin_obj_is_locked(frame));
        EXPECT_EQ(vtlin_obj_unlock(frame), 0);
        EXPECT_FALSE(vtlin_obj_is_locked(frame));
      }
    }
    EXPECT_EQ(frame->data_state, c.state);
    EXPECT_EQ(saw, c.lock_saw);
  }
  vtlin_obj_destroy(frame);
}

TEST_F(Lin, SignalListsStoreInTheFirstFreeEntryAndSayWhenFull) {
  os_signal_struct* list = os_signal_new();
  ASSERT_NE(list, nullptr);
  // Static, so that the lambda needs no capture and converts to a plain function pointer. It is
  // reset below because it keeps its value if the test runs again in the same process.
  static int calls;
  calls = 0;
  auto count = [](void*, void*) { ++calls; };
  // Only the addresses matter: each entry gets its own user pointer, which is how os_signal_remove
  // picks one out.
  char tags[VTLIN_SIGNAL_ENTRIES];
  for (int i = 0; i < VTLIN_SIGNAL_ENTRIES; ++i) ASSERT_EQ(os_signal_connect(list, &tags[i], count), 0);
  char extra = 0;
  EXPECT_EQ(os_signal_connect(list, &extra, count), 1);  // full: nothing stored
  EXPECT_EQ(os_signal_connect(nullptr, &extra, count), 1);
  EXPECT_EQ(os_signal_emit(list, nullptr), 128u);
  EXPECT_EQ(calls, 128);
  EXPECT_EQ(os_signal_remove(list, &tags[5]), 0);
  EXPECT_EQ(os_signal_remove(list, &extra), 1);
  EXPECT_EQ(os_signal_connect(list, &extra, count), 0);
  // Removing tag 5 left a hole at index 5, and the new entry fills it instead of going to the end.
  // The count is therefore back at 128.
  EXPECT_EQ(list->user_data[5], &extra);
  EXPECT_EQ(list->count, 128u);
  os_signal_destroy(list);
}

TEST_F(Lin, MemoryWriteSendsAddressCountAndDataAndStopsAt256Bytes) {
  std::vector<uint8_t> data(257);
  // Since 7 is odd, the pattern repeats only after 256 bytes, so a shifted or cut copy would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  // 257 is refused before anything reaches the driver, while 256 is still accepted.
  EXPECT_EQ(vtlin_board_mem_write(board, 0x1234, 257, data.data()), VTLIN_MEM_LIMIT);
  EXPECT_TRUE(drv.sent.empty());
  ASSERT_EQ(vtlin_board_mem_write(board, 0x00012345, 256, data.data()), 0);
  ASSERT_EQ(drv.sent.size(), 1u);
  const Sent& s = drv.sent[0];
  EXPECT_EQ(s.command, VTLIN_CMD_MEM_WRITE);
  EXPECT_EQ(s.length, 256 + 256);
  // The head is two big-endian words, the address 0x00012345 and then the count 256 as 00 00 01
  // 00.
  EXPECT_EQ(std::vector<uint8_t>(s.data.begin(), s.data.begin() + 8),
            (std::vector<uint8_t>{0x00, 0x01, 0x23, 0x45, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(s.data.begin() + 8, s.data.end()),
            std::vector<uint8_t>(data.begin(), data.begin() + 256));
}

TEST_F(Lin, MemoryReadRepliesReachTheirObjectAndNoMoreThan256Bytes) {
  vtlin_mem_read_struct* m = nullptr;
  vtlin_mem_read_struct* second = nullptr;
  ASSERT_EQ(vtlin_board_mem_read_create(board, 0, &m), 0);
  ASSERT_EQ(vtlin_board_mem_read_create(board, 0, &second), 0);
  EXPECT_EQ(second->index, 1);
  // The guard lies right behind the data, so a copy that runs past 256 bytes changes the 0xA5
  // pattern.
  struct Guarded {
    uint8_t data[256];
    uint32_t guard[16];
  } out;
  std::memset(&out, 0xA5, sizeof out);
  double seconds = -1;
  EXPECT_EQ(vtlin_board_mem_read(m, out.data, &seconds), VTLIN_NO_DATA);

  // Address 0 is refused as a null pointer. 0x100 is used below so that only the size is at fault.
  EXPECT_EQ(vtlin_board_mem_read_request(m, 0, 4), VTLIN_NULL_POINTER);
  EXPECT_EQ(vtlin_board_mem_read_request(m, 0x100, 257), VTLIN_MEM_LIMIT);
  ASSERT_EQ(vtlin_board_mem_read_request(second, 0x00AB0000, 300 - 44), 0);
  ASSERT_EQ(drv.sent.size(), 1u);
  EXPECT_EQ(drv.sent[0].command, VTLIN_CMD_MEM_READ);
  // Object index 1 and count 256 as 16-bit words, then the 32-bit address, all big-endian. The
  // index comes back in the reply and leads it to its object.
  EXPECT_EQ(drv.sent[0].data, (std::vector<uint8_t>{0x00, 0x01, 0x01, 0x00, 0x00, 0xAB, 0x00, 0x00}));
  EXPECT_EQ(vtlin_board_mem_read_request(second, 0x00AB0000, 4), VTLIN_OVERLOAD);  // still pending

  // The firmware claims 300 bytes for object 1; time stamp 2.5 s.
  std::vector<uint8_t> r = reply(VTLIN_REPLY_BUFFER, {{0, 0}, {1, 1}, {2, 0x01}, {3, 0x2C}});
  uint32_t words[2];
  vtlin_board_encode_to_uint64(board, 2.5, words);
  // The reply carries the index in bytes 0 and 1, the count in 2 and 3 (0x012C = 300), the time
  // stamp in 4 to 11 and the data from byte 12.
  std::memcpy(&r[4], words, 8);
  for (size_t i = 12; i < r.size(); ++i) r[i] = uint8_t(i);
  drv.replies = {{0, VTLIN_REPLY_MEM_READ, r}, {0, VTLIN_REPLY_MEM_READ, reply(16, {{1, 9}})}};  // 9: no such object
  EXPECT_EQ(vtlin_board_update(board), 0);
  EXPECT_EQ(second->pending, 0);
  EXPECT_EQ(vtlin_board_mem_read(m, out.data, &seconds), VTLIN_NO_DATA);
  ASSERT_EQ(vtlin_board_mem_read(second, out.data, &seconds), 0);
  EXPECT_NEAR(seconds, 2.5, 1e-6);
  // Data byte i was at offset i + 12 and holds that offset modulo 256. Only 256 of the claimed 300
  // bytes may be copied.
  for (size_t i = 0; i < 256; ++i) ASSERT_EQ(out.data[i], uint8_t(i + 12)) << i;
  for (uint32_t g : out.guard) EXPECT_EQ(g, 0xA5A5A5A5u);
  // The first read used up the data, so reading again without a new reply reports it as old.
  EXPECT_EQ(vtlin_board_mem_read(second, out.data, &seconds), VTLIN_OLD_DATA);

  // A request the board did not take leaves the object free for the next one.
  drv.send_results = {7};
  EXPECT_EQ(vtlin_board_mem_read_request(m, 0x100, 4), 7);
  drv.send_results = {0};
  EXPECT_EQ(vtlin_board_mem_read_request(m, 0x100, 4), 0);
}

TEST_F(Lin, InterruptsAreDecodedRequestedAndSwitchedPerObject) {
  drv.interrupt_code = 6;
  // Codes are one above the interrupt number, so 6 decodes to 5. -1 stands for no board at that
  // index or, below, for a failed driver read.
  EXPECT_EQ(vtlin_interrupt_decode(2), 5);
  EXPECT_EQ(vtlin_interrupt_decode(3), -1);
  drv.interrupt_status = 1;
  EXPECT_EQ(vtlin_interrupt_decode(2), -1);

  ASSERT_EQ(vtlin_interrupt_request(2, 0x1FF), 0);
  ASSERT_EQ(drv.sent.size(), 1u);
  EXPECT_EQ(drv.sent[0].command, VTLIN_CMD_INTERRUPT_REQUEST);
  // Requests use the same shift: 0x1FF goes out as 0x200, high byte first, so the carry into the
  // high byte is covered too.
  EXPECT_EQ(std::vector<uint8_t>(drv.sent[0].data.begin(), drv.sent[0].data.begin() + 2),
            (std::vector<uint8_t>{0x02, 0x00}));
  EXPECT_EQ(vtlin_interrupt_request(9, 1), VTLIN_NOT_INITIALIZED);

  static int enabled;
  enabled = 0;
  auto* irq = reinterpret_cast<vtlin_interrupt_struct*>(
      vtlin_obj_new(&board->head, sizeof(vtlin_interrupt_struct), "irq", VTLIN_OBJ_INTERRUPT));
  irq->number = 3;
  irq->enable = [](vtlin_board_struct*, vtlin_interrupt_struct*) { return ++enabled, 0; };
  board->interrupts[0] = irq;
  board->interrupt_count = 1;
  EXPECT_EQ(vtlin_interrupt_enable(2, 3), 0);
  EXPECT_EQ(enabled, 1);
  // Only the enable hook was filled in, and a missing hook is an error. A number that matches no
  // object, as in the next line, is not: it returns 0 and calls nothing.
  EXPECT_EQ(vtlin_interrupt_disable(2, 3), VTLIN_INTERRUPT_NOT_INITIALIZED);
  EXPECT_EQ(vtlin_interrupt_enable(2, 4), 0);
  EXPECT_EQ(vtlin_interrupt_enable(5, 3), VTLIN_NOT_INITIALIZED);
  EXPECT_EQ(enabled, 1);
  // Takes the object out of the board's list before it is destroyed, so the board does not count a
  // dead entry.
  board->interrupt_count = 0;
  vtlin_obj_destroy(&irq->head);

  vtlin_board_interrupt_enable(board);
  vtlin_board_interrupt_disable(board);
  // Entry 0 is the request sent above. at() throws if a send is missing, where operator[] would
  // read past the end.
  EXPECT_EQ(drv.sent.at(1).command, VTLIN_CMD_INTERRUPT_ENABLE);
  EXPECT_EQ(drv.sent.at(2).command, VTLIN_CMD_INTERRUPT_DISABLE);
}

TEST_F(Lin, DestroyingABoardTellsItsListenersBeforeAndAfter) {
  static std::vector<int> order;
  order.clear();
  // The sign shows whether the listener got a null argument, and the number shows which signal
  // fired. One vector thus checks both the order and the arguments.
  os_signal_connect(board->board_signal[0], nullptr, [](void*, void* a) { order.push_back(a ? -1 : 1); });
  os_signal_connect(board->board_signal[1], nullptr, [](void*, void* a) { order.push_back(a ? -1 : 2); });
  vtlin_board_destroy(board);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(vtlin_board_index_ptr_get(2), nullptr);
  vtlin_board_destroy(board);  // not registered any more: ignored
}

TEST_F(Lin, ErrorsArePrintedByObjectKindWithTheirClass) {
  vtlin_obj_struct* channel = vtlin_obj_new(&board->head, sizeof(vtlin_obj_struct), "Chan A", VTLIN_OBJ_CHANNEL);
  struct Case {
    const vtlin_obj_struct* object;
    int code, result;
    std::vector<std::string> texts;
  };
  // The result is the error class, and classes 0 and 1 print nothing. Board and channel each know
  // only some codes: 143 on a channel adds a line with its name, while 105 on the same channel
  // falls back to "unknown object", as a null object does. Code 50 has no text of its own and
  // prints a blank one.
  const Case cases[] = {
      {&board->head, 0, 0, {}},
      {&board->head, 218, 0, {}},
      {&board->head, 102, 0, {}},
      {&board->head, 100, 1, {}},
      {&board->head, 104, 3, {"vtlin_error_print: file f.c, line 7 ", "vtlin_board_p: Memory allocation error"}},
      {channel,
       143,
       2,
       {"vtlin_error_print: file f.c, line 7 ", "vtlin_channel_p: Illegal baudrate", "  for channel : Chan A"}},
      {channel, 105, 3, {"vtlin_error_print: file f.c, line 7 ", "unknown object: Null pointer access"}},
      {nullptr, 140, 3, {"vtlin_error_print: file f.c, line 7 ", "unknown object: Illegal channel number"}},
      {&board->head, 50, 2, {"vtlin_error_print: file f.c, line 7 ", "vtlin_board_p:  "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A new capture for each case, so that messages of earlier cases are not counted again.
    ktest::MessageCapture capture;
    EXPECT_EQ(vtlin_obj_error_print(c.object, c.code, 7, "f.c"), c.result);
    std::vector<std::string> texts;
    for (const auto& m : capture.messages()) {
      texts.push_back(m.text);
      EXPECT_EQ(m.module, VTLIN_MODULE);
      EXPECT_EQ(m.number, c.code);
    }
    EXPECT_EQ(texts, c.texts);
  }
  EXPECT_STREQ(vtlin_error_array[0].text, "VTLIN_OK");
  EXPECT_EQ(vtlin_error_array[217].code, 0);
  EXPECT_EQ(vtlin_error_array[110].code, 110);
  // Index and code part ways here: entry 110 holds code 110, but entry 111 holds 218. A lookup has
  // to compare codes and cannot use the code as an index.
  EXPECT_EQ(vtlin_error_array[111].code, 218);
  vtlin_obj_destroy(channel);
}

}  // namespace
