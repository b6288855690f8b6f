// Apartments, the thread's wait, and inter-thread marshalling of local objects.
#include "zpr/com/apartment.hpp"
#include "zpr/com/errorinfo.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zpr::com {

namespace {

// Gives each thread its apartment and keeps it serviced while it waits. A single-threaded
// apartment queues work posted by other threads and wakes its owner through an eventfd; the
// free-threaded one runs work on the spot. MsgWaitForMultipleObjects polls that queue together
// with the thread's wait sources, and modalWait repeats it until a condition holds. Marshalling
// builds on this: a stream carries an object and its home apartment, and unmarshalling elsewhere
// may yield a proxy whose calls are posted home through runIn. Apartment, sources and gates are
// thread-local, so a handle or gate belongs to the thread that made it.
class Sta final : public Apartment {
 public:
  Sta() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), owner_(std::this_thread::get_id()) {}
  ~Sta() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool singleThreaded() const override { return true; }
  bool isCurrent() const override { return std::this_thread::get_id() == owner_; }
  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    // The item is pushed before the signal, so a woken owner finds it in the queue.
    signal();
  }
  int fd() const { return fd_; }
  // Runs one queued item; re-arms the descriptor while more wait.
  bool runOne() {
    std::uint64_t n;
    // The descriptor is non-blocking, so the loop ends once the counter is drained. Draining comes
    // before the queue is looked at: an item posted later signals again and its wake-up is not
    // swallowed.
    while (::read(fd_, &n, sizeof n) > 0) {}
    std::function<void()> work;
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return false;
      work = std::move(queue_.front());
      queue_.pop_front();
      more = !queue_.empty();
    }
    // Three posts make one wake-up: the drain clears them all, the first item runs, and this
    // signal brings the thread back for the other two. It precedes work(), so a nested wait inside
    // the item sees them too.
    if (more) signal();
    work();
    return true;
  }

 private:
  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(fd_, &one, sizeof one);
  }
  int fd_;
  std::thread::id owner_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// Free-threaded: work runs on whichever thread asks.
class Mta final : public Apartment {
 public:
  bool singleThreaded() const override { return false; }
  bool isCurrent() const override { return true; }
  void post(std::function<void()> work) override { work(); }
};

struct ThreadState {
  std::shared_ptr<Apartment> apartment;
  // Counts successful CoInitializeEx calls; the apartment is dropped when it returns to 0.
  int inits = 0;
  std::map<std::size_t, WaitSource> sources;
  std::vector<CallAdmission> gates;  // innermost last
};
thread_local ThreadState self;
// Starts at 1 because a WaitSourceHandle with id 0 owns nothing.
std::atomic<std::size_t> nextSourceId{1};

std::shared_ptr<Apartment> sharedMta() {
  static auto mta = std::make_shared<Mta>();
  return mta;
}

}  // namespace

HRESULT CoInitializeEx(void*, DWORD model) {
  const bool sta = model & COINIT_APARTMENTTHREADED;
  if (self.apartment) {
    // A refused mode change is not counted, so it must not be paired with a CoUninitialize; the
    // S_FALSE below is counted and must be.
    if (self.apartment->singleThreaded() != sta) return RPC_E_CHANGED_MODE;
    ++self.inits;
    return S_FALSE;
  }
  self.apartment = sta ? std::shared_ptr<Apartment>(std::make_shared<Sta>()) : sharedMta();
  self.inits = 1;
  return S_OK;
}

void CoUninitialize() {
  if (self.inits > 0 && --self.inits == 0) {
    // Work still queued for this thread runs now rather than being lost.
    if (auto* sta = dynamic_cast<Sta*>(self.apartment.get()))
      while (sta->runOne()) {}
    // Drops this thread's reference only: streams and proxies that hold the apartment as their
    // home keep the object alive.
    self.apartment.reset();
  }
}

std::shared_ptr<Apartment> currentApartment() { return self.apartment; }

