// Objects across processes, on the D-Bus session bus.
//
// Each thread that calls or serves remote objects has its own bus connection, served by
// the thread's waits (MsgWaitForMultipleObjects, modalWait). An object leaving its process
// is an object path on its server's connection with one bus interface per metadata table it
// answers ("org.zephrun." + the table's name; methods by their names, properties as
// get_<Name> and put_<Name>), plus the object interface "org.zephrun.Com" (Release, AddRef,
// Invoke, GetTypeInfoCount, Interfaces, Advise, Unadvise, Describe). The server holds one reference per
// client and object, dropped on the client's Release or when the bus reports the client
// gone; calls to a departed client fail with RPC_E_SERVER_UNAVAILABLE at once.
//
// Values: a VARIANT is a bus variant (VT_EMPTY the signature "", VT_NULL the signature "v",
// VT_ERROR the struct (i), an interface an object path, "/" for null); a SAFEARRAY is an
// array (its lower bound is not carried: arrays arrive 0-based). A failure is the bus error
// "org.zephrun.Com.Error.HR_XXXXXXXX" whose text is the source, a line feed and the
// description.
//
// Activation: a local server's single instance is the well-known name busNameForProgId
// (ProgID); its class objects are at "/ClassObject" (CreateInstance(s clsid) -> o). The bus
// starts the server from a service file with "-Embedding".
#pragma once

#include <cstdint>
#include <functional>
#include <vector>
#include <string>

#include "zpr/com/apartment.hpp"
#include "zpr/com/factory.hpp"

namespace zpr::com {

constexpr HRESULT CO_E_SERVER_STOPPING = hr(0x80080008);
constexpr HRESULT RPC_E_TIMEOUT = hr(0x8001011F);

// While it lives, calls this thread makes to other processes give up after timeoutMs with
// RPC_E_TIMEOUT; a reply that comes later is dropped. Scopes nest (the innermost holds);
// without one a call waits for its reply or for the bus to report the peer gone.
class CallTimeout {
 public:
  explicit CallTimeout(DWORD timeoutMs);
  ~CallTimeout();
  CallTimeout(const CallTimeout&) = delete;
  CallTimeout& operator=(const CallTimeout&) = delete;

 private:
  DWORD previous_;
};

// Invoke(id, IID_NULL, 1024, DISPATCH_METHOD) with the arguments in declaration order, without
// waiting for the answer: done runs on the calling thread from one of its later waits with the
// outcome and the result (before the return for an object of this process, which answers at
// once). Calls made this way to one remote object leave in the order they are made. timeoutMs
// bounds the wait for the answer (INFINITE: none); its end gives RPC_E_TIMEOUT.
using InvokeDone = std::function<void(HRESULT, const VARIANT& result)>;
void invokeWithoutWaiting(IDispatch* target, DISPID id, std::vector<Variant> args, DWORD timeoutMs, InvokeDone done);

// Inside a method this thread serves for another process: whether object is one of that
// process's objects (a proxy of it).
bool isCallersObject(IUnknown* object);

// "org.zephrun.Com.Server." + the ProgID's elements; an element that starts with a digit
// gets a leading '_', characters outside [A-Za-z0-9_] become '_'.
std::string busNameForProgId(const std::string& progId);
std::string busErrorName(HRESULT code);

// Makes CoGetClassObject/CoCreateInstance reach local servers over the bus (idempotent).
void enableBusActivation();

// Drops every client's reference to the object and its bus path: clients' later calls give
// RPC_E_DISCONNECTED.
HRESULT CoDisconnectObject(IUnknown* object, DWORD reserved);

// Closes the calling thread's bus connection (its exported objects go with it).
void closeThreadBus();

// The serving side of a local server on the calling thread: the class objects registered
// for CLSCTX_LOCAL_SERVER are answered at "/ClassObject" and the well-known name is taken.
class LocalServer {
 public:
  explicit LocalServer(std::string progId);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  // False when another process holds the name (the caller should leave).
  bool start();
  // Gives up the name first, so that new activations start a fresh server; requests that
  // still reach this one are answered with CO_E_SERVER_STOPPING, which clients retry.
  void stop();
  const std::string& busName() const { return busName_; }

 private:
  std::string progId_;
  std::string busName_;
  bool started_ = false;
};

// A rendezvous by name between two processes: the object is answered under the well-known
// name busName (taken on the calling thread's connection) until it is withdrawn.
// E_ACCESSDENIED when another connection holds the name.
HRESULT publishObject(const std::string& busName, IUnknown* object);
void withdrawObject(const std::string& busName);
// The object another process published under busName; RPC_E_SERVER_UNAVAILABLE (or the
// failure of the first call) when nobody answers there.
HRESULT lookupPublishedObject(const std::string& busName, IDispatch** out);
// Inside a method this thread serves for another process: that process's id; 0 otherwise.
std::uint32_t callerProcessId();

// RegServer/UnregServer: the class entries in the registry and the bus service file (in
// ZPR_DBUS_SERVICE_DIR, else $XDG_DATA_HOME/dbus-1/services) that starts the server with
// "-Embedding".
HRESULT registerLocalServer(const ClassRegistration& reg, bool perUser = false);
HRESULT unregisterLocalServer(const CLSID& clsid, const std::string& progId, bool perUser = false);

}  // namespace zpr::com
