// Interrupt hook packages on a booted kernel: the lookup by board type and line, the two
// dispatch rules on receivers whose sender the test drives, the channel boards' register
// models behind the bus windows (served causes, acknowledged requests, saved values per
// slot, a board that stops taking commands), the default bus bindings and the serial idle
// warning once per idle period.
#include <map>

#include "ktest_child.hpp"
#include "msg_capture.hpp"
#include "rtk_harness.hpp"
#include "rtk_hook.h"
#include "rtk_hook_drivers.h"
#include "rtk_xpbint.h"
#include "vtsint.h"
#include "xpb.h"
#include "xpbint.h"
#include "xpbmc.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_timing.h"

namespace {

using namespace rtktest;

// Counts the calls of the idle function below; the fixture sets it to zero before each test.
int idle_calls;
}  // namespace

// The unnamed namespace is closed around this definition, since inside it the function would have
// internal linkage and the kernel's call could not be linked to it.
extern "C" void rtk_idle_function(void) { ++idle_calls; }

namespace {

// It must lie between 19 and 23, the lines on which the harness installs its handlers.
constexpr unsigned kLine = 19;  // the scripted line the hooks run on

// An unknown name is reported but does not stop the test; the caller then goes on with an id of 0.
uint32_t id_of(const char* name) {
  int32_t type = 0;
  uint32_t id = 0;
  EXPECT_EQ(sim_xpb_catalogue_find(name, &type, &id), 0) << name;
  return id;
}

// The scanner is refreshed after the slot has changed, so that lookups by board type meet the new
// board.
void place(unsigned slot, const char* name, int type) {
  sim_xpb_slot_set(slot, id_of(name), type);
  sim_xpb_scanner_refresh();
}

// A bus line's entry in service 7 with a sub-service of `causes` entries linked under it,
// as the model's generated set-up makes it.
struct Line {
  // The hooks take the position of the bus entry, while enable and disable take the position of a
  // cause together with its service, and init takes the service and the cause number. The members
  // below hide these differences, so a test names only the cause.
  rtk_hook_package pkg{};
  int service = 0;
  int bus_pos() const { return rtk_get_mapping_pos(RTK_SERVICE_XPB, sub); }
  int pos(int k) const { return rtk_get_mapping_pos(service, k); }
  rtk_task_mapping_struct* entry(int k) const { return rtk_get_mapping_table_entry(service, k); }
  int sub = 0;
  void hook() const { pkg.hook(bus_pos()); }
  void idle_hook() const { pkg.idle_hook(bus_pos()); }
  void enable(int k) const { pkg.enable(pos(k), service); }
  void disable(int k) const { pkg.disable(pos(k), service); }
  void init(int k) const { pkg.init(service, k); }
};

Line link(unsigned slot, unsigned line, int causes, std::vector<rtk_task_struct*> tasks = {}, int extension = 0) {
  Line l;
  l.sub = static_cast<int>(slot * 8 + line);
  EXPECT_EQ(rtk_hook_package_find(&l.pkg, RTK_SERVICE_XPB, l.sub | (extension << 7)), 1);
  EXPECT_EQ(rtk_bind_interrupt(RTK_SERVICE_XPB, l.sub, nullptr, 0.0, RTK_MODE_LOCAL, -1, l.pkg.hook), 0);
  l.service = rtk_get_new_service();
  // The package's idle hook is stored in the handler field, hence the cast; its enable and disable
  // become those of the new service.
  EXPECT_EQ(rtk_define_service(l.service, -1, reinterpret_cast<vt3626_int_handler>(l.pkg.idle_hook), l.pkg.enable,
                               l.pkg.disable, nullptr),
            1);
  // Causes beyond the given tasks are bound as well, with no task, so every cause has an entry
  // whose flags and step counter can be looked at.
  for (int k = 0; k < causes; ++k) {
    rtk_task_struct* t = k < static_cast<int>(tasks.size()) ? tasks[k] : nullptr;
    EXPECT_EQ(rtk_bind_interrupt(l.service, k, t, 0.001, RTK_MODE_LOCAL, -1, nullptr), 0);
  }
  // The link goes both ways: down from the bus entry to the service of its causes, and up from
  // that service to the bus entry's position.
  rtk_get_mapping_table_entry(RTK_SERVICE_XPB, l.sub)->linked_service = l.service;
  rtk_handler_descriptor_table[l.service].parent_pos = l.bus_pos();
  return l;
}

// Runs the line's hook as the bus interrupt would, in interrupt context.
void serve(const Line& l, bool idle = false) {
  // The line is captured by reference. This holds because fire() returns only after the handler
  // has run, and the action is removed before the reference can go stale.
  line_action[kLine] = [&l, idle] { idle ? l.idle_hook() : l.hook(); };
  fire(kLine);
  line_action[kLine] = nullptr;
}

// Counts starts by the whole name, so a task "ch1" would not be mixed up with "ch10".
int runs(const std::string& name) {
  int n = 0;
  for (const auto& t : trace) n += t == "+" + name;
  return n;
}

// Looks at bit 0 of the pending requests only. The view starts zeroed, so one that was not filled
// in reads as no request.
bool requesting(unsigned slot) {
  struct sim_xpb_icu_view v {};
  sim_xpb_icu_view(slot, &v);
  return v.pending & 1u;
}

class Hooks : public Kernel {
 protected:
  // Slots, board models and the idle count live as long as the process, so each test starts with
  // all 16 slots empty and without a model, followed by one scanner refresh for the lot.
  void SetUp() override {
    Kernel::SetUp();
    for (unsigned s = 0; s < 16; ++s) {
      sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
      sim_xpb_model_set(s, nullptr, nullptr, nullptr);
    }
    sim_xpb_scanner_refresh();
    idle_calls = 0;
    // These tests drive the packages on a scripted line, on slots the bus library was never
    // told about; the bus service's own set-up of a slot runs in a fresh process below.
    rtk_handler_descriptor_table[RTK_SERVICE_XPB].init_fcn = nullptr;
  }
};

// ---- lookup ------------------------------------------------------------------------------

using Getter = rtk_hook_package* (*)(rtk_hook_package*);

// Each board is put into the same slot in turn, and the package found is compared, pointer by
// pointer, with what the expected getter fills in. The rows without a getter cover lines a board
// does not serve, a wrong service, an extension that does not exist and a board with no package at
// all.
TEST_F(Hooks, PackageFoundByBoardTypeLineAndExtension) {
  const struct {
    const char* board;
    int type;
    int service, line, extension;
    Getter want;  // null: no package
  } rows[] = {
      {"VT6430S", 14, 7, 0, 0, rtk6430s_int_hook_package_get},
      {"VT6430S", 14, 7, 3, 0, rtk6430s_int_hook_package_get},
      {"VT6430S", 14, 7, 4, 0, nullptr},
      {"VT6430S", 14, 7, 7, 0, nullptr},
      {"VT6430S", 14, 6, 0, 0, nullptr},
      {"VT6204", 34, 7, 0, 0, rtk6204_burst_start_int_hook_package_get},
      {"VT6204", 34, 7, 1, 0, rtk6204_data_ready_int_hook_package_get},
      {"VT6204", 34, 7, 2, 0, rtk6204_data_lost_int_hook_package_get},
      {"VT6204", 34, 7, 3, 0, rtk6204_conv_trigger_ovfl_int_hook_package_get},
      {"VT6204", 34, 7, 4, 0, nullptr},
      {"VT6442", 25, 7, 2, 0, rtk6442_slaveint_hook_package_get},
      {"VT6442", 25, 7, 0, 0, nullptr},
      {"VT6442", 25, 7, 3, 0, nullptr},
      {"VT6230", 29, 7, 6, 0, rtk6230_canint_hook_package_get},
      {"VT6230", 29, 7, 7, 0, rtk6230_serint_hook_package_get},
      {"VT6230", 29, 7, 0, 0, nullptr},
      {"VT6230", 29, 7, 5, 0, nullptr},
      {"VT6231", 33, 7, 6, 0, rtk6231_canint_hook_package_get},
      {"VT6222", 35, 7, 7, 0, rtk6222_serint_hook_package_get},
      {"VT6420", 16, 7, 0, 0, rtk6420_int_hook_package_get},
      {"VT6420", 16, 7, 0, 1, rtk6420_int_bb_hook_package_get},
      {"VT6420", 16, 7, 0, 2, nullptr},
      {"VT6420", 16, 7, 4, 0, nullptr},
      {"VT6421", 30, 7, 0, 0, rtk6421_int_hook_package_get},
      {"VT6421", 30, 7, 4, 1, rtk6421_int_bb_hook_package_get},
      {"VT6421", 30, 7, 2, 0, nullptr},
      {"VT6501", 17, 7, 0, 0, rtk6501_lenint_hook_package_get},
      {"VT6511", 18, 7, 0, 0, rtk6511_chint_hook_package_get},
      {"VT6511", 18, 7, 1, 0, nullptr},
      {"VT6402", 22, 7, 0, 0, rtk6402_lenint_hook_package_get},
      {"VT6450", 27, 7, 0, 0, rtk6450_int_hook_package_get},
      {"VT6450", 27, 7, 1, 0, nullptr},
      {"VT6201", 1, 7, 0, 0, nullptr},
  };
  constexpr unsigned kSlot = 5;
  for (const auto& r : rows) {
    place(kSlot, r.board, r.type);
    rtk_hook_package got{}, want{};
    const int sub = static_cast<int>(kSlot * 8 + r.line) | (r.extension << 7);
    const int found = rtk_hook_package_find(&got, r.service, sub);
    SCOPED_TRACE(std::string(r.board) + " line " + std::to_string(r.line) + " ext " + std::to_string(r.extension));
    ASSERT_EQ(found, r.want ? 1 : 0);
    // There is nothing to compare when no package was expected, and the getter is null.
    if (!r.want) continue;
    r.want(&want);
    EXPECT_EQ(got.hook, want.hook);
    EXPECT_EQ(got.idle_hook, want.idle_hook);
    EXPECT_EQ(got.enable, want.enable);
    EXPECT_EQ(got.disable, want.disable);
    EXPECT_EQ(got.init, want.init);
  }
  rtk_hook_package p{};
  // Slot 6 was emptied by the fixture; the lookup has to fail there and not fall back on the board
  // in slot 5.
  EXPECT_EQ(rtk_hook_package_find(&p, RTK_SERVICE_XPB, 6 * 8 + 2), 0) << "empty slot";
}

// ---- dispatch on a CAN slave's receiver ----------------------------------------------------

struct Words {
  // Sixteen words that stand in for the memory shared by the two ends. Sender and receiver are
  // defined over the same object, so what one writes the other reads.
  uint32_t w[16] = {};
};
// The callbacks get the memory through the user pointer and add the area's base to the index, so
// the areas at 0, 4 and 8 lie side by side in one array.
void words_write(void* user, uint32_t base, uint32_t index, uint32_t value) {
  static_cast<Words*>(user)->w[base + index] = value;
}
uint32_t words_read(void* user, uint32_t base, uint32_t index) { return static_cast<Words*>(user)->w[base + index]; }

// The step counter falls by one per event; the event that finds it at 1 releases the task and sets
// it back to the reload value. With a reload of 3 it goes 3, 2, 1 and, at the third event, back to
// 3. In real-time mode an entry for another processor and a disabled cause are not counted, while
// idle mode counts the other processor's entry too.
TEST_F(Hooks, DispatchRulesInRealTimeAndIdleMode) {
  constexpr unsigned kSlot = 2;
  constexpr int kCause = 4, kWarning = 31;
  struct Case {
    const char* name;
    bool idle;
    int mode, reload, events;
    bool enabled, idle_cause;
    int cause;
    int runs, idle_fn, step_after;
  } cases[] = {
      {"real-time, every third event", false, RTK_MODE_LOCAL, 3, 3, true, false, kCause, 1, 0, 3},
      {"real-time, two of three", false, RTK_MODE_LOCAL, 3, 2, true, false, kCause, 0, 0, 1},
      {"real-time, task on another processor", false, 2, 1, 2, true, false, kCause, 0, 0, 1},
      {"disabled cause", false, RTK_MODE_LOCAL, 1, 2, false, false, kCause, 0, 0, 1},
      {"buffer warning dispatches nothing", false, RTK_MODE_LOCAL, 1, 1, true, false, kWarning, 0, 0, 1},
      {"idle, counted also for another processor", true, 2, 3, 2, true, false, kCause, 0, 0, 1},
      {"idle, other cause released", true, RTK_MODE_LOCAL, 2, 2, true, false, kCause, 1, 0, 2},
      {"idle, the idle cause calls the idle function", true, RTK_MODE_LOCAL, 2, 4, true, true, kCause, 0, 2, 2},
  };
  place(kSlot, "VT6442", XPB_VT6442);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Memory and both ends are new for each case, so no interrupt is carried over from the one
    // before.
    Words mem;
    vtsint_receiver_struct* rx =
        vtsint_define_int_receiver_fcn(32, 0, 4, 8, &mem, 16, words_write, words_read, VTSINT_MODE_CLEAR);
    vtsint_sender_struct* tx =
        vtsint_define_int_sender_fcn(32, 0, 4, 8, &mem, 16, words_write, words_read, VTSINT_MODE_KEEP);
    ASSERT_TRUE(rx && tx);
    // The hook finds its receiver by slot in this table, which therefore has to be filled before
    // the cause is initialised and served.
    vt6442_sint_master_receiver[kSlot] = rx;
    std::vector<rtk_task_struct*> tasks(32, nullptr);
    tasks[c.cause] = task("T", 5);
    Line l = link(kSlot, 2, 32, tasks);
    l.init(c.cause);
    if (c.enabled) l.enable(c.cause);
    rtk_task_mapping_struct* e = l.entry(c.cause);
    // Set after link(), which binds every cause with the local mode.
    e->mode = c.mode;
    e->reload = e->step_counter = c.reload;
    // Marks the cause that drives the idle function; -1 matches none. For that cause the idle
    // function is called in place of the task: four events at a reload of 2 give two calls and no
    // task run.
    rtk_idle_data.subsubentry = c.idle_cause ? c.cause : -1;
    // Every case names its task "T", so runs of earlier cases would otherwise be counted again.
    trace.clear();
    // Each interrupt is sent and served by itself, so the counter sees every one as a separate
    // event.
    for (int i = 0; i < c.events; ++i) {
      ASSERT_EQ(vtsint_interrupt(tx, static_cast<uint32_t>(c.cause)), VTSINT_OK);
      serve(l, c.idle);
    }
    rtk_idle_data.subsubentry = -1;
    EXPECT_EQ(runs("T"), c.runs);
    EXPECT_EQ(idle_calls, c.idle_fn);
    EXPECT_EQ(e->step_counter, c.step_after);
    idle_calls = 0;
    // The receiver works on this pass's memory, which ends here, so the table must not keep
    // pointing to it.
    vt6442_sint_master_receiver[kSlot] = nullptr;
  }
}

