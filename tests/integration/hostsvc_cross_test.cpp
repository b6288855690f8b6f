// Host process against a board process on one memory object: the host's queues, pipes and
// board transfers (host/VTZephrunAP over the board-access library stand-in) against the
// board's queues, pipes and master-command server (target/torlib/host), in both
// directions: the edge cases of the ring, a too-small buffer, gathered sends, long random
// streams checked message by message, word transfers and the acknowledge time-out.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VTZephrunAP/hlib.hpp"
#include "VTZephrunAP/mqueue.hpp"
#include "hlib_internal.hpp"
#include "hsvc_stream.h"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Memory object names are machine-wide: the name carries this process's id.
const std::string kBoardName = zpr::test::boardName("hs");
const char* const kBoard = kBoardName.c_str();

// The connection type under test: the bus library, or the network library when the
// environment asks for it (the same cases are run once on each road).
const hlib_connection_type kType = [] {
  const char* road = std::getenv("ZPR_IT_CONNECTION");
  return road && std::string(road) == "NET" ? HLIB_NET : HLIB_BUS;
}();
const char* const kLibraryFile = kType == HLIB_NET ? VTP32_LIBRARY_NET : VTP32_LIBRARY_BUS;

std::vector<uint8_t> pattern(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  hsvc_pattern(v.data(), size, seed);
  return v;
}

