// The DAQ's host calls through its pipe, from the host's end of the pipe the board publishes
// under entry 4623: each call's request and reply as the host sees them, one call per
// background step, dropped ids, stray items, a request given up half-way, and variable
// reads and writes by descriptor.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <vector>

#include "hsvc_test.hpp"
#include "mpipe.h"
#include "serdes.h"
#include "vtdaq.h"
#include "vtvcm.h"
#include "zpr_sim.h"

namespace {

// Stands in for the model's variables; the calls refer to them by board address, which at() gives
// for a byte offset.
alignas(8) uint8_t model[4096];
uint32_t at(size_t offset) { return sim_ptr_to_board(model + offset); }

// Time moves only when the receiver polls, 0.01 s a poll, so a wait for an item that never comes
// runs out quickly and repeatably.
double fake_now;
double fake_clock() { return fake_now; }
void fake_step() { fake_now += 0.01; }

// A handle as it crosses the pipe: two words, received from create and sent back as the first
// arguments of later calls.
struct H {
  int32_t owner, object;
};

class DaqCalls : public ::testing::Test {
 protected:
  // Runs once for the whole suite: the tests share one DAQ, one pipe and the objects earlier tests
  // left behind, so none may rely on a fresh manager. The host's end is opened from the address
  // record published in the module entry, as a real host would find it.
  static void SetUpTestSuite() {
    hsvc_test_boot();
    ASSERT_NE(VtDaq_Init(0, 32, 1), nullptr);
    vcm_module_descriptor_struct* rpc = vcm_module_find(VTDAQ_ID_RPC_CHANNEL, nullptr);
    ASSERT_NE(rpc, nullptr);
    ASSERT_EQ(mpipe_open_hlib(0, 0, hsvctest::board(vcm_memory_ptr_get(rpc)), &host_), 0);
  }
  void SetUp() override {
    fake_now = 100.0;
    vtrpc_set_wait_clock(fake_clock);
    vtrpc_set_poll_step(fake_step);
  }
  void TearDown() override {
    // The clock hooks are global to the RPC code, so they are taken out again before the next
    // user.
    vtrpc_set_wait_clock(nullptr);
    vtrpc_set_poll_step(nullptr);
    // With the pipe shared, an unread reply would be taken as the answer to the next test's first
    // call.
    EXPECT_TRUE(quiet()) << "a reply nobody asked for";
  }

  // Sends a request without letting the board run, so several can be queued or one left
  // incomplete. The identifier goes first, as its own 12-byte item; a null format sends nothing
  // after it.
  static void send(uint32_t id, const char* format, ...) {
    ASSERT_EQ(vtrpc_send_identifier(host_, 1, 2, id), 12);
    if (!format) return;
    va_list ap;
    va_start(ap, format);
    const int st = vtrpc_vsend_args(host_, format, ap);
    va_end(ap);
    ASSERT_GE(st, 0);
  }
  // Returns the receive's status, negative on failure; the outputs are worth reading only after
  // checking it.
  static int reply(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int st = vtrpc_vreceive_args(host_, format, ap);
    va_end(ap);
    return st;
  }
  // A failed query counts as not quiet, so a broken pipe cannot pass for an empty one.
  static bool quiet() {
    mpipe_properties p{};
    return mpipe_get_properties(host_, &p) == 0 && p.in_queue.used == 0;
  }
  static void step() { VtDaq_Background(0); }

  // A call whose reply is one result word.
  static int32_t result_of(uint32_t id, const char* format, ...) {
    // Repeats the work of send because variable arguments cannot be passed on through another
    // "..." function. It uses EXPECT since gtest's ASSERT macros need a function returning void.
    EXPECT_EQ(vtrpc_send_identifier(host_, 1, 2, id), 12);
    va_list ap;
    va_start(ap, format);
    EXPECT_GE(vtrpc_vsend_args(host_, format, ap), 0);
    va_end(ap);
    step();
    // Starts at 1, so a reply that never arrives is not mistaken for the success code 0.
    int32_t r = 1;
    EXPECT_GE(reply("%d", &r), 0);
    return r;
  }
  // A parent of {0, 0} means none, as used for servers; a list needs its server's handle.
  static H create(int32_t kind, H parent) {
    send(1, "%d%d%d", kind, parent.owner, parent.object);
    step();
    H h{0, 0};
    int32_t r = 1;
    EXPECT_GE(reply("%d%d%d", &h.owner, &h.object, &r), 0);
    EXPECT_EQ(r, 0);
    return h;
  }
  // Apply: {first two words of the out record, out value, result}.
  static std::vector<int32_t> apply(H h) {
    send(6, "%d%d", h.owner, h.object);
    step();
    // Filled with 7 so that zeros in the result must have come from the reply.
    std::vector<int32_t> w(4, 7);
    EXPECT_GE(reply("%d%d%d%d", &w[0], &w[1], &w[2], &w[3]), 0);
    return w;
  }
  // Servers are applied at once, since the calls the tests make on them expect a configured one.
  static H server() {
    H s = create(VTDAQ_KIND_SERVER, {0, 0});
    EXPECT_EQ(apply(s)[3], 0);
    return s;
  }

