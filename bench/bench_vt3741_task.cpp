// Interrupt entry to task start on the VT3741: a module line raised, the unit's entry, the
// plain-line family and the unit's scheduler up to the first instruction of the bound task,
// against the VT3626's timer-A task (its line raised, its dispatcher, its kernel's timer
// family and scheduler) on a VT3626 board running beside it in the same run, and against
// the unit's line calling the task function from a bare handler (the entry's own share).
// Both boards on the real-time clock; prints the medians of the batches in nanoseconds per
// interrupt and the ratios.
//
// usage: zpr_bench_vt3741_task [batches]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zpr_sim.h"
#ifdef ZPR_BENCH_ANCHOR
#include "ktest_boot.h"
#include "rtk3626.h"
#else
#include "rtk3741_fam.h"
#include "vt3741.h"
#endif

extern char** environ;

namespace {

constexpr int kCalls = 20000;
volatile uint64_t started;

void task_fcn(rtk_task_struct*) { started = sim_tsc_read(); }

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

#ifdef ZPR_BENCH_ANCHOR
// The timer-A task as an image binds it; its period is long enough that the timer itself
// never fires during the run.
bool set_up() {
  ktest_boot();
  if (!rtk_initialize()) return false;
  rtk_task_struct* t = rtk_create_task(task_fcn, 1, RTK_OVC_COUNT, nullptr, 0, 0);
  if (!t || rtk_bind_interrupt(RTK_SERVICE_TIMER_A, 0, t, 100.0, RTK_MODE_LOCAL, -1, nullptr) != 0) return false;
  rtk_subint_enable(RTK_SERVICE_TIMER_A, 0, -1);
  return true;
}
#else
constexpr unsigned kLine = 6, kAnchorLine = 7;
rtk_task_struct task;
void bare_handler() { task_fcn(&task); }

bool set_up() {
  vt3741_clocks_init();
  if (rtk_init_service_packages() != 1 ||
      rtk3741_define_service(3, kLine, rtk_extint_handler_idle, rtk_extint_enable_fcn, rtk_extint_disable_fcn,
                             rtk_extint_init_fcn) != 1 ||
      rtk3741_service_entries(3, 1) != 1)
    return false;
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
  return true;
}

// The VT3626 anchor started beside this board, its median on a file; -1 when it fails.
struct Anchor {
  pid_t pid = -1;
  int fd = -1;
  char path[32] = "/tmp/zpr-task-anchor-XXXXXX";

  bool start(int batches) {
    fd = mkstemp(path);
    if (fd < 0) return false;
    // A named board's anchor is named after it; an unnamed one's is unnamed too.
    const std::string board = sim_board_name();
    const std::string n = std::to_string(batches);
    std::vector<std::string> env;
    if (!board.empty()) env.push_back("ZPR_BOARD=" + board.substr(0, 25) + "-anchor");
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("ZPR_BOARD=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const char* args[] = {ZPR_BENCH_ANCHOR_IMAGE, n.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, const_cast<char* const*>(args), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }
  double result() {
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    double ns = -1;
    if (fd >= 0) {
      FILE* in = fdopen(fd, "r");
      std::rewind(in);
      if (std::fscanf(in, "%lf", &ns) != 1) ns = -1;
      std::fclose(in);
      unlink(path);
    }
    return ns;
  }
};
#endif

}  // namespace

int main(int argc, char** argv) {
  const int batches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  sim_clock_set_stepped(0);
  sim_irq_disable();
  if (!set_up()) {
    std::fprintf(stderr, "zpr_bench_vt3741_task: the kernel's set-up failed\n");
    return 1;
  }
#ifdef ZPR_BENCH_ANCHOR
  std::vector<double> v;
  for (int b = 0; b < batches; ++b) v.push_back(ns_per_interrupt(SIM_IRQ_TIMER_A));
  std::printf("%f\n", median(v));
  return 0;
#else
  Anchor anchor;
  if (!anchor.start(batches)) {
    std::fprintf(stderr, "zpr_bench_vt3741_task: cannot start the VT3626 anchor\n");
    return 1;
  }
  std::vector<double> unit, bare;
  for (int b = 0; b < batches; ++b) {
    unit.push_back(ns_per_interrupt(kLine));
    bare.push_back(ns_per_interrupt(kAnchorLine));
  }
  const double u = median(unit), a = median(bare), ref = anchor.result();
  std::printf("entry to task start, %d batches of %d, both boards side by side\n", batches, kCalls);
  std::printf("VT3741 kernel path %8.1f ns   VT3741 bare entry %8.1f ns   ratio %.2f\n", u, a, u / a);
  if (ref <= 0) {
    std::printf("the VT3626 anchor gave no figure\n");
    return 1;
  }
  std::printf("VT3626 timer-A task %8.1f ns   ratio VT3741 / VT3626 %.2f\n", ref, u / ref);
  return 0;
#endif
}
