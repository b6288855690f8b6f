// The apartment class: stack ids come back through out parameters; it also imports COM error
// information and hands out the service's message objects. Aggregatable: an outer object
// gets the inner unknown, and every interface answers for the outer object's identity.
#include "CmnVTErrorModuleWrapper20/ExtErrorInfo.hpp"
#include "CmnVTErrorModuleWrapper20/VTCCOMErrorModule.hpp"
#include "MessageModuleClasses.hpp"
#include "ModuleCalls.hpp"
#include "zpr/com/connection.hpp"

namespace zpr::errmod {

using Vantor::VtNCommon::VtNMessageHandler::VTCMessageHandler;

const com::InterfaceInfo& IVTMessageModule::info() {
  using I = IVTMessageModule;
  // Numbers run from 14 to 41 and leave out 18. MergeStacks marks both arguments as in-out because
  // it reads the two ids and writes them back.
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
       com::member<&I::MergeStacks>(36, "MergeStacks").inOut(0).inOut(1),
       com::member<&I::Initialize>(37, "Initialize"),
       com::member<&I::CreateStackFromIErrorInfo>(38, "CreateStackFromIErrorInfo"),
       com::member<&I::SetErrorInfoFromStack>(39, "SetErrorInfoFromStack"),
       com::member<&I::Destroy>(40, "Destroy"),
       com::member<&I::FreeStack>(41, "FreeStack")}};
  return table;
}

