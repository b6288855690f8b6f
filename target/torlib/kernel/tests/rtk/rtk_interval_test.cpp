// The interval timer on the stepped clock (timer B at 25 MHz: 40 ns a count), with tasks
// bound to service 14 that record the time stamp of each run: the thresholds of
// immediate delivery, releases beyond a counter period, periodic tasks with deadlines and
// the violations the event log shows, a handler held back past a period, parking on
// disable and the grid on enable, the pool of 128 and stale handles, and time tables.
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "ktest_child.hpp"
#include "rtk_harness.hpp"
#include "rtk_it.h"
#include "vtelog.h"
#include "vtstd.h"

namespace {
int idle_calls;
}  // namespace

// The application frame's idle function.
extern "C" void rtk_idle_function(void) { ++idle_calls; }

namespace {

using namespace rtktest;

constexpr double kMs = 1e-3, kUs = 1e-6;
constexpr uint64_t kTick = 40;  // ns of one timer-B count

uint64_t ns(double seconds) { return static_cast<uint64_t>(seconds * 1e9 + 0.5); }
uint64_t now_ts() {
  ts_timestamp_struct t;
  ts_timestamp_read_fast(&t);
  return uint64_t{t.macro} << 32 | t.micro;
}

std::map<std::string, std::vector<uint64_t>> runs;  // time stamps (ns) of each task's runs
std::map<std::string, std::set<size_t>> slow_runs;  // runs (from 0) that last kSlow
constexpr uint64_t kSlow = 600000;                  // 0.6 ms

rtk_task_struct* recording(const std::string& name, int priority = 5) {
  return task(name, priority, 0, [name](rtk_task_struct*) {
    auto& r = runs[name];
    size_t index = r.size();
    r.push_back(now_ts());
    if (slow_runs[name].count(index)) sim_clock_advance(kSlow);
  });
}

int line12_enabled() { return (vt3626_get_hardware_int_bm() >> (VT3626_INT_TIMER_B - 1)) & 1; }
int enabled_count() { return rtk_handler_descriptor_table[RTK_SERVICE_INTERVAL].enabled_count; }

class Interval : public Kernel {
 protected:
  static void SetUpTestSuite() {
    Kernel::SetUpTestSuite();
    elog_init();
    elog_category_write(0x400);  // overruns and deadline violations
  }
  void SetUp() override {
    Kernel::SetUp();
    runs.clear();
    slow_runs.clear();
  }
  void TearDown() override {
    for (int se : bound_) rtk_subint_disable(RTK_SERVICE_INTERVAL, se, -1);
    for (int se : bound_) rtk_get_task_pointer(RTK_SERVICE_INTERVAL, se, -1)->sample_time = 0.0;
    rtk_it_queue_reset();
    EXPECT_EQ(rtk_it_free_idx, 0);
    EXPECT_EQ(rtk_it_p_next_event, nullptr);
    EXPECT_EQ(enabled_count(), 0);
    Kernel::TearDown();
  }
  // A fresh enabled entry of the interval service for the task.
  int bind(rtk_task_struct* t) {
    static int next = 0;
    int se = next++;
    EXPECT_EQ(rtk_bind_interrupt(RTK_SERVICE_INTERVAL, se, t, 0.0, RTK_MODE_LOCAL, -1, nullptr), 0);
    EXPECT_EQ(rtk_subint_enable(RTK_SERVICE_INTERVAL, se, -1), 0);
    bound_.push_back(se);
    return se;
  }
  // Deadline violations of a task in the host's copy of the event log: their time stamps.
  static std::vector<uint64_t> violations(const rtk_task_struct* t) {
    elog_service();
    elog_info_struct* info = elog_info();
    auto* h = static_cast<elog_event_struct*>(
        sim_board_to_ptr(info->active_buffer ? info->host_buffer1 : info->host_buffer0));
    std::vector<std::pair<uint32_t, uint64_t>> found;
    for (uint32_t i = 0; i < ELOG_RECORDS; ++i)
      if (h[i].event_code == RTK_EV_DEADLINE && h[i].data2 == static_cast<uint32_t>(t->task_id) &&
          h[i].sequence == h[i].sequence_end)
        found.emplace_back(h[i].sequence, uint64_t{h[i].ts_macro} << 32 | h[i].ts_micro);
    std::sort(found.begin(), found.end());
    std::vector<uint64_t> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
  }
  std::vector<int> bound_;
};

#define EXPECT_WITHIN_TICK(actual, expected)                        \
  do {                                                              \
    uint64_t a_ = (actual), e_ = (expected);                        \
    EXPECT_TRUE(a_ <= e_ && e_ - a_ < kTick) << a_ << " vs " << e_; \
  } while (0)

TEST_F(Interval, ThresholdsDecideBetweenDeliveryAtOnceAndTheQueue) {
  rtk_task_struct* t = recording("T");
  const int se = bind(t);

  // 5 us: delivered at once, nothing queued.
  uint64_t t0 = now_ts();
  rtk_it_handle h = rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, se, -1, 5 * kUs, 0.0, 0.0, nullptr);
  EXPECT_EQ(h.event, nullptr);
  EXPECT_EQ(runs["T"], std::vector<uint64_t>{t0});
  EXPECT_EQ(rtk_it_free_idx, 0);

