// Message stacks and COM's per-thread error information: a stack becomes the error object a
// COM caller finds, and the error object a called component left becomes a stack. No
// operation throws; missing error information gives 0.
#pragma once

#include "CmnVTErrorModuleWrapper20/VTCWBErrorModule.hpp"

namespace zpr::errmod {
struct IExtErrorInfo;
}

class ERRMOD_API VTCCOMErrorModule : public VTCExtErrorModule {
  ZPR_DECLARE_DYNCREATE(VTCCOMErrorModule)

 public:
  // The thread's error information (taken) as a new stack of one message, code 202.
  std::int32_t GetErrorIF(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog);
  // The first or last error (class 3 or more) of the stack as the thread's error
  // information; its code | 0x80040000, 0 without one.
  std::int32_t AddFirstError(std::int32_t stackId);
  std::int32_t AddLastError(std::int32_t stackId);
  // Every error's text, each followed by a line feed, under the first error's code; the
  // stack is forgotten afterwards.
  std::int32_t AddAllErrors(std::int32_t stackId);
  // The thread's extended error information (taken) as one stack, submitted under main
  // module 1, sub module 0; the module's own numbers and name are restored afterwards.
  std::int32_t GetVTErrorInfo();

  // The items of extended error information as one stack through the given module; leaves
  // its module name set to the last item's. 0 when the collection is missing.
  static std::int32_t ImportExtErrorInfo(VTCWBErrorModule& module, zpr::errmod::IExtErrorInfo* info);

 private:
  void AddErrorToInterface(const std::u16string& description, const std::u16string& helpFile,
                           std::uint32_t helpContext);
  // The first (or last) record of class 3 or more; false without one.
  bool findError(std::int32_t stackId, bool last, std::int32_t& code, std::u16string& text);
};