// ---- channel boards behind their register models --------------------------------------------

TEST_F(Hooks, Vt6511ServesEnabledChannelsAndReleasesTheRequest) {
  constexpr unsigned kSlot = 3;
  place(kSlot, "VT6511", XPB_VT6511);
  ASSERT_EQ(sim_vt6511_set(kSlot), 0);
  // Channels count from 1 and are used as cause numbers directly, so 16 channels need 17 entries.
  std::vector<rtk_task_struct*> tasks(17, nullptr);
  for (int ch : {2, 5, 9}) tasks[ch] = task("ch" + std::to_string(ch), 5);
  Line l = link(kSlot, 0, 17, tasks);
  for (int ch : {2, 5, 9}) l.init(ch);
  l.enable(2);
  l.enable(5);  // 9 stays disabled
  // All three channels have an event, the disabled one too, before the hook runs once. That one
  // run has to serve both enabled channels.
  for (unsigned ch : {2u, 5u, 9u}) sim_vt6511_event(kSlot, ch);
  EXPECT_TRUE(requesting(kSlot));
  trace.clear();
  serve(l);
  EXPECT_EQ(runs("ch2"), 1);
  EXPECT_EQ(runs("ch5"), 1);
  EXPECT_EQ(runs("ch9"), 0);
  EXPECT_FALSE(requesting(kSlot)) << "enabled channels acknowledged";
  // Channel 9 is bit 8 of the slot's register. The hook must leave it alone: it no longer holds
  // the request, but its event is not lost.
  EXPECT_EQ(sim_reg_read32(0x11000000u + kSlot * 64 + 0x28) & 0xFFFFu, 1u << 8) << "channel 9 left pending";
}

