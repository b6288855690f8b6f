#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VTZephrunAP/hlib.hpp"
#include "hlib_fixture.hpp"
#include "hlib_internal.hpp"

using zpr::test::HlibBoard;

namespace {

// The stand-in as loaded by the binding (same file, so the same instance).
void* standIn() {
  static void* handle = ::dlopen((std::string(ZPR_HLIB_DIR) + "/" VTP32_LIBRARY_BUS).c_str(), RTLD_NOW);
  return handle;
}
template <typename Fn>
Fn hook(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(standIn(), name));
}

// Debug output of the layer, collected.
struct DebugLog {
  DebugLog() {
    hlib_set_debug_sink([this](const std::string& t) {
      std::lock_guard g(lock);
      texts.push_back(t);
    });
  }
  ~DebugLog() { hlib_set_debug_sink({}); }
  bool contains(const std::string& text) {
    std::lock_guard g(lock);
    for (const auto& t : texts)
      if (t.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex lock;
  std::vector<std::string> texts;
};

std::int32_t lockOwner(const HlibBoard& b) {
  const hlib_binding* bind = hlib_bound(HLIB_BUS);
  std::int32_t owner = -1;
  bind->lock_owner(bind->host_app_index, static_cast<std::uint32_t>(b.index()), &owner);
  return owner;
}

int blocksHeld(const HlibBoard& b) {
  return hook<int32_t (*)(int32_t, uint32_t)>("Vtp32DebugBlocksHeld")(hlib_host_app_index(HLIB_BUS),
                                                                      static_cast<std::uint32_t>(b.index()));
}

class Hlib : public ::testing::Test {
 protected:
  void SetUp() override { zpr::test::hostRuntimeDir(); }
  void TearDown() override { hlib_set_clock({}); }
};

TEST_F(Hlib, LoadAndUnloadCountReferences) {
  HlibBoard b("refs");  // loads BUS once
  ASSERT_EQ(b.loadStatus(), 0);
  const int index = hlib_host_app_index(HLIB_BUS);
  EXPECT_GE(index, 1);
  char name[12];
  std::memcpy(name, hlib_bound(HLIB_BUS)->registered_name, sizeof name);
  EXPECT_STREQ(name, "zprtests");

  ASSERT_EQ(load_hlib("another", HLIB_BUS), 0);
  EXPECT_EQ(hlib_host_app_index(HLIB_BUS), index);  // registered once
  std::uint32_t word = 0;
  ASSERT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x00900000, 1, &word), 0);
  std::uint32_t queue = 0, ack = 0;
  hlib_cached_anchors(b.index(), HLIB_BUS, queue, ack);
  EXPECT_EQ(queue, zpr::test::FakeCommandServer::kQueue);
  EXPECT_EQ(ack, zpr::test::FakeCommandServer::kAck);

  ASSERT_EQ(unload_hlib(HLIB_BUS), 0);
  EXPECT_NE(hlib_bound(HLIB_BUS), nullptr);  // one reference left (the fixture's)
  ASSERT_EQ(load_hlib("net", HLIB_NET), 0);
  ASSERT_EQ(unload_hlib(HLIB_BUS), 0);
  EXPECT_EQ(hlib_bound(HLIB_BUS), nullptr);
  hlib_cached_anchors(b.index(), HLIB_BUS, queue, ack);
  EXPECT_EQ(queue, 0u);

  {
    DebugLog log;
    EXPECT_EQ(unload_hlib(HLIB_BUS), 0);  // NET still holds the mutex
    EXPECT_TRUE(log.contains("unload_hlib() called for application"));
    EXPECT_TRUE(log.contains("while refcount was '0' !"));
  }
  ASSERT_EQ(unload_hlib(HLIB_NET), 0);
  DebugLog log;
  EXPECT_EQ(unload_hlib(HLIB_BUS), HLIB_MUTEX_ERROR);  // the mutex is gone
  EXPECT_TRUE(log.contains("is NULL (LockHLIB4Mutex)"));
  ASSERT_EQ(load_hlib("zprtests", HLIB_BUS), 0);  // for the fixture's own unload
}

