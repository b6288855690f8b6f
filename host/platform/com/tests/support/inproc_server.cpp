// An in-process server: its class object makes Calc objects tagged 4242.
#include "test_objects.hpp"

using namespace zpr::com;
using namespace zpr::com::testing;

namespace {
class TaggedFactory final : public Object<TaggedFactory, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    // The temporary pointer drops its reference when the statement ends, so the caller's is the
    // only one left, and a failed query destroys the new object. ModuleLock::Yes keeps the library
    // loaded while the object lives.
    return makeObject<Calc>(4242, ModuleLock::Yes)->QueryInterface(riid, out);
  }
  HRESULT LockServer(bool lock) override {
    lock ? lockModule() : unlockModule();
    return S_OK;
  }
};
}  // namespace

extern "C" HRESULT DllGetClassObject(const CLSID* clsid, const IID* riid, void** out) {
  if (!clsid || !riid || !out) return E_POINTER;
  *out = nullptr;
  if (*clsid != CLSID_InprocCalc) return CLASS_E_CLASSNOTAVAILABLE;
  return makeObject<TaggedFactory>()->QueryInterface(*riid, out);
}

// Counts both live Calc objects and LockServer(true) calls.
extern "C" HRESULT DllCanUnloadNow() { return moduleLockCount() == 0 ? S_OK : S_FALSE; }