WaitSourceHandle& WaitSourceHandle::operator=(WaitSourceHandle&& o) noexcept {
  if (this != &o) {
    if (id_) self.sources.erase(id_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}
WaitSourceHandle::~WaitSourceHandle() {
  // Erases from the current thread's map, so a handle has to be destroyed on the thread that added
  // the source.
  if (id_) self.sources.erase(id_);
}

WaitSourceHandle addWaitSource(WaitSource source) {
  const std::size_t id = nextSourceId++;
  self.sources.emplace(id, std::move(source));
  return WaitSourceHandle(id);
}

CallGate::CallGate(CallAdmission admit) { self.gates.push_back(std::move(admit)); }
// Pops the innermost gate whichever object is dying, so gates must be destroyed in reverse order
// of construction.
CallGate::~CallGate() { self.gates.pop_back(); }

bool callsGated() { return !self.gates.empty(); }

bool callAdmitted(IUnknown* object, const std::string& member) {
  // Every gate on the stack must agree; with no gate the call is admitted.
  for (const auto& admit : self.gates)
    if (!admit(object, member)) return false;
  return true;
}

bool serveAdmittedCalls(CallAdmission admit, DWORD timeoutMs) {
  if (self.gates.size() >= kMaxCallGates) return false;
  // The waiting call may have set its error object already; the calls served here set theirs.
  ComPtr<IErrorInfo> error;
  GetErrorInfo(0, error.put());
  {
    CallGate gate(std::move(admit));
    // A single wait, not a loop: true means that the wait took place, not that a call was served.
    MsgWaitForMultipleObjects(0, nullptr, timeoutMs);
  }
  SetErrorInfo(0, error.get());
  return true;
}

// Returns WAIT_OBJECT_0 + i for the first ready caller descriptor, WAIT_OBJECT_0 + count when a
// source or queued item ran, and WAIT_TIMEOUT when nothing did, which includes a wait cut short by
// a signal.
DWORD MsgWaitForMultipleObjects(std::size_t count, const int* fds, DWORD timeoutMs) {
  // Work other threads queue here may be anything: behind a gate it waits.
  auto* sta = self.gates.empty() ? dynamic_cast<Sta*>(self.apartment.get()) : nullptr;
  std::vector<pollfd> polls;
  for (std::size_t i = 0; i < count; ++i) polls.push_back({fds[i], POLLIN, 0});
  // Layout is caller descriptors, then the queue if there is one, then sources. With count 2 and a
  // queue, queueAt is 2 and source k sits at 3 + k; without a queue it sits at 2 + k.
  const std::size_t queueAt = polls.size();
  if (sta) polls.push_back({sta->fd(), POLLIN, 0});
  const std::size_t sourcesAt = polls.size();
  std::vector<std::size_t> ids;
  // poll takes a signed int where -1 means forever, so larger finite waits are capped to stay
  // positive.
  int timeout = timeoutMs == INFINITE ? -1 : int(std::min<DWORD>(timeoutMs, 0x7FFFFFFF));
  std::vector<bool> due;
  for (auto& [id, s] : self.sources) {
    ids.push_back(id);
    polls.push_back({s.fd, s.eventsNow ? s.eventsNow() : s.events, 0});
    const int t = s.nextTimeout ? s.nextTimeout() : -1;
    due.push_back(t == 0);
    // The nearest deadline wins: a 500 ms wait with a source due in 200 polls for 200, and an
    // infinite wait also becomes 200.
    if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
  }
  int n = ::poll(polls.data(), polls.size(), timeout);
  if (n < 0) return errno == EINTR ? WAIT_TIMEOUT : WAIT_FAILED;
  // Caller descriptors come first: if one is ready, no source or queued item runs in this pass.
  for (std::size_t i = 0; i < count; ++i)
    if (polls[i].revents) return WAIT_OBJECT_0 + DWORD(i);
  bool ran = false;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    // Looked up afresh by id, since an earlier handler may have removed this source.
    const auto it = self.sources.find(ids[k]);
    if (it == self.sources.end()) continue;
    const int t = it->second.nextTimeout ? it->second.nextTimeout() : -1;
    if (polls[sourcesAt + k].revents || due[k] || t == 0) {
      auto onReady = it->second.onReady;  // the handler may remove its own source
      onReady();
      ran = true;
    }
  }
  // runOne stands left of || so that it runs even when a source already did.
  if (sta && polls[queueAt].revents) ran = sta->runOne() || ran;
  return ran ? WAIT_OBJECT_0 + DWORD(count) : WAIT_TIMEOUT;
}

bool modalWait(const std::function<bool()>& done, DWORD timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  // Tested after every pass, so a condition met by the last pass counts even if the time is up by
  // then.
  while (!done()) {
    DWORD left = INFINITE;
    if (timeoutMs != INFINITE) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (spent >= timeoutMs) return false;
      // Each pass gets only the remainder: with 100 ms allowed and 30 spent, the next wait is at
      // most 70.
      left = DWORD(timeoutMs - spent);
    }
    if (MsgWaitForMultipleObjects(0, nullptr, left) == WAIT_FAILED) return false;
  }
  return true;
}

