// What a board process leaves when it ends: its 128 MiB memory object and its directory
// entry go on every end short of SIGKILL (a signal from the host or the terminal, the host's
// stop answered through _Exit, a start that fails), and what a SIGKILL leaves goes at the
// next board start or listing, whatever runtime directory either uses.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "board_name.hpp"
#include "board_process.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "zpr_board_abi.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

fs::path objectPath(const std::string& board) { return fs::path("/dev/shm") / ("zpr." + board); }

class BoardEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A shell's background job starts with SIGINT ignored, and a board keeps what it was
    // started with: the boards here start with the default actions.
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) signal(sig, SIG_DFL);
    runtime_ = fs::temp_directory_path() / ("zpr-end-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
  }
  void TearDown() override {
    for (const auto& name : names_) shm_unlink((ZPR_SHM_PREFIX + name).c_str());
    fs::remove_all(runtime_);
  }
  // A board name of this process; its object goes when the test case ends, whatever happens.
  std::string name(const std::string& tag) {
    names_.push_back(zpr::test::boardName("e" + tag));
    return names_.back();
  }
  // The runtime directory `sub` of this test.
  std::string runtime(const std::string& sub) const {
    fs::create_directories(runtime_ / sub);
    return "ZPR_RUNTIME_DIR=" + (runtime_ / sub).string();
  }
  fs::path entryPath(const std::string& sub, const std::string& board) const {
    return runtime_ / sub / "boards" / board;
  }
  fs::path runtime_;
  std::vector<std::string> names_;
};

// A board image with its name and runtime directory, up once its entry is written.
struct Started {
  zpr::test::BoardProcess process;
  fs::path entry;
  Started(const std::string& image, const std::vector<std::string>& env, fs::path e)
      : process(image, env), entry(std::move(e)) {}
  bool up() const { return within([&] { return fs::exists(entry); }, 30s); }
};

const std::vector<std::string> kSkeleton = {"ZPR_CLOCK=stepped", "ZPR_TICK_HZ=1000"};
const std::vector<std::string> kVt3615 = {"ZPR_CLOCK=stepped", "ZPR_VT3615=firmware_version=0x0205000F"};

enum class End { Signal, HostStop };
struct EndCase {
  const char* what;
  const char* image;
  const std::vector<std::string>* env;
  End how;
  int signal;
};

TEST_F(BoardEnd, EveryEndShortOfSigkillRemovesTheObjectAndTheEntry) {
  const EndCase cases[] = {
      {"VT3626 SIGTERM", ZPR_SKELETON_BOARD, &kSkeleton, End::Signal, SIGTERM},
      {"VT3626 SIGINT", ZPR_SKELETON_BOARD, &kSkeleton, End::Signal, SIGINT},
      {"VT3626 SIGHUP", ZPR_SKELETON_BOARD, &kSkeleton, End::Signal, SIGHUP},
      {"VT3615 SIGTERM", ZPR_VT3615_IMAGE, &kVt3615, End::Signal, SIGTERM},
      {"VT3615 host stop", ZPR_VT3615_IMAGE, &kVt3615, End::HostStop, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string board = name(std::to_string(n++));
    std::vector<std::string> env = *c.env;
    env.insert(env.end(), {"ZPR_BOARD=" + board, runtime("a")});
    Started b(c.image, env, entryPath("a", board));
    ASSERT_TRUE(b.up());
    ASSERT_TRUE(fs::exists(objectPath(board)));
    if (c.how == End::Signal) {
      ASSERT_EQ(kill(b.process.pid(), c.signal), 0);
      auto status = b.process.waitFor(30s);
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status;
    } else {
      zpr::BoardDirectory dir(runtime_ / "a" / "boards");
      auto entry = dir.find(board);
      ASSERT_TRUE(entry);
      auto mem = zpr::BoardMemory::open(*entry);
      EXPECT_NE(mem.requestStop(30s), zpr::StopResult::TimedOut);
      EXPECT_TRUE(b.process.waitFor(30s));
    }
    EXPECT_FALSE(fs::exists(objectPath(board))) << "the memory object is left behind";
    EXPECT_FALSE(fs::exists(b.entry)) << "the directory entry is left behind";
  }
}

// A board killed outright leaves both; the next board to start, or a host's listing, under
// another runtime directory removes the object, while a live board's object stays.
TEST_F(BoardEnd, WhatSigkillLeavesGoesAtTheNextStartOrListingAnywhere) {
  auto killed = [&](const std::string& board, const std::string& sub) {
    std::vector<std::string> env = kSkeleton;
    env.insert(env.end(), {"ZPR_BOARD=" + board, runtime(sub)});
    Started b(ZPR_SKELETON_BOARD, env, entryPath(sub, board));
    EXPECT_TRUE(b.up());
    b.process.killHard();
    // Its entry stays; its object may already have gone, since any board starting on this
    // host meanwhile (another test's) takes what a killed board left.
    EXPECT_TRUE(fs::exists(b.entry)) << "a board killed outright left no entry";
  };
  const std::string first = name("k1"), second = name("k2"), live = name("live");
  killed(first, "a");
  std::vector<std::string> env = kSkeleton;
  env.insert(env.end(), {"ZPR_BOARD=" + live, runtime("b")});
  Started other(ZPR_SKELETON_BOARD, env, entryPath("b", live));
  ASSERT_TRUE(other.up());
  EXPECT_FALSE(fs::exists(objectPath(first))) << "a board's start left a killed board's object";

  killed(second, "a");
  zpr::BoardDirectory listing(runtime_ / "c" / "boards");
  EXPECT_TRUE(listing.list().empty());
  EXPECT_FALSE(fs::exists(objectPath(second))) << "a listing left a killed board's object";
  EXPECT_TRUE(fs::exists(objectPath(live))) << "a live board's object was taken";
}

// A start refused after the object exists (a description, a flash file) ends with nothing.
TEST_F(BoardEnd, AFailedStartLeavesNoObject) {
  const fs::path small = runtime_ / "small.img";
  std::ofstream(small) << std::string(4096, '\xff');
  struct {
    const char* what;
    const char* image;
    std::vector<std::string> env;
  } cases[] = {
      {"VT3741 description", ZPR_VT3741_IMAGE, {"ZPR_VT3741=no_such_item=1"}},
      {"VT3615 flash file", ZPR_VT3615_IMAGE, {"ZPR_VT3615_FLASH=" + small.string()}},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string board = name("f" + std::to_string(n++));
    c.env.insert(c.env.end(), {"ZPR_CLOCK=stepped", "ZPR_BOARD=" + board, runtime("a")});
    zpr::test::BoardProcess b(c.image, c.env);
    auto status = b.waitFor(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 70) << *status;
    EXPECT_FALSE(fs::exists(objectPath(board))) << "the memory object is left behind";
  }
}

}  // namespace
