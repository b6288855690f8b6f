// Kernel tests: a booted kernel, interrupt lines 19 to 23 (which no board source uses)
// with scripted handlers that release tasks as the I/O hook packages do, and tasks that
// record their runs and check the task list at every start and end. Interrupts are
// raised on the CPU with the flag on, so they are served at once (inside a running task
// they nest).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "int3626.h"
#include "low_level_int.h"
#include "ktest_boot.h"
#include "rtk3626.h"
#include "rtkit.h"
#include "zpr_sim.h"

namespace rtktest {

inline void boot() {
  ktest_boot();
  static const int ok = rtk_initialize();
  ASSERT_EQ(ok, 1);
}

// ---- scripted interrupt lines -------------------------------------------------------------

constexpr unsigned kFirstLine = 19, kLastLine = 23;
inline std::array<std::function<void()>, VT3626_VECTORS> line_action;

template <unsigned N>
void line_handler() {
  if (line_action[N]) line_action[N]();
}

template <unsigned... N>
void install_lines(std::integer_sequence<unsigned, N...>) {
  (vt3626_set_interrupt_vector(kFirstLine + N, (vt3626_int_handler)line_handler<kFirstLine + N>, 1), ...);
}

inline void install_lines() {
  install_lines(std::make_integer_sequence<unsigned, kLastLine - kFirstLine + 1>{});
  for (unsigned n = kFirstLine; n <= kLastLine; ++n) vt3626_enable_hardware_int(n);
}

inline void fire(unsigned line) { sim_intc_raise(line); }  // served at once

// The line releases the tasks and then runs the scheduler on `scheduled`, or on the most
// urgent release when none is given.
inline void on_line(unsigned line, std::vector<rtk_task_struct*> tasks, rtk_task_struct* scheduled = nullptr) {
  line_action[line] = [tasks, scheduled] {
    for (rtk_task_struct* t : tasks) rtk_register_task(t);
    rtk_task_struct* s = scheduled ? scheduled : rtk_hp_registered_task;
    if (s) rtk_scheduler(s);
  };
}

// ---- recording tasks ----------------------------------------------------------------------

struct Behaviour {
  std::string name;
  std::function<void(rtk_task_struct*)> during;
};
inline std::vector<Behaviour> behaviours;
inline std::vector<std::string> trace;
inline int list_faults;

inline void body(rtk_task_struct* t) {
  const Behaviour& b = behaviours.at(t->user_data);
  if (rtk_task_list_check() != 0 || t->state != RTK_RUNNING || rtk_current_task != t) ++list_faults;
  trace.push_back("+" + b.name);
  if (b.during) b.during(t);
  trace.push_back("-" + b.name);
  if (rtk_task_list_check() != 0) ++list_faults;
}

inline rtk_task_struct* task(const std::string& name, int priority, int policy = 0,
                             std::function<void(rtk_task_struct*)> during = {}, int ovc_type = RTK_OVC_COUNT,
                             rtk_task_fcn ovc_fcn = nullptr, int ovc_max = 0) {
  behaviours.push_back({name, std::move(during)});
  rtk_task_struct* t =
      rtk_create_task(body, priority, ovc_type, ovc_fcn, ovc_max, static_cast<uint32_t>(behaviours.size() - 1));
  if (t) t->scheduling_policy = policy;
  return t;
}

inline std::string joined() {
  std::string s;
  for (const auto& e : trace) s += (s.empty() ? "" : " ") + e;
  return s;
}

class Kernel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { boot(); }
  void SetUp() override {
    sim_irq_disable();
    for (auto& a : line_action) a = nullptr;
    install_lines();
    trace.clear();
    list_faults = 0;
    sim_irq_enable();
  }
  void TearDown() override {
    EXPECT_EQ(list_faults, 0);
    EXPECT_EQ(rtk_task_list_check(), 0);
    EXPECT_EQ(rtk_current_task, nullptr);
    EXPECT_EQ(rtk_hp_registered_task, nullptr);
  }
};

}  // namespace rtktest
