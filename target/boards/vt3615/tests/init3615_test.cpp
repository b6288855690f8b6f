// VT3615 board initialisation and exit on a board the boot firmware stand-in prepared:
// the registry as a host walks it, the boot firmware's version check, the two log lines of
// a quiet start, a failed exception-handling set-up, the exit's reports in their order,
// the backtrace block, the flush round and stop, the host reset and the cache preload.
// Cases that end the application run in a fresh board process; a thread there stands in
// for the host, which reads the board once the exit loop has flushed the memory and then
// asks it to stop. The attached units' stop is wrapped so that its call shows among the
// echoed messages; the exception module's set-up so that it fails where a case asks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "init3615.h"
#include "init3615_host.hpp"
#include "ktest_child.hpp"
#include "msg_ring_reader.hpp"
#include "ppcexc.h"
#include "ppcstack.h"
#include "vt3615.h"
#include "vtflash_cmd.h"
#include "vtflrec.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "zpr_sim.h"
#include "zpr_sim_board.h"
#include "zpr_sim_flash.h"

extern "C" void __real_vtrxcu_board_reset(void);
static int units_stopped;
extern "C" void __wrap_vtrxcu_board_reset(void) {
  ++units_stopped;
  const char line[] = "attached units stopped\n";
  ssize_t r = write(2, line, sizeof line - 1);
  (void)r;
  __real_vtrxcu_board_reset();
}

// The exception-handling module's set-up, failing where a child asks for it: its registry
// entry or backtrace block found no room.
extern "C" int __real_ppc_exception_init(void);
extern "C" int __wrap_ppc_exception_init(void) {
  return std::getenv("INIT3615_EXC_FAILS") ? 1 : __real_ppc_exception_init();
}

