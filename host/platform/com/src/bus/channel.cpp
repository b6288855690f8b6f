// A thread's bus connection: exported objects and their holders, proxies, waits.
#include "channel.hpp"

#include <poll.h>

#include <chrono>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "proxy.hpp"

namespace zpr::com::bus {

// The bus name is a fixed prefix plus the interface's own name: an interface named "IThing"
// becomes "org.zephrun.IThing". Registration, "Interfaces" and "Describe" all build it here, so
// the names a client is told match the ones that are served.
std::string interfaceName(const InterfaceInfo& info) { return "org.zephrun." + info.name; }

// The getter and the putter of one property carry the same name, so the prefix keeps them apart on
// the bus: "Volume" gives "get_Volume" and "put_Volume". Other members go by their plain name.
std::string busMemberName(const MemberInfo& m) {
  if (m.kind == MemberKind::PropGet) return "get_" + m.name;
  if (m.kind == MemberKind::PropPut) return "put_" + m.name;
  return m.name;
}

namespace {

// Never destroyed: a proxy released by a static object's destructor at exit still asks.
std::mutex& departedMutex = *new std::mutex;
// Callers must hold departedMutex while they touch the set, since the connections of several
// threads write to it.
std::set<std::string>& departedNames() {
  static auto* names = new std::set<std::string>;
  return *names;
}

thread_local std::shared_ptr<Channel> threadChannel;
// The limit in milliseconds that call() reads for a waited call on this thread. CallTimeout sets
// it for a scope; INFINITE means no limit.
thread_local DWORD callTimeoutMs = INFINITE;

// Joins the signatures of the parameters in declaration order, so two parameters with "i" and "s"
// give "is". serveMember reads the arguments in the same order and with the same passedIn test;
// the two must change together.
std::string inSignature(const MemberInfo& m) {
  std::string s;
  for (const auto& p : m.params)
    if (passedIn(p.dir)) s += signatureOf(p.vt);
  return s;
}
// The reply's counterpart of inSignature. serveMember writes its reply by walking the same
// parameter list, so the order here is the order on the wire.
std::string outSignature(const MemberInfo& m) {
  std::string s;
  for (const auto& p : m.params)
    if (passedBack(p.dir)) s += signatureOf(p.vt);
  return s;
}

// The bus errors that mean nobody is there to answer. NoReply is among them because the bus
// reports it for a peer that left mid-call; finishCall sorts out the NoReply of an expired limit
// before it gets here.
bool isPeerUnavailable(const std::string& name) {
  static const char* const names[] = {
      "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Disconnected",
      "org.freedesktop.DBus.Error.NoServer",       "org.freedesktop.DBus.Error.NoNetwork"};
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

// Safe to ask from any thread and at process exit. A name leaves the set again when the bus
// reports a new owner for it, so the answer holds only for the moment of the call.
bool departed(const std::string& uniqueName) {
  std::lock_guard lock(departedMutex);
  return departedNames().count(uniqueName) != 0;
}

// The reverse of replyError. An error named by our own prefix plus eight hex digits carries the
// HRESULT itself: "...HR_80070057" yields 0x80070057. Any other name is mapped to the nearest COM
// code, with E_FAIL when nothing fits, and the bus error's name is then reported as the source.
HRESULT hresultOfBusError(const sdbus::Error& e) {
  const std::string& name = e.getName();
  const std::string prefix = "org.zephrun.Com.Error.HR_";
  if (name.compare(0, prefix.size(), prefix) == 0 && name.size() == prefix.size() + 8) {
    const HRESULT code = HRESULT(std::strtoul(name.c_str() + prefix.size(), nullptr, 16));
    const std::string& text = e.getMessage();
    // The message is "source\ndescription". Only the first newline separates, so a description may
    // hold more of them; replyError keeps newlines out of the source for this reason. Text without
    // a newline is all description.
    const auto nl = text.find('\n');
    const std::string source = nl == std::string::npos ? std::string() : text.substr(0, nl);
    const std::string description = nl == std::string::npos ? text : text.substr(nl + 1);
    if (!source.empty() || !description.empty()) reportError(code, std::string_view(description), source);
    return code;
  }
  HRESULT code = E_FAIL;
  if (isPeerUnavailable(name)) code = RPC_E_SERVER_UNAVAILABLE;
  else if (name == "org.freedesktop.DBus.Error.Timeout" || name == "org.freedesktop.DBus.Error.TimedOut")
    code = RPC_E_TIMEOUT;
  else if (name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownInterface")
    code = RPC_E_DISCONNECTED;
  else if (name == "org.freedesktop.DBus.Error.UnknownMethod") code = DISP_E_MEMBERNOTFOUND;
  else if (name == "org.freedesktop.DBus.Error.InvalidArgs") code = DISP_E_TYPEMISMATCH;
  else if (name.rfind("org.freedesktop.DBus.Error.Spawn", 0) == 0) code = CO_E_SERVER_EXEC_FAILURE;
  reportError(code, std::string_view(e.getMessage()), name);
  return code;
}

// A failed open leaves threadChannel empty, so the next call tries again instead of remembering
// the failure. The constructor is private, hence the plain new rather than make_shared.
std::shared_ptr<Channel> Channel::current() {
  if (!threadChannel) {
    try {
      threadChannel.reset(new Channel());
    } catch (const sdbus::Error&) { return nullptr; }
  }
  return threadChannel;
}

void Channel::closeCurrent() {
  // Calls still in flight hold their proxies, and the proxies this channel.
  if (threadChannel) threadChannel->cancelCalls();
  threadChannel.reset();
}

namespace {
// A server the bus started finds the bus in DBUS_STARTER_ADDRESS.
std::unique_ptr<sdbus::IConnection> openSessionBus() {
  // The session address wins when it is set and not empty; the starter address is used only
  // without it. With neither, the library's own default lookup decides.
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* starter = std::getenv("DBUS_STARTER_ADDRESS");
  if ((!session || !*session) && starter && *starter) return sdbus::createSessionBusConnectionWithAddress(starter);
  return sdbus::createSessionBusConnection();
}
}  // namespace

Channel::Channel() : connection_(openSessionBus()) {
  uniqueName_ = connection_->getUniqueName();
  nameWatch_ = connection_->addMatch(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
      [this](sdbus::Message& msg) {
        // Only unique names, which begin with ':', matter here, because holders and proxies are
        // recorded by unique name. Changes of well-known names fall through both branches.
        std::string name, oldOwner, newOwner;
        msg >> name >> oldOwner >> newOwner;
        if (!name.empty() && name[0] == ':' && !newOwner.empty()) {
          // A bus started afresh hands out unique names again.
          std::lock_guard lock(departedMutex);
          departedNames().erase(name);
        } else if (!name.empty() && name[0] == ':' && newOwner.empty()) {
          {
            std::lock_guard lock(departedMutex);
            // The name is recorded at once, so departed() already answers true while the clean-up
            // below still waits in the queue.
            departedNames().insert(name);
          }
          // Dropping a peer's holds can run object destructors that call out, which must not
          // happen inside the bus library's dispatch; hence the queue.
          defer([this, name] { peerGone(name); });
        }
      });
  // Poll for what the bus library asks: a message too big for one write goes on when the
  // socket takes more (POLLOUT), not only when another message comes in.
  source_ = addWaitSource(WaitSource{
      connection_->getEventLoopPollData().fd, POLLIN, [this] { process(); },
      [this] { return nextRunnable() == deferred_.end() ? connection_->getEventLoopPollData().getPollTimeout() : 0; },
      [this] { return short(connection_->getEventLoopPollData().events); }});
}

// The handlers given to the bus and to the wait loop capture this, so each registration is taken
// down here before the members go. The loop asks for begin() afresh each time because unexport may
// run a destructor that changes exports_ itself.
Channel::~Channel() {
  cancelCalls();
  // Exported objects go before the connection they are registered on.
  classObject_.reset();
  while (!exports_.empty()) unexport(exports_.begin());
  nameWatch_.reset();
  source_ = WaitSourceHandle();
}

void Channel::defer(std::function<void()> work) { deferred_.push_back({std::move(work), Deferred::Other, {}, {}}); }

// Path and member are kept beside the work so that nextRunnable can ask the gates about the call
// without running it.
void Channel::deferCall(const std::string& path, const std::string& member, std::function<void()> work) {
  deferred_.push_back({std::move(work), Deferred::Call, path, member});
}

// Without gates the queue runs strictly in order; begin() equals end() when it is empty. Under a
// gate, items that may not run now are skipped but stay queued. With [Other, Call not admitted,
// Reply] the Reply is returned and the first two wait for the gate to lift. The order among the
// items that may run is kept.
std::deque<Channel::Deferred>::iterator Channel::nextRunnable() {
  if (!callsGated()) return deferred_.begin();
  for (auto it = deferred_.begin(); it != deferred_.end(); ++it) {
    // The reply of a call this thread made ends a wait of the thread's own (an event's).
    if (it->kind == Deferred::Reply) return it;
    if (it->kind != Deferred::Call) continue;
    const auto e = exports_.find(it->path);
    // A call on an object gone only answers that it is gone.
    if (e == exports_.end() || callAdmitted(e->second.object.get(), it->member)) return it;
  }
  return deferred_.end();
}

// Runs on each wake of the wait source, in two steps: first it lets the library dispatch what has
// arrived, which only queues work, then it runs at most one queued item. That item may wait and so
// enter process() again.
void Channel::process() {
  auto keep = shared_from_this();  // a handler may close the thread's channel
  try {
    while (connection_->processPendingRequest()) {}
  } catch (const sdbus::Error&) {
    // The bus is gone: every peer with it. Stop polling a dead descriptor.
    source_ = WaitSourceHandle();
    // The paths are copied first and looked up again one by one, because unexport erases from
    // exports_ and a destructor it runs may remove further exports.
    std::vector<std::string> paths;
    for (auto& [path, e] : exports_) paths.push_back(path);
    for (const auto& p : paths)
      if (auto it = exports_.find(p); it != exports_.end()) unexport(it);
  }
  // One queued call per wake, as a message loop takes one message: the thread's own work
  // (a server's polling pass) comes between calls however many wait. The rest make the
  // next wait return at once.
  CallTimeout unbounded(INFINITE);  // not bound by the time-out of a call this thread waits for
  if (const auto next = nextRunnable(); next != deferred_.end()) {
    // The work is taken out and its entry erased before it runs. It may queue more items, which
    // invalidates the iterator, and a wait inside it calls process() again, which would otherwise
    // find and run the same item twice.
    auto work = std::move(next->work);
    deferred_.erase(next);
    work();
  }
}

// A proxy of the peer's own object goes back as "/r/<n>", which the peer reads as its own
// "/o/<n>": an object that makes a round trip comes home as itself, not as a proxy of a proxy.
ObjectMapper Channel::mapperFor(const std::string& peer) {
  // Outbound direction: a proxy whose target lives in this very peer is sent back under the peer's
  // own number, so its "/o/7" travels as "/r/7". A proxy of some third process does not match and
  // is exported here like a local object. Exporting counts a hand-out to the peer.
  return ObjectMapper{[this, peer](IUnknown* o) -> std::string {
                        ComPtr<RemoteObject> remote;
                        if (o && SUCCEEDED(o->QueryInterface(RemoteObject::iidRemote, remote.putVoid())) &&
                            remote->peer() == peer && remote->path().rfind("/o/", 0) == 0)
                          return "/r/" + remote->path().substr(3);
                        return exportObject(o, peer);
                      },
                      [this, peer](const std::string& path) -> ComPtr<IDispatch> {
                        // Inbound direction: "/r/7" names our own export "/o/7" and yields the
                        // object itself, or null if it has been unexported meanwhile. Every other
                        // path belongs to the peer and gets a proxy.
                        if (path.rfind("/r/", 0) == 0) {
                          auto it = exports_.find("/o/" + path.substr(3));
                          return it == exports_.end() ? nullptr : it->second.object.query<IDispatch>();
                        }
                        return proxyFor(peer, path);
                      }};
}

// Paths are gathered before anything is dropped, since dropHolder may erase the very entry a loop
// over exports_ stands on. It takes back all the peer's hand-outs, however many there were.
void Channel::peerGone(const std::string& name) {
  std::vector<std::string> paths;
  for (auto& [path, e] : exports_)
    if (e.holders.count(name)) paths.push_back(path);
  for (const auto& p : paths) dropHolder(p, name);
}

namespace {
// Set by serveMember for the length of the method call, and per thread, since each thread serves
// its own channel.
thread_local std::string servingCaller;
}  // namespace

const std::string& Channel::currentCaller() { return servingCaller; }

// Returns "/" as the null object: for a null pointer, for an object that refuses IUnknown, and for
// a fixed path already taken by another object. An object exported before keeps its first path
// even if a fixed one is asked for now; only the holder's count goes up.
std::string Channel::exportObject(IUnknown* object, const std::string& holder, const std::string& fixedPath) {
  if (!object) return "/";
  // COM promises the same IUnknown pointer whichever interface one starts from, so it serves as
  // the key of pathOf_. The Export holds a reference to it, which keeps the address from being
  // reused by another object while the entry exists.
  ComPtr<IUnknown> identity;
  if (FAILED(object->QueryInterface(IUnknown::iid, identity.putVoid()))) return "/";
  if (auto it = pathOf_.find(identity.get()); it != pathOf_.end()) {
    ++exports_[it->second].holders[holder];
    return it->second;
  }
  if (!fixedPath.empty() && exports_.count(fixedPath)) return "/";
  const std::string path = fixedPath.empty() ? "/o/" + std::to_string(nextId_++) : fixedPath;
  Export e{path, identity, {{holder, 1}}, sdbus::createObject(*connection_, path)};
  // The object is probed for each registered interface, and the ones it supports are served on the
  // one path. The handlers keep pointers to the InterfaceInfo and MemberInfo, so the registered
  // tables must outlive the export.
  for (const InterfaceInfo* info : registeredInterfaces()) {
    ComPtr<IUnknown> probe;
    if (FAILED(identity->QueryInterface(info->iid, probe.putVoid()))) continue;
    for (const MemberInfo& m : info->members) {
      const MemberInfo* member = &m;
      e.bus->registerMethod(interfaceName(*info), busMemberName(m), inSignature(m), outSignature(m),
                            [this, path, info, member](sdbus::MethodCall call) {
                              // The gate is given the member's plain name, not the "get_" or
                              // "put_" form used on the bus, so a getter and a putter look alike
                              // to it.
                              deferCall(path, member->name,
                                        [this, path, info, member, call] { serveMember(path, info, member, call); });
                            });
    }
  }
  registerObjectInterface(*e.bus, path);
  e.bus->finishRegistration();
  pathOf_[identity.get()] = path;
  exports_.emplace(path, std::move(e));
  lockModule();  // a client's reference keeps the server up
  return path;
}

void Channel::registerObjectInterface(sdbus::IObject& o, const std::string& path) {
  // Counting and advising wait behind a gate; the object's own calls (call: true) may pass it.
  struct M {
    const char* name;
    const char* in;
    const char* out;
    bool call;
  };
  // The table is static because the handlers below capture a reference to its rows and run long
  // after this method has returned.
  static const M methods[] = {{"Release", "t", "", false},         {"AddRef", "", "", false},
                              {"GetTypeInfoCount", "", "u", true}, {"Interfaces", "", "a(ss)", true},
                              {"Invoke", "iqav", "v", true},       {"Advise", "so", "u", false},
                              {"Unadvise", "su", "", false},       {"Describe", "s", "sa(sss)", true}};
  for (const auto& m : methods) {
    o.registerMethod(kObjectInterface, m.name, m.in, m.out, [this, path, &m](sdbus::MethodCall c) {
      if (m.call) deferCall(path, m.name, [this, path, c] { serveObjectCall(path, c); });
      else defer([this, path, c] { serveObjectCall(path, c); });
    });
  }
}

// Both maps are cleared before the object's reference is dropped, so a destructor that comes back
// into this channel finds a consistent state. The bus registration goes before the object.
// unlockModule pairs with the lockModule in exportObject; each export must pass through here
// exactly once.
void Channel::unexport(std::map<std::string, Export>::iterator it) {
  Export e = std::move(it->second);
  pathOf_.erase(e.object.get());
  exports_.erase(it);
  e.bus.reset();
  e.object.reset();  // may run the object's destructor, which may call out
  unlockModule();
}

void Channel::addHolder(const std::string& path, const std::string& holder) {
  if (auto it = exports_.find(path); it != exports_.end()) ++it->second.holders[holder];
}

// With 3 hand-outs counted, a Release for 2 leaves 1 and the object stays, because one hand-out
// was still on its way when the Release was sent. A Release for 3 or more, or kAllHandOuts,
// removes the holder, and the last holder to go ends the export. An unknown path or holder is
// ignored.
void Channel::dropHolder(const std::string& path, const std::string& holder, std::uint64_t handOuts) {
  auto it = exports_.find(path);
  if (it == exports_.end()) return;
  auto h = it->second.holders.find(holder);
  if (h == it->second.holders.end()) return;
  if (h->second > handOuts) {
    h->second -= handOuts;
    return;
  }
  it->second.holders.erase(h);
  if (it->second.holders.empty()) unexport(it);
}

// Ends the export whatever holders remain; their later calls are answered with RPC_E_DISCONNECTED.
// An object that is not exported counts as success, so calling twice does no harm.
HRESULT Channel::disconnect(IUnknown* object) {
  ComPtr<IUnknown> identity;
  if (!object || FAILED(object->QueryInterface(IUnknown::iid, identity.putVoid()))) return E_INVALIDARG;
  auto p = pathOf_.find(identity.get());
  if (p == pathOf_.end()) return S_OK;
  unexport(exports_.find(p->second));
  return S_OK;
}

namespace {
// A description for a failure that came without one: a client always gets words to act on.
std::u16string describe(HRESULT code) {
  // Example: E_FAIL becomes "Unspecified error (0x80004005).", while a code outside the table
  // becomes "The call failed with 0x...". The hex text needs 11 bytes with its terminator, so the
  // buffer of 16 is enough.
  static const std::pair<HRESULT, const char*> known[] = {
      {E_FAIL, "Unspecified error"},
      {E_INVALIDARG, "One or more arguments are not valid"},
      {E_POINTER, "A required value or object is missing"},
      {E_NOTIMPL, "The member is not implemented"},
      {E_NOINTERFACE, "The object does not support this interface"},
      {E_OUTOFMEMORY, "Not enough memory"},
      {DISP_E_MEMBERNOTFOUND, "The object has no such member"},
      {DISP_E_TYPEMISMATCH, "An argument has the wrong type"},
      {DISP_E_BADPARAMCOUNT, "The number of arguments is wrong"},
      {DISP_E_BADVARTYPE, "A value has a type that cannot be passed"},
      {CONNECT_E_NOCONNECTION, "The object has no such event interface or connection"},
      {CONNECT_E_ADVISELIMIT, "The event interface takes no more sinks"},
      {CONNECT_E_CANNOTCONNECT, "The sink does not serve the event interface"},
      {RPC_E_DISCONNECTED, "The object is no longer connected to its clients"},
      {RPC_E_SERVER_UNAVAILABLE, "The other process is gone"},
      {RPC_E_TIMEOUT, "The call was not answered in time"},
  };
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", unsigned(code));
  for (const auto& [c, text] : known)
    if (c == code) return utf16FromUtf8(std::string(text) + " (" + hex + ").");
  return utf16FromUtf8(std::string("The call failed with ") + hex + ".");
}
}  // namespace

// Sends the error object the failing code left on this thread, which is why methods are served
// only after SetErrorInfo(0, nullptr). The code travels in the error's name and the source and
// description in its message; hresultOfBusError takes them apart on the other side.
void Channel::replyError(const sdbus::MethodCall& call, HRESULT code) {
  ErrorDetails d = takeErrorDetails(code);
  if (d.description.empty()) d.description = describe(code);
  std::string source = utf8FromUtf16(d.source);
  for (char& c : source)
    if (c == '\n') c = ' ';
  try {
    call.createErrorReply(sdbus::Error(busErrorName(code), source + "\n" + utf8FromUtf16(d.description))).send();
  } catch (const sdbus::Error&) {
    // The caller is gone.
  }
}

void Channel::serveMember(const std::string& path, const InterfaceInfo* info, const MemberInfo* m,
                          sdbus::MethodCall call) {
  auto it = exports_.find(path);
  if (it == exports_.end()) return replyError(call, RPC_E_DISCONNECTED);
  // A reference of our own: the method may wait and serve other calls, and one of those may
  // unexport the object while it is still running.
  ComPtr<IUnknown> object = it->second.object;
  const std::string peer = call.getSender();
  const ObjectMapper objects = mapperFor(peer);
  std::vector<Variant> in;
  try {
    for (const auto& p : m->params) {
      if (!passedIn(p.dir)) continue;
      Variant v;
      readValue(call, signatureOf(p.vt), v, objects);
      // D-Bus has no single-precision float and no signed byte, so such a value arrives in another
      // type and is turned back into the declared one before the method sees it.
      if (p.vt == VT_R4 || p.vt == VT_I1) VariantChangeType(&v, &v, 0, p.vt);
      in.push_back(std::move(v));
    }
  } catch (const sdbus::Error& e) { return replyError(call, hresultOfBusError(e)); }
  void* iface = nullptr;
  if (FAILED(object->QueryInterface(info->iid, &iface))) return replyError(call, E_NOINTERFACE);
  // Takes over the reference QueryInterface already added, so it is released exactly once on every
  // way out.
  ComPtr<IUnknown> held = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(iface));
  // Clears what an earlier failure left behind; otherwise replyError could send an unrelated
  // description with this call's code.
  SetErrorInfo(0, nullptr);
  Variant result;
  std::vector<Variant> outs;
  // Calls nest when the method waits, so the outer caller's name is put back afterwards instead of
  // being cleared.
  const std::string outerCaller = std::exchange(servingCaller, peer);
  const HRESULT h = callMember(*m, iface, in.data(), in.size(), &result, &outs);
  servingCaller = outerCaller;
  if (FAILED(h)) return replyError(call, h);
  // The size is checked before a reply is built, so the caller gets a proper error for an
  // oversized result. outs holds only the Out and InOut values, so j advances for those alone,
  // while the Retval comes from result. The write loop below must keep the same pairing.
  std::size_t bytes = 0, j = 0;
  for (const auto& p : m->params) {
    if (p.dir == ParamDir::Out || p.dir == ParamDir::InOut) bytes += wireSize(outs[j++], p.vt);
    if (p.dir == ParamDir::Retval) bytes += wireSize(result, p.vt);
  }
  if (const HRESULT tooBig = checkBodySize(bytes, "reply"); FAILED(tooBig)) return replyError(call, tooBig);
  try {
    auto reply = call.createReply();
    std::size_t k = 0;
    for (const auto& p : m->params) {
      if (p.dir == ParamDir::Out || p.dir == ParamDir::InOut) writeValue(reply, outs[k++], p.vt, objects);
      if (p.dir == ParamDir::Retval) writeValue(reply, result, p.vt, objects);
    }
    reply.send();
  } catch (const sdbus::Error&) {}
}

// Serves kObjectInterface, the calls every exported object answers whatever its own interfaces.
// Reading an argument of the wrong type throws, and the catch at the end turns that into an error
// reply.
void Channel::serveObjectCall(const std::string& path, sdbus::MethodCall call) {
  const std::string member = call.getMemberName();
  const std::string peer = call.getSender();
  auto it = exports_.find(path);
  if (it == exports_.end()) return replyError(call, RPC_E_DISCONNECTED);
  ComPtr<IUnknown> object = it->second.object;
  try {
    if (member == "Release") {
      std::uint64_t handOuts = 0;
      call >> handOuts;
      // The answer goes out before the hold is dropped, since dropping it can run a destructor
      // that takes long or calls out. A caller that wants no answer gets none.
      if (!call.doesntExpectReply()) call.createReply().send();
      dropHolder(path, peer, handOuts);
    } else if (member == "AddRef") {
      addHolder(path, peer);
      call.createReply().send();
    } else if (member == "GetTypeInfoCount") {
      std::uint32_t n = 0;
      auto d = object.query<IDispatch>();
      const HRESULT h = d ? d->GetTypeInfoCount(&n) : E_NOINTERFACE;
      if (FAILED(h)) return replyError(call, h);
      auto reply = call.createReply();
      reply << n;
      reply.send();
    } else if (member == "Interfaces") {
      std::vector<sdbus::Struct<std::string, std::string>> list;
      for (const InterfaceInfo* info : registeredInterfaces()) {
        ComPtr<IUnknown> probe;
        if (SUCCEEDED(object->QueryInterface(info->iid, probe.putVoid())))
          list.push_back({toString(info->iid), interfaceName(*info)});
      }
      auto reply = call.createReply();
      reply << list;
      reply.send();
    } else if (member == "Invoke") {
      std::int32_t id = 0;
      std::uint16_t flags = 0;
      call >> id >> flags;
      const ObjectMapper objects = mapperFor(peer);
      std::vector<Variant> args;
      // Opens the array of variants; readVariant returning false marks its end. The container must
      // be left again to keep the message's read position right.
      call.enterContainer("v");
      while (true) {
        Variant v;
        if (!readVariant(call, v, objects)) break;
        args.push_back(std::move(v));
      }
      call.exitContainer();
      auto d = object.query<IDispatch>();
      if (!d) return replyError(call, E_NOINTERFACE);
      // DISPPARAMS takes arguments last to first, so (a, b, c) is passed as (c, b, a). args must
      // stay alive until Invoke returns, as the copies refer to what it owns.
      std::vector<VARIANT> reversed(args.rbegin(), args.rend());
      // For a property put, the new value is the one named argument, DISPID_PROPERTYPUT. Named
      // arguments come first in DISPPARAMS, which is where the reversal puts the last value sent.
      DISPID put = DISPID_PROPERTYPUT;
      DISPPARAMS params{reversed.data(), (flags & DISPATCH_PROPERTYPUT) ? &put : nullptr,
                        std::uint32_t(reversed.size()), (flags & DISPATCH_PROPERTYPUT) ? 1u : 0u};
      Variant result;
      SetErrorInfo(0, nullptr);
      const HRESULT h = d->Invoke(id, IID_NULL, 0, flags, &params, &result, nullptr, nullptr);
      if (FAILED(h)) return replyError(call, h);
      if (const HRESULT tooBig = checkBodySize(wireSize(result, VT_VARIANT), "reply"); FAILED(tooBig))
        return replyError(call, tooBig);
      auto reply = call.createReply();
      writeValue(reply, result, VT_VARIANT, objects);
      reply.send();
    } else if (member == "Advise") {
      std::string iidText;
      sdbus::ObjectPath sinkPath;
      call >> iidText >> sinkPath;
      const auto iid = parseGuid(iidText);
      auto container = object.query<IConnectionPointContainer>();
      ComPtr<IConnectionPoint> point;
      HRESULT h = iid && container ? container->FindConnectionPoint(*iid, point.put()) : CONNECT_E_NOCONNECTION;
      if (FAILED(h))
        return replyError(call, reportError(h, std::string_view("The object has no event interface " + iidText + ".")));
      // iid can be dereferenced here because a text that is no GUID has already ended in the error
      // reply above. The interface table tells the proxy how to call the sink, whose members the
      // connection point will call directly.
      auto sink = proxyFor(peer, sinkPath, findInterfaceInfo(*iid));
      DWORD cookie = 0;
      h = point->Advise(sink.get(), &cookie);
      if (FAILED(h)) return replyError(call, h);
      auto reply = call.createReply();
      reply << std::uint32_t(cookie);
      reply.send();
    } else if (member == "Describe") {
      // An interface known to this process (an event interface a client wants to serve).
      std::string iidText;
      call >> iidText;
      const auto iid = parseGuid(iidText);
      const InterfaceInfo* info = iid ? findInterfaceInfo(*iid) : nullptr;
      if (!info)
        return replyError(call, reportError(E_NOINTERFACE, std::string_view("No interface " + iidText +
                                                                            " is known to this process.")));
      std::vector<sdbus::Struct<std::string, std::string, std::string>> members;
      for (const auto& m : info->members) members.push_back({busMemberName(m), inSignature(m), outSignature(m)});
      auto reply = call.createReply();
      reply << interfaceName(*info) << members;
      reply.send();
    } else if (member == "Unadvise") {
      std::string iidText;
      std::uint32_t cookie = 0;
      call >> iidText >> cookie;
      const auto iid = parseGuid(iidText);
      auto container = object.query<IConnectionPointContainer>();
      ComPtr<IConnectionPoint> point;
      HRESULT h = iid && container ? container->FindConnectionPoint(*iid, point.put()) : CONNECT_E_NOCONNECTION;
      if (SUCCEEDED(h)) h = point->Unadvise(cookie);
      if (FAILED(h)) return replyError(call, h);
      call.createReply().send();
    }
  } catch (const sdbus::Error& e) { replyError(call, hresultOfBusError(e)); }
}

// Turning it on twice keeps the first registration; turning it off removes the path from the bus.
// Creation requests are queued like other calls, as a factory may call out.
void Channel::serveClassObjects(bool on) {
  if (!on) {
    classObject_.reset();
    return;
  }
  if (classObject_) return;
  classObject_ = sdbus::createObject(*connection_, kClassPath);
  classObject_->registerMethod(kClassInterface, "CreateInstance", "s", "o",
                               [this](sdbus::MethodCall call) { defer([this, call] { serveCreateInstance(call); }); });
  classObject_->finishRegistration();
}

// Asks this process's own class table for the factory and exports the new object with the caller
// as its first holder. The local reference ends with this method, so from then on the export alone
// keeps the object unless something else refers to it.
void Channel::serveCreateInstance(sdbus::MethodCall call) {
  if (stopping_) return replyError(call, reportError(CO_E_SERVER_STOPPING, std::string_view("server stopping")));
  try {
    std::string text;
    call >> text;
    const auto clsid = parseGuid(text);
    if (!clsid) return replyError(call, CO_E_CLASSSTRING);
    ComPtr<IClassFactory> factory;
    HRESULT h = CoGetClassObject(*clsid, CLSCTX_LOCAL_SERVER, nullptr, IClassFactory::iid, factory.putVoid());
    if (FAILED(h)) return replyError(call, h);
    ComPtr<IUnknown> object;
    SetErrorInfo(0, nullptr);
    h = factory->CreateInstance(nullptr, IUnknown::iid, object.putVoid());
    if (FAILED(h)) return replyError(call, h);
    auto reply = call.createReply();
    reply << sdbus::ObjectPath(exportObject(object.get(), call.getSender()));
    reply.send();
  } catch (const sdbus::Error& e) { replyError(call, hresultOfBusError(e)); }
}

// "/" and an empty path stand for the null object. If the peer sends the same path twice, both
// times yield one proxy with two hand-outs counted, which is what its Release must give back for
// the peer's count to reach zero.
ComPtr<IDispatch> Channel::proxyFor(const std::string& peer, const std::string& path, const InterfaceInfo* table,
                                    bool handedOut) {
  if (path.empty() || path == "/") return nullptr;
  // One proxy per remote object; the local count covers the references, the proxy counts
  // the hand-outs its Release gives back.
  if (auto it = proxies_.find({peer, path}); it != proxies_.end()) {
    if (handedOut) it->second->countHandOut();
    return ComPtr<IDispatch>(it->second);
  }
  auto p = makeObject<RemoteObject>(shared_from_this(), peer, path, table);
  if (handedOut) p->countHandOut();
  proxies_[{peer, path}] = p.get();
  return ComPtr<IDispatch>(p.get());
}

// proxies_ holds plain pointers without a reference. A proxy must be forgotten before its memory
// goes, or proxyFor would hand out a dangling pointer.
void Channel::forgetProxy(const std::string& peer, const std::string& path) { proxies_.erase({peer, path}); }

// Sends asynchronously and then runs the thread's wait loop, so inbound calls are served until the
// reply comes. That means other code on this thread can run, and change state, before this
// returns.
HRESULT Channel::call(sdbus::IProxy& proxy, sdbus::MethodCall& call, std::optional<sdbus::MethodReply>& reply) {
  struct Outcome {
    bool done = false;
    std::optional<sdbus::MethodReply> reply;
    std::optional<sdbus::Error> error;
  };
  // Shared with the callback, so the callback never writes into a stack frame that has already
  // returned.
  auto outcome = std::make_shared<Outcome>();
  const DWORD limit = callTimeoutMs;
  // The bus library's own time-out comes later than ours, so that ours is the one that tells;
  // without a scope it has none at all (0 would be the library's default of 25 s).
  const std::uint64_t busLimitUs = limit == INFINITE ? UINT64_MAX : (std::uint64_t(limit) + 1000) * 1000;
  sdbus::PendingAsyncCall pending;
  try {
    pending = proxy.callMethod(
        call,
        [outcome](sdbus::MethodReply& r, const sdbus::Error* e) {
          if (e) outcome->error = *e;
          else outcome->reply = r;
          outcome->done = true;
        },
        busLimitUs);
  } catch (const sdbus::Error& e) { return hresultOfBusError(e); }
  // A call served during the wait may close the thread's channel; this reference keeps it until
  // the wait is over.
  auto keep = shared_from_this();
  modalWait([&] { return outcome->done; }, limit);
  if (!outcome->done) {
    pending.cancel();
    if (limit == INFINITE) return reportError(E_UNEXPECTED, std::string_view("the wait for the reply failed"));
    return reportError(RPC_E_TIMEOUT, std::string_view("the call was not answered in time"));
  }
  if (outcome->error) return hresultOfBusError(*outcome->error);
  reply = std::move(outcome->reply);
  return S_OK;
}

void Channel::callWithoutWaiting(sdbus::IProxy& proxy, sdbus::MethodCall& call, DWORD limitMs, ComPtr<IUnknown> keep,
                                 CallDone done) {
  const std::uint64_t id = nextCall_++;
  // The entry is made before the call is sent, so finishCall finds it however early the answer
  // comes. References into a std::map stay valid when other entries are added or removed.
  CallInFlight& c = inFlight_[id];
  c.keep = std::move(keep);
  c.done = std::move(done);
  c.start = std::chrono::steady_clock::now();
  c.limitMs = limitMs;
  const std::uint64_t busLimitUs = limitMs == INFINITE ? UINT64_MAX : std::uint64_t(limitMs) * 1000;
  // The callback holds the channel only weakly, so a pending reply does not keep a closed channel
  // alive.
  std::weak_ptr<Channel> self = weak_from_this();
  try {
    c.pending = proxy.callMethod(
        call,
        [self, id](sdbus::MethodReply& r, const sdbus::Error* e) {
          auto ch = self.lock();
          if (!ch) return;
          std::optional<sdbus::MethodReply> reply;
          std::optional<sdbus::Error> error;
          if (e) error = *e;
          else reply = r;
          // Not inside the bus library's dispatch: done may call out again.
          ch->deferred_.push_back(
              {[ch = ch.get(), id, reply, error] { ch->finishCall(id, reply, error); }, Deferred::Reply, {}, {}});
        },
        busLimitUs);
  } catch (const sdbus::Error& e) {
    // A failure to send is queued too, so done never runs before callWithoutWaiting has returned.
    defer([this, id, e] { finishCall(id, std::nullopt, e); });
  }
}

void Channel::finishCall(std::uint64_t id, std::optional<sdbus::MethodReply> reply, std::optional<sdbus::Error> error) {
  // Taking the node out first makes done run at most once and keeps the entry alive while done
  // runs, even if that starts or cancels other calls. An id that is no longer there was cancelled,
  // and its queued reply is dropped silently.
  auto node = inFlight_.extract(id);
  if (node.empty()) return;
  CallInFlight& c = node.mapped();
  HRESULT h = S_OK;
  if (error) {
    // The bus library ends a call past its limit as "no reply", as it does for a peer that left.
    const bool late = c.limitMs != INFINITE && std::chrono::steady_clock::now() - c.start >=
                                                  std::chrono::milliseconds(c.limitMs);
    h = late && error->getName() == "org.freedesktop.DBus.Error.NoReply"
            ? reportError(RPC_E_TIMEOUT, std::string_view("the call was not answered in time"))
            : hresultOfBusError(*error);
  }
  c.done(h, reply);
}

// The map is emptied before anything is cancelled, because releasing the kept objects may lead
// back into this channel. The done callbacks of cancelled calls are not run.
void Channel::cancelCalls() {
  auto calls = std::move(inFlight_);
  inFlight_.clear();
  for (auto& [id, c] : calls) c.pending.cancel();
}

}  // namespace zpr::com::bus

namespace zpr::com {

// Scopes nest: the destructor puts back the value found here, so they must end in reverse order on
// the thread that opened them. process() uses one with INFINITE, so that a served call does not
// inherit the limit of the call being waited for.
CallTimeout::CallTimeout(DWORD timeoutMs) : previous_(bus::callTimeoutMs) { bus::callTimeoutMs = timeoutMs; }
CallTimeout::~CallTimeout() { bus::callTimeoutMs = previous_; }

}  // namespace zpr::com
