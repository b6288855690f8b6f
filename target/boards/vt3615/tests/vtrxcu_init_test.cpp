// Start-up of attached units against their firmware on the VT6421 model's channels: the
// handshake, the registry tree, the topology check and the failures, each fatal with its
// message.
#include <map>
#include <memory>
#include <set>

#include "vtvcm.h"
#include "vtrxcu_fixture.hpp"

namespace {

using rxcu::kBase;
using rxcu::kSlot;
using rxcu::Units;

// A registration cut down to its identifier, its parent's identifier and its name, so that a tree
// of entries can be compared as a flat list in the order it was made. Versions and addresses are
// left out; a test that needs those reads rxcu::registry itself.
struct Node {
  int32_t id, parent;
  std::string name;
  bool operator==(const Node& o) const { return id == o.id && parent == o.parent && name == o.name; }
};
// Used by the test framework when a comparison fails. Identifiers come out in hex, so the decimal
// 5394 of an expected tree is shown as 0x1512; the stream is set back to decimal because the
// caller goes on using it.
std::ostream& operator<<(std::ostream& os, const Node& n) {
  return os << std::hex << "{0x" << n.id << ", 0x" << n.parent << ", \"" << n.name << "\"}" << std::dec;
}

// The entries made since the system entry of the last unit, in order.
std::vector<Node> unit_tree() {
  std::vector<Node> v;
  size_t from = 0;
  // There is no early stop, so the last system entry wins and the units before it are cut off.
  // Without a system entry the whole list is returned.
  for (size_t i = 0; i < rxcu::registry.size(); ++i)
    if (rxcu::registry[i].id == 0x1500 && rxcu::registry[i].parent == 0) from = i;
  for (size_t i = from; i < rxcu::registry.size(); ++i) {
    const auto& e = rxcu::registry[i];
    v.push_back({e.id, e.parent, e.name});
  }
  return v;
}

class Init : public Units {};

// Walks one unit from its first init to the running state. The stores are logged only from just
// before the init, so the list begins with the handshake.
TEST_F(Init, AUnitStartsIsRegisteredAndASecondInitGivesItsHandle) {
  power_up();
  log_stores = true;
  VtRxcuHandle* h = nullptr;
  ASSERT_EQ(init(&h), -1) << last_text();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(VtRxcuInitFlag[0], 1u);
  EXPECT_EQ(VtRxcuAccessPtrArray[0], h);
  EXPECT_EQ(text_of(14336), "(0x50) Init: RXCU initialized successfully");
  EXPECT_EQ(VtRxcuUnitClockFreq[0], 40e6);
  // The start words in order, before the signature's complement and the master's presence.
  std::vector<std::pair<uint32_t, uint32_t>> control;
  // Other words of the channel are stored too; only the command and control words are kept, since
  // their order relative to each other is what the unit depends on.
  for (const rxcu::Store& s : stores)
    if (s.channel == 1 && (s.word == VTRXCU_DPM_COMMAND || s.word == VTRXCU_DPM_CONTROL))
      control.push_back({s.word, s.value});
  const std::vector<std::pair<uint32_t, uint32_t>> start = {
      {VTRXCU_DPM_COMMAND, 0x4152}, {VTRXCU_DPM_CONTROL, 2}, {VTRXCU_DPM_CONTROL, 3}, {VTRXCU_DPM_COMMAND, 0xBEAD}};
  EXPECT_EQ(control, start);
  // In order of registration: a parent from this list stands before its children. The last two
  // entries are the master's own and hang below 4354, which is registered elsewhere and is not
  // part of the list.
  const std::vector<Node> tree = {
      {0x1500, 0, "Rendix at 1. ECU Board Chnl 1"},
      {0x1501, 0x1500, "TopologyID: 0x12"},
      {0x1502, 0x1500, "Control Unit"},
      {0x1505, 0x1502, "Layer: 1"},
      {0x1506, 0x1502, "Board Version: 1.2"},
      {0x150E, 0x1502, "Processor Module Type: 5"},
      {0x150F, 0x150E, "Slot Number: 1"},
      {0x1511, 0x150E, "Clock: 40 MHz"},
      {0x1508, 0x150E, "MPC565 Appl Version:"},
      {0x1514, 0x1508, "Slave Protocol Version"},
      {5394, 4354, "Rendix Module"},
      {5395, 5394, "Master Protocol Version"},
  };
  EXPECT_EQ(unit_tree(), tree);
  // The list holds pointers to the live entries, so this reads their status as it is after the
  // init, not as it was at registration.
  for (const auto& e : rxcu::registry) EXPECT_EQ(e.at->status, 1u) << e.name;
  // The tree compared above ends with the master's protocol version, so the last entry carries it:
  // 1.11.
  const rxcu::Entry& master = rxcu::registry.back();
  EXPECT_EQ(master.major, 1u);
  EXPECT_EQ(master.minor, 11u);

  VtRxcuHandle* again = nullptr;
  ASSERT_EQ(init(&again), -1);
  EXPECT_EQ(again, h);  // not left unwritten

  EXPECT_EQ(run([&] { vtrxcu_init_cmd_finished(h); }), -1) << last_text();
  EXPECT_TRUE(has(14337));
  EXPECT_EQ(unit[0].slave.state, SIM_ECUSLAVE_RUN);
}

// The board's entries in the common registry; it lives as long as the test process.
static int board_entries() {
  // The search goes on behind the entry it is given and starts at the front for a null one.
  // Entries of earlier tests are counted as well, so callers compare the count before and after.
  int n = 0;
  for (auto* e = vcm_module_find(VT6421_VCM_ID, nullptr); e; e = vcm_module_find(VT6421_VCM_ID, e)) ++n;
  return n;
}

TEST_F(Init, TwoUnitsOnOneBoardInitialiseTheBoardOnce) {
  power_up();
  const int boards_before = board_entries();
  VtRxcuHandle *a = nullptr, *b = nullptr;
  ASSERT_EQ(init(&a, 1), -1) << last_text();
  ASSERT_EQ(init(&b, 2), -1) << last_text();
  EXPECT_NE(a, b);
  EXPECT_EQ(VtRxcuInitFlag[1], 1u);
  EXPECT_EQ(VtRxcuBoardInit[kSlot], 1u);
  // Both channels share the board in the slot, so the second init must find it initialised and add
  // no further board entry.
  EXPECT_EQ(board_entries() - boards_before, 1);
  EXPECT_EQ(unit_tree().front().name, "Rendix at 1. ECU Board Chnl 2");
}

TEST_F(Init, FailuresEndTheApplicationWithTheirMessage) {
  // One way to fail per row, with the change made to the unit or board beforehand. The number in
  // front of a text is slot times 16: 0x50 for slot 5, 0x60 for the empty slot 6. The row without
  // a clock record asks for topology 0, which any unit meets, so the missing clock alone brings
  // 30729. With a registry limit of 4 the fifth registration is refused.
  struct Row {
    const char* what;
    std::function<void(Units&)> before;
    unsigned channel;
    uint32_t base;
    uint16_t topology;
    int number;
    const char* text;
  } rows[] = {
      {"no such board", nullptr, 1, 0x08000000u | 6u << 23, 0x12, 30724, "(0x60) Init: no such module available"},
      {"channel 0", nullptr, 0, kBase, 0x12, 30723, "(0x50) Init: illegal ECU channel number specified"},
      {"channel 3", nullptr, 3, kBase, 0x12, 30723, "(0x50) Init: illegal ECU channel number specified"},
      {"no connection", [](Units&) { sim_vt6421_link_set(kSlot, 1, 0); }, 1, kBase, 0x12, 30720,
       "(0x50) Init: timeout during check connection"},
      {"no presence", [](Units& t) { t.desc[0].no_presence = 1; }, 1, kBase, 0x12, 30726,
       "(0x50) Init: no RXCU board connected"},
      {"presence too late", [](Units& t) { t.desc[0].presence_delay = 1000; }, 1, kBase, 0x12, 30726,
       "(0x50) Init: no RXCU board connected"},
      {"another topology", [](Units& t) { t.desc[0].topology = 0x13; }, 1, kBase, 0x12, 30729,
       "(0x50) Init: unequal TopologyID for Rendix system send by slave"},
      {"no clock record", [](Units& t) { t.desc[0].clock_hz = 0; }, 1, kBase, 0, 30729,
       "(0x50) Init: unequal TopologyID for Rendix system send by slave"},
      {"registry full", [](Units&) { rxcu::registry_limit = 4; }, 1, kBase, 0x12, 30725,
       "(0x50) Init: memory allocation error"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row sets the fixture up and takes it down itself, so messages, descriptions, tables and
    // the registry limit of one row do not reach the next.
    SetUp();
    // Each clock read now moves the time by 2 ms instead of 0.1 ms, so a wait of 12 s ends after
    // some 6000 reads.
    sim_clock_set_read_increment(2000000);
    // The change has to come before the power-up, which hands the descriptions to the units.
    if (r.before) r.before(*this);
    power_up();
    log_stores = true;
    VtRxcuHandle* h = nullptr;
    const double t0 = vt3615_timebase_fltread();
    // The exit hook jumps back into run(), so a fatal error shows as its exit code 1; a return
    // from the init would give -1.
    EXPECT_EQ(init(&h, r.channel, r.topology, r.base), 1);
    EXPECT_EQ(text_of(r.number), r.text) << last_text();
    if (r.number == 30720) { EXPECT_GE(vt3615_timebase_fltread() - t0, 12.0); }
    if (std::string(r.what) == "another topology") {
      // The unit is told to stop and restart before the message.
      ASSERT_GE(stores.size(), 3u);
      // The last three stores must be the restart command and then control 2 and 3, the same
      // control sequence as at a start. The size is checked first because n - 3 would wrap round
      // for a shorter list.
      const size_t n = stores.size();
      EXPECT_EQ(stores[n - 3].word, VTRXCU_DPM_COMMAND);
      EXPECT_EQ(stores[n - 3].value, VTRXCU_CMD_RESTART);
      EXPECT_EQ(stores[n - 2].value, 2u);
      EXPECT_EQ(stores[n - 1].value, 3u);
    }
    TearDown();
  }
}

// The counterpart of the late presence above: a delay of 50 is accepted where 1000 ends in 30726.
TEST_F(Init, APresenceThatComesWithinASecondIsTaken) {
  desc[0].presence_delay = 50;  // reads 2 ms apart below
  power_up();
  sim_clock_set_read_increment(2000000);
  VtRxcuHandle* h = nullptr;
  EXPECT_EQ(init(&h), -1) << last_text();
}

TEST_F(Init, TopologyZeroAcceptsAnyUnit) {
  desc[0].topology = 0x77;
  power_up();
  VtRxcuHandle* h = nullptr;
  ASSERT_EQ(init(&h, 1, 0), -1) << last_text();
  EXPECT_EQ(text_of(0x1501), "");  // labels are not messages
  // The second entry of the tree is the topology; it names what the unit sent, 0x77, not the 0
  // that was asked for.
  EXPECT_EQ(unit_tree()[1].name, "TopologyID: 0x77");
}

// The init itself succeeds, as the unit gives its verdict only once the command list is closed.
// The unit's code is the message number: 0xF808 is 63496.
TEST_F(Init, TheUnitsVerdictOnTheCommandListIsReportedAndFatal) {
  desc[0].verdict = 0xF808;
  power_up();
  VtRxcuHandle* h = nullptr;
  ASSERT_EQ(init(&h), -1) << last_text();
  EXPECT_EQ(run([&] { vtrxcu_init_cmd_finished(h); }), 1);
  EXPECT_EQ(text_of(63496), "(0x50) Slave Init: timeout during check connection");
}

// A unit on both channels of sixteen VT6421 boards: all 32 start, and each one's records
// lie in the version registry below its own system entry, told apart by its name.
TEST_F(Init, ThirtyTwoUnitsStartEachBelowItsOwnSystemEntry) {
  // The fixture's observer serves only slot 5, so this test brings one for all 16 slots. It gets
  // the Bus as its context and passes over a channel until its unit is marked as up.
  struct Bus {
    sim_rendix unit[16][2];
    bool up[16][2] = {};
    static void observe(void* ctx, unsigned slot, unsigned channel, int kind, uint32_t, uint32_t) {
      auto* b = static_cast<Bus*>(ctx);
      if (kind == 'l' && slot < 16 && channel >= 1 && channel <= 2 && b->up[slot][channel - 1])
        sim_rendix_serve(&b->unit[slot][channel - 1]);
    }
  };
  auto owned = std::make_unique<Bus>();  // 32 units' flash: off the image's data
  Bus& bus = *owned;
  static const sim_ecuslave_ops ops = {unit_read, unit_write};
  for (unsigned slot = 0; slot < 16; ++slot) {
    // The board in slot 5 is already attached by SetUp, and TearDown detaches it; the loops here
    // handle only the other 15.
    if (slot != kSlot) {
      sim_xpb_slot_set(slot, VT6421_BOARD_ID, VT6421_TYPE_INDEX);
      ASSERT_EQ(sim_vt6421_attach(slot, 0), 0);
    }
    for (unsigned c = 0; c < 2; ++c) {
      // Every unit is given the same description, so the trees differ in nothing but the name of
      // the system entry.
      sim_rendix_init(&bus.unit[slot][c], &ops, const_cast<uint32_t*>(sim_vt6421_words(slot, c + 1)), &desc[0]);
      bus.up[slot][c] = true;
      sim_rendix_serve(&bus.unit[slot][c]);
    }
  }
  sim_vt6421_observe(Bus::observe, &bus);
  std::vector<VtRxcuHandle*> handles;
  for (unsigned slot = 0; slot < 16; ++slot)
    for (unsigned c = 1; c <= 2; ++c) {
      SCOPED_TRACE(testing::Message() << "slot " << slot << " channel " << c);
      VtRxcuHandle* h = nullptr;
      // The slot lies in the base address from bit 23 upwards: slot 5 gives 0x0A800000, slot 15
      // gives 0x0F800000.
      ASSERT_EQ(init(&h, c, 0x12, 0x08000000u | slot << 23), -1) << last_text();
      handles.push_back(h);
    }
  // The command lists are closed only after all 32 inits, so every unit is held in the tables at
  // the same time.
  for (VtRxcuHandle* h : handles) EXPECT_EQ(run([&] { vtrxcu_init_cmd_finished(h); }), -1) << last_text();
  // The fixture's observer returns before the boards are detached, so the Bus is no longer called
  // when it is freed at the end of the test.
  sim_vt6421_observe(observe, nullptr);
  for (unsigned slot = 0; slot < 16; ++slot) {
    std::memset(bus.up[slot], 0, sizeof bus.up[slot]);
    if (slot != kSlot) {
      sim_vt6421_detach(slot);
      sim_xpb_slot_set(slot, SIM_XPB_EMPTY_ID, -1);
    }
  }

  // The children of a registry entry by name.
  const auto children = [](const vcm_module_descriptor_struct* e) {
    // Follows the first child and then the sibling links until a link leads to no entry. Siblings
    // of the same name fall together in the map, so its size counts different names.
    std::map<std::string, const vcm_module_descriptor_struct*> m;
    for (auto* c = vcm_entry_at(e->first_child); c; c = vcm_entry_at(c->next_sibling))
      m[const_cast<const char*>(c->name)] = c;
    return m;
  };
  std::set<std::string> systems;
  for (const rxcu::Entry& e : rxcu::registry) {
    if (e.id != 0x1500 || e.parent != 0) continue;
    systems.insert(e.name);
    SCOPED_TRACE(e.name);
    auto top = children(e.at);
    EXPECT_EQ(top.size(), 2u);
    // The names are asserted before they are looked up: operator[] would insert a null entry for a
    // missing one, and children() would then read through it.
    ASSERT_TRUE(top.count("TopologyID: 0x12"));
    ASSERT_TRUE(top.count("Control Unit"));
    auto control = children(top["Control Unit"]);
    EXPECT_TRUE(control.count("Layer: 1"));
    ASSERT_TRUE(control.count("Processor Module Type: 5"));
    auto module = children(control["Processor Module Type: 5"]);
    EXPECT_TRUE(module.count("Clock: 40 MHz"));
    EXPECT_TRUE(module.count("MPC565 Appl Version:"));
  }
  // Equal names would collapse in the set, so 32 means that each system entry has its own. The
  // number in a name counts boards, not slots: the lone board in slot 5 is the 1st, and here they
  // run up to 16.
  EXPECT_EQ(systems.size(), 32u);
  EXPECT_TRUE(systems.count("Rendix at 1. ECU Board Chnl 2"));
  EXPECT_TRUE(systems.count("Rendix at 16. ECU Board Chnl 2"));
}

TEST_F(Init, StrCpyReadsOnlyAlignedWords) {
  alignas(4) char src[64];
  // The letters repeat only after 26, so within the 24 bytes compared each one differs and a copy
  // shifted by a byte or more is noticed. There is no terminating zero, so the copy has to go by
  // length.
  for (int i = 0; i < 64; ++i) src[i] = static_cast<char>('A' + i % 26);
  alignas(4) char dst[24];
  for (int off = 0; off < 4; ++off) {
    vtrxcu_str_cpy(dst, src + off);
    EXPECT_EQ(std::memcmp(dst, src + off, 24), 0) << off;
  }
}

}  // namespace
