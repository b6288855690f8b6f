/*
 * Builds the one server object that clients share and answers their calls on it. The class factory
 * creates it at the first request, lets FinalConstruct bring up the interpreter, the tray icon and
 * the board collection, and hands out interfaces of that same object until it is released. Byte
 * stream conversions pass through to the interpreter and are refused when there is none. A
 * shutdown command travels from the tray icon's message through the callbacks set in the
 * constructor to the quit handler, which must have been registered by then to have an effect.
 */
#include "ServerObject.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "BcgFileManager.hpp"
#include "ErrorModuleAdapter.hpp"
#include "ServerModule.hpp"

namespace zpr::manager {

using com::E_NOTIMPL;
using com::E_POINTER;
using com::S_OK;

const com::InterfaceInfo& IRTZephrunManagerServer::info() {
  using I = IRTZephrunManagerServer;
  static const com::InterfaceInfo table{I::iid,
                                        "IRTZephrunManagerServer",
                                        {
                                            com::member<&I::GetBoard>(1, "GetBoard"),
                                            com::propget<&I::get_BCGServiceProvider>(2, "BCGServiceProvider"),
                                            com::propget<&I::get_Version>(3, "Version"),
                                            com::member<&I::Reserved>(4, "Reserved"),
                                            com::propget<&I::get_PythonToolsPath>(5, "PythonToolsPath"),
                                            com::member<&I::EncodeToByteStream>(6, "EncodeToByteStream"),
                                            com::member<&I::DecodeFromByteStream>(7, "DecodeFromByteStream"),
                                        }};
  return table;
}

namespace {
// A plain pointer that holds no reference, so it does not keep the server alive.
VtCZephrunManager* g_server = nullptr;
std::mutex g_quitMutex;
std::function<void()> g_quit;
}  // namespace

VtCZephrunManager* currentServerObject() { return g_server; }

void setQuitHandler(std::function<void()> quit) {
  std::lock_guard lock(g_quitMutex);
  g_quit = std::move(quit);
}

void postQuit() {
  std::lock_guard lock(g_quitMutex);
  // Runs with g_quitMutex held, so the handler cannot be replaced halfway through. The handler
  // must not call setQuitHandler or postQuit itself, because the mutex is not recursive.
  if (g_quit) g_quit();
}

HRESULT ShellIconHelper::SetVisible(bool on) {
  visible_ = on;
  return S_OK;
}

void ShellIconHelper::onIconMessage(unsigned lParam) {
  if (lParam != kWmRButtonUp) return;
  // Without a chooser the command is 0, which matches no menu entry.
  const unsigned command = chooseCommand ? chooseCommand() : 0;
  if (command == kForceShutdown && onForceShutdown) onForceShutdown();
}

VtCZephrunManager::VtCZephrunManager() : platformManager_(GetPythonToolsPath() + "/platformmanager") {
  g_server = this;
  tray_.chooseCommand = [] {
    const char* c = std::getenv("ZPR_TRAY_COMMAND");
    // Text without leading digits converts to 0, the same as an unset variable; "32772" selects
    // kForceShutdown.
    return c ? unsigned(std::strtoul(c, nullptr, 10)) : 0u;
  };
  tray_.onForceShutdown = [] {
    ZPRSubmitWarning(101);
    postQuit();
  };
}

VtCZephrunManager::~VtCZephrunManager() {
  // Cleared by hand to fix the order: left to the members' own destruction, which runs in reverse
  // of declaration, the interpreter would go before the boards.
  boards_ = nullptr;
  interpreter_.reset();
  tray_.SetVisible(false);
  // The test keeps the registration of another server object constructed since.
  if (g_server == this) g_server = nullptr;
}

void VtCZephrunManager::CreateInterpreter() {
  // Test hook: ZPR_MANAGER_PYTHON_FAULT "create" or "initialize" makes that step fail.
  const char* fault = std::getenv("ZPR_MANAGER_PYTHON_FAULT");
  const bool failCreate = fault && !std::strcmp(fault, "create");
  const bool failInitialize = fault && !std::strcmp(fault, "initialize");
  // With nothrow, a failed allocation leaves the pointer null and takes the same path to error 132
  // as the "create" fault.
  if (!failCreate)
    interpreter_.reset(new (std::nothrow)
                           VtCZPRPythonInterpreter(L"ZephrunManagerServer", L"Zephrun Manager Server Interpreter"));
  if (!interpreter_) {
    ZPRCreateError(132);
    return;
  }
  // A failed start drops the interpreter again, so after this method a non-null interpreter_ means
  // an initialised one. The conversions rely on that and test only the pointer.
  if (failInitialize || !interpreter_->Initialize(VtEPythonMainInterpreter, 0) || !interpreter_->IsInitialized()) {
    interpreter_.reset();
    ZPRCreateError(133);
  }
}

HRESULT VtCZephrunManager::FinalConstruct() {
  if (loggingEnabled()) ZPRSubmitInfo(14);
  if (dataStreamDebugging()) ZPRSubmitInfo(134);
  // The server runs on without its interpreter; the pickle conversions then answer E_POINTER.
  CreateInterpreter();
  tray_.SetTooltipText(std::string(kServerCaption) + "1.8");
  tray_.SetIcon(201);
  tray_.SetVisible(true);
  boards_ = com::makeObject<VtCBoards>();
  return S_OK;
}

HRESULT VtCZephrunManager::get_BCGServiceProvider(IDispatch** provider) {
  if (!provider) return E_POINTER;
  *provider = nullptr;
  com::ComPtr<VtCBCGServiceProvider> service;
  try {
    service = com::makeObject<VtCBCGServiceProvider>();
  } catch (const std::bad_alloc&) { return com::E_OUTOFMEMORY; }
  // Each call makes a new provider. QueryInterface takes the client's reference; the local one is
  // dropped on return.
  return service->QueryInterface(IRTBCGServiceProvider::iid, reinterpret_cast<void**>(provider));
}

HRESULT VtCZephrunManager::get_Version(BSTR* version) {
  if (!version) return E_POINTER;
  *version = com::bstrFromUtf8(kVersion);
  return S_OK;
}

HRESULT VtCZephrunManager::Reserved(const VARIANT&, const VARIANT&) { return E_NOTIMPL; }

HRESULT VtCZephrunManager::get_PythonToolsPath(BSTR* path) {
  if (!path) return E_POINTER;
  *path = com::bstrFromUtf8(GetPythonToolsPath());
  return S_OK;
}

namespace {
// The code is the one a null argument gets; the error text tells the two cases apart.
HRESULT noInterpreter() {
  return com::reportError(E_POINTER, std::string_view("The server's Python interpreter is not available."));
}
}  // namespace

HRESULT VtCZephrunManager::EncodeToByteStream(const VARIANT& value, SAFEARRAY** bytes) {
  if (!bytes) return E_POINTER;
  if (!interpreter_) return noInterpreter();
  *bytes = nullptr;
  return interpreter_->EncodeToByteStream(value, bytes);
}

HRESULT VtCZephrunManager::DecodeFromByteStream(SAFEARRAY* bytes, VARIANT* value) {
  if (!bytes || !value) return E_POINTER;
  if (!interpreter_) return noInterpreter();
  return interpreter_->DecodeFromByteStream(bytes, value);
}

HRESULT VtCZephrunManager::InterfaceSupportsErrorInfo(com::REFIID riid) {
  return riid == IRTZephrunManagerServer::iid ? S_OK : com::S_FALSE;
}

HRESULT ServerClassFactory::CreateInstance(com::IUnknown* outer, com::REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return com::CLASS_E_NOAGGREGATION;
  com::ComPtr<com::IUnknown> object;
  {
    // Held through the whole construction, so two first requests arriving together still produce
    // one object.
    std::lock_guard lock(mutex_);
    if (!object_) {
      // A failure is not recorded: the next request tries again.
      auto server = com::makeObject<VtCZephrunManager>();
      const HRESULT hr = server->FinalConstruct();
      if (com::FAILED(hr)) return hr;
      // Stored only after FinalConstruct has succeeded, so a half-built server is not handed out.
      object_ = com::ComPtr<com::IUnknown>(server->identity());
    }
    // The copy holds a reference of its own, so QueryInterface can run outside the lock even if
    // releaseObject empties object_ meanwhile.
    object = object_;
  }
  return object->QueryInterface(riid, out);
}

HRESULT ServerClassFactory::LockServer(bool lock) {
  lock ? com::lockModule() : com::unlockModule();
  return S_OK;
}

void ServerClassFactory::releaseObject() {
  // Declared before the lock and therefore destroyed after it: if this was the last reference, the
  // server's destructor runs with the mutex already free.
  com::ComPtr<com::IUnknown> gone;
  std::lock_guard lock(mutex_);
  gone = std::move(object_);
}

}  // namespace zpr::manager