// Init takes the interrupt length over from the board and sets it to zero there; enable writes it
// back. Two slots use the same channel with lengths 5 and 9, so a value kept per channel alone
// would bring slot B's 9 back in slot A.
TEST_F(Hooks, Vt6501LengthsAreKeptPerSlotAcrossDisableAndEnable) {
  constexpr unsigned kA = 7, kB = 8;
  const uint32_t lengths[2] = {5, 9};
  Line lines[2];
  for (int i = 0; i < 2; ++i) {
    const unsigned slot = i ? kB : kA;
    place(slot, "VT6501", XPB_VT6501);
    ASSERT_EQ(sim_vt6501_set(slot), 0);
    const uint32_t base = 0x11000000u + slot * 64;
    // The first write selects the channel, counted from 0, and the second sets that channel's
    // length, so their order matters.
    sim_reg_write32(base + 0x24, 1);  // channel 2
    sim_reg_write32(base + 0x38, lengths[i]);
    lines[i] = link(slot, 0, 17);
  }
  // Enable before init marks the cause and leaves the board alone.
  sim_xpb_log_start();
  // Before init there is no saved length to write, so the entry is only marked; the empty access
  // log shows that the board was not touched.
  lines[0].enable(2);
  sim_xpb_access log[8];
  EXPECT_EQ(sim_xpb_log_take(log, 8), 0u);
  sim_xpb_log_stop();
  EXPECT_TRUE(lines[0].entry(2)->flags & RTK_F_ENABLED);
  for (auto& l : lines) {
    l.init(2);
    l.init(3);
  }
  EXPECT_EQ(sim_vt6501_length(kA, 2), 0u);
  EXPECT_EQ(sim_vt6501_length(kB, 2), 0u);
  // A full round of disable and enable must bring back the saved length and not the zero that init
  // left on the board.
  for (auto& l : lines) {
    l.disable(2);
    l.enable(2);
    l.enable(3);
  }
  EXPECT_EQ(sim_vt6501_length(kA, 2), 5u) << "slot A's length, not slot B's";
  EXPECT_EQ(sim_vt6501_length(kB, 2), 9u);
  // A channel whose length was zero at init stays at zero when enabled, so enabling does not
  // invent an interrupt for it.
  EXPECT_EQ(sim_vt6501_length(kA, 3), 0u) << "never had an interrupt length";

  // The hook serves a channel whose count reached its length and records the length.
  vt6501_slot_record record{};
  // The hook writes to the driver's record for the slot. The record is local to this test, so its
  // pointer is taken out of the table again at the end.
  vt6501_pp[kA] = &record;
  rtk_task_struct* t = task("len", 5);
  lines[0].entry(2)->task = t;
  // Four events stay below the length of 5 and raise nothing; the fifth reaches it and raises the
  // request.
  sim_vt6501_events(kA, 2, 4);
  EXPECT_FALSE(requesting(kA));
  sim_vt6501_events(kA, 2, 1);
  EXPECT_TRUE(requesting(kA));
  trace.clear();
  serve(lines[0]);
  EXPECT_EQ(joined(), "+len -len");
  // The record counts channels from 0, so channel 2 is element 1.
  EXPECT_EQ(record.length[1], 5);
  EXPECT_FALSE(requesting(kA));
  vt6501_pp[kA] = nullptr;
}

