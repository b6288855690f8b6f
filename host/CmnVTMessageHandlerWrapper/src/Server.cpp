// The in-process server: class object, unload check and the registry entries of the class.
#include <dlfcn.h>

#include <atomic>

#include "CmnVTCComMsgHandlerWrapper.hpp"
#include "Server.hpp"
#include "zpr/win32/registry.hpp"

namespace zpr::msghandlerwrapper {

namespace server {
namespace {
// One count for wrapper objects, factories and LockServer locks. It is atomic because those may
// come and go on different threads.
std::atomic<long> g_locks{0};
}
void objectCreated() { ++g_locks; }
void objectDestroyed() { --g_locks; }
}  // namespace server

namespace {

using namespace zpr::win32;

constexpr com::GUID APPID_MessageHandlerWrapper2 = com::guid("{1D4C8E2A-6B73-4F09-8A5E-3C2F7B9D0E14}");
constexpr const char* kDescription = "ComMsgHandlerWrapper Class";

// The class's table for late binding and the bus, for as long as the library is loaded.
const com::InterfaceTables kTables{&IComMsgHandlerWrapper::info()};

// The factory counts itself, so the library stays loaded while a client holds a factory and has
// not yet created an object.
class Factory final : public com::Object<Factory, com::IClassFactory> {
 public:
  Factory() { server::objectCreated(); }
  ~Factory() override { server::objectDestroyed(); }
  // The outer unknown is passed through for aggregation. An aggregating caller must ask for
  // IUnknown; the tests expect CLASS_E_NOAGGREGATION for another interface.
  HRESULT CreateInstance(com::IUnknown* outer, com::REFIID riid, void** out) override {
    return com::createInstance<CmnVTCComMsgHandlerWrapper>(outer, riid, out);
  }
  // Locks use the same count as objects, so each lock needs its matching unlock before the library
  // may unload.
  HRESULT LockServer(bool lock) override {
    lock ? server::objectCreated() : server::objectDestroyed();
    return com::S_OK;
  }
};

// Asks the dynamic loader which library contains this very function, which gives the path of this
// library and not of the host program. An empty string means the lookup failed.
std::string libraryPath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&libraryPath), &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

const std::string kClasses = "Software\\Classes\\";

std::string clsidKey() { return kClasses + "CLSID\\" + com::toString(CLSID_ComMsgHandlerWrapper); }

}  // namespace

}  // namespace zpr::msghandlerwrapper

using namespace zpr::msghandlerwrapper;
namespace com = zpr::com;

extern "C" __attribute__((visibility("default"))) com::HRESULT DllGetClassObject(const com::CLSID* clsid,
                                                                                  const com::IID* riid, void** out) {
  // All three pointers are checked before the output is cleared, since clearing it writes through
  // one of them.
  if (!clsid || !riid || !out) return com::E_POINTER;
  *out = nullptr;
  if (*clsid != CLSID_ComMsgHandlerWrapper) return com::CLASS_E_CLASSNOTAVAILABLE;
  // The client's reference comes from QueryInterface. If the interface is not supported, the new
  // factory goes away with the temporary pointer and its count with it.
  return com::makeObject<Factory>()->QueryInterface(*riid, out);
}

// S_OK means that no object, factory or lock is left at this moment.
extern "C" __attribute__((visibility("default"))) com::HRESULT DllCanUnloadNow() {
  return server::g_locks.load() == 0 ? com::S_OK : com::S_FALSE;
}

extern "C" __attribute__((visibility("default"))) com::HRESULT DllRegisterServer() {
  using namespace zpr::win32;
  const HKEY root = HKEY_LOCAL_MACHINE;
  const std::string path = libraryPath();
  // Checked before the first write, so a failed path lookup leaves the registry untouched.
  if (path.empty()) return com::E_FAIL;
  const std::string clsid = com::toString(CLSID_ComMsgHandlerWrapper);
  const std::string appId = com::toString(APPID_MessageHandlerWrapper2);
  const std::string libId = com::toString(LIBID_MessageHandlerWrapperLib2);
  struct Entry {
    // The keys form a web: the ProgIDs lead to the CLSID, which leads back to them and on to the
    // library path, AppID and type library. A new top-level key also needs a place in
    // DllUnregisterServer.
    std::string key, name, value;
  } entries[] = {
      {clsidKey(), "", kDescription},
      {clsidKey(), "AppID", appId},
      {clsidKey() + "\\ProgID", "", kProgId},
      {clsidKey() + "\\VersionIndependentProgID", "", kVersionIndependentProgId},
      {clsidKey() + "\\Programmable", "", ""},
      {clsidKey() + "\\InprocServer32", "", path},
      {clsidKey() + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {clsidKey() + "\\TypeLib", "", libId},
      {kClasses + kProgId, "", kDescription},
      {kClasses + kProgId + "\\CLSID", "", clsid},
      {kClasses + kVersionIndependentProgId, "", kDescription},
      {kClasses + kVersionIndependentProgId + "\\CLSID", "", clsid},
      {kClasses + kVersionIndependentProgId + "\\CurVer", "", kProgId},
      {kClasses + "AppID\\" + appId, "", "MessageHandlerWrapper2"},
      {kClasses + "AppID\\MessageHandlerWrapper.DLL", "AppID", appId},
      {kClasses + "TypeLib\\" + libId + "\\1.0", "", "MessageHandlerWrapper 2.0 Type Library"},
      {kClasses + "TypeLib\\" + libId + "\\1.0\\0\\linux64", "", path},
  };
  // Stops at the first write that fails and returns its error; entries written before it remain.
  for (const auto& e : entries) {
    const LONG rc = regWriteString(root, e.key, e.name, e.value);
    if (rc != ERROR_SUCCESS) return com::HRESULT_FROM_WIN32(DWORD(rc));
  }
  return com::S_OK;
}

extern "C" __attribute__((visibility("default"))) com::HRESULT DllUnregisterServer() {
  using namespace zpr::win32;
  const HKEY root = HKEY_LOCAL_MACHINE;
  // Names just the top of each tree, because RegDeleteTree takes the subkeys along. Results are
  // not examined, so a key that is already gone does not matter and the call can be repeated.
  for (const std::string& key :
       {clsidKey(), kClasses + kProgId, kClasses + kVersionIndependentProgId,
        kClasses + "AppID\\" + com::toString(APPID_MessageHandlerWrapper2), kClasses + "AppID\\MessageHandlerWrapper.DLL",
        kClasses + "TypeLib\\" + com::toString(LIBID_MessageHandlerWrapperLib2)})
    RegDeleteTree(root, key.c_str());
  return com::S_OK;
}