  // 7 us: queued, released at its counter value.
  runs.clear();
  t0 = now_ts();
  h = rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, se, -1, 7 * kUs, 0.0, 0.0, nullptr);
  ASSERT_NE(h.event, nullptr);
  EXPECT_EQ(rtk_it_free_idx, 1);
  EXPECT_NEAR(rtk_it_event_status(h), 7 * kUs, 1e-9);
  EXPECT_EQ(line12_enabled(), 1);
  sim_clock_advance(ns(7 * kUs) - kTick);
  EXPECT_TRUE(runs["T"].empty());
  sim_clock_advance(kTick);
  ASSERT_EQ(runs["T"].size(), 1u);
  EXPECT_WITHIN_TICK(runs["T"][0], t0 + ns(7 * kUs));
  EXPECT_EQ(rtk_it_event_status(h), 0.0);  // delivered: the handle is done
  EXPECT_EQ(line12_enabled(), 0);          // empty queue

  // A deadline of 11 us is a violation at once; one of 13 us is queued and cancelled by
  // the run that ends in time.
  const int before = t->dlv_counter;
  h = rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, se, -1, 7 * kUs, 11 * kUs, 0.0, nullptr);
  EXPECT_EQ(t->dlv_counter, before + 1);
  EXPECT_EQ(rtk_it_free_idx, 1);
  sim_clock_advance(ns(20 * kUs));
  h = rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, se, -1, 7 * kUs, 13 * kUs, 0.0, nullptr);
  EXPECT_EQ(rtk_it_free_idx, 2);
  EXPECT_EQ(h.event->deadline_event->flags & RTK_IT_DEADLINE, RTK_IT_DEADLINE);
  sim_clock_advance(ns(8 * kUs));
  EXPECT_EQ(rtk_it_free_idx, 0);
  sim_clock_advance(ns(20 * kUs));
  EXPECT_EQ(t->dlv_counter, before + 1);
  EXPECT_EQ(runs["T"].size(), 3u);
  EXPECT_EQ(t->dlv_event, nullptr);

  // Absolute: release and deadline as time stamps.
  runs.clear();
  ts_timestamp_struct now, at, dl, d50, d60;
  ts_timestamp_read_fast(&now);
  ts_timestamp_calculate(50 * kUs, &d50);
  ts_timestamp_calculate(60 * kUs, &d60);
  ts_timestamp_add(&now, &d50, &at);
  ts_timestamp_add(&now, &d60, &dl);
  h = rtk_it_task_register_abs(RTK_SERVICE_INTERVAL, se, -1, &at, &dl, 0.0);
  ASSERT_NE(h.event, nullptr);
  EXPECT_EQ(rtk_it_free_idx, 2);
  sim_clock_advance(ns(100 * kUs));
  ASSERT_EQ(runs["T"].size(), 1u);
  EXPECT_WITHIN_TICK(runs["T"][0], (uint64_t{now.macro} << 32 | now.micro) + ns(50 * kUs));
  EXPECT_EQ(rtk_it_free_idx, 0);
  EXPECT_EQ(t->dlv_counter, before + 1);

  // Beyond one counter period (171.8 s): queued without arming, armed once the counter
  // has come round, released on time.
  runs.clear();
  const double delay = rtk_it_max_timer_interval + 1 * kMs;
  t0 = now_ts();
  h = rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, se, -1, delay, 0.0, 0.0, nullptr);
  ASSERT_NE(h.event, nullptr);
  EXPECT_EQ(h.event->flags & RTK_IT_ARMED, 0);
  sim_clock_advance(ns(delay) - 2 * kTick);
  EXPECT_TRUE(runs["T"].empty());
  EXPECT_EQ(h.event->flags & RTK_IT_ARMED, RTK_IT_ARMED);
  sim_clock_advance(2 * kTick);
  ASSERT_EQ(runs["T"].size(), 1u);
  EXPECT_WITHIN_TICK(runs["T"][0], t0 + ns(delay));
}

