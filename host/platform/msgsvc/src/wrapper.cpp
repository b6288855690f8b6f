// The message wrapper, its contexts, context information and the install context. Submits go
// to a handler of the service; every Dispose and final release is recorded by object name.
#include "zpr/msgsvc/wrapper.hpp"

#include <atomic>

#include "messages.hpp"

namespace zpr::msgsvc {

namespace {

using com::ComPtr;
using com::E_POINTER;
using com::S_OK;

// Names objects for the record and records their Dispose calls and final release.
class Tracked {
 public:
  // The counter is shared by all kinds, so numbers follow creation order across classes: a wrapper
  // made first is "wrapper#1" and a context made next is "context#2". The atomic increment keeps
  // names distinct when threads create objects at the same time.
  explicit Tracked(const char* kind) {
    static std::atomic<int> serial{0};
    name_ = std::string(kind) + "#" + std::to_string(++serial);
  }
  // Runs after the members of the derived class are destroyed, so a MessageWrapper has already let
  // go of its handler when its release is recorded.
  ~Tracked() { state().record("Release", {name_}); }
  // Only records the call: nothing is freed and no flag is set, so the object works as before and
  // a second call is recorded again. The classes below forward their IDisposable method here.
  HRESULT dispose() {
    state().record("Dispose", {name_});
    return S_OK;
  }