class Cross : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = fs::temp_directory_path() / ("zpr-hsvc-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
    std::vector<std::string> env = {std::string("ZPR_BOARD=") + kBoard};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = ZPR_HSVC_BOARD_IMAGE;
    char* argv[] = {exe.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    zpr::BoardDirectory dir;
    std::optional<zpr::BoardEntry> entry;
    for (int i = 0; i < 1000 && !entry; ++i) {
      entry = dir.find(kBoard);
      if (!entry) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(entry);
    mem_ = new zpr::BoardMemory(zpr::BoardMemory::open(*entry));
    for (int i = 0; i < 1000 && !(mem_->ctlReady() && mem_->ctl().image_anchor &&
                                  mem_->loadAcquire32(mem_->ctl().image_anchor) == HSVC_IMAGE_MAGIC);
         ++i)
      std::this_thread::sleep_for(10ms);
    image_ = mem_->ctl().image_anchor;
    ASSERT_EQ(mem_->read32(image_), HSVC_IMAGE_MAGIC);

    ASSERT_EQ(load_hlib("zprhsvc", kType), 0);
    const hlib_binding* b = hlib_bound(kType);
    uint32_t index = 0;
    ASSERT_EQ(b->board_by_name(b->host_app_index, kBoard, &index), 0);
    index_ = static_cast<int>(index);
    ASSERT_EQ(mpipe_attach(index_, kType, field(offsetof(hsvc_image_record, pipe_record)), pipe_), 0);
    ASSERT_EQ(pipe_->channel, 5u);
  }
  static void TearDownTestSuite() {
    pipe_.reset();
    unload_hlib(kType);
    if (mem_) {
      EXPECT_EQ(mem_->requestStop(20s), zpr::StopResult::Acknowledged);
      delete mem_;
      mem_ = nullptr;
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    fs::remove_all(runtime_);
  }
  void TearDown() override { hlib_set_clock({}); }

  static uint32_t field(size_t offset) { return mem_->read32(image_ + static_cast<uint32_t>(offset)); }
  // One request of the board image, answered by its background loop.
  static int32_t request(uint32_t what, uint32_t a0 = 0, uint32_t a1 = 0) {
    const uint32_t done = field(offsetof(hsvc_image_record, done));
    mem_->write32(image_ + offsetof(hsvc_image_record, arg), a0);
    mem_->write32(image_ + offsetof(hsvc_image_record, arg) + 4, a1);
    mem_->storeRelease32(image_ + offsetof(hsvc_image_record, request), what);
    mem_->ringDoorbell();
    waitDone(done + 1);
    return static_cast<int32_t>(field(offsetof(hsvc_image_record, result)));
  }
  static void waitDone(uint32_t target, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (mem_->loadAcquire32(image_ + offsetof(hsvc_image_record, done)) != target) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the board image did not answer";
      std::this_thread::yield();
    }
  }
  static std::vector<uint8_t> lastReceived(uint32_t size) {
    std::vector<uint8_t> v(size);
    mem_->read(image_ + offsetof(hsvc_image_record, last), std::as_writable_bytes(std::span(v)));
    return v;
  }
  // Header words of the board's queues: toBoard (host sends) or toHost.
  static uint32_t readIndex(bool toBoard) {
    return mem_->loadAcquire32((toBoard ? pipe_->out_queue : pipe_->in_queue)->address + 4);
  }

  static inline fs::path runtime_;
  static inline pid_t pid_ = 0;
  static inline zpr::BoardMemory* mem_ = nullptr;
  static inline uint32_t image_ = 0;
  static inline int index_ = -1;
  static inline mpipe_ptr pipe_;
};

struct EdgeCase {
  uint32_t position;  // both indices of the queue before the send
  uint32_t payload;
  int sent;    // the sender's result
  int buffer;  // the receiver's buffer
  int received;
};
// A 4096-byte queue: C = 4064.
const EdgeCase kEdges[] = {
    {0, 4056, 4056, 4096, 4056},  // the largest message that fits an empty ring
    {0, 4060, MQUEUE_TOO_LARGE, 0, 0},
    {0, 0, 0, 4096, 0},
    {0, 1, 1, 4, 1},              // one byte needs a word of buffer
    {4060, 100, 100, 4096, 100},  // length word in the last slot, payload from the start
    {4000, 100, 100, 4096, 100},  // payload split at the end
    {3968, 93, 93, 4096, 93},     // split with an unaligned tail
    {1024, 10, 10, 8, MQUEUE_BUFFER_TOO_SMALL},
};

TEST_F(Cross, HostSendsBoardReceivesTheEdgeCases) {
  for (const EdgeCase& c : kEdges) {
    SCOPED_TRACE(testing::Message() << "at " << c.position << ", " << c.payload << " bytes");
    ASSERT_EQ(request(HSVC_REQ_PRESET, 0, c.position), 0);
    auto data = pattern(c.payload, c.position);
    ASSERT_EQ(mpipe_send(*pipe_, data.data(), static_cast<int>(c.payload)), c.sent);
    if (c.sent < 0) continue;
    EXPECT_EQ(request(HSVC_REQ_RECEIVE, static_cast<uint32_t>(c.buffer)), c.received);
    if (c.received == MQUEUE_BUFFER_TOO_SMALL) {
      EXPECT_EQ(readIndex(true), c.position);  // the message stays
      EXPECT_EQ(request(HSVC_REQ_RECEIVE, 12), 10);
    }
    EXPECT_EQ(lastReceived(c.payload), data);
    EXPECT_EQ(readIndex(true), mem_->loadAcquire32(pipe_->out_queue->address));
  }
}

TEST_F(Cross, BoardSendsHostReceivesTheEdgeCases) {
  for (const EdgeCase& c : kEdges) {
    SCOPED_TRACE(testing::Message() << "at " << c.position << ", " << c.payload << " bytes");
    ASSERT_EQ(request(HSVC_REQ_PRESET, 1, c.position), 0);
    ASSERT_EQ(request(HSVC_REQ_SEND, c.payload, c.position + 1), c.sent == MQUEUE_TOO_LARGE ? -7003 : c.sent);
    if (c.sent < 0) continue;
    std::vector<uint8_t> got(4096, 0xEE);
    EXPECT_EQ(mpipe_receive(*pipe_, got.data(), c.buffer), c.received);
    if (c.received == MQUEUE_BUFFER_TOO_SMALL) {
      EXPECT_EQ(readIndex(false), c.position);
      EXPECT_EQ(mpipe_receive(*pipe_, got.data(), 12), 10);
    }
    got.resize(c.payload);
    EXPECT_EQ(got, pattern(c.payload, c.position + 1));
    mqueue_properties p{};
    ASSERT_EQ(mqueue_get_properties(*pipe_->in_queue, p), 0);
    EXPECT_EQ(p.used, 0u);
  }
}

// Both sides count a wrapped queue's used bytes the same way.
TEST_F(Cross, BothSidesAgreeOnTheUsedBytesOfAWrappedQueue) {
  ASSERT_EQ(request(HSVC_REQ_PRESET, 0, 4000), 0);
  auto data = pattern(200, 9);
  ASSERT_EQ(mpipe_send(*pipe_, data.data(), 200), 200);  // 204 bytes across the end
  mpipe_properties p{};
  ASSERT_EQ(mpipe_get_properties(*pipe_, p), 0);
  EXPECT_EQ(p.out_queue.used, 204u);
  EXPECT_EQ(p.out_queue.size, 4096u);
  EXPECT_EQ(request(HSVC_REQ_RECEIVE, 4096), 200);
  EXPECT_EQ(lastReceived(200), data);
}

TEST_F(Cross, GatheredSendPacksWhatFitsAndTheBoardTakesThemOneByOne) {
  ASSERT_EQ(request(HSVC_REQ_PRESET, 0, 3000), 0);
  const std::vector<std::vector<uint8_t>> parts = {pattern(5, 1), {}, pattern(100, 2), pattern(7, 3)};
  std::vector<mqueue_message_t> list;
  for (const auto& p : parts) list.push_back({p.data(), static_cast<uint32_t>(p.size())});
  ASSERT_EQ(mpipe_sendv(*pipe_, list.data(), static_cast<int>(list.size())), 4);
  for (const auto& p : parts) {
    EXPECT_EQ(request(HSVC_REQ_RECEIVE, 4096), static_cast<int>(p.size()));
    EXPECT_EQ(lastReceived(static_cast<uint32_t>(p.size())), p);
  }
  // Only two of three 2000-byte parts fit the ring: the third is left to the caller.
  const std::vector<std::vector<uint8_t>> big = {pattern(2000, 4), pattern(2000, 5), pattern(2000, 6)};
  list.clear();
  for (const auto& p : big) list.push_back({p.data(), 2000});
  ASSERT_EQ(mpipe_sendv(*pipe_, list.data(), 3), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(request(HSVC_REQ_RECEIVE, 4096), 2000);
    EXPECT_EQ(lastReceived(2000), big[i]);
  }
  EXPECT_EQ(request(HSVC_REQ_RECEIVE, 4096), MQUEUE_EMPTY_OR_FULL);
}

// Random sizes, a CRC per message, the ring wrapping many times over: nothing lost,
// reordered or torn, board to host (20 000 messages) and host to board (5 000). The random
// sizes put the wrap at ever other places, and the ring runs full and empty on both sides
// thousands of times; more messages repeat that. A side that finds the ring full or empty
// sleeps a little: one that spun on yield() would hold the core the other side needs on a
// busy machine.
TEST_F(Cross, LongStreamsArriveWholeAndInOrder) {
  const uint32_t toHost = 20000, toBoard = 5000;
  const uint32_t done = field(offsetof(hsvc_image_record, done));
  mem_->write32(image_ + offsetof(hsvc_image_record, arg), toHost);
  mem_->write32(image_ + offsetof(hsvc_image_record, arg) + 4, 0xC0FFEE);
  mem_->storeRelease32(image_ + offsetof(hsvc_image_record, request), HSVC_REQ_STREAM_SEND);
  mem_->ringDoorbell();
  std::vector<uint8_t> got(HSVC_STREAM_MAX);
  uint32_t bad = 0;
  for (uint32_t n = 0; n < toHost;) {
    int st = mpipe_receive(*pipe_, got.data(), static_cast<int>(got.size()));
    if (st == MQUEUE_EMPTY_OR_FULL) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      continue;
    }
    ASSERT_GE(st, 0) << "message " << n;
    bad += static_cast<uint32_t>(hsvc_stream_check(0xC0FFEE, n, got.data(), static_cast<uint32_t>(st)));
    ++n;
  }
  EXPECT_EQ(bad, 0u);
  waitDone(done + 1);
  EXPECT_EQ(field(offsetof(hsvc_image_record, result)), toHost);

  mem_->write32(image_ + offsetof(hsvc_image_record, arg), toBoard);
  mem_->write32(image_ + offsetof(hsvc_image_record, arg) + 4, 0xBEEF);
  mem_->storeRelease32(image_ + offsetof(hsvc_image_record, request), HSVC_REQ_STREAM_RECEIVE);
  mem_->ringDoorbell();
  std::vector<uint8_t> out(HSVC_STREAM_MAX);
  for (uint32_t n = 0; n < toBoard; ++n) {
    const uint32_t size = hsvc_stream_message(0xBEEF, n, out.data());
    int st;
    while ((st = mpipe_send(*pipe_, out.data(), static_cast<int>(size))) == MQUEUE_EMPTY_OR_FULL)
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    ASSERT_EQ(st, static_cast<int>(size)) << "message " << n;
  }
  waitDone(done + 2);
  EXPECT_EQ(field(offsetof(hsvc_image_record, received)), toBoard);
  EXPECT_EQ(field(offsetof(hsvc_image_record, errors)), 0u);
}

