// Event log: what elog_init publishes, ring and stop-when-full buffers, categories,
// displays and event descriptions, and the background copy and buffer switch as a host
// sees them while interrupts log events.
#include <gtest/gtest.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <thread>

#include "int3626.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "vtelog.h"
#include "vtmem.h"
#include "vtvcm.h"
#include "zpr_sim.h"

namespace {

elog_event_struct* host_buffer(uint32_t i) {
  elog_info_struct* info = elog_info();
  return static_cast<elog_event_struct*>(sim_board_to_ptr(i ? info->host_buffer1 : info->host_buffer0));
}

bool empty_record(const elog_event_struct& r) {
  return r.sequence == 0 && r.ts_macro == 0xFFFFFFFFu && r.ts_micro == 0xFFFFFFFFu && r.event_code == 0 &&
         r.data1 == 0 && r.data2 == 0 && r.sequence_end == 0xFFFFFFFFu;
}

std::string text(const volatile char* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && p[i]; ++i) s.push_back(p[i]);
  return s;
}

class EventLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ktest_boot();
    elog_init();
  }
};

TEST_F(EventLog, InitPublishesTheBlockAndEmptyBuffers) {
  vcm_module_descriptor_struct* e = vcm_module_find(ELOG_VCM_ID, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(const_cast<const char*>(e->name), "Event Logging Module");
  EXPECT_EQ(e->version_word, 0x0201010Fu);
  EXPECT_EQ(e->status, 1u);
  elog_info_struct* info = elog_info();
  EXPECT_EQ(vcm_memory_ptr_get(e), info);
  EXPECT_EQ(e->data_size, 56u);
  EXPECT_EQ(info->first_buffer, info->host_buffer0);
  EXPECT_NE(info->host_buffer1, info->host_buffer0);
  EXPECT_EQ(info->records_per_buffer, 128u);
  EXPECT_EQ(info->display_name_size, 32u);
  EXPECT_EQ(info->short_name_size, 4u);
  EXPECT_EQ(info->active_buffer, 0u);
  EXPECT_EQ(elog_init(), 1);  // once
}

TEST(EventLogFresh, DISABLED_Child) {
  ktest_boot();
  ASSERT_EQ(elog_init(), 0);
  elog_info_struct* info = elog_info();
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t i = 0; i < ELOG_RECORDS; ++i) ASSERT_TRUE(empty_record(host_buffer(b)[i])) << b << " " << i;
  EXPECT_EQ(info->category, 0u);
  EXPECT_EQ(info->display_table, 0u);
  EXPECT_EQ(info->event_count, 0u);

  // Ring mode: the 129th event overwrites record 0.
  elog_category_write(0x100);
  EXPECT_EQ(info->category, 0x100u);
  EXPECT_EQ(info->category_changed, 1u);
  elog_event(0x200, 1, 1);  // shares no bit: not logged, no number used
  for (uint32_t i = 0; i < 129; ++i) elog_event(0x101, i, ~i);
  elog_category_set(0x200);
  EXPECT_EQ(info->category, 0x300u);
  elog_category_reset(0x200);
  EXPECT_EQ(info->category, 0x100u);
  elog_service();  // category has bit 8: the active buffer is copied
  elog_event_struct* h = host_buffer(0);
  EXPECT_EQ(h[0].sequence, 128u);
  EXPECT_EQ(h[0].sequence_end, 128u);
  EXPECT_EQ(h[0].data1, 128u);
  EXPECT_EQ(h[0].data2, ~128u);
  EXPECT_EQ(h[0].event_code, 0x101u);
  EXPECT_EQ(h[1].sequence, 1u);
  EXPECT_EQ(h[127].sequence, 127u);

  // Stop when full: the index stands at 1; 127 more fill the buffer, the next is dropped.
  EXPECT_EQ(elog_buffer_mode_set(1), 0);
  for (uint32_t i = 0; i < 128; ++i) elog_event(0x101, 1000 + i, 0);
  elog_service();
  EXPECT_EQ(h[127].data1, 1126u);
  EXPECT_EQ(h[0].sequence, 128u);
  EXPECT_EQ(h[1].sequence, 129u);
  EXPECT_EQ(h[127].sequence, 255u);
  EXPECT_EQ(elog_buffer_mode_set(0), 1);
  elog_event(0x101, 7, 7);  // ring again: continues at record 0
  elog_service();
  EXPECT_EQ(h[0].sequence, 256u);
}

