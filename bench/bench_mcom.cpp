// Master/slave channels between a board process and its CAN board's slave process:
// round trips (a call with four words of data and its echo) and batches of 32, through the
// word forms and the burst forms, against a plain shared-memory ring pair between two
// processes with the same doorbell hand-over. Interleaved in rounds in one run; ratios
// printed. Started by hand: it launches itself as a board with the slave in slot 4.
#include <fcntl.h>
#include <linux/futex.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ring.h"
#include "ktest_boot.h"
#include "sim_mslave.h"
#include "vtmcom.h"
#include "vtmcom_fxpb.h"
#include "zpr_dpm_sim.h"
#include "zpr_sim.h"

// Started plainly, the program runs itself again through the board launcher, with a slave named
// for slot 4, and hands on the exit status. The inner run registers one echo command and then
// times the word forms, the burst forms and the plain ring in turn. Channels and Ring offer the
// same four steps: send may be refused when there is no room, take may find nothing yet, and trip
// and batch are built from these two. The times are summed over the rounds for the closing means
// and ratios.
extern char** environ;

namespace {

constexpr unsigned kSlot = 4;
constexpr int kRounds = 5, kTrips = 2000, kBatches = 100, kBatch = 32;
using Clock = std::chrono::steady_clock;

// Turns a port address back into its slot, with ports 0x40 apart: an address 0x100 above that of
// slot 0 gives 4.
unsigned slot_of(uint32_t user) { return (user - sim_dpm_port(0)) / 0x40u; }
// Handed to vtmcom_init together with word_read as the access functions of the set. The user value
// is the port address given there, from which the slot is worked out again on every access.
void word_write(uint32_t user, uint32_t area, uint32_t index, uint32_t value) {
  sim_reg_write32(sim_dpm_word_address(slot_of(user), area + index), value);
}
uint32_t word_read(uint32_t user, uint32_t area, uint32_t index) {
  return sim_reg_read32(sim_dpm_word_address(slot_of(user), area + index));
}

struct Channels {
  vtmcom_set set = nullptr;
  int32_t echo = -1;
  bool burst = false;
  uint32_t words[4] = {1, 2, 3, 4};
  // Holds the 8 words that take passes as the length limit in both forms; the two numbers must
  // change together.
  uint32_t out[8];
  int send() {
    return burst ? vtmcom_fxpb_execute_data(set, 0, echo, words) : vtmcom_execute_data(set, 0, echo, words);
  }
  bool take() {
    int32_t e;
    return (burst ? vtmcom_fxpb_get_entry_varlen(set, 0, 8, out, &e) : vtmcom_get_entry_varlen(set, 0, 8, out, &e)) ==
           0;
  }
  // A refused send is answered by taking a result, which makes room. The second loop then spins
  // until a result arrives.
  void trip() {
    while (send() != 0) take();
    while (!take()) {}
  }
  // Results taken while sending count towards the total. If 5 came back during the 32 sends, the
  // last loop fetches the other 27. As many results are taken as commands sent, so nothing is left
  // for the next measurement.
  void batch() {
    int sent = 0, got = 0;
    while (sent < kBatch)
      if (send() == 0) ++sent;
      else got += take();
    while (got < kBatch) got += take();
  }
};

// cw and rr are this side's own copies of the two indices it publishes, cmd_write and res_read.
// They start at 0 to match the new shared memory object, which ftruncate fills with zeros.
struct Ring {
  bench_ring* r = nullptr;
  pid_t peer = 0;
  std::string name;
  uint32_t cw = 0, rr = 0;
  bool open() {
    name = "/zpr-bench-ring." + std::to_string(getpid());
    // O_EXCL refuses a name that already exists, so the ring never starts on indices left by
    // another run.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(bench_ring)) != 0) return false;
    r = static_cast<bench_ring*>(mmap(nullptr, sizeof(bench_ring), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    if (r == MAP_FAILED) return false;
    char* argv[] = {const_cast<char*>(ZPR_BENCH_RING_PEER), name.data(), nullptr};
    return posix_spawn(&peer, ZPR_BENCH_RING_PEER, nullptr, nullptr, argv, environ) == 0;
  }
  // stop is stored before the wait, because waitpid blocks until the peer has ended.
  void close_all() {
    if (r) __atomic_store_n(&r->stop, 1u, __ATOMIC_RELEASE);
    if (peer > 0) waitpid(peer, nullptr, 0);
    shm_unlink(name.c_str());
  }
  // The counter is raised before the wake, so a peer about to sleep on the old value is turned
  // back by the futex's own comparison.
  void ring() {
    __atomic_add_fetch(&r->rung, 1u, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &r->rung, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
  // Returns once the peer has served as many doorbells as were rung. Only this side raises rung,
  // so the target cannot move during the wait. If served changes after it was read, FUTEX_WAIT
  // returns at once and the loop compares again.
  void handover() {
    for (;;) {
      uint32_t s = __atomic_load_n(&r->served, __ATOMIC_ACQUIRE);
      if (s == __atomic_load_n(&r->rung, __ATOMIC_ACQUIRE)) return;
      syscall(SYS_futex, &r->served, FUTEX_WAIT, s, nullptr, nullptr, 0);
    }
  }
  bool send() {
    handover();
    uint32_t cread = __atomic_load_n(&r->cmd_read, __ATOMIC_ACQUIRE);
    // One word always stays free, so that equal indices mean an empty ring and not a full one.
    // With cmd_read at 10 and cw at 8 the result is 1, too little for a record; with both equal it
    // is the whole mask.
    if (((cread - cw - 1) & BENCH_RING_MASK) < BENCH_RING_RECORD) return false;
    const uint32_t rec[BENCH_RING_RECORD] = {1, 4, 1, 2, 3, 4};
    for (uint32_t k = 0; k < BENCH_RING_RECORD; ++k) r->cmd[(cw + k) & BENCH_RING_MASK] = rec[k];
    cw = (cw + BENCH_RING_RECORD) & BENCH_RING_MASK;
    // Published after the record is in place, with release order, so a peer that loads the new
    // index with acquire order reads complete words.
    __atomic_store_n(&r->cmd_write, cw, __ATOMIC_RELEASE);
    ring();
    return true;
  }
  bool take() {
    handover();
    if (__atomic_load_n(&r->res_write, __ATOMIC_ACQUIRE) == rr) {
      ring();  // as a read of the channels asks the slave once more
      return false;
    }
    // The volatile sum keeps the compiler from dropping the reads, whose cost belongs to the
    // measurement.
    volatile uint32_t sink = 0;
    for (uint32_t k = 0; k < BENCH_RING_RECORD; ++k) sink = sink + r->res[(rr + k) & BENCH_RING_MASK];
    rr = (rr + BENCH_RING_RECORD) & BENCH_RING_MASK;
    // Moving res_read gives the space back, so it must follow the last read of the record.
    __atomic_store_n(&r->res_read, rr, __ATOMIC_RELEASE);
    ring();
    return true;
  }
  void trip() {
    while (!send()) take();
    while (!take()) {}
  }
  void batch() {
    int sent = 0, got = 0;
    while (sent < kBatch)
      if (send()) ++sent;
      else got += take();
    while (got < kBatch) got += take();
  }
};

// Returns the total for n calls, not the time of one; the callers divide.
template <typename F>
double seconds(F&& f, int n) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int inner() {
  ktest_boot();
  if (!sim_dpm_slave_present(kSlot)) {
    std::fprintf(stderr, "bench_mcom: no slave in slot %u\n", kSlot);
    return 1;
  }
  Channels word, burst;
  if (vtmcom_init(&word.set, 0, sim_dpm_port(kSlot), 7, 512, 1, 1, word_write, word_read) != 0) return 1;
  sim_dpm_slave_reset(kSlot);
  const uint32_t params[] = {4, 8};
  if (vtmcom_register(word.set, 0, &word.echo, SIM_MSLAVE_FN_ECHO, 0, 4, 2, params) != 0) return 1;
  // The copy shares the set and the echo command with word, and differs only in which calls it
  // uses. The two must therefore take turns, each fetching its own results before the other sends.
  burst = word;
  burst.burst = true;
  Ring ring;
  if (!ring.open()) {
    std::fprintf(stderr, "bench_mcom: no anchor ring\n");
    ring.close_all();
    return 1;
  }
  double tw = 0, tb = 0, ta = 0, bw = 0, bb = 0, ba = 0;
  for (int round = 1; round <= kRounds; ++round) {
    double w = seconds([&] { word.trip(); }, kTrips), b = seconds([&] { burst.trip(); }, kTrips),
           a = seconds([&] { ring.trip(); }, kTrips);
    double w2 = seconds([&] { word.batch(); }, kBatches), b2 = seconds([&] { burst.batch(); }, kBatches),
           a2 = seconds([&] { ring.batch(); }, kBatches);
    // The totals are scaled here: 0.04 s for 2000 trips prints 20.0 us, and 0.1 s for 100 batches
    // of 32 prints 32000/s.
    std::printf(
        "round %d: round trip word %.1f us, burst %.1f us, plain ring %.1f us; "
        "batches word %.0f/s, burst %.0f/s, plain ring %.0f/s\n",
        round, w / kTrips * 1e6, b / kTrips * 1e6, a / kTrips * 1e6, kBatches * kBatch / w2, kBatches * kBatch / b2,
        kBatches * kBatch / a2);
    tw += w, tb += b, ta += a, bw += w2, bb += b2, ba += a2;
  }
  // n is 10000 trips and m 16000 commands. The trip ratio divides times, so above 1 is slower than
  // the ring; the batch ratio divides rates, so there below 1 is slower.
  const double n = kRounds * kTrips, m = kRounds * kBatches * kBatch;
  std::printf("mean round trip: word %.1f us, burst %.1f us, plain ring %.1f us; ratio word %.1f, burst %.1f\n",
              tw / n * 1e6, tb / n * 1e6, ta / n * 1e6, tw / ta, tb / ta);
  std::printf(
      "mean commands and results per second: word %.0f, burst %.0f, plain ring %.0f; ratio word %.2f, "
      "burst %.2f\n",
      m / bw, m / bb, m / ba, (m / bw) / (m / ba), (m / bb) / (m / ba));
  ring.close_all();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--inner") return inner();
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink does not terminate the path, and the buffer keeps one byte back for this. A failed
  // call leaves an empty string.
  self[len > 0 ? len : 0] = 0;
  std::string item = std::to_string(kSlot) + "=VT6442 slave";
  char* args[] = {const_cast<char*>(ZPR_BOARD_LAUNCHER),
                  const_cast<char*>("-s"),
                  item.data(),
                  const_cast<char*>("--"),
                  self,
                  const_cast<char*>("--inner"),
                  nullptr};
  pid_t pid;
  if (posix_spawn(&pid, ZPR_BOARD_LAUNCHER, nullptr, nullptr, args, environ) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A launcher ended by a signal has no exit status and is reported as 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
