// Bring-up of the FPGA module, its error watch, autoboot, reset and interrupt sources.
#include <cstdlib>
#include <functional>

#include "fpga3741_fixture.hpp"
#include "vtsint.h"

using namespace fpga3741_test;

namespace {

// Follows the sibling chain from the parent's first child, resolving each link with vcm_entry_at
// until that gives null; a parent without children yields false. The parent is dereferenced at
// once, so it has to be an entry that was really found.
bool is_child(const vcm_module_descriptor_struct *parent, const vcm_module_descriptor_struct *e) {
  for (auto *c = vcm_entry_at(parent->first_child); c; c = vcm_entry_at(c->next_sibling))
    if (c == e) return true;
  return false;
}

}  // namespace

TEST_F(FpgaModule, InitRegistersAndRunsOnce) {
  const int hooks = torlib_background_hook_count();
  // Read before the first init, because the flag is shared by the modules and an earlier test in
  // the same process may have set it; the hook count expected below depends on which case holds.
  const bool first = fpga_tp1_periodic_error_detect_init == 0;
  fpga_tp1_init(address, expected);
  ASSERT_EQ(exited, -1);
  EXPECT_EQ(FpgaTp1InitDone[kSlot], 1);
  const vcm_module_descriptor_struct *e = vcm_module_find(FPGA_TP1_VCM_ID, marker);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(is_child(vcm_module_find(FPGA_TP1_VCM_PARENT, nullptr), e));
  // The 22 bytes are the 21 characters and the terminating zero, so a name that merely starts this
  // way fails too.
  EXPECT_EQ(std::memcmp((const char *)e->name, "FPGA Type \xA2 Module \xE6 ", 22), 0);
  EXPECT_EQ(e->user_word, address + 1);
  EXPECT_EQ(e->status, 1u);
  EXPECT_EQ(e->version_major, 1);
  EXPECT_EQ(e->version_minor, 1);
  EXPECT_EQ(e->version_type, 15);
  // The first initialisation in the system adds the error watch, later ones do not.
  EXPECT_EQ(torlib_background_hook_count(), hooks + (first ? 1 : 0));
  EXPECT_EQ(fpga_tp1_periodic_error_detect_init, 1u);
  const VtIntDescriptor *d = vt3741_get_int_descriptor_ptr(kLine);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->receiver, nullptr);

  // With the log emptied here, whatever it holds afterwards comes from the second call. Finding it
  // empty shows that the repeated call returned before it touched the module.
  sim_vt3741_access_log_clear();
  fpga_tp1_init(address, expected);
  EXPECT_TRUE(accesses().empty());
  EXPECT_EQ(vcm_module_find(FPGA_TP1_VCM_ID, e), nullptr);
  // A second module adds no second error watch.
  fpga_tp1_init(other, expected);
  EXPECT_EQ(exited, -1);
  EXPECT_EQ(torlib_background_hook_count(), hooks + (first ? 1 : 0));
}

