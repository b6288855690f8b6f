// The messages of the attached units' codes, and the registry tree that a unit's
// information list makes, including lists that are cut short or run past their copy.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <random>

#include "vtrxcu_fixture.hpp"

namespace {

using rxcu::kBase;
using rxcu::Units;

// Gives the message functions the least they need: a unit handle that points to a channel handle
// with a board address and channel number. Both are members of the fixture, so the pointer stays
// valid for the whole test.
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

// Walks the full 16-bit range to pin down the size of both lists, then checks number and text for
// samples from each. Codes with a text keep their own value as message number, so 0xF808 is
// reported as 63496 and 0xF301 as 62209. Codes without one share 30989 and appear in hex in the
// text.
TEST_F(Codes, SlaveCodesFallIntoTheKnownTheGeneralAndTheUnknownList) {
  unsigned known = 0, general = 0;
  // The counter is wider than the code on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
  // the loop would not end.
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    // Starts at a value no code can have, so a lookup that leaves the number unset is noticed.
    int number = -1;
    const char* text = vtrxcu_slave_error_text(static_cast<uint16_t>(c), &number);
    if (!text) {
      EXPECT_EQ(number, 30989) << std::hex << c;
      continue;
    }
    EXPECT_EQ(number, static_cast<int>(c));
    // Compared by content, not by pointer, so it does not matter whether the lookup returns the
    // same string object as the macro.
    if (std::string(text) == VTRXCU_SLAVE_GENERAL_TEXT) {
      general++;
    } else {
      known++;
    }
  }
  EXPECT_EQ(known, 83u);  // and 0xFF1E, without a text of its own, with the general one
  // 83 + 73 = 156 codes have a text, which leaves 65380 of the 65536 values for the unknown-code
  // message.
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
    // The list is emptied before each call because the next check demands exactly one message, and
    // the later ones read index 0.
    vt6421_svc_msg_clear();
    vtrxcu_slave_error(&unit_handle, r.code);
    ASSERT_EQ(vt6421_svc_msg_count(), 1u);
    EXPECT_EQ(vt6421_svc_msg_get(0)->number, r.number);
    EXPECT_EQ(std::string(vt6421_svc_msg_get(0)->text), r.text);
    EXPECT_EQ(vt6421_svc_msg_get(0)->kind, VT6421_MSG_ERROR);
  }
}

