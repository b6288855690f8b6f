// What a component derives from to own or borrow an error module and report through it with
// one call per message kind. Every report gives 0 without a module.
#pragma once

#include <new>

#include "CmnVTErrorModuleWrapper20/VTCCOMErrorModule.hpp"
#include "zpr/com/base.hpp"

namespace zpr::errmod {

// Keeps one pointer to an error module with an ownership flag, and turns each kind of report into
// a fixed class, dialog and module flag. CreateBase makes and connects a module the object owns;
// SetMessageModule, copying and assignment only borrow one. Reports run through one private helper
// that checks for null, so a component may report before it has a module. A borrower must stop
// using the module before its owner is destroyed or switches to another, because nothing tells it
// that the pointer has gone stale.
template <class Module>
class ERRMOD_API MessageModuleBaseT {
 public:
  virtual ~MessageModuleBaseT() { release(); }

 protected:
  MessageModuleBaseT() = default;
  // A copy borrows: only the object that created the module destroys it.
  MessageModuleBaseT(const MessageModuleBaseT& other) : m_pModule(other.m_pModule) {}
  MessageModuleBaseT& operator=(const MessageModuleBaseT& other) {
    // Comparing the modules protects an owner that is assigned from its own borrower: both hold
    // the same pointer, and release() would delete the module just before it was copied back. The
    // owner keeps its flag in that case.
    if (this != &other && m_pModule != other.m_pModule) {
      release();
      m_pModule = other.m_pModule;
    }
    return *this;
  }

  // S_OK at once when a module is set; else a new module of its own, connected.
  virtual zpr::com::HRESULT CreateBase(std::int32_t mainModule, unsigned subModule, zpr::com::IDispatch* dispatch,
                             const char16_t* moduleName) {
    // A borrowed module counts too; the arguments are then ignored and no connection is attempted.
    if (m_pModule) return zpr::com::S_OK;
    // The nothrow form turns a failed allocation into null, which becomes E_OUTOFMEMORY below.
    m_pModule = new (std::nothrow) Module;
    if (!m_pModule) return zpr::com::E_OUTOFMEMORY;
    // Set before connecting, so a module whose Create fails is still freed by release(). It stays
    // set after E_FAIL, and reports then return its failure value instead of 0.
    m_bOwns = 1;
    return m_pModule->Create(VTERR_MainModEnum(mainModule), subModule, 1, dispatch, moduleName) ? zpr::com::S_OK
                                                                                                 : zpr::com::E_FAIL;
  }
  // Borrows the module (null forgets it); one created here is destroyed first.
  virtual void SetMessageModule(Module* module) {
    // Without this test an owner handed its own module would delete it and keep the dead pointer.
    if (module == m_pModule) return;
    release();
    m_pModule = module;
  }
  Module* GetMessageModule() const { return m_pModule; }

  // Stack id 0 starts a new stack and another id adds to that stack: id = SetError(10, 0, a, b)
  // followed by SetError(11, id, c, d) puts both errors on one.
  std::int32_t SetError(std::int32_t code, std::int32_t stackId, const char16_t* p1, const char16_t* p2) {
    return report(VTERR_Error, VTERR_Dialog1, 1, code, stackId, p1, p2);
  }
  std::int32_t SetWarning(std::int32_t code, std::int32_t stackId, const char16_t* p1, const char16_t* p2) {
    return report(VTERR_Warning, VTERR_Dialog0, 1, code, stackId, p1, p2);
  }
  std::int32_t SetMessage(std::int32_t code, std::int32_t stackId, const char16_t* p1, const char16_t* p2) {
    return report(VTERR_Message, VTERR_Dialog0, 1, code, stackId, p1, p2);
  }
  // The common variants differ from the plain ones only in module flag 0, which leaves the module
  // numbers unattached.
  std::int32_t SetCommonError(std::int32_t code, std::int32_t stackId, const char16_t* p1, const char16_t* p2) {
    return report(VTERR_Error, VTERR_Dialog1, 0, code, stackId, p1, p2);
  }
  std::int32_t SetCommonWarning(std::int32_t code, std::int32_t stackId, const char16_t* p1, const char16_t* p2) {
    return report(VTERR_Warning, VTERR_Dialog0, 0, code, stackId, p1, p2);
  }
  std::int32_t SetCommonMessage(std::int32_t code, std::int32_t stackId, const char16_t* p1, const char16_t* p2) {
    return report(VTERR_Message, VTERR_Dialog0, 0, code, stackId, p1, p2);
  }
  // Submits with stack id 0 and drops the result, so an entry cannot be extended or displayed by
  // id later.
  void LogEntry(std::int32_t code, const char16_t* p1, const char16_t* p2) {
    report(VTERR_LogEntry, VTERR_Dialog0, 1, code, 0, p1, p2);
  }
  void LogEntryCommon(std::int32_t code, const char16_t* p1, const char16_t* p2) {
    report(VTERR_LogEntry, VTERR_Dialog0, 0, code, 0, p1, p2);
  }
  // The 1 is the delete flag, which asks for the ids to be forgotten after display; treat stackId
  // as spent.
  std::int32_t Display(std::int32_t stackId) { return m_pModule ? m_pModule->DisplayAllErrors(stackId, 1) : 0; }
  // Without a module the result is 0, not resultStack, so assigning it back loses the first id.
  std::int32_t MergeStacks(std::int32_t resultStack, std::int32_t secondStack) {
    return m_pModule ? m_pModule->MergeStacks(resultStack, secondStack) : 0;
  }

