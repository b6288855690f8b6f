// The apartment class: stack ids come back through out parameters; it also imports COM error
// information and hands out the service's message objects. Aggregatable: an outer object
// gets the inner unknown, and every interface answers for the outer object's identity.
#include <atomic>

#include "CmnVTErrorModuleWrapper20/ExtErrorInfo.hpp"
#include "CmnVTErrorModuleWrapper20/VTCCOMErrorModule.hpp"
#include "MessageModuleClasses.hpp"
#include "ModuleCalls.hpp"

namespace zpr::errmod {

using Vantor::VtNCommon::VtNMessageHandler::VTCMessageHandler;

const com::InterfaceInfo& IVTMessageModule::info() {
  using I = IVTMessageModule;
  static const com::InterfaceInfo table{
      I::iid,
      "_IVTMessageModule",
      {com::member<&I::SetMode>(14, "SetMode"),
       com::member<&I::CreateError>(15, "CreateError"),
       com::member<&I::CreateWarning>(16, "CreateWarning"),
       com::member<&I::CreateMessage>(17, "CreateMessage"),
       com::member<&I::CreateLogEntry>(19, "CreateLogEntry"),
       com::member<&I::CreateCommonError>(20, "CreateCommonError"),
       com::member<&I::CreateCommonWarning>(21, "CreateCommonWarning"),
       com::member<&I::CreateCommonMessage>(22, "CreateCommonMessage"),
       com::member<&I::CreateCommonLogEntry>(23, "CreateCommonLogEntry"),
       com::member<&I::CreateFormattedMessage>(24, "CreateFormattedMessage"),
       com::member<&I::CreateMessageFromStruct>(25, "CreateMessageFromStruct"),
       com::member<&I::Display>(26, "Display"),
       com::member<&I::CreateErrorExt>(27, "CreateErrorExt"),
       com::member<&I::CreateWarningExt>(28, "CreateWarningExt"),
       com::member<&I::CreateMessageExt>(29, "CreateMessageExt"),
       com::member<&I::CreateLogEntryExt>(30, "CreateLogEntryExt"),
       com::member<&I::CreateCommonErrorExt>(31, "CreateCommonErrorExt"),
       com::member<&I::CreateCommonWarningExt>(32, "CreateCommonWarningExt"),
       com::member<&I::CreateCommonMessageExt>(33, "CreateCommonMessageExt"),
       com::member<&I::CreateCommonLogEntryExt>(34, "CreateCommonLogEntryExt"),
       com::member<&I::CreateFormattedMessageExt>(35, "CreateFormattedMessageExt"),
       com::member<&I::MergeStacks>(36, "MergeStacks"),
       com::member<&I::Initialize>(37, "Initialize"),
       com::member<&I::CreateStackFromIErrorInfo>(38, "CreateStackFromIErrorInfo"),
       com::member<&I::SetErrorInfoFromStack>(39, "SetErrorInfoFromStack"),
       com::member<&I::Destroy>(40, "Destroy"),
       com::member<&I::FreeStack>(41, "FreeStack")}};
  return table;
}

const com::InterfaceInfo& IVTMessageModule2::info() {
  static const com::InterfaceInfo table = [] {
    com::InterfaceInfo t = IVTMessageModule::info();
    t.iid = IVTMessageModule2::iid;
    t.name = "_IVTMessageModule2";
    t.members.push_back(com::member<&IVTMessageModule2::GetMessageObject>(42, "GetMessageObject"));
    return t;
  }();
  return table;
}

namespace {

using L = std::int32_t;

class VTCMessageModuleImpl final : public IVTMessageModule2, public com::ISupportErrorInfo {
 public:
  explicit VTCMessageModuleImpl(IUnknown* outer) : inner_(*this), outer_(outer ? outer : &inner_) {
    serverObjectCreated();
  }
  IUnknown* inner() { return &inner_; }