TEST_F(Interval, PeriodicDeadlinesAreViolatedExactlyInTheSlowPeriods) {
  rtk_task_struct* t = recording("P");
  const int se = bind(t);
  // Deadlines count from the registration: 0.4 ms after each release. The second and
  // fourth run outlast it.
  slow_runs["P"] = {1, 3};
  const uint64_t t0 = now_ts();
  ASSERT_NE(rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, se, -1, 1 * kMs, 1.4 * kMs, 1 * kMs, nullptr).event,
            nullptr);
  EXPECT_EQ(t->sample_time, 1 * kMs);
  sim_clock_advance(ns(5.5 * kMs));
  const auto& r = runs["P"];
  ASSERT_EQ(r.size(), 5u);
  for (size_t k = 0; k < r.size(); ++k) EXPECT_WITHIN_TICK(r[k], t0 + (k + 1) * ns(kMs));
  for (size_t k = 1; k < r.size(); ++k) EXPECT_NEAR(static_cast<double>(r[k] - r[k - 1]), 1e6, kTick);
  EXPECT_EQ(t->dlv_counter, 2);
  std::vector<uint64_t> v = violations(t);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_WITHIN_TICK(v[0], t0 + ns(2.4 * kMs));
  EXPECT_WITHIN_TICK(v[1], t0 + ns(4.4 * kMs));
  EXPECT_EQ(rtk_it_free_idx, 2);  // the next release and its deadline
  rtk_it_queue_reset();           // drops one-shots only
  EXPECT_EQ(rtk_it_free_idx, 2);
}