// ---- word transfers through the board's master-command queue --------------------------------

TEST_F(Cross, BoardTransfersRoundTripAndLeaveTheAcknowledgeClear) {
  const uint32_t scratch = field(offsetof(hsvc_image_record, scratch));
  const uint32_t ack = mem_->read32(ZPR_VT3626_CFG_BLOCK + 0x270);
  const int app = hlib_host_app_index(kType);
  ASSERT_GT(app, 0);
  struct Case {
    uint32_t address;
    int words;
  };
  // Past one transfer block (0x4000 words) the range goes in pieces: 128 KiB, an odd tail, 1 MiB.
  for (Case c : {Case{scratch, 1}, Case{scratch + 4, 3}, Case{scratch + 1024, 256}, Case{scratch, 0x4000},
                 Case{scratch | ZPR_VT3626_UNCACHED_BIT, 100}, Case{scratch, 0x8000}, Case{scratch + 8, 0x8003},
                 Case{scratch, HSVC_SCRATCH_WORDS}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << std::dec << c.words << " words");
    std::vector<uint32_t> words(static_cast<size_t>(c.words));
    for (size_t i = 0; i < words.size(); ++i) words[i] = 0xA5000000u + static_cast<uint32_t>(i) * 3u + c.address;
    ASSERT_EQ(hlib_write_board(index_, kType, c.address, c.words, words.data()), 0);
    EXPECT_EQ(mem_->read32(ack + 4u * static_cast<uint32_t>(app)), 0u);  // reset after the wait
    for (size_t i = 0; i < words.size(); i += 37)
      EXPECT_EQ(mem_->read32(c.address + 4u * static_cast<uint32_t>(i)), words[i]);

    ASSERT_EQ(request(HSVC_REQ_SCRATCH, 0x1000u * static_cast<uint32_t>(c.words)), 0);
    std::vector<uint32_t> back(words.size(), 0);
    ASSERT_EQ(hlib_read_board(index_, kType, c.address, c.words, back.data()), 0);
    const uint32_t first = ((c.address & ~ZPR_VT3626_UNCACHED_BIT) - scratch) / 4;
    for (size_t i = 0; i < back.size(); ++i)
      ASSERT_EQ(back[i], 0x1000u * static_cast<uint32_t>(c.words) + first + static_cast<uint32_t>(i)) << i;
    EXPECT_EQ(mem_->read32(ack + 4u * static_cast<uint32_t>(app)), 0u);
  }
}

