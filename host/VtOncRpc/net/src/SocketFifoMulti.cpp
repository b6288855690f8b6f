// Waiting on several socket FIFO ends at once: the one-shot wait over an array and the
// multi-handle whose membership another thread may change during a wait.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>

#include "SocketFifoInternal.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtOncRpc/VtSocketFifoMulti.h"

using namespace VtNSocketFifo;
using vtnet::fifo::kNullPointerCode;

namespace {

constexpr std::int32_t kNoLimit = -1;

// poll() with a limit in microseconds (kNoLimit: none), resumed after a signal with the
// time that is left. Returns what poll returns.
int pollSet(std::vector<pollfd>& set, std::int64_t microseconds) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::microseconds(microseconds < 0 ? 0 : microseconds);
  for (;;) {
    timespec limit{};
    timespec* limitPtr = nullptr;
    if (microseconds >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now()).count();
      const std::int64_t ns = left > 0 ? left : 0;
      limit.tv_sec = static_cast<time_t>(ns / 1000000000);
      limit.tv_nsec = static_cast<long>(ns % 1000000000);
      limitPtr = &limit;
    }
    const int r = ::ppoll(set.data(), set.size(), limitPtr, nullptr);
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool foundReady(const pollfd& p, short wanted) { return (p.revents & (wanted | POLLHUP | POLLERR)) != 0; }

// The descriptor an end contributes to a one-shot wait: a server end its listening socket
// (readable while a peer connects), a client end its connection; -1 for none.
int contributedSocket(VtSocketFifoSHandle& fifo) {
  if (fifo.role == Server) return fifo.listenSocket.get();
  return fifo.dataSocket.valid() ? fifo.dataSocket.get() : -1;
}

// Empties the eventfd, so that a change the rebuild already took does not wake the next wait.
void drainWakeUp(const zpr::UniqueFd& wakeUp) {
  std::uint64_t count = 0;
  while (::read(wakeUp.get(), &count, sizeof count) < 0 && errno == EINTR) {}
}

void signalWakeUp(const zpr::UniqueFd& wakeUp) {
  const std::uint64_t one = 1;
  while (::write(wakeUp.get(), &one, sizeof one) < 0 && errno == EINTR) {}
}

// With the mutex held: the watch set anew from the members.
void rebuildLocked(VtSSocketFIFOMulti& m) {
  drainWakeUp(m.wakeUpSocket);
  m.watchSet.clear();
  m.readySet.clear();
  m.changed = false;
  m.waitingMembers = 0;
  m.watchSet.push_back(m.wakeUpSocket.get());
  m.highestSocket = m.wakeUpSocket.get();
  for (std::uint32_t i = 0; i < m.memberCount; ++i) {
    VtSSocketFIFOMulti::Member& member = m.members[i];
    const int data = vtnet::fifo::dataSocketOf(*member.fifo);
    const int fd = data >= 0 ? data : member.fifo->listenSocket.get();
    member.waitingForConnection = data < 0;
    if (data < 0) ++m.waitingMembers;
    if (fd < 0 || m.watchSet.size() >= kMultiWatchedSockets) continue;
    m.watchSet.push_back(fd);
    if (fd > m.highestSocket) m.highestSocket = fd;
  }
}

// A membership change: the next select rebuilds, and one blocked now returns.
void changedLocked(VtSSocketFIFOMulti& m) {
  m.changed = true;
  signalWakeUp(m.wakeUpSocket);
}

}  // namespace

VtFifoSocketMultiReturn VtSocketFifoWaitForMultiMsg(VtCErrorListPool& pool, VtFifoSocketMulti* elements,
                                                    std::uint32_t count, std::int32_t extraSocket,
                                                    std::uint32_t timeLimit) {
  VtFifoSocketMultiReturn out;
  if (!elements) {
    pool.setError(kNullPointerCode, __LINE__, "VtSocketFifoWaitForMultiMsg");
    out.result = NullHandle;
    return out;
  }
  std::vector<pollfd> set;
  if (extraSocket > 0) set.push_back({extraSocket, POLLIN, 0});
  // Position of each element's descriptor in the set; -1 when it contributed none this time.
  std::vector<int> slot(count, -1);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!elements[i].fifo) continue;
    const int fd = contributedSocket(*elements[i].fifo);
    if (fd < 0 || set.size() >= kMultiWatchedSockets) continue;
    elements[i].watchedSocket = fd;
    slot[i] = static_cast<int>(set.size());
    set.push_back({fd, POLLIN, 0});
  }
  const int r = pollSet(set, timeLimit == 0 ? kNoLimit : static_cast<std::int64_t>(timeLimit));
  if (r < 0) {
    pool.setError(fifoCode(8), __LINE__, "VtSocketFifoWaitForMultiMsg");
    out.result = WaitFailed;
    return out;
  }
  if (r == 0) {
    out.result = TimeOut;
    return out;
  }
  out.wakeUp = extraSocket > 0 && foundReady(set[0], POLLIN);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (slot[i] < 0 || !foundReady(set[static_cast<std::size_t>(slot[i])], POLLIN)) continue;
    elements[i].ready = true;
    ++out.readyCount;
  }
  return out;
}

