// CAN module start-up: the DPM write order, registry record and module flag, the time-outs,
// the version table and its texts, clocks per processor type, error reporting.
#include <cstring>

#include "can3741_fixture.hpp"

using namespace can3741_test;

// Starts the module with a filled registry and follows both sides: the order of accesses to the
// shared memory, and what is entered in the registry and the configuration.
TEST_F(CanModule, StartWritesHandshakeInOrderAndRegisters) {
  vcm_module_descriptor_struct *lib = vcm_module_register(4357, nullptr, "board library", 1, 0, 0, 15, 0, 0, 0, 0);
  vcm_module_register(4129, lib, "units", 1, 0, 0, 15, 0, 0, 0, 0);
  // Two entries share number 12561 and differ in their address. Only the second holds the low 25
  // bits of this slot's address.
  vcm_module_register(12561, lib, "other", 1, 0, 0, 15, 0, 0, 0x123456, 0);
  vcm_module_register(12561, lib, "this", 1, 0, 0, 15, 0, 0, address & 0x1FFFFFFu, 0);
  vcm_module_descriptor_struct *rec = vcm_module_register(12548, lib, "record", 1, 0, 0, 15, 0, 0, 0, 5);
  sim_can3741_firmware fw = standard();
  fw.ident = 0xBEEF1234u;
  sim_vt3741_access_log_clear();
  // Cleared beforehand, so that bit 0 found set afterwards was set by this start.
  vt3741_cfg_section->io_module_flag[kSlot] = 0;
  start(fw);
  ASSERT_EQ(exited, -1);
  // Words 26-32 cleared after the start word was read, the start word last of them.
  std::vector<sim_vt3741_access> log(4096);
  log.resize(sim_vt3741_access_log(log.data(), 4096));
  std::vector<uint32_t> cleared;
  bool start_read = false;
  for (const auto &a : log) {
    // The shared memory's words lie four bytes apart. An address below the module's gives a huge
    // unsigned index, which the range check drops.
    const uint32_t w = (a.address - address) / 4;
    if (a.kind == SIM_VT3741_LOG_READ && w == CAN3741_DPM_START && a.value) start_read = true;
    if (start_read && a.kind == SIM_VT3741_LOG_WRITE && w >= 16 && w <= 32) cleared.push_back(w);
    // The start word is stored by the line before, so it ends the list as 16, and later writes are
    // left out.
    if (start_read && w == CAN3741_DPM_START && a.kind == SIM_VT3741_LOG_WRITE) break;
  }
  EXPECT_EQ(cleared, (std::vector<uint32_t>{26, 28, 18, 20, 22, 24, 30, 32, 16}));
  vcm_module_descriptor_struct *e = vcm_module_find(12549, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "VT3741 CAN_Tp1 Module");
  // Version, revision and sub-revision are folded into one number: 190 stands for 1.9.0.
  EXPECT_EQ(e->version_major * 100 + e->version_minor * 10 + e->version_sub, 190);
  EXPECT_EQ(e->status, 1u);
  EXPECT_EQ(rec->data[0], 1u);
  EXPECT_EQ(rec->data[1], address);
  EXPECT_EQ(rec->data[2], 0xBEEF1234u);
  EXPECT_EQ(rec->data[3], 0x0208060Fu);
  EXPECT_EQ(vt3741_cfg_section->io_module_flag[kSlot] & 1u, 1u);
  EXPECT_EQ(sim_can3741_control(kSlot) & 3u, 3u);
  EXPECT_EQ(can_tp1_frequency_get(address), 64000000u);
  // A second start does nothing; with reinit it only sends 67.
  sim_can3741_log_clear(kSlot);
  can_tp1_communication_init(address, 0);
  EXPECT_TRUE(commands().empty());
  can_tp1_communication_init(address, 1);
  auto c = commands();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].header, 0x8000u | 67u);
}

