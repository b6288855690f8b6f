// A VT3615 under the launcher's boot firmware, on the stepped clock, seen from a host
// process through its memory object: the configuration section it fills, the boot states
// of the start-up, the stack and heaps for a table of layouts and the refused ones, the
// breakpoint keyword and its setting, the erase at each image start, the watchdog served
// and its reset, the faults' records and the halt on a fault inside the exit.
#include <algorithm>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vt3615_board.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr_board_abi.h"
#include "zpr_vt3615_abi.h"
#include "vtp32/vtp32.h"

namespace {

using namespace std::chrono_literals;

using vt3615test::Vt3615Board;
using vt3615test::within;

TEST(Vt3615Boot, FirmwareSectionBootStatesAndEraseAtImageStart) {
  Vt3615Board b("a", {"hold = 1", "serial = 4711", "bus_clock = 66000000"});
  ASSERT_TRUE(b.mapped()) << b.log();
  ASSERT_TRUE(within([&] { return b.cfg(0) == ZPR_VT3615_BS_FIRMWARE; }, 20s));
  EXPECT_EQ(b.cfg(0x088), 4711u);
  EXPECT_EQ(b.cfg(0x09C), 66000000u);
  EXPECT_EQ(b.cfg(0x0A0), ZPR_VT3615_MEM_SIZE);
  EXPECT_EQ(b.cfg(0x078), 0x27000000u);
  // What the host leaves in the erasable and the kept areas before the start.
  b.cfg(0x244) = 0x700;
  b.cfg(0x6FFC) = 0xDEAD;
  b.cfg(0x7000) = 5;
  b.cfg(0x7FFC) = 0xBEEF;
  b.start();
  ASSERT_TRUE(within([&] { return b.running(); }, 30s)) << b.log();
  const auto entry = zpr::BoardDirectory().find(b.name());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->type, "VT3615");
  EXPECT_EQ(entry->byteOrder, "little");
  EXPECT_EQ(b.trace(), (std::vector<std::uint32_t>{10, 33, 34, 35, 36, 37, 39, 40, 41}));
  EXPECT_EQ(b.cfg(0x244), 0u);
  EXPECT_EQ(b.cfg(0x6FFC), 0u);
  EXPECT_EQ(b.cfg(0x7000), 5u);
  EXPECT_EQ(b.cfg(0x7FFC), 0xBEEFu);
  EXPECT_EQ(b.cfg(ZPR_VT3615_CFG_CORES), 1u) << "written again after the erase";
  // The firmware's registry entry, reached from the section's header.
  EXPECT_EQ(b.cfg(0x468), 0xA56BDCE7u);
  EXPECT_EQ(b.word(ZPR_VT3615_CFG + b.cfg(0x46C)), 4096u);

