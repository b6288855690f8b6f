// The CAN module in slot 2 (line 5) with its UARTs, its model reset per test, the exit
// taken back (by a jump when a report must not return), the stepped clock advancing on
// every read so that bounded waits end; a peer on a UART's pseudo-terminal.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <csetjmp>
#include <string>
#include <vector>

#include "can3741.h"
#include "can3741_msg.h"
#include "ser3741.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "zpr_sim.h"
#include "zpr_sim_can3741.h"
#include "zpr_sim_ser16550.h"

namespace ser3741_test {

inline int exited = -1;
inline std::jmp_buf *jump = nullptr;
inline void take_exit(int status) {
  if (exited < 0) exited = status;
  if (jump) std::longjmp(*jump, 1);
}

inline std::vector<can3741_msg> messages() {
  std::vector<can3741_msg> v(CAN3741_MSG_LOG);
  v.resize(can3741_msg_log(v.data(), CAN3741_MSG_LOG));
  return v;
}

inline std::vector<sim_can3741_command> commands(unsigned slot = 2) {
  std::vector<sim_can3741_command> v(SIM_CAN3741_LOG);
  v.resize(sim_can3741_commands(slot, v.data(), SIM_CAN3741_LOG));
  return v;
}

inline uint32_t cell(unsigned uart, unsigned n) { return SIM_CAN3741_UART_CELLS + 4 * n + 2 * uart; }

// The far end of a UART's line, in raw mode at a speed.
struct Peer {
  int fd = -1;
  Peer(const char *path, speed_t speed) {
    fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);  // what earlier users of the line left
  }
  ~Peer() {
    if (fd >= 0) close(fd);
  }
  void send(const std::vector<uint8_t> &b) const { ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size()); }
  // What arrives within the bound, while `pump` keeps the board's side moving.
  template <class F>
  std::vector<uint8_t> take(size_t n, F pump) const {
    std::vector<uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      (void)vt3741_timebase_fltread();
      pump();
      uint8_t b[256];
      const ssize_t r = read(fd, b, sizeof b);
      if (r > 0) got.insert(got.end(), b, b + r);
    }
    return got;
  }
};

// A UART's control socket (modem inputs, breaks): one line asked, one line answered.
struct Control {
  int fd = -1;
  explicit Control(const char *name) {
    if (!name || name[0] != '@') return;
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const size_t len = strlen(name);
    if (len >= sizeof a.sun_path) return;
    memcpy(a.sun_path, name, len);
    a.sun_path[0] = 0;  // abstract name
    if (connect(fd, (sockaddr *)&a, (socklen_t)(offsetof(sockaddr_un, sun_path) + len)) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Control() {
    if (fd >= 0) close(fd);
  }
  bool ok() const { return fd >= 0; }
  std::string ask(const std::string &line) const {
    const std::string out = line + "\n";
    if (write(fd, out.data(), out.size()) != (ssize_t)out.size()) return "write failed";
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(fd, &c, 1) != 1) break;
      if (c == '\n') return answer;
      answer += c;
    }
    return "no answer";
  }
};

// Waits, with a wall-clock bound, until cond holds; the stepped clock moves with each read
// of the time base, as an image's loop reads it.
template <class F>
bool eventually(F cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    (void)vt3741_timebase_fltread();
    if (cond()) return true;
  }
  return false;
}

class SerialModule : public ::testing::Test {
 protected:
  static constexpr unsigned kSlot = 2;
  void SetUp() override {
    exited = -1;
    jump = nullptr;
    vt3741_exit = take_exit;
    sim_clock_set_read_increment(2000);
    vt3741_init_module_address();
    vt3741_init_int_descriptor();
    address = vt3741_slot_module_address(kSlot);
    can_tp1_slot_forget(address);
    ser_tp1_slot_forget(address);
    can3741_msg_log_clear();
    sim_can3741_firmware fw{};
    fw.version = 2u << 11 | 9u << 7 | 1u;
    ASSERT_EQ(sim_can3741_set(kSlot, &fw), 0);
  }
  void TearDown() override {
    vt3741_exit = exit;
    jump = nullptr;
    vt3741_disable_hardware_int(5);
    sim_can3741_uart_hold(kSlot, 0, 0);
  }
  volatile uint16_t *dpm() const { return sim_can3741_dpm(kSlot); }
  uint32_t address = 0;
};

}  // namespace ser3741_test
