// zprstick: the VT3741's simulated USB stick image.
//
//   zprstick create FILE SIZE   a blank stick of SIZE bytes
//   zprstick erase FILE         empties the stick (the controller starts a new recording)
//   zprstick dump FILE          per recording a "# recording" line, then one row per record:
//                               id, name, time in seconds, value (tab-separated; lost-values
//                               records as "lost" with their count word)
//
// The controller holds the file's lock while it writes; erase and dump take it too. Exit
// status 0, 1 for a file that cannot be read or written or is no stick image, 2 for bad
// arguments.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stick_reader.hpp"
#include "zpr_usbflrec_abi.h"
#include "zpr/tool_options.hpp"

namespace {

int usage() {
  std::fputs("usage: zprstick create FILE SIZE | erase FILE | dump FILE\n", stderr);
  return 2;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "zprstick: %s\n", what.c_str());
  return 1;
}

// The file open and locked for the life of the object.
class LockedFile {
 public:
  LockedFile(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool writeHeader(int fd, std::uint32_t size) {
  zpr_usbstick_header h{};
  h.magic = ZPR_USBSTICK_MAGIC;
  h.version = ZPR_USBSTICK_VERSION;
  h.size = size;
  h.used = sizeof h;
  return ::pwrite(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
}

int create(const std::string& path, const std::string& size_text) {
  char* end = nullptr;
  const unsigned long size = std::strtoul(size_text.c_str(), &end, 0);
  if (!end || *end || size < sizeof(zpr_usbstick_header) + 64 || size > 0xFFFFFFFFul) return usage();
  LockedFile f(path, O_RDWR | O_CREAT | O_TRUNC);
  if (f.fd() < 0 || ::ftruncate(f.fd(), static_cast<off_t>(size)) != 0 || !writeHeader(f.fd(), size))
    return fail(path + ": " + std::strerror(errno));
  return 0;
}

int erase(const std::string& path) {
  LockedFile f(path, O_RDWR);
  zpr_usbstick_header h{};
  if (f.fd() < 0 || ::pread(f.fd(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
    return fail(path + ": " + std::strerror(errno));
  if (h.magic != ZPR_USBSTICK_MAGIC) return fail(path + ": not a USB stick image");
  if (!writeHeader(f.fd(), h.size)) return fail(path + ": " + std::strerror(errno));
  return 0;
}

int dump(const std::string& path) {
  LockedFile f(path, O_RDONLY);
  if (f.fd() < 0) return fail(path + ": " + std::strerror(errno));
  std::vector<std::uint8_t> image;
  std::uint8_t buffer[65536];
  for (ssize_t n; (n = ::read(f.fd(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path + ": " + std::strerror(errno));
    }
    image.insert(image.end(), buffer, buffer + n);
  }
  zprstick::Stick stick;
  std::string error;
  if (!zprstick::decode(image, stick, error)) return fail(path + ": " + error);
  for (std::size_t i = 0; i < stick.recordings.size(); ++i) {
    const auto& r = stick.recordings[i];
    std::printf("# recording %zu mode %u variables %u table 0x%08X fifo 0x%08X date 0x%08X 0x%08X\n", i + 1, r.admin[0],
                r.admin[1], r.admin[2], r.admin[3], r.admin[4], r.admin[5]);
    for (const auto& row : r.rows) std::printf("%s\n", row.text().c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : fail("standard output: " + std::string(std::strerror(errno)));
}

}  // namespace

int main(int argc, char** argv) {
  if (int r = zpr::tool::helpOrVersion(argc, argv, "zprstick", [] { zpr::tool::onStandardOutput(usage); }); r >= 0)
    return r;
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "create") return create(a[1], a[2]);
  if (a.size() == 2 && a[0] == "erase") return erase(a[1]);
  if (a.size() == 2 && a[0] == "dump") return dump(a[1]);
  return usage();
}