TEST_F(FpgaModule, InitFailures) {
  // A null change leaves the standard description as it is. expect_low is the low word of the
  // application ID handed to init; number and text pick out the report that has to accompany the
  // exit.
  struct Case {
    const char *what;
    std::function<void(sim_fpga3741_desc &)> change;
    int at; /* 0: this module, 1: a small table index, 2: a slot with no FPGA module */
    uint32_t expect_low;
    int number;
    const char *text;
  };
  const Case cases[] = {
      {"invalid address", nullptr, 1, 2, 0, "ModuleAddr invalid!"},
      {"wrong type", nullptr, 2, 2, 0, "FPGA TP1 MODULE NOT FOUND!"},
      {"no application", [](auto &d) { d.id_high = d.id_low = 0, d.name[0] = 0; }, 0, 2, 302,
       "fpga_tp1_init (Module 2): No FPGA application loaded."},
      {"never configured", [](auto &d) { d.never_ready = 1; }, 0, 2, 301,
       "fpga_tp1_program (Module 2): FPGA module type 1 is not responding! Hardware reset failed."},
      {"over-current", [](auto &d) { d.voltage = 0x30; }, 0, 2, 336, "Fatal hardware error"},
      {"rail out of range", [](auto &d) { d.voltage = 0x04; }, 0, 2, 336, "Fatal hardware error"},
      {"test interface", [](auto &d) { d.test_if = 1; }, 0, 2, 336, "Fatal hardware error"},
      {"family", [](auto &d) { d.pb_family = 0x13; }, 0, 2, 304,
       "Piggy-back family 0x13 is not matching FPGA module type 1 FPGA framework family 0x12!"},
      {"revision", [](auto &d) { d.pb_revision = 0x0202; }, 0, 2, 305,
       "Piggy-back revision 0x02 is not matching FPGA module type 1 FPGA framework revision 0x01!"},
      {"application id", nullptr, 0, 3, 306,
       "FPGA application ID 0x0000000100000003 expected by processor application does not match ID "
       "0x0000000100000002 of running FPGA application!"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // GoogleTest runs SetUp once per test, so each case calls it again; otherwise the exit status
    // and reports of the previous case would still be there and could satisfy the checks.
    SetUp();
    sim_fpga3741_desc d = standard_desc();
    if (c.change) c.change(d);
    reseat(d);
    // The slot an unfitted entry's index names is already up: the address is refused anyway.
    FpgaTp1InitDone[0] = 1;
    // Cleared after the reseat, so that the log shows what init itself accesses; the last check of
    // the loop relies on this.
    sim_vt3741_access_log_clear();
    const uint32_t at = c.at == 0 ? address : c.at == 1 ? 1u : vt3741_slot_module_address(4);
    // Low word first: the last case passes {3, 1}, which is 0x0000000100000003, against the
    // running 0x0000000100000002. The other cases pass the matching 2, so the ID is not what stops
    // them.
    const uint32_t id[2] = {c.expect_low, 0x000001};
    fpga_tp1_init(at, id);
    EXPECT_EQ(exited, 1);
    const Report *m = find_msg(c.number, 3);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->text.find(c.text), std::string::npos) << m->text;
    EXPECT_EQ(FpgaTp1InitDone[kSlot], 0);
    // Both bad addresses have to be refused before the first bus access, since no FPGA module
    // answers there.
    if (c.at != 0) { EXPECT_TRUE(accesses().empty()); }
  }
}

// The wait for configuration done is 1 s of the board's clock (ns ticks): a module that never gets
// there is refused neither before it nor long after it.
TEST_F(FpgaModule, ConfigurationWaitEndsAfterOneSecondOfBoardTime) {
  static uint64_t exit_ns;
  // A lambda without captures can use the variable only if it is static, and a static keeps its
  // value when the test is repeated, hence the explicit reset.
  exit_ns = 0;
  vt3741_exit = [](int status) {
    // Keeps the first exit alone. The handler returns to its caller, so a later exit call must not
    // move the recorded time.
    if (exited < 0) exited = status, exit_ns = sim_tsc_read();
  };
  desc.never_ready = 1;
  reseat(desc);
  const uint64_t start_ns = sim_tsc_read();
  fpga_tp1_init(address, expected);
  ASSERT_EQ(exited, 1);
  ASSERT_NE(find_msg(301, 3), nullptr);
  const uint64_t waited_ns = exit_ns - start_ns;
  EXPECT_GE(waited_ns, 1000000000u);
  EXPECT_LE(waited_ns, 1001000000u);  // a few polls past the bound at most
}

TEST_F(FpgaModule, CrcErrorAloneInforms) {
  // This error bit is reported as text but does not stop init: the slot is still marked done. The
  // voltage and test interface faults in InitFailures end in an exit instead.
  desc.crc_error = 1;
  reseat(desc);
  fpga_tp1_init(address, expected);
  EXPECT_EQ(exited, -1);
  EXPECT_EQ(FpgaTp1InitDone[kSlot], 1);
  EXPECT_TRUE(has_text("FPGA_TP1 firmware error(s) 0x1 detected!"));
  EXPECT_TRUE(has_text("FPGA_TP1 firmware error 0x1! CRC-Error while programming FPGA."));
  EXPECT_EQ(find_msg(0, 3), nullptr);
}