// Each way of not answering must end in a fatal error naming the function that waited, after at
// least its time limit and no more than half a second beyond it.
TEST_F(CanModule, StartTimeoutsAreFatal) {
  struct Case {
    const char *what;
    sim_can3741_firmware fw;
    int number;
    const char *text;
    double bound;
  };
  // Three copies of a working firmware, each with one defect: it never boots, never reports a
  // version, or never clears the go-on word.
  sim_can3741_firmware never = standard(), silent = standard(), stuck = standard();
  never.never_boots = 1;
  silent.version = 0;
  stuck.go_on_stuck = 1;
  const Case cases[] = {
      {"bit 2 never", never, 106, "can_tp1_init(2,..) slave (CAN_Tp1_M1): Not responding.", 0.5},
      {"start word never", silent, 106, "can_tp1_communication_init(2,..) slave (CAN_Tp1_M1): Not responding.", 1.0},
      {"go-on never cleared", stuck, 106, "can_tp1_go_on(2,..) slave (CAN_Tp1_M1): Not responding.", 0.01},
  };
  // An acknowledge error of the firmware stops the start as well.
  sim_can3741_firmware refusing = standard();
  refusing.ack_state = 10;
  // Runs before the table because it ends with a different code, 107, and has no waiting time to
  // measure.
  start(refusing);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(vt3741_last_msg_number, 107);
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    // Without this the driver could take the slot for started, and a second start does nothing.
    can_tp1_slot_forget(address);
    can3741_msg_log_clear();
    exited = -1;
    const double t0 = vt3741_timebase_fltread();
    start(k.fw);
    EXPECT_EQ(exited, 1);
    auto m = messages();
    bool found = false;
    // The text may stand anywhere in the log, so a match in any message is enough.
    for (const auto &x : m) found |= x.number == k.number && std::string(x.text) == k.text;
    EXPECT_TRUE(found) << (m.empty() ? "" : m.front().text);
    // Measured on the stepped clock, which moves with every read, so the limits pass quickly in
    // real time.
    const double waited = vt3741_timebase_fltread() - t0;
    EXPECT_GT(waited, k.bound);
    EXPECT_LT(waited, k.bound + 0.5);
  }
}

// Covers the version word three ways: the bare check, a start with firmware that is too old, and
// the text printed for each kind of firmware.
TEST_F(CanModule, VersionCheckAndTexts) {
  EXPECT_EQ(can_tp1_check_version(2u << 11 | 7u << 7 | 1u), 109);
  // The same old version gives 124 instead of 109 while the loader filler is 4. The value is put
  // back at once, since the section is shared.
  vt3741_cfg_section->loader_filler = 4;
  EXPECT_EQ(can_tp1_check_version(2u << 11 | 7u << 7 | 1u), 124);
  vt3741_cfg_section->loader_filler = 0;
  EXPECT_EQ(can_tp1_check_version(2u << 11 | 8u << 7 | 1u), 0);
  EXPECT_EQ(can_tp1_check_version(1u << 11 | 0u << 7), 0);  // custom or user: any version
  // An old standard firmware stops the start with the required revision.
  start(standard(2, 7));
  EXPECT_EQ(exited, 1);
  auto m = messages();
  ASSERT_GE(m.size(), 3u);
  // Counted from the end, because the start leaves other messages before these; the size check
  // above keeps the indices valid.
  EXPECT_EQ(std::string(m[m.size() - 3].text), "can_tp1_communication_init(2,..) slave (CAN_Tp1_M1):");
  EXPECT_EQ(std::string(m[m.size() - 2].text), "Firmware rev. 2.8 or higher required.");
  // With the loader filler at 4 the dialog preset of errors goes to 0.
  can_tp1_slot_forget(address);
  vt3741_cfg_section->loader_filler = 4;
  exited = -1;
  start(standard(2, 7));
  vt3741_cfg_section->loader_filler = 0;
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(can3741_msg_dialog_preset(3), 0);

  struct Text {
    uint32_t word, part;
    const char *text;
  };
  // The word holds the major number from bit 11, the minor from bit 7, a number from bit 3, a
  // letter in bits 1 and 2, and the standard mark in bit 0. So 2, 9, 3, 2, 1 reads 2.9.a3, while
  // letter value 1 prints b and 0 prints none. Without the standard mark a part number other than
  // 0 means custom firmware, and 0 means user firmware.
  const Text texts[] = {
      {0, 0, "CAN_Tp1_M1: No firmware detected."},
      {2u << 11 | 9u << 7 | 3u << 3 | 2u << 1 | 1u, 0, "CAN_Tp1_M1: Vantor firmware rev. 2.9.a3 detected."},
      {2u << 11 | 9u << 7 | 3u << 3 | 1u << 1, 77, "CAN_Tp1_M1: Custom firmware PN 77 rev. 2.9.b3 detected."},
      {2u << 11 | 9u << 7 | 3u << 3, 0,
       "CAN_Tp1_M1: User firmware 0.0.0 based on Vantor firmware rev. 2.9.3 detected."},
      {2u << 11 | 9u << 7 | 1u, 0, "CAN_Tp1_M1: Vantor firmware rev. 2.9 detected."},
      {2u << 11 | 9u << 7, 77, "CAN_Tp1_M1: Custom firmware PN 77 rev. 2.9 detected."},
      {2u << 11 | 9u << 7, 0, "CAN_Tp1_M1: User firmware 0.0.0 based on Vantor firmware rev. 2.9 detected."},
  };
  for (const auto &t : texts) {
    // The part number is not in the version word; the print function takes it from shared memory,
    // so it must be there first.
    sim_can3741_dpm(kSlot)[CAN3741_DPM_PART] = static_cast<uint16_t>(t.part);
    can3741_msg_log_clear();
    can_tp1_print_version(address, t.word);
    auto v = messages();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].number, 401);
    EXPECT_EQ(std::string(v[0].text), t.text);
  }
}

