// zprdevaccsvc and the time-stamp memory it creates: a service that ends, by a signal or by
// its input closing (--stdin), takes its memory and mutex objects with it; one started in the
// background (input not a pipe) stays until a signal; and a second service or a reader that
// comes and goes leaves the first's memory alive and usable. The services run in a network
// namespace of the test's own (they bind the fixed PTP ports).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtOncRpc/VtETS.h"

namespace {

namespace fs = std::filesystem;

// A service started with a pipe on its input and --stdin, so that it ends when the pipe
// closes; or, background, with /dev/null as its input and no --stdin, as `zprdevaccsvc &` in
// a script has.
class Service {
 public:
  explicit Service(bool background = false) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (background) {
        const int none = ::open("/dev/null", O_RDONLY);
        ::dup2(none, 0);
      } else {
        ::dup2(in[0], 0);
      }
      ::dup2(out[1], 1);
      if (background) ::execl(ZPR_DEVACCSVC, ZPR_DEVACCSVC, static_cast<char*>(nullptr));
      else ::execl(ZPR_DEVACCSVC, ZPR_DEVACCSVC, "--stdin", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    // Blocks until the line comes or the service ends without it.
    FILE* said = ::fdopen(out[0], "r");
    char line[128];
    ready_ = said && std::fgets(line, sizeof line, said) && std::string(line).rfind("ready ", 0) == 0;
    if (said) std::fclose(said);
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) ::close(input_);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Closes its input (or sends the signal) and waits for its end, however long a busy machine
  // takes: its status.
  int end(int signal = 0) {
    if (signal) ::kill(pid_, signal);
    ::close(input_);
    input_ = -1;
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool ready_ = false;
};

class ServiceMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process stays in the namespace: every test of it starts its services there.
    static const bool isolated = ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
    if (!isolated) GTEST_SKIP() << "needs root: the services run in a network namespace of their own";
    static int round = 0;
    suffix_ = ".svcmem" + std::to_string(::getpid()) + "." + std::to_string(++round);
    ::setenv("ZPR_ETS_INSTANCE", suffix_.c_str(), 1);
    dir_ = fs::temp_directory_path() / ("zpr-svcmem-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("ZPR_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
  }
  void TearDown() override {
    // What a failed run left.
    std::error_code ignored;
    fs::remove(object("shm", "VtETSTimeSyncShm"), ignored);
    fs::remove(object("mutex", "VtETSTimeSyncMutex"), ignored);
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  fs::path object(const char* kind, const char* base) const {
    return "/dev/shm/zpr." + std::to_string(::getuid()) + "." + kind + "." + base + suffix_;
  }
  bool memoryExists() const { return fs::exists(object("shm", "VtETSTimeSyncShm")); }

  std::string suffix_;
  fs::path dir_;
};

TEST_F(ServiceMemory, AServiceThatEndsTakesItsObjectsWithIt) {
  Service service;
  ASSERT_TRUE(service.ready());
  EXPECT_TRUE(memoryExists());
  const int status = service.end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(memoryExists());
  EXPECT_FALSE(fs::exists(object("mutex", "VtETSTimeSyncMutex")));
}

int readerProcess();

// Whatever ends it, its objects go with it.
TEST_F(ServiceMemory, EveryWayOfEndingRemovesItsObjects) {
  const struct {
    const char* how;
    int signal;
  } cases[] = {{"its input closes", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Service service;
    ASSERT_TRUE(service.ready());
    ASSERT_TRUE(memoryExists());
    const int status = service.end(c.signal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(memoryExists());
    EXPECT_FALSE(fs::exists(object("mutex", "VtETSTimeSyncMutex")));
  }
}

// Started in the background of a script: its input is no pipe, and it serves until a signal.
TEST_F(ServiceMemory, InTheBackgroundItServesUntilASignal) {
  Service service(true);
  ASSERT_TRUE(service.ready());
  EXPECT_EQ(readerProcess(), 0) << "a reader finds its memory";
  EXPECT_EQ(::waitpid(service.pid(), nullptr, WNOHANG), 0) << "it is still there";
  const int status = service.end(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(memoryExists());
}

// A reader in a process of its own (forked before this process attached anything): 0 when
// it attached and read the memory's version.
int readerProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    VtCErrorListPool pool(1, 4, 4, 300, 0);
    std::uint32_t major = 0, minor = 0;
    const bool read = VTETS_initAP(pool) == 0 && VtCETSShmem::instance().getShmemVersion(pool, &major, &minor);
    VTETS_deinitAP(pool);
    std::exit(read && major == 1 ? 0 : 1);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(ServiceMemory, OthersThatComeAndGoLeaveTheFirstsMemory) {
  Service first;
  ASSERT_TRUE(first.ready());
  EXPECT_EQ(readerProcess(), 0);
  EXPECT_EQ(readerProcess(), 0) << "the reader before took it along";
  {
    Service second;
    ASSERT_TRUE(second.ready());
    EXPECT_EQ(second.end(), 0);
  }
  EXPECT_EQ(readerProcess(), 0) << "the second service took it along";
  VtCErrorListPool pool(1, 4, 4, 300, 0);
  ASSERT_EQ(VTETS_initAP(pool), 0);
  EXPECT_EQ(first.end(), 0);
  EXPECT_TRUE(memoryExists()) << "this process's view keeps it";
  std::uint32_t major = 0, minor = 0;
  EXPECT_TRUE(VtCETSShmem::instance().getShmemVersion(pool, &major, &minor));
  EXPECT_EQ(major, 1u);
  EXPECT_EQ(VTETS_deinitAP(pool), 0);
  EXPECT_FALSE(memoryExists()) << "the last one to let go removes it";
}

}  // namespace