// Every code of the known list with its own text, word for word as the unit firmware's
// documentation has it (misspellings included), and the code as the message number.
TEST_F(Codes, EveryKnownSlaveCodeGivesItsExactText) {
  struct Row {
    uint16_t code;
    const char* text;
  } rows[] = {
      {0xF40A, "Slave Config IM Init: inventory mangament is invalid"},
      {0xF481, "Slave Config SMC Init: memory allocation of data buffers failed"},
      {0xF482, "Slave Config SMC Init: memory allocation of parameter sets failed"},
      {0xF486, "Slave Config SC/PS Init: read access error or old RXCU bootfirmware version"},
      {0xF487, "Slave Config SC/PS Init: error during write access to SC/PS module"},
      {0xF701, "Slave ADDIO Angle Int Init: initialization of angle interrupts failed"},
      {0xF703, "Slave ADDIO Bit-IO Init: memory allocation of parameter sets failed"},
      {0xF704, "Slave ADDIO Bit-IO Init: assignment of a port failed"},
      {0xF710, "Slave ADDIO Serial-IO Init: memory allocation of parameter sets failed"},
      {0xF711, "Slave ADDIO Serial-IO Init: assignment of a channel failed"},
      {0xF714, "Slave ADDIO Serial-IO: receiver error"},
      {0xF715, "Slave ADDIO Serial-IO: receiver error"},
      {0xF716, "Slave ADDIO Serial-IO: receiver error"},
      {0xF717, "Slave ADDIO Serial-IO: receiver error"},
      {0xF721, "Slave ADDIO Serial-IO: receiver error"},
      {0xF722, "Slave ADDIO Serial-IO: input buffer overflow"},
      {0xF723, "Slave ADDIO Serial-IO Init: wrong VT3761 IO PLD version. Update RXCU IO PLD"},
      {0xF801, "Slave Init: memory allocation of SMC handle failed"},
      {0xF802, "Slave Init: memory allocation of slave info section failed"},
      {0xF803, "Slave Init: illegal inventory managment version found"},
      {0xF804, "Slave Init: identification of LVDS module failed"},
      {0xF805, "Slave Init: inventory managment code word was not found"},
      {0xF806, "Slave Init: illegal board ID found"},
      {0xF807, "Slave Init: identification of processor module failed"},
      {0xF808, "Slave Init: timeout during check connection"},
      {0xF809, "Slave Init: initialization of SMC info section failed"},
      {0xF80A, "Slave Init: failure during registration of protocol version"},
      {0xF80B, "Slave Init: failure during registration of engineering protocol version"},
      {0xF80C, "Slave Init: failure during registration of firmware version"},
      {0xF80D, "Slave Init: failure during registration of user firmware version"},
      {0xF80E, "Slave Init: failure during registration of custom firmware version"},
      {0xF80F, "Slave Init: failure during registration of custom project number"},
      {0xF810, "Slave Init: slave info section overflow"},
      {0xF811, "Slave Init: timeout during synchronization"},
      {0xF812, "Slave Init: memory allocation during synchronization failed"},
      {0xF813, "Slave Init: error during initialization of external interrupt 5"},
      {0xF814, "Slave Init: error during initialization of external interrupt 6"},
      {0xF815, "Slave Init: error during initialization of external interrupt 7"},
      {0xF816, "Slave Init: error during initialization of com module 1 interrupt"},
      {0xF817, "Slave Init: error during initialization of com module 2 interrupt"},
      {0xF818, "Slave Init: error during initialization of sub-interrupt handling"},
      {0xF819, "Slave Init: initialization of dispatcher failed"},
      {0xF81A, "Slave CPU Load Init: initialization of CPU load measurement failed"},
      {0xF81C, "Slave Communication: communication to config MC failed"},
      {0xF81D, "Slave Signal Configuration: the unit is being reconfigured. Wait about 30s"},
      {0xF81E, "Slave Signal Configuration: the configuration is invalid"},
      {0xF901, "Slave Diag Init: memory allocation for diagnosis buffer failed"},
      {0xF902, "Slave Diag Init: initialization of diagnosis data read failed"},
      {0xF903, "Slave Diag Init: registration of diagnosis service failed"},
      {0xF905, "SC/PS Module Diagnosis Read Access: buffer overflow"},
      {0xF907, "Slave Diag Alive Init: initialization of diagnosis alive failed"},
      {0xFA01, "Slave MIOS F2D/PW2D Init: initialization of F2D or PW2D channel 1 failed"},
      {0xFA02, "Slave MIOS F2D/PW2D Init: initialization of F2D or PW2D channel 2 failed"},
      {0xFA04, "Slave MIOS PWM Init: initialization of PWM failed"},
      {0xFE01, "Slave QADC: Request for Converter A oversampled by internal trigger"},
      {0xFE03, "Slave QADC: Request for Converter B oversampled by internal trigger"},
      {0xFE05, "Slave QADC Init: initialization of update single conversion data failed"},
      {0xFE06, "Slave QADC Init: initialization of read single conversion results failed"},
      {0xFE07, "Slave QADC Init: initialization of update burst conversion data failed"},
      {0xFE08, "Slave QADC Init: initialization of read burst conversion results failed"},
      {0xFE0B, "Slave QADC: Request for Converter A/B oversampled by master trigger"},
      {0xFE10, "Slave QADC: Request for Conv. A/B oversampled by master trig. in burst mode"},
      {0xFE17, "Slave QADC Init: memory allocation for single mode result buffer failed"},
      {0xFE18, "Slave QADC: Conv.A trigger overrun caused by slave overload or trig. source"},
      {0xFE19, "Slave QADC: Conv.B trigger overrun caused by slave overload or trig. source"},
      {0xFF01, "Slave TPU PWM Init: initialization of PWM failed"},
      {0xFF03, "Slave TPU SM Init: initialization of stepper motor failed"},
      {0xFF05, "Slave TPU F2D/PW2D Init: init of freq. or pulse width measurement failed"},
      {0xFF07, "Slave TPU DigIn Init: initialization of digital in failed"},
      {0xFF09, "Slave TPU PWM2D Init: initialization of PWM measurement failed"},
      {0xFF0B, "Slave TPU Enc Init: initialization of encoder write failed"},
      {0xFF0C, "Slave TPU Enc Init: initialization of encoder read failed"},
      {0xFF0F, "Slave TPU MCPWM EA Init: init of multi channel PWM edge aligned failed"},
      {0xFF11, "Slave TPU MCPWM CA Init: init of multi channel PWM center aligned failed"},
      {0xFF13, "Slave TPU Crank Init: init of crankshaft speed measurement failed"},
      {0xFF14, "Slave TPU Crank Init: initialization of engine status read failed"},
      {0xFF17, "Slave TPU Cam Init: initialization of camshaft phase measurement failed"},
      {0xFF18, "Slave TPU Cam Init: initialization of camshaft phase status write failed"},
      {0xFF1B, "Slave TPU Inj Init: initialization of injection update failed"},
      {0xFF1C, "Slave TPU Ign Init: initialization of ignition update failed"},
      {0xFF1E, "The Rendix slave application generates an error"},  // no text of its own
      {0xFF20, "Slave TPU AABP Init: initialization of AABP update failed"},
      {0xFF22, "Slave TPU SENT Init: initialization of SENT receiver failed"},
      {0xFF23, "Slave TPU SENT Receive: write access to receive FIFO failed"},
  };
  // The 83 codes counted as known in the sweep plus 0xFF1E, which is listed here with the general
  // text. A code added to the known list needs a row here and a new count in both tests.
  ASSERT_EQ(std::size(rows), 84u);
  // Reports one code and compares number, module, kind and full text. A failed ASSERT leaves only
  // this lambda, so the remaining codes are still checked.
  auto check = [&](uint16_t code, int number, const std::string& text) {
    SCOPED_TRACE(code);
    vt6421_svc_msg_clear();
    vtrxcu_slave_error(&unit_handle, code);
    ASSERT_EQ(vt6421_svc_msg_count(), 1u);
    EXPECT_EQ(vt6421_svc_msg_get(0)->number, number);
    EXPECT_EQ(vt6421_svc_msg_get(0)->module, 5);
    EXPECT_EQ(vt6421_svc_msg_get(0)->kind, VT6421_MSG_ERROR);
    EXPECT_EQ(vt6421_svc_msg_get(0)->text, text);
  };
  for (const Row& r : rows) check(r.code, r.code, std::string("(0x50) ") + r.text);
  // Codes on neither list: the general unknown-code text with the code, always 30989.
  for (uint16_t code : {0x0000, 0x0005, 0xF300, 0xF81B, 0xF724, 0xFF24, 0xFFFF}) {
    // Four hex digits and the terminating zero fit easily. The format prints no leading zeros, so
    // code 5 is expected as 0x5.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", code);
    check(code, 30989, std::string("(0x50) MSC: unknown error code: 0x") + hex);
  }
}

