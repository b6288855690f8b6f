// The far end of the on-board UART's line, opened as a terminal program opens it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "zpr_sim.h"

namespace rtktest {

// Waits are bounded by the clock, not by a count of polls or sleeps: the board's timer
// signals cut each one short, thousands of times a second. The bound is long, as a busy
// machine can keep the board's tasks from running for a while; a wait that is answered
// ends at once.
inline constexpr std::chrono::seconds kPeerWait{10};

// Characters take their line time on the board clock: on the stepped clock each turn of
// the waits below moves it on by this much (about eleven characters at 115200 baud, one at
// 9600). Every character is an event of its own on that clock, so the UART's interrupt is
// served between them however far one turn goes.
inline constexpr uint64_t kLineStepNs = 1000000;
inline void line_time_passes() {
  if (sim_clock_is_stepped()) sim_clock_advance(kLineStepNs);
}

class PtyPeer {
 public:
  PtyPeer() {
    fd_ = open(sim_uart_pty_path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    termios t;
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
    tcflush(fd_, TCIOFLUSH);  // what earlier tests sent
  }
  ~PtyPeer() {
    if (fd_ >= 0) close(fd_);
  }
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& s) { return write(fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }

  // What has arrived, without waiting.
  std::string drain() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }

  // What arrives within kPeerWait, up to `want` bytes; the stepped clock moves meanwhile.
  std::string receive(size_t want) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + kPeerWait;
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
      line_time_passes();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, sim_clock_is_stepped() ? 1 : 10) > 0) {
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
      }
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// Polls `done` for up to kPeerWait (the pseudo-terminal's thread delivers asynchronously);
// true when it came true.
template <typename F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kPeerWait;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    usleep(500);
  }
  return done();
}

// eventually(), the stepped clock moving on while it waits: for what the UART's line
// brings about.
template <typename F>
bool on_the_line(F done) {
  return eventually([&] {
    line_time_passes();
    return done();
  });
}

}  // namespace rtktest
