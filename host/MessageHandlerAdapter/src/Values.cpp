// COM errors, message parameters and the adapter's exception.
#include <cstdio>

#include "MessageHandlerAdapter/VTCMessageHandler.hpp"
#include "zpr/com/errorinfo.hpp"

namespace zpr::comsupport {

// Composes the what() text once, from the code and, if there is one, the description. E_POINTER
// without a description reads "COM error 0x80004003".
ComError::ComError(com::HRESULT hr, std::u16string description)
    : hr_(hr), description_(std::move(description)) {
  char code[16];
  // The unsigned conversion prints negative codes as eight hex digits; with "0x" and the
  // terminator that takes 11 of the 16 chars.
  std::snprintf(code, sizeof code, "0x%08X", unsigned(hr));
  what_ = "COM error " + std::string(code);
  if (!description_.empty()) what_ += ": " + com::utf8FromUtf16(description_);
}

// Does not return, which lets require hand out its pointer without a further test.
void raiseError(com::HRESULT hr) { throw ComError(hr, com::takeErrorDetails(hr).description); }

}  // namespace zpr::comsupport

namespace Vantor::VtNCommon::VtNMessageHandler {

using namespace zpr::com;

// Allocates by length, so a text with embedded null characters is kept whole. The item owns the
// string until VariantClear frees it.
VTCParameterListItem::VTCParameterListItem(const std::u16string& text) {
  VariantInit(&data_);
  data_.vt = VT_BSTR;
  data_.bstrVal = SysAllocStringLen(text.data(), std::uint32_t(text.size()));
}
VTCParameterListItem::VTCParameterListItem(std::int32_t value) {
  VariantInit(&data_);
  data_.vt = VT_I4;
  data_.lVal = value;
}
VTCParameterListItem::VTCParameterListItem(float value) {
  VariantInit(&data_);
  data_.vt = VT_R4;
  data_.fltVal = value;
}
VTCParameterListItem::VTCParameterListItem(double value) {
  VariantInit(&data_);
  data_.vt = VT_R8;
  data_.dblVal = value;
}
VTCParameterListItem::VTCParameterListItem(const VTCParameterListItem& other) {
  // VariantCopy clears its target first, so data_ must be a valid empty variant before the copy. A
  // string is duplicated, which lets both items free their own.
  VariantInit(&data_);
  VariantCopy(&data_, &other.data_);
}
VTCParameterListItem& VTCParameterListItem::operator=(const VTCParameterListItem& other) {
  // Releases the previous value as part of the copy, so a replaced string does not leak.
  if (this != &other) VariantCopy(&data_, &other.data_);
  return *this;
}
// The reference points into the item, so it is valid only while the item lives and changes with an
// assignment to it.
const VARIANT& VTCParameterListItem::GetData() const { return data_; }
VTCParameterListItem::~VTCParameterListItem() { VariantClear(&data_); }

// The strings are taken by value and moved in. A null object leaves object_ as a default Variant,
// and otherwise the value is taken over here, so the pointer is not kept.
VTCMessageHandlerException::VTCMessageHandlerException(std::u16string message, std::int32_t code,
                                                       std::u16string source, const VARIANT* object,
                                                       std::u16string helpFile)
    : message_(std::move(message)), code_(code), source_(std::move(source)), helpFile_(std::move(helpFile)) {
  if (object) object_ = Variant(*object);
}
VTCMessageHandlerException::VTCMessageHandlerException(const VTCMessageHandlerException& other) = default;
VTCMessageHandlerException& VTCMessageHandlerException::operator=(const VTCMessageHandlerException& other) = default;
VTCMessageHandlerException::~VTCMessageHandlerException() = default;
// This getter and those below return copies, which remain usable after the exception has been
// destroyed.
std::u16string VTCMessageHandlerException::GetErrorMessage() const { return message_; }
Variant VTCMessageHandlerException::GetObjectValue() const { return object_; }
std::int32_t VTCMessageHandlerException::GetErrorCode() const { return code_; }
std::u16string VTCMessageHandlerException::GetErrorSource() const { return source_; }
std::u16string VTCMessageHandlerException::GetErrorHelpFile() const { return helpFile_; }

}  // namespace Vantor::VtNCommon::VtNMessageHandler
