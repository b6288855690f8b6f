// What the COM classes share: arguments turned into parameters, the module calls by kind.
#pragma once

#include <memory>

#include "CmnVTErrorModuleWrapper20/MessageModuleCom.hpp"
#include "CmnVTErrorModuleWrapper20/VTCWBErrorModule.hpp"

namespace zpr::errmod {

// A null BSTR is an empty parameter: these methods always send both.
inline std::u16string textOf(BSTR s) { return std::u16string(com::view(s)); }

// The collection's strings in index order (at most 25); none without the interface or count.
CStringList stringsOf(IUnknown* strings);

struct Kind {
  VTERR_ClassEnum errorClass;
  VTERR_DialogEnum dialog;
  std::int32_t moduleFlag;
};
inline constexpr Kind kError{VTERR_Error, VTERR_Dialog1, 1}, kWarning{VTERR_Warning, VTERR_Dialog0, 1},
    kMessage{VTERR_Message, VTERR_Dialog0, 1}, kLog{VTERR_LogEntry, VTERR_Dialog0, 1},
    kCommonError{VTERR_Error, VTERR_Dialog1, 0}, kCommonWarning{VTERR_Warning, VTERR_Dialog0, 0},
    kCommonMessage{VTERR_Message, VTERR_Dialog0, 0}, kCommonLog{VTERR_LogEntry, VTERR_Dialog0, 0};
inline Kind kindOfHead(std::int32_t head) { return {headClass(head), headDialog(head), headModuleFlag(head)}; }

inline std::int32_t submitTexts(VTCExtErrorModule2& m, Kind k, std::int32_t code, std::int32_t stackId, BSTR p1,
                                BSTR p2) {
  const std::u16string a = textOf(p1), b = textOf(p2);
  return m.VTCExtErrorModule::SetError(k.errorClass, k.dialog, k.moduleFlag, code, stackId, a.c_str(), b.c_str());
}
inline std::int32_t submitList(VTCExtErrorModule2& m, Kind k, std::int32_t code, std::int32_t stackId,
                               IUnknown* strings) {
  const CStringList list = stringsOf(strings);
  return m.SetError(k.errorClass, k.dialog, k.moduleFlag, code, stackId, &list);
}

// Sets the thread's error information for a module that could not be created.
HRESULT reportCreateFailure(const char* progId);

// Library lifetime: live objects and factory locks.
void serverObjectCreated();
void serverObjectDestroyed();

}  // namespace zpr::errmod
