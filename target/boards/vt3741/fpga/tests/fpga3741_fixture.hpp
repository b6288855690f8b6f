// FPGA modules in slots 3 and 5 of the unit description (lines 7 and 8, identification
// word 7), their models set afresh per test, the exit taken back, the stepped clock
// advancing on every read so that the driver's timed waits end, messages taken from the
// common message module. The registry is the one the boot firmware stand-in leaves, with
// its entries of each module: 0x311b (user word: module address), 0x311c and 0x311d with
// its 276-byte block, below the board entry 0x1021; each test puts those back to their
// first state.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "background.h"
#include "fpga3741tp1.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "zpr_sim.h"
#include "zpr_sim_fpga3741.h"
#include "zpr_sim_modwin3741.h"

namespace fpga3741_test {

inline int exited = -1;
inline void take_exit(int status) {
  if (exited < 0) exited = status;
}

struct Report {
  int message_class, module, number;
  std::string text;
};
inline std::vector<Report> reports;
inline int capture(int message_class, int, int module, int number, const char *text) {
  reports.push_back({message_class, module, number, text});
  return 1;
}
inline const std::vector<Report> &messages() { return reports; }
inline const Report *find_msg(int number, int cls = -1) {
  for (const auto &m : reports)
    if (m.number == number && (cls < 0 || m.message_class == cls)) return &m;
  return nullptr;
}
inline bool has_text(const std::string &fragment) {
  for (const auto &m : messages())
    if (m.text.find(fragment) != std::string::npos) return true;
  return false;
}

inline std::vector<sim_vt3741_access> accesses() {
  std::vector<sim_vt3741_access> v(4096);
  v.resize(sim_vt3741_access_log(v.data(), 4096));
  return v;
}

inline sim_fpga3741_desc standard_desc() {
  sim_fpga3741_desc d{};
  d.pb_family = 0x12;
  d.pb_revision = 0x0102;
  d.board_rev = 0x0A03;
  d.fw_id = 0x12u << 16 | 0x01u << 8 | 0x02u;
  d.id_high = 0x000001;
  d.id_low = 0x00000002;
  std::strcpy(d.name, "Framework Test");
  return d;
}

// A plain bitstream of ours: the descriptor, the name, then filler up to size bytes.
inline std::vector<uint8_t> make_stream(uint32_t size, const std::string &name, uint32_t id_high, uint32_t id_low,
                                        uint32_t fw_id) {
  std::vector<uint8_t> s(size);
  uint32_t x = 12345;
  for (auto &b : s) b = (uint8_t)((x = x * 1103515245u + 12345u) >> 24) & 0x0F;  // packs well, not trivially
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + k] = (uint8_t)(v >> (24 - 8 * k));
  };
  put32(0, FPGA3741_DESC_MAGIC);
  put32(4, size);
  put32(8, id_high);
  put32(12, id_low);
  put32(16, fw_id);
  for (int k = 20; k < 28; ++k) s[k] = 0;
  s[28] = (uint8_t)(name.size() >> 8), s[29] = (uint8_t)name.size(), s[30] = s[31] = 0;
  std::memcpy(s.data() + 32, name.data(), name.size());
  return s;
}

class FpgaModule : public ::testing::Test {
 protected:
  static constexpr unsigned kSlot = 5, kOther = 3, kLine = 8;
  static void SetUpTestSuite() {
    sim_irq_disable();
    vt3741_clocks_init();
    vtmem_init();
    msg_init();
    msg_echo_set(0);
    vt3741_init_module_address();
    firmware_registry();
  }
  void SetUp() override {
    exited = -1;
    vt3741_exit = take_exit;
    reports.clear();
    msg_debug_hook_set(capture);
    sim_clock_set_read_increment(2000);
    address = vt3741_slot_module_address(kSlot);
    other = vt3741_slot_module_address(kOther);
    std::memset(FpgaTp1InitDone, 0, sizeof FpgaTp1InitDone);
    ASSERT_EQ(sim_fpga3741_set(kSlot, &desc), 0);
    ASSERT_EQ(sim_fpga3741_set(kOther, &desc), 0);
    for (auto *e : {fw[0].module, fw[1].module}) vcm_module_status_set(e, 0);
    for (const auto &f : fw) {
      vcm_version_update(f.version, 0, 0, 0, 0, 0, 0);
      std::memset(vcm_memory_ptr_get(f.memory), 0, FPGA_TP1_RECORD_SIZE);
    }
    mine = fw[1];
    // Entries the driver registers from here on lie after this one.
    marker = vcm_module_register(0x7FFF, nullptr, "test marker", 0, 0, 0, 0, 0, 0, 0, 0);
    sim_vt3741_access_log_clear();
  }
  void TearDown() override {
    vt3741_exit = exit;
    msg_debug_hook_set(nullptr);
  }

  struct Firmware {
    vcm_module_descriptor_struct *module, *version, *memory;
  };
  static inline Firmware fw[2];
  static inline vcm_module_descriptor_struct *board = nullptr;
  // What the boot firmware left, the other module's entries first; and the I/O group
  // entry the driver's own entry goes below.
  static void firmware_registry() {
    board = vcm_module_find(FPGA_TP1_VCM_BOARD, nullptr);
    ASSERT_NE(board, nullptr);
    const vcm_module_descriptor_struct *after = board;
    for (auto &f : fw) {
      f.module = vcm_module_find(FPGA_TP1_VCM_MODULE, after);
      ASSERT_NE(f.module, nullptr);
      f.version = vcm_module_find(FPGA_TP1_VCM_VERSION, f.module);
      f.memory = vcm_module_find(FPGA_TP1_VCM_MEMORY, f.module);
      ASSERT_NE(f.memory, nullptr);
      after = f.memory;
    }
    vcm_module_register(FPGA_TP1_VCM_PARENT, nullptr, "IO", 1, 0, 0, 15, 0, 0, 0, 0);
  }
  // Re-seats the module with another description (the driver's state stays).
  void reseat(const sim_fpga3741_desc &d) { ASSERT_EQ(sim_fpga3741_set(kSlot, &d), 0); }
  sim_fpga3741_state state() {
    sim_fpga3741_state s{};
    EXPECT_EQ(sim_fpga3741_get_state(kSlot, &s), 0);
    return s;
  }
  std::string record_name() { return std::string((const char *)vcm_memory_ptr_get(mine.memory)); }
  std::string record_id() { return std::string((const char *)vcm_memory_ptr_get(mine.memory) + 256); }

  sim_fpga3741_desc desc = standard_desc();
  const uint32_t expected[2] = {0x00000002, 0x000001};
  uint32_t address = 0, other = 0;
  vcm_module_descriptor_struct *marker = nullptr;
  Firmware mine{};
};

}  // namespace fpga3741_test
