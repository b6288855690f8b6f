// A CAN board's dual-port memory in bus slot 4 of this board process, with the slave
// stand-in on the other side of it: either in this process, with the launched board's
// hand-over done in line (every master write is a doorbell the slave serves at once, a
// master read of a word the slave writes lets it serve first), or, on a board launched with
// "4=VT6442 slave", the slave process itself. Master accesses can be logged in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "sim_mslave.h"
#include "vtmcom.h"
#include "zpr_dpm_sim.h"

namespace vtmcom_test {

constexpr unsigned kSlot = 4;
constexpr uint32_t kWords = 8192;

struct Access {
  char kind;  // 'r' 'w' word access, 'a' port address, 'R' 'W' port data
  uint32_t word;
  uint32_t value;
  bool operator==(const Access&) const = default;
};

struct Dpm {
  bool launched = false;
  uint32_t* mem = nullptr;    // the memory's words
  std::vector<uint32_t> own;  // in this process: the memory
  sim_mslave slave{};         // in this process: the slave
  bool serving = true;
  bool logging = false;
  std::vector<Access> log;
  std::function<void()> on_access;  // after each master access
  // A word as the slave left it after every doorbell so far.
  uint32_t& at(uint32_t w);
};

// One memory for the current test: channels at (A, C, N, 1, D), FIFOs if count > 0.
Dpm& dpm_open(uint32_t base, uint32_t channels, uint32_t ring_len, uint32_t divider);
void dpm_fifos(uint32_t base, uint32_t count, uint32_t ring_len);
void dpm_close();
Dpm& dpm();
bool dpm_launched();  // this board has a slave process in the slot

void dpm_serving(bool on);  // off: the slave answers doorbells but does nothing
void dpm_script(const std::function<void(sim_mslave_script&)>& edit);
void dpm_reset();  // after the master cleared rings and cells: the slave starts over

uint32_t port();  // the channel's user word: the slot's register block
void master_write(uint32_t user, uint32_t area, uint32_t index, uint32_t value);
uint32_t master_read(uint32_t user, uint32_t area, uint32_t index);
double board_seconds();

// A channel set on the current memory, the slave reset behind it.
vtmcom_set open_set(uint32_t base, uint32_t channels, uint32_t ring_len, uint32_t divider);

std::vector<Access> writes_of(const std::vector<Access>& log);

// This executable as a board with "4=VT6442 slave", running the tests the filter names.
struct Launched {
  int exit_code = -1;
  std::string out;
  pid_t launcher = 0;
};
Launched launch_board(const std::string& filter);
// How many tests the launched run ran and how many of them passed (-1 when it did not say).
std::pair<int, int> ran_and_passed(const std::string& out);

}  // namespace vtmcom_test
