// Local files of the FTP client.
#include "LocalFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace vtnet::ftp {

namespace {
// Keeps temporary names apart between threads of one process, as the process id does between
// processes.
std::atomic<unsigned> gSerial{0};
}

ReplacementFile::~ReplacementFile() {
  fd_.reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

bool ReplacementFile::open() {
  // A path ending in a slash names a directory, which a file cannot replace.
  if (path_.empty() || path_.back() == '/') return false;
  for (int attempt = 0; attempt < 16 && !fd_.valid(); ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".part%ld.%u", static_cast<long>(::getpid()), gSerial.fetch_add(1));
    temporary_ = path_ + suffix;
    // 0666 before the umask, as a file created in place would get.
    fd_.reset(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    // Only a name already in use is worth another serial number; other errors would come again.
    if (!fd_.valid() && errno != EEXIST) break;
  }
  if (!fd_.valid()) {
    // No file was created under this name, so the destructor must not unlink whatever bears it.
    temporary_.clear();
    return false;
  }
  struct stat existing {};
  if (::stat(path_.c_str(), &existing) == 0) {
    // Refuses to replace a directory or device; the destructor removes the temporary file.
    if (!S_ISREG(existing.st_mode)) return false;
    ::fchmod(fd_.get(), existing.st_mode & 07777);
  }
  return true;
}

bool ReplacementFile::write(const char* data, std::size_t length) {
  while (length > 0) {
    // May take fewer bytes than asked, so the loop goes on with the rest.
    const ssize_t n = ::write(fd_.get(), data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReplacementFile::commit() {
  if (!fd_.valid()) return false;
  // Closing comes first because it can still report a failed write, and the old file must then
  // stay. After a failure the name is kept for the destructor to remove.
  if (fd_.close() != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) return false;
  temporary_.clear();
  return true;
}

bool ReadFile::open() {
  if (path_.empty()) return false;
  fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_.valid()) return false;
  struct stat st {};
  // Checks the opened descriptor, not the path, which could by now name another file.
  return ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode);
}

long ReadFile::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

}  // namespace vtnet::ftp
