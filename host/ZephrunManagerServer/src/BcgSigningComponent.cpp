/*
 * Offers the signer as a COM object and manages its entry in the class table. Each method checks
 * its out pointers, then calls the signer through run, which turns exceptions into HRESULTs and
 * hands out the message. Registering and revoking share one cookie under a mutex.
 */
#include "BcgSigningComponent.hpp"

#include <mutex>
#include <new>

#include "BcgSigner.hpp"
#include "zpr/com/factory.hpp"

namespace zpr::manager {

using com::BSTR;
using com::HRESULT;

namespace {

class VtCBcgSigningComponent final : public com::Dispatch<VtCBcgSigningComponent, IBcgSigningComponent> {
 public:
  HRESULT Verify(BSTR path, BSTR key, BSTR* message, bool* valid) override {
    if (!message || !valid) return com::E_POINTER;
    // The strings are converted inside the lambda, so that an exception from the conversion is
    // caught in run as well.
    return run(message, [&](std::string& text) {
      return signer_.Verify(com::utf8FromBstr(path), com::utf8FromBstr(key), text, *valid);
    });
  }
  HRESULT Sign(BSTR path, BSTR key, BSTR* message, bool* done) override {
    if (!message || !done) return com::E_POINTER;
    return run(message, [&](std::string& text) {
      return signer_.Sign(com::utf8FromBstr(path), com::utf8FromBstr(key), text, *done);
    });
  }
  HRESULT PythonVersion(BSTR path, BSTR* version, BSTR* message, bool* done) override {
    if (!version || !message || !done) return com::E_POINTER;
    *version = nullptr;
    // Stays empty unless the signer succeeds, since it assigns the version as its last step.
    std::string found;
    const HRESULT hr = run(
        message, [&](std::string& text) { return signer_.PythonVersion(com::utf8FromBstr(path), found, text, *done); });
    *version = com::bstrFromUtf8(found);
    return hr;
  }

 private:
  // The message goes out in any case; nothing the signer throws crosses the interface.
  template <class F>
  static HRESULT run(BSTR* message, F&& call) {
    *message = nullptr;
    std::string text;
    HRESULT hr;
    try {
      // bad_alloc derives from std::exception, so its handler has to come first.
      hr = call(text);
    } catch (const std::bad_alloc&) { hr = com::E_OUTOFMEMORY; } catch (const std::exception& e) {
      text = e.what();
      hr = com::E_FAIL;
    }
    *message = com::bstrFromUtf8(text);
    return hr;
  }
  VtCBcgSigner signer_;
};

// A cookie of 0 means that the class is not registered.
struct Registration {
  std::mutex mutex;
  com::DWORD cookie = 0;
};
Registration& registration() {
  // Built on first use, which the language makes thread-safe, so the order of static
  // initialisation does not matter.
  static Registration r;
  return r;
}

}  // namespace

const com::InterfaceInfo& IBcgSigningComponent::info() {
  using I = IBcgSigningComponent;
  // Lives as long as the process, so the returned reference stays valid.
  static const com::InterfaceInfo table{I::iid,
                                        "IBcgSigningComponent",
                                        {com::member<&I::Verify>(1, "Verify"), com::member<&I::Sign>(2, "Sign"),
                                         com::member<&I::PythonVersion>(3, "PythonVersion")}};
  return table;
}

void registerBcgSigningComponent() {
  Registration& r = registration();
  std::lock_guard lock(r.mutex);
  // Tested under the lock, so two threads cannot both register.
  if (r.cookie) return;
  auto factory = com::makeObject<com::ClassFactory<VtCBcgSigningComponent>>();
  // The shared cookie is set only on S_OK; after a failure it stays 0 and a later call tries
  // again.
  com::DWORD cookie = 0;
  if (com::CoRegisterClassObject(CLSID_BcgSigningComponent, factory.get(), com::CLSCTX_INPROC_SERVER,
                                 com::REGCLS_MULTIPLEUSE, &cookie) == com::S_OK)
    r.cookie = cookie;
}

void revokeBcgSigningComponent() {
  Registration& r = registration();
  std::lock_guard lock(r.mutex);
  if (r.cookie) com::CoRevokeClassObject(r.cookie);
  // Makes a second revoke do nothing and lets a later register enter the class again.
  r.cookie = 0;
}

}  // namespace zpr::manager