TEST_F(Cross, ACommandTheBoardRefusesFailsItsTransferWithTheBoardsCode) {
  // Not board memory: the board copies nothing and answers the acknowledge with its code.
  std::uint32_t words[4] = {};
  EXPECT_EQ(hlib_read_board(index_, kType, 0x7FFF0000u, 4, words), HLIB_CMD_REFUSED_BAD_ADDRESS);
  char text[60];
  hlib_error_text(HLIB_CMD_REFUSED_BAD_ADDRESS, text);
  EXPECT_STREQ(text, "VT_CMD_REFUSED_BAD_ADDRESS");
  // The refusal belongs to that transfer alone.
  const uint32_t scratch = field(offsetof(hsvc_image_record, scratch));
  ASSERT_EQ(request(HSVC_REQ_SCRATCH, 5), 0);
  EXPECT_EQ(hlib_read_board(index_, kType, scratch, 4, words), 0);
  EXPECT_EQ(words[3], 8u);
}

int blocksHeld() {
  static void* lib = ::dlopen((std::string(ZPR_HLIB_DIR) + "/" + kLibraryFile).c_str(), RTLD_NOW);
  auto fn = reinterpret_cast<int32_t (*)(int32_t, uint32_t)>(::dlsym(lib, "Vtp32DebugBlocksHeld"));
  return fn ? fn(hlib_host_app_index(kType), 0) : -1;
}

