// What a caller does with a stack id after submitting: read the stack back as error records,
// show it in the service's dialog, forget it, merge two stacks, ask its size and whether it
// holds an error. No operation throws: failures become E_FAIL, 0, FALSE or dialog result 1.
#pragma once

#include "CmnVTErrorModuleWrapper20/VTCErrorModul.hpp"

// A position in an enumeration; 0 is the end.
struct VTPosition;
using POSITION = VTPosition*;

class ERRMOD_API VTCWBErrorModule : public VTCErrorModul {
  ZPR_DECLARE_DYNCREATE(VTCWBErrorModule)

 public:
  VTCWBErrorModule();
  ~VTCWBErrorModule() override;

  std::int32_t WBSetError(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, std::int32_t moduleFlag,
                          std::int32_t code, std::int32_t stackId, const char16_t* parameter1,
                          const char16_t* parameter2);
  std::int32_t WBSetError(std::int32_t head, std::int32_t code, std::int32_t stackId, const char16_t* parameter1,
                          const char16_t* parameter2);
  std::int32_t WBSetErrorExternal(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, std::int32_t code,
                                  std::int32_t stackId, const char16_t* parameter1);

  // One enumeration per module: the first position replaces an earlier enumeration, the next
  // error works only on the stack enumerated last.
  std::int32_t GetFirstErrorPosition(std::int32_t stackId, POSITION& position);
  std::int32_t GetNextError(std::int32_t stackId, POSITION& position, std::int32_t& head, std::int32_t& code,
                            std::u16string& text);

  // Forgets the ids of the stack (the service keeps its messages); always 0.
  std::int32_t WBClearAllErrors(std::int32_t stackId);
  // Shows the first (selection 0) or last message of the stack; deleteFlag forgets the
  // stack's ids afterwards.
  std::int32_t WBDisplayDetailedDialog(std::int32_t stackId, std::int32_t selection, int deleteFlag, int unused);
  std::int32_t WBDisplayDetailedDialog(std::int32_t stackId, std::int32_t selection);
  std::int32_t WBDisplayFirstError(std::int32_t stackId, int deleteFlag);
  std::int32_t WBDisplayLastError(std::int32_t stackId, int deleteFlag);
  std::int32_t WBDisplayAllErrors(std::int32_t stackId, int deleteFlag, int unused = 0);
  std::int32_t WBGetStackSize(std::int32_t stackId);
  BOOL WBIsErrorOnStack(std::int32_t stackId);
  std::int32_t MergeStacks(std::int32_t resultStack, std::int32_t secondStack);

 private:
  void ClearEnumList();
  static VTERR_ClassEnum ConvertToClassEnum(std::int32_t severity);
  static VTERR_DialogEnum ConvertToDialogFormat(std::int32_t format);
  // The one report the module makes of its own: a stack whose message got no parent.
  void submitNoParent(const char16_t* text);

  std::list<std::unique_ptr<VTCError>> m_enumList;
  std::int32_t m_lEnumStackId = 0;
};

class ERRMOD_API VTCWBErrorModuleEx : public VTCWBErrorModule {
  ZPR_DECLARE_DYNCREATE(VTCWBErrorModuleEx)

 public:
  std::int32_t WBSetErrorEx(int unused, std::int32_t head, std::int32_t code, std::int32_t stackId,
                            const char16_t* parameter1, const char16_t* parameter2);
};

// The stack operations under plain names.
class ERRMOD_API VTCExtErrorModule : public VTCWBErrorModule {
  ZPR_DECLARE_DYNCREATE(VTCExtErrorModule)

 public:
  std::int32_t SetError(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, std::int32_t moduleFlag,
                        std::int32_t code, std::int32_t stackId, const char16_t* parameter1,
                        const char16_t* parameter2);
  std::int32_t SetError(std::int32_t head, std::int32_t code, std::int32_t stackId, const char16_t* parameter1,
                        const char16_t* parameter2);
  std::int32_t SetErrorExternal(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, std::int32_t code,
                                std::int32_t stackId, const char16_t* parameter1);
  std::int32_t DisplayFirstError(std::int32_t stackId, int deleteFlag);
  std::int32_t DisplayLastError(std::int32_t stackId, int deleteFlag);
  std::int32_t DisplayAllErrors(std::int32_t stackId, int deleteFlag);
  std::int32_t DisplayDetailedDialog(std::int32_t stackId, std::int32_t selection);
  std::int32_t ClearAllErrors(std::int32_t stackId);
  std::int32_t GetStackSize(std::int32_t stackId);
  BOOL IsErrorOnStack(std::int32_t stackId);
};

// Parameters from a string list.
class ERRMOD_API VTCExtErrorModule2 : public VTCExtErrorModule {
  ZPR_DECLARE_DYNCREATE(VTCExtErrorModule2)

 public:
  std::int32_t SetError(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, std::int32_t moduleFlag,
                        std::int32_t code, std::int32_t stackId, const CStringList* parameters);
};
