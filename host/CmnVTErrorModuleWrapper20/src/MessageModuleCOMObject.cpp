// The free-threaded class: each method returns the stack id as its HRESULT. Registered for
// both apartment kinds it is called from many threads at once, so its methods take a lock.
#include <mutex>

#include "MessageModuleClasses.hpp"
#include "ModuleCalls.hpp"

namespace zpr::errmod {

const com::InterfaceInfo& IMessageModuleCOMObject::info() {
  using I = IMessageModuleCOMObject;
  // A function-local static is built once, on the first call, and the language makes that step
  // thread-safe.
  static const com::InterfaceInfo table{I::iid,
                                        "_MessageModuleCOMObject",
                                        {com::member<&I::Initialize>(1, "Initialize"),
                                         com::member<&I::CreateError>(2, "CreateError"),
                                         com::member<&I::CreateWarning>(3, "CreateWarning"),
                                         com::member<&I::CreateMessage>(4, "CreateMessage"),
                                         com::member<&I::MergeStacks>(5, "MergeStacks")}};
  return table;
}

const com::InterfaceInfo& IMessageModuleCOMObject2::info() {
  using I = IMessageModuleCOMObject2;
  // The table starts as a copy of the base interface's, so members 1 to 5 keep their numbers and
  // the new ones continue at 6. A new member belongs at the end with the next free number,
  // otherwise existing numbers would change meaning.
  static const com::InterfaceInfo table = [] {
    com::InterfaceInfo t = IMessageModuleCOMObject::info();
    t.iid = I::iid;
    t.name = "_MessageModuleCOMObject2";
    for (auto m : {com::member<&I::CreateLogEntry>(6, "CreateLogEntry"),
                   com::member<&I::CreateCommonError>(7, "CreateCommonError"),
                   com::member<&I::CreateCommonWarning>(8, "CreateCommonWarning"),
                   com::member<&I::CreateCommonMessage>(9, "CreateCommonMessage"),
                   com::member<&I::CreateCommonLogEntry>(10, "CreateCommonLogEntry"),
                   com::member<&I::CreateFormattedMessage>(11, "CreateFormattedMessage"),
                   com::member<&I::CreateMessageFromStruct>(12, "CreateMessageFromStruct"),
                   com::member<&I::SetMode>(13, "SetMode")})
      t.members.push_back(std::move(m));
    return t;
  }();
  return table;
}

namespace {

// Wraps one error module behind one lock. Initialize has to come first: until it has made the
// module, the stack methods and SetMode answer E_FAIL. The Create methods differ in the Kind they
// pick and all go through texts.
class VTCMessageModuleCOMObject final
    : public com::Dispatch<VTCMessageModuleCOMObject, IMessageModuleCOMObject2, com::ISupportErrorInfo> {
 public:
  VTCMessageModuleCOMObject() { serverObjectCreated(); }
  ~VTCMessageModuleCOMObject() override {
    // The module is shut down and freed before the object is taken off the library's count, so the
    // library still counts this object as live while the module's code runs.
    if (module_) module_->Destroy();
    module_.reset();
    serverObjectDestroyed();
  }

  HRESULT Initialize(IUnknown* frame, BSTR moduleName, std::int32_t module, std::uint32_t subModule) override {
    com::ComPtr<com::IDispatch> dispatch;
    if (frame) {
      // The frame is queried before the lock is taken, so foreign code does not run under it here.
      // A frame without IDispatch ends the call before a module exists, and a later Initialize can
      // still succeed.
      const HRESULT hr = frame->QueryInterface(com::IDispatch::iid, dispatch.putVoid());
      if (hr < 0) return hr;
    }
    std::lock_guard lock(mutex_);
    // The check stands under the lock so that two threads calling at once make one module. A
    // repeated call succeeds and ignores its arguments.
    if (module_) return com::S_OK;
    // The nothrow form yields null when memory runs out, which the next line turns into an HRESULT
    // instead of an exception.
    module_.reset(new (std::nothrow) VTCExtErrorModule2);
    if (!module_) return com::E_OUTOFMEMORY;
    const std::u16string name = textOf(moduleName);
    // Without a frame the dispatch pointer is null here.
    if (!module_->Create(VTERR_MainModEnum(module), subModule, 1, dispatch.get(), name.c_str()))
      return reportCreateFailure(kComObjectProgId);
    return com::S_OK;
  }
  HRESULT CreateError(std::int32_t code, std::int32_t stackId, BSTR p1, BSTR p2) override {
    return texts(kError, code, stackId, p1, p2);
  }
  HRESULT CreateWarning(std::int32_t code, std::int32_t stackId, BSTR p1, BSTR p2) override {
    return texts(kWarning, code, stackId, p1, p2);
  }
  HRESULT CreateMessage(std::int32_t code, std::int32_t stackId, BSTR p1, BSTR p2) override {
    return texts(kMessage, code, stackId, p1, p2);
  }
  HRESULT MergeStacks(HRESULT resultStack, HRESULT secondStack) override {
    // Both ids come in by value and the merged id goes back as the HRESULT, so the caller has to
    // replace its own copies.
    std::lock_guard lock(mutex_);
    return module_ ? module_->MergeStacks(resultStack, secondStack) : com::E_FAIL;
  }
  // A log entry has no stack argument; 0 goes in its place.
  HRESULT CreateLogEntry(std::int32_t code, BSTR p1, BSTR p2) override { return texts(kLog, code, 0, p1, p2); }
  // The Common methods differ from their plain namesakes in the module flag, which is 0 instead of
  // 1.
  HRESULT CreateCommonError(std::int32_t code, std::int32_t stackId, BSTR p1, BSTR p2) override {
    return texts(kCommonError, code, stackId, p1, p2);
  }
  HRESULT CreateCommonWarning(std::int32_t code, std::int32_t stackId, BSTR p1, BSTR p2) override {
    return texts(kCommonWarning, code, stackId, p1, p2);
  }
  HRESULT CreateCommonMessage(std::int32_t code, std::int32_t stackId, BSTR p1, BSTR p2) override {
    return texts(kCommonMessage, code, stackId, p1, p2);
  }
  HRESULT CreateCommonLogEntry(std::int32_t code, BSTR p1, BSTR p2) override {
    return texts(kCommonLog, code, 0, p1, p2);
  }
  HRESULT CreateFormattedMessage(std::int32_t errorClass, std::int32_t dialog, std::int32_t dll, std::int32_t code,
                                 std::int32_t stackId, BSTR p1, BSTR p2) override {
    // The three integers fill a Kind in the order class, dialog, module flag. Passing the values
    // of VTERR_Error, VTERR_Dialog1 and 1 does the same as CreateError.
    return texts({VTERR_ClassEnum(errorClass), VTERR_DialogEnum(dialog), dll}, code, stackId, p1, p2);
  }
  HRESULT CreateMessageFromStruct(std::int32_t head, std::int32_t code, std::int32_t stackId, BSTR p1,
                                  BSTR p2) override {
    return texts(kindOfHead(head), code, stackId, p1, p2);
  }
  HRESULT SetMode(std::int32_t mode) override {
    std::lock_guard lock(mutex_);
    if (!module_) return com::E_FAIL;
    module_->SetMode(mode);
    return com::S_OK;
  }

  HRESULT InterfaceSupportsErrorInfo(com::REFIID riid) override {
    return riid == IMessageModuleCOMObject2::iid ? com::S_OK : com::S_FALSE;
  }

 private:
  // The lock is held for the whole submit, so messages from several threads enter the module one
  // after the other. mutex_ is not recursive: a method that already holds it must not call this
  // one.
  HRESULT texts(Kind kind, std::int32_t code, std::int32_t stackId, BSTR p1, BSTR p2) {
    std::lock_guard lock(mutex_);
    return module_ ? submitTexts(*module_, kind, code, stackId, p1, p2) : com::E_FAIL;
  }

  std::mutex mutex_;
  // Guarded by mutex_; null until Initialize makes it.
  std::unique_ptr<VTCExtErrorModule2> module_;
};

}  // namespace

com::ComPtr<IUnknown> newMessageModuleCOMObject() {
  // The local pointer keeps the new object alive until the returned pointer holds it.
  auto object = com::makeObject<VTCMessageModuleCOMObject>();
  return com::ComPtr<IUnknown>(object->identity());
}

}  // namespace zpr::errmod