  // The board-access library: type 10, little-endian, the section in both windows.
  void* lib = dlopen(ZPR_HLIB_DIR "/" VTP32_LIBRARY_BUS, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto op = reinterpret_cast<Vtp32GetProcAddressFn>(dlsym(lib, VTP32_ENTRY_NAME));
  ASSERT_NE(op, nullptr);
  std::int32_t app = 0, word = 0, big = -1;
  std::uint32_t index = 0, state = 0, local = 0;
  std::uint16_t type = 0;
  ASSERT_EQ(reinterpret_cast<Vtp32RegisterFn>(op(VTP32_ORD_REGISTER))(&app, "vt3615", &word), 0);
  ASSERT_EQ(reinterpret_cast<Vtp32BoardByNameFn>(op(VTP32_ORD_BOARD_BY_NAME))(app, b.name().c_str(), &index), 0);
  EXPECT_EQ(reinterpret_cast<Vtp32BoardTypeFn>(op(VTP32_ORD_BOARD_TYPE))(app, index, &type), 0);
  EXPECT_EQ(type, 10u);
  EXPECT_EQ(reinterpret_cast<Vtp32FlagFn>(op(VTP32_ORD_BYTE_ORDER))(app, index, &big), 0);
  EXPECT_EQ(big, 0);
  auto read = reinterpret_cast<Vtp32ReadWordFn>(op(VTP32_ORD_READ_WORD));
  EXPECT_EQ(read(app, index, ZPR_VT3615_CFG_HOST, &state), 0);
  EXPECT_EQ(read(app, index, ZPR_VT3615_CFG + 0x088, &local), 0);
  EXPECT_EQ(state, unsigned(ZPR_VT3615_BS_RUNNING));
  EXPECT_EQ(local, 4711u);
  reinterpret_cast<Vtp32UnregisterFn>(op(VTP32_ORD_UNREGISTER))(&app);
  dlclose(lib);
  ASSERT_TRUE(b.stop());
  ASSERT_TRUE(b.exited(20s));
  EXPECT_EQ(b.code(), 0);
  EXPECT_EQ(b.cfg(0), unsigned(ZPR_VT3615_BS_FIRMWARE)) << "no image running";
}

// The host's processor reset ends the board's process: the firmware is back at 10.
TEST(Vt3615Boot, AfterAProcessorResetTheFirmwareShowsItsBootState) {
  Vt3615Board b("r", {"serial = 3615"});
  ASSERT_TRUE(b.mapped());
  ASSERT_TRUE(within([&] { return b.running(); }, 30s)) << b.log();
  const auto entry = zpr::BoardDirectory().find(b.name());
  ASSERT_TRUE(entry);
  ASSERT_EQ(kill(entry->pid, SIGKILL), 0);
  ASSERT_TRUE(b.exited(30s));
  EXPECT_EQ(b.code(), 128 + SIGKILL);
  EXPECT_EQ(b.cfg(0), unsigned(ZPR_VT3615_BS_FIRMWARE));
}

TEST(Vt3615Boot, StackAndHeapsForATableOfLayouts) {
  const struct {
    std::uint32_t program_end, hostmem_start;
    const char* refused;  // the reason in the log, or null
  } rows[] = {
      {0, 0x27000000u, nullptr},  // the image's own end
      {0x01000000u, 0x27800000u, nullptr},
      {0x00600000u, 0x27FF0000u, nullptr},
      {0x06000000u, 0x26080000u, "run into the stack"},
      {0, 0x00000000u, "outside local memory"},
      {0, 0x21000000u, "does not hold"},  // the stack where the heap has grown already
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.program_end << " " << r.hostmem_start);
    char end[64], host[64];
    std::snprintf(end, sizeof end, "program_end = %#x", r.program_end);
    std::snprintf(host, sizeof host, "hostmem_start = %#x", r.hostmem_start);
    Vt3615Board b("l", {"hold = 1", end, host});
    ASSERT_TRUE(b.mapped());
    // The firmware fills its section when it comes up: a start request written before would be lost.
    ASSERT_TRUE(within([&] { return b.cfg(0) == ZPR_VT3615_BS_FIRMWARE; }, 20s)) << b.log();
    b.start();
    if (r.refused) {
      ASSERT_TRUE(b.exited(30s));
      EXPECT_EQ(b.code(), 1);
      EXPECT_NE(b.log().find(r.refused), std::string::npos) << b.log();
      EXPECT_EQ(b.cfg(0), unsigned(ZPR_VT3615_BS_FP)) << "the boot state stays";
      continue;
    }
    ASSERT_TRUE(within([&] { return b.running(); }, 30s)) << b.log();
    const std::uint32_t sp = b.at("vt3615_stack_pointer_init"), bottom = b.at("vt3615_stack_bottom");
    EXPECT_EQ(sp, (r.hostmem_start - 1 - 0x20000000u) & ~15u);
    EXPECT_EQ(bottom, sp - 0x80000u);
    EXPECT_EQ(b.at("_HEAP_END") + 16, bottom);
    const std::uint32_t program_end = b.cfg(0x070);
    if (r.program_end) { EXPECT_EQ(program_end, r.program_end); }
    EXPECT_EQ(b.at("_VT_HEAP_START"), (program_end + 16) & ~15u);
    EXPECT_EQ(b.at("_VT_HEAP_END") - b.at("_VT_HEAP_START"), 0xFFF0u);
    EXPECT_EQ(b.at("_HEAP_START"), b.at("_VT_HEAP_END") + 16);
    // The untouched part of the stack still holds the marker, the lowest word first.
    std::uint32_t filled = 0;
    while (filled < 0x20000 && b.word(bottom + 4 * filled) == ZPR_VT3615_STACK_FILL) ++filled;
    EXPECT_GT(filled, 0x20000u / 2);
    EXPECT_EQ(b.cfg(0x074), 0x80000u);
    ASSERT_TRUE(b.stop());
  }
}

