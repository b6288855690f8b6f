// Apartments. A thread in a single-threaded apartment owns its objects: calls from other
// threads are queued to it (an eventfd) and run while it waits in its loop, and its own
// outgoing calls keep dispatching inbound ones until their reply comes (re-entrancy). A
// thread's wait also serves the file descriptors registered with its apartment (the bus
// connection), so one poll covers the queue and the bus. Free-threaded objects are called
// directly from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "zpr/com/dispatch.hpp"

namespace zpr::com {

constexpr DWORD COINIT_MULTITHREADED = 0x0, COINIT_APARTMENTTHREADED = 0x2;

HRESULT CoInitializeEx(void* reserved, DWORD model);
inline HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }
void CoUninitialize();

class Apartment {
 public:
  virtual ~Apartment() = default;
  virtual bool singleThreaded() const = 0;
  // Runs work on the apartment's thread (an STA) or at once on a pool-free basis (the MTA runs it
  // on the calling thread). Thread-safe.
  virtual void post(std::function<void()> work) = 0;
  // Whether the calling thread is this apartment's.
  virtual bool isCurrent() const = 0;
};

// The calling thread's apartment; null before CoInitialize.
std::shared_ptr<Apartment> currentApartment();

// A file descriptor served by the calling thread's waits (the transport's bus connection):
// onReady runs when poll reports it; nextTimeout gives the source's own deadline in ms (-1
// none); eventsNow, when set, the poll events of the moment instead of `events` (a connection
// with output pending waits for POLLOUT too). Removed when the returned handle is destroyed.
struct WaitSource {
  int fd;
  short events;
  std::function<void()> onReady;
  std::function<int()> nextTimeout;
  std::function<short()> eventsNow = {};
};
class WaitSourceHandle {
 public:
  WaitSourceHandle() = default;
  explicit WaitSourceHandle(std::size_t id) : id_(id) {}
  WaitSourceHandle(WaitSourceHandle&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  WaitSourceHandle& operator=(WaitSourceHandle&& o) noexcept;
  ~WaitSourceHandle();

 private:
  std::size_t id_ = 0;
};
WaitSourceHandle addWaitSource(WaitSource source);

constexpr DWORD WAIT_OBJECT_0 = 0, WAIT_ABANDONED_0 = 0x80, WAIT_TIMEOUT = 0x102, WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD INFINITE = 0xFFFFFFFF;

// One pass of the calling thread's loop: waits up to timeoutMs for queued calls, its sources
// or the given descriptors (readable), runs what is ready and returns. WAIT_OBJECT_0 + i when
// fds[i] is readable, WAIT_OBJECT_0 + count when queued work or a source ran, WAIT_TIMEOUT.
DWORD MsgWaitForMultipleObjects(std::size_t count, const int* fds, DWORD timeoutMs);
// Serves the calling thread until done() or the time-out; false on time-out.
bool modalWait(const std::function<bool()>& done, DWORD timeoutMs = INFINITE);

// While the thread waits in a conversation that a call served meanwhile must not enter (a
// board whose reply has not come yet), its waits serve only the incoming method calls that
// every gate of the thread admits, each for its object and member name. Everything else (other
// calls, releases, a departed client's clean-up, work queued by other threads) stays queued in
// its order for the first wait without gates: held, not refused, so that clients see their
// calls served in turn.
using CallAdmission = std::function<bool(IUnknown* object, const std::string& member)>;
class CallGate {
 public:
  explicit CallGate(CallAdmission admit);
  ~CallGate();
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;
};
// No gate on the thread, or the call passes all of them.
bool callAdmitted(IUnknown* object, const std::string& member);
bool callsGated();
// One pass of the thread's wait (up to timeoutMs) behind a gate of `admit`. False, with
// nothing served, once gates are nested kMaxCallGates deep: what such a wait serves may
// wait in its turn, but not without end.
constexpr std::size_t kMaxCallGates = 4;
bool serveAdmittedCalls(CallAdmission admit, DWORD timeoutMs);

// Marker of objects that any thread may call directly.
struct IFreeThreaded : IUnknown {
  using Base = IUnknown;
  static constexpr IID iid = guid("{94EA2B94-E9CC-49E0-C0FF-EE7B1B2BF0A1}");
};

// A marshalled interface on its way to another thread of this process.
struct IStream : IUnknown {
  using Base = IUnknown;
  static constexpr IID iid = guid("{0000000C-0000-0000-C000-000000000046}");
};

// Objects that know how to reach themselves from another thread (bus proxies) implement
// this; everything else is wrapped in an inter-thread proxy that queues to its apartment.
struct IThreadMarshal : IUnknown {
  using Base = IUnknown;
  static constexpr IID iid = guid("{6D3C9F51-0B7E-4C2A-9E1F-5A4B3C2D1E0F}");
  virtual HRESULT unmarshalHere(REFIID riid, void** out) = 0;
};

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* object, IStream** stream);
HRESULT CoGetInterfaceAndReleaseStream(IStream* stream, REFIID riid, void** out);

}  // namespace zpr::com