// Violations are counted only for runs that outlast their deadline, whether the release
// was queued or delivered at once (and whether the next period was queued with it).
TEST_F(Interval, ViolationsCountOnlyRunsThatOutlastTheirDeadline) {
  struct Row {
    const char* what;
    double delay, deadline, period, duration;
    int violations;  // within 3.5 ms of the registration
  };
  const Row rows[] = {
      {"one-shot at once, quick", 0.0, 1 * kMs, 0.0, 0.0, 0},
      {"one-shot under 6 us, quick", 5 * kUs, 1 * kMs, 0.0, 0.0, 0},
      {"one-shot at once, late", 0.0, 1 * kMs, 0.0, 1.5 * kMs, 1},
      {"one-shot queued, quick", 0.5 * kMs, 1 * kMs, 0.0, 0.0, 0},
      {"one-shot queued, late", 0.5 * kMs, 1 * kMs, 0.0, 0.6 * kMs, 1},
      {"periodic at once, quick", 0.0, 0.4 * kMs, 1 * kMs, 0.0, 0},
      {"periodic at once, every run late", 0.0, 0.4 * kMs, 1 * kMs, 0.6 * kMs, 4},
      {"periodic queued, quick", 1 * kMs, 1.4 * kMs, 1 * kMs, 0.0, 0},
      {"periodic queued, every run late", 1 * kMs, 1.4 * kMs, 1 * kMs, 0.6 * kMs, 3},
  };
  static double duration;
  rtk_task_struct* t = task("D", 5, 0, [](rtk_task_struct*) { sim_clock_advance(ns(duration)); });
  const int se = bind(t);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    duration = row.duration;
    const int before = t->dlv_counter;
    const uint64_t t0 = now_ts();
    rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, se, -1, row.delay, row.deadline, row.period, nullptr);
    sim_clock_advance(t0 + ns(3.5 * kMs) - now_ts());  // a run at once already moved the clock
    EXPECT_EQ(t->dlv_counter - before, row.violations);
    t->sample_time = 0.0;  // ends a periodic task: its queued events become one-shots
    rtk_it_queue_reset();
    EXPECT_EQ(rtk_it_free_idx, 0);
  }
}

TEST_F(Interval, AHandlerHeldBackPastAPeriodKeepsTheGridWithoutWaitingForTheWrap) {
  rtk_task_struct* t = recording("G");
  const int se = bind(t);
  const uint64_t t0 = now_ts();
  ASSERT_NE(rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, se, -1, 1 * kMs, 0.0, 1 * kMs, nullptr).event, nullptr);
  sim_clock_advance(ns(1.9 * kMs));
  sim_irq_disable();  // the release due at 2 ms waits 1.5 periods
  sim_clock_advance(ns(1.6 * kMs));
  sim_irq_enable();
  sim_clock_advance(ns(3 * kMs));
  const auto& r = runs["G"];
  ASSERT_EQ(r.size(), 5u);
  EXPECT_WITHIN_TICK(r[0], t0 + ns(1 * kMs));
  EXPECT_EQ(r[1], t0 + ns(3.5 * kMs));  // late, when the interrupt got through
  EXPECT_WITHIN_TICK(r[2], t0 + ns(4 * kMs));
  EXPECT_WITHIN_TICK(r[3], t0 + ns(5 * kMs));
  EXPECT_WITHIN_TICK(r[4], t0 + ns(6 * kMs));
}

