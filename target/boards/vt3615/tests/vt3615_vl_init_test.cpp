// The VT3615's link initialisation, inter-processor interrupt set-up and scanner: without
// the link module nothing is done or said; the link component's version decides; all four
// ports get the reset sequence; the registry entries hang below the library's root; and
// two VT3615s on a fibre find each other by the handshake and keep each other in the
// background pass. Cases that end the application or need a board without the module run in
// a fresh board process.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "init3615.h"
#include "ktest_child.hpp"
#include "link_meet.hpp"
#include "link_pair.hpp"
#include "vt3615.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "vtvl3615.h"
#include "zpr_sim.h"
#include "zpr_sim_link.h"

namespace {

// Memory, the library's root entry and messages, as the board initialisation leaves them.
void boot_registry() {
  sim_irq_disable();
  vt3615_clocks_init();
  vtmem_init();
  vcm_module_register(VT3615_VCM_ROOT, nullptr, "Torlib3615", 2, 8, 0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
  msg_init();
  ts_init(0, 0.0);
}

// The ids of a parent's children, in order.
std::string children(int32_t parent) {
  std::string ids;
  const vcm_module_descriptor_struct* p = vcm_module_find(parent, nullptr);
  if (!p) return "absent";
  for (const vcm_module_descriptor_struct* e = vcm_entry_at(p->first_child); e; e = vcm_entry_at(e->next_sibling))
    ids += std::to_string(e->id) + " ";
  return ids;
}

// The link component's entry is written before the image runs.
void set_component(const char* version) {
  vcm_module_descriptor_struct* e = vcm_module_find(1024, nullptr);
  ASSERT_NE(e, nullptr);
  if (std::strcmp(version, "absent") == 0) {
    e->id = 1025;  // the board has no link component entry
    return;
  }
  unsigned a, b, c;
  ASSERT_EQ(std::sscanf(version, "%u.%u.%u", &a, &b, &c), 3);
  vcm_version_update(e, a, b, c, VCM_TYPE_RELEASE, 0, 0);
}

// Each port's register writes during the initialisation, as "off=value".
std::string port_registers(const sim_link_access* log, unsigned n, unsigned p) {
  std::string line;
  const uint32_t page = SIM_LINK_BASE(p) + SIM_LINK_REGS;
  for (unsigned i = 0; i < n; ++i) {
    if (log[i].addr - page >= 0x100u) continue;
    char item[40];
    std::snprintf(item, sizeof item, " %02x=%x", log[i].addr - page, static_cast<unsigned>(log[i].value));
    line += item;
  }
  return line;
}

void init_with_component(const char* version) {
  boot_registry();
  set_component(version);
  const uint32_t messages_before = msg_ring()->message_counter;
  static sim_link_access log[64];
  sim_link_log_start(log, 64, SIM_LINK_LOG_REGISTERS);
  const int rc = vt3615_vl_init();
  const unsigned n = sim_link_log_stop();
  const vcm_module_descriptor_struct* scanner = vt3615_vl_scanner_init(4376);
  const int ipi = vt3615_ipi_init();
  std::printf("init=%d scanner=%s ipi=%d messages=%u\n", rc, scanner ? "entry" : "null", ipi,
              msg_ring()->message_counter - messages_before);
  for (unsigned p = 0; p < 4; ++p) std::printf("port %u:%s\n", p, port_registers(log, n, p).c_str());
  std::printf("root: %s\n", children(VT3615_VCM_ROOT).c_str());
  std::printf("4376: %s\n", children(4376).c_str());
  for (int32_t id : {1024, 4613, 4618, 4098}) {
    const vcm_module_descriptor_struct* e = vcm_module_find(id, nullptr);
    std::printf("entry %d: %s status=%u\n", id, e ? const_cast<const char*>(e->name) : "-",
                e ? vcm_module_status_get(e) : 99u);
  }
  if (scanner) std::printf("scanner block=%u\n", scanner->data_size);
  std::fflush(stdout);
}

TEST(Vt3615LinkInit, DISABLED_ComponentAbsent) { init_with_component("absent"); }
TEST(Vt3615LinkInit, DISABLED_ComponentTooOld) { init_with_component("1.2.5"); }
TEST(Vt3615LinkInit, DISABLED_ComponentNewEnough) { init_with_component("1.3.0"); }

bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

TEST(Vt3615LinkInit, WithoutTheModuleNothingIsDoneOrSaid) {
  setenv(ZPR_LINK_MODULE_ENV, "none", 1);
  ktest::ChildResult r = ktest::run_disabled_test("Vt3615LinkInit.DISABLED_ComponentTooOld");
  unsetenv(ZPR_LINK_MODULE_ENV);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "init=0 scanner=null ipi=0 messages=0\n")) << r.err;
  for (unsigned p = 0; p < 4; ++p) EXPECT_TRUE(has(r.err, "port " + std::to_string(p) + ":\n")) << r.err;
  EXPECT_TRUE(has(r.err, "4376: absent\n")) << r.err;
  EXPECT_FALSE(has(r.err, "error (")) << r.err;
  EXPECT_FALSE(has(r.err, "info (")) << r.err;
}

