// Kernel objects, ticks, the pool, debugger output and the crash hook, across real
// processes where that is what they are for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "zpr/win32/crash_hook.hpp"
#include "zpr/win32/debug_output.hpp"
#include "zpr/win32/sync.hpp"
#include "zpr/win32/thread_pool.hpp"

using namespace zpr::win32;

namespace {
// Creates an empty directory named after the test and the process id; the caller removes it.
std::filesystem::path freshDir(const char* what) {
  auto d = std::filesystem::temp_directory_path() / (std::string(what) + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}
}  // namespace

TEST(NamedMutex, HolderKilledGivesAbandonedThenNormalOwnership) {
  const std::string name = "zpr-test-mutex-" + std::to_string(getpid());
  int held[2], go[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  if (child == 0) {
    HANDLE m = CreateMutex(nullptr, false, name.c_str());
    if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) _exit(1);
    [[maybe_unused]] auto w = write(held[1], "h", 1);
    char c;
    // Nothing is ever written to this pipe and its ends stay open, so the child blocks here,
    // owning the mutex, until it is killed.
    [[maybe_unused]] auto r = read(go[0], &c, 1);
    pause();  // killed while owning the mutex
    _exit(0);
  }
  char c;
  // Returns once the child has the mutex; without this the parent could take it first and the
  // timeout below would not come.
  ASSERT_EQ(read(held[0], &c, 1), 1);
  UniqueHandle m(CreateMutex(nullptr, false, name.c_str()));
  ASSERT_TRUE(m);
  EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_TIMEOUT);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The abandoned result still hands over ownership, so it counts as one acquisition.
  EXPECT_EQ(WaitForSingleObject(m.get(), INFINITE), WAIT_ABANDONED);
  // The waiter owns it now, recursively, like any owner.
  EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);
  // Two releases for the two waits that succeeded. The wait after them gives the normal result, as
  // the abandoned state is reported only once.
  EXPECT_TRUE(ReleaseMutex(m.get()));
  EXPECT_TRUE(ReleaseMutex(m.get()));
  EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m.get()));
  for (int fd : {held[0], held[1], go[0], go[1]}) close(fd);
}

TEST(Event, AutoAndManualReset) {
  // The second field is the result of a second wait after one set: an auto-reset event was used up
  // by the first wait, a manual one stays set until ResetEvent.
  struct Case {
    bool manual;
    DWORD second;
  };
  for (const Case c : {Case{false, WAIT_TIMEOUT}, Case{true, WAIT_OBJECT_0}}) {
    UniqueHandle e(CreateEvent(nullptr, c.manual, false, nullptr));
    EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_TIMEOUT);
    SetEvent(e.get());
    EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e.get(), 0), c.second) << "manual " << c.manual;
    ResetEvent(e.get());
    EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_TIMEOUT);
    // A waiting thread is released by a set from another.
    std::thread t([&] { SetEvent(e.get()); });
    EXPECT_EQ(WaitForSingleObject(e.get(), INFINITE), WAIT_OBJECT_0);
    t.join();
  }
  EXPECT_EQ(CreateEvent(nullptr, false, false, "named"), nullptr);
}

TEST(TickCount, DifferencesHoldAcrossTheWrap) {
  // Starts at 0xFFFFFFEB, 21 ticks before the wrap to 0. After 60 ms the count is about 39, and
  // the unsigned difference 39 - 0xFFFFFFEB is again 60.
  setTickCountNow(0xFFFFFFFFu - 20);
  const DWORD before = GetTickCount();
  Sleep(60);
  const DWORD after = GetTickCount();
  EXPECT_LT(after, before);  // wrapped
  EXPECT_GE(tickDifference(after, before), 60u);
  EXPECT_LT(tickDifference(after, before), 0x80000000u);
}