TEST_F(CanModule, ClocksByProcessorType) {
  struct Case {
    uint16_t cpu, sub;
    int type;
    uint32_t highest;
  };
  // Type and subtype together decide: 2 with 0 is type 2 at 36 MHz, 2 with 1 is type 3 at 64 MHz.
  // An entry of 0 gives type 0, whose highest clock is also 64 MHz.
  const Case cases[] = {{1, 0, 1, 24000000u}, {2, 0, 2, 36000000u}, {2, 1, 3, 64000000u}, {0, 0, 0, 64000000u}};
  for (const auto &k : cases) {
    vt3741_IO_cfg_section[ZPR_VT3741_IO_CPU + kSlot] = k.cpu;
    vt3741_IO_cfg_section[ZPR_VT3741_IO_SUBTYPE + kSlot] = k.sub;
    EXPECT_EQ(can_tp1_get_processor_type(address), k.type);
    EXPECT_EQ(can_tp1_max_frequency_get(address), k.highest);
    EXPECT_EQ(can_tp1_is_frequency_supported(address, 36000000u), k.highest >= 36000000u);
    EXPECT_EQ(can_tp1_is_frequency_supported(address, 64000000u), k.highest == 64000000u);
    EXPECT_EQ(can_tp1_is_frequency_supported(address, 12000000u), 0);
  }
  vt3741_IO_cfg_section[ZPR_VT3741_IO_CPU + kSlot] = 2;
  vt3741_IO_cfg_section[ZPR_VT3741_IO_SUBTYPE + kSlot] = 1;
  // A clock chosen before the start is used by it. Once the module runs, the same call is refused
  // with 157, which is returned and not fatal.
  EXPECT_EQ(can_tp1_set_frequency(address, 36000000u), 0);
  start(standard());
  EXPECT_EQ(can_tp1_frequency_get(address), 36000000u);
  EXPECT_EQ(can_tp1_set_frequency(address, 64000000u), 157);
  EXPECT_EQ(exited, -1);
  EXPECT_EQ(can_tp1_firmware_select(address, 1), 0);
  // Unlike can_tp1_set_frequency, this call turns the refusal into a fatal exit.
  can_tp1_frequency_select(address, 36000000u);
  EXPECT_EQ(exited, 1);
  vt3741_IO_cfg_section[ZPR_VT3741_IO_SUBTYPE + kSlot] = 1;
}

// Feeds codes straight to the handler, without a started module, and compares the first message of
// each.
TEST_F(CanModule, ErrorTable) {
  struct Case {
    int code, number;
    bool fatal;
    const char *text;
  };
  // Two codes are reported under another number: 7 as 106 and 124 as 109. Codes 153 to 155 leave
  // the program running, the others exit. Slot 2 appears as place 3 where the text counts from
  // one.
  const Case cases[] = {
      {152, 152, true, "can_tp1_channel_start(2,..) canCh (CAN_Tp1_M1): The CAN channel wasn't initialized."},
      {4, 4, true, "f(2,..) queue (CAN_Tp1_M1): Master to slave overflow."},
      {7, 106, true, "f(2,..) slave (CAN_Tp1_M1): Not responding."},
      {100, 100, true, "f(2,..) slave: No Can_Tp1 on module place 3."},
      {110, 110, true, "f(2,..) slave: No 3. CAN_TP1 module available."},
      {124, 109, true, "f(2,..) slave (CAN_Tp1_M1):"},
      {153, 153, false, "f(2,..) TX queue (CAN_Tp1_M1): Not initialized!"},
      {154, 154, false, "f(2,..) CAN_Tp1_M1: TX message is not registered!"},
      {155, 155, false, "f(2,..) CAN_Tp1_M1: Not a TX message!"},
      {201, 201, true, "f(2,..)  (CAN_Tp1_M1): Time value too low!"},
      {77, 77, true, "f(2,..) Unknown error!"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.code);
    // Set back for each row, or the status of an earlier fatal code would hide that a later one
    // does not exit.
    exited = -1;
    can3741_msg_log_clear();
    const char *name = k.code == 152 ? "can_tp1_channel_start" : "f";
    can_tp1_error_handler(2, k.code, name);
    EXPECT_EQ(exited, k.fatal ? 1 : -1);
    auto m = messages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0].number, k.number);
    EXPECT_EQ(m[0].module, 16);
    EXPECT_EQ(std::string(m[0].text), k.text);
  }
  // A function name with conversions in it is printed as it is.
  can3741_msg_log_clear();
  can_tp1_error_handler(2, 154, "%s%n");
  EXPECT_EQ(std::string(messages()[0].text), "%s%n(2,..) CAN_Tp1_M1: TX message is not registered!");
  // An unfitted table entry (its own index) names the missing module, not slot 0.
  exited = -1;
  can3741_msg_log_clear();
  can_tp1_communication_init(5, 0);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(std::string(messages()[0].text), "can_tp1_communication_init(5,..) slave: No 6. CAN_TP1 module available.");
}
