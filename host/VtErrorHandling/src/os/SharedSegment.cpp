// Shared-memory segments: creation, attaching, user bookkeeping and removal.
#include "SharedSegment.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace vterr::os {
namespace {

constexpr std::uint32_t kMagic = 0x5A505253;  // "ZPRS"
constexpr std::uint32_t kLayoutVersion = 1;
constexpr std::size_t kHeaderBytes = 4096;
constexpr std::uint32_t kMaxUsers = 120;
constexpr int kInitWaitSteps = 200;  // x 1 ms for a creator still setting a segment up

struct User {
  std::int32_t pid;
  std::uint64_t startTime;
};

struct Header {
  std::atomic<std::uint32_t> magic;
  std::uint32_t version;
  std::uint64_t size;
  std::uint32_t removed;  // set by the process that unlinked it
  std::uint32_t userCount;
  pthread_mutex_t lock;
  User users[kMaxUsers];
};
static_assert(sizeof(Header) <= kHeaderBytes);

// Start time of a process in clock ticks since boot; 0 when it does not exist.
std::uint64_t startTimeOf(std::int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields after the name start with the state (field 3); the start time is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

// Cached per process id: a forked child must not record its parent's start time.
std::uint64_t selfStartTime() {
  static std::atomic<std::int32_t> cachedPid{0};
  static std::atomic<std::uint64_t> cachedTime{0};
  const auto pid = static_cast<std::int32_t>(getpid());
  if (cachedPid.load() != pid) {
    cachedTime.store(startTimeOf(pid));
    cachedPid.store(pid);
  }
  return cachedTime.load();
}

bool lockHeader(Header* h) {
  const int rc = pthread_mutex_lock(&h->lock);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&h->lock);  // its owner died; the user table is still sound
    return true;
  }
  return rc == 0;
}

void purgeDeadUsers(Header* h) {
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < h->userCount && i < kMaxUsers; ++i) {
    const User u = h->users[i];
    if (startTimeOf(u.pid) == u.startTime) h->users[kept++] = u;
  }
  h->userCount = kept;
}

bool hasUser(const Header* h, std::int32_t pid) {
  for (std::uint32_t i = 0; i < h->userCount; ++i)
    if (h->users[i].pid == pid) return true;
  return false;
}

bool addSelf(Header* h) {
  const auto pid = static_cast<std::int32_t>(getpid());
  if (hasUser(h, pid)) return true;
  if (h->userCount >= kMaxUsers) return false;
  h->users[h->userCount++] = {pid, selfStartTime()};
  return true;
}

void removeSelf(Header* h) {
  const auto pid = static_cast<std::int32_t>(getpid());
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < h->userCount; ++i)
    if (h->users[i].pid != pid) h->users[kept++] = h->users[i];
  h->userCount = kept;
}

// Unlinks the name only while it still names the object behind fd.
void unlinkIfSame(const std::string& name, int fd) {
  struct stat mine {
  }, current{};
  if (fstat(fd, &mine) != 0) return;
  if (stat(("/dev/shm" + name).c_str(), &current) != 0) return;
  if (mine.st_ino == current.st_ino && mine.st_dev == current.st_dev) shm_unlink(name.c_str());
}

// What this process holds of each segment: views, and whether it keeps the segment alive.
struct Local {
  int views = 0;
  bool keeps = false;
};

class LocalRegistry {
 public:
  std::mutex mutex;
  std::map<std::string, Local> segments;
  // The process is ending: let go of every segment it still keeps or views.
  ~LocalRegistry() {
    std::lock_guard<std::mutex> guard(mutex);
    releaseAll();
  }
  void releaseAll() {
    for (auto& [name, local] : segments) release(name);
    segments.clear();
  }
  static void release(const std::string& name);
};

LocalRegistry& localRegistry();

// A process ending through quick_exit (one whose detached threads must not meet static
// destructors) lets go as well. A thread stopped inside open() may hold the registry: then
// the segments are left to the next opener's purge rather than the exit hanging.
void releaseAtQuickExit() {
  LocalRegistry& local = localRegistry();
  for (int i = 0; i < 100; ++i) {
    if (local.mutex.try_lock()) {
      local.releaseAll();
      local.mutex.unlock();
      return;
    }
    const timespec ms{0, 1000000};
    nanosleep(&ms, nullptr);
  }
}

LocalRegistry& localRegistry() {
  static LocalRegistry registry;
  static const bool hooked = std::at_quick_exit(releaseAtQuickExit) == 0;
  (void)hooked;
  return registry;
}

// Removes this process from the segment's users; the last one unlinks it.
void LocalRegistry::release(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) return;
  void* p = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p != MAP_FAILED) {
    auto* h = static_cast<Header*>(p);
    if (h->magic.load(std::memory_order_acquire) == kMagic && lockHeader(h)) {
      removeSelf(h);
      purgeDeadUsers(h);
      if (h->userCount == 0 && !h->removed) {
        h->removed = 1;
        unlinkIfSame(name, fd);
      }
      pthread_mutex_unlock(&h->lock);
    }
    munmap(p, kHeaderBytes);
  }
  close(fd);
}