TEST(ThreadPool, HooksRunPerThreadAndAStuckJobDoesNotHoldShutdown) {
  // Declared outside the pool's block, because the stuck thread still uses ended after the pool is
  // destroyed. The last loop keeps the test from returning before that.
  std::atomic<int> started{0}, ended{0}, ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    ThreadPool pool(
        3, [&] { ++started; }, [&] { ++ended; });
    for (int i = 0; i < 20; ++i) pool.submit([&] { ++ran; });
    while (ran < 20) std::this_thread::yield();
    std::atomic<bool> stuck{false};
    // The future is captured by value and stuck by reference: stuck goes away with the block, but
    // the job writes it before it waits, and the loop below sees that write.
    pool.submit([&, released] {
      stuck = true;
      released.wait();
    });
    while (!stuck) std::this_thread::yield();
    // Two idle threads can end, but the third is still in its job when the 100 ms are over.
    EXPECT_FALSE(pool.shutdown(std::chrono::milliseconds(100)));
    EXPECT_FALSE(pool.submit([] {}));
  }
  release.set_value();
  while (ended < 3) std::this_thread::yield();  // the stuck thread ends once its job does
  EXPECT_EQ(started, 3);  // a thread slow to start still ran its start hook
}

TEST(DebugOutput, OneSinkNamedByTheEnvironment) {
  const auto dir = freshDir("zpr-dbgout");
  const auto file = dir / "debug.txt";
  setenv("ZPR_DEBUG_OUTPUT", file.c_str(), 1);
  // Needed after each change of the variable, so that a sink chosen earlier does not stay in use.
  resetDebugOutput();
  OutputDebugString("ZPR: first\n");
  // The last character is a surrogate pair in UTF-16 and must come out as one four-byte UTF-8
  // sequence, F0 9F 98 80.
  OutputDebugStringW(u"ZPR_DS:[1.8] \U0001F600\n");
  unsetenv("ZPR_DEBUG_OUTPUT");
  resetDebugOutput();
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(text, "ZPR: first\nZPR_DS:[1.8] \xF0\x9F\x98\x80\n");
  // The on-switch values name stderr, not a file of that name.
  const auto cwd = std::filesystem::current_path();
  // A value wrongly taken as a relative file name would create its file here, where the check
  // looks.
  std::filesystem::current_path(dir);
  for (const char* v : {"1", "-", "stderr"}) {
    setenv("ZPR_DEBUG_OUTPUT", v, 1);
    resetDebugOutput();
    OutputDebugString("");
    EXPECT_FALSE(std::filesystem::exists(dir / v)) << v;
  }
  // Must come before the directory is removed, or the process would be left in a deleted one.
  std::filesystem::current_path(cwd);
  unsetenv("ZPR_DEBUG_OUTPUT");
  resetDebugOutput();
  std::filesystem::remove_all(dir);
}

TEST(CrashHook, CrashingChildLeavesOneReport) {
  const auto dir = freshDir("zpr-crash");
  const pid_t child = fork();
  if (child == 0) {
    if (!installCrashHook(dir.string())) _exit(2);
    // Two threads fault at once; only one report may come of it.
    std::atomic<bool> go{false};
    auto crash = [&] {
      while (!go) {}
      raise(SIGSEGV);
    };
    // Both threads spin until go is set, which brings their two signals as close together as
    // possible.
    std::thread a(crash), b(crash);
    go = true;
    a.join();
    b.join();
    // Reached only if the process survived the signals; the parent then sees a normal exit and
    // fails.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // The hook has to let the signal end the process after the report, so that a parent still sees
  // the real cause. This also catches exit code 2, a hook that was not installed.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::vector<std::filesystem::path> reports;
  for (const auto& e : std::filesystem::directory_iterator(dir)) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].filename(), "crash-" + std::to_string(child) + ".txt");
  std::ifstream in(reports[0]);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(text.find("signal 11\n"), std::string::npos) << text;
  EXPECT_NE(text.find("debugger none\n"), std::string::npos) << text;
  EXPECT_FALSE(isDebuggerPresent());
  std::filesystem::remove_all(dir);
}
