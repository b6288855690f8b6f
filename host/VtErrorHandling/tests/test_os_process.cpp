// Operating-system layer: named shared memory between processes and its lifetime rule,
// process names and ids.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace os = VtNRtosAbstraction;

namespace {

// The process id keeps test runs side by side out of each other's objects. Build the name before a
// fork and let the child use that string, since getpid() gives another number there.
std::string uniqueName(const char* what) { return std::string("errlib-test-") + what + "-" + std::to_string(getpid()); }

// Looks directly into /dev/shm, where Linux shows shared memory objects as files, so the check
// does not depend on the calls under test. For user 1000 the name "a" becomes
// /dev/shm/zpr.1000.shm.a.
bool objectExists(const std::string& name) {
  struct stat st {};
  return stat(("/dev/shm/zpr." + std::to_string(getuid()) + ".shm." + name).c_str(), &st) == 0;
}

TEST(SharedMemory, TwoProcessesSeeTheSameBytes) {
  VtCErrorListPool pool(1, 4, 4, 300, 0);
  const std::string name = uniqueName("shm");
  // The last argument is 1 to create and 0 to open what exists. This failed open must also leave
  // the pool empty, because the error count is still expected to be 0 at the end.
  EXPECT_EQ(os::allocateSharedMemory(pool, name.c_str(), 64, 0), nullptr) << "nothing to open yet";
  auto* view = static_cast<unsigned char*>(os::allocateSharedMemory(pool, name.c_str(), 64, 1));
  ASSERT_NE(view, nullptr);
  view[0] = 0x11;
  const pid_t child = fork();
  if (child == 0) {
    VtCErrorListPool childPool(1, 4, 4, 300, 0);
    // The child inherits the parent's mapping through fork, so it opens the section again by name
    // to prove that the name leads to the same bytes.
    auto* v = static_cast<unsigned char*>(os::allocateSharedMemory(childPool, name.c_str(), 64, 0));
    // A failed gtest check in the child would not reach the parent, so each failure gets its own
    // exit code. _exit also skips the exit handlers that the child inherited.
    if (!v || v[0] != 0x11) _exit(2);
    v[1] = 0x22;
    // Mappings cover whole pages, so 65 bytes would fit in memory; the request must still be
    // refused against the 64 bytes the section was created with.
    if (os::allocateSharedMemory(childPool, name.c_str(), 65, 0) != nullptr) _exit(3);  // larger than it is
    os::freeSharedMemory(childPool, name.c_str(), 64, 0, &v);
    if (v != nullptr) _exit(4);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // No lock is needed for this read: waitpid returned only after the child had written and ended.
  EXPECT_EQ(view[1], 0x22);
  EXPECT_TRUE(objectExists(name)) << "the creator keeps it while it runs";
  os::freeSharedMemory(pool, name.c_str(), 64, 1, &view);
  EXPECT_TRUE(objectExists(name)) << "even after its view is released, like an open section handle";
  EXPECT_EQ(pool.getErrorCount(), 0u);
}

TEST(SharedMemory, ViewsKeepItAliveAndTheLastOneRemovesIt) {
  VtCErrorListPool pool(1, 4, 4, 300, 0);
  const std::string name = uniqueName("shm-views");
  // A child creates the section and keeps it until it ends; the parent only views it.
  int ready[2], quit[2];
  // The pipes fix the order: "R" says the section exists and is filled, "Q" says the parent has
  // its own view. Without the second, the child could end first and take the section with it.
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(quit), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Each side closes the pipe ends it does not use. If the child dies early, no writer is left
    // on ready and the parent's read returns 0 instead of blocking.
    close(ready[0]);
    close(quit[1]);
    VtCErrorListPool childPool(1, 4, 4, 300, 0);
    auto* v = static_cast<unsigned char*>(os::allocateSharedMemory(childPool, name.c_str(), 32, 1));
    if (!v) _exit(2);
    v[0] = 7;
    char c;
    if (write(ready[1], "R", 1) != 1 || read(quit[0], &c, 1) != 1) _exit(3);
    std::exit(0);  // a normal end lets go of what it kept
  }
  close(ready[1]);
  close(quit[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child could not create the section";
  auto* view = static_cast<unsigned char*>(os::allocateSharedMemory(pool, name.c_str(), 32, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[0], 7);
  ASSERT_EQ(write(quit[1], "Q", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(objectExists(name)) << "the parent's view keeps it";
  // The parent passes 0 as it did not create the section, and yet its release removes the object:
  // being the last user counts, not being the creator.
  os::freeSharedMemory(pool, name.c_str(), 32, 0, &view);
  EXPECT_FALSE(objectExists(name)) << "the last user removed it";
  close(ready[0]);
  close(quit[1]);
}

// A creator that ends normally removes what it kept, also through quick_exit (which a
// program with detached threads uses to skip static destructors).
TEST(SharedMemory, ACreatorThatEndsLetsGoOfItsSection) {
  // Lambdas without captures convert to the plain function pointer. The text in how labels
  // failures and also makes a separate section name for each round.
  struct Case {
    const char* how;
    void (*end)(int);
  } cases[] = {{"exit", [](int code) { std::exit(code); }}, {"quick_exit", [](int code) { std::quick_exit(code); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string name = uniqueName((std::string("shm-end-") + c.how).c_str());
    const pid_t child = fork();
    if (child == 0) {
      VtCErrorListPool childPool(1, 4, 4, 300, 0);
      auto* v = static_cast<unsigned char*>(os::allocateSharedMemory(childPool, name.c_str(), 16, 1));
      if (!v) _exit(2);
      // With the view released, only the creator's own hold is left, so the removal seen by the
      // parent must come from the way the process ends.
      os::freeSharedMemory(childPool, name.c_str(), 16, 1, &v);
      if (!objectExists(name)) _exit(3);  // kept until the end
      // Does not return, so the child never runs on into the parent's half of the loop.
      c.end(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(objectExists(name));
  }
}

TEST(SharedMemory, StaleSectionOfACrashedCreator) {
  VtCErrorListPool pool(1, 4, 4, 300, 0);
  const std::string name = uniqueName("shm-stale");
  const pid_t child = fork();
  if (child == 0) {
    VtCErrorListPool childPool(1, 4, 4, 300, 0);
    auto* v = static_cast<unsigned char*>(os::allocateSharedMemory(childPool, name.c_str(), 16, 1));
    if (!v) _exit(2);
    v[0] = 9;
    kill(getpid(), SIGKILL);  // no clean-up at all
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(objectExists(name)) << "left behind by the crash";
  // The open does two things here: it returns null and removes the leftover object, which is why
  // the next check no longer finds it.
  EXPECT_EQ(os::allocateSharedMemory(pool, name.c_str(), 16, 0), nullptr) << "stale: nobody owns it";
  EXPECT_FALSE(objectExists(name)) << "and it was cleaned away";

  // Creating over a stale one starts fresh.
  const pid_t again = fork();
  // A second crash is needed because the open above has already removed the first leftover.
  if (again == 0) {
    VtCErrorListPool childPool(1, 4, 4, 300, 0);
    auto* v = static_cast<unsigned char*>(os::allocateSharedMemory(childPool, name.c_str(), 16, 1));
    if (!v) _exit(2);
    v[0] = 9;
    kill(getpid(), SIGKILL);
  }
  waitpid(again, &status, 0);
  auto* view = static_cast<unsigned char*>(os::allocateSharedMemory(pool, name.c_str(), 16, 1));
  ASSERT_NE(view, nullptr);
  // The killed child had written 9 here, so 0 shows that its memory was not taken over.
  EXPECT_EQ(view[0], 0) << "a fresh section";
  os::freeSharedMemory(pool, name.c_str(), 16, 1, &view);
}

TEST(SharedMemory, RefusedRequests) {
  VtCErrorListPool pool(1, 4, 4, 300, 0);
  EXPECT_EQ(os::allocateSharedMemory(pool, nullptr, 16, 1), nullptr);
  EXPECT_EQ(os::allocateSharedMemory(pool, uniqueName("zero").c_str(), 0, 1), nullptr);
  // The prefix "zpr.", user id and ".shm." takes at least 10 characters, so 248 more make 258 or
  // above, past the 255 that Linux allows in a file name.
  EXPECT_EQ(os::allocateSharedMemory(pool, std::string(248, 'n').c_str(), 16, 1), nullptr);
  unsigned char* none = nullptr;
  os::freeSharedMemory(pool, "x", 16, 1, &none);
  os::freeSharedMemory(pool, "x", 16, 1, nullptr);
}

// A copy of a small program under a name of our choosing, running until told to stop.
class NamedProcess {
 public:
  explicit NamedProcess(const std::string& fileName) {
    dir_ = std::filesystem::temp_directory_path() / ("errlib-proc-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / fileName;
    std::filesystem::copy_file("/bin/sleep", path_, std::filesystem::copy_options::overwrite_existing);
    pid_ = fork();
    if (pid_ == 0) {
      // execl returns only on failure, so 127 means the copy did not start. The argument 30 limits
      // its life to 30 seconds even if nobody kills it.
      execl(path_.c_str(), fileName.c_str(), "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait until the child runs the new program image.
    for (int i = 0; i < 2000; ++i) {
      // Until execl succeeds the child is still a copy of the test program, which this check knows
      // as errlib_os. After 2000 rounds of about 1 ms the constructor goes on regardless.
      char name[64] = {};
      if (os::getProcessName(static_cast<unsigned long>(pid_), name, sizeof name) && std::string(name) != "errlib_os")
        break;
      usleep(1000);
    }
  }
  ~NamedProcess() {
    // Kill before waiting, or waitpid would block until the sleep is over; waiting then reaps the
    // child before its directory is removed.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  unsigned long pid() const { return static_cast<unsigned long>(pid_); }

 private:
  std::filesystem::path dir_, path_;
  pid_t pid_ = -1;
};

TEST(Processes, NamesAndIds) {
  NamedProcess p("ZprSleeper.bin");
  char name[64];
  ASSERT_TRUE(os::getProcessName(p.pid(), name, sizeof name));
  EXPECT_STREQ(name, "ZprSleeper");
  ASSERT_TRUE(os::getProcessName(p.pid(), name, 4));
  EXPECT_STREQ(name, "Zpr") << "size - 1 characters";
  EXPECT_EQ(os::getProcessID("zprsleeper"), p.pid()) << "letter case is ignored";
  EXPECT_EQ(os::getProcessID("ZprSleeper.bin"), 0u) << "names are compared without extension";
  EXPECT_EQ(os::getProcessID("no-such-process-here"), 0u);
  // 0x7FFFFFF0 is 2147483632, far above the highest process id Linux hands out.
  EXPECT_FALSE(os::getProcessName(0x7FFFFFF0, name, sizeof name));
  EXPECT_EQ(os::getPID(), static_cast<unsigned long>(getpid()));
}

TEST(Processes, KillReportsTheOutcome) {
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_TRUE(os::killProcess(static_cast<unsigned long>(child)));
  int status = 0;
  // The child must be reaped before the second kill: a dead but unreaped process keeps its id, and
  // signalling it still succeeds.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(os::killProcess(static_cast<unsigned long>(child))) << "no such process any more";
  // To the system's kill, 0 means the caller's whole process group, which would include this test.
  EXPECT_FALSE(os::killProcess(0));
  EXPECT_TRUE(os::signalProcess(1, 0));
  EXPECT_TRUE(os::isSingletonProcess(0));
}

}  // namespace