TEST_F(Interval, DisableParksPeriodicEventsAndEnableResumesThemOnTheirGrid) {
  rtk_task_struct *a = recording("A"), *b = recording("B");
  const int sa = bind(a), sb = bind(b);
  EXPECT_EQ(enabled_count(), 2);
  const uint64_t t0 = now_ts();
  ASSERT_NE(rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, sa, -1, 1 * kMs, 1.5 * kMs, 1 * kMs, nullptr).event,
            nullptr);
  ASSERT_NE(rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, sb, -1, 3 * kMs, 4 * kMs, 0.0, nullptr).event, nullptr);
  sim_clock_advance(ns(1.2 * kMs));
  EXPECT_EQ(runs["A"].size(), 1u);
  EXPECT_EQ(rtk_it_free_idx, 4);

  // Disabled: A's release and deadline are parked, B's one-shot and deadline dropped.
  EXPECT_EQ(rtk_subint_disable(RTK_SERVICE_INTERVAL, sa, -1), 0);
  EXPECT_EQ(enabled_count(), 1);
  EXPECT_EQ(line12_enabled(), 1);
  EXPECT_EQ(rtk_subint_disable(RTK_SERVICE_INTERVAL, sb, -1), 0);
  EXPECT_EQ(enabled_count(), 0);
  EXPECT_EQ(line12_enabled(), 0);
  EXPECT_EQ(rtk_it_free_idx, 2);
  for (rtk_it_event_struct* ev = rtk_it_p_next_event; ev; ev = ev->next) {
    EXPECT_EQ(ev->subentry, sa);
    EXPECT_EQ(ev->due_time.macro, 0xFFFFFFFFu);
  }
  sim_clock_advance(ns(4.1 * kMs));  // to 5.3 ms
  EXPECT_EQ(runs["A"].size(), 1u);
  EXPECT_TRUE(runs["B"].empty());

  // Enabled again at 5.3 ms: the second grid point after now is 7 ms.
  EXPECT_EQ(rtk_subint_enable(RTK_SERVICE_INTERVAL, sa, -1), 0);
  EXPECT_EQ(enabled_count(), 1);
  EXPECT_EQ(line12_enabled(), 1);
  ASSERT_NE(rtk_it_p_next_event, nullptr);
  EXPECT_EQ(rtk_it_p_next_event->deadline_event, rtk_it_p_next_event->next);
  EXPECT_NEAR(rtk_it_event_status(rtk_it_handle_of(rtk_it_p_next_event)), 1.7 * kMs, 50e-9);
  EXPECT_EQ(rtk_subint_enable(RTK_SERVICE_INTERVAL, sb, -1), 0);
  EXPECT_EQ(enabled_count(), 2);
  sim_clock_advance(ns(4 * kMs));  // to 9.3 ms
  const auto& r = runs["A"];
  ASSERT_EQ(r.size(), 4u);
  for (size_t k = 1; k < r.size(); ++k) EXPECT_WITHIN_TICK(r[k], t0 + (k + 6) * ns(kMs));
  EXPECT_TRUE(runs["B"].empty());
  EXPECT_EQ(a->dlv_counter + b->dlv_counter, 0);
  EXPECT_EQ(rtk_it_free_idx, 2);
}

TEST_F(Interval, ThePoolOf128RunsOutCleanlyAndStaleHandlesAreRefused) {
  rtk_task_struct* t = recording("O");
  const int se = bind(t);
  std::vector<rtk_it_handle> h;
  for (int i = 0; i < RTK_IT_EVENTS; ++i) {
    h.push_back(rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, se, -1, 1.0 + i * kMs, 0.0, 0.0, nullptr));
    ASSERT_NE(h.back().event, nullptr) << i;
  }
  EXPECT_EQ(rtk_it_free_idx, RTK_IT_EVENTS);
  EXPECT_EQ(rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, se, -1, 0.5, 0.0, 0.0, nullptr).event, nullptr);
  ts_timestamp_struct base;
  ts_timestamp_read_fast(&base);
  int status = -1;
  EXPECT_EQ(rtk_it_event_register(RTK_SERVICE_INTERVAL, se, -1, &base, &base, rtk_it_timer_get(), 0.5,
                                  RTK_IT_RELEASE_THRESHOLD, 0, &status)
                .event,
            nullptr);
  EXPECT_EQ(status, RTK_IT_NO_EVENT);
  rtk_it_tt_struct* tt = rtk_it_tt_entry_add(RTK_SERVICE_INTERVAL, se, -1, 0.5, 0.0, nullptr, 1);
  ASSERT_NE(tt, nullptr);
  EXPECT_EQ(rtk_it_tt_register_rel(tt, 0, 0.0, nullptr), RTK_IT_TT_NO_EVENT);
  EXPECT_EQ(rtk_it_free_idx, RTK_IT_EVENTS);

  // Cancel gives the record back; the next registration takes it again, and the old
  // handle no longer reaches it.
  rtk_it_handle stale = h[5];
  rtk_it_event_cancel(stale);
  EXPECT_EQ(rtk_it_free_idx, RTK_IT_EVENTS - 1);
  EXPECT_EQ(rtk_it_event_status(stale), 0.0);
  rtk_it_handle fresh = rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, se, -1, 2.0, 0.0, 0.0, nullptr);
  ASSERT_EQ(fresh.event, stale.event);
  EXPECT_NE(fresh.reuse, stale.reuse);
  EXPECT_EQ(rtk_it_event_status(stale), 0.0);
  rtk_it_event_cancel(stale);
  EXPECT_EQ(rtk_it_free_idx, RTK_IT_EVENTS);
  EXPECT_NEAR(rtk_it_event_status(fresh), 2.0, 1e-6);
  rtk_it_event_cancel(rtk_it_handle{nullptr, 0});
  rtk_it_event_cancel(rtk_it_handle{reinterpret_cast<rtk_it_event_struct*>(&base), 1});  // not a record
  EXPECT_EQ(rtk_it_free_idx, RTK_IT_EVENTS);

  for (auto& x : h) rtk_it_event_cancel(x);
  rtk_it_event_cancel(fresh);
  EXPECT_EQ(rtk_it_free_idx, 0);
  EXPECT_TRUE(runs["O"].empty());
  rtk_it_tt_delete(tt);
}