// Init saves the edge selection and clears it on the board, and enable writes it back. Slot A has
// a rising and slot B a falling edge on the same channel, so a selection kept without regard to
// the slot would show up as the wrong edge.
TEST_F(Hooks, Vt6402EdgesPerSlotThresholdLoopAndAStalledBoard) {
  constexpr unsigned kA = 9, kB = 10;
  Line lines[2];
  for (int i = 0; i < 2; ++i) {
    const unsigned slot = i ? kB : kA;
    place(slot, "VT6402", XPB_VT6402);
    ASSERT_EQ(sim_vt6402_set(slot), 0);
    const uint32_t base = 0x11000000u + slot * 64;
    // The registers at 0x20 and 0x24 hold the rising and the falling edges, one bit per channel
    // with channel 1 in bit 0.
    sim_reg_write32(base + (i ? 0x24 : 0x20), 1);  // channel 1: A rising, B falling
    lines[i] = link(slot, 0, 9);
  }
  for (auto& l : lines) l.init(1);
  for (unsigned slot : {kA, kB}) {
    EXPECT_EQ(sim_reg_read32(0x11000000u + slot * 64 + 0x20) & 1u, 0u);
    EXPECT_EQ(sim_reg_read32(0x11000000u + slot * 64 + 0x24) & 1u, 0u);
  }
  for (auto& l : lines) l.enable(1);
  EXPECT_EQ(sim_reg_read32(0x11000000u + kA * 64 + 0x20) & 1u, 1u);
  EXPECT_EQ(sim_reg_read32(0x11000000u + kA * 64 + 0x24) & 1u, 0u);
  EXPECT_EQ(sim_reg_read32(0x11000000u + kB * 64 + 0x20) & 1u, 0u);
  EXPECT_EQ(sim_reg_read32(0x11000000u + kB * 64 + 0x24) & 1u, 1u);

  // Fill level 10 drained by 3 per read, threshold 4: served at 10, 7 and 4, then done.
  vt6402_channel_record record{};
  record.threshold = 4;
  // The table has eight entries per slot, so channel 1 of the slot is its first.
  vt6402_pp[kA * 8] = &record;
  rtk_task_mapping_struct* e = lines[0].entry(1);
  // The reload lies well above the three dispatches expected, so the counter never starts over and
  // 10 - 7 = 3 is the number of dispatches.
  e->reload = e->step_counter = 10;  // counts the dispatches
  sim_vt6402_fill(kA, 1, 10, 3);
  EXPECT_TRUE(requesting(kA));
  serve(lines[0]);
  EXPECT_EQ(e->step_counter, 7);
  // The last fill level that was served; the next read drains it to 1, below the threshold, and
  // ends the loop.
  EXPECT_EQ(record.length, 4);
  EXPECT_FALSE(requesting(kA));

  // A board that stops taking commands ends the hook without a dispatch.
  sim_vt6402_fill(kA, 1, 6, 0);
  // A level of 6 that reads do not lower stays above the threshold of 4, so a working board would
  // be dispatched. The unchanged counter shows that the stall ended the hook first.
  sim_vt6402_stall(kA, 1);
  serve(lines[0]);
  EXPECT_EQ(e->step_counter, 7);
  sim_vt6402_stall(kA, 0);
  vt6402_pp[kA * 8] = nullptr;
}