  static inline mpipe_struct* host_ = nullptr;
};

TEST_F(DaqCalls, AListSetUpAndStartedThroughThePipe) {
  H s = create(VTDAQ_KIND_SERVER, {0, 0});
  ASSERT_NE(s.object, 0);
  std::vector<int32_t> out = apply(s);
  vtdaq_server* body = VtDaq_ServerOf(reinterpret_cast<const VtDaq_ObjectHandle*>(&s));
  // Looks behind the pipe at the board's own object, to compare the addresses in the replies with
  // the real ones.
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(out,
            (std::vector<int32_t>{0x8000, static_cast<int32_t>(sim_ptr_to_board((void*)body->shm->anchor)), 1, 0}));

  H l = create(VTDAQ_KIND_LIST, s);
  // Two descriptors of six words each: address, byte size, number of pointer levels and three
  // level offsets. The call carries no separate count; the block's 12 words alone tell that there
  // are two.
  uint32_t d[12] = {at(0), 8, 0, 0, 0, 0, at(8), 4, 0, 0, 0, 0};
  EXPECT_EQ(result_of(5, "%d%d%p", l.owner, l.object, vtrpc_word_block_t{12, d}), 0);
  EXPECT_EQ(result_of(11, "%d%d%d%f", l.owner, l.object, VTDAQ_P_PERIOD, 0.001), 0);
  EXPECT_EQ(result_of(10, "%d%d%d%d", l.owner, l.object, VTDAQ_P_DOWNSAMPLING, 5), 0);
  // Zero is out of range and gets -160, while an id the list does not know gets -150. The read
  // below still finds 5, so a refused set leaves the stored value alone.
  EXPECT_EQ(result_of(10, "%d%d%d%d", l.owner, l.object, VTDAQ_P_DOWNSAMPLING, 0), -160);
  EXPECT_EQ(result_of(10, "%d%d%d%d", l.owner, l.object, 0x06003099, 1), -150);

  send(14, "%d%d%d", l.owner, l.object, VTDAQ_P_DOWNSAMPLING);
  step();
  int32_t v = 0, r = 1;
  ASSERT_GE(reply("%d%d", &v, &r), 0);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(r, 0);

  send(15, "%d%d%d", l.owner, l.object, VTDAQ_P_PERIOD);
  step();
  double p = 0;
  ASSERT_GE(reply("%f%d", &p, &r), 0);
  EXPECT_EQ(p, 0.001);
  EXPECT_EQ(r, 0);

  uint32_t eqn[2] = {773, 1};
  EXPECT_EQ(result_of(13, "%d%d%d%d%d%r", l.owner, l.object, VTDAQ_P_START_EQUATION, 261, 0,
                      byte_array_t{8, reinterpret_cast<uint8_t*>(eqn)}),
            0);
  send(16, "%d%d%d", l.owner, l.object, VTDAQ_P_START_EQUATION);
  step();
  // code starts at 9, so the 0 expected below has to come out of the reply.
  int32_t type = 0, code = 9;
  byte_array_t words{0, nullptr};
  ASSERT_GE(reply("%d%d%r%d", &type, &code, &words, &r), 0);
  EXPECT_EQ(type, 261);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(words.length, 8u);
  EXPECT_EQ(std::memcmp(words.data, eqn, 8), 0);
  EXPECT_EQ(r, 0);
  // The receive allocates the byte array, and the caller has to free it.
  free(words.data);

  send(17, "%d%d%d", l.owner, l.object, 0x22003001);
  step();
  // Even a refused read keeps its reply format: an empty array, then the code. The length starts
  // at 9 to show that it is overwritten.
  byte_array_t ptr{9, nullptr};
  ASSERT_GE(reply("%r%d", &ptr, &r), 0);
  EXPECT_EQ(ptr.length, 0u);
  EXPECT_EQ(r, -150);
  free(ptr.data);
  EXPECT_EQ(result_of(12, "%d%d%d%r", l.owner, l.object, 0x22003001, byte_array_t{4, model}), -150);

  out = apply(l);
  vtdaq_list* list = VtDaq_ListOf(reinterpret_cast<const VtDaq_ObjectHandle*>(&l));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(out[0], static_cast<int32_t>(sim_ptr_to_board((void*)list->block))) << "status block";
  EXPECT_EQ(out[1], static_cast<int32_t>(sim_ptr_to_board(list->channel->outputs->queue->region))) << "queue";
  // The out value is one more than the list's config_count after the apply.
  EXPECT_EQ(out[2], static_cast<int32_t>(list->config_count + 1));
  EXPECT_EQ(out[3], 0);

  // The order carries the test: activate, a clear refused while active, deactivate, the same clear
  // accepted, then delete twice, where the second finds no object.
  EXPECT_EQ(result_of(3, "%d%d", l.owner, l.object), 0);
  EXPECT_EQ(result_of(18, "%d%d", l.owner, l.object), -230) << "clearing data of an active list";
  EXPECT_EQ(result_of(4, "%d%d", l.owner, l.object), 0);
  EXPECT_EQ(result_of(18, "%d%d", l.owner, l.object), 0);
  EXPECT_EQ(result_of(2, "%d%d", l.owner, l.object), 0);
  EXPECT_EQ(result_of(2, "%d%d", l.owner, l.object), -130) << "gone";
}

TEST_F(DaqCalls, TimeStampAndRemoteTriggersAnswerInTheirFormats) {
  H s = server();
  // Read before the call, so it is a lower bound for the stamp in the reply.
  ts_timestamp_struct before{};
  ts_timestamp_read(&before);
  send(7, "%d%d", s.owner, s.object);
  step();
  int32_t t[3] = {0, 0, 1};
  ASSERT_GE(reply("%d%d%d", &t[0], &t[1], &t[2]), 0);
  EXPECT_EQ(t[2], 0);
  // The word arrives as signed but is an unsigned count, hence the cast before comparing.
  EXPECT_GE(static_cast<uint32_t>(t[0]), before.macro);
  // Not a server: still three items, zeros for the missing stamp.
  send(7, "%d%d", 0, 12345);
  step();
  ASSERT_GE(reply("%d%d%d", &t[0], &t[1], &t[2]), 0);
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[1], 0);
  EXPECT_EQ(t[2], -130);

