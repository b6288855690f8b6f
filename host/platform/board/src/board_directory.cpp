#include "zpr/board_directory.hpp"
#include "zpr/parse_number.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "zpr_board_abi.h"

namespace zpr {
namespace fs = std::filesystem;

namespace {

bool validName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

bool validShmName(std::string_view shm) {
  return shm.size() >= 2 && shm.size() <= 255 && shm[0] == '/' && shm.find('/', 1) == std::string_view::npos;
}

struct FileContent {
  std::string text;
  ino_t inode = 0;
};

std::optional<FileContent> readEntryFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  FileContent content;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 64 * 1024;
  if (ok) {
    content.inode = st.st_ino;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      content.text.append(buf, static_cast<size_t>(n));
      if (content.text.size() > 64 * 1024) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return content;
}

// Removes a dead board's memory object when it is still the one its entry names. Boards
// replace an object of their name under the same lock, so a new board's object is never
// taken for the old one.
void removeStaleObject(const fs::path& boardsDir, const BoardEntry& entry) {
  if (entry.shmId == 0) return;  // an entry that does not say which object is its own
  int lock = ::open((boardsDir / ".objects.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return;
  int st;
  while ((st = ::flock(lock, LOCK_EX)) != 0 && errno == EINTR) {}
  struct stat object {};
  if (st == 0 && ::stat(("/dev/shm" + entry.shm).c_str(), &object) == 0 && object.st_ino == entry.shmId)
    ::shm_unlink(entry.shm.c_str());
  ::close(lock);
}

// Removes a stale entry, unless a new board has replaced the file since it was read: the
// file is moved aside first and put back when it turns out to be another one.
void removeStale(const fs::path& path, ino_t inode, const BoardEntry& entry) {
  std::string hidden = ".";
  hidden += path.filename().string();
  hidden += ".stale.";
  hidden += std::to_string(::getpid());
  fs::path aside = path.parent_path() / hidden;
  if (::rename(path.c_str(), aside.c_str()) != 0) return;
  struct stat st {};
  if (::stat(aside.c_str(), &st) == 0 && st.st_ino == inode) {
    ::unlink(aside.c_str());
    removeStaleObject(path.parent_path(), entry);
  } else if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    ::unlink(aside.c_str());  // an even newer entry took the name meanwhile
  }
}

// Memory objects of boards killed outright, under any runtime directory: an object nobody
// holds a lock on (a live board or launcher holds a shared one from before the object has
// its size) whose recorded maker has ended. Its inode is compared again under the lock, so
// that an object made anew under the name meanwhile stays.
void reclaimDeadObjects() {
  constexpr off_t kObjectSize = off_t{ZPR_VT3626_PHYS_SIZE} + ZPR_SLOT_PAGES_SIZE;
  const std::string_view prefix = std::string_view(ZPR_SHM_PREFIX).substr(1);
  std::error_code ec;
  fs::directory_iterator it("/dev/shm", ec);
  if (ec) return;
  for (const auto& item : it) {
    const std::string name = item.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    int fd = ::open(item.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {}, now {};
    struct {
      std::uint32_t pid, mark;
      std::uint64_t start;
    } owner{};
    constexpr off_t kOwnerAt = ZPR_SIM_CTL_PHYS + offsetof(zpr_sim_ctl, owner_pid);
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size == kObjectSize &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::pread(fd, &owner, sizeof owner, kOwnerAt) == static_cast<ssize_t>(sizeof owner) &&
        owner.mark == ZPR_SIM_OWNER_MARK && owner.pid != 0 &&
        BoardDirectory::processStartTime(static_cast<pid_t>(owner.pid)) != std::optional<std::uint64_t>(owner.start) &&
        ::stat(item.path().c_str(), &now) == 0 && now.st_ino == st.st_ino)
      ::unlink(item.path().c_str());
    ::close(fd);
  }
}

}  // namespace

fs::path BoardDirectory::runtimeDir() {
  if (const char* dir = std::getenv(ZPR_RUNTIME_DIR_ENV); dir && *dir) return dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  return fs::path(xdg && *xdg ? xdg : "/tmp") / "zephrun";
}

BoardDirectory::BoardDirectory() : dir_(runtimeDir() / "boards") {}

BoardDirectory::BoardDirectory(fs::path boardsDir) : dir_(std::move(boardsDir)) {}

std::optional<BoardEntry> BoardDirectory::parse(std::string_view text) {
  BoardEntry entry;
  unsigned seen = 0;
  enum : unsigned { Name = 1, Type = 2, Shm = 4, Size = 8, Pid = 16, Start = 32, All = 63 };
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (key == "name") {
      if (!validName(value)) return std::nullopt;
      entry.name = value;
      seen |= Name;
    } else if (key == "type") {
      if (value.empty()) return std::nullopt;
      entry.type = value;
      seen |= Type;
    } else if (key == "shm") {
      if (!validShmName(value)) return std::nullopt;
      entry.shm = value;
      seen |= Shm;
    } else if (key == "shmid") {
      auto v = parseNumber<std::uint64_t>(value);
      if (!v) return std::nullopt;
      entry.shmId = *v;
    } else if (key == "size") {
      auto v = parseNumber<std::uint64_t>(value);
      if (!v || *v == 0) return std::nullopt;
      entry.size = *v;
      seen |= Size;
    } else if (key == "pid") {
      auto v = parseNumber<pid_t>(value);
      if (!v || *v <= 0) return std::nullopt;
      entry.pid = *v;
      seen |= Pid;
    } else if (key == "start") {
      auto v = parseNumber<std::uint64_t>(value);
      if (!v) return std::nullopt;
      entry.start = *v;
      seen |= Start;
    } else if (key == "byteorder") {
      if (value != "little" && value != "big") return std::nullopt;
      entry.byteOrder = value;
    } else if (key == "flash") {
      std::uint32_t part[3] = {};
      // A file's form: the path, then the three numbers apart by spaces.
      const char sep = value.find(',') == std::string_view::npos && value.find(' ') != std::string_view::npos ? ' ' : ',';
      if (sep == ' ') {
        size_t cut = value.size();
        for (int i = 0; i < 3; ++i) {
          if (cut == 0 || (cut = value.rfind(' ', cut - 1)) == std::string_view::npos) return std::nullopt;
        }
        if (cut == 0) return std::nullopt;
        entry.flashFile = std::string(value.substr(0, cut));
        value.remove_prefix(cut + 1);
      }
      for (int i = 0; i < 3; ++i) {
        size_t comma = i < 2 ? value.find(sep) : value.size();
        if (comma == std::string_view::npos) return std::nullopt;
        auto v = parseNumber<std::uint32_t>(value.substr(0, comma));
        if (!v) return std::nullopt;
        part[i] = *v;
        value.remove_prefix(std::min(value.size(), comma + 1));
      }
      // Whole blocks inside the 32-bit address space.
      if (part[1] == 0 || part[2] == 0 || part[1] % part[2] != 0 || std::uint64_t{part[0]} + part[1] > 0x100000000ull)
        return std::nullopt;
      entry.flashBase = part[0];
      entry.flashSize = part[1];
      entry.flashBlock = part[2];
    }
    // Unknown keys belong to newer boards; they do not make the entry invalid.
  }
  if (seen != All) return std::nullopt;
  return entry;
}

std::optional<std::uint64_t> BoardDirectory::processStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  // The command name may hold spaces and parentheses; the fields follow the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  std::uint64_t start = 0;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 3 && (field == "Z" || field == "X" || field == "x")) return std::nullopt;
    if (index == 22) {
      auto v = parseNumber<std::uint64_t>(field);
      if (!v) return std::nullopt;
      start = *v;
      return start;
    }
  }
  return std::nullopt;
}

