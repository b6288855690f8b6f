// Class objects registered in this process, activation through the registry, and the
// registry entries of a class.
#include "zpr/com/factory.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <vector>

#include "zpr/com/variant.hpp"
#include "zpr/win32/registry.hpp"

namespace zpr::com {

using namespace zpr::win32;

// Finds, creates and registers COM classes for this process. CoGetClassObject tries the class
// objects registered here first, then a shared library named in the registry, then the activator
// for local servers; CoCreateInstance asks the factory it gets for an instance. Registered
// classes, loaded libraries and the activator share one State under one mutex, which is released
// before a factory, an activator or a library's DllGetClassObject is called. The singleton factory
// makes its object on first use and answers later requests from the same one.
HRESULT SingletonFactory::CreateInstance(IUnknown* outer, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (!instance_) instance_ = create_();
  if (!instance_) return E_OUTOFMEMORY;
  return instance_->QueryInterface(riid, out);
}

HRESULT SingletonFactory::LockServer(bool lock) {
  lock ? lockModule() : unlockModule();
  return S_OK;
}

namespace {

struct Registered {
  DWORD cookie;
  CLSID clsid;
  DWORD context;
  ComPtr<IUnknown> factory;
};

struct Library {
  void* handle;
  DllCanUnloadNowFn canUnload;
};

struct State {
  std::mutex mutex;
  DWORD nextCookie = 1;
  std::vector<Registered> classes;
  // Keyed by the path as it stands in the registry. An entry holds one dlopen reference, given
  // back by CoFreeUnusedLibraries.
  std::map<std::string, Library> libraries;
  LocalActivator activator;
};

State& state() {
  static State s;
  return s;
}

std::string clsidKey(const CLSID& clsid) { return "CLSID\\" + toString(clsid); }

HRESULT inprocClassObject(const CLSID& clsid, REFIID riid, void** out) {
  std::string path;
  // This code also tells CoGetClassObject that it may go on to a local server; other failures end
  // the search there.
  if (!regReadString(HKEY_CLASSES_ROOT, clsidKey(clsid) + "\\InprocServer32", "", path) || path.empty())
    return REGDB_E_CLASSNOTREG;
  State& s = state();
  DllGetClassObjectFn get = nullptr;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.libraries.find(path);
    if (it == s.libraries.end()) {
      void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) return CO_E_SERVER_EXEC_FAILURE;
      // A library without DllCanUnloadNow gets a null pointer here and is then never unloaded by
      // CoFreeUnusedLibraries.
      it =
          s.libraries.emplace(path, Library{h, reinterpret_cast<DllCanUnloadNowFn>(dlsym(h, "DllCanUnloadNow"))}).first;
    }
    get = reinterpret_cast<DllGetClassObjectFn>(dlsym(it->second.handle, "DllGetClassObject"));
  }
  if (!get) return CO_E_SERVER_EXEC_FAILURE;
  // Called after the lock has ended: the library may itself call CoRegisterClassObject, which
  // would block on the same mutex.
  return get(&clsid, &riid, out);
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD, DWORD* cookie) {
  if (!factory || !cookie) return E_INVALIDARG;
  State& s = state();
  std::lock_guard lock(s.mutex);
  *cookie = s.nextCookie++;
  s.classes.push_back({*cookie, clsid, context, ComPtr<IUnknown>(factory)});
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  // Declared before the lock so that it is destroyed after it: the last release may run foreign
  // code, which must not find the mutex held.
  ComPtr<IUnknown> dropped;
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (auto it = s.classes.begin(); it != s.classes.end(); ++it)
    if (it->cookie == cookie) {
      dropped = std::move(it->factory);
      s.classes.erase(it);
      return S_OK;
    }
  return E_INVALIDARG;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  State& s = state();
  ComPtr<IUnknown> local;
  LocalActivator activator;
  {
    std::lock_guard lock(s.mutex);
    // There is no break, so the latest matching registration wins. The context matches when it
    // shares at least one bit with the requested one.
    for (const auto& r : s.classes)
      if (r.clsid == clsid && (r.context & context)) local = r.factory;
    activator = s.activator;
  }
  if (local) return local->QueryInterface(riid, out);
  HRESULT result = REGDB_E_CLASSNOTREG;
  if (context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) {
    result = inprocClassObject(clsid, riid, out);
    // Only a class without a library entry falls through; a library that exists but fails to load
    // or refuses the request ends the search with its error.
    if (SUCCEEDED(result) || result != REGDB_E_CLASSNOTREG) return result;
  }
  // The activator is given the ProgID as well, so a class without that key cannot be started this
  // way.
  if ((context & CLSCTX_LOCAL_SERVER) && activator) {
    std::string progId;
    if (!regReadString(HKEY_CLASSES_ROOT, clsidKey(clsid) + "\\ProgID", "", progId)) return REGDB_E_CLASSNOTREG;
    return activator(clsid, progId, riid, out);
  }
  return result;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComPtr<IClassFactory> factory;
  const HRESULT h = CoGetClassObject(clsid, context, nullptr, IClassFactory::iid, factory.putVoid());
  if (FAILED(h)) return h;
  return factory->CreateInstance(outer, riid, out);
}

