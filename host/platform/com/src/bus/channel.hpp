// A thread's bus connection: the objects it exports, the proxies it holds, and the calls it
// waits for. Everything here runs on the owning thread. Handlers of inbound calls and
// signals do not run inside the bus library's dispatch (which must not be entered again):
// they are queued and run right after it, so that a method may itself call out and wait,
// and inbound calls keep being served during that wait.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "wire.hpp"
#include "zpr/com/apartment.hpp"
#include "zpr/com/bus.hpp"

namespace zpr::com::bus {

constexpr const char* kObjectInterface = "org.zephrun.Com";
constexpr const char* kClassInterface = "org.zephrun.Com.ClassObject";
constexpr const char* kClassPath = "/ClassObject";

std::string interfaceName(const InterfaceInfo& info);
std::string busMemberName(const MemberInfo& m);

// Peers the bus reported gone (process-wide: any thread's connection may learn it).
bool departed(const std::string& uniqueName);

// An HRESULT and error object from a bus error (also sets the thread's error object).
HRESULT hresultOfBusError(const sdbus::Error& e);

class RemoteObject;

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // The calling thread's channel, opened on first use; null when there is no bus.
  static std::shared_ptr<Channel> current();
  static void closeCurrent();
  ~Channel();

  sdbus::IConnection& connection() { return *connection_; }
  const std::string& uniqueName() const { return uniqueName_; }
  ObjectMapper mapperFor(const std::string& peer);

  // At a path of its own ("/o/N") unless `path` names one. Each call counts one hand-out
  // to `holder`.
  std::string exportObject(IUnknown* object, const std::string& holder, const std::string& path = {});
  // The unique name of the process whose call this thread serves ("" outside such a call).
  static const std::string& currentCaller();
  void addHolder(const std::string& path, const std::string& holder);
  // Takes back `handOuts` of the holder's hand-outs (all of them by default); the holder is
  // gone when none is left.
  void dropHolder(const std::string& path, const std::string& holder, std::uint64_t handOuts = kAllHandOuts);
  static constexpr std::uint64_t kAllHandOuts = ~std::uint64_t(0);
  HRESULT disconnect(IUnknown* object);

  // `handedOut`: the path came from the peer, which counted it as one more hand-out to us.
  ComPtr<IDispatch> proxyFor(const std::string& peer, const std::string& path, const InterfaceInfo* table = nullptr,
                             bool handedOut = true);
  void forgetProxy(const std::string& peer, const std::string& path);

  // Sends the call and serves this thread until the reply; the reply or the HRESULT of
  // the failure (with the thread's error object set).
  HRESULT call(sdbus::IProxy& proxy, sdbus::MethodCall& call, std::optional<sdbus::MethodReply>& reply);
  // Sends the call and returns at once: done runs on this thread from one of its later
  // waits, with the reply or the HRESULT of the failure (the thread's error object set).
  // `keep` lives until then. limitMs bounds the wait for the reply (INFINITE: none).
  using CallDone = std::function<void(HRESULT, std::optional<sdbus::MethodReply>&)>;
  void callWithoutWaiting(sdbus::IProxy& proxy, sdbus::MethodCall& call, DWORD limitMs, ComPtr<IUnknown> keep,
                          CallDone done);

  void serveClassObjects(bool on);
  void setStopping(bool stopping) { stopping_ = stopping; }
  void defer(std::function<void()> work);
  // An incoming method call, which a gated wait may serve (apartment.hpp's CallGate).
  void deferCall(const std::string& path, const std::string& member, std::function<void()> work);

 private:
  Channel();
  struct Export {
    std::string path;
    ComPtr<IUnknown> object;
    // Hand-outs per holder not yet taken back: a holder's Release covers only the hand-outs
    // it had received when it sent it, so one still on its way keeps the object.
    std::map<std::string, std::uint64_t> holders;
    std::unique_ptr<sdbus::IObject> bus;
  };
  void process();
  void peerGone(const std::string& name);
  void registerObjectInterface(sdbus::IObject& o, const std::string& path);
  void serveMember(const std::string& path, const InterfaceInfo* info, const MemberInfo* m, sdbus::MethodCall call);
  void serveObjectCall(const std::string& path, sdbus::MethodCall call);
  void serveCreateInstance(sdbus::MethodCall call);
  void replyError(const sdbus::MethodCall& call, HRESULT code);
  struct CallInFlight {
    ComPtr<IUnknown> keep;
    sdbus::PendingAsyncCall pending;
    CallDone done;
    std::chrono::steady_clock::time_point start;
    DWORD limitMs = INFINITE;
  };
  void finishCall(std::uint64_t id, std::optional<sdbus::MethodReply> reply, std::optional<sdbus::Error> error);
  void cancelCalls();
  void unexport(std::map<std::string, Export>::iterator it);

  std::unique_ptr<sdbus::IConnection> connection_;
  std::string uniqueName_;
  WaitSourceHandle source_;
  struct Deferred {
    std::function<void()> work;
    enum Kind { Other, Call, Reply } kind = Other;  // Call: a method call on the object at `path`
    std::string path, member;
  };
  // The first item the thread's gates let run now (the front without gates).
  std::deque<Deferred>::iterator nextRunnable();
  std::deque<Deferred> deferred_;
  std::map<std::string, Export> exports_;
  std::map<IUnknown*, std::string> pathOf_;
  std::map<std::pair<std::string, std::string>, RemoteObject*> proxies_;  // not owned
  std::unique_ptr<sdbus::IObject> classObject_;
  sdbus::Slot nameWatch_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, CallInFlight> inFlight_;
  std::uint64_t nextCall_ = 1;
  bool stopping_ = false;
};

}  // namespace zpr::com::bus