TEST_F(FpgaModule, ErrorWatchActsEveryThousandthCall) {
  fpga_tp1_init(address, expected);
  ASSERT_EQ(exited, -1);
  while (fpga_tp1_error_watch_calls() != 0) fpga_tp1_evaluate_onboard_errors();
  // The fault goes in after the loop above has brought the call counter back to 0 on a healthy
  // module; from there exactly 999 quiet calls precede the one that checks.
  desc.voltage = 0x0C;
  reseat(desc);
  reports.clear();
  sim_vt3741_access_log_clear();
  // The second round shows that the count starts afresh after a check and that the watch goes on
  // reporting a fault that persists.
  for (int round = 0; round < 2; ++round) {
    for (int k = 1; k < 1000; ++k) torlib_background_hook_process();
    EXPECT_EQ(exited, -1);
    EXPECT_TRUE(accesses().empty());
    torlib_background_hook_process();
    EXPECT_EQ(exited, 1);
    EXPECT_TRUE(has_text("ERRORSTATE: 4"));
    EXPECT_TRUE(has_text("Incorrect voltage on PB module. 0xC"));
    const Report *m = find_msg(307, 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text,
              "fpga_tp1_evaluate_onboard_errors: Fatal hardware error on the FPGA module type 1! See logfile for "
              "details.");
    // Exit status, reports and access log are put back by hand, because the next round again
    // expects 999 calls without a trace.
    exited = -1;
    reports.clear();
    sim_vt3741_access_log_clear();
  }
}

TEST_F(FpgaModule, InterruptSourcesKeepTheGlobalEnableUntilTheLast) {
  fpga_tp1_enable_int(address, 0x5);
  sim_fpga3741_state s = state();
  EXPECT_EQ(s.int_enable, 1u);
  // Source bits and mask bits differ: 0x5 gives 0x22, and taking away source 0x1 leaves 0x20. So
  // source 0x1 stands for mask bit 0x02 and source 0x4 for 0x20.
  EXPECT_EQ(s.int_mask, 0x22u);
  fpga_tp1_disable_int(address, 0x1);
  s = state();
  EXPECT_EQ(s.int_enable, 1u);
  EXPECT_EQ(s.int_mask, 0x20u);
  sim_vt3741_access_log_clear();
  fpga_tp1_disable_int(address, 0x4);
  s = state();
  EXPECT_EQ(s.int_enable, 0u);
  EXPECT_EQ(s.int_mask, 0u);
  // Mask low half, high half, then the global enable written 0.
  std::vector<uint32_t> writes;
  for (const auto &a : accesses())
    if (a.kind == SIM_VT3741_LOG_WRITE) writes.push_back(a.address - address);
  // Each 32-bit register takes two writes, the second 8 bytes further on. The order is part of the
  // check: the mask is cleared before the global enable goes off.
  const std::vector<uint32_t> want = {FPGA3741_INT_MASK, FPGA3741_INT_MASK + 8, FPGA3741_INT_ENABLE,
                                      FPGA3741_INT_ENABLE + 8};
  EXPECT_EQ(writes, want);
}

TEST_F(FpgaModule, AutobootAndItsPollLimit) {
  fpga_tp1_enable_autoboot(address);
  EXPECT_EQ(state().autoboot, FPGA3741_AUTOBOOT_ON);
  fpga_tp1_disable_autoboot(address);
  EXPECT_EQ(state().autoboot, FPGA3741_AUTOBOOT_OFF);
  EXPECT_EQ(exited, -1);
  // A control register that never follows the request makes the polling run into its limit, which
  // has to end in an exit rather than an endless loop.
  desc.ctrl_stuck = 1;
  reseat(desc);
  fpga_tp1_enable_autoboot(address);
  EXPECT_EQ(exited, 1);
  const Report *m = find_msg(307, 3);
  ASSERT_NE(m, nullptr);
  // The error watch reports under number 307 as well; the function name in the text tells the two
  // apart.
  EXPECT_EQ(m->text,
            "fpga_tp1_enable_autoboot: Fatal hardware error on the FPGA module type 1! See logfile for details.");
}