namespace {

// A call handed to another apartment, waited for by the caller.
struct PendingCall {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

void runIn(const std::shared_ptr<Apartment>& home, const std::function<void()>& work) {
  // Work runs directly when there is no home, when this thread is already in it, or when home is
  // free-threaded.
  if (!home || home->isCurrent() || !home->singleThreaded()) {
    work();
    return;
  }
  // Shared with the posted work: the home thread may still be unlocking the mutex when the waiter
  // wakes and returns.
  auto call = std::make_shared<PendingCall>();
  auto caller = self.apartment;
  const bool pump = caller && caller->singleThreaded();
  home->post([call, caller, pump, &work] {
    work();
    if (pump) {
      // The flag is set by the caller's own thread while it pumps its queue, so this branch needs
      // no lock, and the post itself wakes the wait.
      caller->post([call] { call->done = true; });
    } else {
      std::lock_guard lock(call->mutex);
      call->done = true;
      call->cv.notify_one();
    }
  });
  if (pump) {
    // Inbound calls of the caller's own apartment keep running meanwhile (re-entrancy).
    modalWait([&] { return call->done; });
  } else {
    std::unique_lock lock(call->mutex);
    call->cv.wait(lock, [&] { return call->done; });
  }
}

// IDispatch of an object that lives in another thread's apartment.
class ThreadProxy final : public Object<ThreadProxy, IDispatch> {
 public:
  ThreadProxy(ComPtr<IDispatch> target, std::shared_ptr<Apartment> home)
      : target_(std::move(target)), home_(std::move(home)) {}
  ~ThreadProxy() override {
    // Detached so that the member's destructor does not release on this thread; the reference goes
    // home with the posted work.
    IDispatch* p = target_.detach();
    if (p) home_->post([p] { p->Release(); });
  }
  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    HRESULT h;
    runIn(home_, [&] { h = target_->GetTypeInfoCount(count); });
    return h;
  }
  HRESULT GetTypeInfo(std::uint32_t index, LCID lcid, void** info) override {
    HRESULT h;
    runIn(home_, [&] { h = target_->GetTypeInfo(index, lcid, info); });
    return h;
  }
  HRESULT GetIDsOfNames(REFIID riid, char16_t** names, std::uint32_t count, LCID lcid, DISPID* ids) override {
    HRESULT h;
    runIn(home_, [&] { h = target_->GetIDsOfNames(riid, names, count, lcid, ids); });
    return h;
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, std::uint32_t* argErr) override {
    HRESULT h;
    ErrorDetails error;
    runIn(home_, [&] {
      h = target_->Invoke(id, riid, lcid, flags, params, result, excep, argErr);
      // Taken on the home thread right after the call, because the error object is kept per
      // thread.
      if (FAILED(h)) error = takeErrorDetails(h);
    });
    // The error object travels back to the calling thread.
    if (FAILED(h) && (!error.description.empty() || !error.source.empty()))
      reportError(h, std::u16string_view(error.description), error.source, error.iid);
    return h;
  }