bool initHeader(Header* h, std::size_t size) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  const bool ok = pthread_mutex_init(&h->lock, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  h->version = kLayoutVersion;
  h->size = size;
  h->removed = 0;
  h->userCount = 0;
  return ok;
}

}  // namespace

std::string objectName(const char* kind, const char* name) {
  if (!name || !*name) return {};
  std::string clean;
  for (const char* p = name; *p; ++p) clean += (*p == '/' || *p == '\\') ? '_' : *p;
  std::string out = "/zpr." + std::to_string(getuid()) + "." + kind + "." + clean;
  return out.size() <= 255 ? out : std::string{};
}

std::unique_ptr<SharedSegment> SharedSegment::open(const std::string& posixName, std::size_t size, Mode mode,
                                                   void (*init)(void*)) {
  if (posixName.empty() || size == 0 || size > (std::size_t{1} << 40)) return nullptr;
  LocalRegistry& local = localRegistry();
  std::lock_guard<std::mutex> guard(local.mutex);

  for (int attempt = 0; attempt < 4; ++attempt) {
    std::unique_ptr<SharedSegment> seg(new SharedSegment);
    seg->name_ = posixName;
    int fd = -1;
    const bool creating = mode != Mode::AttachOnly;
    const bool keeps = mode == Mode::CreateOrAttach;
    if (creating) {
      fd = shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        // Created here: size it, set up the header, publish it by its magic word last.
        const std::size_t total = kHeaderBytes + size;
        if (ftruncate(fd, static_cast<off_t>(total)) != 0) {
          shm_unlink(posixName.c_str());
          close(fd);
          return nullptr;
        }
        void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
          shm_unlink(posixName.c_str());
          close(fd);
          return nullptr;
        }
        auto* h = static_cast<Header*>(p);
        if (!initHeader(h, size)) {
          munmap(p, total);
          shm_unlink(posixName.c_str());
          close(fd);
          return nullptr;
        }
        addSelf(h);
        if (init) init(static_cast<char*>(p) + kHeaderBytes);
        h->magic.store(kMagic, std::memory_order_release);
        close(fd);
        seg->base_ = p;
        seg->mappedBytes_ = total;
        seg->data_ = static_cast<char*>(p) + kHeaderBytes;
        seg->created_ = true;
        Local& l = local.segments[posixName];
        ++l.views;
        l.keeps = l.keeps || keeps;
        return seg;
      }
      if (errno != EEXIST) return nullptr;
    }

    fd = shm_open(posixName.c_str(), O_RDWR, 0);
    if (fd < 0) {
      if (errno == ENOENT && creating) continue;  // removed meanwhile
      return nullptr;
    }
    // Wait briefly for a creator that is still setting the segment up.
    Header* h = nullptr;
    struct stat st {};
    for (int step = 0; step < kInitWaitSteps; ++step) {
      if (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= kHeaderBytes) {
        if (!seg->base_) {
          void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
          if (p == MAP_FAILED) break;
          seg->base_ = p;
          seg->mappedBytes_ = static_cast<std::size_t>(st.st_size);
        }
        auto* candidate = static_cast<Header*>(seg->base_);
        if (candidate->magic.load(std::memory_order_acquire) == kMagic) {
          h = candidate;
          break;
        }
      }
      const timespec ms{0, 1000000};
      nanosleep(&ms, nullptr);
    }
    if (!h) {  // a creator that never finished: stale
      if (seg->base_) munmap(seg->base_, seg->mappedBytes_);
      seg->base_ = nullptr;
      if (creating) unlinkIfSame(posixName, fd);
      close(fd);
      if (!creating) return nullptr;
      continue;
    }
    if (!lockHeader(h)) {
      munmap(seg->base_, seg->mappedBytes_);
      seg->base_ = nullptr;
      close(fd);
      return nullptr;
    }
    purgeDeadUsers(h);
    const bool stale = h->removed || h->userCount == 0;
    if (stale) {
      if (!h->removed) {
        h->removed = 1;
        unlinkIfSame(posixName, fd);
      }
      pthread_mutex_unlock(&h->lock);
      munmap(seg->base_, seg->mappedBytes_);
      seg->base_ = nullptr;
      close(fd);
      if (!creating) return nullptr;
      continue;  // create a fresh one
    }
    const bool fits = size <= h->size && kHeaderBytes + h->size <= seg->mappedBytes_;
    const bool added = fits && addSelf(h);
    pthread_mutex_unlock(&h->lock);
    close(fd);
    if (!added) {
      munmap(seg->base_, seg->mappedBytes_);
      seg->base_ = nullptr;
      return nullptr;
    }
    seg->data_ = static_cast<char*>(seg->base_) + kHeaderBytes;
    Local& l = local.segments[posixName];
    ++l.views;
    l.keeps = l.keeps || keeps;
    return seg;
  }
  return nullptr;
}

SharedSegment::~SharedSegment() {
  if (!base_) return;
  munmap(base_, mappedBytes_);
  LocalRegistry& local = localRegistry();
  std::lock_guard<std::mutex> guard(local.mutex);
  auto it = local.segments.find(name_);
  if (it == local.segments.end()) return;
  if (--it->second.views <= 0 && !it->second.keeps) {
    local.segments.erase(it);
    LocalRegistry::release(name_);
  }
}

}  // namespace vterr::os
