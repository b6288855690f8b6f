// Class objects, their registration in the process, activation by class id or ProgID
// (in-process servers by dlopen, local servers through the transport's activator) and the
// registration entries of a class.
#pragma once

#include <functional>
#include <string>

#include "zpr/com/unknown.hpp"

namespace zpr::com {

struct IClassFactory : IUnknown {
  using Base = IUnknown;
  static constexpr IID iid = guid("{00000001-0000-0000-C000-000000000046}");
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;
};

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1, CLSCTX_INPROC_HANDLER = 0x2, CLSCTX_LOCAL_SERVER = 0x4,
                CLSCTX_REMOTE_SERVER = 0x10, CLSCTX_ALL = 0x17;
constexpr DWORD REGCLS_SINGLEUSE = 0, REGCLS_MULTIPLEUSE = 1;

namespace detail {
template <class T>
concept Aggregatable = requires {
  requires T::aggregatable;
};
}

// Factory of T (default-constructed, or constructed from the outer object when T is an
// AggregatableObject); aggregation of any other T is refused.
template <class T>
class ClassFactory final : public Object<ClassFactory<T>, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if constexpr (detail::Aggregatable<T>) {
      return createInstance<T>(outer, riid, out);
    } else {
      if (!out) return E_POINTER;
      *out = nullptr;
      if (outer) return CLASS_E_NOAGGREGATION;
      auto object = makeObject<T>();
      return object->QueryInterface(riid, out);
    }
  }
  HRESULT LockServer(bool lock) override {
    lock ? lockModule() : unlockModule();
    return S_OK;
  }
};

// A factory that always hands out the same object.
class SingletonFactory final : public Object<SingletonFactory, IClassFactory> {
 public:
  explicit SingletonFactory(std::function<ComPtr<IUnknown>()> create) : create_(std::move(create)) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override;
  HRESULT LockServer(bool lock) override;

 private:
  std::function<ComPtr<IUnknown>()> create_;
  ComPtr<IUnknown> instance_;
};

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags, DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID riid, void** out);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** out);
HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* clsid);
HRESULT CLSIDFromString(const char16_t* text, CLSID* clsid);

// The transport installs how a local server's class object is reached (activation).
using LocalActivator = std::function<HRESULT(REFCLSID clsid, const std::string& progId, REFIID riid, void** out)>;
void setLocalActivator(LocalActivator activator);

// Registry entries of a class (HKCR\CLSID\{...}, the ProgID and its CLSID).
struct ClassRegistration {
  CLSID clsid;
  std::string progId;
  std::string description;
  std::string localServer;   // command line of a local server, empty for none
  std::string inprocServer;  // shared object of an in-process server, empty for none
  std::string threadingModel = "Apartment";
};
// perUser: HKCU\Software\Classes instead of HKLM\Software\Classes.
HRESULT registerClass(const ClassRegistration& reg, bool perUser = false);
HRESULT unregisterClass(const CLSID& clsid, const std::string& progId, bool perUser = false);

// What an in-process server library exports (C linkage, found by dlsym).
using DllGetClassObjectFn = HRESULT (*)(const CLSID* clsid, const IID* riid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
// Unloads in-process servers whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

}  // namespace zpr::com