TEST_F(Interval, TimeTablesRegisterRoundsInTurnAndCancelOnlyTheirOwnEvents) {
  rtk_task_struct *a = recording("A", 5), *b = recording("B", 6), *c = recording("C", 7);
  const int sa = bind(a), sb = bind(b), sc = bind(c);
  rtk_it_tt_struct* tt = rtk_it_tt_entry_add(RTK_SERVICE_INTERVAL, sa, -1, 2 * kMs, 0.0, nullptr, 1);
  ASSERT_NE(tt, nullptr);
  EXPECT_EQ(tt->rounds, 1);
  EXPECT_EQ(tt->current_round, 1);
  EXPECT_EQ(rtk_it_tt_entry_add(RTK_SERVICE_INTERVAL, sb, -1, 1 * kMs, 1.5 * kMs, tt, 1), tt);
  EXPECT_EQ(rtk_it_tt_entry_add(RTK_SERVICE_INTERVAL, sc, -1, 1 * kMs, 0.0, tt, 1), tt);  // behind B
  EXPECT_EQ(rtk_it_tt_entry_add(RTK_SERVICE_INTERVAL, sc, -1, 0.5 * kMs, 0.0, tt, 3), tt);
  EXPECT_EQ(rtk_it_tt_entry_add(0, 0, -1, 0.0, 0.0, tt, 2), tt);  // sizes only: round 2 stays empty
  EXPECT_EQ(tt->rounds, 3);
  EXPECT_EQ(tt->round[1].count, 0);
  const int order[] = {sb, sc, sa};
  ASSERT_EQ(tt->round[0].count, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tt->round[0].entries[i].subentry, order[i]) << i;
  for (int bad_round : {0, -1})
    EXPECT_EQ(rtk_it_tt_entry_add(RTK_SERVICE_INTERVAL, sa, -1, 1.0, 0.0, tt, bad_round), nullptr);
  EXPECT_EQ(rtk_it_tt_entry_add(RTK_SERVICE_INTERVAL, -1, -1, 1.0, 0.0, tt, 1), nullptr);
  EXPECT_EQ(rtk_it_tt_entry_add(RTK_SERVICE_INTERVAL, sa, -5, 1.0, 0.0, tt, 1), nullptr);
  EXPECT_EQ(tt->round[0].count, 3);

  // Round 0 walks 1, 2, 3, 1; a round beyond the table is refused.
  std::vector<int> rounds;
  for (int i = 0; i < 4; ++i) {
    rounds.push_back(rtk_it_tt_round_get(tt));
    ASSERT_EQ(rtk_it_tt_register_rel(tt, 0, 0.0, nullptr), RTK_IT_TT_OK);
    sim_clock_advance(ns(3 * kMs));
  }
  EXPECT_EQ(rounds, (std::vector<int>{1, 2, 3, 1}));

  EXPECT_EQ(rtk_it_tt_register_rel(tt, 4, 0.0, nullptr), RTK_IT_TT_BAD_ROUND);
  EXPECT_EQ(rtk_it_tt_register_rel(tt, -1, 0.0, nullptr), RTK_IT_TT_BAD_ROUND);
  EXPECT_EQ(runs["A"].size(), 2u);
  EXPECT_EQ(runs["B"].size(), 2u);
  EXPECT_EQ(runs["C"].size(), 3u);                       // twice in round 1, once in round 3
  EXPECT_EQ(runs["C"][0] - runs["B"][0] < kTick, true);  // both at 1 ms
  EXPECT_EQ(b->dlv_counter, 0);

  // With a reference 0.5 ms ago, round 3's entry (0.5 ms) is due now: delivered at once.
  runs.clear();
  ts_timestamp_struct ref;
  ts_timestamp_read_fast(&ref);
  sim_clock_advance(ns(0.5 * kMs));
  ASSERT_EQ(rtk_it_tt_register_rel(tt, 3, 0.0, &ref), RTK_IT_TT_OK);
  EXPECT_EQ(runs["C"].size(), 1u);
  EXPECT_EQ(rtk_it_free_idx, 0);

  // Cancel: only this table's releases and deadlines go.
  rtk_it_tt_struct* other = rtk_it_tt_entry_add(RTK_SERVICE_INTERVAL, sa, -1, 1 * kMs, 2 * kMs, nullptr, 1);
  runs.clear();
  ASSERT_EQ(rtk_it_tt_register_rel(tt, 1, 0.0, nullptr), RTK_IT_TT_OK);
  ASSERT_EQ(rtk_it_tt_register_rel(other, 1, 0.0, nullptr), RTK_IT_TT_OK);
  EXPECT_EQ(rtk_it_free_idx, 6);
  rtk_it_tt_cancel(tt);
  EXPECT_EQ(rtk_it_free_idx, 2);
  for (rtk_it_event_struct* ev = rtk_it_p_next_event; ev; ev = ev->next) EXPECT_EQ(ev->time_table, other);
  sim_clock_advance(ns(3 * kMs));
  EXPECT_EQ(runs["A"].size(), 1u);
  EXPECT_TRUE(runs["B"].empty());
  EXPECT_TRUE(runs["C"].empty());

  // Delete cancels first: nothing queued points at the freed table.
  ASSERT_EQ(rtk_it_tt_register_rel(other, 1, 0.0, nullptr), RTK_IT_TT_OK);
  EXPECT_EQ(rtk_it_free_idx, 2);
  rtk_it_tt_delete(other);
  EXPECT_EQ(rtk_it_free_idx, 0);
  EXPECT_EQ(rtk_it_tt_print(tt), 0);
  sim_irq_disable();
  EXPECT_EQ(rtk_it_tt_print(tt), 1);
  sim_irq_enable();
  rtk_it_tt_delete(tt);
}

