// Alive counters in a named shared-memory object of the user. Claiming and releasing a slot
// take a named cross-process lock; the exchange tick is written with one atomic exchange.
// What a process last saw of a slot is kept per process, so that each asker learns about
// every exchange since its own previous question.
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "AliveCounterTable.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"
#include "VtOncRpc/VtHIMNLAliveCounter.h"

namespace {

using VtNAliveCounter::SlotCount;
using vtnet::alive::Slot;

constexpr unsigned long kTableBytes = SlotCount * sizeof(Slot);
constexpr long kLockWaitMs = 5000;

struct Binding {
  std::mutex mutex;  // guards the binding and the per-process view
  Slot* slots = nullptr;
  void* lock = nullptr;  // the named cross-process mutex
  std::string name;
  std::unordered_map<std::uint32_t, std::uint32_t> seen;  // address -> exchange tick last reported
};

// Never destroyed: other libraries' exit handlers may still give slots back.
Binding& binding() {
  static Binding& b = *new Binding;
  return b;
}

void unbind(VtCErrorListPool& pool, Binding& b) {
  if (b.slots) {
    auto* view = reinterpret_cast<unsigned char*>(b.slots);
    VtNRtosAbstraction::freeSharedMemory(pool, b.name.c_str(), kTableBytes, 1, &view);
  }
  if (b.lock) VtNRtosAbstraction::deleteMutex(&b.lock);
  b.slots = nullptr;
  b.lock = nullptr;
  b.seen.clear();
}

bool bind(VtCErrorListPool& pool, Binding& b, const char* name) {
  unbind(pool, b);
  b.name = name;
  void* view = VtNRtosAbstraction::allocateSharedMemory(pool, name, kTableBytes, 1);
  if (!view) return false;
  const std::string lockName = b.name + ".lock";
  if (VtNRtosAbstraction::initMutex(&b.lock, lockName.c_str()) != 0) {
    auto* v = static_cast<unsigned char*>(view);
    VtNRtosAbstraction::freeSharedMemory(pool, name, kTableBytes, 1, &v);
    b.lock = nullptr;
    return false;
  }
  b.slots = static_cast<Slot*>(view);
  return true;
}

Slot* table(VtCErrorListPool& pool) {
  Binding& b = binding();
  std::lock_guard<std::mutex> guard(b.mutex);
  if (!b.slots && b.name.empty()) bind(pool, b, vtnet::alive::kDefaultTableName);
  return b.slots;
}

std::atomic_ref<std::uint32_t> field(std::uint32_t& f) { return std::atomic_ref<std::uint32_t>(f); }

// Ownership of the cross-process lock. A wait that fails because an earlier owner died
// leaves the lock free again, so one more wait is tried.
class TableLock {
 public:
  TableLock() : lock_(&binding().lock) {
    owned_ = *lock_ && (VtNRtosAbstraction::lockMutex(lock_, kLockWaitMs) == 0 ||
                        VtNRtosAbstraction::lockMutex(lock_, kLockWaitMs) == 0);
  }
  ~TableLock() {
    if (owned_) VtNRtosAbstraction::unlockMutex(lock_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool owned() const { return owned_; }

 private:
  void** lock_;
  bool owned_ = false;
};

Slot* slotOf(VtCErrorListPool& pool, std::uint32_t index) {
  if (index == 0 || index > SlotCount) return nullptr;
  Slot* slots = table(pool);
  return slots ? &slots[index - 1] : nullptr;
}

}  // namespace

namespace vtnet::alive {

bool useTable(VtCErrorListPool& pool, const char* name) {
  Binding& b = binding();
  std::lock_guard<std::mutex> guard(b.mutex);
  return name && bind(pool, b, name);
}

const Slot* slots(VtCErrorListPool& pool) { return table(pool); }

}  // namespace vtnet::alive

std::uint32_t createAliveCounterIndex(VtCErrorListPool& pool, std::uint32_t ipAddress) {
  if (ipAddress == 0) return 0;  // 0 marks free slots
  Slot* slots = table(pool);
  if (!slots) return 0;
  TableLock lock;
  if (!lock.owned()) return 0;
  for (std::uint32_t i = 0; i < SlotCount; ++i) {
    if (field(slots[i].refCount).load() > 0 && field(slots[i].address).load() == ipAddress) {
      field(slots[i].refCount).fetch_add(1);
      return i + 1;
    }
  }
  for (std::uint32_t i = 0; i < SlotCount; ++i) {
    if (field(slots[i].refCount).load() == 0) {
      field(slots[i].lastCheck).store(0);
      field(slots[i].lastExchange).store(0);
      field(slots[i].address).store(ipAddress);
      field(slots[i].refCount).store(1);
      return i + 1;
    }
  }
  return 0;
}

void returnAliveCounterIndex(VtCErrorListPool& pool, std::uint32_t index) {
  Slot* slot = slotOf(pool, index);
  if (!slot) return;
  TableLock lock;
  if (!lock.owned()) return;
  const std::uint32_t count = field(slot->refCount).load();
  if (count == 0) return;  // already free: a second return changes nothing
  if (count > 1) {
    field(slot->refCount).store(count - 1);
    return;
  }
  field(slot->refCount).store(0);
  field(slot->address).store(0);
  field(slot->lastCheck).store(0);
  field(slot->lastExchange).store(0);
}

void setAliveCounter(VtCErrorListPool& pool, std::uint32_t tick, std::uint32_t index) {
  if (Slot* slot = slotOf(pool, index)) field(slot->lastExchange).exchange(tick);
}

std::uint32_t VtHIMNL_isAlive(VtCErrorListPool& pool, std::uint32_t ipAddress) {
  Slot* slots = table(pool);
  if (!slots || ipAddress == 0) return 0;
  Slot* slot = nullptr;
  pool.getErrorCountLock();
  for (std::uint32_t i = 0; i < SlotCount && !slot; ++i)
    if (field(slots[i].refCount).load() > 0 && field(slots[i].address).load() == ipAddress) slot = &slots[i];
  pool.getErrorCountUnlock();
  if (!slot) return 0;
  const std::uint32_t exchange = field(slot->lastExchange).load();
  field(slot->lastCheck).store(exchange);
  Binding& b = binding();
  std::lock_guard<std::mutex> guard(b.mutex);
  std::uint32_t& seen = b.seen[ipAddress];
  // A tick of 0 means no exchange since the slot was claimed (a slot claimed anew starts
  // there, whatever this process saw of its predecessor).
  const bool alive = exchange != 0 && exchange != seen;
  seen = exchange;
  return alive ? 1 : 0;
}

std::uint32_t VtHIMNL_tickCount() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const std::uint64_t ms =
      static_cast<std::uint64_t>(t.tv_sec) * 1000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}
