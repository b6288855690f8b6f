// zprlink: the fibres between link ports of simulated boards (zpr_link_abi.h).
//
//   zprlink list                      every fibre object on this machine
//   zprlink show BOARD:P BOARD:Q      both ends of one fibre: process, registers, lines
//   zprlink plug|unplug BOARD:P BOARD:Q
//
// Unplugging stops the light both ways: both ends lose the signal bit, writes and
// triggers go nowhere until the fibre is plugged in again. Exit status 0, 1 when the
// fibre does not exist or cannot be opened, 2 for bad arguments.
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "zpr_link_abi.h"
#include "zpr/tool_options.hpp"

namespace {

int usage() {
  std::fputs("usage: zprlink list | show|plug|unplug BOARD:PORT BOARD:PORT\n", stderr);
  return 2;
}

// "board:port" with the simulator's board-name characters and a port 0 to 3.
bool valid_endpoint(const std::string& e) {
  // The name before the last colon has 1 to 32 characters and exactly one character follows it, so
  // "a:12" fails on the length. "a:b:1" fails further down, because a colon is not a board-name
  // character.
  auto colon = e.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon > 32 || e.size() != colon + 2) return false;
  if (e[colon + 1] < '0' || e[colon + 1] > '3' || e[0] == '.' || e[0] == '-') return false;
  // A slash is not among the accepted characters, so an argument cannot steer the object name into
  // another directory.
  for (size_t i = 0; i < colon; ++i) {
    char c = e[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// Sorting the two ends gives one name whichever way round they are typed: "b:3" with "a:0" and
// "a:0" with "b:3" both end in "a.0-b.3" behind the prefix.
std::string fibre_name(const std::string& a, const std::string& b) {
  std::string n = std::string(ZPR_FIBRE_PREFIX) + (a < b ? a : b) + "-" + (a < b ? b : a);
  for (size_t i = 1; i < n.size(); ++i)
    if (n[i] == ':') n[i] = '.';
  return n;
}

struct Unmap {
  void operator()(zpr_fibre* f) const { munmap(f, sizeof *f); }
};
using Fibre = std::unique_ptr<zpr_fibre, Unmap>;

// Maps an existing fibre and never creates one. Null stands for every failure: no such object, no
// permission, another size, another magic or version.
Fibre open_fibre(const std::string& name, bool write) {
  int fd = shm_open(name.c_str(), write ? O_RDWR : O_RDONLY, 0);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* p = MAP_FAILED;
  // The size is compared before mapping, because touching a page beyond the end of a shorter
  // object would kill the tool with SIGBUS.
  if (fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof(zpr_fibre)))
    p = mmap(nullptr, sizeof(zpr_fibre), write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  // The mapping stays valid after its descriptor is closed, so the descriptor is not needed on any
  // path from here.
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  // The pointer takes ownership before the header is checked, so a mismatch unmaps the object on
  // return.
  Fibre f(static_cast<zpr_fibre*>(p));
  if (f->magic != ZPR_FIBRE_MAGIC || f->version != ZPR_FIBRE_VERSION) return nullptr;
  return f;
}

// Signal 0 only asks whether the process exists, and EPERM means it does but belongs to another
// user. Pid 0 has to be ruled out first: kill would take it for the caller's own process group and
// succeed.
bool alive(uint32_t pid) { return pid != 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// The status word is computed here from the opposite side: bit c is set when channel c of the
// other end's direction is marked newer, and the signal bit needs a plugged fibre and a living
// process at the other end.
void show_end(const zpr_fibre& f, int e) {
  const zpr_fibre_end& end = f.end[e];
  uint32_t newer = 0;
  for (unsigned c = 0; c < ZPR_LINK_BUFFERED; ++c)
    if (f.dir[1 - e].sw[c].middle & ZPR_LINK_NEWER) newer |= 1u << c;
  bool light = f.plugged && alive(f.end[1 - e].pid) && f.end[1 - e].pid != 0;
  // The precision of 40 bounds the read of the name, as a field in shared memory need not end in a
  // zero byte.
  std::printf("end %d: %.40s pid=%u%s control=0x%04X mask=0x%08X pending=0x%04X raises=%u status=0x%03X\n", e,
              end.name[0] ? end.name : "-", end.pid, end.pid ? (alive(end.pid) ? "" : " (gone)") : "", end.control,
              end.mask, end.pending, end.raises, newer | (light ? ZPR_LINK_STATUS_SIGNAL : 0u));
}

int show(const std::string& name) {
  Fibre f = open_fibre(name, false);
  if (!f) {
    std::fprintf(stderr, "zprlink: no fibre %s\n", name.c_str() + 1);
    return 1;
  }
  std::printf("fibre %s %s\n", name.c_str() + std::strlen(ZPR_FIBRE_PREFIX), f->plugged ? "plugged" : "unplugged");
  show_end(*f, 0);
  show_end(*f, 1);
  return 0;
}

int plug(const std::string& name, bool in) {
  Fibre f = open_fibre(name, true);
  if (!f) {
    std::fprintf(stderr, "zprlink: no fibre %s\n", name.c_str() + 1);
    return 1;
  }
  // The new state is stored before either doorbell rings, so a process woken by the bell already
  // finds it.
  __atomic_store_n(&f->plugged, in ? 1u : 0u, __ATOMIC_SEQ_CST);
  for (auto& end : f->end) {
    // The count changes before the wake: a waiter about to sleep on the old value then returns at
    // once instead of missing the ring. The futex call is the shared kind, since the waiters live
    // in other processes.
    __atomic_add_fetch(&end.doorbell, 1u, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &end.doorbell, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }
  std::printf("fibre %s %s\n", name.c_str() + std::strlen(ZPR_FIBRE_PREFIX), in ? "plugged" : "unplugged");
  return 0;
}

int list() {
  std::error_code ec;
  // The prefix starts with the slash that shm_open wants, but file names in /dev/shm do not have
  // it. It is dropped for the comparison and put back for open_fibre.
  std::string prefix = std::string(ZPR_FIBRE_PREFIX).substr(1);
  // If the directory cannot be opened, the error code keeps this from throwing, the loop has no
  // entries and the listing is simply empty.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    std::string file = entry.path().filename().string();
    if (file.rfind(prefix, 0) != 0) continue;
    Fibre f = open_fibre("/" + file, false);
    // An object that has gone since the directory was read, or that has another layout, is left
    // out and does not end the listing.
    if (!f) continue;
    std::printf("%s %s %.40s%s %.40s%s\n", file.c_str() + prefix.size(), f->plugged ? "plugged" : "unplugged",
                f->end[0].name, alive(f->end[0].pid) ? "" : "(gone)", f->end[1].name,
                alive(f->end[1].pid) ? "" : "(gone)");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (int r = zpr::tool::helpOrVersion(argc, argv, "zprlink", [] { zpr::tool::onStandardOutput(usage); }); r >= 0)
    return r;
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) return list();
  if (argc != 4) return usage();
  std::string verb = argv[1], a = argv[2], b = argv[3];
  if (!valid_endpoint(a) || !valid_endpoint(b) || a == b) return usage();
  std::string name = fibre_name(a, b);
  if (verb == "show") return show(name);
  if (verb == "plug") return plug(name, true);
  if (verb == "unplug") return plug(name, false);
  return usage();
}
