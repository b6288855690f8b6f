// Board names as host programs tell them apart: by their first 8 characters. A board
// refuses a longer name where it starts, so that no lookup reaches another board than the
// one it names; boards of names of exactly 8 are each found as themselves.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "board_name.hpp"
#include "board_process.hpp"
#include "child_process.hpp"
#include "vtp32/vtp32.h"
#include "zpr/board_directory.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class BoardNames : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-names-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(runtime_, ec);
  }
  pid_t start(const std::string& name) {
    return childproc::spawn({ZPR_SKELETON_BOARD}, {"ZPR_BOARD=" + name, "ZPR_RUNTIME_DIR=" + runtime_.string()},
                            runtime_ / (name + ".log"));
  }
  // Boards started together under names that only their 9th character tells apart: each
  // ends at once, says the limit and leaves neither a directory entry nor a memory object.
  void expectRefused(const std::vector<std::string>& names) {
    std::vector<pid_t> pids;
    for (const auto& name : names) pids.push_back(start(name));
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_GT(pids[i], 0);
      int status = 0;
      ASSERT_TRUE(childproc::waitEnd(pids[i], 60s, &status)) << names[i] << " still runs";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << names[i];
      const std::string log = childproc::slurp(runtime_ / (names[i] + ".log"));
      EXPECT_NE(log.find("board name \"" + names[i] + "\" is longer than 8 characters"), std::string::npos) << log;
      EXPECT_FALSE(zpr::BoardDirectory().find(names[i])) << names[i];
      EXPECT_FALSE(fs::exists("/dev/shm/zpr." + names[i])) << names[i];
    }
  }
  fs::path runtime_;
};

TEST_F(BoardNames, ALongerNameIsRefusedWhereTheBoardStarts) {
  const std::string base = zpr::test::boardName("");  // 6 characters, this process's own
  expectRefused({base + "ab1"});
  expectRefused({base + "ab2"});
  expectRefused({base + "cd1", base + "cd2", base + "cd3", base + "cd4"});
}

TEST_F(BoardNames, NamesOfExactlyEightAreFoundAsThemselves) {
  const std::string base = zpr::test::boardName("");
  const std::vector<std::string> names = {base + "e1", base + "e2", base + "e3", base + "e4"};
  std::vector<std::unique_ptr<zpr::test::BoardProcess>> boards;
  for (const auto& name : names)
    boards.push_back(std::make_unique<zpr::test::BoardProcess>(
        ZPR_SKELETON_BOARD, std::vector<std::string>{"ZPR_BOARD=" + name, "ZPR_RUNTIME_DIR=" + runtime_.string()}));
  for (const auto& name : names) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!zpr::BoardDirectory().find(name) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(zpr::BoardDirectory().find(name)) << name << " did not come up";
  }
  void* lib = dlopen(ZPR_HLIB_DIR "/" VTP32_LIBRARY_BUS, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto entry = reinterpret_cast<Vtp32GetProcAddressFn>(dlsym(lib, VTP32_ENTRY_NAME));
  std::int32_t app = 0;
  ASSERT_EQ(reinterpret_cast<Vtp32RegisterFn>(entry(1))(&app, "names", nullptr), 0);
  auto byName = reinterpret_cast<Vtp32BoardByNameFn>(entry(85));
  auto boardName = reinterpret_cast<Vtp32BoardNameFn>(entry(8));
  std::vector<std::uint32_t> seen;
  for (const auto& name : names) {
    std::uint32_t index = 99;
    ASSERT_EQ(byName(app, name.c_str(), &index), 0) << name;
    char text[12] = {};
    ASSERT_EQ(boardName(app, index, text), 0);
    EXPECT_EQ(std::string(text), name);
    for (std::uint32_t other : seen) EXPECT_NE(index, other) << name;
    seen.push_back(index);
  }
  // One character more finds none of them.
  std::uint32_t index = 99;
  EXPECT_EQ(byName(app, (names[0] + "x").c_str(), &index), VTP32_INVALID_NAME);
  reinterpret_cast<Vtp32UnregisterFn>(entry(2))(&app);
  dlclose(lib);
}

}  // namespace
