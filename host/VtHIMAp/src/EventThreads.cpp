// The two background threads of the event clients: the board-list watcher (a discovery round
// per board-list client every 3 s) and the board-event reader (each board-event client's
// FIFO drained every second). Both work under the API lock, except during the network round.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstring>
#include <mutex>
#include <thread>

#include "Discovery.h"
#include "EventClients.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtOncRpc/VtHIMNLFifo.h"

using namespace vthim;
using namespace VtNHIM;
using namespace VtNHIMEvents;

namespace {

constexpr auto kWatcherPause = std::chrono::milliseconds(3000);
constexpr auto kReaderPause = std::chrono::milliseconds(1000);
constexpr std::uint32_t kFirstRoom = 50;
// Messages taken from one FIFO in one round: a flooding board cannot hold the others off.
constexpr int kMessagesPerRound = 4096;
// Written into the reader's error list for a message beyond the longest event.
constexpr std::uint32_t kOversizeMessage = VtNSocketFifo::fifoCode(9);

// One thread's stop request and its end, kept for the process's whole life.
struct Worker {
  std::mutex lock;
  std::condition_variable stop;
  bool stopRequested = false;
  std::atomic<bool> started{false}, finished{false};

  // Waits up to the pause; false once the stop was asked for.
  bool pause(std::chrono::milliseconds pause) {
    std::unique_lock hold(lock);
    return !stop.wait_for(hold, pause, [this] { return stopRequested; });
  }
  void requestStop() {
    {
      std::lock_guard hold(lock);
      stopRequested = true;
    }
    stop.notify_all();
  }
};

Worker& watcher() {
  static Worker& w = *new Worker;
  return w;
}
Worker& reader() {
  static Worker& w = *new Worker;
  return w;
}

// Ends the threads before the libraries' statics go at process exit.
struct StopAtExit {
  ~StopAtExit() { VtHIM_stopBackgroundThreads(); }
};

std::uint32_t nextSequence() {
  static std::atomic<std::uint32_t> counter{0};
  return ++counter;
}

// Device parameter 23 of the first device handle of the board's address, 0 without one.
std::uint32_t appearanceValue(VtCErrorListPool& errors, std::uint32_t address) {
  for (HandleNode* n = firstHandle(); n; n = n->next) {
    if (n->kind != KindDevice || !n->device || n->device->address != address) continue;
    std::uint32_t value = 0, size = sizeof value;
    if (VtHIM_getParam(errors, n, DevAppearance, 0, &size, &value) != Success) return 0;
    return value;
  }
  return 0;
}

std::unique_ptr<VtCCnHIMEvent> watcherEvent(VtCErrorListPool& errors, const VtHIMSDeviceInfo& d, std::uint32_t code) {
  std::unique_ptr<VtCCnHIMEvent> e(new (std::nothrow) VtCCnHIMEvent(10, 13 * 257, nullptr));
  if (!e || !e->isComplete()) return nullptr;
  e->sequence = nextSequence();
  e->field1 = 1;
  e->field3 = 0;
  e->setErrorCode(code);
  e->setTimeStamp(static_cast<std::uint64_t>(std::time(nullptr)));
  for (std::uint32_t v : {100u, d.boardType, d.boardId, d.word8, d.word524, d.address, d.word532})
    e->addAdditionalParameter(static_cast<long>(static_cast<std::int32_t>(v)));
  if (code == BoardAppeared)
    e->addAdditionalParameter(static_cast<long>(static_cast<std::int32_t>(appearanceValue(errors, d.address))));
  e->addAdditionalParameter(d.firstText);
  e->addAdditionalParameter(d.secondText);
  return e;
}

bool sameClient(HandleNode* node, std::uint32_t tick, std::uint32_t serial) {
  HandleNode* found = nullptr;
  return findHandleOfKind(node, KindEventClient, &found) == Success && found->tick == tick && found->serial == serial &&
         found->events;
}

bool listed(const std::vector<VtHIMSDeviceInfo>& list, std::uint32_t boardId) {
  for (const VtHIMSDeviceInfo& d : list)
    if (d.boardId == boardId) return true;
  return false;
}

// The thread's own error list, made and deleted on the thread.
struct ThreadErrors {
  VtCErrorListPool* pool = VtCErrorManager::getInstance()->createErrorList(0, 3, 20, 4, 300);
  ~ThreadErrors() {
    if (pool) VtCErrorManager::getInstance()->deleteErrorList(pool);
  }
};

void watcherLoop() {
  Worker& w = watcher();
  do {
    std::vector<HandleNode*> clients;
    {
      std::lock_guard lock(apiLock());
      for (HandleNode* n = firstHandle(); n; n = n->next)
        if (n->kind == KindEventClient && n->events && n->events->subKind() == 1) clients.push_back(n);
    }
    for (HandleNode* n : clients) watcherRound(n);
  } while (w.pause(kWatcherPause));
  w.finished = true;
}

// Takes what one client's FIFO holds; false when the FIFO failed.
bool drain(VtCErrorListPool& errors, EventClientData& c) {
  for (int i = 0; i < kMessagesPerRound; ++i) {
    std::uint8_t* message = nullptr;
    std::uint32_t length = 0;
    const std::int32_t r = VtHIMNL_recvFromFiFoNC(errors, 0, c.fifo, &message, &length);
    if (r == VtNHIMNLFifo::NoData || r == VtNHIMNLFifo::Incomplete) return true;
    if (r < 0) return false;
    // A message beyond the longest event is taken out whole and dropped, so that it neither
    // blocks this FIFO nor is read as an event.
    if (length > MaxMessage) {
      errors.setError(kOversizeMessage, __LINE__, "VtHIM_boardEventReader");
    } else if (auto event = VtCCnHIMEvent::fromBytes(message, length)) {
      queueEvent(c, std::move(event));
    }
    if (VtHIMNL_ackRecvBuffer(errors, 0, c.fifo) != 0) return false;
  }
  return true;
}

void readerLoop() {
  Worker& w = reader();
  ThreadErrors errors;
  do {
    if (!errors.pool) continue;
    std::lock_guard lock(apiLock());
    for (HandleNode* n = firstHandle(); n; n = n->next) {
      if (n->kind != KindEventClient || !n->events || n->events->subKind() != 2 || !n->events->fifo) continue;
      // A failing FIFO ends its own turn; the other clients are still served.
      drain(*errors.pool, *n->events);
    }
  } while (w.pause(kReaderPause));
  w.finished = true;
}

bool launch(Worker& w, void (*loop)()) {
  try {
    std::thread(loop).detach();
  } catch (const std::system_error&) { return false; }
  w.started = true;
  return true;
}

int stopOne(Worker& w) {
  if (!w.started) return NoReply;
  w.requestStop();
  for (int i = 0; i < 100; ++i) {
    if (w.finished) return Success;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return NoReply;
}

}  // namespace

namespace vthim {

int watcherRound(HandleNode* node) {
  ThreadErrors errors;
  if (!errors.pool) return OutOfMemory;
  std::unique_lock lock(apiLock());
  if (findHandleOfKind(node, KindEventClient, &node) != Success || !node->events) return NullOrNotFound;
  const std::uint32_t tick = node->tick, serial = node->serial;
  const FilterData filter = node->events->filter;
  lock.unlock();

  std::vector<VtHIMSDeviceInfo> found;
  std::uint32_t count = kFirstRoom;
  int r = discoverWith(*errors.pool, filter, false, &found, &count);
  if (r == TooManyBoards) {
    lock.lock();
    if (!sameClient(node, tick, serial)) return NullOrNotFound;
    lock.unlock();
    r = discoverWith(*errors.pool, filter, false, &found, &count);
  }
  lock.lock();
  if (!sameClient(node, tick, serial)) return NullOrNotFound;
  if (r != Success) return r;
  EventClientData& c = *node->events;
  for (const VtHIMSDeviceInfo& d : found)
    if (!listed(c.lastList, d.boardId)) queueEvent(c, watcherEvent(*errors.pool, d, BoardAppeared));
  for (const VtHIMSDeviceInfo& d : c.lastList)
    if (!listed(found, d.boardId)) queueEvent(c, watcherEvent(*errors.pool, d, BoardGone));
  c.lastList = std::move(found);
  return Success;
}

void startEventThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    VtCErrorManager::getInstance();  // made first, so that it outlives the stop at exit
    static StopAtExit stopAtExit;
    if (launch(watcher(), watcherLoop)) launch(reader(), readerLoop);
  });
}

}  // namespace vthim

int VtHIM_stopBackgroundThreads() {
  const int first = stopOne(watcher());
  const int second = stopOne(reader());
  return first != Success ? first : second;
}