 private:
  std::int32_t report(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, std::int32_t moduleFlag,
                      std::int32_t code, std::int32_t stackId, const char16_t* p1, const char16_t* p2) {
    // The qualified name is needed because VTCExtErrorModule2 declares its own SetError, which
    // hides the inherited overloads. It also requires Module to derive from VTCExtErrorModule.
    return m_pModule ? m_pModule->VTCExtErrorModule::SetError(errorClass, dialog, moduleFlag, code, stackId, p1, p2) : 0;
  }
  void release() {
    if (m_pModule && m_bOwns) {
      // Destroy runs while the object is still whole, before delete. A borrowed module skips both
      // steps.
      m_pModule->Destroy();
      delete m_pModule;
    }
    m_pModule = nullptr;
    m_bOwns = 0;
  }

  // Raw: a borrowed module belongs to someone else; release() deletes only an owned one.
  Module* m_pModule = nullptr;
  int m_bOwns = 0;
};

}  // namespace zpr::errmod

class ERRMOD_API VTCMessageModuleBase : public zpr::errmod::MessageModuleBaseT<VTCExtErrorModule> {};

// With this module type GetMessageModule() also gives access to the exchange with COM error
// information.
class ERRMOD_API VTCCOMMessageModuleBase : public zpr::errmod::MessageModuleBaseT<VTCCOMErrorModule> {};

// Also reports with a list of parameters.
class ERRMOD_API VTCMessageModuleBase2 : public zpr::errmod::MessageModuleBaseT<VTCExtErrorModule2> {
 protected:
  using MessageModuleBaseT::LogEntry;
  using MessageModuleBaseT::LogEntryCommon;
  using MessageModuleBaseT::SetCommonError;
  using MessageModuleBaseT::SetCommonMessage;
  using MessageModuleBaseT::SetCommonWarning;
  using MessageModuleBaseT::SetError;
  using MessageModuleBaseT::SetMessage;
  using MessageModuleBaseT::SetWarning;

  // An overload declared here hides the base's overloads of the same name, hence the using
  // declarations above. A new list variant needs one as well.
  std::int32_t SetError(std::int32_t code, std::int32_t stackId, const CStringList* p) {
    return list(VTERR_Error, VTERR_Dialog1, 1, code, stackId, p);
  }
  std::int32_t SetWarning(std::int32_t code, std::int32_t stackId, const CStringList* p) {
    return list(VTERR_Warning, VTERR_Dialog0, 1, code, stackId, p);
  }
  std::int32_t SetMessage(std::int32_t code, std::int32_t stackId, const CStringList* p) {
    return list(VTERR_Message, VTERR_Dialog0, 1, code, stackId, p);
  }
  std::int32_t SetCommonError(std::int32_t code, std::int32_t stackId, const CStringList* p) {
    return list(VTERR_Error, VTERR_Dialog1, 0, code, stackId, p);
  }
  std::int32_t SetCommonWarning(std::int32_t code, std::int32_t stackId, const CStringList* p) {
    return list(VTERR_Warning, VTERR_Dialog0, 0, code, stackId, p);
  }
  std::int32_t SetCommonMessage(std::int32_t code, std::int32_t stackId, const CStringList* p) {
    return list(VTERR_Message, VTERR_Dialog0, 0, code, stackId, p);
  }
  void LogEntry(std::int32_t code, const CStringList* p) { list(VTERR_LogEntry, VTERR_Dialog0, 1, code, 0, p); }
  void LogEntryCommon(std::int32_t code, const CStringList* p) { list(VTERR_LogEntry, VTERR_Dialog0, 0, code, 0, p); }

 private:
  std::int32_t list(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, std::int32_t moduleFlag, std::int32_t code,
                    std::int32_t stackId, const CStringList* p) {
    // The base's pointer is private, so the accessor supplies it. No qualification is needed for
    // SetError here, since the list form is the module's own.
    auto* module = GetMessageModule();
    return module ? module->SetError(errorClass, dialog, moduleFlag, code, stackId, p) : 0;
  }
};