// A VT6204 memory window as the test's own model: per kind an enable and a status
// register, the status naming the lowest pending channel in bits 27-31.
struct Vt6204 {
  // Both maps are keyed by register offset. An offset counts as an enable register on reading only
  // if it already has an entry here, so the test puts the four of them in first.
  std::map<uint32_t, uint32_t> enable;
  std::map<uint32_t, uint32_t> pending;  // status register -> channel bits
  std::vector<uint32_t> acks;
};
// With only bit 2 pending the loop stops at channel 3 and the status reads (3 << 27) | 4, that is
// 0x18000004. With nothing pending it reads 0, which names no channel and lets the hook finish.
uint32_t vt6204_read(void* ctx, uint32_t off, unsigned) {
  auto* b = static_cast<Vt6204*>(ctx);
  if (b->enable.count(off)) return b->enable[off];
  uint32_t bits = b->pending[off];
  for (uint32_t c = 1; c <= 16; ++c)
    if (bits & (1u << (c - 1))) return (c << 27) | bits;
  return 0;
}
void vt6204_write(void* ctx, uint32_t off, uint32_t value, unsigned) {
  auto* b = static_cast<Vt6204*>(ctx);
  // Enable registers end in 4 and simply keep the value. A write to another offset acknowledges:
  // the bits written as ones are cleared, and the value is noted so the test can see exactly what
  // was acknowledged.
  if ((off & 0xF) == 4) b->enable[off] = value;
  else {
    b->pending[off] &= ~value;
    b->acks.push_back(value);
  }
}