TEST(Vt3615LinkInit, TheLinkComponentVersionDecidesAndEveryPortIsReset) {
  const std::string reset = " 24=ffffffff 10=0 00=1c00 00=1e00 00=1a00 00=1e00 00=1c00 00=1800\n";
  struct Row {
    const char* test;
    int exit_code;
    const char* component_status;
  } rows[] = {
      {"ComponentAbsent", 0, "entry 1024: - status=99"},
      {"ComponentTooOld", 1, nullptr},
      {"ComponentNewEnough", 0, "entry 1024: VT592 Link Component status=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.test);
    ktest::ChildResult r = ktest::run_disabled_test(std::string("Vt3615LinkInit.DISABLED_") + row.test);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
    if (!row.component_status) {
      EXPECT_TRUE(has(r.err, "error (5, 111): Torlib3615 2.8 requires at least VT591 version 1.3\n")) << r.err;
      EXPECT_FALSE(has(r.err, "init=")) << r.err;
      continue;
    }
    EXPECT_TRUE(has(r.err, "init=1 scanner=entry ipi=1 messages=0\n")) << r.err;
    for (unsigned p = 0; p < 4; ++p) EXPECT_TRUE(has(r.err, "port " + std::to_string(p) + ":" + reset)) << r.err;
    EXPECT_TRUE(has(r.err, row.component_status)) << r.err;
    EXPECT_TRUE(has(r.err, "4376: 4613 4098 4618 \n")) << r.err;
    EXPECT_TRUE(has(r.err, "entry 4613: Velolink Software status=1\n")) << r.err;
    EXPECT_TRUE(has(r.err, "entry 4618: VT3615 IPI Module status=1\n")) << r.err;
    EXPECT_TRUE(has(r.err, "entry 4098: Velolink Scanner status=1\n")) << r.err;
    EXPECT_TRUE(has(r.err, "scanner block=" + std::to_string(4 * sizeof(vtvl_partner_struct)) + "\n")) << r.err;
    const size_t root = r.err.find("root: ");
    ASSERT_NE(root, std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(root, r.err.find('\n', root) - root).find(" 4376 "), std::string::npos) << r.err;
  }
}

// ---- two VT3615s on a fibre (port 1 to port 2) ------------------------------------------------

using linkpair::within;

// Each side: the initialisation, then the handshake until the partner is known, a one-sided
// scan, then background passes watching each other's alive word and traffic pattern.
void scanner_side(unsigned port, int cpu) {
  boot_registry();
  vt3615_cfg_section->serial_nr = 500u + unsigned(cpu);
  ASSERT_EQ(vt3615_vl_init(), 1);
  ASSERT_NE(vt3615_vl_scanner_init(4376), nullptr);
  ASSERT_TRUE(within([port] { return vt3615_vl_opto_signal_detect(port) == 1; }));
  ASSERT_TRUE(linkpair::meet(port));  // both are initialised

  vtvl_synchronized_init(2, cpu);
  volatile vtvl_partner_struct* host = &vtvl_svc_ptr->host[port];
  ASSERT_TRUE(within([&] { return vt3615_vl_synchronized(port, host) == 1; }));
  EXPECT_EQ(host->serial, 500u + unsigned(1 - cpu));
  EXPECT_EQ(host->cpu, 1 - cpu);
  EXPECT_EQ(host->port, int32_t(port == 1 ? 2 : 1));
  EXPECT_EQ(vt3615_ipi_mask_get(port), 0xE0007FFFu) << "the handshake's mask";
  ASSERT_TRUE(linkpair::meet(port));

  vtvl_partner_struct seen{};
  volatile vtvl_partner_struct* out = &seen;
  ASSERT_TRUE(within([&] { return vt3615_vl_scan(port, out) == 1; }));
  EXPECT_EQ(seen.serial, 500u + unsigned(1 - cpu));
  ASSERT_TRUE(linkpair::meet(port));

  vtvl_scanner_struct* s = vtvl_svc_ptr;
  s->mode[port] = VTVL_SCAN_WATCH;
  s->expected_port[port] = VTVL_ANY;
  vt3615_vl_bg_unsync_time_set(1e6);  // a stepped clock: no alive time-out
  const uint32_t counter = vt3615_cfg_section->bs_hw_check_counter;
  ASSERT_TRUE(within([&] {
    vt3615_vl_background_scan();
    return vt3615_vl_initialized(port) == 1;
  }));
  EXPECT_EQ(s->entry->user_word, 1u) << "a link is up";
  EXPECT_GT(vt3615_cfg_section->bs_hw_check_counter, counter);
  for (unsigned p = 0; p < 4; ++p)
    if (p != port) { EXPECT_EQ(s->state[p], 0) << p; }
  // Meeting points that go on with the passes, so that the partner's alive word keeps
  // moving while it waits for this side's.
  auto scanning_meet = [port](uint32_t step) {
    vt3615_vl_write32(port, 15, 1, step);
    return within([port, step] {
      vt3615_vl_background_scan();
      return vt3615_vl_read32(port, 15, 1) >= step;
    });
  };
  ASSERT_TRUE(scanning_meet(1));
  // The partner's passes have moved its alive word and written its traffic pattern.
  ASSERT_TRUE(within([&] {
    vt3615_vl_background_scan();
    return s->partner_alive[port] > 0;
  }));
  const uint32_t a = vt3615_vl_read32(port, VTVL_SCAN_CHANNEL, 1856),
                 b = vt3615_vl_read32(port, VTVL_SCAN_CHANNEL, 1857);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, 0u);
  ASSERT_TRUE(scanning_meet(2));
  EXPECT_EQ(vt3615_vl_initialized(port), 1) << "the partner stayed alive";
  // Neither side ends (taking its end of the fibre down) while the other may still scan.
  ASSERT_TRUE(linkpair::meet(port));
}

TEST(Launched, DISABLED_ScannerA) { scanner_side(1, 0); }
TEST(Launched, DISABLED_ScannerB) { scanner_side(2, 1); }

TEST(Vt3615LinkInit, TwoVt3615sFindAndKeepEachOther) {
  linkpair::Pair pair(1, 2);
  pair.launcher_args_a = pair.launcher_args_b = {"-p", "restarts = 0"};  // the boot firmware prepares both
  ASSERT_TRUE(pair.start("DISABLED_ScannerA", "DISABLED_ScannerB", {"ZPR_CLOCK=stepped"}));
  pair.wait_both();
  EXPECT_EQ(pair.a().exit_code, 0) << pair.a().out;
  EXPECT_EQ(pair.b().exit_code, 0) << pair.b().out;
  EXPECT_TRUE(has(pair.a().out, "[  PASSED  ] 1 test")) << pair.a().out;
  EXPECT_TRUE(has(pair.b().out, "[  PASSED  ] 1 test")) << pair.b().out;
}

}  // namespace
