// The FlexRay module over a scripted driver: every slot answers from a script of results
// and values per call and records what it was given, so the module's bookkeeping (cycle
// count, clamping, sub-interrupt replay, time record, synchronisation) shows in what the
// driver saw. Fatal errors run in fresh board processes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostsvc.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "vtflexray.h"
#include "vtvcm.h"

namespace {

// One controller of the scripted driver: per slot a queue of {status, values} answers
// (the last answer repeats) and the argument blocks of every call.
struct Scripted {
  // Its address is what the module keeps as the controller, so a Scripted must stay where it was
  // created.
  vtflexray_ctrl_struct ctrl{};
  vtflexray_op_fn ops[VTFLEXRAY_OP_SLOTS]{};
  // Values are written from value[0] on; leading zeros in a script therefore only serve to reach a
  // later index.
  struct Answer {
    int status;
    std::vector<uint32_t> values;
  };
  // A slot without an entry answers 0 and leaves the argument block as the module filled it, so a
  // test scripts only the slots it cares about.
  std::map<int, std::deque<Answer>> script;
  // Each block is copied before the answer is written into it, so these show what the module
  // passed in, not what it got back.
  std::map<int, std::vector<vtflexray_args_struct>> calls;
  // Slot 7 may follow the board's clock instead: the cluster's time = board time + ahead.
  bool follow_board_time = false;
  // In seconds, and may be changed between calls to shift the cluster's clock against the board's.
  double ahead = 0;
};

// Works only for controllers made by create_delete, which stores the back pointer in driver_data.
Scripted* owner(vtflexray_ctrl_struct* c) { return static_cast<Scripted*>(c->driver_data); }

// The common body of all slots: records the call, then answers from the board's clock or from the
// script. The recording comes first because both ways of answering overwrite the block.
int answer(int slot, vtflexray_ctrl_struct* c, vtflexray_args_struct* a) {
  Scripted* s = owner(c);
  s->calls[slot].push_back(*a);
  if (slot == VTFLEXRAY_OP_GLOBAL_TIME_READ && s->follow_board_time) {
    const vtflexray_cluster_struct* cl = c->cluster;
    // Whole macroticks since time zero, folded below into cycle and macrotick. With 5000
    // macroticks of 1 us, a time of 12.3405 ms gives 12340, which is cycle 2, macrotick 2340.
    const double mt = std::floor((ts_time_read() + s->ahead) / cl->macrotick_length);
    const double period = double(cl->macroticks_per_cycle) * VTFLEXRAY_CYCLES;
    const double pos = std::fmod(mt, period);
    a->value[0] = uint32_t(pos / cl->macroticks_per_cycle);
    a->value[1] = uint32_t(std::fmod(pos, cl->macroticks_per_cycle));
    return 0;
  }
  auto it = s->script.find(slot);
  if (it == s->script.end() || it->second.empty()) return 0;
  // A copy, not a reference: pop_front on the next line destroys the front element while its
  // values are still needed.
  const Scripted::Answer r = it->second.front();
  // The last answer is kept in the queue, so a single scripted answer serves any number of calls.
  if (it->second.size() > 1) it->second.pop_front();
  // At most six values are copied, and those the script does not list keep what the module put
  // there.
  for (size_t i = 0; i < r.values.size() && i < 6; ++i) a->value[i] = r.values[i];
  return r.status;
}

// The module calls a slot through a plain function pointer that does not tell which slot it is, so
// each slot gets its own instance with the number built in.
template <int Slot>
int op(vtflexray_ctrl_struct* c, vtflexray_args_struct* a) {
  return answer(Slot, c, a);
}

// The fold over the comma operator stores one op<Slot> per index, so no slot of the table is left
// null and an unexpected call is recorded instead of crashing.
template <int... Slots>
void fill(vtflexray_op_fn* ops, std::integer_sequence<int, Slots...>) {
  ((ops[Slots] = &op<Slots>), ...);
}

// Owns every controller made through create_delete. The unique_ptr keeps each object at its
// address when the vector grows; the module's pointers and the references that add() returned
// depend on that.
std::vector<std::unique_ptr<Scripted>> controllers;

// One driver function for both directions, told apart by value[0]. Deleting frees nothing here:
// the object stays in controllers until the test clears it, after the module has let go of it.
int create_delete(const vtflexray_driver_struct*, vtflexray_args_struct* a, vtflexray_ctrl_struct** ctrl) {
  if (a->value[0] == VTFLEXRAY_DRV_DELETE) return 0;
  auto s = std::make_unique<Scripted>();
  fill(s->ops, std::make_integer_sequence<int, VTFLEXRAY_OP_SLOTS>{});
  s->ctrl.ops = s->ops;
  s->ctrl.driver_data = s.get();
  // The id follows the controller's index, so index 1 gets 0x41, the number that the registration
  // test and the error texts expect.
  s->ctrl.cluster_id = 0x40 + a->value[1];
  *ctrl = &s->ctrl;
  // The move leaves s null, so *ctrl is set before it; the object itself does not move.
  controllers.push_back(std::move(s));
  return 0;
}

// Only the creating function is given; all further calls reach the script through the ops table
// that create_delete installs in the controller.
const vtflexray_driver_struct kDriver = {{nullptr, nullptr, nullptr, create_delete}, nullptr};

// Gives each test a cluster and no controllers. The board is booted once for the suite, so
// whatever a test leaves in the module would be seen by the next one; hence the cleanup in
// TearDown.
class FlexRay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  // 5000 macroticks of 1 us, a cycle of 5 ms; the numbers in the tests below build on this.
  void SetUp() override { cluster = vtflexray_clustercycle_init(5000, 1e-6); }
  void TearDown() override {
    // The module must drop its controllers before the next line destroys them, as its tables point
    // into them.
    vtflexray_free_all();
    controllers.clear();
  }
  // Goes through the module's own initialisation, so the returned controller has already recorded
  // its init call and any replayed sub-interrupts. The check is an EXPECT because an ASSERT may
  // only stand in a function returning void.
  Scripted& add(int index) {
    vtflexray_ctrl_struct* c = vtflexray_ctrl_init(&kDriver, cluster, index);
    EXPECT_NE(c, nullptr);
    return *owner(c);
  }
  vtflexray_cluster_struct* cluster = nullptr;
};

