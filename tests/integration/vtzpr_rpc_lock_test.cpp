// The host-wide lock of the engine's pipes across processes: a call waits for another
// process's remote call, gives up with 65 without touching the pipe when that takes too long,
// and is not blocked by a process that died holding the lock.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client_fixture.hpp"

extern char** environ;

using namespace zpr::test;
using namespace std::chrono_literals;

namespace {

// The lock holder process, with its input and output joined to this test.
class Holder {
 public:
  Holder() {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string name = vtzpr::rpc_lock_name();
    char* argv[] = {const_cast<char*>(ZPR_LOCK_HOLDER), const_cast<char*>(name.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, ZPR_LOCK_HOLDER, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    input_ = ::fdopen(in[1], "w");
    output_ = ::fdopen(out[0], "r");
    char line[16] = {};
    held_ = std::fgets(line, sizeof line, output_) && std::string(line) == "held\n";
  }
  ~Holder() {
    if (pid_ > 0) end("crash");
    if (output_) std::fclose(output_);
  }
  bool held() const { return held_; }
  // "release" unlocks first; anything else ends the process with the lock held.
  int end(const char* how) {
    std::fprintf(input_, "%s\n", how);
    std::fclose(input_);
    input_ = nullptr;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* input_ = nullptr;
  FILE* output_ = nullptr;
  bool held_ = false;
};

class RpcLock : public ::testing::Test {
 protected:
  RpcLock() : board_(uniqueBoardName("lk")) { privateRpcLock(); }
  void SetUp() override {
    ASSERT_EQ(client_.connect(nullptr, const_cast<char*>("zprlock"), BUS), 0);
    ASSERT_EQ(client_.vtzpr_pipe_open(&global_, board_.index(), board_.globalControl()), 0);
  }
  void TearDown() override { vtzpr::rpc_lock_set_wait_ms(0); }

  int call() {
    int status = 1, count = -1;
    client_.vtzpr_rpc_get_number_of_dynvars(&global_, &status, &count);
    return status;
  }
  std::uint32_t requestsWritten() {
    const BoardView& view = board_.fake()->view();
    return BoardQueue(view, view.word(board_.globalControl())).writeIndex();
  }

  FakeEngineBoard board_;
  VtZPRRPCClient client_;
  vtzpr_handle global_;
};

TEST_F(RpcLock, HeldElsewhereTooLongGives65AndSendsNothing) {
  EXPECT_EQ(vtzpr::kRpcMutexWaitMs, 5000);
  ASSERT_EQ(call(), 0);
  Holder holder;
  ASSERT_TRUE(holder.held());
  vtzpr::rpc_lock_set_wait_ms(300);
  const std::uint32_t written = requestsWritten();
  const int taken = board_.fake()->commandsTaken();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call(), VTZPR_RPC_MUTEX_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);  // the wait's clock is not this one
  EXPECT_EQ(requestsWritten(), written);
  board_.fake()->waitPasses();
  EXPECT_EQ(board_.fake()->commandsTaken(), taken);
  // Released within the wait: the call goes ahead once the other process is done.
  vtzpr::rpc_lock_set_wait_ms(5000);
  auto pending = std::async(std::launch::async, [&] { return call(); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(holder.end("release"), 0);
  EXPECT_EQ(pending.get(), 0);
}

TEST_F(RpcLock, AHolderThatDiedDoesNotBlock) {
  {
    Holder holder;
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(holder.end("crash"), 9);
  }
  EXPECT_EQ(call(), 0);

  // Dying while this process waits for it.
  Holder holder;
  ASSERT_TRUE(holder.held());
  auto pending = std::async(std::launch::async, [&] { return call(); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(holder.end("crash"), 9);
  EXPECT_EQ(pending.get(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(call(), 0);
}

// The mutex's named object lives while an engine client of some process uses it and goes
// with the last one; one left by a process that died goes with the next user's end.
class RpcLockObject : public ::testing::Test {
 protected:
  RpcLockObject() : board_(uniqueBoardName("lo")) { privateRpcLock(); }
  // A client that has made one call under the lock.
  std::unique_ptr<VtZPRRPCClient> user() {
    auto c = std::make_unique<VtZPRRPCClient>();
    vtzpr_handle global;
    int status = 1, count = -1;
    EXPECT_EQ(c->connect(nullptr, const_cast<char*>("zprlock"), BUS), 0);
    EXPECT_EQ(c->vtzpr_pipe_open(&global, board_.index(), board_.globalControl()), 0);
    c->vtzpr_rpc_get_number_of_dynvars(&global, &status, &count);
    EXPECT_EQ(status, 0);
    return c;
  }
  static bool present() {
    return std::filesystem::exists("/dev/shm/zpr." + std::to_string(::getuid()) + ".mutex." +
                                   std::string(vtzpr::rpc_lock_name()));
  }
  FakeEngineBoard board_;
};

TEST_F(RpcLockObject, GoesWithItsLastUser) {
  auto first = user();
  ASSERT_TRUE(present());
  user().reset();
  EXPECT_TRUE(present()) << "the first client still uses it";
  first.reset();
  EXPECT_FALSE(present()) << "the last user of the last process took it";

  struct Case {
    const char* how;  // how the other process ends after this process's user went
    bool leftBehind;  // the object outlives it
  };
  for (const Case& c : {Case{"release", false}, Case{"crash", true}}) {
    SCOPED_TRACE(c.how);
    auto mine = user();
    Holder holder;
    ASSERT_TRUE(holder.held());
    mine.reset();
    EXPECT_TRUE(present()) << "another process still uses it";
    holder.end(c.how);
    EXPECT_EQ(present(), c.leftBehind);
    user().reset();  // opens it (clearing a dead user) and lets it go again
    EXPECT_FALSE(present());
  }
}

}  // namespace
