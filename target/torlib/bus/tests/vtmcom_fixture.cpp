/*
 * Gives a test one dual-port memory at a time, held in current, with the slave behind it reached
 * in one of two ways. Without a slave process, dpm_open attaches its own word array to the slot,
 * and the access hooks run the slave inside the master's own reads and writes. With one, the same
 * calls become pause, script, layout and reset requests to that process. dpm_open has to come
 * before the calls that use current, and dpm_close ends its life. launch_board starts this
 * executable again as a board that has the slave process.
 */
#include "vtmcom_fixture.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "zpr_dpm_abi.h"
#include "zpr_sim.h"

extern "C" uint64_t sim_clock_now(void);
extern char** environ;

namespace vtmcom_test {
namespace {

std::unique_ptr<Dpm> current;
// Kept because sim_dpm_slave_layout takes channels and FIFOs together: dpm_fifos has to send the
// channel numbers again.
uint32_t layout_channels[5], layout_fifos[3];

uint32_t slave_read(void* ctx, uint32_t w) { return w < kWords ? static_cast<Dpm*>(ctx)->mem[w] : 0; }
void slave_write(void* ctx, uint32_t w, uint32_t v) {
  if (w < kWords) static_cast<Dpm*>(ctx)->mem[w] = v;
}
const sim_mslave_ops slave_ops = {slave_read, slave_write};

void serve(Dpm& d) { sim_mslave_serve(&d.slave, board_seconds()); }

// Serving here, at the present board time, lets a polling master see an answer that falls due
// later without writing anything more.
void before_read(void* ctx, uint32_t w) {
  auto& d = *static_cast<Dpm*>(ctx);
  if (d.serving && sim_mslave_writes(&d.slave, w)) serve(d);
}

void after_access(void* ctx, int kind, uint32_t, uint32_t) {
  auto& d = *static_cast<Dpm*>(ctx);
  if (d.serving && (kind == SIM_DPM_WRITE || kind == SIM_DPM_PORT_WRITE)) serve(d);
}

// The access is logged before on_access runs, so the callback finds it at the end of the log.
void observe(void* ctx, int kind, uint32_t w, uint32_t v) {
  auto& d = *static_cast<Dpm*>(ctx);
  if (d.logging) d.log.push_back({static_cast<char>(kind), w, v});
  if (d.on_access) d.on_access();
}

}  // namespace

// A slave process may still be working on the last doorbell, hence the sync. The in-process slave
// has already served inside the write.
uint32_t& Dpm::at(uint32_t w) {
  if (launched) sim_dpm_slave_sync(kSlot);
  return mem[w];
}

bool dpm_launched() { return sim_dpm_slave_present(kSlot); }

Dpm& dpm_open(uint32_t base, uint32_t channels, uint32_t ring_len, uint32_t divider) {
  // The old memory leaves the slot before it is freed, since the slot's hooks and observer point
  // into it.
  dpm_close();
  current = std::make_unique<Dpm>();
  Dpm& d = *current;
  d.launched = dpm_launched();
  const uint32_t ch[5] = {base, channels, ring_len, 1, divider};
  std::copy(ch, ch + 5, layout_channels);
  std::fill(layout_fifos, layout_fifos + 3, 0u);
  if (d.launched) {
    // Held while the master clears the memory: a slave left running from the last test
    // would write into it.
    d.mem = const_cast<uint32_t*>(sim_dpm_slave_words(kSlot));
    // The hold outlasts this function. serving starts as true, so the dpm_reset in open_set lifts
    // it once vtmcom_init is done.
    sim_dpm_slave_pause(kSlot, 1);
    zpr_dpm_script none{};
    sim_dpm_slave_script(kSlot, &none);
    sim_dpm_slave_layout(kSlot, layout_channels, layout_fifos);
    sim_dpm_slave_reset(kSlot);
  } else {
    // The slot and the slave keep pointers to these words, so own must not be resized while
    // attached.
    d.own.assign(kWords, 0);
    d.mem = d.own.data();
    sim_mslave_init(&d.slave, &slave_ops, &d, base, channels, ring_len, 1, divider);
    sim_dpm_hooks hooks{before_read, after_access, &d};
    sim_dpm_attach(kSlot, d.mem, kWords, &hooks);
  }
  sim_dpm_observe(kSlot, observe, &d);
  return d;
}

void dpm_fifos(uint32_t base, uint32_t count, uint32_t ring_len) {
  const uint32_t f[3] = {base, count, ring_len};
  std::copy(f, f + 3, layout_fifos);
  if (current->launched) sim_dpm_slave_layout(kSlot, layout_channels, layout_fifos);
  else sim_mslave_fifos(&current->slave, base, count, ring_len);
}

void dpm_close() {
  sim_dpm_observe(kSlot, nullptr, nullptr);
  if (current && current->launched) {
    sim_dpm_slave_pause(kSlot, 0);
    zpr_dpm_script none{};
    sim_dpm_slave_script(kSlot, &none);
  } else if (current) {
    sim_dpm_attach(kSlot, nullptr, 0, nullptr);
  }
  current.reset();
}

Dpm& dpm() { return *current; }

void dpm_serving(bool on) {
  current->serving = on;
  // The process call takes a hold flag, the opposite of on.
  if (current->launched) sim_dpm_slave_pause(kSlot, !on);
}

void dpm_script(const std::function<void(sim_mslave_script&)>& edit) {
  if (!current->launched) {
    edit(current->slave.script);
    return;
  }
  zpr_dpm_script z{};
  sim_dpm_slave_script_get(kSlot, &z);
  // Positional, so the order must match the struct. Fields of z that have no place in s, such as
  // transient_word, go back as they were fetched.
  sim_mslave_script s{z.ack_after_s, z.ack_state, z.bad_header, z.oversize, z.hold_semaphore, z.fifo_error};
  edit(s);
  z.ack_after_s = s.ack_after_s;
  z.ack_state = s.ack_state;
  z.bad_header = s.bad_header;
  z.oversize = s.oversize;
  z.hold_semaphore = s.hold_semaphore;
  z.fifo_error = s.fifo_error;
  sim_dpm_slave_script(kSlot, &z);
}

void dpm_reset() {
  if (!current->launched) {
    sim_mslave_reset(&current->slave);
    return;
  }
  sim_dpm_slave_reset(kSlot);
  sim_dpm_slave_pause(kSlot, !current->serving);
}

uint32_t port() { return sim_dpm_port(kSlot); }

// Register blocks lie 0x40 apart: a block 0x100 past slot 0's belongs to slot 4.
static unsigned slot_of(uint32_t user) { return (user - sim_dpm_port(0)) / 0x40u; }

void master_write(uint32_t user, uint32_t area, uint32_t index, uint32_t value) {
  sim_reg_write32(sim_dpm_word_address(slot_of(user), area + index), value);
}

uint32_t master_read(uint32_t user, uint32_t area, uint32_t index) {
  return sim_reg_read32(sim_dpm_word_address(slot_of(user), area + index));
}

double board_seconds() { return static_cast<double>(sim_clock_now()) / static_cast<double>(sim_tsc_hz()); }

vtmcom_set open_set(uint32_t base, uint32_t channels, uint32_t ring_len, uint32_t divider) {
  vtmcom_set set = nullptr;
  if (vtmcom_init(&set, base, port(), channels, ring_len, 1, divider, master_write, master_read) != 0) return nullptr;
  dpm_reset();
  return set;
}

std::vector<Access> writes_of(const std::vector<Access>& log) {
  std::vector<Access> w;
  for (const auto& a : log)
    if (a.kind == 'w' || a.kind == 'W') w.push_back(a);
  return w;
}

Launched launch_board(const std::string& filter) {
  Launched r;
  char self[4096];
  // readlink adds no terminator, so one byte is kept back for it.
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  self[len > 0 ? len : 0] = 0;
  // The board tests carry the DISABLED_ prefix to stay out of a plain run, so the launched run has
  // to ask for them.
  std::vector<std::string> args = {ZPR_BOARD_LAUNCHER,
                                   "-s",
                                   std::to_string(kSlot) + "=VT6442 slave",
                                   "--",
                                   self,
                                   "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=" + filter};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int p[2];
  if (pipe(p) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], 1);
  posix_spawn_file_actions_adddup2(&actions, p[1], 2);
  posix_spawn_file_actions_addclose(&actions, p[0]);
  int rc = posix_spawn(&r.launcher, ZPR_BOARD_LAUNCHER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go, or the read loop below would never see end of
  // file.
  close(p[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t got;
    while ((got = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(got));
    int status = 0;
    // Waiting only after the output has ended keeps the launcher from blocking on a full pipe.
    // exit_code stays -1 if it was ended by a signal.
    waitpid(r.launcher, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  }
  close(p[0]);
  return r;
}

// Reads the summary: "[==========] 6 tests from 1 test suite ran" gives 6. The opening line has
// "Running" before the number and does not match.
std::pair<int, int> ran_and_passed(const std::string& out) {
  std::smatch ran, passed;
  static const std::regex ran_re(R"(\[==========\] (\d+) tests? from \d+ test suites? ran)");
  static const std::regex passed_re(R"(\[  PASSED  \] (\d+) tests?)");
  int r = std::regex_search(out, ran, ran_re) ? std::stoi(ran[1]) : -1;
  int p = std::regex_search(out, passed, passed_re) ? std::stoi(passed[1]) : -1;
  return {r, p};
}

}  // namespace vtmcom_test