namespace {

using Reader = ktest::MessageRingReader<ktest::LocalMemory>;
using init3615_host::has;
using init3615_host::host_after_exit;

void firmware_version(uint32_t word, uint32_t word2) {
  vcm_module_descriptor_struct* fw = vcm_module_find(VT3615_VCM_FIRMWARE, nullptr);
  ASSERT_NE(fw, nullptr);
  fw->version_word = word;
  fw->version_word2 = word2;
}

std::string name_of(const vcm_module_descriptor_struct* e) { return std::string(const_cast<const char*>(e->name)); }

// Where the first line holding a appears in out, npos when it does not.
size_t at(const std::string& out, const std::string& a) { return out.find(a); }

// A quiet start with a firmware of the required version: the registry below the root in
// the order of the steps, the root ready last with the required version as its data. A
// child, as every image that initialised ends in the exit handler.
TEST(Init3615, DISABLED_RegistryAndQuietStartChild) {
  sim_irq_disable();
  firmware_version(VT3615_FW_REQUIRED_WORD, VT3615_FW_REQUIRED_WORD2);
  vt3615_debug = 0;
  vt3615_init();
  ASSERT_NE(torlib_version_ptr, nullptr);
  EXPECT_EQ(name_of(torlib_version_ptr), "Torlib3615");
  EXPECT_EQ(torlib_version_ptr->version_word, 0x0208000Fu);
  EXPECT_EQ(torlib_version_ptr->status, 1u);
  EXPECT_EQ(torlib_version_ptr->user_word, 0u);
  const auto* q = static_cast<const uint32_t*>(vcm_memory_ptr_get(torlib_version_ptr));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(torlib_version_ptr->data_size, 8u);
  EXPECT_EQ(q[0], VT3615_FW_REQUIRED_WORD);
  EXPECT_EQ(q[1], VT3615_FW_REQUIRED_WORD2);

  struct Row {
    int32_t id;
    const char* name;
    uint32_t version, status, user;
  } expected[] = {
      {4403, "Malloc Library", 0x0101000F, 1, 1},
      {4369, "Message Module", 0x0104000F, 1, 0},
      {4368, "Time Stamping Module", 0x0104010F, 1, 0},
      {4371, "Host Services Module", 0x0300000F, 1, 0},
      {4378, "Master Command Server Module", 0x0204000F, 1, 0},
      {0x120D, "PPC Exception Handling Module", 0x0103000F, 1, 0},
      {4384, "Memory Management Module", 0x0102000F, 1, 0},
      {4385, "Standard API", 0x010A000F, 1, 0},
      {4372, "XPB Bus Interrupt Module", 0x0301000F, 1, 0},
      {4373, "Master-Slv Communication Module", 0x0103010F, 1, 0},
      {4370, "Sub-Interrupt Handling Module", 0x0102000F, 1, 0},
      {4387, "Flash Administration Module", 0x0203000F, 1, 0},
      {4388, "Non-volatile Data Module", 0x0100030F, 0, 0},
      {4386, "Word Based Sub-Interrupt Module", 0x0102010F, 1, 0},
      {4612, "Flight Recorder", 0x0201010F, 0, 0},
      {4617, "Generic ECU Interface Module", 0x0100030F, 1, 0},
      {4405, "XPB Bus Access Module", 0x0201020F, 1, 0},
      {12288, "I/O Board Modules", 0x0000000F, 0, 6},
      {4377, "Event Logging Module", 0x0201010F, 1, 0},
      {4391, "Multi Client Ringbuffer", 0x0103000F, 1, 0},
  };
  const vcm_module_descriptor_struct* e = vcm_entry_at(torlib_version_ptr->first_child);
  for (const Row& r : expected) {
    SCOPED_TRACE(r.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id, r.id);
    EXPECT_EQ(name_of(e), r.name);
    EXPECT_EQ(e->version_word, r.version);
    EXPECT_EQ(e->status, r.status);
    EXPECT_EQ(e->user_word, r.user);
    e = vcm_entry_at(e->next_sibling);
  }
  EXPECT_EQ(e, nullptr) << "nothing after the ring buffers: " << (e ? e->id : 0);
  // The backtrace block, zeroed but for the program text's limits.
  const vcm_module_descriptor_struct* exc = vcm_module_find(VT3615_VCM_EXCEPTIONS, nullptr);
  ASSERT_NE(exc, nullptr);
  ASSERT_EQ(exc->data_size, PPC_BT_BLOCK_SIZE);
  const auto* block = static_cast<const uint8_t*>(vcm_memory_ptr_get(exc));
  ASSERT_NE(block, nullptr);
  EXPECT_NE(ppc_bt_word(block, 16), 0u);
  EXPECT_GT(ppc_bt_word(block, 20), ppc_bt_word(block, 16));
  EXPECT_EQ(ppc_bt_word(block, PPC_BT_COUNT), 0u);
  EXPECT_EQ(vt3615_isr_host_reset_hook, &vt3615_isr_host_reset);

  // The two log lines, nothing else.
  Reader reader{ktest::LocalMemory{}};
  ASSERT_TRUE(reader.attach());
  const auto got = reader.poll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message_class, MSG_CLASS_LOG);
  EXPECT_EQ(got[0].text, "Application is located in RAM.");
  EXPECT_EQ(got[1].text, "VT3615 serial number: " + std::to_string(vt3615_cfg_section->serial_nr));
  EXPECT_EQ(vt3615_cfg_section->kw_cmd_server_valid, vt3615_keyword()[0]);

  vt3615_debug = 1;
  vt3615_init();
  const auto again = reader.poll();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].text, "vt3615_init(): Only the first of multiple calls was actually performed.");
  vt3615_debug = 0;
  host_after_exit();
}

TEST(Init3615, RegistryAndQuietStart) {
  const ktest::ChildResult c = ktest::run_disabled_test("Init3615.DISABLED_RegistryAndQuietStartChild");
  EXPECT_EQ(c.exit_code, 0) << c.err;
  EXPECT_TRUE(has(c.err, "[  PASSED  ] 1 test.")) << c.err;
}

// Firmware versions in children: {version word, word 2, loader version}.
TEST(Init3615, DISABLED_FirmwareChild) {
  sim_irq_disable();
  const char* v = std::getenv("INIT3615_FW");
  ASSERT_NE(v, nullptr);
  unsigned word, word2, loader;
  ASSERT_EQ(std::sscanf(v, "%x %x %u", &word, &word2, &loader), 3);
  firmware_version(word, word2);
  vt3615_cfg_section->loader_version = loader;
  vt3615_cfg_section->bfw_prog_counter = 77;
  if (std::getenv("INIT3615_SHORT")) {  // a firmware block of two words, more memory behind it
    auto* block = static_cast<uint32_t*>(vcm_cfg_malloc(24));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 6; ++i) block[i] = 0xEEEEEEEEu;
    vcm_memory_ptr_set(vcm_module_find(VT3615_VCM_FIRMWARE, nullptr), block, 8);
  }
  host_after_exit();
  vt3615_init();
  std::fprintf(stderr, "passed\n");
  std::fflush(stderr);
  std::exit(0);  // through the exit handler, which the host then stops
}

