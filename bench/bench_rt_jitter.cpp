// Real-time period jitter at 1 kHz: the lateness of every step-timer release of a board
// process (its CPU thread at SCHED_FIFO with locked memory, as the simulator asks for),
// side by side in the same run with Debian's cyclictest at the same period, policy and
// priority. cyclictest keeps its hands off the system (--default-system: no
// cpu_dma_latency request, which would keep every CPU polling and flatter the board too).
// Prints p50, p99, p99.9, the maximum and the periods late by more than 1 ms of both, the
// board's host stalls, and the ratio of the p99s.
//
// A period is counted the same way for both. Each board release is measured at its handler
// against its own due time: expiries the host's kernel merged into one signal (the board was
// not run) come one after another, the k-th due k periods after the first, so each is as
// late as it really was, not as late as the first. cyclictest skips the periods it slept
// through: a wake-up L late stands for the periods due before it, late by L, L - 1 ms, ...
//
// The board's idle polls from a lead before each release, cyclictest sleeps: so the run is
// made twice, in board processes of their own, once with each idle of the board (polling
// with the default lead, and ZPR_RT_IDLE=sleep), each beside its own cyclictest, and the
// two ratios are printed together at the end.
//
// usage: zpr_bench_rt_jitter [seconds per idle mode]
//        ZPR_BOARD=jitter zpr_bench_rt_jitter [seconds]   (one run, the idle ZPR_RT_IDLE sets)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "release_lateness.hpp"
#include "zpr_sim.h"

extern char** environ;

namespace {

using lateness::samples;
using lateness::taken;

constexpr std::uint64_t kPeriodUs = 1000, kHistogramUs = 20000;
std::uint64_t first_due, period;  // board ticks (ns in real time)

void on_release(unsigned) {
  const std::uint64_t now = sim_tsc_read(), due = first_due + std::uint64_t{taken} * period;
  if (taken < samples.size()) samples[taken] = now > due ? now - due : 0;
  taken = taken + 1;
}

// The periods due within a wake-up `us` late that were more than 1 ms late themselves.
unsigned long late_periods(std::uint64_t us) { return us > kPeriodUs ? (us - 1) / kPeriodUs : 0; }

struct Figures {
  double p50, p99, p999, max;  // microseconds
  unsigned long late;          // periods late by more than 1 ms
  unsigned long late_wakes;    // cyclictest: its wake-ups late by more than 1 ms
};

Figures of_samples(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return lateness::quantile_us(v, q); };
  const auto late =
      static_cast<unsigned long>(std::count_if(v.begin(), v.end(), [](auto ns) { return ns > kPeriodUs * 1000; }));
  return {at(0.5), at(0.99), at(0.999), static_cast<double>(v.back()) / 1e3, late, 0};
}

// cyclictest's histogram: "latency_us count" lines, one per microsecond. An overflow (past
// the histogram's 20 ms) counts as a wake-up 20 ms late: cyclictest's periods are then a floor.
bool of_histogram(const char* file, Figures& f) {
  FILE* in = std::fopen(file, "r");
  if (!in) return false;
  std::vector<std::pair<unsigned, unsigned long>> h;
  char line[256];
  unsigned long total = 0, overflows = 0;
  unsigned max = 0;
  while (std::fgets(line, sizeof line, in)) {
    unsigned us;
    unsigned long n;
    if (line[0] != '#' && std::sscanf(line, "%u %lu", &us, &n) == 2) {
      h.emplace_back(us, n);
      total += n;
    }
    std::sscanf(line, "# Histogram Overflows: %lu", &overflows);
    std::sscanf(line, "# Max Latencies: %u", &max);
  }
  std::fclose(in);
  total += overflows;
  if (!total) return false;
  unsigned long late = overflows * late_periods(kHistogramUs), wakes = overflows;
  for (auto [us, n] : h)
    if (us > kPeriodUs) {
      late += n * late_periods(us);
      wakes += n;
    }
  auto quantile = [&](double q) {
    unsigned long want = static_cast<unsigned long>(q * static_cast<double>(total)), seen = 0;
    for (auto [us, n] : h)
      if ((seen += n) > want) return static_cast<double>(us);
    return static_cast<double>(max);
  };
  f = {quantile(0.5), quantile(0.99), quantile(0.999), static_cast<double>(max), late, wakes};
  return true;
}

}  // namespace

