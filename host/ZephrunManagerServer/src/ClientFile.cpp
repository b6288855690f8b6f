/*
 * Opens and reads files by path under a size limit, reporting a failure as text in why.
 * openClientFile checks type and size on the open descriptor rather than the path, so the file
 * checked is the one later read, and readClientFile builds on it to fill a vector. Whoever calls
 * openClientFile directly owns the returned descriptor and must close it.
 */
#include "ClientFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ServerModule.hpp"

namespace zpr::manager {

int openClientFile(const std::string& path, std::uint64_t maxBytes, std::string& why) {
  errno = 0;
  // Without O_NONBLOCK, opening a fifo that has no writer would wait here, before the type check
  // could refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = GetLastErrorText();
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = GetLastErrorText();
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (std::uint64_t(st.st_size) > maxBytes) {
    why = "its " + std::to_string(st.st_size) + " bytes exceed the limit of " + std::to_string(maxBytes) + " bytes";
  } else {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  ::close(fd);
  return -1;
}

bool readClientFile(const std::string& path, std::uint64_t maxBytes, std::vector<std::uint8_t>& out,
                    std::string& why) {
  out.clear();
  const int fd = openClientFile(path, maxBytes, why);
  if (fd < 0) return false;
  std::uint8_t buffer[65536];
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // A file that grows while it is read still stops at the bound.
    if (out.size() + std::size_t(n) > maxBytes) {
      why = "it exceeds the limit of " + std::to_string(maxBytes) + " bytes";
      ::close(fd);
      return false;
    }
    out.insert(out.end(), buffer, buffer + n);
  }
  // The text is taken before close, which may change errno.
  if (!ok) why = GetLastErrorText();
  ::close(fd);
  return ok;
}

}  // namespace zpr::manager