TEST_F(FpgaModule, IdentitiesAndReset) {
  uint32_t a, b, c;
  fpga_tp1_get_board_rev(address, &a, &b);
  EXPECT_EQ(a, 3u);
  EXPECT_EQ(b, 0x0Au);
  fpga_tp1_get_fw_id(address, &a, &b, &c);
  EXPECT_EQ(a, 0x12u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(c, 2u);
  fpga_tp1_get_pb_id(address, &a, &b, &c);
  EXPECT_EQ(a, 0x12u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(c, 2u);
  uint32_t id[2];
  fpga_tp1_get_appl_id(address, id);
  EXPECT_EQ(id[0], 2u);
  EXPECT_EQ(id[1], 1u);
  char text[256];
  // Filled with non-zero bytes so that the string comparison succeeds only if the call writes the
  // terminating zero itself.
  std::memset(text, 'x', sizeof text);
  fpga_tp1_get_appl_id_string(address, text);
  EXPECT_STREQ(text, "Framework Test");
  EXPECT_EQ(fpga_tp1_pending_int(address), 0);

  uint32_t t0[2], t1[2];
  vt3741_timebase_read(t0);
  fpga_tp1_rst(address);
  vt3741_timebase_read(t1);
  // Word 1 is the high half of the time base. Joining the halves to 64 bits before subtracting
  // keeps the difference right when the low word carries over during the reset.
  const double took = (double)(((uint64_t)t1[1] << 32 | t1[0]) - ((uint64_t)t0[1] << 32 | t0[0])) * vt3741_decr_prd;
  EXPECT_GE(took, 1.0);
  EXPECT_EQ(state().status & FPGA3741_ST_CONFIG_MODE, (uint32_t)FPGA3741_ST_CONFIG_MODE);
  EXPECT_EQ(state().resets, 1u);
}

TEST_F(FpgaModule, SubInterruptsAreSetBitsClearedByWritingThemBack) {
  fpga_tp1_init(address, expected);
  ASSERT_EQ(exited, -1);
  // Init has to come first, as it hangs the receiver on the descriptor of this interrupt line.
  auto *r = static_cast<vtsint_receiver_struct *>(vt3741_get_int_descriptor_ptr(kLine)->receiver);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->count, 8u);
  EXPECT_EQ(vtsint_decode(r), -1);
  // 0x84 is bits 2 and 7. Acknowledging takes the flags over into the receiver, then each decode
  // hands out one number, lowest first, and -1 once none is left.
  sim_fpga3741_set_flags(kSlot, 0x84);
  vtsint_acknowledge(r);
  EXPECT_EQ(vtsint_decode(r), 2);
  EXPECT_EQ(vtsint_decode(r), 7);
  EXPECT_EQ(vtsint_decode(r), -1);
  uint16_t flags = sim_reg_read16(address + FPGA3741_SINT_FLAGS);
  EXPECT_EQ(flags, 0u);
}

// A module's model is hardware: its 2 MiB of module flash and its state are not the unit's
// memory. A unit full of FPGA modules gets a model in every slot, and the board program's
// heap keeps its room for a large block.
TEST_F(FpgaModule, ModelsOfAFullUnitLeaveTheBoardHeapAlone) {
  std::vector<unsigned> seated;
  for (unsigned slot = 0; slot < SIM_VT3741_SLOTS; ++slot) {
    // These two slots belong to the fixture; leaving them out here also keeps them out of the
    // removal at the end.
    if (slot == kSlot || slot == kOther) continue;
    EXPECT_EQ(sim_fpga3741_set(slot, &desc), 0) << "slot " << slot;
    seated.push_back(slot);
  }
  void *block = std::malloc(4u << 20);
  EXPECT_NE(block, nullptr);
  std::free(block);
  for (unsigned slot : seated) sim_fpga3741_remove(slot);
}