  // IUnknown of every interface: the controlling object's.
  HRESULT QueryInterface(com::REFIID riid, void** out) override { return outer_->QueryInterface(riid, out); }
  com::ULONG AddRef() override { return outer_->AddRef(); }
  com::ULONG Release() override { return outer_->Release(); }

  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (!count) return com::E_POINTER;
    *count = 0;
    return com::S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, com::LCID, void** info) override {
    if (info) *info = nullptr;
    return com::E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(com::REFIID, char16_t** names, std::uint32_t count, com::LCID, com::DISPID* ids) override {
    return com::idsOfNamesByTable(IVTMessageModule2::info(), names, count, ids);
  }
  HRESULT Invoke(com::DISPID id, com::REFIID, com::LCID, std::uint16_t flags, com::DISPPARAMS* params,
                 com::VARIANT* result, com::EXCEPINFO* excep, std::uint32_t* argErr) override {
    return com::invokeByTable(IVTMessageModule2::info(), static_cast<IVTMessageModule2*>(this), id, flags, params,
                              result, excep, argErr);
  }
  HRESULT InterfaceSupportsErrorInfo(com::REFIID riid) override {
    return riid == IVTMessageModule::iid ? com::S_OK : com::S_FALSE;
  }

  HRESULT SetMode(L mode) override {
    if (!module_) return com::E_FAIL;
    module_->SetMode(mode);
    return com::S_OK;
  }
  HRESULT CreateError(L code, L stackId, BSTR p1, BSTR p2, L* ret) override {
    return texts(kError, code, stackId, p1, p2, ret);
  }
  HRESULT CreateWarning(L code, L stackId, BSTR p1, BSTR p2, L* ret) override {
    return texts(kWarning, code, stackId, p1, p2, ret);
  }
  HRESULT CreateMessage(L code, L stackId, BSTR p1, BSTR p2, L* ret) override {
    return texts(kMessage, code, stackId, p1, p2, ret);
  }
  HRESULT CreateLogEntry(L code, BSTR p1, BSTR p2, L* ret) override { return texts(kLog, code, 0, p1, p2, ret); }
  HRESULT CreateCommonError(L code, L stackId, BSTR p1, BSTR p2, L* ret) override {
    return texts(kCommonError, code, stackId, p1, p2, ret);
  }
  HRESULT CreateCommonWarning(L code, L stackId, BSTR p1, BSTR p2, L* ret) override {
    return texts(kCommonWarning, code, stackId, p1, p2, ret);
  }
  HRESULT CreateCommonMessage(L code, L stackId, BSTR p1, BSTR p2, L* ret) override {
    return texts(kCommonMessage, code, stackId, p1, p2, ret);
  }
  HRESULT CreateCommonLogEntry(L code, BSTR p1, BSTR p2, L* ret) override {
    return texts(kCommonLog, code, 0, p1, p2, ret);
  }
  HRESULT CreateFormattedMessage(L errorClass, L dialog, L dll, L code, L stackId, BSTR p1, BSTR p2,
                                 L* ret) override {
    return texts({VTERR_ClassEnum(errorClass), VTERR_DialogEnum(dialog), dll}, code, stackId, p1, p2, ret);
  }
  HRESULT CreateMessageFromStruct(L head, L code, L stackId, IUnknown* strings, L* ret) override {
    return list(kindOfHead(head), code, stackId, strings, ret);
  }
  HRESULT Display(L stackId, L deleteFlag, L* userResponse) override {
    if (!module_) return com::E_FAIL;
    if (!userResponse) return com::E_POINTER;
    *userResponse = module_->DisplayAllErrors(stackId, deleteFlag);
    return com::S_OK;
  }
  HRESULT CreateErrorExt(L code, L stackId, IUnknown* s, L* ret) override { return list(kError, code, stackId, s, ret); }
  HRESULT CreateWarningExt(L code, L stackId, IUnknown* s, L* ret) override {
    return list(kWarning, code, stackId, s, ret);
  }
  HRESULT CreateMessageExt(L code, L stackId, IUnknown* s, L* ret) override {
    return list(kMessage, code, stackId, s, ret);
  }
  HRESULT CreateLogEntryExt(L code, IUnknown* s, L* ret) override { return list(kLog, code, 0, s, ret); }
  HRESULT CreateCommonErrorExt(L code, L stackId, IUnknown* s, L* ret) override {
    return list(kCommonError, code, stackId, s, ret);
  }
  HRESULT CreateCommonWarningExt(L code, L stackId, IUnknown* s, L* ret) override {
    return list(kCommonWarning, code, stackId, s, ret);
  }
  HRESULT CreateCommonMessageExt(L code, L stackId, IUnknown* s, L* ret) override {
    return list(kCommonMessage, code, stackId, s, ret);
  }
  HRESULT CreateCommonLogEntryExt(L code, IUnknown* s, L* ret) override { return list(kCommonLog, code, 0, s, ret); }
  HRESULT CreateFormattedMessageExt(L errorClass, L dialog, L dll, L code, L stackId, IUnknown* s, L* ret) override {
    return list({VTERR_ClassEnum(errorClass), VTERR_DialogEnum(dialog), dll}, code, stackId, s, ret);
  }
  HRESULT MergeStacks(L* resultStack, L* secondStack) override {
    if (!module_) return com::E_FAIL;
    if (!resultStack || !secondStack) return com::E_POINTER;
    *resultStack = module_->MergeStacks(*resultStack, *secondStack);
    *secondStack = 0;
    return com::S_OK;
  }
  HRESULT Initialize(IUnknown* frame, BSTR moduleName, L module, std::uint32_t subModule) override {
    com::ComPtr<com::IDispatch> dispatch;
    const bool skipModule = frame && frame->QueryInterface(com::IDispatch::iid, dispatch.putVoid()) < 0;
    const std::u16string name = textOf(moduleName);
    if (!skipModule) {
      if (!module_) module_.reset(new (std::nothrow) VTCExtErrorModule2);
      if (!module_) return com::E_OUTOFMEMORY;
      // A repeated Initialize lands here too: the module is connected already. Callers only
      // see the error information; the call still succeeds.
      if (!module_->Create(VTERR_MainModEnum(module), subModule, 1, dispatch.get(), name.c_str()))
        reportCreateFailure(kImplProgId);
    }
    if (!handler_) {
      try {
        handler_ = std::make_unique<VTCMessageHandler>();
        handler_->InitializeMessageHandler(module, int(subModule), name.c_str());
      } catch (...) {
      }
    }
    return com::S_OK;
  }
  HRESULT CreateStackFromIErrorInfo(IUnknown* errorInfo, L* ret) override {
    if (!module_) return com::E_FAIL;
    if (!ret) return com::E_POINTER;
    com::ComPtr<IUnknown> given(errorInfo);
    if (auto ext = given.query<IExtErrorInfo>()) {
      *ret = VTCCOMErrorModule::ImportExtErrorInfo(*module_, ext.get());
      return com::S_OK;
    }
    if (auto plain = given.query<com::IErrorInfo>()) {
      com::Bstr description;
      plain->GetDescription(description.put());
      const std::u16string text = textOf(description.get());
      *ret = module_->VTCExtErrorModule::SetError(VTERR_Error, VTERR_Dialog1, 0, 202, 0, text.c_str(), nullptr);
      return com::S_OK;
    }
    *ret = 0;
    return com::E_FAIL;
  }
  // Installs nothing; callers rely only on the success.
  HRESULT SetErrorInfoFromStack(L) override { return module_ ? com::S_OK : com::E_FAIL; }
  HRESULT Destroy() override {
    if (handler_) {
      try {
        handler_->DestroyMessageHandler();
      } catch (...) {
      }
      handler_.reset();
    }
    if (!module_) return com::E_FAIL;
    module_->Destroy();
    module_.reset();
    return com::S_OK;
  }
  HRESULT FreeStack(L stackId) override {
    if (!module_) return com::E_FAIL;
    module_->WBClearAllErrors(stackId);
    return com::S_OK;
  }
  HRESULT GetMessageObject(L stackId, IUnknown** message) override {
    // No stack, no message: the out pointer says so rather than keeping a stale value.
    if (message) *message = nullptr;
    if (stackId == 0) return com::S_OK;
    if (!message) return com::E_POINTER;
    if (!handler_) return com::E_FAIL;
    try {
      auto object = handler_->GetMessageObjectFromStackId(stackId);
      if (!object) return com::E_FAIL;
      return object->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(message));
    } catch (...) {
      *message = nullptr;
      return com::E_FAIL;
    }
  }