TEST_F(Cross, ABoardThatDoesNotServeTimesOutAndLeavesNothingHeld) {
  const uint32_t scratch = field(offsetof(hsvc_image_record, scratch));
  ASSERT_EQ(request(HSVC_REQ_SILENT, 1), 0);
  std::int64_t now = 5000;
  int polls = 0;
  hlib_set_clock({[&] { return now; },
                  [&] {
                    ++polls;
                    ++now;
                  }});
  std::uint32_t words[8] = {};
  EXPECT_EQ(hlib_read_board(index_, kType, scratch, 8, words), HLIB_CMD_TIMEOUT);
  EXPECT_EQ(polls, 2501);
  const hlib_binding* b = hlib_bound(kType);
  std::int32_t owner = -1;
  ASSERT_EQ(b->lock_owner(b->host_app_index, static_cast<uint32_t>(index_), &owner), 0);
  EXPECT_EQ(owner, 0);
  EXPECT_EQ(blocksHeld(), 0);
  hlib_set_clock({});

  // Serving again, the board works off what the host left queued, its late acknowledge
  // included; the next transfer waits for its own and reads what the board holds now.
  ASSERT_EQ(request(HSVC_REQ_SILENT, 0), 0);
  ASSERT_EQ(request(HSVC_REQ_SCRATCH, 77), 0);
  EXPECT_EQ(hlib_read_board(index_, kType, scratch, 8, words), 0);
  EXPECT_EQ(words[7], 84u);
}

}  // namespace

// ---- a board started again under its name ---------------------------------------------------

