// Text form of GUIDs; object and module counts.
#include <atomic>
#include <cstdio>

#include "zpr/com/unknown.hpp"

namespace zpr::com {

// Formats GUIDs as braced upper-case hex and keeps process-wide atomic counts of live objects and
// module locks, plus an identity test for interfaces.
std::string toString(const GUID& g) {
  char buf[40];
  // The text is 38 characters, 39 with the NUL, so it fits the buffer.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

namespace {
std::atomic<long> live{0};
std::atomic<long> moduleLocks{0};
std::atomic<void (*)()> idleCallback{nullptr};
}  // namespace

namespace detail {
void objectCreated() { live.fetch_add(1, std::memory_order_relaxed); }
void objectDestroyed() { live.fetch_sub(1, std::memory_order_relaxed); }
}  // namespace detail

long liveObjects() { return live.load(); }
long moduleLockCount() { return moduleLocks.load(); }
long lockModule() { return ++moduleLocks; }
long unlockModule() {
  const long n = --moduleLocks;
  // Runs on the thread that dropped the last lock, before unlockModule returns.
  if (n == 0)
    if (auto cb = idleCallback.load()) cb();
  return n;
}
void setModuleIdleCallback(void (*callback)()) { idleCallback = callback; }

// Compares the IUnknown pointers, as two interfaces of one object may differ in address; null
// equals only null.
bool sameObject(IUnknown* a, IUnknown* b) {
  if (!a || !b) return a == b;
  ComPtr<IUnknown> ua, ub;
  a->QueryInterface(IUnknown::iid, ua.putVoid());
  b->QueryInterface(IUnknown::iid, ub.putVoid());
  return ua.get() == ub.get();
}

}  // namespace zpr::com
