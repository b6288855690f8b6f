// Raw loopback sockets for the tests: the other end of a FIFO or an FTP connection.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vtnet::test {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

inline std::uint32_t loopback(std::uint8_t last = 1) { return htonl(0x7F000000u | last); }

// A listening socket on 127.0.0.1 at a port the system picks.
inline Fd listenLoopback(std::uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = loopback();
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 8) != 0) return Fd();
  socklen_t length = sizeof a;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback port on which nothing listens (taken and given back at once).
inline std::uint16_t unusedPort() {
  std::uint16_t port = 0;
  listenLoopback(port);
  return port;
}

// Connects to 127.0.0.1:port (host order), optionally from another loopback source address.
inline Fd connectLoopback(std::uint16_t port, std::uint32_t source = 0) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (source) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = source;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) return Fd();
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = loopback();
  a.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

inline Fd acceptWithin(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return Fd();
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

inline bool sendAll(int fd, const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool sendText(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

// Reads exactly `length` bytes, waiting at most `ms` for each piece.
inline std::vector<std::uint8_t> readExactly(int fd, std::size_t length, int ms = 5000) {
  std::vector<std::uint8_t> out;
  while (out.size() < length) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    std::uint8_t chunk[65536];
    const std::size_t want = std::min(sizeof chunk, length - out.size());
    const ssize_t n = ::recv(fd, chunk, want, 0);
    if (n <= 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

// Reads one line (through "\r\n"), waiting at most `ms`; empty when none came.
inline std::string readLine(int fd, int ms = 5000) {
  std::string line;
  while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return "";
    char c;
    if (::recv(fd, &c, 1, 0) != 1) return "";
    line += c;
  }
  return line;
}

// True when the peer has closed (end of file within `ms`).
inline bool closedByPeer(int fd, int ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK) == 0;
}

inline std::vector<std::uint8_t> frame(const std::string& payload) {
  const auto total = static_cast<std::uint32_t>(payload.size() + 4);
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(total >> (24 - 8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace vtnet::test
