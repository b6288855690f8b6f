/*
 * Carries errors between the module's stacks and the COM error information of the thread. Outward,
 * the Add methods walk a stack, pick out the records of class error or higher, publish text and
 * code through AddErrorToInterface and return a failure HRESULT. Inward, GetErrorIF and
 * GetVTErrorInfo take the thread's error information and put it on a stack, the second item by
 * item through ImportExtErrorInfo. A result of 0 means there was nothing to carry.
 */
#include "CmnVTErrorModuleWrapper20/VTCCOMErrorModule.hpp"

#include "CmnVTErrorModuleWrapper20/ExtErrorInfo.hpp"

ZPR_IMPLEMENT_DYNCREATE(VTCCOMErrorModule, VTCExtErrorModule)

namespace com = zpr::com;
using zpr::errmod::IExtErrorInfo;
using zpr::errmod::IExtErrorItem;
using zpr::errmod::IExtErrorItems;

namespace {

// The HRESULT failure bit plus the interface facility. Code 202 is 0xCA and becomes 0x800400CA.
constexpr std::int32_t kComErrorBits = std::int32_t(0x80040000u);

std::u16string textOf(com::BSTR s) { return std::u16string(com::view(s)); }

VTERR_ClassEnum importedClass(std::int32_t itemClass) {
  switch (itemClass) {
    case 0:
    case 2: return VTERR_Message;
    case 3: return VTERR_Warning;
    case 4: return VTERR_Error;
    case 6: return VTERR_SystemError;
    // Classes without a case, such as 1 and 5, are kept as log entries.
    default: return VTERR_LogEntry;
  }
}

VTERR_DialogEnum importedDialog(std::int32_t dialog) {
  // Dialogs 1 to 4 keep their number, 5 and 6 share VTERR_Dialog5, and others, such as 0 or 9,
  // become VTERR_Dialog0.
  if (dialog >= 1 && dialog <= 4) return VTERR_DialogEnum(dialog);
  if (dialog == 5 || dialog == 6) return VTERR_Dialog5;
  return VTERR_Dialog0;
}

std::u16string descriptionOf(com::IUnknown* object) {
  com::BSTR text = nullptr;
  if (auto info = com::ComPtr<com::IUnknown>(object).query<com::IErrorInfo>()) info->GetDescription(&text);
  // Adopting the string hands over its ownership, so it is freed here. Without IErrorInfo it stays
  // null and the result is empty.
  return textOf(com::Bstr::adopt(text).get());
}

}  // namespace

void VTCCOMErrorModule::AddErrorToInterface(const std::u16string& description, const std::u16string& helpFile,
                                            std::uint32_t helpContext) {
  com::ComPtr<com::ICreateErrorInfo> create;
  if (com::CreateErrorInfo(create.put()) < 0 || !create) return;
  create->SetSource(m_strModuleName.c_str());
  create->SetDescription(description.c_str());
  create->SetHelpFile(helpFile.c_str());
  create->SetHelpContext(helpContext);
  if (auto info = create.query<com::IErrorInfo>()) com::SetErrorInfo(0, info.get());
}

// Finds the first error, or the last one if asked. With a warning, error 5 and error 9 on the
// stack, code becomes 5 or 9. The outputs stay untouched when no error is found.
bool VTCCOMErrorModule::findError(std::int32_t stackId, bool last, std::int32_t& code, std::u16string& text) {
  POSITION position = nullptr;
  if (GetFirstErrorPosition(stackId, position) != 0) return false;
  bool found = false;
  while (position) {
    std::int32_t head = 0, recordCode = 0;
    std::u16string recordText;
    if (GetNextError(stackId, position, head, recordCode, recordText) != 0) break;
    // Relies on the enum order: classes below VTERR_Error are passed over. GetNextError has
    // already moved the position, so the loop still advances.
    if (headClass(head) < VTERR_Error) continue;
    code = recordCode;
    text = std::move(recordText);
    found = true;
    if (!last) break;
  }
  return found;
}

std::int32_t VTCCOMErrorModule::AddFirstError(std::int32_t stackId) {
  if (stackId == 0 || !WBIsErrorOnStack(stackId)) return 0;
  std::int32_t code = 0;
  std::u16string text;
  if (!findError(stackId, false, code, text)) return 0;
  AddErrorToInterface(text, u"", std::uint32_t(code));
  return code | kComErrorBits;
}

std::int32_t VTCCOMErrorModule::AddLastError(std::int32_t stackId) {
  if (stackId == 0 || !WBIsErrorOnStack(stackId)) return 0;
  std::int32_t code = 0;
  std::u16string text;
  if (!findError(stackId, true, code, text)) return 0;
  AddErrorToInterface(text, u"", std::uint32_t(code));
  return code | kComErrorBits;
}