 private:
  // The non-delegating unknown: identity and lifetime of the object.
  struct Inner final : IUnknown {
    explicit Inner(VTCMessageModuleImpl& o) : owner(o) {}
    HRESULT QueryInterface(com::REFIID riid, void** out) override {
      if (!out) return com::E_POINTER;
      *out = nullptr;
      if (riid == IUnknown::iid) {
        *out = static_cast<IUnknown*>(this);
        AddRef();
        return com::S_OK;
      }
      if (riid == com::IDispatch::iid || riid == IVTMessageModule::iid || riid == IVTMessageModule2::iid)
        *out = static_cast<IVTMessageModule2*>(&owner);
      else if (riid == com::ISupportErrorInfo::iid)
        *out = static_cast<com::ISupportErrorInfo*>(&owner);
      if (!*out) return com::E_NOINTERFACE;
      static_cast<IUnknown*>(*out)->AddRef();
      return com::S_OK;
    }
    com::ULONG AddRef() override { return ++refs; }
    com::ULONG Release() override {
      const com::ULONG n = --refs;
      if (n == 0) delete &owner;
      return n;
    }
    VTCMessageModuleImpl& owner;
    std::atomic<com::ULONG> refs{1};
  };

  ~VTCMessageModuleImpl() {
    Destroy();
    serverObjectDestroyed();
  }

  HRESULT texts(Kind kind, L code, L stackId, BSTR p1, BSTR p2, L* ret) {
    if (!module_) return com::E_FAIL;
    if (!ret) return com::E_POINTER;
    *ret = submitTexts(*module_, kind, code, stackId, p1, p2);
    return com::S_OK;
  }
  HRESULT list(Kind kind, L code, L stackId, IUnknown* strings, L* ret) {
    if (!module_) return com::E_FAIL;
    if (!ret) return com::E_POINTER;
    *ret = submitList(*module_, kind, code, stackId, strings);
    return com::S_OK;
  }

  Inner inner_;
  IUnknown* outer_;  // not owned: the outer object owns this one
  std::unique_ptr<VTCExtErrorModule2> module_;
  std::unique_ptr<VTCMessageHandler> handler_;
};

}  // namespace

HRESULT newMessageModuleImpl(IUnknown* outer, com::REFIID riid, void** out) {
  if (!out) return com::E_POINTER;
  *out = nullptr;
  // An outer object may only ask for the inner unknown.
  if (outer && riid != IUnknown::iid) return com::CLASS_E_NOAGGREGATION;
  auto* object = new (std::nothrow) VTCMessageModuleImpl(outer);
  if (!object) return com::E_OUTOFMEMORY;
  const HRESULT hr = object->inner()->QueryInterface(riid, out);
  object->inner()->Release();
  return hr;
}

}  // namespace zpr::errmod
