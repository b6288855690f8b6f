/*
 * Translates between C++ values and the service's product information object. The constructor
 * checks that the object offers the needed interface but keeps it only as an IDispatch; each
 * accessor asks for the interface again through product, makes its call and passes the result to
 * check. Strings cross as Bstr values, enums as plain 32-bit numbers. Nothing is cached, so a
 * getter reports what the service holds at that moment.
 */
#include "MessageHandlerAdapter/VTCProductInformation.hpp"

#include "Service.hpp"

namespace Vantor::VtNCommon::VtNMessageHandler {

using namespace service;
using zpr::com::Bstr;
using zpr::com::HRESULT;
using zpr::comsupport::check;

namespace {
// Null text is sent as empty text, so the setters and log calls accept a null pointer.
Bstr bstrOf(const char16_t* text) { return Bstr(std::u16string_view(text ? text : u"")); }
// Asked for at each call and released after it.
ComPtr<ms::IComProductInformation> product(const ComPtr<IDispatch>& info) {
  // Raises E_POINTER if info is empty or no longer answers for the interface.
  return require<ms::IComProductInformation>(info.get());
}
}  // namespace

VTCProductInformation::VTCProductInformation(IDispatch* productInformation) {
  ComPtr<ms::IComProductInformation> info;
  // A null argument is folded into the same failure path, so the caller sees one exception text
  // with E_POINTER as its code.
  HRESULT hr = productInformation
                   ? productInformation->QueryInterface(ms::IComProductInformation::iid, info.putVoid())
                   : zpr::com::E_POINTER;
  // Runs only if the first query succeeded, because info is null otherwise.
  if (zpr::com::SUCCEEDED(hr)) hr = info->QueryInterface(IDispatch::iid, info_.putVoid());
  if (zpr::com::FAILED(hr)) throw VTCMessageHandlerException(u"Could not get IComProductInformation", hr);
}

VTCProductInformation::~VTCProductInformation() = default;

tagDisplayMode VTCProductInformation::GetDisplayMode() {
  std::int32_t v = 0;
  check(product(info_)->get_DisplayMode(&v));
  // The number is converted without a range check, so a value without a named constant passes
  // through as well.
  return tagDisplayMode(v);
}
void VTCProductInformation::SetDisplayMode(tagDisplayMode mode) { check(product(info_)->put_DisplayMode(mode)); }

std::u16string VTCProductInformation::GetLanguage() {
  Bstr v;
  check(product(info_)->get_Language(v.put()));
  // Copies the text out, since v frees its string when the function returns.
  return std::u16string(v.text());
}
void VTCProductInformation::SetLanguage(const char16_t* language) {
  check(product(info_)->put_Language(bstrOf(language).get()));
}

bool VTCProductInformation::GetLogging() {
  bool v = false;
  check(product(info_)->get_Logging(&v));
  return v;
}
void VTCProductInformation::SetLogging(bool on) { check(product(info_)->put_Logging(on)); }

tagMessageCreateMode VTCProductInformation::GetMessageCreationMode() {
  std::int32_t v = 0;
  check(product(info_)->get_CreationMode(&v));
  return tagMessageCreateMode(v);
}
void VTCProductInformation::SetMessageCreationMode(tagMessageCreateMode mode) {
  check(product(info_)->put_CreationMode(mode));
}

std::u16string VTCProductInformation::GetProductName() {
  Bstr v;
  check(product(info_)->get_ProductName(v.put()));
  return std::u16string(v.text());
}
void VTCProductInformation::SetProductName(const char16_t* name) {
  check(product(info_)->put_ProductName(bstrOf(name).get()));
}

bool VTCProductInformation::GetSerialize() {
  bool v = false;
  check(product(info_)->get_Serialize(&v));
  return v;
}
void VTCProductInformation::SetSerialize(bool on) { check(product(info_)->put_Serialize(on)); }

tagMessageControlView VTCProductInformation::GetMessageControlView() {
  std::int32_t v = 0;
  check(product(info_)->get_ControlView(&v));
  return tagMessageControlView(v);
}
void VTCProductInformation::SetMessageControlView(tagMessageControlView view) {
  check(product(info_)->put_ControlView(view));
}

// The service takes the flags the other way round.
void VTCProductInformation::WriteProductLogHeader(const char16_t* text, bool first, bool second) {
  // A call with first = true and second = false reaches LogHeader as false, true.
  check(product(info_)->LogHeader(bstrOf(text).get(), second, first));
}
void VTCProductInformation::WriteProductLogTerminator(const char16_t* text) {
  check(product(info_)->LogTerminator(bstrOf(text).get()));
}

}  // namespace Vantor::VtNCommon::VtNMessageHandler
