#include "registry.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace vtp32 {
namespace {

constexpr std::uint32_t kMagic = 0x52323356;  // "V32R"
constexpr std::uint32_t kVersion = 2;

std::atomic_ref<std::uint32_t> at(std::uint32_t& w) { return std::atomic_ref<std::uint32_t>(w); }

template <std::size_t N>
void copyText(char (&dst)[N], const std::string& src, std::size_t limit = N - 1) {
  std::memset(dst, 0, N);
  std::memcpy(dst, src.data(), std::min({src.size(), limit, N - 1}));
}

template <std::size_t N>
std::string text(const char (&src)[N]) {
  return std::string(src, strnlen(src, N));
}

// This process's id and start time, asked on every call: cached, and forgotten in a
// forked child, which must not pass for its parent.
struct Self {
  pid_t pid = 0;
  std::uint64_t start = 0;
};
std::atomic<bool> selfKnown{false};
Self self;

void learnSelf() {
  // Hooked before the first answer is kept, so that no fork after it keeps the answer.
  static const bool hooked = [] {
    ::pthread_atfork(nullptr, nullptr, [] { selfKnown.store(false); });
    return true;
  }();
  (void)hooked;
  self.pid = ::getpid();
  self.start = zpr::BoardDirectory::processStartTime(self.pid).value_or(0);
  selfKnown.store(true, std::memory_order_release);
}

// Asked on every use of a hold: one load when known.
inline const Self& own() {
  if (!selfKnown.load(std::memory_order_acquire)) [[unlikely]]
    learnSelf();
  return self;
}

pid_t ownPid() { return own().pid; }
std::uint64_t ownStart() { return own().start; }

}  // namespace

class Registry::FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
  }
  ~FileLock() { ::flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

Registry::Registry(std::filesystem::path file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  FileLock guard(fd_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0 ||
      (st.st_size < static_cast<off_t>(sizeof(RegistryFile)) && ::ftruncate(fd_, sizeof(RegistryFile)) != 0)) {
    int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "cannot size " + file.string());
  }
  void* p = ::mmap(nullptr, sizeof(RegistryFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "cannot map " + file.string());
  }
  file_ = static_cast<RegistryFile*>(p);
  if (file_->magic != kMagic || file_->version != kVersion) {
    std::memset(file_, 0, sizeof(RegistryFile));
    file_->version = kVersion;
    file_->magic = kMagic;
  }
}

Registry::~Registry() {
  if (file_) ::munmap(file_, sizeof(RegistryFile));
  if (fd_ >= 0) ::close(fd_);
}

bool Registry::ownedHere(std::int32_t index) const {
  const AppSlot& s = file_->apps[index];
  return s.pid == ownPid() && s.start == ownStart() &&
         s.generation == at(file_->generation).load(std::memory_order_acquire);
}

bool Registry::appAlive(std::int32_t index) const {
  if (index < 1 || index > VTP32_MAX_APPS) return false;
  const AppSlot& s = file_->apps[index];
  if (s.pid <= 0 || s.generation != at(file_->generation).load(std::memory_order_acquire)) return false;
  if (s.pid == ownPid()) return s.start == ownStart();
  auto start = zpr::BoardDirectory::processStartTime(s.pid);
  return start && *start == s.start;
}

std::int32_t Registry::registerApp(const char* name, std::int32_t& index) {
  FileLock guard(fd_);
  for (std::int32_t i = 1; i <= VTP32_MAX_APPS; ++i) {
    if (appAlive(i)) continue;
    releaseLocksOf(i);  // left by a process that has gone
    AppSlot& s = file_->apps[i];
    s.pid = ownPid();
    s.start = ownStart();
    s.generation = file_->generation;
    copyText(s.name, name ? std::string(name) : std::string(), VTP32_NAME_CHARS);
    mine_.push_back(i);
    index = i;
    return VTP32_OK;
  }
  return VTP32_NO_FREE_HOST_APP_IDX;
}

void Registry::unregisterApp(std::int32_t index) {
  FileLock guard(fd_);
  if (index < 1 || index > VTP32_MAX_APPS || !ownedHere(index)) return;
  releaseLocksOf(index);
  std::memset(&file_->apps[index], 0, sizeof(AppSlot));
  mine_.erase(std::remove(mine_.begin(), mine_.end(), index), mine_.end());
}