TEST_F(FlexRay, ControllersAreEnteredInitialisedAndRegistered) {
  Scripted& a = add(0);
  EXPECT_EQ(a.calls[VTFLEXRAY_OP_CTRL_INIT].size(), 1u);
  EXPECT_EQ(a.ctrl.index, 0);
  EXPECT_EQ(a.ctrl.cluster, cluster);
  // Set for the first controller of the cluster and taken back below when the second one joins.
  EXPECT_EQ(cluster->single_ctrl, 1);
  Scripted& b = add(1);
  EXPECT_EQ(vtflexray_no_of_ctrl, 2u);
  EXPECT_EQ(vtflexray_ctrl_map[1], &b.ctrl);
  ASSERT_EQ(cluster->ctrl_count, 2u);
  EXPECT_EQ(cluster->ctrls[0], &a.ctrl);
  EXPECT_EQ(cluster->single_ctrl, 0);
  EXPECT_EQ(vtflexray_ctrl_cluster_id_get(&b.ctrl), 0x41u);
  const vcm_module_descriptor_struct* e = vcm_module_find(VTFLEXRAY_VCM_ID, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(const_cast<const char*>(e->name), "FlexRay Communication Module");
  EXPECT_EQ(vcm_module_status_get(e), 1u);
  EXPECT_NE(vcm_version_compare(e, VCM_EQUAL, 2, 5, 0, 15, 0, 0), 0);
}

TEST_F(FlexRay, CycleCountWrapsOnceAndStandsStillWithoutASynchronisedController) {
  struct Step {
    uint32_t status, counter;
  };
  // Each step is one update with its own protocol status and counter; wraps and cycle are what
  // must stand after the last step.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint32_t wraps, cycle;
  };
  // Only status 2 lets a counter in. In the first case the drop from 63 to 0 adds the one wrap and
  // 1 is the last cycle. In the second the 0 comes with status 0, so the count stays at 63. In the
  // third the wrap is still found after the gap. In the fourth 127 & 63 = 63 and 64 & 63 = 0,
  // again one wrap.
  const Case cases[] = {
      {"62 63 0 1", {{2, 62}, {2, 63}, {2, 0}, {2, 1}}, 1, 1},
      {"63 then none synchronised", {{2, 63}, {0, 0}}, 0, 63},
      {"63, none, then 0 again", {{2, 63}, {3, 0}, {2, 0}}, 1, 0},
      {"counter above 63 keeps its low 6 bits", {{2, 127}, {2, 64}}, 1, 0},
      {"two periods", {{2, 63}, {2, 0}, {2, 30}, {2, 63}, {2, 0}}, 2, 0},
      {"never synchronised", {{1, 63}, {1, 0}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new cluster, so that wraps of the case before do not add up, with
    // the same order of release as in TearDown.
    vtflexray_free_all();
    controllers.clear();
    cluster = vtflexray_clustercycle_init(5000, 1e-6);
    Scripted& s = add(0);
    for (const Step& st : c.steps) {
      // Replaces the whole queue, so this step's answer is the only one the update can get.
      s.script[VTFLEXRAY_OP_PROTSTATUS_READ] = {{0, {st.status}}};
      s.script[VTFLEXRAY_OP_CYCLE_COUNTER_READ] = {{0, {st.counter}}};
      vtflexray_cluster_cyclecount_update(cluster);
    }
    EXPECT_EQ(vtflexray_cluster_cycle_hi_read(cluster), c.wraps);
    EXPECT_EQ(vtflexray_cluster_cycle_lo_read(cluster), c.cycle);
    // The call without a cluster must agree with the one cluster in use.
    EXPECT_EQ(vtflexray_cycle_hi_read(), c.wraps);
  }
}

// Two controllers are synchronised with different counters, 10 and 20, and the later one wins; the
// third has status 1 and must not count, though it stands last.
TEST_F(FlexRay, TheLastSynchronisedControllerGivesTheCycle) {
  Scripted& a = add(0);
  Scripted& b = add(1);
  Scripted& c = add(2);
  a.script[VTFLEXRAY_OP_PROTSTATUS_READ] = {{0, {2}}};
  a.script[VTFLEXRAY_OP_CYCLE_COUNTER_READ] = {{0, {10}}};
  b.script[VTFLEXRAY_OP_PROTSTATUS_READ] = {{0, {2}}};
  b.script[VTFLEXRAY_OP_CYCLE_COUNTER_READ] = {{0, {20}}};
  c.script[VTFLEXRAY_OP_PROTSTATUS_READ] = {{0, {1}}};
  vtflexray_cluster_cyclecount_update(cluster);
  EXPECT_EQ(vtflexray_cluster_cycle_lo_read(cluster), 20u);
  // The counter of the controller that does not decide is not even read.
  EXPECT_TRUE(a.calls[VTFLEXRAY_OP_CYCLE_COUNTER_READ].empty());
  EXPECT_EQ(vtflexray_get_last_protstatus(&c.ctrl), 1u);  // every status is read and kept
}

TEST_F(FlexRay, WakeUpValuesAreClampedAsTheControllerAllows) {
  Scripted& s = add(0);
  struct Case {
    bool rx;
    int flag;
    uint32_t in[3], out[3];
  };
  // The rows show the limits. Sending keeps the three values within 2 to 63, 15 to 60 and 45 to
  // 180, but only with flag 1; flag 0 passes 70, 10, 200 on unchanged. The receive parameters are
  // kept within 76 to 301, 14 to 59 and 11 to 59, and their rows do not use the flag.
  const Case cases[] = {
      {false, 1, {70, 10, 200}, {63, 15, 180}}, {false, 1, {1, 61, 44}, {2, 60, 45}},
      {false, 1, {30, 40, 100}, {30, 40, 100}}, {false, 0, {70, 10, 200}, {70, 10, 200}},
      {true, 0, {50, 100, 5}, {76, 59, 11}},    {true, 0, {400, 13, 60}, {301, 14, 59}},
      {true, 0, {200, 30, 20}, {200, 30, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.rx ? "rxparam " : "send ") << c.in[0] << " " << c.in[1] << " " << c.in[2]);
    // Makes at(0) below the call of this row.
    s.calls.clear();
    if (c.rx) {
      // The result comes back in value[3], behind the three parameters. The recorded block was
      // copied earlier, so the zeros here do not hide the clamped values.
      s.script[VTFLEXRAY_OP_CTRL_WUP_RXPARAM_SET] = {{0, {0, 0, 0, 7}}};
      EXPECT_EQ(vtflexray_ctrl_wup_rxparam_set(&s.ctrl, c.in[0], c.in[1], c.in[2]), 7);
      const auto& a = s.calls[VTFLEXRAY_OP_CTRL_WUP_RXPARAM_SET].at(0);
      EXPECT_EQ(std::vector<uint32_t>(a.value, a.value + 3), std::vector<uint32_t>(c.out, c.out + 3));
    } else {
      // Sending takes its result from value[5], and its clamped values start at value[1], as
      // value[0] holds the channel.
      s.script[VTFLEXRAY_OP_CTRL_WUP_SEND] = {{0, {0, 0, 0, 0, 0, 9}}};
      EXPECT_EQ(vtflexray_ctrl_wup_send(&s.ctrl, 1, c.in[0], c.in[1], c.in[2], c.flag), 9);
      const auto& a = s.calls[VTFLEXRAY_OP_CTRL_WUP_SEND].at(0);
      EXPECT_EQ(a.value[0], 1u);
      EXPECT_EQ(std::vector<uint32_t>(a.value + 1, a.value + 4), std::vector<uint32_t>(c.out, c.out + 3));
    }
  }
}

TEST_F(FlexRay, WakeUpRequestsEnableTheirChannelsOnce) {
  Scripted& a = add(0);
  Scripted& b = add(1);
  // Each half byte is one channel's request, and 1 asks for it. 0x11 asks for both, which reaches
  // the driver as the channel mask 1 | 2 = 3 in a single call; the 2 in 0x20 asks for nothing and
  // is left standing.
  a.ctrl.wup_flags = 0x11;
  b.ctrl.wup_flags = 0x20;  // not a request (only 1 is)
  vtflexray_ctrl_wup_int_enable();
  ASSERT_EQ(a.calls[VTFLEXRAY_OP_INT_ENABLE].size(), 1u);
  EXPECT_EQ(a.calls[VTFLEXRAY_OP_INT_ENABLE][0].value[0], 3u);
  EXPECT_EQ(a.ctrl.wup_flags, 0u);
  EXPECT_TRUE(b.calls[VTFLEXRAY_OP_INT_ENABLE].empty());
  EXPECT_EQ(b.ctrl.wup_flags, 0x20u);
  // The first call cleared the request flags, so a repeated one must not reach the driver again.
  vtflexray_ctrl_wup_int_enable();
  EXPECT_EQ(a.calls[VTFLEXRAY_OP_INT_ENABLE].size(), 1u);
}

// Sub-interrupts registered before their controller exists wait in the module and are matched by
// both index and cluster. Of the four, e1 and e4 belong to controller 0, e2 to controller 1, and
// e3 to index 0 of another cluster, so it is still pending at the end.
TEST_F(FlexRay, PendingSubInterruptsAreReplayedOnceToTheirOwnController) {
  vtflexray_cluster_struct* other = vtflexray_clustercycle_init(5000, 1e-6);
  // Only the addresses matter, as marks to recognise each entry by.
  int e1 = 0, e2 = 0, e3 = 0, e4 = 0;
  vtflexray_subint_register(0, cluster, &e1);
  vtflexray_subint_register(1, cluster, &e2);
  vtflexray_subint_register(0, other, &e3);
  vtflexray_subint_register(0, cluster, &e4);
  Scripted& s = add(0);
  ASSERT_EQ(s.calls[VTFLEXRAY_OP_SUBINT_REGISTER].size(), 2u);
  // Replay keeps the order of registration: e1 before e4.
  EXPECT_EQ(s.calls[VTFLEXRAY_OP_SUBINT_REGISTER][0].pointer, &e1);
  EXPECT_EQ(s.calls[VTFLEXRAY_OP_SUBINT_REGISTER][1].pointer, &e4);
  EXPECT_EQ(vtflexray_subint_pending(), 2u);
  // A second controller of the same index gets nothing, since replayed entries have left the list.
  Scripted& again = add(0);
  EXPECT_TRUE(again.calls[VTFLEXRAY_OP_SUBINT_REGISTER].empty());
  Scripted& one = add(1);
  ASSERT_EQ(one.calls[VTFLEXRAY_OP_SUBINT_REGISTER].size(), 1u);
  EXPECT_EQ(one.calls[VTFLEXRAY_OP_SUBINT_REGISTER][0].pointer, &e2);
  EXPECT_EQ(vtflexray_subint_pending(), 1u);
}

TEST_F(FlexRay, RestartClearsTheCountsOnlyWhenNoControllerIsSynchronised) {
  // Static so that the lambdas can change it without a capture; only a lambda without captures
  // converts to the plain function pointer that is registered. It is set back below because it
  // outlives a repeated run of the test.
  static int resets;
  resets = 0;
  Scripted& a = add(0);
  Scripted& b = add(1);
  vtflexray_cycle_reset_register([] { ++resets; });
  // Adds 10 where the general callback adds 1, so the 11 expected below proves that each ran
  // exactly once.
  vtflexray_cluster_cycle_reset_register(cluster, [](vtflexray_cluster_struct*) { resets += 10; });
  cluster->cycle_wrap = 4;
  cluster->cycle_lo = 17;
  // The other controller is still synchronised, so restarting the first must leave the counts
  // alone and call no reset function.
  b.ctrl.last_protstatus = 2;
  vtflexray_ctrl_restart(&a.ctrl, 5);
  EXPECT_EQ(cluster->cycle_wrap, 4u);
  EXPECT_EQ(resets, 0);
  ASSERT_EQ(a.calls[VTFLEXRAY_OP_CTRL_RESTART].size(), 1u);
  EXPECT_EQ(a.calls[VTFLEXRAY_OP_CTRL_RESTART][0].value[0], 5u);
  b.ctrl.last_protstatus = 1;
  // With no controller at status 2 any more, startup clears wraps and cycle before a new count;
  // the command value is passed on in either case.
  vtflexray_ctrl_startup(&a.ctrl, 6);
  EXPECT_EQ(cluster->cycle_wrap, 0u);
  EXPECT_EQ(cluster->cycle_lo, 0u);
  EXPECT_EQ(resets, 11);
  EXPECT_EQ(a.calls[VTFLEXRAY_OP_CTRL_STARTUP].at(0).value[0], 6u);
}

TEST_F(FlexRay, TheDispatcherDividerAndTheResetKeepStatus) {
  Scripted& s = add(0);
  // 20000 is four cycles of 5000 macroticks, and the divider holds one less, 3.
  vtflexray_dispcycle_init(&s.ctrl, 20000, 0, 0);
  EXPECT_EQ(cluster->cycle_divider, 3u);
  s.script[VTFLEXRAY_OP_PROTSTATUS_READ] = {{0, {2}}};
  EXPECT_EQ(vtflexray_protstatus_read(&s.ctrl), 2u);
  EXPECT_EQ(vtflexray_get_last_protstatus(&s.ctrl), 2u);
  // The script would still answer 2, so the 0 below shows that the reset clears the kept status
  // and does not read it again.
  vtflexray_ctrl_reset(&s.ctrl);
  EXPECT_EQ(vtflexray_get_last_protstatus(&s.ctrl), 0u);
  vtflexray_status_info_struct* info = vtflexray_status_info_register(&s.ctrl);
  ASSERT_NE(info, nullptr);
  // Replaces this one slot's function, because the answer goes through the pointer and a script
  // can only fill values.
  s.ops[VTFLEXRAY_OP_STATUS_INFO_READ] = [](vtflexray_ctrl_struct*, vtflexray_args_struct* a) {
    static_cast<vtflexray_status_info_struct*>(a->pointer)->status = 0x55;
    return 0;
  };
  EXPECT_EQ(vtflexray_status_info_read(info), 0x55u);
  // The status that was read is also kept in the controller.
  EXPECT_EQ(s.ctrl.status_word, 0x55u);
}

// Each row names a call and the one slot it must reach. Every row runs with two driver results and
// then without a controller, so a wrapper bound to a wrong slot, with swapped arguments or with
// its own idea of the status, fails under its name.
TEST_F(FlexRay, PassedOnOperationsReachTheirSlotAndGiveTheDriversAnswerBack) {
  Scripted& s = add(0);
  vtflexray_syncsvc_struct svc{};
  uint16_t half[4] = {1, 2, 3, 4};
  uint32_t word[2] = {5, 6};
  int description = 0;
  // Captured by reference in the rows that read a value back, so the loop can preset it before
  // each call and look at it afterwards.
  uint32_t out = 0;
  struct Case {
    const char* name;
    int slot;
    std::function<int(vtflexray_ctrl_struct*)> call;
    std::vector<uint32_t> in;  // the block's first values as the driver sees them
    void* pointer;
    uint32_t answer;  // the driver's value[0] and value[1]; a read gives one of them back
    int read_from;    // -1: nothing read back, else the index it comes from
  };
  // Gives every row the same type of call, whether it holds a lambda or the module's function
  // itself.
  auto c = [](auto f) { return std::function<int(vtflexray_ctrl_struct*)>(f); };
  const Case cases[] = {
      {"syncsvc_config", VTFLEXRAY_OP_SYNCSVC_CONFIG, c([&](auto* k) { return vtflexray_syncsvc_config(k, &svc); }),
       {}, &svc, 0, -1},
      {"timer0_set", VTFLEXRAY_OP_TIMER0_SET, c([](auto* k) { return vtflexray_timer0_set(k, 7, 300, 1); }),
       {7, 300, 1}, nullptr, 0, -1},
      {"timer1_set", VTFLEXRAY_OP_TIMER1_SET, c([](auto* k) { return vtflexray_timer1_set(k, 9, 12, 2); }),
       {9, 12, 2}, nullptr, 0, -1},
      {"channel_status_count_read", VTFLEXRAY_OP_CHANNEL_STATUS_COUNT_READ,
       c([&](auto* k) { return vtflexray_channel_status_count_read(k, &out); }), {}, nullptr, 41, 0},
      {"slotcount_condition_set", VTFLEXRAY_OP_SLOTCOUNT_CONDITION_SET,
       c([](auto* k) { return vtflexray_slotcount_condition_set(k, 1, 0x33); }), {1, 0x33}, nullptr, 0, -1},
      {"slotcount_condition_get", VTFLEXRAY_OP_SLOTCOUNT_CONDITION_GET,
       c([&](auto* k) { return vtflexray_slotcount_condition_get(k, 1, &out); }), {1}, nullptr, 0x44, 1},
      {"ctrl_block_read16", VTFLEXRAY_OP_CTRL_BLOCK_READ16,
       c([&](auto* k) { return vtflexray_ctrl_block_read16(k, 0x300, half, 4); }), {0x300, 4}, half, 0, -1},
      {"ctrl_block_write16", VTFLEXRAY_OP_CTRL_BLOCK_WRITE16,
       c([&](auto* k) { return vtflexray_ctrl_block_write16(k, 0x302, half, 3); }), {0x302, 3}, half, 0, -1},
      {"ctrl_block_read32", VTFLEXRAY_OP_CTRL_BLOCK_READ32,
       c([&](auto* k) { return vtflexray_ctrl_block_read32(k, 0x400, word, 2); }), {0x400, 2}, word, 0, -1},
      {"ctrl_block_write32", VTFLEXRAY_OP_CTRL_BLOCK_WRITE32,
       c([&](auto* k) { return vtflexray_ctrl_block_write32(k, 0x404, word, 1); }), {0x404, 1}, word, 0, -1},
      {"ctrl_wait_till_clr32", VTFLEXRAY_OP_CTRL_WAIT_TILL_CLR32,
       c([](auto* k) { return vtflexray_ctrl_wait_till_clr32(k, 0x80, 0x8000); }), {0x80, 0x8000}, nullptr, 0, -1},
      {"chi_version_check", VTFLEXRAY_OP_CHI_VERSION_CHECK,
       c([](auto* k) { return vtflexray_chi_version_check(k, 0x0301); }), {0x0301}, nullptr, 0, -1},
      {"config_begin", VTFLEXRAY_OP_CONFIG_BEGIN, c(vtflexray_config_begin), {}, nullptr, 0, -1},
      {"config_end", VTFLEXRAY_OP_CONFIG_END, c(vtflexray_config_end), {}, nullptr, 0, -1},
      {"termination_set", VTFLEXRAY_OP_TERMINATION_SET, c([](auto* k) { return vtflexray_termination_set(k, 1, 0); }),
       {1, 0}, nullptr, 0, -1},
      {"bufferdoffs_set", VTFLEXRAY_OP_BUFFERDOFFS_SET, c([](auto* k) { return vtflexray_bufferdoffs_set(k, 5, 96); }),
       {5, 96}, nullptr, 0, -1},
      {"buffer_uncommit", VTFLEXRAY_OP_BUFFER_UNCOMMIT, c([](auto* k) { return vtflexray_buffer_uncommit(k, 6); }),
       {6}, nullptr, 0, -1},
      {"dummy_buffer_access_disable", VTFLEXRAY_OP_DUMMY_BUFFER_ACCESS_DISABLE,
       c(vtflexray_dummy_buffer_access_disable), {}, nullptr, 0, -1},
      {"dummy_buffer_access_enable", VTFLEXRAY_OP_DUMMY_BUFFER_ACCESS_ENABLE, c(vtflexray_dummy_buffer_access_enable),
       {}, nullptr, 0, -1},
      {"eray_buffer_config", VTFLEXRAY_OP_ERAY_BUFFER_CONFIG,
       c([](auto* k) { return vtflexray_eray_buffer_config(k, 16, 100, 127); }), {16, 100, 127}, nullptr, 0, -1},
      {"buffer_config_begin", VTFLEXRAY_OP_BUFFER_CONFIG_BEGIN,
       c([&](auto* k) { return vtflexray_buffer_config_begin(k, &description); }), {}, &description, 0, -1},
      {"txbuffer_register", VTFLEXRAY_OP_TXBUFFER_REGISTER,
       c([&](auto* k) { return vtflexray_txbuffer_register(k, &description); }), {}, &description, 0, -1},
      {"rxbuffer_register", VTFLEXRAY_OP_RXBUFFER_REGISTER,
       c([&](auto* k) { return vtflexray_rxbuffer_register(k, &description); }), {}, &description, 0, -1},
      {"buffer_config_end", VTFLEXRAY_OP_BUFFER_CONFIG_END,
       c([&](auto* k) { return vtflexray_buffer_config_end(k, &description); }), {}, &description, 0, -1},
      {"txbuffer_enable", VTFLEXRAY_OP_TXBUFFER_ENABLE, c([](auto* k) { return vtflexray_txbuffer_enable(k, 8); }),
       {8}, nullptr, 0, -1},
      {"txbuffer_disable", VTFLEXRAY_OP_TXBUFFER_DISABLE, c([](auto* k) { return vtflexray_txbuffer_disable(k, 9); }),
       {9}, nullptr, 0, -1},
      {"ctrl_error_check", VTFLEXRAY_OP_CTRL_ERROR_CHECK, c(vtflexray_ctrl_error_check), {}, nullptr, 0, -1},
      {"ctrl_upstream_start", VTFLEXRAY_OP_CTRL_UPSTREAM_START, c(vtflexray_ctrl_upstream_start), {}, nullptr, 0, -1},
      {"ctrl_upstream_stop", VTFLEXRAY_OP_CTRL_UPSTREAM_STOP, c(vtflexray_ctrl_upstream_stop), {}, nullptr, 0, -1},
      {"feedthrough_set", VTFLEXRAY_OP_FEEDTHROUGH_SET, c([](auto* k) { return vtflexray_feedthrough_set(k, 0, 1); }),
       {0, 1}, nullptr, 0, -1},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // 17 stands for any result but 0, to show that the module does not turn it into a code of its
    // own.
    for (int status : {0, 17}) {  // the driver's status comes back unchanged
      s.calls.clear();
      // A value that no row answers with, so a read that leaves it untouched is noticed.
      out = 0xDEAD;
      s.script[t.slot] = {{status, {t.answer, t.answer}}};
      EXPECT_EQ(t.call(&s.ctrl), status);
      int others = 0;
      for (const auto& [slot, calls] : s.calls) others += slot != t.slot ? int(calls.size()) : 0;
      EXPECT_EQ(others, 0) << "only its own slot is called";
      ASSERT_EQ(s.calls[t.slot].size(), 1u);
      const vtflexray_args_struct& a = s.calls[t.slot][0];
      // Compares only as many values as the row lists; an empty list checks none.
      EXPECT_EQ(std::vector<uint32_t>(a.value, a.value + t.in.size()), t.in);
      EXPECT_EQ(a.pointer, t.pointer);
      if (t.read_from >= 0) {
        EXPECT_EQ(out, t.answer);
      }
    }
    // -1 is the module's own answer and differs from both driver results used above.
    EXPECT_EQ(t.call(nullptr), -1) << "no controller: nothing called";
  }
  // The slot-count restart reads the condition and writes that same condition back.
  s.calls.clear();
  // The condition stands in value[1], behind the channel. The 0x5A given here must turn up
  // unchanged in the set call, which shows that the restart writes back what it read and not a
  // default.
  s.script[VTFLEXRAY_OP_SLOTCOUNT_CONDITION_GET] = {{0, {2, 0x5A}}};
  s.script[VTFLEXRAY_OP_SLOTCOUNT_CONDITION_SET] = {{0, {}}};
  EXPECT_EQ(vtflexray_slotcount_restart(&s.ctrl, 2), 0);
  ASSERT_EQ(s.calls[VTFLEXRAY_OP_SLOTCOUNT_CONDITION_SET].size(), 1u);
  EXPECT_EQ(s.calls[VTFLEXRAY_OP_SLOTCOUNT_CONDITION_SET][0].value[0], 2u);
  EXPECT_EQ(s.calls[VTFLEXRAY_OP_SLOTCOUNT_CONDITION_SET][0].value[1], 0x5Au);
}

TEST_F(FlexRay, TimeRecordFollowsTheTimeSourceController) {
  vtflexray_timestruct r;
  // Filled with a pattern so that a field the call does not write shows up, both here and before
  // the next read.
  std::memset(&r, 0xEE, sizeof r);
  vtflexray_timestruct_get(&r);  // no time source
  vtflexray_timestruct zero{};
  EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0);

  Scripted& s = add(0);
  // From here on this controller is the time source; the record is valid even before it is
  // synchronised.
  vtflexray_syncsvc_init(&s.ctrl, 0.0, 10000, 1000000, 1);
  s.script[VTFLEXRAY_OP_PROTSTATUS_READ] = {{0, {1}}};
  s.script[VTFLEXRAY_OP_GLOBAL_TIME_READ] = {{0, {33, 1234}}};
  std::memset(&r, 0xEE, sizeof r);
  vtflexray_timestruct_get(&r);
  EXPECT_EQ(r.valid, 1);
  EXPECT_EQ(r.synchronised, 0);
  // The driver has a global time ready, 33 and 1234, but at status 1 none of it may reach the
  // record. One sum of bits covers all five fields.
  EXPECT_EQ(r.ts_high | r.ts_low | r.cycle_counter | r.macrotick | r.macroticks_per_cycle, 0u);
  EXPECT_EQ(r.macrotick_length, 0.0);

  s.script[VTFLEXRAY_OP_PROTSTATUS_READ] = {{0, {2}}};
  // The record's time is the soft time plus what has passed since the hard stamp. With the stamp
  // taken just now, the high word stays at 100 and only the low word moves.
  hsvc_ts_hsvc_soft_time = {100, 0};
  ts_timestamp_read(&hsvc_ts_hsvc_hard_time);
  vtflexray_timestruct_get(&r);
  EXPECT_EQ(r.valid, 1);
  EXPECT_EQ(r.synchronised, 1);
  EXPECT_EQ(r.ts_high, 100u);  // soft + a moment since the hard stamp
  EXPECT_EQ(r.cycle_counter, 33u);
  EXPECT_EQ(r.macrotick, 1234u);
  // Compared exactly, since this is the number given to the cluster in SetUp.
  EXPECT_EQ(r.macrotick_length, 1e-6);
  EXPECT_EQ(r.macroticks_per_cycle, 5000u);
}

// Drives one service through three situations: on time, outside the window, and back on time after
// a change of mode. The expected offset is 2.5 ms, so the deviation is whatever ahead exceeds it
// by.
TEST_F(FlexRay, SynchronisationJudgesTheDeviationAgainstThresholdAndWindow) {
  Scripted& s = add(0);
  s.follow_board_time = true;
  s.script[VTFLEXRAY_OP_PROTSTATUS_READ] = {{0, {2}}};
  vtflexray_protstatus_read(&s.ctrl);
  // Threshold 50 us, window 1 ms; the cluster 2.5 ms ahead of the board.
  vtflexray_syncsvc_struct* svc = vtflexray_syncsvc_init(&s.ctrl, 2.5e-3, 50000, 1000000, 1);
  s.ahead = 2.5e-3;
  // Neither of the two possible answers, so a status call that writes nothing would fail the
  // check.
  int32_t sync = -1;
  vtflexray_syncsvc(svc);
  vtflexray_syncsvc_status_get(svc, &sync);
  EXPECT_EQ(sync, 1);
  // Not exactly zero: the cluster's time comes in whole macroticks of 1 us, and the board's clock
  // runs on between the readings.
  EXPECT_LT(std::fabs(svc->deviation[0]), 50e-6);
  // One pass is framed by exactly one call before and one after.
  EXPECT_EQ(s.calls[VTFLEXRAY_OP_SYNC_BEFORE].size(), 1u);
  EXPECT_EQ(s.calls[VTFLEXRAY_OP_SYNC_AFTER].size(), 1u);

  s.ahead = 2.5e-3 + 3e-3;  // beyond the window: not synchronised, the window as the limit
  vtflexray_syncsvc(svc);
  vtflexray_syncsvc_status_get(svc, &sync);
  EXPECT_EQ(sync, 0);
  // The deviation is 3 ms, but the 1 ms window is reported in its place, and the correction is
  // bounded below in the same way.
  EXPECT_DOUBLE_EQ(svc->deviation[0], 1e-3);
  EXPECT_GT(svc->correction, 1e-3 - 1e-9);

  vtflexray_syncsvc_syncmode_set(svc, 1);
  s.ahead = 2.5e-3;
  vtflexray_syncsvc(svc);
  vtflexray_syncsvc_status_get(svc, &sync);
  EXPECT_EQ(sync, 1);
  // Switching the mode back to 0 clears the status at once; no service pass runs in between.
  vtflexray_syncsvc_syncmode_set(svc, 0);
  vtflexray_syncsvc_status_get(svc, &sync);
  EXPECT_EQ(sync, 0);
}

// ---- fatal errors -------------------------------------------------------------------------

TEST(FlexRayErrors, DISABLED_Child) {
  // GoogleTest skips tests with this name prefix unless asked, so the body runs only in the child
  // process that the test below starts. It does not use the fixture and has to boot the board
  // itself.
  ktest_boot();
  // A null from getenv must not reach the string's constructor, so a missing variable becomes an
  // empty case that matches nothing.
  const std::string which = getenv("VTFR_CASE") ? getenv("VTFR_CASE") : "";
  // The macroticks are fixed when the cluster is made, so this case has to be chosen before the
  // others.
  vtflexray_cluster_struct* cluster = vtflexray_clustercycle_init(which == "no macroticks" ? 0 : 5000, 1e-6);
  vtflexray_ctrl_struct* ctrl = vtflexray_ctrl_init(&kDriver, cluster, 1);
  if (which == "buffer lock") {
    // The driver's status is 0, success; the failure lies in the zero values alone, and the module
    // must take it from there.
    owner(ctrl)->script[VTFLEXRAY_OP_BUFFER_LOCK] = {{0, {0, 0}}};
    vtflexray_buffer_lock(ctrl, 5);
  }
  if (which == "start") vtflexray_ctrl_start(nullptr);
  if (which == "start command") vtflexray_ctrl_start_cmde(nullptr, 3);
  if (which == "no macroticks") vtflexray_dispcycle_init(ctrl, 20000, 0, 0);
  if (which == "status info") vtflexray_status_info_register(nullptr);
}

// Each row is one run of the child, since a fatal error ends the process it happens in. The name
// has to match a case in the child exactly; otherwise the child runs through without an error and
// the exit code check fails.
TEST(FlexRayErrors, AreReportedWithTheirTextsAndEndTheApplication) {
  struct Case {
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {"buffer lock", "error (30, 104): vtflexray_buffer_lock(0x41,...): Locking of buffer 5 on module 2 failed."},
      {"start", "error (30, 103): vtflexray_ctrl_start(0,..) Parameter 'ctrl' is not initialized."},
      {"start command", "error (30, 103): vtflexray_ctrl_start_cmde(0,..) Parameter 'ctrl' is not initialized."},
      {"no macroticks", "error (30, 103): vtflexray_dispcycle_init(20000,..) Parameter 'ctrl' is not initialized."},
      {"status info", "error (30, 103): vtflexray_status_info_register(0,..) Parameter 'ctrl' is not initialized."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child inherits the environment, which is how it learns its case.
    setenv("VTFR_CASE", c.name, 1);
    ktest::ChildResult r = ktest::run_disabled_test("FlexRayErrors.DISABLED_Child");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // GoogleTest also exits with 1 when a check fails, so only the text proves that the intended
    // error ended the child.
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
  // Keeps the last case from reaching processes started by later tests.
  unsetenv("VTFR_CASE");
}

}  // namespace