TEST_F(Hlib, RefusesBadRequestsBeforeTheLibrary) {
  std::uint32_t word = 0;
  EXPECT_EQ(hlib_read_board(0, HLIB_BUS, 0x00900000, 1, &word), HLIB_MUTEX_ERROR);  // nothing loaded
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_hlib("x", 2), HLIB_NO_CONNECTION);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " error, invalid connection \n");
  // A file of that name that is no library.
  const auto junk = zpr::test::hostRuntimeDir() / "junk";
  std::filesystem::create_directories(junk);
  std::ofstream(junk / VTP32_LIBRARY_NET) << "not a library";
  ::setenv(VTP32_PATH_ENV, junk.c_str(), 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_hlib("x", HLIB_NET), HLIB_NO_CONNECTION);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            " error loading DLL (" + (junk / VTP32_LIBRARY_NET).string() + ") \n");
  // Without a directory setting the library is found beside the binding.
  ::setenv(VTP32_PATH_ENV, "/nonexistent", 1);
  EXPECT_EQ(load_hlib("x", HLIB_NET), 0);
  EXPECT_EQ(unload_hlib(HLIB_NET), 0);
  ::setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);

  HlibBoard b("bad");
  ASSERT_EQ(b.loadStatus(), 0);
  EXPECT_EQ(hlib_read_board(80, HLIB_BUS, 0x00900000, 1, &word), HLIB_INVALID_BOARD_INDEX);
  EXPECT_EQ(hlib_read_board(-1, HLIB_BUS, 0x00900000, 1, &word), HLIB_INVALID_BOARD_INDEX);
  EXPECT_EQ(hlib_read_board(b.index(), 5, 0x00900000, 1, &word), HLIB_NO_CONNECTION);
  EXPECT_EQ(hlib_read_board(b.index(), HLIB_NET, 0x00900000, 1, &word), HLIB_NO_CONNECTION);  // not loaded
  EXPECT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x00900000, -1, &word), HLIB_INVALID_PARAMETER);
  EXPECT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x00900000, 1, nullptr), HLIB_INVALID_PARAMETER);
  EXPECT_EQ(b.server().served().size(), 0u);
}

TEST_F(Hlib, RoundTripsThroughTheCommandServer) {
  for (bool big : {false, true}) {
    HlibBoard b(big ? "bigtrip" : "trip", big);
    ASSERT_EQ(b.loadStatus(), 0);
    const int app = hlib_host_app_index(HLIB_BUS);
    std::vector<std::uint32_t> out(VTP32_MAX_WORDS), in(VTP32_MAX_WORDS, 0);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint32_t>(i * 0x9E3779B9u);
    ASSERT_EQ(hlib_write_board(b.index(), HLIB_BUS, 0x00900000, VTP32_MAX_WORDS, out.data()), 0);
    EXPECT_EQ(b.view().word(0x00900004), out[1]);  // values, in the board's own byte order
    ASSERT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x20900000, VTP32_MAX_WORDS, in.data()), 0);
    EXPECT_EQ(in, out);

    auto served = b.server().served();
    ASSERT_EQ(served.size(), 4u);
    EXPECT_EQ(served[0].w[0], 24u);          // copy bytes
    EXPECT_EQ(served[0].w[4], 0x00900000u);  // into the board address
    EXPECT_EQ(served[0].w[5], 4 * VTP32_MAX_WORDS);
    EXPECT_EQ(served[1].w[0], 2u);  // acknowledge
    EXPECT_EQ(served[1].w[2], static_cast<std::uint32_t>(app));
    EXPECT_EQ(served[2].w[2], 0x20900000u);                                      // read: from the board address
    EXPECT_EQ(b.view().word(zpr::test::FakeCommandServer::kAck + 4 * app), 0u);  // reset after the wait
    EXPECT_EQ(blocksHeld(b), 0);
    EXPECT_EQ(lockOwner(b), 0);
  }
}