// Publishes the errors as one text and empties the stack, which AddFirstError and AddLastError do
// not. Errors 5 and 9 with texts A and B give A and B on separate lines and return 0x80040005.
std::int32_t VTCCOMErrorModule::AddAllErrors(std::int32_t stackId) {
  if (stackId == 0) return 0;
  std::int32_t result = 0;
  if (WBIsErrorOnStack(stackId)) {
    // The code is the first error's: a warning ahead of it must not lend the error its code.
    std::int32_t code = 0;
    bool haveError = false;
    std::u16string joined;
    POSITION position = nullptr;
    if (GetFirstErrorPosition(stackId, position) == 0) {
      while (position) {
        std::int32_t head = 0, recordCode = 0;
        std::u16string text;
        if (GetNextError(stackId, position, head, recordCode, text) != 0) break;
        if (headClass(head) < VTERR_Error) continue;
        if (!haveError) code = recordCode;
        haveError = true;
        joined += text;
        joined += u'\n';
      }
    }
    if (haveError) {
      AddErrorToInterface(joined, u"", std::uint32_t(code));
      result = code | kComErrorBits;
    }
  }
  // Runs even when no error was found, so the stack id is used up either way.
  WBClearAllErrors(stackId);
  return result;
}

std::int32_t VTCCOMErrorModule::GetErrorIF(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog) {
  com::ComPtr<com::IErrorInfo> info;
  // GetErrorInfo takes the information off the thread, so a second call finds none and returns 0.
  if (com::GetErrorInfo(0, info.put()) != com::S_OK || !info) return 0;
  const std::u16string description = descriptionOf(info.get());
  return SetError(errorClass, dialog, 0, 202, 0, description.c_str(), nullptr);
}

std::int32_t VTCCOMErrorModule::ImportExtErrorInfo(VTCWBErrorModule& module, IExtErrorInfo* info) {
  if (!info) return 0;
  const std::u16string description = descriptionOf(info);
  com::DWORD helpContext = 0;
  if (auto plain = com::ComPtr<com::IUnknown>(info).query<com::IErrorInfo>()) plain->GetHelpContext(&helpContext);

  com::BSTR name = nullptr;
  info->get_ModuleName(&name);
  // This changes the module's own name, and each readable item below changes it again.
  // GetVTErrorInfo therefore saves and restores it.
  module.SetModuleName(textOf(com::Bstr::adopt(name).get()));

  com::ComPtr<IExtErrorItems> items;
  if (info->get_Items(items.put()) < 0 || !items) return 0;
  std::int32_t count = 0;
  if (items->get_Count(&count) < 0) count = 0;
  // Without items the whole information becomes one error, with the help context as its code.
  if (count < 1)
    return module.WBSetErrorExternal(VTERR_Error, VTERR_Dialog1, std::int32_t(helpContext), 0, description.c_str());

  std::int32_t stackId = 0;
  for (std::int32_t index = 0; index < count; ++index) {
    com::ComPtr<IExtErrorItem> item;
    // An unreadable item is left out and the rest are still imported.
    if (items->get_Item(index, item.put()) < 0 || !item) continue;
    std::int32_t code = 0, itemClass = 0, dialog = 0;
    item->get_Code(&code);
    item->get_Class(&itemClass);
    item->get_Dialog(&dialog);
    com::BSTR itemName = nullptr;
    item->get_ModuleName(&itemName);
    module.SetModuleName(textOf(com::Bstr::adopt(itemName).get()));
    const std::u16string text = descriptionOf(item.get());
    // The id returned for one item is passed in with the next; the first one goes in with 0.
    stackId = module.WBSetErrorExternal(importedClass(itemClass), importedDialog(dialog), code, stackId, text.c_str());
  }
  return stackId;
}

std::int32_t VTCCOMErrorModule::GetVTErrorInfo() {
  com::ComPtr<com::IErrorInfo> taken;
  if (com::GetErrorInfo(0, taken.put()) != com::S_OK || !taken) return 0;
  auto info = taken.query<IExtErrorInfo>();
  if (!info) return 0;
  // The import runs under main module 1 and submodule 0, so this module's own identity is kept
  // here and put back afterwards.
  const VTERR_MainModEnum mainModule = m_eMainModule;
  const unsigned subModule = m_uSubModule;
  const std::u16string name = m_strModuleName;
  m_eMainModule = VTERR_MainModEnum(1);
  m_uSubModule = 0;
  const std::int32_t stackId = ImportExtErrorInfo(*this, info.get());
  m_eMainModule = mainModule;
  m_uSubModule = subModule;
  m_strModuleName = name;
  return stackId;
}