TEST_F(Hooks, Vt6204ChannelEventDispatchesCauseOneBelow) {
  constexpr unsigned kSlot = 11;
  place(kSlot, "VT6204", XPB_VT6204);
  Vt6204 board;
  for (uint32_t r : {0x404u, 0x414u, 0x424u, 0x434u}) board.enable[r] = 0;
  // Static, as the slot model is given its address; the board state itself is local and is
  // therefore unhooked from the slot before the test returns.
  static const sim_device_ops ops = {.read = vt6204_read, .write = vt6204_write};
  sim_xpb_model_set(kSlot, nullptr, &ops, &board);
  std::vector<rtk_task_struct*> tasks(16, nullptr);
  tasks[2] = task("c2", 5);
  // This line uses the enable register at 0x414 and the status register at 0x418.
  Line l = link(kSlot, 1, 16, tasks);  // data ready
  l.init(2);
  l.enable(2);
  EXPECT_EQ(board.enable[0x414], 1u << 2) << "cause 2 is channel 3";
  board.pending[0x418] = 1u << 2;
  // Drops whatever init and enable may have written, so that only the hook's own acknowledgement
  // is compared.
  board.acks.clear();
  trace.clear();
  serve(l);
  EXPECT_EQ(joined(), "+c2 -c2");
  // Exactly one write with exactly one bit: acknowledging more would lose events of other
  // channels.
  EXPECT_EQ(board.acks, std::vector<uint32_t>{1u << 2});
  sim_xpb_model_set(kSlot, nullptr, nullptr, nullptr);
}

// ---- default bindings and hooks ------------------------------------------------------------

TEST_F(Hooks, InitialisedBoardsGetTheirDefaultHooks) {
  place(0, "VT6430S", XPB_VT6430S);
  place(1, "VT6442", XPB_VT6442);
  place(2, "VT6230", XPB_VT6230);
  place(4, "VT6450", XPB_VT6450);
  place(3, "VT6511", XPB_VT6511);
  xpb_build_basetbl();
  const uint32_t saved = xpb_peripheral_init;
  // 0x1F without bit 4 leaves 0x0F, so the board in slot 4 counts as not initialised and must get
  // no hook although it is present.
  xpb_peripheral_init = 0x1Fu & ~(1u << 4);  // the LIN board's driver did not run
  ASSERT_EQ(rtk_hook_bind_bus_lines(), 1);
  xpb_peripheral_init = saved;
  const struct {
    int sub;
    rtk_hook_fcn hook;
  } bound[] = {{0, rtk6430s_torlib_int_hook},
               {3, rtk6430s_torlib_int_hook},
               {10, rtk_torlib_int_hook},
               {22, rtk_torlib_int_hook},
               {23, rtk_torlib_int_hook}};
  for (const auto& b : bound) {
    const rtk_task_mapping_struct* e = rtk_get_mapping_table_entry(RTK_SERVICE_XPB, b.sub);
    ASSERT_NE(e, nullptr) << b.sub;
    EXPECT_EQ(e->hook, b.hook) << b.sub;
    EXPECT_EQ(e->mode, RTK_MODE_LOCAL) << b.sub;
    EXPECT_TRUE(e->flags & RTK_F_BOUND) << b.sub;
  }
  // An entry may be missing altogether or exist without a hook; either way nothing would be
  // dispatched.
  for (int sub : {4, 9, 21, 25, 32}) {
    const rtk_task_mapping_struct* e = rtk_get_mapping_table_entry(RTK_SERVICE_XPB, sub);
    EXPECT_TRUE(!e || !e->hook) << sub;
  }
}

