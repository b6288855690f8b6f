// A file descriptor or socket with one owner: closed once, when its owner lets it go. Move
// only. Reads as the descriptor number (as the handles' plain int fields always did), so
// that it passes straight to the system calls.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zpr {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  operator int() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // The descriptor, no longer owned here.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Owns fd from now on; the one held before is closed, leaving errno as it was, so that a
  // failure's errno survives the cleanup after it.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old < 0) return;
    const int error = errno;
    ::close(old);
    errno = error;
  }

  // Closes now: 0, or the errno of a failed close. The descriptor is let go either way: on
  // Linux a close that fails (EINTR too) has still released it.
  int close() noexcept {
    const int old = release();
    if (old < 0 || ::close(old) == 0) return 0;
    return errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace zpr