  // These two calls answer with two words, the code first; the second word is read as well so that
  // it does not stay in the pipe.
  for (uint32_t id : {19u, 20u}) {
    send(id, "%d%d", s.owner, s.object);
    step();
    int32_t w[2] = {0, 9};
    ASSERT_GE(reply("%d%d", &w[0], &w[1]), 0);
    EXPECT_EQ(w[0], -450) << id;
  }
  EXPECT_EQ(result_of(21, "%d%d", s.owner, s.object), -450);
  EXPECT_EQ(result_of(22, "%d%d", s.owner, s.object), -450);
  EXPECT_EQ(result_of(23, "%d%d%d%d", s.owner, s.object, 1, 2), -450);
}

TEST_F(DaqCalls, OneCallPerStepAndDroppedIdsLeaveNothingBehind) {
  H s = server();
  // Both requests are in the pipe before the board runs, so serving more than one per step would
  // show as a second reply.
  send(21, "%d%d", s.owner, s.object);
  send(22, "%d%d", s.owner, s.object);
  step();
  int32_t r = 0;
  ASSERT_GE(reply("%d", &r), 0);
  EXPECT_TRUE(quiet()) << "the second call waits for the next step";
  step();
  ASSERT_GE(reply("%d", &r), 0);
  EXPECT_EQ(r, -450);

  // Ids 0 and 24 are never answered; their items, and a stray block longer than an
  // identifier, are thrown away instead of being read as the next call.
  uint8_t junk[40] = {};
  for (uint32_t id : {0u, 24u}) {
    send(id, "%d%d%r", s.owner, s.object, byte_array_t{sizeof junk, junk});
    step();
    EXPECT_TRUE(quiet()) << id;
  }
  // A normal call after the dropped ones shows that the board again starts reading at an
  // identifier.
  EXPECT_EQ(result_of(21, "%d%d", s.owner, s.object), -450);
}