// With a reload of 2, four interrupts release the task at the second and the fourth. No serial
// channel has been set up for the board, so the countdown must not depend on one.
TEST_F(Hooks, Vt6430sDefaultHookCountsDownWithoutAChannel) {
  constexpr unsigned kSlot = 12;
  place(kSlot, "VT6430S", XPB_VT6430S);
  rtk_task_struct* t = task("ser", 5);
  const int sub = kSlot * 8 + 1;
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_XPB, sub, t, 0.001, RTK_MODE_LOCAL, -1, rtk6430s_torlib_int_hook), 0);
  rtk_task_mapping_struct* e = rtk_get_mapping_table_entry(RTK_SERVICE_XPB, sub);
  e->reload = e->step_counter = 2;
  trace.clear();
  for (int i = 0; i < 4; ++i) {
    line_action[kLine] = [sub] { rtk6430s_torlib_int_hook(rtk_get_mapping_pos(RTK_SERVICE_XPB, sub)); };
    fire(kLine);
  }
  line_action[kLine] = nullptr;
  EXPECT_EQ(joined(), "+ser -ser +ser -ser");
}

// The capture keeps everything since it was made, so the count grows: three idle interrupts give
// one warning, and only entering idle mode afresh allows the second.
TEST_F(Hooks, SerialIdleWarningOncePerIdlePeriod) {
  constexpr unsigned kSlot = 13;
  place(kSlot, "VT6230", XPB_VT6230);
  Line l = link(kSlot, 7, 4);
  ktest::MessageCapture capture;
  auto warnings = [&] {
    int n = 0;
    for (const auto& m : capture.messages())
      n += m.module == 23 && m.number == 0 && m.text == "Serial interrupt on VT6230 is not yet supported in idle mode!";
    return n;
  };
  rtk_enter_idle_mode();
  for (int i = 0; i < 3; ++i) serve(l, true);
  EXPECT_EQ(warnings(), 1);
  rtk_leave_idle_mode();
  rtk_enter_idle_mode();
  serve(l, true);
  EXPECT_EQ(warnings(), 2);
  // Idle mode belongs to the whole kernel and would change how later tests are dispatched.
  rtk_leave_idle_mode();
}

// ---- the kernel's bus service ------------------------------------------------------------

int slave7_calls;
// The lock has to be sampled while the hook runs. Looking at it afterwards could not tell whether
// it was given back before or after the dispatch.
bool ack_free_in_hook;
void slave7_hook(int) {
  ++slave7_calls;
  ack_free_in_hook = xpb_spinlock_int_ack == 1;
}

