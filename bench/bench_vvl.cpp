// A virtual link between two cores of one board against a fibre to another board and a
// plain shared-memory ring between the same two cores, interleaved in one run:
//   round trip   core 0 writes a word and raises sub-interrupt 1; the partner's handler
//                reads it and answers the same way (over the virtual link: core 1 of the
//                same board; over the fibre: a board of its own; anchor: a word and a
//                sequence number through the ring, futex wake, futex wait back)
//   blocks       switched 2048-word blocks on channel 0 (anchor: memcpy of 8 KiB + store)
// Run it without arguments; it starts both boards through the board launcher itself.
#include <fcntl.h>
#include <linux/futex.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_name.hpp"
#include "ktest_boot.h"
#include "link_bench_util.hpp"
#include "vtvl3626.h"
#include "vvl.h"
#include "zpr_base.h"
#include "zpr_sim.h"

// Read by launch(), which hands the boards a filtered copy.
extern char** environ;

namespace {

using namespace linkbench;

// kFibrePort and kFarPort are the two ends of one fibre, and the link texts in run_all name the
// same numbers. Change them together.
constexpr unsigned kFibrePort = 2, kFarPort = 1, kVirtualPort = 0, kRounds = 5, kTrips = 2000, kBlocks = 2000;

// Shared by the runner and all the board processes. The alignment keeps seq_a, which core 0
// writes, off the cache line of seq_b, which core 1 writes, and starts the block on a line of its
// own.
struct Ring {
  alignas(64) volatile uint32_t seq_a;
  alignas(64) volatile uint32_t seq_b;
  volatile uint32_t val_a, val_b;
  volatile uint32_t core1_ready, far_ready, quit;
  alignas(64) uint32_t block[2048];
};

// ---- the partners ------------------------------------------------------------------------

unsigned echo_port;
// Handler of both partners. The word goes back before the interrupt is raised, so the other side's
// handler finds it there. echo_port must be set before this is installed.
void on_echo(int) {
  uint32_t v = vt3626_vl_read32(echo_port, 8, 100);
  vt3626_vl_write32(echo_port, 8, 100, v);
  vtvl_ipi_sint_interrupt(echo_port, 1);
}

// Filled by the interrupt handlers and polled by trip(), hence volatile; indexed by port.
volatile uint32_t answer[4];
volatile uint32_t answered[4];
// The port is a template argument, so each port gets a handler of its own. The word is stored
// before the flag that announces it.
template <unsigned P>
void on_answer(int) {
  answer[P] = vt3626_vl_read32(P, 8, 100);
  answered[P] = 1;
}

// Called on both cores. The peer is 1 - me, which holds just for core numbers 0 and 1. Returns
// nullptr when the connection is refused or not up within 30 s.
vvl_connection_struct* connect_cores() {
  const int me = vvl_core_number();
  vvl_connection_struct* c = ptVvlGetConnection(me, int(kVirtualPort), 1 - me, int(kVirtualPort), VVL_KIND_CONFIGURED);
  if (!c) return nullptr;
  atVlPort[kVirtualPort].window = uint32_t(uintptr_t(c));
  atVlPort[kVirtualPort].mode = VTVL_PORT_VIRTUAL;
  double until = now_s() + 30;
  while (c->state != VVL_CONNECTED)
    if (now_s() > until) return nullptr;
  return c;
}

int run_far(Ring* ring) {
  ktest_boot();
  vt3626_vl_init();
  atVlPort[kFarPort].mode = VTVL_PORT_PHYSICAL;
  vt3626_ipi_init();
  echo_port = kFarPort;
  // The sub-interrupt 1 that trip() raises is taken at number 16 + 1 = 17. far_ready is set after
  // this, as core 0 starts its trips on that flag.
  vt3626_ipi_install_handler(kFarPort, 16 + 1, on_echo);
  ring->far_ready = 1;
  while (!ring->quit) usleep(1000);
  return 0;
}

// Answers in two ways: trips over the virtual link in on_echo, ring trips in the loop below.
int run_core1(Ring* ring) {
  ktest_boot();
  vt3626_vl_init();
  if (!connect_cores()) return 1;
  vt3626_ipi_init();
  echo_port = kVirtualPort;
  vt3626_ipi_install_handler(kVirtualPort, 16 + 1, on_echo);
  ring->core1_ready = 1;
  uint32_t last = 0;
  while (!ring->quit) {
    uint32_t s = ring->seq_a;
    // Nothing new: sleep on the value just read. The futex wait compares it again, so a number
    // posted in between is not slept through.
    if (s == last) {
      futex_wait(&ring->seq_a, s);
      continue;
    }
    last = s;
    ring->val_b = ring->val_a;
    __atomic_store_n(&ring->seq_b, s, __ATOMIC_RELEASE);
    futex_wake(&ring->seq_b);
  }
  vVvlCleanup();
  return 0;
}

// One trip over a link port: false when no answer comes within 5 s.
bool trip(unsigned port, uint32_t value) {
  // Cleared before the word is sent, so an earlier answer cannot end this trip. The wait also
  // compares the value, which rejects a late echo of another trip.
  answered[port] = 0;
  vt3626_vl_write32(port, 8, 100, value);
  vtvl_ipi_sint_interrupt(port, 1);
  double until = now_s() + 5;
  while (!answered[port] || answer[port] != value)
    if (now_s() > until) return false;
  return true;
}

int run_core0(Ring* ring) {
  ktest_boot();
  vt3626_vl_init();
  atVlPort[kFibrePort].mode = VTVL_PORT_PHYSICAL;
  if (!connect_cores()) {
    std::fputs("bench_vvl: the cores did not connect\n", stderr);
    return 1;
  }
  vt3626_ipi_init();
  vt3626_ipi_install_handler(kVirtualPort, 16 + 1, on_answer<kVirtualPort>);
  vt3626_ipi_install_handler(kFibrePort, 16 + 1, on_answer<kFibrePort>);
  // Both flags are set after the partners' handlers are installed, so no trip is sent to a port
  // that cannot answer yet.
  if (!wait_for(&ring->core1_ready, 30) || !wait_for(&ring->far_ready, 30)) {
    std::fputs("bench_vvl: a partner did not come up\n", stderr);
    return 1;
  }
  while (!vt3626_vl_opto_signal_detect(kFibrePort)) {}
  std::vector<uint32_t> block(2048);
  for (unsigned k = 0; k < 2048; ++k) block[k] = k * 2654435761u;
  std::vector<double> trip_v, trip_f, trip_r, block_v, block_f, block_r;
  // Runs on across the rounds and is incremented before use, so the first number is 1 and differs
  // from the 0 core 1 starts with.
  uint32_t seq = 0;
  for (unsigned round = 0; round < kRounds; ++round) {
    double t0 = now_s();
    // The round sits above bit 20 and the trip below it, so values do not repeat on a port: round
    // 2, trip 5 sends 2097157. Trips start at 1, so 0 is never sent.
    for (unsigned i = 1; i <= kTrips; ++i)
      if (!trip(kVirtualPort, round << 20 | i)) {
        std::fputs("bench_vvl: no answer over the virtual link\n", stderr);
        return 1;
      }
    double t1 = now_s();
    for (unsigned i = 1; i <= kTrips; ++i)
      if (!trip(kFibrePort, round << 20 | i)) {
        std::fputs("bench_vvl: no answer over the fibre\n", stderr);
        return 1;
      }
    double t2 = now_s();
    for (unsigned i = 0; i < kTrips; ++i) {
      ring->val_a = i;
      // The release store makes val_a visible before the number that announces it.
      __atomic_store_n(&ring->seq_a, ++seq, __ATOMIC_RELEASE);
      futex_wake(&ring->seq_a);
      while (__atomic_load_n(&ring->seq_b, __ATOMIC_ACQUIRE) != seq) futex_wait(&ring->seq_b, ring->seq_b);
    }
    double t3 = now_s();
    trip_v.push_back((t1 - t0) / kTrips);
    trip_f.push_back((t2 - t1) / kTrips);
    trip_r.push_back((t3 - t2) / kTrips);

    t0 = now_s();
    for (unsigned i = 0; i < kBlocks; ++i) vt3626_vl_block_write(kVirtualPort, 0, 0, 2048, block.data(), 1);
    t1 = now_s();
    for (unsigned i = 0; i < kBlocks; ++i) vt3626_vl_block_write(kFibrePort, 0, 0, 2048, block.data(), 1);
    t2 = now_s();
    for (unsigned i = 0; i < kBlocks; ++i) {
      // seq_a stays as it is and nobody is woken: the anchor is the bare cost of the copy and one
      // store, without a reader.
      std::memcpy(ring->block, block.data(), sizeof ring->block);
      __atomic_store_n(&ring->val_a, i, __ATOMIC_RELEASE);
    }
    t3 = now_s();
    // Blocks are kept as rates, trips as times. The printed block ratios are therefore turned
    // round (ring/virtual, not virtual/ring), and in both lines a larger figure means a slower
    // link.
    block_v.push_back(kBlocks / (t1 - t0));
    block_f.push_back(kBlocks / (t2 - t1));
    block_r.push_back(kBlocks / (t3 - t2));
  }
  ring->quit = 1;
  futex_wake(&ring->seq_a);
  const double v = median(trip_v), f = median(trip_f), r = median(trip_r);
  std::printf(
      "round trip  virtual %8.2f us  fibre %8.2f us  ring %8.2f us  virtual/ring %6.2f  fibre/ring %6.2f  "
      "virtual/fibre %6.2f\n",
      v * 1e6, f * 1e6, r * 1e6, v / r, f / r, v / f);
  const double bv = median(block_v), bf = median(block_f), br = median(block_r);
  std::printf(
      "8 KiB block virtual %8.0f /s  fibre %8.0f /s  ring %8.0f /s  ring/virtual %6.2f  ring/fibre %6.2f  "
      "fibre/virtual %6.2f\n",
      bv, bf, br, br / bv, br / bf, bf / bv);
  std::fflush(stdout);
  vVvlCleanup();
  return 0;
}

// ---- the runner ----------------------------------------------------------------------------

pid_t launch(const std::string& board, unsigned cores, const std::string& link, const std::string& ring) {
  // The launcher is given this same program to run on the boards. readlink does not terminate the
  // path, so a byte is kept for the 0; a failure leaves an empty string.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  std::vector<std::string> args = {
      ZPR_BOARD_LAUNCHER, "-b", board, "-n", std::to_string(cores), "-s", link, "--", self};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The caller's ZPR_CLOCK is dropped, so it does not reach the boards. ZPR_BENCH_RING is added,
  // and main() takes it as the sign of a board process.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ZPR_CLOCK=", 10) != 0) env.emplace_back(*e);
  env.push_back("ZPR_BENCH_RING=" + ring);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, ZPR_BOARD_LAUNCHER, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

int run_all() {
  std::string tag = std::to_string(getpid());
  std::string ring_name = "/zpr.benchvvl." + tag, far = zpr::test::boardName("vF"), two = zpr::test::boardName("vM", 2);
  // Created before the boards are launched, since they open it by name.
  Ring* ring = map_ring<Ring>(ring_name.c_str(), true);
  if (!ring) {
    std::perror("bench_vvl: ring");
    return 1;
  }
  // The two link texts mirror each other: port 1 of the far board to port 2 of the two-core board,
  // and back.
  pid_t pf = launch(far, 1, "link 1 = " + two + ":2", ring_name);
  pid_t pm = launch(two, 2, "link 2 = " + far + ":1", ring_name);
  int status = 0;
  // The measuring board is awaited first and gives the exit code; the far board runs until quit is
  // set.
  if (pm > 0) waitpid(pm, &status, 0);
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  // run_core0 returns early on an error without setting quit, so it is set here too, before the
  // wait for the far board.
  ring->quit = 1;
  futex_wake(&ring->seq_a);
  if (pf > 0) waitpid(pf, &status, 0);
  shm_unlink(ring_name.c_str());
  for (const std::string& n : {far, two, two + ".2"}) shm_unlink(("/zpr." + n).c_str());
  for (const std::string& n : {far, two}) shm_unlink(("/zpr-base." + n).c_str());
  return rc;
}

}  // namespace

int main() {
  const char* ring = std::getenv("ZPR_BENCH_RING");
  if (!ring) return run_all();
  Ring* r = map_ring<Ring>(ring, false);
  if (!r) return 1;
  // Only the far board is launched with a link 1, so this variable picks its role; the two cores
  // of the other board are told apart by their number.
  if (std::getenv("ZPR_LINK1")) return run_far(r);
  return sim_core_id() == 0 ? run_core0(r) : run_core1(r);
}