ktest::ChildResult run_firmware(const char* setting) {
  setenv("INIT3615_FW", setting, 1);
  ktest::ChildResult r = ktest::run_disabled_test("Init3615.DISABLED_FirmwareChild");
  unsetenv("INIT3615_FW");
  return r;
}

TEST(Init3615, OlderFirmwareEndsTheApplication) {
  struct Row {
    const char* setting;
    int dialog;
  } rows[] = {{"0204000A 00000000 0", 2}, {"0203090F 00000000 0", 2}, {"0203090F 00000000 3", 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.setting);
    const ktest::ChildResult c = run_firmware(r.setting);
    EXPECT_EQ(c.exit_code, 1) << c.err;
    const std::string d = " " + std::to_string(r.dialog) + " ";
    EXPECT_TRUE(has(c.err, "ring 3" + d + "110 Torlib3615 2.8 requires at least VT3615 firmware version 2.4a1.")) << c.err;
    EXPECT_TRUE(has(c.err, "ring 3" + d + "130 Please use Melvor to update the VT3615 firmware.")) << c.err;
    EXPECT_TRUE(has(c.err, "ring 3 2 14 Application terminated.")) << c.err;
    EXPECT_FALSE(has(c.err, "passed")) << c.err;
  }
  // 2.4a1 passes; 1.0.2 without a block gets one: {1, 0, counter, required, required}.
  const ktest::ChildResult ok = run_firmware("0204000A 00010000 0");
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_TRUE(has(ok.err, "passed")) << ok.err;
  const ktest::ChildResult old = run_firmware("0100020F 00000000 0");
  EXPECT_EQ(old.exit_code, 1) << old.err;
  EXPECT_TRUE(has(old.err, "block 20 00000001 00000000 0000004d 0204000a 00010000")) << old.err;
  // A block shorter than five words is not written past its end.
  setenv("INIT3615_SHORT", "1", 1);
  const ktest::ChildResult shorter = run_firmware("0204000A 00010000 0");
  unsetenv("INIT3615_SHORT");
  EXPECT_EQ(shorter.exit_code, 0) << shorter.err;
  EXPECT_TRUE(has(shorter.err, "block 8 eeeeeeee eeeeeeee eeeeeeee eeeeeeee eeeeeeee")) << shorter.err;
}

// The exit after a clobbered stack marker and an exception, or after stack control has
// reported the overflow itself.
TEST(Init3615, DISABLED_ExitChild) {
  sim_irq_disable();
  firmware_version(VT3615_FW_REQUIRED_WORD, VT3615_FW_REQUIRED_WORD2);
  vt3615_init();
  if (std::getenv("INIT3615_CLOBBER")) *reinterpret_cast<volatile uint32_t*>(uintptr_t{vt3615_stack_bottom}) = 0;
  if (std::getenv("INIT3615_REPORTED")) vt3615_stack_ctrl_overflow = 1;
  vt3615_cfg_section->except_flag = 0x700;
  vt3615_cfg_section->exc_addr = 0x40001234;
  host_after_exit();
  std::exit(3);
}

TEST(Init3615, ExitReportsFlushesAndStops) {
  setenv("INIT3615_CLOBBER", "1", 1);
  ktest::ChildResult c = ktest::run_disabled_test("Init3615.DISABLED_ExitChild");
  EXPECT_EQ(c.exit_code, 3) << c.err;
  EXPECT_TRUE(has(c.err, "ring 3 2 20 Stack overflow!")) << c.err;
  EXPECT_TRUE(has(c.err, "ring 2 0 0 An exception(ID=0x0700) occured at address 0x40001234")) << c.err;
  EXPECT_TRUE(has(c.err, "ring 3 2 14 Application terminated.")) << c.err;
  // Flushed only once the whole memory was, a pass per 4 KiB; a busy host may see the
  // passes of the next round too.
  unsigned passes = 0, mem = 0;
  const size_t line = at(c.err, "passes ");
  ASSERT_NE(line, std::string::npos) << c.err;
  ASSERT_EQ(std::sscanf(c.err.c_str() + line, "passes %u mem %u", &passes, &mem), 2) << c.err;
  EXPECT_EQ(mem, 134217728u);
  EXPECT_GE(passes, mem / 4096) << c.err;
  // In the order of the steps: the overflow, the units, the exception, the end.
  const size_t overflow = at(c.err, "error (5, 20): Stack overflow!"), units = at(c.err, "attached units stopped"),
               exception = at(c.err, "warning (5, 0): An exception"), end = at(c.err, "error (5, 14): Application");
  ASSERT_NE(overflow, std::string::npos) << c.err;
  EXPECT_LT(overflow, units) << c.err;
  EXPECT_LT(units, exception) << c.err;
  EXPECT_LT(exception, end) << c.err;
  // The backtrace: the exception recorded without a frame gives its address alone.
  EXPECT_TRUE(has(c.err, "first 40001234 count 1")) << c.err;

  setenv("INIT3615_REPORTED", "1", 1);
  c = ktest::run_disabled_test("Init3615.DISABLED_ExitChild");
  unsetenv("INIT3615_CLOBBER");
  unsetenv("INIT3615_REPORTED");
  EXPECT_EQ(c.exit_code, 3) << c.err;
  EXPECT_FALSE(has(c.err, " 20 Stack overflow!")) << c.err;
  EXPECT_TRUE(has(c.err, "ring 3 2 14 Application terminated.")) << c.err;
}

