// Attached units in a VT3615 test board: the VT6421 model in slot 5 and a Rendix unit's
// firmware on each channel, served after every load the board makes of that channel (as a
// unit process is, by the hand-over). The entries the version registry takes are also
// listed for the test (the link wraps the registration), each case from an empty list;
// exits come back as codes.
#pragma once

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim_rendix.h"
#include "vt3615.h"
#include "vt6421.h"
#include "vt6421_svc.h"
#include "vtrxcu.h"
#include "vtvcm.h"
#include "xpb.h"
#include "zpr_sim.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6421.h"

namespace rxcu {

constexpr unsigned kSlot = 5;
constexpr uint32_t kBase = 0x08000000u | kSlot << 23;
constexpr uint32_t kSlotCode = kSlot * 16;

// An entry the registry took: where it lies, and its parent's identifier (0 at the top).
struct Entry {
  const vcm_module_descriptor_struct* at;
  int32_t id, parent;
  std::string name;
  unsigned major, minor;
  uint32_t user;
};
inline std::deque<Entry> registry;
inline size_t registry_limit = 1000;  // registrations refused beyond it
inline std::jmp_buf exit_jump;
inline int exit_code = -1;
[[noreturn]] inline void exit_hook(int code) {
  exit_code = code;
  std::longjmp(exit_jump, 1);
}

struct Store {
  unsigned channel;
  uint32_t word, value;
};

class Units : public ::testing::Test {
 public:
  void SetUp() override {
    sim_irq_disable();
    vt3615_clocks_init();
    sim_clock_set_read_increment(100000);
    sim_xpb_slot_set(kSlot, VT6421_BOARD_ID, VT6421_TYPE_INDEX);
    ASSERT_EQ(sim_vt6421_attach(kSlot, 0), 0);
    vtrxcu_reset_tables();
    vtrxcu_diag_forget();
    xpb_peripheral_init = 0;
    vt6421_svc_msg_clear();
    vt6421_svc_exit_hook = exit_hook;
    std::memset(vt6421_connection_state, 0, sizeof vt6421_connection_state);
    // The board library's root, as the board initialisation registers it first.
    if (!vcm_module_find(VTRXCU_TORLIB_ID, nullptr))
      vcm_module_register(VTRXCU_TORLIB_ID, nullptr, "Torlib3615", 2, 8, 0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
    registry.clear();
    registry_limit = 1000;
    vt3615_debug = 1;
    desc[0] = desc[1] = sim_rendix_desc{};
    powered[0] = powered[1] = false;
    stores.clear();
    log_stores = false;
    desc[0].topology = desc[1].topology = 0x12;
    desc[0].clock_hz = desc[1].clock_hz = 40000000;
    current = this;
    sim_vt6421_observe(observe, nullptr);
  }
  void TearDown() override {
    sim_vt6421_observe(nullptr, nullptr);
    current = nullptr;
    sim_irq_disable();
    sim_vt6421_detach(kSlot);
    sim_xpb_slot_set(kSlot, SIM_XPB_EMPTY_ID, -1);
    sim_clock_set_read_increment(0);
    vt6421_svc_exit_hook = nullptr;
  }

  // The units as described now (call again after changing a description).
  void power_up() {
    static const sim_ecuslave_ops ops = {unit_read, unit_write};
    for (unsigned c = 0; c < 2; ++c) {
      words[c] = sim_vt6421_words(kSlot, c + 1);
      sim_rendix_init(&unit[c], &ops, const_cast<uint32_t*>(words[c]), &desc[c]);
      powered[c] = true;
      sim_rendix_serve(&unit[c]);
    }
  }

  // Runs f; the exit code it ended with, or -1 when it returned.
  int run(const std::function<void()>& f) {
    exit_code = -1;
    if (setjmp(exit_jump) == 0) f();
    return exit_code;
  }
  int init(VtRxcuHandle** h, unsigned channel = 1, uint16_t topology = 0x12, uint32_t base = kBase) {
    return run([&] { vtrxcu_init(h, base, channel, topology); });
  }
  // A unit initialised and its command list closed around what add queues.
  VtRxcuHandle* ready(unsigned channel = 1, const std::function<void(VtRxcuHandle*)>& add = nullptr) {
    VtRxcuHandle* h = nullptr;
    EXPECT_EQ(init(&h, channel), -1) << last_text();
    if (!h) return nullptr;
    if (add) {
      EXPECT_EQ(run([&] { add(h); }), -1) << last_text();
    }
    EXPECT_EQ(run([&] { vtrxcu_init_cmd_finished(h); }), -1) << last_text();
    return h;
  }

  std::vector<int> numbers() const {
    std::vector<int> n;
    for (unsigned i = 0; i < vt6421_svc_msg_count(); ++i)
      if (const auto* m = vt6421_svc_msg_get(i)) n.push_back(m->number);
    return n;
  }
  bool has(int number) const {
    for (int n : numbers())
      if (n == number) return true;
    return false;
  }
  std::string text_of(int number) const {
    for (unsigned i = 0; i < vt6421_svc_msg_count(); ++i) {
      const auto* m = vt6421_svc_msg_get(i);
      if (m && m->number == number) return m->text;
    }
    return {};
  }
  std::string last_text() const {
    const unsigned n = vt6421_svc_msg_count();
    const auto* m = n ? vt6421_svc_msg_get(n - 1) : nullptr;
    return m ? std::to_string(m->number) + " " + m->text : std::string("(none)");
  }
  // The command words the unit took since the mark.
  std::vector<uint16_t> commands_since(uint32_t mark, unsigned channel = 1) const {
    const sim_rendix& u = unit[channel - 1];
    std::vector<uint16_t> v;
    for (uint32_t k = mark; k < u.cmd_count; ++k) v.push_back(u.cmds[k % SIM_RENDIX_LOG]);
    return v;
  }
  void serve(unsigned channel = 1) { sim_rendix_serve(&unit[channel - 1]); }

  static uint32_t unit_read(void* ctx, uint32_t w) { return static_cast<volatile uint32_t*>(ctx)[w] & 0xFFFFu; }
  static void unit_write(void* ctx, uint32_t w, uint32_t v) {
    if (w != VT6421_LINK_CELL) static_cast<volatile uint32_t*>(ctx)[w] = v & 0xFFFFu;
  }
  static void observe(void*, unsigned slot, unsigned channel, int kind, uint32_t word, uint32_t value) {
    Units* t = current;
    if (slot != kSlot || !t || channel < 1 || channel > 2) return;
    if (kind == 's' && t->log_stores && t->stores.size() < 200000) t->stores.push_back({channel, word, value});
    if (kind == 'l' && t->powered[channel - 1]) sim_rendix_serve(&t->unit[channel - 1]);
  }

  static inline Units* current;
  sim_rendix_desc desc[2] = {};
  sim_rendix unit[2];
  bool powered[2] = {false, false};
  volatile uint32_t* words[2] = {nullptr, nullptr};
  bool log_stores = false;
  std::vector<Store> stores;
};

}  // namespace rxcu

// The registration, listed for the tests (vtrxcu_registry.cpp).
extern "C" vcm_module_descriptor_struct* __wrap_vcm_module_register(int32_t id, vcm_module_descriptor_struct* parent,
                                                                    const char* name, unsigned major, unsigned minor,
                                                                    unsigned sub, unsigned type, unsigned type_number,
                                                                    unsigned patch, uint32_t user, uint32_t kind);
