// Interrupt entry to task start on the VT3741: a module line raised, the unit's entry, the
// plain-line family and the unit's scheduler up to the first instruction of the bound task,
// against the same line's entry calling the task function from a bare handler, interleaved
// in batches in one VT3741 board process on the real-time clock. Prints the median
// nanoseconds per interrupt of both and the ratio (the kernel's share of the latency).
//
// usage: zpr_bench_vt3741_task [batches]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rtk3741_fam.h"
#include "vt3741.h"
#include "zpr_sim.h"

namespace {

constexpr unsigned kLine = 6, kAnchorLine = 7;
constexpr int kCalls = 20000;
volatile uint64_t started;
rtk_task_struct task;

void task_fcn(rtk_task_struct*) { started = sim_tsc_read(); }
void bare_handler() { task_fcn(&task); }

double ns_per_interrupt(unsigned line) {
  uint64_t total = 0;
  for (int i = 0; i < kCalls; ++i) {
    const uint64_t t0 = sim_tsc_read();
    sim_intc_raise(line);
    sim_irq_enable();
    sim_irq_disable();
    total += started - t0;
  }
  return double(total) * 1e9 / double(sim_tsc_hz()) / kCalls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int batches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  sim_clock_set_stepped(0);
  vt3741_clocks_init();
  sim_irq_disable();
  if (rtk_init_service_packages() != 1 ||
      rtk3741_define_service(3, kLine, rtk_extint_handler_idle, rtk_extint_enable_fcn, rtk_extint_disable_fcn,
                             rtk_extint_init_fcn) != 1 ||
      rtk3741_service_entries(3, 1) != 1) {
    std::fprintf(stderr, "zpr_bench_vt3741_task: no memory for the service tables\n");
    return 1;
  }
  task.task_fcn = task_fcn;
  task.priority = 1;
  rtk_task_list = &task;
  const int m = rtk_handler_descriptor_table[3].map_pos;
  rtk_task_mapping_table[m].task = &task;
  rtk_task_mapping_table[m].mode = RTK_MODE_LOCAL;
  rtk3741_line_owner_set(kLine, 3);
  vt3741_set_interrupt_vector(kLine, rtk_extint_handler_local, 1);
  rtk_extint_init_fcn(3, 0, 0.001);
  rtk_extint_enable_fcn(m, 3);
  vt3741_set_interrupt_vector(kAnchorLine, bare_handler, 1);
  vt3741_enable_hardware_int(kAnchorLine);

  std::vector<double> unit, anchor;
  for (int b = 0; b < batches; ++b) {
    unit.push_back(ns_per_interrupt(kLine));
    anchor.push_back(ns_per_interrupt(kAnchorLine));
  }
  const double u = median(unit), a = median(anchor);
  std::printf("entry to task start   kernel path %8.1f ns   bare entry %8.1f ns   ratio %.2f\n", u, a, u / a);
  return 0;
}
