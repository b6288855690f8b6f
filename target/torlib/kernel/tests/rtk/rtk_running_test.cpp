// A board running in real time (ZPR_CLOCK=realtime): the timers' interrupts arrive as
// signals of the simulator's POSIX timers, the UART's from its pseudo-terminal thread.
// A busy timer-A task is preempted by a timer-D task, the mapping table grows while both
// run, a UART task answers a peer, and idle mode hands timer A to the idle function.
#include <atomic>
#include <cstring>
#include <time.h>

#include "pty_peer.hpp"
#include "rtk_harness.hpp"
#include "vtser.h"

namespace {
std::atomic<int> idle_runs{0};
}

extern "C" void rtk_idle_function(void) { idle_runs.fetch_add(1, std::memory_order_relaxed); }

namespace {

using namespace rtktest;

std::atomic<int> a_runs{0}, d_runs{0}, preemptions{0}, entry_faults{0};
rtk_task_struct* a_task;

void busy_model_step(rtk_task_struct*) {
  uint64_t start = sim_tsc_read();
  while (sim_tsc_read() - start < 60000) {  // 60 of its 200 microseconds
  }
  a_runs.fetch_add(1, std::memory_order_relaxed);
}

void urgent_step(rtk_task_struct* self) {
  if (self->release_task == a_task) preemptions.fetch_add(1, std::memory_order_relaxed);
  const rtk_task_mapping_struct* e = rtk_get_mapping_table_entry(RTK_SERVICE_TIMER_D, 0);
  if (!e || e->task != self || rtk_current_task != self) entry_faults.fetch_add(1, std::memory_order_relaxed);
  d_runs.fetch_add(1, std::memory_order_relaxed);
}

void echo_step(rtk_task_struct*) {
  vtser_channel_struct* h = vtser_handle_get(0, 0);
  char buf[64];
  uint32_t n = 0, written = 0;
  if (vtser_receive(h, sizeof buf, buf, &n) != VTSER_NOTHING && n == 4 && memcmp(buf, "ping", 4) == 0)
    vtser_transmit(h, 4, "pong", &written);
}

template <typename F>
bool within_seconds(double seconds, F done) {
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (done()) return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) * 1e-9 > seconds) return done();
    sim_cpu_idle();
  }
}

TEST(RunningBoard, InterruptsFromSignalsReleaseNestedTasksWhileTablesGrow) {
  ASSERT_FALSE(sim_clock_is_stepped()) << "run with ZPR_CLOCK=realtime";
  boot();
  a_task = rtk_create_task(busy_model_step, 1, RTK_OVC_COUNT, nullptr, 0, 0);
  rtk_task_struct* d_task = rtk_create_task(urgent_step, 0, RTK_OVC_COUNT, nullptr, 0, 0);
  rtk_task_struct* echo = rtk_create_task(echo_step, 2, RTK_OVC_COUNT, nullptr, 0, 0);
  ASSERT_TRUE(a_task && d_task && echo);
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_TIMER_A, 0, a_task, 0.0002, 1, -1, nullptr), 0);
  ASSERT_EQ(rtk_set_task_type(RTK_SERVICE_TIMER_A, 0, -1, 0, nullptr, 0.0, 1), 0);
  ASSERT_EQ(rtk_define_idle_interrupt(RTK_SERVICE_TIMER_A, 0, -1), 0);
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_TIMER_D, 0, d_task, 0.001, 1, -1, nullptr), 0);
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_UART, VTSER_KIND_RECEIVE, echo, 0.0, 1, -1, nullptr), 0);
  vtser_channel_struct* h = vtser_handle_get(0, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(vtser_config(h, 1, 115200, 8, 0, 0, 0, 4, 0), 0);
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  rtk_enable_services();
  vtser_enable(h);

  // The background grows the first service's block under the running interrupts: every
  // later block, the timers' among them, moves up each time.
  const int d_pos = rtk_get_mapping_pos(RTK_SERVICE_TIMER_D, 0);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_SOFT0, i, nullptr, 0.0, 1, -1, nullptr), 0);
  EXPECT_GE(rtk_get_mapping_pos(RTK_SERVICE_TIMER_D, 0), d_pos + 2000 - 1);
  EXPECT_EQ(rtk_get_mapping_table_entry(RTK_SERVICE_TIMER_D, 0)->task, d_task);

  std::string answers, expected;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(peer.send("ping"));
    answers += peer.receive(4);
    expected += "pong";
  }
  EXPECT_EQ(answers, expected);

  EXPECT_TRUE(within_seconds(20, [] { return a_runs >= 1500 && d_runs >= 300 && preemptions >= 1; }))
      << a_runs << " timer-A runs, " << d_runs << " timer-D runs, " << preemptions << " preemptions";
  EXPECT_EQ(entry_faults, 0);
  EXPECT_GE(a_task->task_calls, 1500.0);
  EXPECT_EQ(rtk_current_task, nullptr);  // the background runs here

  // Idle mode: timer A drives the idle function, its task rests; then back.
  rtk_enter_idle_mode();
  int resting = a_runs;
  EXPECT_TRUE(within_seconds(20, [] { return idle_runs >= 200; })) << idle_runs << " idle calls";
  EXPECT_LE(a_runs - resting, 1);  // at most a run that was under way
  rtk_leave_idle_mode();
  int resumed = a_runs;
  EXPECT_TRUE(within_seconds(20, [&] { return a_runs >= resumed + 200; }));
  rtk_disable_services();
  vtser_disable(h);
}

}  // namespace