// Without exception handling the board would end silently on its first fault: the
// initialisation reports that and ends the application before any further step.
TEST(Init3615, DISABLED_ExceptionInitFailsChild) {
  sim_irq_disable();
  firmware_version(VT3615_FW_REQUIRED_WORD, VT3615_FW_REQUIRED_WORD2);
  host_after_exit();
  vt3615_init();
  std::fprintf(stderr, "returned\n");
  std::fflush(stderr);
  std::exit(0);
}

TEST(Init3615, FailedExceptionHandlingEndsTheInitialisation) {
  setenv("INIT3615_EXC_FAILS", "1", 1);
  const ktest::ChildResult c = ktest::run_disabled_test("Init3615.DISABLED_ExceptionInitFailsChild");
  unsetenv("INIT3615_EXC_FAILS");
  EXPECT_EQ(c.exit_code, 1) << c.err;
  EXPECT_TRUE(has(c.err, "error (5, 15): vt3615_init(): Exception handling could not be initialized.")) << c.err;
  EXPECT_TRUE(has(c.err, "ring 3 2 15 vt3615_init(): Exception handling could not be initialized.")) << c.err;
  EXPECT_TRUE(has(c.err, "ring 3 2 14 Application terminated.")) << c.err;
  EXPECT_FALSE(has(c.err, "returned")) << c.err;
}

