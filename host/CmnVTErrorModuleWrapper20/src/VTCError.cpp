/*
 * Keeps one error record: SetError splits a packed head into module, flag, dialog and class fields
 * and stores them beside the raw head, code and text.
 */
#include "CmnVTErrorModuleWrapper20/VTCErrorModul.hpp"

VTCError::VTCError() = default;
VTCError::~VTCError() = default;

void VTCError::SetError(std::int32_t head, std::int32_t code, const std::u16string& text) {
  m_lErrorHead = head;
  m_lErrorCode = code;
  m_strError = text;
  const auto bits = std::uint32_t(head);
  // Head 0x00000407 yields main module 7 and submodule 4.
  m_lMainModule = std::int32_t(bits & 0xFF);
  m_lSubModule = std::int32_t((bits >> 8) & 0x7FF);
  m_iDll = headModuleFlag(head);
  m_eDialog = headDialog(head);
  m_eClass = headClass(head);
  m_uTopBits = bits >> 28;
}

void VTCError::SetErrorString(const std::u16string& text) { m_strError = text; }