const com::InterfaceInfo& IVTMessageModule2::info() {
  // The base table is copied whole, so both interfaces give the shared members the same numbers,
  // and the one new member takes 42, the next free number.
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

// Holds two independent parts: module_ does the stack work and handler_ supplies message objects.
// Initialize makes them, Destroy releases them, and either can exist without the other. No lock is
// taken, so calls have to arrive one at a time, as they do in a single-threaded apartment. The
// stack methods test module_ before their out pointer, so without a module the answer is E_FAIL
// even when the pointer is null too.
class VTCMessageModuleImpl final
    : public com::AggregatableDispatch<VTCMessageModuleImpl, IVTMessageModule2, com::ISupportErrorInfo,
                                       com::IConnectionPointContainer> {
 public:
  explicit VTCMessageModuleImpl(IUnknown* outer) : AggregatableDispatch(outer) { serverObjectCreated(); }
  ~VTCMessageModuleImpl() override {
    // Cleans up for clients that never called Destroy. After an explicit Destroy this second call
    // finds nothing to release, and its E_FAIL is ignored.
    Destroy();
    serverObjectDestroyed();
  }

  HRESULT InterfaceSupportsErrorInfo(com::REFIID riid) override {
    return riid == IVTMessageModule::iid ? com::S_OK : com::S_FALSE;
  }
  // A container without points: clients that look for events find none.
  HRESULT EnumConnectionPoints(void** out) override { return com::enumConnectionPoints({}, out); }
  HRESULT FindConnectionPoint(com::REFIID riid, com::IConnectionPoint** out) override {
    return com::findConnectionPoint({}, riid, out);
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
  // A log entry has no stack argument, so 0 is passed for it.
  HRESULT CreateLogEntry(L code, BSTR p1, BSTR p2, L* ret) override { return texts(kLog, code, 0, p1, p2, ret); }
  // The Common variants pass module flag 0 where the plain ones pass 1; class and dialog are the
  // same.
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
  // Here the parameters arrive as a string collection, not as two BSTRs, so the call goes through
  // list although its name has no Ext.
  HRESULT CreateMessageFromStruct(L head, L code, L stackId, IUnknown* strings, L* ret) override {
    return list(kindOfHead(head), code, stackId, strings, ret);
  }
  HRESULT Display(L stackId, L deleteFlag, L* userResponse) override {
    if (!module_) return com::E_FAIL;
    // The response is written through this pointer, so it is checked before any dialog is shown.
    if (!userResponse) return com::E_POINTER;
    *userResponse = module_->DisplayAllErrors(stackId, deleteFlag);
    return com::S_OK;
  }
  // The Ext variants use the same Kind as their namesakes but take a collection, which allows up
  // to 25 parameters where the others always send two.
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
    // Both ids are needed as input, so neither pointer may be null. Afterwards resultStack holds
    // the id the merge returned and secondStack is 0, so the caller has to go on with the first
    // one.
    if (!resultStack || !secondStack) return com::E_POINTER;
    *resultStack = module_->MergeStacks(*resultStack, *secondStack);
    *secondStack = 0;
    return com::S_OK;
  }
  HRESULT Initialize(IUnknown* frame, BSTR moduleName, L module, std::uint32_t subModule) override {
    com::ComPtr<com::IDispatch> dispatch;
    // True when a frame was given but has no IDispatch. A null frame does not skip: the module is
    // then created with a null dispatch pointer. When skipped, no module is made, yet the call
    // goes on to the handler and returns S_OK; the stack methods then answer E_FAIL unless an
    // earlier call made a module.
    const bool skipModule = frame && frame->QueryInterface(com::IDispatch::iid, dispatch.putVoid()) < 0;
    const std::u16string name = textOf(moduleName);
    if (!skipModule) {
      // An existing module is kept, so its stacks are not lost when a client initializes twice.
      if (!module_) module_.reset(new (std::nothrow) VTCExtErrorModule2);
      if (!module_) return com::E_OUTOFMEMORY;
      // A repeated Initialize lands here too: the module is connected already. Callers only
      // see the error information; the call still succeeds.
      if (!module_->Create(VTERR_MainModEnum(module), subModule, 1, dispatch.get(), name.c_str()))
        reportCreateFailure(kImplProgId);
    }
    // The handler is made once and does not depend on the module above. A repeated Initialize
    // leaves it as it is.
    if (!handler_) {
      // Exceptions must not leave a COM method. A handler that could not be constructed stays
      // null, and GetMessageObject reports that later as E_FAIL.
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
    // The extended interface is tried first because it carries separate items with their own codes
    // and classes. The plain interface below would reduce the same object to one description.
    if (auto ext = given.query<IExtErrorInfo>()) {
      *ret = VTCCOMErrorModule::ImportExtErrorInfo(*module_, ext.get());
      return com::S_OK;
    }
    if (auto plain = given.query<com::IErrorInfo>()) {
      com::Bstr description;
      plain->GetDescription(description.put());
      // Only the description survives from plain error information. It becomes the first parameter
      // of one error with code 202, module flag 0 and stack id 0. The qualified call picks the
      // string overload of SetError instead of the list overload.
      const std::u16string text = textOf(description.get());
      *ret = module_->VTCExtErrorModule::SetError(VTERR_Error, VTERR_Dialog1, 0, 202, 0, text.c_str(), nullptr);
      return com::S_OK;
    }
    *ret = 0;
    return com::E_FAIL;
  }
  // Installs nothing; callers rely only on the success.
  HRESULT SetErrorInfoFromStack(L) override { return module_ ? com::S_OK : com::E_FAIL; }
  // Releases the handler first and then the module. The result speaks for the module alone: E_FAIL
  // means there was none, even if a handler has just been released. Both pointers end up null, so
  // a later Initialize can build them again.
  HRESULT Destroy() override {
    if (handler_) {
      try {
        handler_->DestroyMessageHandler();
      } catch (...) {
      }
      // Stands after the try block so that the handler is freed even when its shutdown throws.
      handler_.reset();
    }
    if (!module_) return com::E_FAIL;
    // The module is shut down while it still exists; the reset then frees it.
    module_->Destroy();
    module_.reset();
    return com::S_OK;
  }
  HRESULT FreeStack(L stackId) override {
    if (!module_) return com::E_FAIL;
    // The result of the clear is not passed on: with a module present the call succeeds whatever
    // the stack id.
    module_->WBClearAllErrors(stackId);
    return com::S_OK;
  }
  HRESULT GetMessageObject(L stackId, IUnknown** message) override {
    // No stack, no message: the out pointer says so rather than keeping a stale value.
    if (message) *message = nullptr;
    // Stack id 0 is tested before the pointer, so it succeeds even when message is null. For
    // another id a null pointer is an error.
    if (stackId == 0) return com::S_OK;
    if (!message) return com::E_POINTER;
    if (!handler_) return com::E_FAIL;
    try {
      auto object = handler_->GetMessageObjectFromStackId(stackId);
      if (!object) return com::E_FAIL;
      // The query gives the caller a reference of its own to release, so the message stays valid
      // after the local object goes out of scope.
      return object->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(message));
    } catch (...) {
      *message = nullptr;
      return com::E_FAIL;
    }
  }

 private:
  // Common path of the methods that take two strings. The HRESULT says whether the submit was
  // made; what the submit returned goes to ret, so callers have to look there for the stack id.
  HRESULT texts(Kind kind, L code, L stackId, BSTR p1, BSTR p2, L* ret) {
    if (!module_) return com::E_FAIL;
    if (!ret) return com::E_POINTER;
    *ret = submitTexts(*module_, kind, code, stackId, p1, p2);
    return com::S_OK;
  }
  // The counterpart of texts for string collections, with the same checks in the same order. A
  // null collection is allowed and sends an empty list.
  HRESULT list(Kind kind, L code, L stackId, IUnknown* strings, L* ret) {
    if (!module_) return com::E_FAIL;
    if (!ret) return com::E_POINTER;
    *ret = submitList(*module_, kind, code, stackId, strings);
    return com::S_OK;
  }

  // Null before Initialize and after Destroy, and also when the frame had no IDispatch.
  std::unique_ptr<VTCExtErrorModule2> module_;
  // Needed by GetMessageObject alone; the stack methods work without it.
  std::unique_ptr<VTCMessageHandler> handler_;
};

}  // namespace

HRESULT newMessageModuleImpl(IUnknown* outer, com::REFIID riid, void** out) {
  return com::createInstance<VTCMessageModuleImpl>(outer, riid, out);
}

}  // namespace zpr::errmod
