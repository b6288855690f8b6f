// Channel set-up: synchronisation with version negotiation, the feature list, the
// initialisation commands and their verdict, against the slave's side.
#include "vtmsc_fixture.hpp"
#include "vtvcm.h"

namespace {

using msc::Channel;

// Checks how a channel is brought up: the master finds the slave's signature, agrees on a version,
// fetches the feature list, sends initialisation commands and reads the verdict. Each test first
// sets what the simulated slave will answer, then makes a handle and an information section and
// runs synchronize() on them. The order matters, as initialisation commands follow a successful
// synchronisation and large sets fit only after the command list is closed. The firmware test
// needs no synchronisation and fills the section's slave words directly.
class Sync : public Channel {};

TEST_F(Sync, VersionsAreNegotiatedOrWaitedForWithinTenSeconds) {
  struct Row {
    uint16_t major, minor;
    int follow;
    int result;
    uint16_t master_major, master_minor;
  } rows[] = {
      {1, 11, 0, 0, 1, 11},  // equal
      {1, 9, 0, 0, 1, 9},    // an older slave: the master adopts its version
      {2, 0, 1, 0, 1, 11},   // a newer slave that follows the master
      {2, 0, 0, 2, 1, 11},   // one that never does: the master keeps its own and gives up
  };
  // Each clock read moves the time on by this step, so a wait of ten seconds ends after a limited
  // number of polls.
  sim_clock_set_read_increment(20000);  // the ten seconds pass in reasonable time
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.major << "." << r.minor << " follow " << r.follow);
    SetUp();
    sim_clock_set_read_increment(20000);
    slave.version[0][0] = r.major;
    slave.version[0][1] = r.minor;
    slave.follow = r.follow;
    VtMscHandle* h = handle();
    VtMscInfoSection* s = section();
    const double t0 = vt3615_timebase_fltread();
    EXPECT_EQ(synchronize(h, s), r.result);
    EXPECT_EQ(s->version[0][0], r.master_major);
    EXPECT_EQ(s->version[0][1], r.master_minor);
    if (r.result == VTMSC_TIMEOUT) {
      // The lower bound matters as well: giving up early would cut off a slave that is slow to
      // follow.
      EXPECT_GE(vt3615_timebase_fltread() - t0, 10.0);
    } else {
      EXPECT_EQ(slave.state, SIM_ECUSLAVE_INIT);
      // These are the slave's own copies of the master's block, so they show that it read the
      // block before the master cleared it.
      EXPECT_EQ(slave.master_block[17], 256u);
      EXPECT_EQ(slave.master_block[12], 0xAFFEu);
      for (uint32_t k = 0; k < 19; ++k) {
        // The byte offset is halved to index 16-bit words. The 16 bytes skipped are the eight
        // signature words; the 19 words after them must be zero again.
        EXPECT_EQ(words[(VTMSC_UNIT_MASTER_AREA + 16) / 2 + k], 0u) << k;
      }
    }
    TearDown();
  }
}

TEST_F(Sync, AnIncompleteSignatureIsNotAcceptedAndNothingIsWritten) {
  sim_clock_set_read_increment(20000);
  slave.silent = 1;
  uint16_t sig[8];
  vtmsc_signature_words(VTMSC_UNIT_SLAVE_SIGNATURE, sig);
  // Put straight into the memory before logging starts, so the log holds just the master's own
  // accesses.
  for (unsigned k = 0; k < 7; ++k) words[k] = sig[k];  // 7 of 8 words
  log_on = true;
  VtMscHandle* h = handle();
  EXPECT_EQ(synchronize(h, section()), VTMSC_TIMEOUT);
  // Logging covers the handle's creation too. No store may appear until the whole signature
  // matches, since the memory may not yet belong to a running slave.
  for (const msc::Access& a : log) {
    EXPECT_NE(a.kind, 's') << a.word;
  }
}

TEST_F(Sync, InitialisationCommandsArriveInOrderAndTheVerdictIsSigned) {
  slave.version[0][0] = 1;
  slave.version[0][1] = 11;
  slave.feature_count = 3;
  // The verdict is read as a signed 16-bit word: 0xF808 is 63496, and 63496 - 65536 = -2040.
  slave.init_result = 0xF808;
  VtMscHandle* h = handle();
  VtMscInfoSection* s = section();
  ASSERT_EQ(synchronize(h, s), 0);
  ASSERT_NE(s->features, nullptr);
  EXPECT_EQ(s->features[0], 1u);
  EXPECT_EQ(s->features[1], 3u);
  // Two leading words and three features put the last feature at index 4 and the end mark at index
  // 5.
  EXPECT_EQ(s->features[4], 0xF002u);
  EXPECT_EQ(s->features[5], VTMSC_LIST_END);
  // Sets and FIFOs may not reach into the command list while it is open.
  VtMscParamHandle* big = nullptr;
  EXPECT_EQ(vtmsc_param_handle_get(h, &big, VTMSC_NEWEST, VTMSC_TO_SLAVE, VTMSC_FIXED, 4, 1000), VTMSC_NO_DPM_SPACE);
  const uint16_t a[] = {1, 2}, b[] = {7};
  EXPECT_EQ(vtmsc_init_cmd_send(h, 0x11, 2, a), 0);
  EXPECT_EQ(vtmsc_init_cmd_send(h, 0x22, 1, b), 0);
  EXPECT_EQ(vtmsc_init_cmd_send(h, 0x33, 0, nullptr), 0);
  EXPECT_EQ(vtmsc_init_cmd_finished(h), -2040);
  ASSERT_EQ(slave.init_commands, 3u);
  EXPECT_EQ(slave.init_command[0], 0x11u);
  EXPECT_EQ(slave.init_command[1], 0x22u);
  EXPECT_EQ(slave.init_command[2], 0x33u);
  // The result word is cleared once the verdict has been read.
  EXPECT_EQ(cell(VTMSC_UNIT_RESULT), 0u);
  // The request refused above now succeeds, because closing the list gives its memory back to sets
  // and FIFOs.
  EXPECT_EQ(vtmsc_param_handle_get(h, &big, VTMSC_NEWEST, VTMSC_TO_SLAVE, VTMSC_FIXED, 4, 1000), 0);
  // A list that would run off the memory is refused rather than followed.
  uint16_t none[40];
  EXPECT_EQ(vtmsc_init_cmd_send(h, 0x44, 40, none), 0);
  // Moves the cursor to just before the end of the memory. Four parameters alone take 8 of the 10
  // bytes left, so the whole entry cannot fit.
  h->init_cursor = VTMSC_UNIT_MEMORY - 10;
  EXPECT_EQ(vtmsc_init_cmd_send(h, 0x44, 4, none), VTMSC_NO_DPM_SPACE);
}