// The two reporters differ in outcome: run gives 1 for a channel code, which ends the application,
// and -1 for a boot firmware code, after which the caller goes on. In the channel rows the number
// is 30975 plus the code, so 2 gives 30977 and 13 gives 30988. Code 14 lands on 30989 as well, but
// with the unknown-code text.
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
    // Signed, since -1 is one of the cases: it is widened to 32 bits before printing and so
    // appears as 0xffffffff. Unknown codes here come with number 0, module 0 and no board prefix,
    // unlike unknown channel codes.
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
    // Codes 2 and 3 share number 30770 and the same text, so the list must have been emptied
    // between them for this count to hold.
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
    // Starts from a fresh fixture on each call, so one test can try several lists. The list has to
    // be in the description before power_up, and it must fit the fixed info array, as the copy
    // does not check the length.
    SetUp();
    std::copy(list.begin(), list.end(), desc[0].info);
    desc[0].info_words = static_cast<uint32_t>(list.size());
    power_up();
    VtRxcuHandle* h = nullptr;
    const int rc = init(&h, 1, 0);
    if (exit) *exit = rc;
    std::vector<std::string> v;
    // Entries with the two fixed ids do not stem from the list and are left out. The names are
    // copied into strings before TearDown, so the result does not depend on the registry
    // afterwards.
    for (const auto& e : rxcu::registry)
      if (e.id != VT6421_VCM_ID && e.id != VTMSC_VCM_ID) v.push_back(e.name);
    TearDown();
    return v;
  }
  static bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
};