// ---- in a fresh kernel: the general and idle handlers ------------------------------------

std::vector<std::pair<int, int>> forwarded;  // (port, IPI)
std::vector<std::array<int, 3>> configured;  // (port, line, value)
void record_ipi(int port, int number) { forwarded.emplace_back(port, number); }
int record_configure(int port, int line, int value) {
  configured.push_back({port, line, value});
  return 0;
}
uint32_t pass_mask(int, uint32_t bits) { return bits; }
int no_module() { return 0; }
const rtk_link_ops recording_links = {record_ipi, record_configure, pass_mask, no_module};

TEST(IntervalFresh, DISABLED_ForwardingRoutingAndIdleMode) {
  rtk_link_ops_install(&recording_links);
  boot();
  sim_irq_enable();
  // Forwarding to port 0 with IPI 5 makes the service's handler the general one, which
  // forwards releases but not deadlines.
  rtk_task_struct* f = recording("F");
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_INTERVAL, 0, f, 0.0, RTK_MODE_LOCAL | 2, 5, nullptr), 0);
  EXPECT_EQ(rtk_get_service_vector(RTK_SERVICE_INTERVAL), rtk_interval_handler_general);
  ASSERT_EQ(rtk_subint_enable(RTK_SERVICE_INTERVAL, 0, -1), 0);
  slow_runs["F"] = {0};
  ASSERT_NE(rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, 0, -1, 10 * kUs, 20 * kUs, 0.0, nullptr).event, nullptr);
  sim_clock_advance(ns(1 * kMs));
  EXPECT_EQ(runs["F"].size(), 1u);
  EXPECT_EQ(f->dlv_counter, 1);
  EXPECT_EQ(forwarded, (std::vector<std::pair<int, int>>{{0, 5}}));

  // IPI 1 is timer B's own line on the links: enabling routes it, nothing is forwarded.
  rtk_task_struct* r = recording("R");
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_INTERVAL, 1, r, 0.0, RTK_MODE_LOCAL | 4, 1, nullptr), 0);
  forwarded.clear();
  ASSERT_EQ(rtk_subint_enable(RTK_SERVICE_INTERVAL, 1, -1), 0);
  EXPECT_EQ(configured, (std::vector<std::array<int, 3>>{{1, 1, 1}}));
  ASSERT_NE(rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, 1, -1, 10 * kUs, 0.0, 0.0, nullptr).event, nullptr);
  sim_clock_advance(ns(1 * kMs));
  EXPECT_EQ(runs["R"].size(), 1u);
  EXPECT_TRUE(forwarded.empty());

  // Idle mode with the interval service as the idle source: its entry's events (every
  // 0.5 ms: sample time 1 ms over reload 2) call the idle function every second time;
  // the other entries are parked until real-time mode comes back.
  rtk_task_struct* i = recording("I");
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_INTERVAL, 2, i, 0.0, RTK_MODE_LOCAL, -1, nullptr), 0);
  ASSERT_EQ(rtk_subint_enable(RTK_SERVICE_INTERVAL, 2, -1), 0);
  ASSERT_EQ(rtk_define_idle_service(RTK_SERVICE_INTERVAL, 2), 0);
  rtk_get_mapping_table_entry(RTK_SERVICE_INTERVAL, 2)->reload = 2;
  slow_runs.clear();
  runs.clear();
  ASSERT_NE(rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, 2, -1, 1 * kMs, 0.0, 1 * kMs, nullptr).event, nullptr);
  ASSERT_NE(rtk_it_task_register_rel(RTK_SERVICE_INTERVAL, 0, -1, 1 * kMs, 0.0, 1 * kMs, nullptr).event, nullptr);
  rtk_enter_idle_mode();
  EXPECT_EQ(rtk_get_service_vector(RTK_SERVICE_INTERVAL), rtk_interval_handler_idle);
  EXPECT_EQ(enabled_count(), 1);
  idle_calls = 0;
  sim_clock_advance(ns(3.2 * kMs));
  EXPECT_EQ(idle_calls, 3);  // at 1, 2 and 3 ms
  EXPECT_TRUE(runs["I"].empty());
  EXPECT_TRUE(runs["F"].empty());

  rtk_leave_idle_mode();
  EXPECT_EQ(rtk_get_service_vector(RTK_SERVICE_INTERVAL), rtk_interval_handler_general);
  EXPECT_EQ(enabled_count(), 3);
  sim_clock_advance(ns(2 * kMs));  // to 5.2 ms
  EXPECT_EQ(idle_calls, 3);
  EXPECT_EQ(runs["I"].size(), 2u);  // every second event: 4 and 5 ms
  EXPECT_EQ(runs["F"].size(), 1u);  // back on its grid at 5 ms, the second point after 3.2 ms
}

TEST(IntervalFresh, GeneralAndIdleHandlersForwardReleaseAndCallTheIdleFunction) {
  ktest::ChildResult c = ktest::run_disabled_test("IntervalFresh.DISABLED_ForwardingRoutingAndIdleMode");
  EXPECT_EQ(c.exit_code, 0) << c.err;
}

}  // namespace