// An over-temperature stop ends the exit in the power-down: reports and backtrace, then
// no flush and no service, only the halt that the host's stop ends.
TEST(Init3615, DISABLED_PowerDownChild) {
  sim_irq_disable();
  firmware_version(VT3615_FW_REQUIRED_WORD, VT3615_FW_REQUIRED_WORD2);
  vt3615_init();
  vt3615_cfg_section->sc_overtemp_flag = 1;
  std::thread([] {
    const vcm_module_descriptor_struct* exc = vcm_module_find(VT3615_VCM_EXCEPTIONS, nullptr);
    const auto* block = exc ? static_cast<const uint8_t*>(vcm_memory_ptr_get(exc)) : nullptr;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (block && ppc_bt_word(block, PPC_BT_COUNT) == 0 && std::chrono::steady_clock::now() < until) sched_yield();
    // The backtrace is the exit's last step before the power-down; give the flush a chance.
    for (int i = 0; i < 1000; ++i) sched_yield();
    std::fprintf(stderr, "flushed %u passes %u\n", vt3615_cfg_section->data_cache_flushed, vt3615_flush_passes);
    std::fflush(stderr);
    __atomic_store_n(sim_cfg_word(ZPR_CFG_STOP_WORD), ZPR_STOP_REQUEST, __ATOMIC_RELEASE);
    __atomic_add_fetch(&sim_ctl()->doorbell, 1u, __ATOMIC_RELEASE);
    syscall(SYS_futex, &sim_ctl()->doorbell, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }).detach();
  std::exit(0);
}

TEST(Init3615, OverTemperatureEndsInThePowerDown) {
  const ktest::ChildResult c = ktest::run_disabled_test("Init3615.DISABLED_PowerDownChild");
  EXPECT_EQ(c.exit_code, SIM_EXIT_HALTED) << c.err;
  EXPECT_TRUE(has(c.err, "error (5, 14): Application terminated.")) << c.err;
  EXPECT_TRUE(has(c.err, "processor powered down")) << c.err;
  EXPECT_TRUE(has(c.err, "flushed 0 passes 0")) << c.err;
}

// The host reset without a flight recorder, and inside a flash step: both return, the
// units stopped each time; only the second sets the exit flag.
TEST(Init3615, HostResetReturnsWithoutRecorderOrInsideAStep) {
  const int recorder = VtFlRecInitDone;
  units_stopped = 0;
  VtFlRecInitDone = 0;
  VTFlashStateMachineSafe = 1;
  vt3615_isr_host_reset();
  EXPECT_EQ(VTFlashGlobalExitFlag, 0) << "no recorder: nothing of the flash";
  VtFlRecInitDone = 1;
  vt3615_isr_host_reset();
  EXPECT_EQ(VTFlashGlobalExitFlag, 1) << "the step finishes, then the background exits";
  EXPECT_EQ(units_stopped, 2);
  VTFlashGlobalExitFlag = 0;
  VTFlashStateMachineSafe = 0;
  VtFlRecInitDone = recorder;
}

// With a recorder and no step running the flash exit follows and does not return: the
// recorder's partial unit is programmed by it.
TEST(Init3615, DISABLED_HostResetFlashExitChild) {
  sim_irq_disable();
  sim_clock_set_read_increment(sim_tsc_hz() / 1000000u);
  sim_flash_timing(2000000, 20000, 10000);
  static uint16_t demand = 10, count = 0;
  static uint32_t *buffer = nullptr, *indexes = nullptr;
  VTFlashQueueHandle[0] = {0, &demand, &count, &buffer, &indexes};
  VTFlashQueueHandleNum = 1;
  VTFlashGlobalInit = 0;
  VTFlashState = 1;
  vtflash_command_init();
  static uint32_t unit[16];
  for (uint32_t& w : unit) w = 0xFFFFFFFFu;
  unit[0] = 0xAAAA0001u;
  static vtflash_unit_state partial = {SIM_FLASH_BASE + 20 * SIM_FLASH_BLOCK, 0x40, 1, unit, 0};
  VTFlashStateHandlePtr[0] = &partial;
  VTFlashStateHandleNum = 1;
  VtFlRecInitDone = 1;
  std::thread([] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sim_flash_word(20 * SIM_FLASH_BLOCK + 0x40) != 0xAAAA0001u && std::chrono::steady_clock::now() < until)
      sched_yield();
    std::fprintf(stderr, "unit %08x units stopped %d\n", sim_flash_word(20 * SIM_FLASH_BLOCK + 0x40), units_stopped);
    std::fflush(stderr);
    _exit(0);
  }).detach();
  vt3615_isr_host_reset();
  std::fprintf(stderr, "returned\n");
  std::fflush(stderr);
  _exit(0);
}

TEST(Init3615, HostResetWithRecorderRunsTheFlashExit) {
  const ktest::ChildResult c = ktest::run_disabled_test("Init3615.DISABLED_HostResetFlashExitChild");
  EXPECT_EQ(c.exit_code, 0) << c.err;
  EXPECT_TRUE(has(c.err, "unit aaaa0001 units stopped 1")) << c.err;
  EXPECT_FALSE(has(c.err, "returned")) << c.err;
}

// This process never initialised the library: no root, so the exception module's entry is
// refused (the initialisation then ends the application) and nothing is registered.
TEST(Init3615, ExceptionEntryNeedsTheRoot) {
  ASSERT_EQ(vcm_module_find(VT3615_VCM_ROOT, nullptr), nullptr);
  EXPECT_EQ(ppc_exception_init(), 1);
  EXPECT_EQ(vcm_module_find(VT3615_VCM_EXCEPTIONS, nullptr), nullptr);
}

TEST(Init3615, CacheLoadClipsToMemoryAndCache) {
  const uint32_t mem = vt3615_cfg_section->mem_size, cache = vt3615_cfg_section->cache_size;
  ASSERT_GT(cache, 0u);
  struct Row {
    uint32_t start, length, end;
  } rows[] = {
      {mem, 16, mem},                          // beyond the memory: the start
      {mem + 0x1000, 16, mem + 0x1000},        // further beyond
      {0x400000, 0xFFFFFFFFu, 0x400000 + cache},  // at most the cache
      {mem - 8, 64, mem},                      // clipped to the memory's end
      {0x400000, 7, 0x400004},                 // whole words only
      {0x400000, 0, 0x400000},
  };
  for (const Row& r : rows) EXPECT_EQ(vt3615_cache_load(r.start, r.length), r.end) << std::hex << r.start;
}

}  // namespace
