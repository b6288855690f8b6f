// A processor reset through the board-access library stand-in on a real board image: the
// image ends at once, its index and memory stay until an image starts again under its name.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "board_process.hpp"
#include "vtp32/vtp32.h"
#include "zpr/board_directory.hpp"
#include "zpr_board_abi.h"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts a board image as a child process, resets it through a library loaded at run time, then
// starts a second image under the same name. Both images and this process share one runtime
// directory, where the wait here polls for the board's entry, for about 10 s (1000 tries, 10 ms
// apart). The index found by name must stay the same across the reset and the restart, while the
// two flags read between those steps must change.
bool waitForBoard(const std::string& name) {
  for (int i = 0; i < 1000; ++i) {
    if (zpr::BoardDirectory().find(name)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Vtp32Reset, TheSkeletonImageEndsAndKeepsItsIndex) {
  const fs::path runtime = fs::temp_directory_path() / ("zpr-reset-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  // Set before the library is loaded and before the first directory lookup, so that this process
  // looks where the children, given the same path, put their entries.
  setenv("ZPR_RUNTIME_DIR", runtime.c_str(), 1);
  const std::string name = zpr::test::boardName("rs");
  void* lib = dlopen(ZPR_HLIB_DIR "/" VTP32_LIBRARY_BUS, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto entry = reinterpret_cast<Vtp32GetProcAddressFn>(dlsym(lib, VTP32_ENTRY_NAME));
  // Functions are reached by ordinal alone and cast at each use, so nothing checks that an ordinal
  // and its function type belong together.
  auto op = [&](int ordinal) { return entry(ordinal); };
  std::int32_t app = 0;
  ASSERT_EQ(reinterpret_cast<Vtp32RegisterFn>(op(1))(&app, "reset", nullptr), 0);
  auto byName = reinterpret_cast<Vtp32BoardByNameFn>(op(85));
  auto flag = reinterpret_cast<Vtp32FlagFn>(op(15));
  auto running = reinterpret_cast<Vtp32FlagFn>(op(17));
  auto read = reinterpret_cast<Vtp32ReadWordFn>(op(43));
  const std::uint32_t ctlMagic = ZPR_VT3626_UNCACHED_BASE + ZPR_SIM_CTL_PHYS;

  zpr::test::BoardProcess first(ZPR_SKELETON_BOARD, {"ZPR_BOARD=" + name, "ZPR_RUNTIME_DIR=" + runtime.string()});
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(waitForBoard(name));
  // Different start values, so that comparing the two later cannot pass on variables no call has
  // written.
  std::uint32_t index = 99, again = 98, word = 0;
  ASSERT_EQ(byName(app, name.c_str(), &index), 0);
  std::int32_t f = -1;
  // A directory entry alone does not count as running: this polls for up to about 5 s until the
  // call succeeds and reports 1.
  for (int i = 0; i < 500 && (running(app, index, &f) != 0 || f != 1); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f, 1);

  ASSERT_EQ(reinterpret_cast<Vtp32BoardFn>(op(14))(app, index), 0);
  siginfo_t info{};
  // WNOHANG makes this a check without waiting: si_pid stays 0 if the child is still alive.
  // WNOWAIT leaves the child to be reaped by first.wait() below.
  ASSERT_EQ(waitid(P_PID, first.pid(), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, first.pid());  // ended when the call returned
  EXPECT_EQ(info.si_code, CLD_KILLED);
  ASSERT_EQ(flag(app, index, &f), 0);
  EXPECT_EQ(f, 1);
  ASSERT_EQ(running(app, index, &f), 0);
  EXPECT_EQ(f, 0);
  // The process is already dead here, so the word can only come from memory that outlived it.
  ASSERT_EQ(read(app, index, ctlMagic, &word), 0);
  EXPECT_EQ(word, static_cast<std::uint32_t>(ZPR_SIM_CTL_MAGIC));
  ASSERT_EQ(byName(app, name.c_str(), &again), 0);
  EXPECT_EQ(again, index);
  first.wait();

  zpr::test::BoardProcess second(ZPR_SKELETON_BOARD, {"ZPR_BOARD=" + name, "ZPR_RUNTIME_DIR=" + runtime.string()});
  ASSERT_GT(second.pid(), 0);
  ASSERT_TRUE(waitForBoard(name));
  ASSERT_EQ(byName(app, name.c_str(), &again), 0);
  EXPECT_EQ(again, index);
  ASSERT_EQ(flag(app, index, &f), 0);
  EXPECT_EQ(f, 0);
  ASSERT_EQ(reinterpret_cast<Vtp32BoardFn>(op(14))(app, index), 0);  // ends it too; its object goes with it
  second.wait();
  ASSERT_EQ(reinterpret_cast<Vtp32UnregisterFn>(op(2))(&app), 0);
  dlclose(lib);
  // Must run before the runtime directory is removed, since the entries it goes through lie there.
  zpr::BoardDirectory().list();  // drops the dead boards' entries and their memory objects
  fs::remove_all(runtime);
}

}  // namespace