TEST_F(Hlib, ABoardThatNeverAcknowledgesTimesOut) {
  HlibBoard b("silent");
  ASSERT_EQ(b.loadStatus(), 0);
  b.server().setAcknowledging(false);
  // One second passes per poll: the wait must outlast both bounds, polls and seconds.
  std::int64_t now = 1000;
  int polls = 0;
  hlib_set_clock({[&] { return now; },
                  [&] {
                    ++polls;
                    ++now;
                  }});
  std::uint32_t words[4] = {1, 2, 3, 4};
  EXPECT_EQ(hlib_write_board(b.index(), HLIB_BUS, 0x00900000, 4, words), HLIB_CMD_TIMEOUT);
  EXPECT_EQ(polls, 2501);
  EXPECT_EQ(blocksHeld(b), 0);
  EXPECT_EQ(lockOwner(b), 0);

  // Polls alone do not end the wait while the seconds have not passed. (The board has
  // taken the timed-out write's commands first, so the read has no queue to wait for.)
  const std::uint32_t q = zpr::test::FakeCommandServer::kQueue;
  while (b.view().word(q + 4) != b.view().word(q + 8)) std::this_thread::yield();
  now = 0;
  polls = 0;
  hlib_set_clock({[&] { return polls < 5000 ? 0 : 11; }, [&] { ++polls; }});
  EXPECT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x00900000, 4, words), HLIB_CMD_TIMEOUT);
  EXPECT_EQ(polls, 5000);
  EXPECT_EQ(lockOwner(b), 0);
}

TEST_F(Hlib, ALateAcknowledgeNeverEndsTheNextWait) {
  HlibBoard b("late");
  ASSERT_EQ(b.loadStatus(), 0);
  std::uint32_t word = 0;
  ASSERT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x00900000, 1, &word), 0);  // anchors cached
  b.view().setWord(0x00900000, 0x1111);
  b.view().setWord(0x00900004, 0x2222);
  std::int64_t now = 1000;
  hlib_set_clock({[&] { return now; }, [&] { ++now; }});
  const std::uint32_t q = zpr::test::FakeCommandServer::kQueue;
  const std::uint32_t ack =
      zpr::test::FakeCommandServer::kAck + 4 * static_cast<std::uint32_t>(hlib_host_app_index(HLIB_BUS));

  b.server().setPaused(true);
  EXPECT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x00900000, 1, &word), HLIB_CMD_TIMEOUT);
  // The board serves the abandoned read late, acknowledges it, and stops serving again.
  b.server().setPaused(false);
  while (b.view().word(q + 4) != b.view().word(q + 8) || b.view().word(ack) == 0) std::this_thread::yield();
  b.server().setPaused(true);
  // The next read waits for its own acknowledge: none comes.
  EXPECT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x00900004, 1, &word), HLIB_CMD_TIMEOUT);

  // Its commands are still queued; once the board takes them, reads are in step again.
  hlib_set_clock({});  // the board gets the real wait's time to work off the queue
  b.server().setPaused(false);
  word = 0;
  EXPECT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x00900004, 1, &word), 0);
  EXPECT_EQ(word, 0x2222u);
  EXPECT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x00900000, 1, &word), 0);
  EXPECT_EQ(word, 0x1111u);
  EXPECT_EQ(lockOwner(b), 0);
}