TEST_F(DaqCalls, ARequestGivenUpHalfWayIsAnsweredAndTheNextIsServed) {
  H s = server();
  send(10, "%d%d", s.owner, s.object);  // the parameter id and value never come
  step();
  // The wait for the missing items ends on the fake clock, and the call is still answered, so the
  // host is not left waiting for a reply.
  int32_t r = 0;
  ASSERT_GE(reply("%d", &r), 0);
  EXPECT_EQ(r, VTRPC_TIMEOUT);
  EXPECT_EQ(result_of(21, "%d%d", s.owner, s.object), -450);

  // Items of the wrong size: the call is answered with the receive's code.
  ASSERT_EQ(vtrpc_send_identifier(host_, 1, 2, 2), 12);
  // Two bytes arrive where a 4-byte handle word is due.
  ASSERT_EQ(mpipe_send(host_, model, 2), 2);
  step();
  ASSERT_GE(reply("%d", &r), 0);
  EXPECT_EQ(r, VTRPC_BAD_LENGTH);
  ASSERT_EQ(mpipe_send(host_, model, 4), 4);  // the handle's second word, late: thrown away
  EXPECT_EQ(result_of(21, "%d%d", s.owner, s.object), -450);
}

TEST_F(DaqCalls, VariablesReadAndWrittenByDescriptor) {
  H s = server();
  std::memset(model, 0, sizeof model);
  const uint32_t target = at(64);
  // The pointer at 16 holds the address of offset 64, and its descriptor adds 4, so the second
  // variable sits at 64 + 4 = 68.
  std::memcpy(model + 16, &target, 4);  // a pointer at 16 to 64
  const uint32_t null_ptr = 0;
  std::memcpy(model + 20, &null_ptr, 4);
  // {handle, descriptors..., total}: a direct 8-byte variable, one through the pointer at 16
  // (+4), one through a null pointer (reads zeros).
  // clang-format off
  std::vector<uint32_t> write = {static_cast<uint32_t>(s.owner), static_cast<uint32_t>(s.object),
                                 at(0), 8, 0, 0, 0, 0,
                                 at(16), 4, 1, 4, 0, 0,
                                 at(20), 4, 1, 0, 0, 0};
  // clang-format on
  uint8_t data[16];
  for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(0x10 + i);
  // The result counts all 8 + 4 + 4 = 16 bytes, although the last four, behind the null pointer,
  // have nowhere to go.
  EXPECT_EQ(result_of(9, "%p%r", vtrpc_word_block_t{static_cast<uint32_t>(write.size()), write.data()},
                      byte_array_t{16, data}),
            16);
  EXPECT_EQ(std::memcmp(model, data, 8), 0);
  EXPECT_EQ(std::memcmp(model + 68, data + 8, 4), 0) << "through the pointer";

  struct Row {
    const char* name;
    uint32_t total;
    int32_t result;
    uint32_t length;
  };
  // The variables need 16 bytes. A total of 20 still gives result 16 but returns an array of 20
  // bytes, so the array's length follows the request and not the data; a refused read returns an
  // empty array.
  const Row rows[] = {
      {"exact", 16, 16, 16},
      {"room to spare", 20, 16, 20},
      {"too small for the last", 12, -1, 0},
      {"beyond one reply", 0x100000, -220, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint32_t> read = write;
    read.push_back(row.total);
    send(8, "%p", vtrpc_word_block_t{static_cast<uint32_t>(read.size()), read.data()});
    step();
    byte_array_t got{0, nullptr};
    int32_t r = 0;
    ASSERT_GE(reply("%r%d", &got, &r), 0);
    EXPECT_EQ(r, row.result);
    EXPECT_EQ(got.length, row.length);
    // Refused rows carry no data to look at. On success the first 12 bytes are what the write
    // stored, and the last 4 are zeros rather than the bytes sent.
    if (row.result > 0) {
      EXPECT_EQ(std::memcmp(got.data, data, 12), 0);
      EXPECT_EQ(std::memcmp(got.data + 12, "\0\0\0\0", 4), 0) << "a null pointer reads zeros";
    }
    free(got.data);
  }
  // A handle whose object word is 0.
  std::vector<uint32_t> none = {0, 0, at(0), 4, 0, 0, 0, 0, 4};
  send(8, "%p", vtrpc_word_block_t{static_cast<uint32_t>(none.size()), none.data()});
  step();
  byte_array_t got{0, nullptr};
  int32_t r = 0;
  ASSERT_GE(reply("%r%d", &got, &r), 0);
  EXPECT_EQ(r, -130);
  free(got.data);
}

}  // namespace