std::int32_t Registry::checkOwn(std::int32_t index) const {
  if (index >= 1 && index <= VTP32_MAX_APPS && ownedHere(index)) return VTP32_OK;
  if (std::find(mine_.begin(), mine_.end(), index) != mine_.end()) return VTP32_SVC_NET_ERROR;
  return VTP32_INVALID_CLIENT;
}

std::optional<std::string> Registry::appName(std::int32_t index) const {
  if (!appAlive(index)) return std::nullopt;
  return text(file_->apps[index].name);
}

void Registry::resetAll() {
  FileLock guard(fd_);
  at(file_->generation).fetch_add(1, std::memory_order_acq_rel);
  std::memset(file_->apps, 0, sizeof file_->apps);
  for (auto& b : file_->boards) {
    at(b.board_lock).store(0);
    at(b.program_lock).store(0);
  }
}

void Registry::refreshBoards() {
  FileLock guard(fd_);
  auto live = zpr::BoardDirectory().list();
  auto same = [](const BoardSlot& s, const zpr::BoardEntry& e) {
    return text(s.name) == e.name && s.start == e.start && s.pid == e.pid;
  };
  for (auto& slot : file_->boards) {
    if (slot.pid == 0 || slot.reset) continue;
    bool present = std::any_of(live.begin(), live.end(), [&](const auto& e) { return same(slot, e); });
    if (!present) std::memset(&slot, 0, sizeof slot);
  }
  for (const auto& e : live) {
    if (e.name.size() >= sizeof(BoardSlot::name) || e.shm.size() >= sizeof(BoardSlot::shm)) continue;
    if (std::any_of(std::begin(file_->boards), std::end(file_->boards), [&](const auto& s) { return same(s, e); }))
      continue;
    auto free = std::find_if(std::begin(file_->boards), std::end(file_->boards),
                             [&](const BoardSlot& s) { return s.pid != 0 && s.reset && text(s.name) == e.name; });
    if (free == std::end(file_->boards))
      free = std::find_if(std::begin(file_->boards), std::end(file_->boards),
                          [](const BoardSlot& s) { return s.pid == 0; });
    // A full table gives up the index of a reset board whose name no live board has: kept
    // forever, such slots would shut out every new board.
    if (free == std::end(file_->boards))
      free = std::find_if(std::begin(file_->boards), std::end(file_->boards), [&](const BoardSlot& s) {
        return s.reset && std::none_of(live.begin(), live.end(), [&](const auto& l) { return text(s.name) == l.name; });
      });
    if (free == std::end(file_->boards)) break;
    std::memset(&*free, 0, sizeof(BoardSlot));
    copyText(free->name, e.name);
    copyText(free->shm, e.shm);
    copyText(free->type, e.type);
    free->start = e.start;
    free->size = e.size;
    free->big_endian = e.byteOrder == "big";
    free->flash_base = e.flashBase;
    free->flash_size = e.flashSize;
    free->flash_block = e.flashBlock;
    free->pid = e.pid;
  }
}

void Registry::markReset(std::uint32_t index) {
  FileLock guard(fd_);
  if (index < VTP32_MAX_BOARDS && file_->boards[index].pid != 0) file_->boards[index].reset = 1;
}

bool Registry::isReset(std::uint32_t index) const {
  return index < VTP32_MAX_BOARDS && file_->boards[index].pid != 0 && file_->boards[index].reset != 0;
}

std::optional<BoardInfo> Registry::board(std::uint32_t index) const {
  if (index >= VTP32_MAX_BOARDS) return std::nullopt;
  const BoardSlot& s = file_->boards[index];
  if (s.pid == 0) return std::nullopt;
  BoardInfo info{text(s.name), text(s.shm),       text(s.type), s.start,      s.size,
                 s.pid,        s.big_endian != 0, s.flash_base, s.flash_size, s.flash_block};
  return info;
}

bool Registry::holds(std::uint32_t index, const BoardInfo& info) const {
  if (index >= VTP32_MAX_BOARDS) return false;
  const BoardSlot& s = file_->boards[index];
  return s.pid == info.pid && s.start == info.start && strncmp(s.name, info.name.c_str(), sizeof s.name) == 0;
}

