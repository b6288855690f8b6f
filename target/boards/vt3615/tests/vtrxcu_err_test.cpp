// The messages of the attached units' codes, and the registry tree that a unit's
// information list makes, including lists that are cut short or run past their copy.
#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include "vtrxcu_fixture.hpp"

namespace {

using rxcu::kBase;
using rxcu::Units;

class Codes : public Units {
 protected:
  void SetUp() override {
    Units::SetUp();
    channel.context = kBase;
    channel.channel = 1;
    unit_handle.channel = &channel;
  }
  VtMscHandle channel{};
  VtRxcuHandle unit_handle{};
};

TEST_F(Codes, SlaveCodesFallIntoTheKnownTheGeneralAndTheUnknownList) {
  unsigned known = 0, general = 0;
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    int number = -1;
    const char* text = vtrxcu_slave_error_text(static_cast<uint16_t>(c), &number);
    if (!text) {
      EXPECT_EQ(number, 30989) << std::hex << c;
      continue;
    }
    EXPECT_EQ(number, static_cast<int>(c));
    if (std::string(text) == VTRXCU_SLAVE_GENERAL_TEXT) {
      general++;
    } else {
      known++;
    }
  }
  EXPECT_EQ(known, 83u);  // and 0xFF1E, without a text of its own, with the general one
  EXPECT_EQ(general, 73u);
  struct Row {
    uint16_t code;
    int number;
    const char* text;
  } rows[] = {
      {0xF808, 63496, "(0x50) Slave Init: timeout during check connection"},
      {0xF40A, 0xF40A, "(0x50) Slave Config IM Init: inventory mangament is invalid"},
      {0xF803, 0xF803, "(0x50) Slave Init: illegal inventory managment version found"},
      {0xF714, 0xF714, "(0x50) Slave ADDIO Serial-IO: receiver error"},
      {0xF721, 0xF721, "(0x50) Slave ADDIO Serial-IO: receiver error"},
      {0xFF23, 0xFF23, "(0x50) Slave TPU SENT Receive: write access to receive FIFO failed"},
      {0xFF1E, 0xFF1E, "(0x50) The Rendix slave application generates an error"},
      {0xF301, 62209, "(0x50) The Rendix slave application generates an error"},
      {0xF720, 0xF720, "(0x50) The Rendix slave application generates an error"},
      {0xF81B, 30989, "(0x50) MSC: unknown error code: 0xf81b"},
      {5, 30989, "(0x50) MSC: unknown error code: 0x5"},
      {0xF300, 30989, "(0x50) MSC: unknown error code: 0xf300"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    vt6421_svc_msg_clear();
    vtrxcu_slave_error(&unit_handle, r.code);
    ASSERT_EQ(vt6421_svc_msg_count(), 1u);
    EXPECT_EQ(vt6421_svc_msg_get(0)->number, r.number);
    EXPECT_EQ(std::string(vt6421_svc_msg_get(0)->text), r.text);
    EXPECT_EQ(vt6421_svc_msg_get(0)->kind, VT6421_MSG_ERROR);
  }
}

TEST_F(Codes, ChannelCodesEndTheApplicationAndBootFirmwareCodesOnlyReport) {
  struct Row {
    uint16_t code;
    int number;
    const char* text;
  } channel_rows[] = {
      {2, 30977, "(0x50) MSC: timeout during master slave communication"},
      {13, 30988, "(0x50) MSC: not enough data in slave to master communication FIFO"},
      {0, 30989, "(0x50) MSC: unknown error code: 0x0"},
      {14, 30989, "(0x50) MSC: unknown error code: 0xe"},
  };
  for (const Row& r : channel_rows) {
    SCOPED_TRACE(r.code);
    vt6421_svc_msg_clear();
    EXPECT_EQ(run([&] { vtrxcu_msc_communication_error(0, r.code); }), 1);
    EXPECT_EQ(text_of(r.number), r.text);
  }
  struct BfwRow {
    int16_t code;
    int number, module;
    const char* text;
  } bfw_rows[] = {
      {2, 30770, 5, "(0x50) board: unable to initialize Rendix systems internal flash memory"},
      {3, 30770, 5, "(0x50) board: unable to initialize Rendix systems internal flash memory"},
      {7, 30775, 5, "(0x50) board: Invalid protocol version of burn application for flash programming"},
      {9, 30774, 5, "(0x50) board: CRC check failed for flash bootfirmware"},
      {-1, 0, 0, "Unknown error code: 0xffffffff"},
      {10, 0, 0, "Unknown error code: 0xa"},
  };
  for (const BfwRow& r : bfw_rows) {
    SCOPED_TRACE(r.code);
    vt6421_svc_msg_clear();
    EXPECT_EQ(run([&] { vtrxcu_bfw_error_code(0, r.code); }), -1);
    ASSERT_EQ(vt6421_svc_msg_count(), 1u);
    EXPECT_EQ(vt6421_svc_msg_get(0)->number, r.number);
    EXPECT_EQ(vt6421_svc_msg_get(0)->module, r.module);
    EXPECT_EQ(std::string(vt6421_svc_msg_get(0)->text), r.text);
  }
}

// ---- the registry tree of information lists ---------------------------------------------

class Records : public Units {
 protected:
  // The names of the entries the list made, after a unit start.
  std::vector<std::string> names_for(std::vector<uint16_t> list, int* exit = nullptr) {
    SetUp();
    std::copy(list.begin(), list.end(), desc[0].info);
    desc[0].info_words = static_cast<uint32_t>(list.size());
    power_up();
    VtRxcuHandle* h = nullptr;
    const int rc = init(&h, 1, 0);
    if (exit) *exit = rc;
    std::vector<std::string> v;
    for (const auto& e : rxcu::registry)
      if (e.id != VT6421_VCM_ID && e.id != VTMSC_VCM_ID) v.push_back(e.name);
    TearDown();
    return v;
  }
  static bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
};

const std::vector<uint16_t> kHead = {0x1501, 1, 0x21, 0x1502, 1, 1, 0x150E, 1, 5};
std::vector<uint16_t> with(std::vector<uint16_t> tail) {
  std::vector<uint16_t> v = kHead;
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

TEST_F(Records, EdgeListsGiveTheirEntryNames) {
  struct Row {
    std::vector<uint16_t> tail;
    const char* name;
  } rows[] = {
      {{0x1511, 2, 0x0280, 0xDE80}, "Clock: 42 MHz"},
      {{0x1511, 2, 0x0280, 0xDE80, 0x1507, 2, 0x0105, 0x0A30}, "MPC565 Bfw Version: 1.5a3"},
      {{0x1511, 2, 0x0280, 0xDE80, 0x1507, 2, 0x0105, 0x2F00}, "MPC565 Bfw Version: 1.5.2"},
      {{0x1511, 2, 0x0280, 0xDE80, 0x150F, 3, 2, 3, 4}, "Slot Number: 2, 3, 4"},
      {{0x1511, 2, 0x0280, 0xDE80, 0x1516, 1, 0x0213}, "I/O PLD Version: 2.3"},
      {{0x1512, 2, 0xAAAA, 0xBBBB, 0x1511, 2, 0x0280, 0xDE80}, "Clock: 42 MHz"},  // 0x1512 skipped
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int rc = 0;
    const auto names = names_for(with(r.tail), &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(contains(names, r.name));
  }
}

TEST_F(Records, TheEngineeringTreeNamesTheCustomerAndNamesAreCutAt31) {
  struct Row {
    uint16_t project;
    const char* customer;
    int32_t id;
  } rows[] = {{987, "PE0160987 Customer Support", 0x1522}, {20345, "PE01620345 Customer Support", 0x1521}};
  VTRXCUCustVerMAR = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.project);
    SetUp();
    desc[0].custom_major = 3;
    desc[0].project = r.project;
    desc[0].info_words = sim_rendix_standard_info(desc[0].info, SIM_RENDIX_INFO_WORDS, 0x12, 40000000);
    power_up();
    VtRxcuHandle* h = nullptr;
    ASSERT_EQ(init(&h), -1) << last_text();
    bool customer = false, cut = false, slave_cut = false, engineering = false;
    for (const auto& e : rxcu::registry) {
      customer |= e.id == r.id && std::string(e.name) == r.customer;
      cut |= e.id == 0x1524 && std::string(e.name) == "based on Master Protocol Versio";
      slave_cut |= e.id == 0x1523 && std::string(e.name) == "based on Slave Protocol Version";
      engineering |= e.id == 0x1520 && e.user == VTRXCU_VCM_ENGINEERING && e.major == 2 && e.minor == 3;
    }
    EXPECT_TRUE(customer);
    EXPECT_TRUE(cut);
    EXPECT_TRUE(slave_cut);
    EXPECT_TRUE(engineering);
    TearDown();
  }
  VTRXCUCustVerMAR = 0;
}

TEST_F(Records, AUnitWithoutItsOwnClockIsRejectedEvenAfterAnotherReportedOne) {
  power_up();
  VtRxcuHandle *a = nullptr, *b = nullptr;
  ASSERT_EQ(init(&a, 1), -1) << last_text();
  SetUp();
  desc[1].topology = 0x12;
  desc[1].info_words = sim_rendix_standard_info(desc[1].info, SIM_RENDIX_INFO_WORDS, 0x12, 0);
  desc[0].clock_hz = 40000000;
  power_up();
  VtRxcuClockFreq = 40e6;  // what the other unit left
  EXPECT_EQ(init(&b, 2), 1);
  EXPECT_TRUE(has(30729)) << last_text();
}

// Random lists handed to the walk straight from a section holding exactly their words, the
// last word against a page that cannot be read: the walk stays inside them and either
// accepts the unit or rejects it.
TEST_F(Records, FuzzedSlaveListsStayInsideTheirCopy) {
  std::mt19937 rng(7);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* guarded =
      static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(guarded, MAP_FAILED);
  ASSERT_EQ(mprotect(guarded + page, page, PROT_NONE), 0);
  VtMscHandle channel{};
  channel.context = kBase;
  channel.channel = 1;
  for (int round = 0; round < 400; ++round) {
    rxcu::registry.clear();
    const uint32_t words = 2 + rng() % 40;
    VtMscInfoSection s{};
    s.features = reinterpret_cast<uint16_t*>(guarded + page - words * sizeof(uint16_t));
    s.feature_words = words;
    for (uint32_t k = 0; k < words; ++k) {
      const uint32_t pick = rng() % 8;
      s.features[k] = pick < 4    ? static_cast<uint16_t>(0x1500 + rng() % 0x1C)
                      : pick < 6  ? static_cast<uint16_t>(rng() % 5)
                      : pick == 6 ? 0xFFFF
                                  : static_cast<uint16_t>(rng());
    }
    VtRxcuInfoSecPtr[0] = &s;
    VtRxcuHandle h{};
    h.channel = &channel;
    uint16_t topology = 0;
    const int rc = run([&] { vtrxcu_board_vcm_register(&h, &topology); });
    EXPECT_TRUE(rc == -1 || rc == 1) << rc;
    VtRxcuInfoSecPtr[0] = nullptr;
  }
  munmap(guarded, 2 * page);
}

}  // namespace
