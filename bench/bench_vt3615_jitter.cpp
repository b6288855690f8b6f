// Real-time step jitter at 1 kHz of the VT3615's timer A, taken through its controller
// and interrupt entry, against the VT3626's timer A with the plain dispatcher, both boards
// running side by side in the same run. Prints p50, p99 and the maximum release lateness
// of both and the ratio of the p99s.
//
// usage: ZPR_BOARD=j15 zpr_bench_vt3615_jitter [seconds]   (named boards run in real time)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "release_lateness.hpp"
#include "zpr_sim.h"
#ifndef ZPR_BENCH_ANCHOR
#include "vt3615.h"
#endif

extern char** environ;

namespace {

using lateness::on_release;
using lateness::samples;
using lateness::taken;

struct Figures {
  double p50 = 0, p99 = 0, max = 0;  // microseconds
};

Figures measure(unsigned n) {
  samples.assign(n, 0);
  sim_irq_disable();
#ifdef ZPR_BENCH_ANCHOR
  sim_ref_dispatch_install();
  sim_ref_set_handler(SIM_IRQ_TIMER_A, on_release);
  sim_reg_write32(SIM_VT3626_INT_MASK, ~(1u << (SIM_IRQ_TIMER_A - 1)));
  sim_reg_write32(SIM_VT3626_TIMER_A_PERIOD, 49999);  // 1 ms at half the 100 MHz bus
  sim_reg_write32(SIM_VT3626_TIMER_CTRL, sim_reg_read32(SIM_VT3626_TIMER_CTRL) | SIM_TIMER_CTRL_A_RUN);
#else
  vt3615_set_interrupt_vector(VT3615_LINE_TIMER_A, on_release, 1);
  vt3615_enable_hardware_int(VT3615_LINE_TIMER_A);
  vt3615_timerA_period_set(0.001);
  vt3615_timerA_start();
#endif
  sim_irq_enable();
  while (taken < n) sim_cpu_idle();
  sim_irq_disable();
  sim_timer_stop(SIM_TIMER_A);
  std::vector<std::uint64_t> v = samples;
  std::sort(v.begin(), v.end());
  return {lateness::quantile_us(v, 0.5), lateness::quantile_us(v, 0.99), double(v.back()) / 1e3};
}

}  // namespace

int main(int argc, char** argv) {
  if (sim_clock_is_stepped()) {
    std::fprintf(stderr, "bench: run with ZPR_BOARD set, so that the board runs in real time\n");
    return 2;
  }
  const unsigned seconds = argc > 1 ? unsigned(std::atoi(argv[1])) : 10;
  const unsigned n = std::max(1u, seconds) * 1000;
#ifdef ZPR_BENCH_ANCHOR
  const Figures f = measure(n);
  std::printf("%f %f %f\n", f.p50, f.p99, f.max);
  return 0;
#else
  // The anchor board at the same time, its figures on a file.
  char out[] = "/tmp/zpr-jitter-anchor-XXXXXX";
  int fd = mkstemp(out);
  if (fd < 0) return 1;
  const std::string name = std::string("ZPR_BOARD=") + sim_board_name() + "-anchor";
  const std::string secs = std::to_string(seconds);
  std::vector<std::string> env = {name};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ZPR_BOARD=", 0) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  const char* args[] = {ZPR_BENCH_ANCHOR_IMAGE, secs.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  pid_t anchor = -1;
  if (posix_spawn(&anchor, args[0], &fa, nullptr, const_cast<char* const*>(args), envp.data()) != 0) {
    std::fprintf(stderr, "bench: cannot start the VT3626 anchor\n");
    return 1;
  }
  posix_spawn_file_actions_destroy(&fa);
  const Figures board = measure(n);
  int status = 0;
  waitpid(anchor, &status, 0);
  Figures ref;
  FILE* in = fdopen(fd, "r");
  std::rewind(in);
  const bool have_ref = std::fscanf(in, "%lf %lf %lf", &ref.p50, &ref.p99, &ref.max) == 3;
  std::fclose(in);
  unlink(out);
  std::printf("1 kHz timer A, %u releases each, both boards side by side\n", n);
  std::printf("VT3615 release lateness: p50 %.1f us  p99 %.1f us  max %.1f us\n", board.p50, board.p99, board.max);
  if (!have_ref) {
    std::printf("the VT3626 anchor gave no figures (status %d)\n", status);
    return 1;
  }
  std::printf("VT3626 release lateness: p50 %.1f us  p99 %.1f us  max %.1f us\n", ref.p50, ref.p99, ref.max);
  std::printf("ratio p99 VT3615 / VT3626: %.2f\n", ref.p99 > 0 ? board.p99 / ref.p99 : 0.0);
  return 0;
#endif
}
