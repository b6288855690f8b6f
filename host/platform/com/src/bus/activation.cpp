// Local servers on the bus: names, the serving side, activation with retry, service files.
#include <cctype>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "proxy.hpp"
#include "zpr/com/bus.hpp"

namespace zpr::com {

using bus::Channel;

// Connects COM activation to the session bus. A ProgID is turned into a well-known bus name, which
// LocalServer owns while it serves, the client's class factory calls, and the service file maps to
// an executable for the bus to start. Single objects can also be published under a bus name, at a
// path both sides derive from that name. The work goes through the current thread's Channel, and
// most entry points return early when there is none.
std::string busNameForProgId(const std::string& progId) {
  std::string name = "org.zephrun.Com.Server";
  std::string element;
  auto flush = [&] {
    if (element.empty()) return;
    // A bus name element may not start with a digit: "Shop.Order.1" ends in "Shop.Order._1". Empty
    // elements are skipped above, so "A..B" gives "A.B".
    if (element[0] >= '0' && element[0] <= '9') element = std::string("_") + element;
    name += "." + element;
    element.clear();
  };
  for (char c : progId) {
    if (c == '.') {
      flush();
    } else {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      element += ok ? c : '_';
    }
  }
  flush();
  return name;
}

std::string busErrorName(HRESULT code) {
  char buf[48];
  // The code is printed unsigned and zero-padded, so 0x80004005 ends in HR_80004005.
  std::snprintf(buf, sizeof buf, "org.zephrun.Com.Error.HR_%08X", std::uint32_t(code));
  return buf;
}

HRESULT CoDisconnectObject(IUnknown* object, DWORD) {
  auto ch = Channel::current();
  return ch ? ch->disconnect(object) : S_OK;
}

void closeThreadBus() { Channel::closeCurrent(); }

namespace {

// The class object of a local server, as its clients hold it: each CreateInstance asks the
// server's well-known name, so a server that is stopping is replaced by a fresh one.
class BusClassFactory final : public Object<BusClassFactory, IClassFactory> {
 public:
  BusClassFactory(const CLSID& clsid, std::string busName) : clsid_(clsid), busName_(std::move(busName)) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto ch = Channel::current();
    if (!ch) return reportError(CO_E_SERVER_EXEC_FAILURE, std::string_view("no session bus"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    HRESULT h = E_FAIL;
    // A server that gave up its name or stops between our call and its answer is retried:
    // the bus then starts (or has started) the next instance.
    while (true) {
      auto proxy = sdbus::createProxy(ch->connection(), busName_, bus::kClassPath);
      auto call = proxy->createMethodCall(bus::kClassInterface, "CreateInstance");
      call << toString(clsid_);
      std::optional<sdbus::MethodReply> reply;
      h = ch->call(*proxy, call, reply);
      if (SUCCEEDED(h)) {
        sdbus::ObjectPath path;
        *reply >> path;
        // Bound to the connection that answered, not to the well-known name, which a later server
        // instance may own.
        auto object = ch->proxyFor(reply->getSender(), path);
        if (!object) return E_UNEXPECTED;
        return object->QueryInterface(riid, out);
      }
      // Only codes that say the server went away are retried; any other failure goes straight to
      // the caller.
      const bool retry = h == CO_E_SERVER_STOPPING || h == RPC_E_SERVER_UNAVAILABLE || h == RPC_E_DISCONNECTED;
      // Checked after a failed attempt, so at least one call is made, and a slow last one can end
      // past the 30 seconds.
      if (!retry || std::chrono::steady_clock::now() > deadline) return h;
      // Clears what a failed attempt may have left, so that a later success does not return with a
      // stale error object.
      SetErrorInfo(0, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  HRESULT LockServer(bool) override { return S_OK; }

 private:
  CLSID clsid_;
  std::string busName_;
};

// The override variable is used as it stands, while XDG_DATA_HOME=/data gives
// /data/dbus-1/services. A variable set to empty counts as unset.
std::filesystem::path serviceDirectory() {
  if (const char* d = std::getenv("ZPR_DBUS_SERVICE_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::filesystem::path(x) / "dbus-1/services";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".local/share/dbus-1/services";
}

}  // namespace

void enableBusActivation() {
  // Nothing is started here: the bus is first contacted when the factory's CreateInstance is
  // called.
  setLocalActivator([](REFCLSID clsid, const std::string& progId, REFIID riid, void** out) -> HRESULT {
    return makeObject<BusClassFactory>(clsid, busNameForProgId(progId))->QueryInterface(riid, out);
  });
}

// The name is computed from the member because the parameter has been moved from, so progId_ must
// be declared before busName_.
LocalServer::LocalServer(std::string progId) : progId_(std::move(progId)), busName_(busNameForProgId(progId_)) {}

LocalServer::~LocalServer() { stop(); }

bool LocalServer::start() {
  auto ch = Channel::current();
  if (!ch) return false;
  // Undoes the mark of an earlier stop(), so the same server can be started again.
  ch->setStopping(false);
  ch->serveClassObjects(true);  // answered before the name is owned: a call may come at once
  try {
    ch->connection().requestName(busName_);
  } catch (const sdbus::Error&) {
    // Without the name the server is not started, so class objects are withdrawn again and
    // started_ stays false.
    ch->serveClassObjects(false);
    return false;
  }
  started_ = true;
  return true;
}

void LocalServer::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!started_) return;
  started_ = false;
  auto ch = Channel::current();
  if (!ch) return;
  // Marked before the name is released, so the channel already counts as stopping when the name
  // becomes free.
  ch->setStopping(true);
  try {
    ch->connection().releaseName(busName_);
  } catch (const sdbus::Error&) {}
}

namespace {
std::string publishedPath(const std::string& busName) {
  std::string path = "/Published/";
  // Object paths allow only letters, digits and underscores: "org.x.Y" becomes
  // "/Published/org_x_Y". The cast keeps negative char values away from isalnum.
  for (char c : busName) path += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return path;
}
}  // namespace

HRESULT publishObject(const std::string& busName, IUnknown* object) {
  auto ch = Channel::current();
  if (!ch) return RPC_E_SERVER_UNAVAILABLE;
  if (!object) return E_POINTER;
  const std::string path = publishedPath(busName);
  // Readers work out the path from the bus name alone, so an export that lands on another path is
  // refused.
  if (ch->exportObject(object, "publish:" + busName, path) != path) return E_INVALIDARG;
  try {
    // Requested after the export, so whoever sees the name finds the object already there.
    ch->connection().requestName(busName);
  } catch (const sdbus::Error&) {
    // Undoes the export with the same holder key; withdrawObject has to use that key as well.
    ch->dropHolder(path, "publish:" + busName);
    return E_ACCESSDENIED;
  }
  return S_OK;
}

void withdrawObject(const std::string& busName) {
  auto ch = Channel::current();
  if (!ch) return;
  try {
    // The name goes first and the object second, the reverse of publishing; a failed release does
    // not stop the holder from being dropped.
    ch->connection().releaseName(busName);
  } catch (const sdbus::Error&) {}
  ch->dropHolder(publishedPath(busName), "publish:" + busName);
}

HRESULT lookupPublishedObject(const std::string& busName, IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto ch = Channel::current();
  if (!ch) return RPC_E_SERVER_UNAVAILABLE;
  // The publisher's own connection, not the name it withdraws later: objects passed in calls
  // to it are held by that connection, and go when it ends.
  std::string owner;
  {
    auto bus = sdbus::createProxy(ch->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
    auto call = bus->createMethodCall("org.freedesktop.DBus", "GetNameOwner");
    call << busName;
    std::optional<sdbus::MethodReply> reply;
    if (FAILED(ch->call(*bus, call, reply))) return RPC_E_SERVER_UNAVAILABLE;
    try {
      *reply >> owner;
    } catch (const sdbus::Error&) { return RPC_E_SERVER_UNAVAILABLE; }
  }
  // Not a hand-out: the publisher holds the object, not the readers.
  ComPtr<IDispatch> object = ch->proxyFor(owner, publishedPath(busName), nullptr, false);
  if (!object) return RPC_E_SERVER_UNAVAILABLE;
  std::uint32_t n = 0;
  // The count is not used; the call is a round trip that makes a missing object fail here and not
  // at the caller's first use.
  const HRESULT h = object->GetTypeInfoCount(&n);  // is anybody there?
  if (FAILED(h)) return h;
  *out = object.detach();
  return S_OK;
}

std::uint32_t callerProcessId() {
  const std::string& caller = Channel::currentCaller();
  auto ch = Channel::current();
  // An empty caller means there is no bus call to ask about. Zero stands for every failure, so it
  // is never a usable process id.
  if (caller.empty() || !ch) return 0;
  auto proxy = sdbus::createProxy(ch->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
  auto call = proxy->createMethodCall("org.freedesktop.DBus", "GetConnectionUnixProcessID");
  // The bus itself is asked, so the answer does not depend on what the caller says.
  call << caller;
  std::optional<sdbus::MethodReply> reply;
  if (FAILED(ch->call(*proxy, call, reply))) return 0;
  std::uint32_t pid = 0;
  try {
    *reply >> pid;
  } catch (const sdbus::Error&) { return 0; }
  return pid;
}

HRESULT registerLocalServer(const ClassRegistration& reg, bool perUser) {
  HRESULT h = registerClass(reg, perUser);
  if (FAILED(h)) return h;
  std::error_code ec;
  const auto dir = serviceDirectory();
  std::filesystem::create_directories(dir, ec);
  const std::string name = busNameForProgId(reg.progId);
  const auto file = dir / (name + ".service");
  // Written beside the target and then renamed over it, so the bus does not read a half-written
  // service file.
  const auto tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    // The bus splits Exec like a shell; the path is quoted so that spaces survive.
    out << "[D-BUS Service]\nName=" << name << "\nExec=\"" << reg.localServer << "\" -Embedding\n";
    if (!out) return HRESULT_FROM_WIN32(1013);
  }
  std::filesystem::rename(tmp, file, ec);
  return ec ? HRESULT_FROM_WIN32(1013) : S_OK;
}

HRESULT unregisterLocalServer(const CLSID& clsid, const std::string& progId, bool perUser) {
  // Results are ignored here and below, so removing a server that was not registered also gives
  // S_OK.
  unregisterClass(clsid, progId, perUser);
  std::error_code ec;
  std::filesystem::remove(serviceDirectory() / (busNameForProgId(progId) + ".service"), ec);
  return S_OK;
}

}  // namespace zpr::com