// A board model's slave request through its slot's controller and a bus line to the
// kernel's vector: the service's handler takes the master vector, gives the acknowledge
// lock back, ends the request at the controller and runs the entry's hook package.
TEST_F(Hooks, DISABLED_BusRequestThroughTheKernelsVector) {
  // The bus library has to meet this board at its first use in the process, so the test is
  // disabled here and started in a fresh process by the one below.
  constexpr unsigned kSlot = 6;
  ASSERT_EQ(xpbint_slave_icu_infos, nullptr) << "the bus library must meet the board at its first use";
  // The fixture has taken the bus service's set-up function away; it must be back before link(),
  // whose binding calls it for the slot.
  rtk_handler_descriptor_table[RTK_SERVICE_XPB].init_fcn = rtk_init_xpb_int;
  place(kSlot, "VT6511", XPB_VT6511);
  xpb_build_basetbl();
  ASSERT_EQ(sim_vt6511_set(kSlot), 0);
  std::vector<rtk_task_struct*> tasks(17, nullptr);
  tasks[4] = task("ch4", 5);
  Line l = link(kSlot, 0, 17, tasks);  // the binding sets the slot up on a line of its own
  l.init(4);
  l.enable(4);
  const uint32_t address = RTK_XPB_BOARD_ADDRESS(kSlot);
  const int line = xpbint_get_assigned_int_line(address);
  ASSERT_GE(line, 0);
  // All eight bus vectors lead to the same handler, which finds out by itself which board asked.
  for (unsigned v = VT3626_INT_BUS0; v <= VT3626_INT_BUS7; ++v)
    EXPECT_EQ(vt3626_get_interrupt_vector(v), rtk_xpbint_handler_local) << v;
  EXPECT_NE(rtk_xpbint_enabled_lines & 1u << (line + 2), 0u);
  EXPECT_NE(rtk_get_mapping_table_entry(RTK_SERVICE_XPB, l.sub)->flags & RTK_F_INITIALISED, 0);

  // Until the entry is enabled the slave interrupt is masked: the request waits.
  trace.clear();
  // Two gates lie in the way: the channel is enabled on the board, but the bus entry is not yet,
  // so the request is raised and stays pending.
  sim_vt6511_event(kSlot, 4);
  EXPECT_EQ(runs("ch4"), 0);
  EXPECT_TRUE(requesting(kSlot));
  // Opening the second gate serves the waiting request before the call returns, with no new event
  // needed.
  ASSERT_EQ(rtk_subint_enable(RTK_SERVICE_XPB, l.sub, -1), 0);
  EXPECT_EQ(runs("ch4"), 1);
  EXPECT_FALSE(requesting(kSlot)) << "ended at the controller";
  EXPECT_EQ(xpb_spinlock_int_ack, 1) << "acknowledge lock given back";
  sim_vt6511_event(kSlot, 4);
  EXPECT_EQ(runs("ch4"), 2);
  ASSERT_EQ(rtk_subint_disable(RTK_SERVICE_XPB, l.sub, -1), 0);
  // The same after a disable: the event raises a request that is kept and served as soon as the
  // entry is enabled again.
  sim_vt6511_event(kSlot, 4);
  EXPECT_EQ(runs("ch4"), 2);
  EXPECT_TRUE(requesting(kSlot));
  ASSERT_EQ(rtk_subint_enable(RTK_SERVICE_XPB, l.sub, -1), 0);
  EXPECT_EQ(runs("ch4"), 3);

  // Slave interrupt 7: served when its controller has it in service, not when the request
  // went away before the vector was read.
  const int sub7 = static_cast<int>(kSlot * 8 + 7);
  // Entry 6 * 8 + 7 = 55 has a hook of its own and no task, so the calls are counted directly.
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_XPB, sub7, nullptr, 0.0, RTK_MODE_LOCAL, -1, slave7_hook), 0);
  ASSERT_EQ(rtk_subint_enable(RTK_SERVICE_XPB, sub7, -1), 0);
  slave7_calls = 0;
  sim_xpb_slave_request(kSlot, 7);
  EXPECT_EQ(slave7_calls, 1);
  EXPECT_TRUE(ack_free_in_hook) << "the acknowledge lock is given back before the dispatch";
  // The request disappears as the vector is read. The hook must not run, so the count stays at 1,
  // yet the acknowledge lock still has to come back or the next bus interrupt could not take it.
  sim_xpb_icu_withdraw_on_vector(kSlot);
  sim_xpb_slave_request(kSlot, 7);
  EXPECT_EQ(slave7_calls, 1);
  EXPECT_EQ(xpb_spinlock_int_ack, 1);

  // In idle mode the idle entry drives the idle function, and real-time mode gets its
  // handler back.
  idle_calls = 0;
  ASSERT_EQ(rtk_define_subint_mode(RTK_SERVICE_XPB, sub7, 3), 0);
  // Makes this entry the idle one. In idle mode its request then calls the idle function and not
  // its hook, which is why the hook's count stays at 1 until real-time mode is back.
  rtk_define_idle_service(RTK_SERVICE_XPB, sub7);
  rtk_enter_idle_mode();
  EXPECT_EQ(vt3626_get_interrupt_vector(VT3626_INT_BUS0), rtk_xpbint_handler_idle);
  sim_xpb_slave_request(kSlot, 7);
  EXPECT_EQ(idle_calls, 1);
  EXPECT_EQ(slave7_calls, 1);
  rtk_leave_idle_mode();
  EXPECT_EQ(vt3626_get_interrupt_vector(VT3626_INT_BUS0), rtk_xpbint_handler_local);
  sim_xpb_slave_request(kSlot, 7);
  EXPECT_EQ(slave7_calls, 2);
  // Takes the idle role away from this entry again.
  rtk_define_idle_service(0, 0);

  ASSERT_EQ(rtk_subint_disable(RTK_SERVICE_XPB, sub7, -1), 0);
  ASSERT_EQ(rtk_subint_disable(RTK_SERVICE_XPB, l.sub, -1), 0);
}

TEST_F(Hooks, ABusRequestReachesItsPackageThroughTheKernelsVector) {
  ktest::ChildResult r = ktest::run_disabled_test("Hooks.DISABLED_BusRequestThroughTheKernelsVector");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A filter that matches no test also ends with exit code 0, so the report has to show that one
  // test really ran and passed.
  EXPECT_NE(r.err.find("[  PASSED  ] 1 test"), std::string::npos) << r.err;
}

}  // namespace