TEST_F(Hlib, ReportsBoardStateAndLocks) {
  HlibBoard b("held");
  ASSERT_EQ(b.loadStatus(), 0);
  std::uint32_t word = 0;
  std::int32_t holder = 0;
  ASSERT_EQ(
      hook<int32_t (*)(uint32_t, const char*, int32_t*)>("Vtp32FaultHoldLock")(b.index(), "ZPRDataStreaming", &holder),
      0);
  {
    DebugLog log;
    EXPECT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x00900000, 1, &word), HLIB_BOARD_LOCKED);
    EXPECT_TRUE(
        log.contains("(board_idx = " + std::to_string(b.index()) + ") is already locked by app_name = 'ZPRDataS'. \n"));
  }
  const hlib_binding* bind = hlib_bound(HLIB_BUS);
  ASSERT_EQ(bind->unlock_board(holder, b.index()), 0);
  ASSERT_EQ(bind->unregister_app(&holder), 0);

  b.board().ctl().state = ZPR_SIM_STOPPED;
  EXPECT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x00900000, 1, &word), HLIB_APPLICATION_NOT_STARTED);
  b.board().ctl().state = ZPR_SIM_RUNNING;
  EXPECT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x00900000, 1, &word), 0);

  std::uint16_t type = 0;
  ASSERT_EQ(hlib_board_type(b.index(), HLIB_BUS, &type), 0);
  EXPECT_EQ(type, 12);
  int big = -1;
  ASSERT_EQ(hlib_board_byte_order(b.index(), HLIB_BUS, &big), 0);
  EXPECT_EQ(big, 0);

  EXPECT_EQ(hlib_check_registration(HLIB_BUS), 0);
  ASSERT_EQ(hook<int32_t (*)()>("Vtp32FaultResetRegistrations")(), 0);
  EXPECT_EQ(hlib_check_registration(HLIB_BUS), 1);  // the registration is lost
}

TEST_F(Hlib, MissingOrdinalsAreReportedAndAnswered) {
  auto fault = hook<int32_t (*)(int32_t, int32_t)>("Vtp32FaultOrdinal");
  fault(45, 1);
  ::testing::internal::CaptureStdout();
  {
    HlibBoard b("noalloc");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), " unable to get address of ordinal 45 \n");
    ASSERT_EQ(b.loadStatus(), 0);  // the bind's status is that of the name query
    std::uint32_t word = 0;
    EXPECT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x00900000, 1, &word), HLIB_ORDINAL_UNBOUND);
    EXPECT_EQ(lockOwner(b), 0);
  }
  fault(45, 2);
  ::testing::internal::CaptureStdout();
  { HlibBoard b("badcode"); }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bad code pointer of ordinal 45 \n");
  fault(45, 0);

  // Without the name query the registration cannot be confirmed: nothing stays loaded.
  fault(80, 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_hlib("noname", HLIB_BUS), HLIB_ORDINAL_UNBOUND);
  EXPECT_EQ(load_hlib("noname", HLIB_BUS), HLIB_ORDINAL_UNBOUND);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(hlib_bound(HLIB_BUS), nullptr);
  fault(80, 0);
  ASSERT_EQ(load_hlib("named", HLIB_BUS), 0);
  ASSERT_EQ(unload_hlib(HLIB_BUS), 0);
}

TEST(HlibCheckAddress, ProtectedRangesAndTypes) {
  struct Case {
    bool write;
    int type;
    std::uint32_t address;
    int count, size, status;
  };
  const Case cases[] = {
      {true, 12, 0x18000010, 8, 4, 1027},         // inside the flash range
      {false, 12, 0x18000010, 8, 4, 0},           // reading it is fine
      {true, 12, 0x17FFFFF0, 0x400010, 4, 1027},  // spans the whole range
      {true, 12, 0x17FFFFE0, 8, 4, 0},            // ends exactly where it begins
      {true, 12, 0x17FFFFE4, 8, 4, 1027},         // ends one word inside
      {true, 12, 0x18FFFFFC, 1, 4, 1027},         // last word of it
      {true, 12, 0x19000000, 1, 4, 0},            // just behind it
      {true, 10, 0x18800000, 1, 4, 1027},
      {true, 9, 0x02000000, 1, 4, 1027},
      {true, 9, 0x01FFFFF0, 0x400010, 4, 1027},
      {true, 9, 0x01FFFFF0, 4, 4, 0},
      {true, 9, 0x18000000, 1, 4, 0},  // the other family's range is not protected here
      {true, 8, 0x18000000, 1, 4, 0},
      {true, 11, 0x02000000, 1, 4, 0},
      {false, 2, 0x1000, 1, 4, 0},
      {false, 4, 0x1000, 1, 2, 1010},
      {false, 3, 0x1000, 1, 4, 1010},
      {true, 13, 0x1000, 1, 4, 1010},
      {true, 12, 0xFFFFFFF0, 0x100, 4, 0},  // the end does not wrap into low memory
  };
  for (const auto& c : cases)
    EXPECT_EQ(hlib_check_address(c.write, c.type, c.address, c.count, c.size), c.status)
        << std::hex << "type " << std::dec << c.type << " address 0x" << std::hex << c.address << " count " << std::dec
        << c.count;
}