TEST(Vt3615Boot, KeywordArmsTheBreakpointOnlyWhenAllFourWordsMatch) {
  // The default and a changed setting: the host reads the setting as the image does.
  for (const char* setting : {"", "0x12345678, 9abcdef0 0 FFFFFFFF"}) {
    std::uint32_t keyword[4];
    ASSERT_EQ(zpr_vt3615_keyword_parse(setting, keyword), 0);
    for (int matching = 0; matching <= 4; ++matching) {
      SCOPED_TRACE(std::string(setting) + " / " + std::to_string(matching));
      Vt3615Board b("k", {"hold = 1"}, {std::string(ZPR_VT3615_KEYWORD_ENV "=") + setting});
      ASSERT_TRUE(within([&] { return b.mapped() && b.cfg(0) == ZPR_VT3615_BS_FIRMWARE; }, 20s));
      b.cfg(0x1F0) = 0x00500100u;
      for (int i = 0; i < 4; ++i) b.cfg(0x1F4 + 4 * i) = i < matching ? keyword[i] : ~keyword[i];
      b.start();
      ASSERT_TRUE(within([&] { return b.running(); }, 30s)) << b.log();
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(b.cfg(0x1F4 + 4 * i), i < matching ? ZPR_VT3615_KEYWORD_CONSUMED : ~keyword[i]);
      EXPECT_EQ(b.at("sim_ppc_sprs", 8), matching == 4 ? 0x00500103u : 0u) << "the breakpoint register";
      ASSERT_TRUE(b.stop());
    }
  }
}

TEST(Vt3615Boot, MalformedKeywordSettingStartsNoImage) {
  for (const char* setting : {"1 2 3", "1 2 3 4 5", "1 2 3 123456789", "1 2 3 4x", "1 2 3 0x"}) {
    SCOPED_TRACE(setting);
    std::uint32_t keyword[4];
    EXPECT_EQ(zpr_vt3615_keyword_parse(setting, keyword), -1);
    EXPECT_EQ(keyword[0], ZPR_VT3615_KEYWORD_0);
    Vt3615Board b("m", {"hold = 1"}, {std::string(ZPR_VT3615_KEYWORD_ENV "=") + setting});
    ASSERT_TRUE(b.exited(20s));
    EXPECT_EQ(b.code(), 2);
    EXPECT_NE(b.log().find(ZPR_VT3615_KEYWORD_ENV), std::string::npos) << b.log();
  }
}

TEST(Vt3615Boot, SecondWatchdogInterruptResetsAndTheImageStartsAgain) {
  Vt3615Board b("w", {"restarts = 1"}, {"VT3615_IMAGE=watchdog"});
  ASSERT_TRUE(b.mapped());
  for (std::uint32_t resets = 1; resets <= 2; ++resets) {
    SCOPED_TRACE(resets);
    ASSERT_TRUE(within(
        [&] {
          if (b.cfg(0x7000) >= resets) return true;
          if (b.running()) b.step();
          return false;
        },
        60s))
        << b.log();
    EXPECT_EQ(b.cfg(0x7000), resets);
  }
  ASSERT_TRUE(b.exited(30s)) << b.log();
  EXPECT_EQ(b.code(), 72);
  EXPECT_NE(b.log().find("starting the image again"), std::string::npos);
  EXPECT_EQ(b.cfg(0), unsigned(ZPR_VT3615_BS_FIRMWARE));
}

}  // namespace

TEST(Vt3615Boot, ServedWatchdogRunsUntilTheStrobesStopThenResets) {
  Vt3615Board b("s", {"restarts = 1"}, {"VT3615_IMAGE=wdserve"});
  ASSERT_TRUE(b.mapped());
  std::uint32_t served = 0;
  ASSERT_TRUE(within(
      [&] {
        if (b.cfg(0x7000) >= 1) return true;
        if (b.running()) {
          served = std::max(served, b.at("image_wd_served"));
          b.step();
        }
        return false;
      },
      60s))
      << b.log();
  EXPECT_EQ(served, 10u);
  EXPECT_EQ(b.cfg(0x7000), 1u);
  ASSERT_TRUE(within([&] { return b.running() && b.at("image_wd_was_reset") == 1; }, 30s)) << b.log();
  ASSERT_TRUE(b.stop());
}

// The data block of a registry entry as a host finds it: the chain from the configuration
// block's header, offsets from the block's base; 0 when the entry or its data is missing.
std::uint32_t registryData(const Vt3615Board& b, std::uint32_t id) {
  std::uint32_t offset = b.cfg(0x46C);
  for (int n = 0; offset && n < 256; ++n, offset = b.word(ZPR_VT3615_CFG + offset + 0x20))
    if (b.word(ZPR_VT3615_CFG + offset) == id) {
      const std::uint32_t data = b.word(ZPR_VT3615_CFG + offset + 0x28);
      return data && b.word(ZPR_VT3615_CFG + offset + 0x2C) == 520 ? ZPR_VT3615_CFG + data : 0;
    }
  return 0;
}