TEST_F(Sync, FirmwareVersionsPrintAndRegister) {
  VtMscInfoSection* s = section();
  const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  char text[32];
  struct Row {
    uint16_t major, minor, maintenance, kind, tag;
    const char* printed;
    unsigned sub, type, type_number;
  } rows[] = {
      {3, 1, 0, 0, 0, "3.1", 0, 15, 0},
      {3, 1, 7, 2, 2, "3.1.b7", 0, 11, 7},
      {3, 1, 7, 4, 4, "3.1.a7", 0, 10, 7},
      {3, 1, 7, 1, 0, "3.1.7", 7, 15, 0},
  };
  int32_t id = 20000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.printed);
    s->slave[12] = r.major;
    s->slave[13] = r.minor;
    s->slave[14] = r.maintenance;
    s->slave[15] = r.kind;
    s->slave[16] = r.tag;
    EXPECT_EQ(vtmsc_fw_version_print(text, s), 0);
    EXPECT_STREQ(text, r.printed);
    // A new id for each row, so that the lookup finds this row's entry and not an earlier one.
    ASSERT_EQ(vtmsc_fw_register_vcm(s, ++id, "unit firmware", bytes, 0x11, 0x22), 0);
    const vcm_module_descriptor_struct* e = vcm_module_find(id, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->version_sub, r.sub);
    EXPECT_EQ(e->version_type, r.type);
    EXPECT_EQ(e->version_type_number, r.type_number);
    const auto* data = static_cast<const uint32_t*>(vcm_memory_ptr_get(e));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(e->data_size, 20u);
    EXPECT_EQ(data[0], 1u);
    // The first four bytes are packed with the first one highest; the last two each get a 16-bit
    // half of the next word.
    EXPECT_EQ(data[3], 0x01020304u);
    EXPECT_EQ(data[4], 0x00050006u);
    EXPECT_EQ(e->status, 1u);
  }
  s->slave[24] = 4;
  s->slave[25] = 2;
  // With a user version present the print returns 1 instead of 0, and the registration makes two
  // entries: the user firmware and, as its child, the firmware it is based on.
  EXPECT_EQ(vtmsc_fw_version_print(text, s), 1);
  ASSERT_EQ(vtmsc_user_fw_register_vcm(s, 21000, "user firmware", bytes, 0x11, 0x22), 0);
  const vcm_module_descriptor_struct* user = vcm_module_find(21000, nullptr);
  const vcm_module_descriptor_struct* based = vcm_module_find(VTMSC_VCM_BASED_ON, nullptr);
  ASSERT_NE(user, nullptr);
  ASSERT_NE(based, nullptr);
  EXPECT_EQ(user->version_major, 4u);
  ASSERT_NE(vcm_memory_ptr_get(user), nullptr);
  EXPECT_EQ(static_cast<const uint32_t*>(vcm_memory_ptr_get(user))[0], 0u);
  EXPECT_EQ(vcm_entry_at(user->first_child), based);  // below the user firmware
  // Still the major version 3 left in slave[12] by the last row, while the user entry takes its 4
  // from slave[24].
  EXPECT_EQ(based->version_major, 3u);
  EXPECT_EQ(vtmsc_vcm_register(), 0);
  EXPECT_EQ(vcm_module_find(VTMSC_VCM_ID, nullptr)->status, 1u);
}

TEST_F(Sync, AFeatureCountBeyondTheMemoryFailsCleanly) {
  sim_clock_set_read_increment(20000);
  slave.version[0][0] = 1;
  slave.version[0][1] = 11;
  // The versions are equal, so the negotiation passes and the feature list alone can cause the
  // timeout. The list pointer must stay null, so that no caller walks a partial list.
  slave.feature_count = 0x7FFF;
  VtMscHandle* h = handle();
  VtMscInfoSection* s = section();
  EXPECT_EQ(synchronize(h, s), VTMSC_TIMEOUT);
  EXPECT_EQ(s->features, nullptr);
}

}  // namespace