// One board process of the test image and its memory, found through the directory.
struct RestartedBoard {
  RestartedBoard(const std::string& name, const std::string& pad) {
    std::vector<std::string> env = {"ZPR_BOARD=" + name, "HSVC_TEST_PAD=" + pad};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = ZPR_HSVC_BOARD_IMAGE;
    char* argv[] = {exe.data(), nullptr};
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid = 0;
    std::optional<zpr::BoardEntry> entry;
    for (int i = 0; i < 1000 && pid > 0 && !(entry = zpr::BoardDirectory().find(name)); ++i)
      std::this_thread::sleep_for(10ms);
    if (!entry) return;
    mem.emplace(zpr::BoardMemory::open(*entry));
    for (int i = 0; i < 1000 && !(mem->ctlReady() && mem->ctl().image_anchor &&
                                  mem->loadAcquire32(mem->ctl().image_anchor) == HSVC_IMAGE_MAGIC);
         ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~RestartedBoard() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool ready() const { return mem && mem->ctlReady() && mem->ctl().image_anchor; }
  uint32_t scratch() const { return mem->read32(mem->ctl().image_anchor + offsetof(hsvc_image_record, scratch)); }
  uint32_t queue() const { return mem->read32(ZPR_VT3626_CFG_BLOCK + 0x26C); }
  void killHard() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }
  pid_t pid = 0;
  std::optional<zpr::BoardMemory> mem;
};

TEST(BoardRestart, AGoneBoardIsRefusedAndAReconnectReachesTheNewOne) {
  const fs::path runtime = fs::temp_directory_path() / ("zpr-restart-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  setenv("ZPR_RUNTIME_DIR", runtime.c_str(), 1);
  setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
  const std::string name = zpr::test::boardName("ha");  // object names are machine-wide
  int index = -1;
  {
    RestartedBoard first(name, "");
    ASSERT_TRUE(first.ready());
    // Another client of this process keeps the library loaded across the reconnect.
    ASSERT_EQ(load_hlib("zprkeeper", kType), 0);
    ASSERT_EQ(load_hlib("zprrestart", kType), 0);
    ASSERT_EQ(hlib_board_index(kType, name.c_str(), &index), 0);
    std::uint32_t words[4] = {1, 2, 3, 4};
    ASSERT_EQ(hlib_write_board(index, kType, first.scratch(), 4, words), 0);
    const uint32_t oldQueue = first.queue();

    first.killHard();
    EXPECT_EQ(hlib_write_board(index, kType, first.scratch(), 4, words), VTP32_BOARD_NOT_PRESENT);
    const hlib_binding* b = hlib_bound(kType);
    EXPECT_EQ(b->write_word(b->host_app_index, static_cast<uint32_t>(index), first.scratch(), 77u),
              VTP32_BOARD_NOT_PRESENT);
    EXPECT_EQ(first.mem->read32(first.scratch()), 1u);  // the old object untouched

    RestartedBoard second(name, "0x10000");
    ASSERT_TRUE(second.ready());
    ASSERT_NE(second.queue(), oldQueue) << "the padded image must keep its queue elsewhere";
    ASSERT_EQ(unload_hlib(kType), 0);
    ASSERT_EQ(load_hlib("zprrestart", kType), 0);
    int again = -1;
    ASSERT_EQ(hlib_board_index(kType, name.c_str(), &again), 0);
    std::uint32_t fresh[4] = {5, 6, 7, 8}, back[4] = {};
    ASSERT_EQ(hlib_write_board(again, kType, second.scratch(), 4, fresh), 0);
    ASSERT_EQ(hlib_read_board(again, kType, second.scratch(), 4, back), 0);
    EXPECT_EQ(std::vector<uint32_t>(back, back + 4), std::vector<uint32_t>(fresh, fresh + 4));
    EXPECT_EQ(second.mem->read32(second.scratch() + 12), 8u);
    EXPECT_EQ(second.mem->requestStop(20s), zpr::StopResult::Acknowledged);
    // The board removes its memory object after the answer: let it end, not kill it.
    waitpid(second.pid, nullptr, 0);
    second.pid = 0;
    unload_hlib(kType);
    unload_hlib(kType);
  }
  fs::remove_all(runtime);
}

// Sends from one thread while the board is killed: each send before the end arrives whole or
// finds the ring full (the test then takes everything as the board would); the first send
// that the end reaches fails with the board's absence, none crashes (the queue's memory stays
// mapped while a send is in it). A board started again under the name gets the next messages.
TEST(BoardRestart, SendsIntoABoardThatEndsFailClearlyAndTheNextBoardGetsTheRest) {
  const fs::path runtime = fs::temp_directory_path() / ("zpr-sendend-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  setenv("ZPR_RUNTIME_DIR", runtime.c_str(), 1);
  setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
  const std::string name = zpr::test::boardName("he");
  {
    RestartedBoard first(name, "");
    ASSERT_TRUE(first.ready());
    ASSERT_EQ(load_hlib("zprsendend", kType), 0);
    int index = -1;
    ASSERT_EQ(hlib_board_index(kType, name.c_str(), &index), 0);
    auto pipeOf = [&](RestartedBoard& b, mpipe_ptr& pipe) {
      const uint32_t record = b.mem->read32(b.mem->ctl().image_anchor + offsetof(hsvc_image_record, pipe_record));
      return mpipe_attach(index, kType, record, pipe);
    };
    mpipe_ptr pipe;
    ASSERT_EQ(pipeOf(first, pipe), 0);
    const uint32_t toBoard = pipe->out_queue->address;
    const auto message = pattern(1000, 3);

    std::atomic<int> sent{0}, last{0};
    std::thread sender([&] {
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < until) {
        const int st = mpipe_send(*pipe, message.data(), static_cast<int>(message.size()));
        if (st == MQUEUE_EMPTY_OR_FULL) {
          first.mem->storeRelease32(toBoard + 4, first.mem->loadAcquire32(toBoard));
          continue;
        }
        last = st;
        if (st != static_cast<int>(message.size())) return;
        ++sent;
      }
    });
    while (sent < 50) std::this_thread::yield();
    first.killHard();
    sender.join();
    EXPECT_EQ(last.load(), -VTP32_BOARD_NOT_PRESENT);
    const uint32_t written = first.mem->loadAcquire32(toBoard);
    EXPECT_EQ(mpipe_send(*pipe, message.data(), static_cast<int>(message.size())), -VTP32_BOARD_NOT_PRESENT);
    EXPECT_EQ(first.mem->loadAcquire32(toBoard), written);  // the gone board's ring untouched

    RestartedBoard second(name, "0x10000");
    ASSERT_TRUE(second.ready());
    ASSERT_EQ(hlib_board_index(kType, name.c_str(), &index), 0);
    mpipe_ptr again;
    ASSERT_EQ(pipeOf(second, again), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(mpipe_send(*again, message.data(), static_cast<int>(message.size())), 1000);
    EXPECT_EQ(second.mem->loadAcquire32(again->out_queue->address), 3u * 1004u);
    EXPECT_EQ(second.mem->requestStop(20s), zpr::StopResult::Acknowledged);
    waitpid(second.pid, nullptr, 0);
    second.pid = 0;
    pipe.reset();
    again.reset();
    unload_hlib(kType);
  }
  fs::remove_all(runtime);
}