// This program again as a named real-time board with the given idle; its output is passed
// on, and its p99 ratio returned (negative when it failed).
double runIdleMode(const char* self, const char* seconds, const char* idle) {
  const std::string board = "ZPR_BOARD=jit" + std::to_string(getpid() % 10000) + (idle[0] == 's' ? "s" : "p");
  const std::string mode = std::string("ZPR_RT_IDLE=") + idle;
  std::vector<std::string> env{board, mode};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ZPR_BOARD=", 10) != 0 && std::strncmp(*e, "ZPR_RT_IDLE=", 12) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  char* args[] = {const_cast<char*>(self), const_cast<char*>(seconds), nullptr};
  pid_t pid = -1;
  const int st = posix_spawn(&pid, self, &fa, nullptr, args, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; st == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
  close(fds[0]);
  int status = -1;
  if (st == 0) waitpid(pid, &status, 0);
  std::fputs(out.c_str(), stdout);
  const auto at = out.rfind("ratio p99 board / cyclictest: ");
  if (st != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) return -1;
  return std::atof(out.c_str() + at + 30);
}

int main(int argc, char** argv) {
  const char* named = std::getenv("ZPR_BOARD");
  if (!named || !*named) {
    const char* seconds = argc > 1 ? argv[1] : "10";
    const double poll = runIdleMode(argv[0], seconds, "lead:200");
    std::printf("\n");
    const double sleep = runIdleMode(argv[0], seconds, "sleep");
    std::printf(
        "\nratio p99 board / cyclictest: idle polling from a 200 us lead %.2f, idle sleeping %.2f "
        "(cyclictest sleeps)\n",
        poll, sleep);
    return poll < 0 || sleep < 0 ? 1 : 0;
  }
  if (sim_clock_is_stepped()) {
    std::fprintf(stderr, "bench: run with ZPR_BOARD set, so that the board runs in real time\n");
    return 2;
  }
  const unsigned seconds = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 10;
  const unsigned n = seconds * 1000;
  samples.assign(n, 0);
  char hist[] = "/tmp/zpr-cyclictest-XXXXXX";
  int fd = mkstemp(hist);
  if (fd < 0) return 1;
  const std::string loops = std::to_string(n), buckets = std::to_string(kHistogramUs);
  const char* args[] = {
      "cyclictest", "-q",          "-m", "--default-system", "--policy=fifo", "-p", "49", "-i", "1000",
      "-l",         loops.c_str(), "-h", buckets.c_str(),    nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  pid_t cyclic = -1;
  if (posix_spawnp(&cyclic, "cyclictest", &fa, nullptr, const_cast<char* const*>(args), environ) != 0) {
    std::fprintf(stderr, "bench: cyclictest not found (Debian's rt-tests; scripts/setup installs it)\n");
    return 1;
  }
  posix_spawn_file_actions_destroy(&fa);

  sim_irq_disable();
  sim_ref_dispatch_install();
  sim_ref_set_handler(SIM_IRQ_TIMER_A, on_release);
  sim_reg_write32(SIM_VT3626_INT_MASK, ~(1u << (SIM_IRQ_TIMER_A - 1)));
  period = sim_tsc_hz() / 1000;
  // The timer's first expiry falls due a period after it starts (a shade later than this).
  first_due = sim_tsc_read() + period;
  sim_timer_start(SIM_TIMER_A, period, 1, SIM_IRQ_TIMER_A);
  sim_irq_enable();
  while (taken < n) sim_cpu_idle();
  sim_irq_disable();
  sim_timer_stop(SIM_TIMER_A);
  int status = 0;
  waitpid(cyclic, &status, 0);
  close(fd);

  const Figures board = of_samples(samples);
  Figures ref{};
  const bool have_ref = of_histogram(hist, ref);
  unlink(hist);
  const std::uint32_t rt = sim_ctl()->rt_flags;
  std::printf("1 kHz, %u releases, board CPU thread %s, memory %s\n", n,
              (rt & ZPR_RT_FIFO) ? "SCHED_FIFO 49" : "not real-time", (rt & ZPR_RT_LOCKED) ? "locked" : "not locked");
  const char* idle = std::getenv("ZPR_RT_IDLE");
  std::printf("idle %s; overruns %llu, host stalls %llu (worst %.1f us), overruns in a host stall %llu\n",
              idle && *idle ? idle : "default", static_cast<unsigned long long>(sim_ctl()->step_overruns),
              static_cast<unsigned long long>(sim_ctl()->host_stalls),
              static_cast<double>(sim_ctl()->host_stall_worst_ns) / 1e3,
              static_cast<unsigned long long>(sim_ctl()->overruns_in_stall));
  if (!have_ref) {
    std::printf("cyclictest gave no histogram (status %d)\n", status);
    return 1;
  }
  std::printf("%-12s %9s %9s %9s %9s %9s\n", "us", "p50", "p99", "p99.9", "max", ">1ms");
  for (const auto& [name, f] : {std::pair{"board", board}, std::pair{"cyclictest", ref}})
    std::printf("%-12s %9.1f %9.1f %9.1f %9.1f %9lu\n", name, f.p50, f.p99, f.p999, f.max, f.late);
  std::printf("cyclictest wake-ups late by more than 1 ms: %lu (>1ms counts the periods each slept through)\n",
              ref.late_wakes);
  std::printf("ratio p99 board / cyclictest: %.2f\n", ref.p99 > 0 ? board.p99 / ref.p99 : 0.0);
  return 0;
}