bool BoardDirectory::isAlive(const BoardEntry& entry) {
  auto start = processStartTime(entry.pid);
  return start && *start == entry.start;
}

BoardLiveness::BoardLiveness(pid_t pid, std::uint64_t start) : pid_(pid), start_(start) {
  if (pid <= 0) {
    gone_ = true;
    return;
  }
  fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Checked after the handle is taken: the handle then refers to the entry's process.
  auto now = BoardDirectory::processStartTime(pid);
  if (!now || *now != start) {
    gone_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
}

BoardLiveness::~BoardLiveness() {
  if (fd_ >= 0) ::close(fd_);
}

BoardLiveness::BoardLiveness(BoardLiveness&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_), start_(other.start_), gone_(other.gone_) {}

BoardLiveness& BoardLiveness::operator=(BoardLiveness&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = other.pid_;
    start_ = other.start_;
    gone_ = other.gone_;
  }
  return *this;
}

bool BoardLiveness::alive() const {
  if (gone_) return false;
  if (fd_ < 0) {  // no process handles here: the slower look at the process table
    auto now = BoardDirectory::processStartTime(pid_);
    return now && *now == start_;
  }
  // The handle turns readable once the process has ended (zombies included).
  struct pollfd p {
    fd_, POLLIN, 0
  };
  return ::poll(&p, 1, 0) == 0;
}

std::vector<BoardEntry> BoardDirectory::list() const {
  reclaimDeadObjects();
  std::vector<BoardEntry> boards;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return boards;
  for (const auto& item : it) {
    const std::string file = item.path().filename().string();
    if (file.empty() || file[0] == '.') continue;  // files being written or moved aside
    auto content = readEntryFile(item.path());
    if (!content) continue;
    auto entry = parse(content->text);
    if (!entry) continue;
    if (!isAlive(*entry)) {
      removeStale(item.path(), content->inode, *entry);
      continue;
    }
    // A board writes "<name>.<pid>.tmp" and renames it; only "<name>" is its entry.
    if (entry->name != file) continue;
    entry->file = item.path();
    boards.push_back(std::move(*entry));
  }
  std::sort(boards.begin(), boards.end(), [](const BoardEntry& a, const BoardEntry& b) { return a.name < b.name; });
  return boards;
}

std::optional<BoardEntry> BoardDirectory::find(std::string_view name) const {
  for (auto& entry : list())
    if (entry.name == name) return entry;
  return std::nullopt;
}

std::string applicationStamp(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  struct tm local {};
  if (!::localtime_r(&st.st_mtime, &local)) return {};
  char text[32];
  return std::strftime(text, sizeof text, "%Y%m%d%H%M.%S", &local) ? std::string(text) : std::string();
}

}  // namespace zpr