// Records common to the edge lists. A record is a tag, the number of values and then the values,
// so 0x1501, 1, 0x21 is tag 0x1501 with the single value 0x21.
const std::vector<uint16_t> kHead = {0x1501, 1, 0x21, 0x1502, 1, 1, 0x150E, 1, 5};
// Appends the records of a row to a copy, so the shared head stays the same from row to row.
std::vector<uint16_t> with(std::vector<uint16_t> tail) {
  std::vector<uint16_t> v = kHead;
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// The rows also carry a clock record, because a unit that reports no clock is refused. Its two
// words form one 32-bit frequency, high word first: 0x0280DE80 is 42000000 Hz. For the versions,
// 0x0105 with 0x0A30 must read 1.5a3, with 0x2F00 it must read 1.5.2, and 0x0213 must read 2.3.
// The last row puts a skipped record before the clock to show that its count leads the walk to the
// next tag.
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

// The customer name is PE016 followed by the project number, filled up to four digits: 987 gives
// PE0160987 and 20345 gives PE01620345. The two projects also appear under different ids, 0x1522
// and 0x1521.
TEST_F(Records, TheEngineeringTreeNamesTheCustomerAndNamesAreCutAt31) {
  struct Row {
    uint16_t project;
    const char* customer;
    int32_t id;
  } rows[] = {{987, "PE0160987 Customer Support", 0x1522}, {20345, "PE01620345 Customer Support", 0x1521}};
  // A global switch that outlives the fixture, which is why it is set back to 0 after the loop.
  VTRXCUCustVerMAR = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.project);
    SetUp();
    desc[0].custom_major = 3;
    desc[0].project = r.project;
    // The list is built by the simulation, which returns the number of words it wrote. This comes
    // before power_up, like the version and project settings above it.
    desc[0].info_words = sim_rendix_standard_info(desc[0].info, SIM_RENDIX_INFO_WORDS, 0x12, 40000000);
    power_up();
    VtRxcuHandle* h = nullptr;
    ASSERT_EQ(init(&h), -1) << last_text();
    bool customer = false, cut = false, slave_cut = false, engineering = false;
    for (const auto& e : rxcu::registry) {
      // Each flag stays set once any entry has matched, so the checks do not depend on the order
      // of the registry.
      customer |= e.id == r.id && std::string(e.name) == r.customer;
      // 31 characters are kept, so the master's name loses its final n. The slave's name is one
      // letter shorter and just fits whole.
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

// The clock frequency is held in a global that a previous unit may have filled. The test leaves a
// plausible value there and expects a refusal all the same, so the decision must rest on what this
// unit's own list reports.
TEST_F(Records, AUnitWithoutItsOwnClockIsRejectedEvenAfterAnotherReportedOne) {
  power_up();
  VtRxcuHandle *a = nullptr, *b = nullptr;
  ASSERT_EQ(init(&a, 1), -1) << last_text();
  SetUp();
  desc[1].topology = 0x12;
  // A clock of 0 is the defect under test. The topology 0x12 is the same in the list and in the
  // description, so it is not what causes the refusal.
  desc[1].info_words = sim_rendix_standard_info(desc[1].info, SIM_RENDIX_INFO_WORDS, 0x12, 0);
  desc[0].clock_hz = 40000000;
  power_up();
  // Set after power_up and directly before init, so that nothing in the start sequence can clear
  // the leftover value first.
  VtRxcuClockFreq = 40e6;  // what the other unit left
  EXPECT_EQ(init(&b, 2), 1);
  EXPECT_TRUE(has(30729)) << last_text();
}

// Random lists handed to the walk straight from a section holding exactly their words, the
// last word against a page that cannot be read. A list of records closed by its end marker
// is either accepted or refused for its content; the same list cut short anywhere before
// its marker runs past the section and is refused with 30729; random words do either, and
// never read past the copy.
TEST_F(Records, FuzzedSlaveListsStayInsideTheirCopy) {
  // The fixed seed makes a failing round repeatable. The generator's sequence is laid down by the
  // C++ standard, and plain remainders are used instead of library distributions, whose results
  // may differ between platforms.
  std::mt19937 rng(7);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* guarded =
      static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(guarded, MAP_FAILED);
  // The second page loses all access rights, so reading even one word past the end of the first
  // page stops the test at once instead of returning stray data.
  ASSERT_EQ(mprotect(guarded + page, page, PROT_NONE), 0);
  VtMscHandle channel{};
  channel.context = kBase;
  channel.channel = 1;
  // Half the words are tags from 0x1500 to 0x151B, a quarter are small numbers from 0 to 4 that
  // can pass as counts, an eighth are the end marker and an eighth are arbitrary. Purely random
  // words would hardly ever form a record.
  auto word = [&] {
    const uint32_t pick = rng() % 8;
    return pick < 4    ? static_cast<uint16_t>(0x1500 + rng() % 0x1C)
           : pick < 6  ? static_cast<uint16_t>(rng() % 5)
           : pick == 6 ? uint16_t{0xFFFF}
                       : static_cast<uint16_t>(rng());
  };
  enum Kind { kClosed, kCut, kRandom };
  unsigned accepted = 0, cut = 0;
  for (int round = 0; round < 600; ++round) {
    // The kinds take turns, so 600 rounds give 200 of each, which the count of cut lists at the
    // end relies on.
    const Kind kind = static_cast<Kind>(round % 3);
    // Two leading words stand before the first record in every kind of list, and the cut below
    // keeps them.
    std::vector<uint16_t> list = {0, 0};
    if (kind == kRandom) {
      for (uint32_t k = 2 + rng() % 40; k > 0; --k) list.push_back(word());
    } else {
      // Topology and clock first half the time, so that some closed lists are accepted.
      if (rng() % 2) list.insert(list.end(), {0x1501, 1, 0, 0x1511, 2, 0x0262, 0x5A00});
      for (uint32_t r = rng() % 8; r > 0; --r) {
        const uint16_t n = static_cast<uint16_t>(rng() % 5);
        list.push_back(static_cast<uint16_t>(0x1500 + rng() % 0x1C));
        list.push_back(n);
        // Exactly n values follow the count, so the record is well formed whatever they are. A
        // value of 0xFFFF among them is data covered by the count and not the end of the list.
        for (uint16_t k = 0; k < n; ++k) list.push_back(word());
      }
      list.push_back(0xFFFF);
      // The new length lies between 2 and one less than the old, so the closing marker is always
      // lost. A list of 10 words keeps 2 to 9 of them. The cut may fall between two records or
      // inside one.
      if (kind == kCut) list.resize(2 + rng() % (list.size() - 2));
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << ", " << list.size() << " words");
    // Entries and messages from the round before would otherwise pile up, and the refusal is
    // looked for at the end of the message list.
    rxcu::registry.clear();
    vt6421_svc_msg_clear();
    const uint32_t words = static_cast<uint32_t>(list.size());
    VtMscInfoSection s{};
    // Places the list so that its last word ends at the page border. The longest list has 2 + 7 +
    // 7 * 6 + 1 = 52 words, or 104 bytes, so it stays well inside the first page, and the even
    // distance from the border keeps the words aligned.
    s.features = reinterpret_cast<uint16_t*>(guarded + page - words * sizeof(uint16_t));
    s.feature_words = words;
    std::copy(list.begin(), list.end(), s.features);
    // The walk finds the section through this global, with slot 0 serving channel 1. The section
    // is local to the round, so the pointer is cleared again right after the call.
    VtRxcuInfoSecPtr[0] = &s;
    VtRxcuHandle h{};
    h.channel = &channel;
    uint16_t topology = 0;
    const int rc = run([&] { vtrxcu_board_vcm_register(&h, &topology); });
    VtRxcuInfoSecPtr[0] = nullptr;
    if (kind == kCut) {
      // No cut list may be accepted, even if its topology and clock records survived, because the
      // end marker is missing.
      EXPECT_EQ(rc, 1);
      cut++;
    } else {
      EXPECT_TRUE(rc == -1 || rc == 1) << rc;
      accepted += rc == -1;
    }
    if (rc == 1) {
      // A refused list may have left other messages first, so the last one is checked. The ASSERT
      // also keeps n - 1 from wrapping when there is no message.
      const unsigned n = vt6421_svc_msg_count();
      ASSERT_GE(n, 1u);
      EXPECT_EQ(vt6421_svc_msg_get(n - 1)->number, 30729) << last_text();
      EXPECT_EQ(std::string(vt6421_svc_msg_get(n - 1)->text),
                "(0x50) Init: unequal TopologyID for Rendix system send by slave");
    }
  }
  // Guards against a test that passes because everything is refused: of the 400 closed and random
  // lists, more than 20 must get through.
  EXPECT_GT(accepted, 20u);
  EXPECT_EQ(cut, 200u);
  munmap(guarded, 2 * page);
}

}  // namespace