TEST(HlibTexts, ErrorTextsAndBoardNames) {
  char text[60];
  const std::pair<int, const char*> cases[] = {
      {0, "DSP_NO_ERROR"},
      {1004, "DSP_BOARD_IS_LOCKED"},
      {1040, "DSP_INVALID_STATE"},
      {2205, "VT_CMD_TIMEOUT"},
      {2215, "VT_CMD_REFUSED_BAD_ADDRESS"},
      {2230, "VT_CMD_REFUSED (board code -20)"},
      {2202, "Unknown error 2202!"},
      {3001, "DSP_DEVICE_DRIVER_NOT_FOUND or DSP_NOT_CONNECTED_TO_DAEMON"},
      {3012, "DSP_LOWER_DRIVER_NOT_FOUND"},
      {4006, "DSP_RESOURCE_CONFLICT"},
      {6000, "DSP_LOCK_REQ_QUEUED"},
      {1041, "Unknown error 1041!"},
      {-5, "Unknown error -5!"},
  };
  for (const auto& [code, want] : cases) {
    hlib_error_text(code, text);
    EXPECT_STREQ(text, want) << code;
  }
  char name[16];
  const std::pair<int, const char*> names[] = {{1, "VT3112"},   {9, "VT3741"},  {10, "VT3615"},
                                               {11, "unknown"}, {12, "VT3626"}, {0, "unknown"}};
  for (const auto& [type, want] : names) {
    hlib_board_type_name(type, name);
    EXPECT_STREQ(name, want) << type;
  }
}

// Runs a transfer on another thread while the board's command server is paused, so the
// queue can be inspected before the board takes anything.
struct PausedTransfer {
  explicit PausedTransfer(HlibBoard& b, std::uint32_t write, std::uint32_t read) : board(b) {
    board.server().setPaused(true);
    // Empty slots: what stands between the indices is taken by the board as no-ops.
    std::memset(board.view().ptr(zpr::test::FakeCommandServer::kQueue + 12, 24 * 64), 0, 24 * 64);
    board.view().setWord(zpr::test::FakeCommandServer::kQueue + 4, read);
    board.view().setWord(zpr::test::FakeCommandServer::kQueue + 8, write);
  }
  std::uint32_t writeIndex() const { return board.view().word(zpr::test::FakeCommandServer::kQueue + 8); }
  HlibBoard& board;
};

TEST_F(Hlib, CommandQueueRoomAndWrap) {
  HlibBoard b("room");
  ASSERT_EQ(b.loadStatus(), 0);
  std::uint32_t word = 7;
  ASSERT_EQ(hlib_write_board(b.index(), HLIB_BUS, 0x00900000, 1, &word), 0);  // anchors cached

  {  // two free slots: refused at once, nothing left behind
    PausedTransfer t(b, 61, 0);
    EXPECT_EQ(hlib_write_board(b.index(), HLIB_BUS, 0x00900000, 1, &word), HLIB_CMD_QUEUE_FULL);
    EXPECT_EQ(t.writeIndex(), 61u);
    EXPECT_EQ(blocksHeld(b), 0);
    EXPECT_EQ(lockOwner(b), 0);
  }
  for (auto [write, read, after] : {std::tuple{60u, 0u, 62u}, std::tuple{63u, 10u, 1u}}) {
    // Three free slots take both commands in one piece; from slot 63 they wrap to 0.
    PausedTransfer t(b, write, read);
    word = write;
    int status = -1;
    std::thread run([&] { status = hlib_write_board(b.index(), HLIB_BUS, 0x00900000, 1, &word); });
    while (t.writeIndex() == write) std::this_thread::yield();
    EXPECT_EQ(t.writeIndex(), after);
    const std::uint32_t q = zpr::test::FakeCommandServer::kQueue;
    EXPECT_EQ(b.view().word(q + 12 + 24 * write), 24u);
    EXPECT_EQ(b.view().word(q + 12 + 24 * ((write + 1) % 64)), 2u);
    b.server().setPaused(false);
    run.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(b.view().word(0x00900000), write);
  }
}