TEST(EventLogFresh, BuffersRingOrStopAndCategoriesSelect) {
  ktest::ChildResult r = ktest::run_disabled_test("EventLogFresh.DISABLED_Child");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(EventLog, DisplaysAndEventDescriptionsGrowTheirTables) {
  elog_info_struct* info = elog_info();
  uint32_t first = info->display_count;
  int d = elog_define_display("0123456789012345678901234567890123456789");
  ASSERT_EQ(d, static_cast<int>(first));
  auto* displays = static_cast<elog_display_struct*>(sim_board_to_ptr(info->display_table));
  EXPECT_EQ(text(displays[d].name, 32), "0123456789012345678901234567890");
  EXPECT_EQ(displays[d].name[31], 0);
  EXPECT_EQ(elog_set_display_label(d, "Timer task"), 0);
  EXPECT_EQ(text(displays[d].name, 32), "Timer task");
  EXPECT_EQ(elog_set_display_label(static_cast<int>(info->display_count), "x"), 2);
  EXPECT_EQ(elog_set_display_label(-1, "x"), 2);

  uint32_t events = info->event_count;
  EXPECT_EQ(elog_describe_event(0x1FF, static_cast<uint32_t>(d), 3, 4, 0x55, "ABCDE"), 0);
  EXPECT_EQ(elog_describe_event(1, info->display_count, 0, 0, 0, "X"), 2);
  auto* table = static_cast<elog_event_description*>(sim_board_to_ptr(info->event_table));
  const elog_event_description& ev = table[events];
  EXPECT_EQ(ev.event_id, 0xFFu);
  EXPECT_EQ(ev.display, static_cast<uint32_t>(d));
  EXPECT_EQ(ev.type, 3u);
  EXPECT_EQ(ev.size, 4u);
  EXPECT_EQ(ev.user_word, 0x55u);
  EXPECT_EQ(text(ev.short_name, 4), "ABC");
  EXPECT_EQ(info->event_count, events + 1);

  // Growing keeps every entry; a table published earlier stays readable.
  uint32_t old_table = info->display_table;
  for (int i = 0; i < 20; ++i) ASSERT_GE(elog_define_display(("display " + std::to_string(i)).c_str()), 0);
  auto* now = static_cast<elog_display_struct*>(sim_board_to_ptr(info->display_table));
  EXPECT_EQ(text(now[d].name, 32), "Timer task");
  EXPECT_EQ(text(now[info->display_count - 1].name, 32), "display 19");
  EXPECT_EQ(text(static_cast<elog_display_struct*>(sim_board_to_ptr(old_table))[d].name, 32), "Timer task");
}

// Interrupts log events while the background serves the log and a host thread asks for
// switches and reads the buffer each switch leaves: every event reaches the host. What
// matters is events that land between a pass's copy and its switch, which only the copy
// after the switch saves: every switch is a chance, so the test counts switches. The
// device waits in the kernel (futex) for the handler, the host polls with sleeps: threads
// that spun with yield() would hold the cores the CPU thread needs on a busy machine.
std::atomic<uint32_t> logged;
void logging_handler() {
  uint32_t n = logged.fetch_add(1, std::memory_order_release);
  elog_event(0x101, n, 0);
  syscall(SYS_futex, &logged, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);  // async-signal-safe
}

// Sleeps until logged differs from seen, or stop; false when nothing came for seconds.
bool wait_logged(uint32_t seen, const std::atomic<bool>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stop && logged.load(std::memory_order_acquire) == seen) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    timespec slice{0, 10'000'000};
    syscall(SYS_futex, &logged, FUTEX_WAIT_PRIVATE, seen, &slice, nullptr, 0);
  }
  return true;
}

TEST_F(EventLog, HostGetsEveryEventAcrossBufferSwitches) {
  static_assert(sizeof(logged) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  elog_info_struct* info = elog_info();
  elog_buffer_mode_set(0);
  info->category = 0x100;
  info->category_changed = 2;  // the host's choice
  elog_service();
  EXPECT_EQ(info->category_changed, 0u);
  logged = 0;
  vt3626_set_interrupt_vector(VT3626_INT_TIMER_D, logging_handler, 1);
  vt3626_enable_hardware_int(VT3626_INT_TIMER_D);

  constexpr uint32_t kSwitches = 1000, kEvents = 5000;
  // A buffer is a ring of ELOG_RECORDS: a host that reads it less often loses events by
  // design. The device keeps at most this many ahead of the last switch the host saw,
  // however the threads are scheduled (at most twice that since the switch itself).
  constexpr uint32_t kAhead = ELOG_RECORDS / 4;
  std::atomic<bool> stop{false}, device_stuck{false};
  std::atomic<uint32_t> switched_at{0};
  std::set<uint32_t> seen;  // event data (the handler's count), as the host read them
  std::atomic<uint32_t> switches{0};
  auto collect = [&](uint32_t buffer) {
    elog_event_struct* h = host_buffer(buffer);
    for (uint32_t i = 0; i < ELOG_RECORDS; ++i)
      if (h[i].sequence == h[i].sequence_end && h[i].event_code == 0x101)
        seen.insert(static_cast<uint32_t>(h[i].data1));
  };
  std::thread host([&] {
    while (!stop) {
      uint32_t left = info->active_buffer;
      info->switch_request = 1;
      while (!stop && info->switch_request) std::this_thread::sleep_for(std::chrono::microseconds(20));
      if (info->switch_request) break;
      switched_at = logged.load();
      collect(left);
      switches++;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::thread device([&] {
    while (!stop) {
      while (!stop && logged.load() - switched_at.load() >= kAhead)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      uint32_t before = logged.load(std::memory_order_acquire);
      sim_intc_raise(VT3626_INT_TIMER_D);
      if (!wait_logged(before, stop)) {
        device_stuck = true;
        break;
      }
    }
  });
  while ((switches < kSwitches || logged < kEvents) && !device_stuck) elog_service();
  stop = true;
  device.join();
  host.join();
  vt3626_disable_hardware_int(VT3626_INT_TIMER_D);
  vt3626_reset_interrupt_flag(VT3626_INT_TIMER_D);
  // The host's last switch: everything logged since is in the buffer it leaves.
  uint32_t left = info->active_buffer;
  info->switch_request = 1;
  elog_service();
  collect(left);

  EXPECT_FALSE(device_stuck.load()) << "an interrupt was never handled";
  uint32_t total = logged.load();
  EXPECT_EQ(seen.size(), total);
  for (uint32_t n = 0; n < total; ++n)
    if (!seen.count(n)) ADD_FAILURE() << "event " << n << " never reached the host";
}

}  // namespace