HRESULT CLSIDFromString(const char16_t* text, CLSID* clsid) {
  if (!text || !clsid) return E_INVALIDARG;
  const auto g = parseGuid(utf8FromUtf16(text));
  if (!g) return CO_E_CLASSSTRING;
  *clsid = *g;
  return S_OK;
}

HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  std::string text;
  if (!regReadString(HKEY_CLASSES_ROOT, utf8FromUtf16(progId) + "\\CLSID", "", text)) return CO_E_CLASSSTRING;
  const auto g = parseGuid(text);
  if (!g) return CO_E_CLASSSTRING;
  *clsid = *g;
  return S_OK;
}

// An empty activator turns the local server step of CoGetClassObject off.
void setLocalActivator(LocalActivator activator) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.activator = std::move(activator);
}

// Writes both directions, class to ProgID and ProgID to class; CLSIDFromProgID depends on the
// second. Empty fields are skipped. The first failed write stops the rest, and keys written before
// it stay.
HRESULT registerClass(const ClassRegistration& reg, bool perUser) {
  const HKEY root = perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  const std::string base = "Software\\Classes\\";
  const std::string key = base + clsidKey(reg.clsid);
  LONG rc = regWriteString(root, key, "", reg.description);
  if (rc == ERROR_SUCCESS && !reg.progId.empty()) rc = regWriteString(root, key + "\\ProgID", "", reg.progId);
  if (rc == ERROR_SUCCESS && !reg.localServer.empty())
    rc = regWriteString(root, key + "\\LocalServer32", "", reg.localServer);
  if (rc == ERROR_SUCCESS && !reg.inprocServer.empty()) {
    rc = regWriteString(root, key + "\\InprocServer32", "", reg.inprocServer);
    if (rc == ERROR_SUCCESS) rc = regWriteString(root, key + "\\InprocServer32", "ThreadingModel", reg.threadingModel);
  }
  if (rc == ERROR_SUCCESS && !reg.progId.empty()) {
    rc = regWriteString(root, base + reg.progId, "", reg.description);
    if (rc == ERROR_SUCCESS) rc = regWriteString(root, base + reg.progId + "\\CLSID", "", toString(reg.clsid));
  }
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(rc));
}

HRESULT unregisterClass(const CLSID& clsid, const std::string& progId, bool perUser) {
  const HKEY root = perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  const std::string base = "Software\\Classes\\";
  RegDeleteTree(root, (base + clsidKey(clsid)).c_str());
  // The check is essential: with an empty progId the path would be the Software\Classes key
  // itself, and the whole tree would be deleted.
  if (!progId.empty()) RegDeleteTree(root, (base + progId).c_str());
  return S_OK;
}

// DllCanUnloadNow runs with the mutex held, so it must not call back into functions here that lock
// it.
void CoFreeUnusedLibraries() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (auto it = s.libraries.begin(); it != s.libraries.end();) {
    if (it->second.canUnload && it->second.canUnload() == S_OK) {
      dlclose(it->second.handle);
      it = s.libraries.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zpr::com