TEST_F(Hlib, LongCommandListsGoInChunks) {
  HlibBoard b("chunks");
  ASSERT_EQ(b.loadStatus(), 0);
  std::uint32_t word = 0;
  ASSERT_EQ(hlib_read_board(b.index(), HLIB_BUS, 0x00900000, 1, &word), 0);
  const std::size_t before = b.server().served().size();
  const auto app = static_cast<std::uint32_t>(hlib_host_app_index(HLIB_BUS));

  PausedTransfer t(b, 60, 0);  // three free slots for five commands
  int status = -1;
  std::thread run([&] {
    ASSERT_EQ(LockHLIB4Mutex(), 0);
    for (std::uint32_t i = 0; i < 4; ++i) hlib_append_command({0, 0, 100 + i, 0, 0, 0});
    hlib_append_command({2, 0, app, 0, 0, 0});
    const hlib_binding* bind = hlib_bound(HLIB_BUS);
    bind->lock_board(bind->host_app_index, b.index());
    status = hlib_flush_commands(b.index(), HLIB_BUS);
    bind->unlock_board(bind->host_app_index, b.index());
    UnLockHLIB4Mutex();
  });
  while (t.writeIndex() == 60) std::this_thread::yield();
  EXPECT_EQ(t.writeIndex(), 63u);  // the first chunk: two commands and the acknowledge
  b.server().setPaused(false);
  run.join();
  EXPECT_EQ(status, 0);
  auto served = b.server().served();
  std::vector<std::uint32_t> ours;
  for (std::size_t i = before; i < served.size(); ++i)
    if (served[i].w[0] == 2 || (served[i].w[0] == 0 && served[i].w[2] >= 100))
      ours.push_back(served[i].w[0] == 2 ? 2 : served[i].w[2]);
  EXPECT_EQ(ours, (std::vector<std::uint32_t>{100, 101, 2, 102, 103, 2}));
}

// A thread's scheduler state, to see that it is blocked.
char threadState(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST_F(Hlib, ClosingTheMutexReleasesAWaiterWithAnError) {
  ASSERT_EQ(hlib_bound(HLIB_BUS), nullptr);
  ASSERT_EQ(hlib_bound(HLIB_NET), nullptr);
  ASSERT_EQ(load_hlib("closer", HLIB_BUS), 0);
  ASSERT_EQ(LockHLIB4Mutex(), 0);
  std::atomic<long> waiterTid{0};
  std::atomic<int> waiterStatus{-1};
  std::thread waiter([&] {
    waiterTid = static_cast<long>(::syscall(SYS_gettid));
    int st = LockHLIB4Mutex();
    if (st == 0) UnLockHLIB4Mutex();
    waiterStatus = st;
  });
  while (waiterTid == 0 || threadState(waiterTid) != 'S') std::this_thread::yield();
  EXPECT_EQ(unload_hlib(HLIB_BUS), 0);  // last reference: the mutex is closed
  UnLockHLIB4Mutex();                   // the waiter gets it, and finds it closed
  waiter.join();
  EXPECT_EQ(waiterStatus, HLIB_MUTEX_ERROR);
  EXPECT_EQ(LockHLIB4Mutex(), HLIB_MUTEX_ERROR);
}

}  // namespace
