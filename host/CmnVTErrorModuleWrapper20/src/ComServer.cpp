// The library as an in-process server: class objects for the two classes, the unload check
// and the registry entries of both.
#include <dlfcn.h>

#include <atomic>

#include "MessageModuleClasses.hpp"
#include "ModuleCalls.hpp"
#include "zpr/com/factory.hpp"
#include "zpr/win32/registry.hpp"

namespace zpr::errmod {

namespace {
// Serves the two COM classes from this library and writes or removes their registry entries. A
// client's request enters at DllGetClassObject, which hands out a factory whose flag selects the
// class that CreateInstance builds. One counter, shared by objects and server locks, decides
// whether the library may be unloaded. Registration and removal walk the same class table, so a
// class added there is covered by both, while DllGetClassObject and the factory must be extended
// by hand.
std::atomic<long> g_locks{0};
}
// Atomic because objects may come and go on several threads. Each call needs exactly one
// serverObjectDestroyed() to match, or the count never returns to 0.
void serverObjectCreated() { ++g_locks; }
void serverObjectDestroyed() { --g_locks; }

namespace {

// The classes' tables for late binding and the bus, for as long as the library is loaded.
const com::InterfaceTables kTables{&IMessageModuleCOMObject::info(), &IMessageModuleCOMObject2::info(),
                                   &IVTMessageModule::info(), &IVTMessageModule2::info()};

class Factory final : public com::Object<Factory, com::IClassFactory> {
 public:
  // A factory counts itself, so the library stays loaded while a client holds just the class
  // object.
  explicit Factory(bool impl) : impl_(impl) { serverObjectCreated(); }
  ~Factory() override { serverObjectDestroyed(); }
  HRESULT CreateInstance(IUnknown* outer, com::REFIID riid, void** out) override {
    if (!out) return com::E_POINTER;
    *out = nullptr;
    // Only this class accepts an outer object; the other one refuses aggregation below.
    if (impl_) return newMessageModuleImpl(outer, riid, out);
    if (outer) return com::CLASS_E_NOAGGREGATION;
    return newMessageModuleCOMObject()->QueryInterface(riid, out);
  }
  HRESULT LockServer(bool lock) override {
    // Locks share the objects' counter: one factory with one lock gives 2, and releasing the
    // factory leaves 1, which still blocks unloading.
    lock ? serverObjectCreated() : serverObjectDestroyed();
    return com::S_OK;
  }

 private:
  bool impl_;
};

std::string libraryPath() {
  Dl_info info{};
  // Looking up the address of a function in this library yields the library's own file, not that
  // of the host program. Failure gives an empty string, which registration turns into E_FAIL.
  if (!dladdr(reinterpret_cast<void*>(&libraryPath), &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

const std::string kClasses = "Software\\Classes\\";

struct Coclass {
  com::CLSID clsid;
  const char* progId;
  const char* versionIndependent;
  const char* description;
  const char* threading;
  bool programmable;
};
const Coclass kCoclasses[] = {
    {CLSID_MessageModuleCOMObject, kComObjectProgId, kComObjectVersionIndependentProgId,
     "MessageModuleWrapperCOMObject3 Class", "Both", false},
    {CLSID_MessageModuleImpl, kImplProgId, kImplVersionIndependentProgId, "MessageModuleWrapperImpl3 Class",
     "Apartment", true},
};

}  // namespace
}  // namespace zpr::errmod

using namespace zpr::errmod;
namespace com = zpr::com;

extern "C" ERRMOD_API com::HRESULT DllGetClassObject(const com::CLSID* clsid, const com::IID* riid, void** out) {
  if (!clsid || !riid || !out) return com::E_POINTER;
  *out = nullptr;
  // Unknown classes are turned away before a factory exists; after this test the comparison below
  // can only mean one class or the other.
  if (*clsid != CLSID_MessageModuleCOMObject && *clsid != CLSID_MessageModuleImpl)
    return com::CLASS_E_CLASSNOTAVAILABLE;
  return com::makeObject<Factory>(*clsid == CLSID_MessageModuleImpl)->QueryInterface(*riid, out);
}

extern "C" ERRMOD_API com::HRESULT DllCanUnloadNow() { return g_locks.load() == 0 ? com::S_OK : com::S_FALSE; }

extern "C" ERRMOD_API com::HRESULT DllRegisterServer() {
  using namespace zpr::win32;
  const std::string path = libraryPath();
  // Checked before the first write, so a missing path leaves the registry untouched.
  if (path.empty()) return com::E_FAIL;
  const std::string libId = com::toString(LIBID_VTERRORMODULEWRAPPERLib3);
  struct Entry {
    std::string key, name, value;
  };
  std::vector<Entry> entries{
      {kClasses + "TypeLib\\" + libId + "\\1.0", "", "VTErrorModule 3.0 Type Library"},
      {kClasses + "TypeLib\\" + libId + "\\1.0\\1033\\linux64", "", path},
  };
  // Adds 11 entries for a class, linking name to class id and back, and one more for a
  // programmable class. With the two library entries that makes 2 + 11 + 12 = 25.
  for (const auto& c : kCoclasses) {
    const std::string clsid = com::toString(c.clsid);
    const std::string key = kClasses + "CLSID\\" + clsid;
    entries.insert(entries.end(), {
                                      {key, "", c.description},
                                      {key + "\\ProgID", "", c.progId},
                                      {key + "\\VersionIndependentProgID", "", c.versionIndependent},
                                      {key + "\\InprocServer32", "", path},
                                      {key + "\\InprocServer32", "ThreadingModel", c.threading},
                                      {key + "\\TypeLib", "", libId},
                                      {kClasses + c.progId, "", c.description},
                                      {kClasses + c.progId + "\\CLSID", "", clsid},
                                      {kClasses + c.versionIndependent, "", c.description},
                                      {kClasses + c.versionIndependent + "\\CLSID", "", clsid},
                                      {kClasses + c.versionIndependent + "\\CurVer", "", c.progId},
                                  });
    if (c.programmable) entries.push_back({key + "\\Programmable", "", ""});
  }
  for (const auto& e : entries) {
    const LONG rc = regWriteString(HKEY_LOCAL_MACHINE, e.key, e.name, e.value);
    // The first failure ends registration and entries already written remain. A Win32 error 5, for
    // example, comes back as 0x80070005.
    if (rc != ERROR_SUCCESS) return com::HRESULT_FROM_WIN32(DWORD(rc));
  }
  return com::S_OK;
}

extern "C" ERRMOD_API com::HRESULT DllUnregisterServer() {
  using namespace zpr::win32;
  for (const auto& c : kCoclasses) {
    // Deleting the whole tree also removes subkeys such as InprocServer32 and ProgID. Results are
    // ignored, so an absent key does not stop the rest.
    RegDeleteTree(HKEY_LOCAL_MACHINE, (kClasses + "CLSID\\" + com::toString(c.clsid)).c_str());
    RegDeleteTree(HKEY_LOCAL_MACHINE, (kClasses + c.progId).c_str());
    RegDeleteTree(HKEY_LOCAL_MACHINE, (kClasses + c.versionIndependent).c_str());
  }
  // Removes the library id with everything below it, not just the 1.0 branch that registration
  // writes.
  RegDeleteTree(HKEY_LOCAL_MACHINE, (kClasses + "TypeLib\\" + com::toString(LIBID_VTERRORMODULEWRAPPERLib3)).c_str());
  return com::S_OK;
}