bool Registry::holdsProcess(std::uint32_t index, const BoardInfo& info) const {
  if (index >= VTP32_MAX_BOARDS) return false;
  const BoardSlot& s = file_->boards[index];
  return s.pid == info.pid && s.start == info.start;
}

std::int32_t Registry::boardByName(std::string_view name, std::uint32_t& index) const {
  if (name.empty() || name.size() > VTP32_NAME_CHARS) return VTP32_INVALID_NAME;
  int found = 0;
  for (std::uint32_t i = 0; i < VTP32_MAX_BOARDS; ++i) {
    const BoardSlot& s = file_->boards[i];
    // An entry of a longer name (not written by a board of ours) answers to its first 8.
    if (s.pid != 0 && text(s.name).substr(0, VTP32_NAME_CHARS) == name) {
      index = i;
      ++found;
    }
  }
  if (found > 1) return VTP32_INVALID_NAME;  // which one was meant cannot be told
  return found == 1 ? VTP32_OK : VTP32_BOARD_NOT_PRESENT;
}

std::uint32_t& Registry::lockWord(LockKind kind, std::uint32_t board) const {
  BoardSlot& s = file_->boards[board];
  return kind == LockKind::Board ? s.board_lock : s.program_lock;
}

std::int32_t Registry::lock(LockKind kind, std::uint32_t board, std::int32_t app) {
  bool fresh = false;
  return lock(kind, board, app, fresh);
}

std::int32_t Registry::lock(LockKind kind, std::uint32_t board, std::int32_t app, bool& fresh) {
  std::uint32_t& word = lockWord(kind, board);
  std::uint32_t owner = 0;  // mostly free: one exchange, no look before
  fresh = false;
  for (;;) {
    if (at(word).compare_exchange_weak(owner, static_cast<std::uint32_t>(app), std::memory_order_acq_rel)) {
      fresh = true;
      return VTP32_OK;
    }
    if (owner == static_cast<std::uint32_t>(app)) return VTP32_OK;
    // A holder that has gone (or lost its registration) does not keep the board.
    if (owner != 0 && appAlive(static_cast<std::int32_t>(owner)))
      return kind == LockKind::Board ? VTP32_BOARD_IS_LOCKED : VTP32_PROGRAM_IS_LOCKED;
  }
}

std::int32_t Registry::unlock(LockKind kind, std::uint32_t board, std::int32_t app) {
  std::uint32_t expected = static_cast<std::uint32_t>(app);
  if (at(lockWord(kind, board)).compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return VTP32_OK;
  return VTP32_BOARD_NOT_LOCKED;
}

// While the holder stays registered and alive nobody else writes the word: lock takes it
// only from free or from a holder that has gone, releaseLocksOf only for a holder that has
// gone or for the holder's own calls. So a holder whose other uses of its index cannot run
// meanwhile (the caller's promise) lets go by a store. The look before the store keeps a
// lock that a reset of the registrations handed to another application; that alone a
// reset in the few instructions between the look and the store could still lose (the
// exchange would not tell an index given again after a reset either).
std::int32_t Registry::unlockTaken(LockKind kind, std::uint32_t board, std::int32_t app) {
  auto word = at(lockWord(kind, board));
  if (word.load(std::memory_order_relaxed) != static_cast<std::uint32_t>(app)) return VTP32_BOARD_NOT_LOCKED;
  word.store(0, std::memory_order_release);
  return VTP32_OK;
}

std::int32_t Registry::lockOwner(LockKind kind, std::uint32_t board) const {
  auto owner = static_cast<std::int32_t>(at(lockWord(kind, board)).load(std::memory_order_acquire));
  return owner != 0 && appAlive(owner) ? owner : 0;
}

void Registry::releaseLocksOf(std::int32_t app) {
  for (std::uint32_t b = 0; b < VTP32_MAX_BOARDS; ++b)
    for (auto kind : {LockKind::Board, LockKind::Program}) {
      std::uint32_t expected = static_cast<std::uint32_t>(app);
      at(lockWord(kind, b)).compare_exchange_strong(expected, 0);
    }
}

}  // namespace vtp32