 private:
  ComPtr<IDispatch> target_;
  std::shared_ptr<Apartment> home_;
};

// A reference to an object of a single-threaded apartment, dropped on another thread, goes
// back to that apartment: its last release may do work of that thread only (a bus proxy's
// release goes out on its thread's connection).
void releaseAtHome(ComPtr<IUnknown> object, const std::shared_ptr<Apartment>& home) {
  // On an early return the by-value parameter drops its reference here, on the current thread.
  if (!object || !home || home->isCurrent() || !home->singleThreaded()) return;
  ComPtr<IFreeThreaded> free;
  if (SUCCEEDED(object->QueryInterface(IFreeThreaded::iid, free.putVoid()))) return;
  IUnknown* p = object.detach();
  home->post([p] { p->Release(); });
}

// Carries one reference and its home apartment between threads; a stream dropped without being
// unmarshalled still sends the reference home.
class MarshalStream final : public Object<MarshalStream, IStream> {
 public:
  MarshalStream(ComPtr<IUnknown> object, std::shared_ptr<Apartment> home)
      : object(std::move(object)), home(std::move(home)) {}
  ~MarshalStream() override { releaseAtHome(std::move(object), home); }
  ComPtr<IUnknown> object;
  std::shared_ptr<Apartment> home;
};

// The interface for this thread; every reference taken here is dropped before return.
HRESULT unmarshal(IUnknown* object, const std::shared_ptr<Apartment>& home, REFIID riid, void** out) {
  ComPtr<IUnknown> free;
  if (!home || home->isCurrent() || !home->singleThreaded() ||
      SUCCEEDED(object->QueryInterface(IFreeThreaded::iid, free.putVoid())))
    return object->QueryInterface(riid, out);
  ComPtr<IThreadMarshal> m;
  // An object that brings its own marshalling is asked before the generic proxy is considered.
  if (SUCCEEDED(object->QueryInterface(IThreadMarshal::iid, m.putVoid()))) return m->unmarshalHere(riid, out);
  // ThreadProxy forwards IDispatch only, so no other interface can be offered across apartments.
  if (riid != IDispatch::iid && riid != IUnknown::iid) return E_NOINTERFACE;
  ComPtr<IDispatch> d;
  if (FAILED(object->QueryInterface(IDispatch::iid, d.putVoid()))) return E_NOINTERFACE;
  return makeObject<ThreadProxy>(d, home)->QueryInterface(riid, out);
}

}  // namespace

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* object, IStream** stream) {
  if (!object || !stream) return E_INVALIDARG;
  *stream = nullptr;
  ComPtr<IUnknown> asked;
  const HRESULT h = object->QueryInterface(riid, asked.putVoid());
  if (FAILED(h)) return h;
  *stream = makeObject<MarshalStream>(asked, self.apartment).detach();
  return S_OK;
}

HRESULT CoGetInterfaceAndReleaseStream(IStream* stream, REFIID riid, void** out) {
  if (!stream || !out) return E_INVALIDARG;
  *out = nullptr;
  // The cast is unchecked: the stream must come from CoMarshalInterThreadInterfaceInStream.
  auto* s = static_cast<MarshalStream*>(stream);
  // Object and home are copied out first, since the Release below may destroy the stream. The
  // stream is used up even if unmarshalling then fails.
  ComPtr<IUnknown> object = s->object;
  auto home = s->home;
  stream->Release();
  const HRESULT h = unmarshal(object.get(), home, riid, out);
  // The main thread may have let the object go meanwhile: this may be its last reference.
  releaseAtHome(std::move(object), home);
  return h;
}

}  // namespace zpr::com
