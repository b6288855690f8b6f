// Link between two board processes on the real-time clock, against a plain shared-memory
// ring with a futex doorbell between the same two processes, interleaved in one run:
//   round trip   A writes a word and raises sub-interrupt 1; B's handler reads it and
//                answers the same way; A's handler sees the answer
//                (anchor: a word and a sequence number, futex wake, futex wait back)
//   blocks       switched 2048-word blocks on channel 0 (anchor: memcpy of 8 KiB + store)
//   channel 8    single word writes (anchor: a store into the shared page)
// Run it without arguments; it starts both boards through the board launcher itself.
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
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
#include "zpr_sim.h"
#include "zpr_sim_link.h"

// The same executable plays three parts, chosen in main by the environment. Without ZPR_BENCH_RING
// it is the runner: it creates the shared ring, starts two copies of itself as boards and waits
// for them. With it, ZPR_LINK1 selects the measuring side A, and a process without that variable
// becomes the echoing side B. B answers the link from its interrupt handler and the ring from its
// main loop, so A can time both in turn without telling B which one comes next.
extern char** environ;

namespace {

using namespace linkbench;

constexpr unsigned kPortA = 1, kPortB = 2, kRounds = 5;
constexpr unsigned kTrips = 2000, kBlocks = 2000, kWords = 200000;

// seq_a is advanced by A and seq_b by B. They sit on separate 64-byte lines, so that a store to
// one does not take the other's line from the process polling it.
struct Ring {
  alignas(64) volatile uint32_t seq_a;
  alignas(64) volatile uint32_t seq_b;
  volatile uint32_t val_a, val_b;
  volatile uint32_t a_ready, b_ready, quit;
  alignas(64) uint32_t block[2048];
};

// ---- the boards -------------------------------------------------------------------------

volatile uint32_t answer;
// Set after answer in on_answer, so whoever sees the flag finds the word already stored. Both are
// volatile because run_a spins on them while the handler changes them.
volatile uint32_t answered;

void on_answer(int) {
  answer = vt3626_vl_read32(kPortA, 8, 100);
  answered = 1;
}

// The word has to be written back before the sub-interrupt is raised, since A's handler reads it
// as soon as it runs.
void on_echo(int) {
  uint32_t v = vt3626_vl_read32(kPortB, 8, 100);
  vt3626_vl_write32(kPortB, 8, 100, v);
  vtvl_ipi_sint_interrupt(kPortB, 1);
}

void link_setup(unsigned port, vtvl_ipi_handler handler) {
  ktest_boot();
  vt3626_vl_init();
  atVlPort[port].mode = VTVL_PORT_PHYSICAL;
  vt3626_ipi_init();
  vt3626_ipi_install_handler(port, 16 + 1, handler);
}

// b_ready is set after link_setup, so A, which waits for it, raises no sub-interrupt before
// on_echo is installed.
int run_b(Ring* ring) {
  link_setup(kPortB, on_echo);
  ring->b_ready = 1;
  uint32_t last = 0;
  while (!ring->quit) {
    uint32_t s = ring->seq_a;
    if (s == last) {
      // The kernel compares seq_a with s before sleeping, so a new sequence number stored since
      // the load above makes the wait return at once.
      futex_wait(&ring->seq_a, s);
      continue;
    }
    last = s;
    ring->val_b = ring->val_a;
    // The release store comes after val_b and pairs with A's acquire load: seeing the number s
    // means the answer is there.
    __atomic_store_n(&ring->seq_b, s, __ATOMIC_RELEASE);
    futex_wake(&ring->seq_b);
  }
  return 0;
}

// One entry per round. Trips are kept as seconds per trip, blocks and words as operations per
// second.
struct Rates {
  std::vector<double> link, anchor;
};

int run_a(Ring* ring) {
  link_setup(kPortA, on_answer);
  if (!wait_for(&ring->b_ready, 30)) {
    std::fputs("bench_link: the partner board did not come up\n", stderr);
    return 1;
  }
  while (!vt3626_vl_opto_signal_detect(kPortA)) {}
  std::vector<uint32_t> block(2048);
  // The product wraps modulo 2^32, and the odd factor makes the 2048 words all different: k = 2
  // gives 1013904226.
  for (unsigned k = 0; k < 2048; ++k) block[k] = k * 2654435761u;
  Rates trip, blocks, words;
  uint32_t seq = 0;
  for (unsigned round = 0; round < kRounds; ++round) {
    double t0 = now_s();
    for (unsigned i = 1; i <= kTrips; ++i) {
      answered = 0;
      // The round goes above bit 20 and the trip below it, which keeps words distinct while kTrips
      // stays under 2^20. Round 2, trip 5 sends 2097157. The wait below compares the whole word,
      // so an answer to another trip does not end it.
      vt3626_vl_write32(kPortA, 8, 100, round << 20 | i);
      vtvl_ipi_sint_interrupt(kPortA, 1);
      double until = now_s() + 5;
      while (!answered || answer != (round << 20 | i))
        if (now_s() > until) {
          std::fputs("bench_link: no answer over the link\n", stderr);
          return 1;
        }
    }
    double t1 = now_s();
    for (unsigned i = 0; i < kTrips; ++i) {
      ring->val_a = i;
      // seq runs on through the rounds and is incremented before the store. The first value is
      // therefore 1, which differs from the 0 that B starts with in last.
      __atomic_store_n(&ring->seq_a, ++seq, __ATOMIC_RELEASE);
      futex_wake(&ring->seq_a);
      while (__atomic_load_n(&ring->seq_b, __ATOMIC_ACQUIRE) != seq) futex_wait(&ring->seq_b, ring->seq_b);
    }
    double t2 = now_s();
    trip.link.push_back((t1 - t0) / kTrips);
    trip.anchor.push_back((t2 - t1) / kTrips);

    t0 = now_s();
    for (unsigned i = 0; i < kBlocks; ++i) vt3626_vl_block_write(kPortA, 0, 0, 2048, block.data(), 1);
    t1 = now_s();
    for (unsigned i = 0; i < kBlocks; ++i) {
      std::memcpy(ring->block, block.data(), sizeof ring->block);
      // seq_a stays as it is here, so B is not asked to answer and the copy alone is timed.
      __atomic_store_n(&ring->val_a, i, __ATOMIC_RELEASE);
    }
    t2 = now_s();
    blocks.link.push_back(kBlocks / (t1 - t0));
    blocks.anchor.push_back(kBlocks / (t2 - t1));

    t0 = now_s();
    // The index wraps after 1023, so i = 1024 writes word 0 again. This also overwrites word 100
    // of the round trip, which the next round writes afresh before raising its sub-interrupt.
    for (unsigned i = 0; i < kWords; ++i) vt3626_vl_write32(kPortA, 8, i & 1023u, i);
    t1 = now_s();
    for (unsigned i = 0; i < kWords; ++i) __atomic_store_n(&ring->block[i & 1023u], i, __ATOMIC_RELAXED);
    t2 = now_s();
    words.link.push_back(kWords / (t1 - t0));
    words.anchor.push_back(kWords / (t2 - t1));
  }
  ring->quit = 1;
  futex_wake(&ring->seq_a);
  // The trip ratio is link over ring and the other two are ring over link, because trips are times
  // and the rest are rates. Above 1 thus means a slower link in all three: 1000 blocks/s against
  // 4000 prints 4.00.
  double tl = median(trip.link), ta = median(trip.anchor);
  std::printf("round trip      link %8.2f us   ring %8.2f us   link/ring %6.2f\n", tl * 1e6, ta * 1e6, tl / ta);
  double bl = median(blocks.link), ba = median(blocks.anchor);
  std::printf("2048-word block link %8.0f /s   ring %8.0f /s   ring/link %6.2f\n", bl, ba, ba / bl);
  double wl = median(words.link), wa = median(words.anchor);
  std::printf("channel 8 word  link %8.2f M/s  ring %8.2f M/s  ring/link %6.2f\n", wl * 1e-6, wa * 1e-6, wa / wl);
  std::fflush(stdout);
  return 0;
}

// ---- the runner --------------------------------------------------------------------------

pid_t launch(const std::string& board, const std::string& link, const std::string& ring) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink adds no terminator. On failure it returns -1 and the path becomes empty.
  self[n > 0 ? n : 0] = 0;
  std::vector<std::string> args = {ZPR_BOARD_LAUNCHER, "-b", board, "-s", link, "--", self};
  // These pointers lead into the strings of args, which must stay unchanged until posix_spawn has
  // returned. The same holds for envp and env.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  // An inherited ZPR_CLOCK is dropped, so the caller's setting does not decide the boards' clock.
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

int run_pair() {
  std::string tag = std::to_string(getpid());
  std::string ring_name = "/zpr.benchring." + tag, a = zpr::test::boardName("nA"), b = zpr::test::boardName("nB");
  Ring* ring = map_ring<Ring>(ring_name.c_str(), true);
  if (!ring) {
    std::perror("bench_link: ring");
    return 1;
  }
  // The two link texts mirror each other: B's port 2 leads to A's port 1 and the reverse.
  pid_t pb = launch(b, "link 2 = " + a + ":1", ring_name);
  pid_t pa = launch(a, "link 1 = " + b + ":2", ring_name);
  int status = 0, rc = 0;
  if (pa > 0) waitpid(pa, &status, 0);
  rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  // Repeated here for an A that returned early without setting quit; B would otherwise stay in its
  // loop and the waitpid below would not return.
  ring->quit = 1;
  futex_wake(&ring->seq_a);
  if (pb > 0) waitpid(pb, &status, 0);
  shm_unlink(ring_name.c_str());
  return rc;
}

}  // namespace

int main() {
  const char* ring = std::getenv("ZPR_BENCH_RING");
  if (!ring) return run_pair();
  Ring* r = map_ring<Ring>(ring, false);
  if (!r) return 1;
  return std::getenv("ZPR_LINK1") ? run_a(r) : run_b(r);
}