 private:
  std::string name_;
};

// Tracked is a private base, so callers reach its record only through Dispose and the final
// release.
class Context final : public ServiceObject<Context, IMessageContext, IDisposable>, Tracked {
 public:
  Context() : Tracked("context") {}
  HRESULT Reserved7() override { return com::E_NOTIMPL; }
  HRESULT Reserved8() override { return com::E_NOTIMPL; }
  HRESULT Reserved9() override { return com::E_NOTIMPL; }
  HRESULT Reserved10() override { return com::E_NOTIMPL; }
  // Displays nothing: it notes a dialog without texts or ids and hands back the preset answer, for
  // example a VT_I4 of 7 when dialogAnswer is 7. A preset failure returns first, leaving no dialog
  // entry and the result untouched.
  HRESULT Show(VARIANT* result) override {
    if (!result) return E_POINTER;
    auto& s = state();
    // Held to the end, so the answer stored with the dialog and the one returned are the same even
    // if another thread changes dialogAnswer.
    std::lock_guard lock(s.mutex);
    if (com::FAILED(s.dialogFailure)) return s.dialogFailure;
    s.dialogs.push_back({"context", {}, {}, s.dialogAnswer});
    result->vt = com::VT_I4;
    result->lVal = s.dialogAnswer;
    return S_OK;
  }
  HRESULT Dispose() override { return dispose(); }
};

class MessageWrapper final : public ServiceObject<MessageWrapper, IMessageWrapperSetup, IMessageWrapper, IDisposable>,
                             Tracked {
 public:
  MessageWrapper() : Tracked("wrapper") {}
  // Must succeed before any submit. The call is recorded first, so the record also shows attempts
  // that fail. When the handler cannot be created, handler_ keeps its former value.
  HRESULT Initialize(std::int32_t mainModule, std::int32_t subModule, BSTR moduleName) override {
    state().record("WrapperInitialize",
                   {std::to_string(mainModule), std::to_string(subModule), com::utf8FromBstr(moduleName)});
    ComPtr<IComMessageHandlerBase> handler;
    const HRESULT hr = com::CoCreateInstance(CLSID_MessageHandlerBase, nullptr, com::CLSCTX_INPROC_SERVER,
                                             IComMessageHandlerBase::iid, handler.putVoid());
    if (hr < 0) return hr;
    handler_ = handler;
    return handler_->Initialize(mainModule, subModule, moduleName);
  }
  HRESULT Reserved7() override { return com::E_NOTIMPL; }
  HRESULT Reserved8() override { return com::E_NOTIMPL; }
  HRESULT Reserved9() override { return com::E_NOTIMPL; }
  // Returns the new message inside the VARIANT; on failure the VARIANT is left as it came.
  HRESULT Submit(std::int32_t code, std::int32_t severity, std::int32_t format, IComParameterList* parameters,
                 std::int32_t mainModule, std::int32_t subModule, BSTR moduleName, VARIANT* result) override {
    if (!result) return E_POINTER;
    ComPtr<IComMessage> message;
    const HRESULT hr = submit(code, severity, format, parameters, mainModule, subModule, moduleName, message.put());
    if (hr < 0) return hr;
    result->vt = com::VT_DISPATCH;
    // Detaching passes the reference on to the caller, who must release it; otherwise the local
    // pointer would drop it on return.
    result->punkVal = message.detach();
    return S_OK;
  }
  // Takes the message in a local pointer that drops its reference on return, so the caller learns
  // only whether the submit worked.
  HRESULT SubmitAndForget(std::int32_t code, std::int32_t severity, std::int32_t format, IComParameterList* parameters,
                          std::int32_t mainModule, std::int32_t subModule, BSTR moduleName) override {
    ComPtr<IComMessage> message;
    return submit(code, severity, format, parameters, mainModule, subModule, moduleName, message.put());
  }
  HRESULT Reserved12() override { return com::E_NOTIMPL; }
  HRESULT Reserved13() override { return com::E_NOTIMPL; }
  // The handler writes straight into the caller's pointer, so the reference belongs to the caller.
  HRESULT SubmitMessage(std::int32_t code, std::int32_t severity, std::int32_t format, IComParameterList* parameters,
                        std::int32_t mainModule, std::int32_t subModule, BSTR moduleName,
                        IComMessage** message) override {
    if (!message) return E_POINTER;
    return submit(code, severity, format, parameters, mainModule, subModule, moduleName, message);
  }
  HRESULT NewContext(IMessageContext** context) override {
    if (!context) return E_POINTER;
    state().record("NewContext", {});
    *context = com::makeObject<Context>().detach();
    return S_OK;
  }
  HRESULT Reserved16() override { return com::E_NOTIMPL; }
  HRESULT Reserved17() override { return com::E_NOTIMPL; }
  // Shares the record name "NewContext" with the plain variant but adds three arguments and the
  // parameter texts. The context itself receives none of these values.
  HRESULT NewContextFor(std::int32_t code, std::int32_t severity, std::int32_t format, IComParameterList* parameters,
                        IMessageContext** context) override {
    if (!context) return E_POINTER;
    // Texts can be read only from the service's own ParameterList. A null pointer or another
    // implementation gives null here and is recorded as an empty list.
    auto* list = dynamic_cast<ParameterList*>(parameters);
    state().record("NewContext", {std::to_string(code), std::to_string(severity), std::to_string(format)},
                   list ? list->texts() : std::vector<std::string>{});
    *context = com::makeObject<Context>().detach();
    return S_OK;
  }
  HRESULT Reserved19() override { return com::E_NOTIMPL; }
  HRESULT Reserved20() override { return com::E_NOTIMPL; }
  HRESULT Reserved21() override { return com::E_NOTIMPL; }
  HRESULT SetParentWindow(std::int32_t window) override {
    state().record("SetParentWindow", {std::to_string(window)});
    return S_OK;
  }
  HRESULT Dispose() override { return dispose(); }

 private:
  // Common path of the three submits. Without a handler it answers E_UNEXPECTED. The relative is
  // passed as null, so the messages start without a parent.
  HRESULT submit(std::int32_t code, std::int32_t severity, std::int32_t format, IComParameterList* parameters,
                 std::int32_t mainModule, std::int32_t subModule, BSTR moduleName, IComMessage** message) {
    if (!handler_) return com::E_UNEXPECTED;
    return handler_->SubmitChild(code, severity, format, parameters, nullptr, mainModule, subModule, moduleName,
                                 message);
  }
  ComPtr<IComMessageHandlerBase> handler_;
};

class ContextInfo final : public ServiceObject<ContextInfo, IContextInfo, IDisposable>, Tracked {
 public:
  ContextInfo() : Tracked("contextinfo") {}
  HRESULT Dispose() override { return dispose(); }
};

class InstallContext final : public ServiceObject<InstallContext, IInstallContext, IDisposable>, Tracked {
 public:
  InstallContext() : Tracked("install") {}
  // Records "1" or "0" for a given or null info before checking it, so a refused call appears in
  // the record too.
  HRESULT Install(IContextInfo* info) override {
    state().record("Install", {info ? "1" : "0"});
    return info ? S_OK : com::E_INVALIDARG;
  }
  HRESULT Dispose() override { return dispose(); }
};

}  // namespace

// The temporary from makeObject lives until the end of the full expression, which keeps the object
// alive while the returned pointer is built from its identity.
ComPtr<IUnknown> newMessageWrapper() { return ComPtr<IUnknown>(com::makeObject<MessageWrapper>()->identity()); }
ComPtr<IUnknown> newContextInfo() { return ComPtr<IUnknown>(com::makeObject<ContextInfo>()->identity()); }
ComPtr<IUnknown> newInstallContext() { return ComPtr<IUnknown>(com::makeObject<InstallContext>()->identity()); }

}  // namespace zpr::msgsvc