TEST(Vt3615Boot, FaultsAreRecordedForTheHostAndEndTheImage) {
  const struct {
    const char* mode;
    std::uint32_t code;
  } rows[] = {{"nullstore", 0x300}, {"zerodiv", 0x701}, {"zerostop", 0x701}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    // Held until mapped: an image that faults at once would otherwise end its board, and
    // take its memory with it, before a busy host had looked.
    Vt3615Board b("x", {"restarts = 0", "hold = 1"}, {std::string("VT3615_IMAGE=") + r.mode});
    ASSERT_TRUE(b.mapped());
    ASSERT_TRUE(within([&] { return b.cfg(0) == ZPR_VT3615_BS_FIRMWARE; }, 20s)) << b.log();
    b.start();
    ASSERT_TRUE(b.exited(30s)) << b.log();
    EXPECT_EQ(b.code(), 1) << b.log();
    EXPECT_EQ(b.cfg(0x244), r.code) << "the exception code";
    const std::uint32_t text = b.symbol("fault"), fault_caller = b.symbol("fault_caller");
    ASSERT_NE(text, 0u);
    if (r.code == 0x300) {
      EXPECT_EQ(b.cfg(0x41C), 0x10u) << "the data address of the null record's field";
      EXPECT_GE(b.cfg(0x410), text) << "the faulting instruction";
      EXPECT_LT(b.cfg(0x410), text + 0x100);
    } else if (std::string(r.mode) == "zerodiv") {
      EXPECT_EQ(b.cfg(0x420), 0u) << "kind 0, zero divide";
      EXPECT_EQ(b.cfg(0x424), 1u) << "its counter";
      EXPECT_EQ(b.at("ExcCounterTable"), 1u);
    } else {
      EXPECT_EQ(b.cfg(0x410), 0u) << "mode stop alone records no address";
      EXPECT_EQ(b.cfg(0x424), 0u);
      EXPECT_EQ(b.at("ExcCounterTable"), 1u) << "but counts";
    }
    const bool recorded = std::string(r.mode) != "zerostop";
    if (recorded) {
      // The dump: rsp in r7 lies on the board's stack.
      EXPECT_GT(b.cfg(0x290 + 7 * 4), b.at("vt3615_stack_bottom"));
      EXPECT_LT(b.cfg(0x290 + 7 * 4), b.at("vt3615_stack_pointer_init"));
    }
    // The backtrace in the exception-handling module's registry entry: the faulting
    // function, then its caller.
    const std::uint32_t block = registryData(b, 0x120D);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(b.word(block + 4), ZPR_VT3615_CFG + 0x290) << "the register dump";
    ASSERT_GE(b.word(block + 36), 2u);
    EXPECT_GE(b.word(block + 296), text) << "the faulting instruction";
    EXPECT_LT(b.word(block + 296), text + 0x100);
    if (recorded) { EXPECT_EQ(b.word(block + 296), b.cfg(0x410)); }
    EXPECT_GE(b.word(block + 300), fault_caller);
    EXPECT_LT(b.word(block + 300), fault_caller + 0x100);
  }
}

// A fault on the way out of the exit would enter the exit again for ever: the board halts
// with the first fault's record and backtrace, and still answers the host's stop.
TEST(Vt3615Boot, SecondFaultOnTheWayOutHaltsWithTheFirstRecordKept) {
  Vt3615Board b("h", {"restarts = 0", "hold = 1"}, {"VT3615_IMAGE=exitfault"});
  ASSERT_TRUE(b.mapped());
  ASSERT_TRUE(within([&] { return b.cfg(0) == ZPR_VT3615_BS_FIRMWARE; }, 20s)) << b.log();
  b.start();
  ASSERT_TRUE(within([&] { return b.at("image_exit_faulting") == 1; }, 30s)) << b.log();
  EXPECT_FALSE(b.exited(0ms)) << "halted, not ended: " << b.log();
  ASSERT_TRUE(b.stop()) << b.log();
  ASSERT_TRUE(b.exited(20s)) << b.log();
  EXPECT_EQ(b.code(), 1) << b.log();
  // The null store's record, not the second fault's.
  const std::uint32_t text = b.symbol("fault");
  ASSERT_NE(text, 0u);
  EXPECT_EQ(b.cfg(0x244), 0x300u);
  EXPECT_EQ(b.cfg(0x41C), 0x10u);
  EXPECT_GE(b.cfg(0x410), text);
  EXPECT_LT(b.cfg(0x410), text + 0x100);
  const std::uint32_t block = registryData(b, 0x120D);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(b.word(block + 296), b.cfg(0x410)) << "the backtrace of the first fault";
}
