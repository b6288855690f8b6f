// VT3615 board initialisation and exit on a board the boot firmware stand-in prepared:
// the registry as a host walks it, the boot firmware's version check, the two log lines of
// a quiet start, and the exit's reports, flush round and stop. Cases that end the
// application run in a fresh board process; a thread there stands in for the host, which
// reads the board once the exit loop has flushed the memory and then asks it to stop.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "init3615.h"
#include "ktest_child.hpp"
#include "msg_ring_reader.hpp"
#include "ppcstack.h"
#include "vt3615.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "zpr_board_abi.h"
#include "zpr_sim.h"

namespace {

using Reader = ktest::MessageRingReader<ktest::LocalMemory>;

void firmware_version(uint32_t word, uint32_t word2) {
  vcm_module_descriptor_struct* fw = vcm_module_find(VT3615_VCM_FIRMWARE, nullptr);
  ASSERT_NE(fw, nullptr);
  fw->version_word = word;
  fw->version_word2 = word2;
}

std::string name_of(const vcm_module_descriptor_struct* e) { return std::string(const_cast<const char*>(e->name)); }

// The host: once the exit loop has flushed the memory, print what it reads, then stop.
void host_after_exit() {
  std::thread([] {
    while (__atomic_load_n(&vt3615_cfg_section->data_cache_flushed, __ATOMIC_ACQUIRE) != 1) sched_yield();
    Reader reader{ktest::LocalMemory{}};
    if (reader.attach())
      for (const ktest::RingMessage& m : reader.poll())
        std::fprintf(stderr, "ring %d %d %d %s\n", m.message_class, m.dialog, m.number, m.text.c_str());
    std::fprintf(stderr, "passes %u mem %u\n", vt3615_flush_passes, vt3615_cfg_section->mem_size);
    if (vcm_module_descriptor_struct* fw = vcm_module_find(VT3615_VCM_FIRMWARE, nullptr))
      if (const auto* r = static_cast<const uint32_t*>(vcm_memory_ptr_get(fw)))
        std::fprintf(stderr, "block %u %08x %08x %08x %08x %08x\n", fw->data_size, r[0], r[1], r[2], r[3], r[4]);
    std::fflush(stderr);
    __atomic_store_n(sim_cfg_word(ZPR_CFG_STOP_WORD), ZPR_STOP_REQUEST, __ATOMIC_RELEASE);
    __atomic_add_fetch(&sim_ctl()->doorbell, 1u, __ATOMIC_RELEASE);  // as the host rings it
    syscall(SYS_futex, &sim_ctl()->doorbell, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }).detach();
}

bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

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
      {4369, "Message Module", 0x0104000F, 1, 0},
      {4368, "Time Stamping Module", 0x0104010F, 1, 0},
      {4384, "Memory Management Module", 0x0102000F, 1, 0},
      {4385, "Standard API", 0x010A000F, 1, 0},
      {4370, "Sub-Interrupt Handling Module", 0x0102000F, 1, 0},
      {4386, "Word Based Sub-Interrupt Module", 0x0102010F, 1, 0},
      {4617, "Generic ECU Interface Module", 0x0100030F, 1, 0},
      {12288, "I/O Board Modules", 0x0000000F, 0, 6},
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
  EXPECT_TRUE(has(c.err, "passes 32768 mem 134217728")) << c.err;  // mem_size / 4 KiB

  setenv("INIT3615_REPORTED", "1", 1);
  c = ktest::run_disabled_test("Init3615.DISABLED_ExitChild");
  unsetenv("INIT3615_CLOBBER");
  unsetenv("INIT3615_REPORTED");
  EXPECT_EQ(c.exit_code, 3) << c.err;
  EXPECT_FALSE(has(c.err, " 20 Stack overflow!")) << c.err;
  EXPECT_TRUE(has(c.err, "ring 3 2 14 Application terminated.")) << c.err;
}

}  // namespace
