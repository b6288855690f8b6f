// The classes that give the stack operations other names or other parameters.
#include "CmnVTErrorModuleWrapper20/VTCWBErrorModule.hpp"

ZPR_IMPLEMENT_DYNCREATE(VTCWBErrorModuleEx, VTCWBErrorModule)
ZPR_IMPLEMENT_DYNCREATE(VTCExtErrorModule, VTCWBErrorModule)
ZPR_IMPLEMENT_DYNCREATE(VTCExtErrorModule2, VTCExtErrorModule)

std::int32_t VTCWBErrorModuleEx::WBSetErrorEx(int, std::int32_t head, std::int32_t code, std::int32_t stackId,
                                              const char16_t* parameter1, const char16_t* parameter2) {
  // The unnamed first argument is dropped; what remains is the plain head form of WBSetError.
  return WBSetError(head, code, stackId, parameter1, parameter2);
}

// Takes class, dialog and module flag as separate values. The overload below takes the same three
// packed into one head, as kindOfHead unpacks them.
std::int32_t VTCExtErrorModule::SetError(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, std::int32_t moduleFlag,
                                         std::int32_t code, std::int32_t stackId, const char16_t* parameter1,
                                         const char16_t* parameter2) {
  return WBSetError(errorClass, dialog, moduleFlag, code, stackId, parameter1, parameter2);
}
std::int32_t VTCExtErrorModule::SetError(std::int32_t head, std::int32_t code, std::int32_t stackId,
                                         const char16_t* parameter1, const char16_t* parameter2) {
  return WBSetError(head, code, stackId, parameter1, parameter2);
}
// This form has no module flag and room for one parameter, so a caller that needs two has to use
// SetError.
std::int32_t VTCExtErrorModule::SetErrorExternal(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog,
                                                 std::int32_t code, std::int32_t stackId, const char16_t* parameter1) {
  return WBSetErrorExternal(errorClass, dialog, code, stackId, parameter1);
}
std::int32_t VTCExtErrorModule::DisplayFirstError(std::int32_t stackId, int deleteFlag) {
  return WBDisplayFirstError(stackId, deleteFlag);
}
std::int32_t VTCExtErrorModule::DisplayLastError(std::int32_t stackId, int deleteFlag) {
  return WBDisplayLastError(stackId, deleteFlag);
}
std::int32_t VTCExtErrorModule::DisplayAllErrors(std::int32_t stackId, int deleteFlag) {
  // The third argument of WBDisplayAllErrors is fixed at 0 here, so callers of this name cannot
  // choose it.
  return WBDisplayAllErrors(stackId, deleteFlag, 0);
}
std::int32_t VTCExtErrorModule::DisplayDetailedDialog(std::int32_t stackId, std::int32_t selection) {
  return WBDisplayDetailedDialog(stackId, selection);
}
std::int32_t VTCExtErrorModule::ClearAllErrors(std::int32_t stackId) { return WBClearAllErrors(stackId); }
std::int32_t VTCExtErrorModule::GetStackSize(std::int32_t stackId) { return WBGetStackSize(stackId); }
BOOL VTCExtErrorModule::IsErrorOnStack(std::int32_t stackId) { return WBIsErrorOnStack(stackId); }

// Sends a whole parameter list straight to SubmitErrorModuleMessage instead of going through
// WBSetError. The submit reads the list from its tail, so the first parameter has to be the last
// element, which is the order stringsOf builds. This overload shares its name with the two in the
// base class, so submitTexts qualifies its call with VTCExtErrorModule to reach the string form.
std::int32_t VTCExtErrorModule2::SetError(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, std::int32_t moduleFlag,
                                          std::int32_t code, std::int32_t stackId, const CStringList* parameters) {
  return SubmitErrorModuleMessage(errorClass, dialog, moduleFlag, code, stackId, parameters);
}