std::int32_t VtSocketFifoCreateMultiHandle(VtCErrorListPool& pool, VtSSocketFIFOMulti** multi) {
  if (!multi) {
    pool.setError(kNullPointerCode, __LINE__, "VtSocketFifoCreateMultiHandle");
    return NullHandle;
  }
  auto* m = new (std::nothrow) VtSSocketFIFOMulti;
  if (m) m->wakeUpSocket.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m || !m->wakeUpSocket.valid()) {
    delete m;
    pool.setError(vtnet::fifo::kMemoryCode, __LINE__, "VtSocketFifoCreateMultiHandle");
    return NoMemory;
  }
  *multi = m;
  return Ok;
}

std::int32_t VtSocketFifoMultiAddHandle(VtCErrorListPool& pool, VtSSocketFIFOMulti* multi, VtSocketFifoSHandle* fifo) {
  if (!multi || !fifo) {
    pool.setError(kNullPointerCode, __LINE__, "VtSocketFifoMultiAddHandle");
    return NullHandle;
  }
  std::lock_guard<std::mutex> guard(multi->mutex);
  if (multi->memberCount >= kMultiMembers) return MultiFull;
  multi->members[multi->memberCount++] = {false, fifo};
  changedLocked(*multi);
  return Ok;
}

std::int32_t VtSocketFifoMultiRemoveHandle(VtCErrorListPool& pool, VtSSocketFIFOMulti* multi,
                                           VtSocketFifoSHandle* fifo) {
  if (!multi || !fifo) {
    pool.setError(kNullPointerCode, __LINE__, "VtSocketFifoMultiRemoveHandle");
    return NullHandle;
  }
  std::lock_guard<std::mutex> guard(multi->mutex);
  for (std::uint32_t i = 0; i < multi->memberCount; ++i) {
    if (multi->members[i].fifo != fifo) continue;
    multi->members[i] = multi->members[--multi->memberCount];
    multi->members[multi->memberCount] = {};
    break;
  }
  changedLocked(*multi);  // a waiter rebuilds even for an end that was no member
  return Ok;
}

VtFifoSocketMultiReturn VtSocketFifoSelect(VtCErrorListPool&, VtSSocketFIFOMulti* multi, std::uint32_t timeLimit,
                                           std::uint32_t mode) {
  VtFifoSocketMultiReturn out;
  if (!multi) {
    out.result = NullHandle;
    return out;
  }
  const short wanted = mode == WaitReadable ? POLLIN : POLLOUT;
  std::vector<pollfd> set;
  std::int64_t limit = kNoLimit;
  {
    std::lock_guard<std::mutex> guard(multi->mutex);
    if (multi->changed || multi->waitingMembers != 0) rebuildLocked(*multi);
    if (timeLimit > 0) limit = timeLimit;
    else if (multi->waitingMembers != 0) limit = kMultiRepollMicroseconds;
    set.reserve(multi->watchSet.size());
    set.push_back({multi->watchSet.front(), POLLIN, 0});  // the wake-up is read, whatever the mode
    for (std::size_t i = 1; i < multi->watchSet.size(); ++i) set.push_back({multi->watchSet[i], wanted, 0});
  }
  const int r = pollSet(set, limit);
  std::vector<int> ready;
  if (r > 0)
    for (std::size_t i = 1; i < set.size(); ++i)
      if (foundReady(set[i], wanted)) ready.push_back(set[i].fd);
  {
    std::lock_guard<std::mutex> guard(multi->mutex);
    multi->readySet = std::move(ready);
  }
  if (r < 0) out.result = WaitFailed;
  else if (r == 0) out.result = TimeOut;
  else out.wakeUp = foundReady(set[0], POLLIN);
  return out;
}

std::int32_t VtSocketFifoCheckHandleState(VtCErrorListPool& pool, VtSSocketFIFOMulti* multi,
                                          VtSocketFifoSHandle* fifo) {
  if (!multi || !fifo) {
    pool.setError(kNullPointerCode, __LINE__, "VtSocketFifoCheckHandleState");
    return NullHandle;
  }
  const int data = vtnet::fifo::dataSocketOf(*fifo);
  if (data < 0) return 0;
  std::lock_guard<std::mutex> guard(multi->mutex);
  for (int fd : multi->readySet)
    if (fd == data) return 1;
  return 0;
}

std::int32_t VtSocketFifoDeleteMultiHandle(VtCErrorListPool& pool, VtSSocketFIFOMulti** multi) {
  if (!multi || !*multi) {
    pool.setError(kNullPointerCode, __LINE__, "VtSocketFifoDeleteMultiHandle");
    return NullHandle;
  }
  delete *multi;  // member ends are the caller's
  *multi = nullptr;
  return Ok;
}
