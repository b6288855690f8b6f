// Calls on the service's objects that the handlers share: interfaces asked for where they
// are needed, message ids, parents, severities and children, virtual parents, and lookups
// in the message map with their exceptions.
#pragma once

#include <string>
#include <vector>

#include "MessageHandlerAdapter/VTCMessageHandler.hpp"
#include "zpr/msgsvc/msgsvc.hpp"

namespace Vantor::VtNCommon::VtNMessageHandler::service {

namespace ms = zpr::msgsvc;
using zpr::com::HRESULT;

// The interface I of p; a COM error E_POINTER when p is null or lacks it.
template <class I>
ComPtr<I> require(IUnknown* p) {
  ComPtr<I> r;
  if (p) p->QueryInterface(I::iid, r.putVoid());
  if (!r) zpr::comsupport::raiseError(zpr::com::E_POINTER);
  return r;
}

// An object of the service: created in any context and run, then asked for I.
template <class I>
HRESULT create(const zpr::com::CLSID& clsid, ComPtr<I>& out) {
  ComPtr<IUnknown> unknown;
  HRESULT hr = zpr::com::CoCreateInstance(clsid, nullptr, zpr::com::CLSCTX_ALL, IUnknown::iid, unknown.putVoid());
  if (zpr::com::SUCCEEDED(hr)) hr = ms::OleRun(unknown.get());
  if (zpr::com::SUCCEEDED(hr)) hr = unknown->QueryInterface(I::iid, out.putVoid());
  return hr;
}

std::u16string source(const char* operation);  // "Vantor::MessageHandler::VTCMessageHandler::" + operation
VTCMessageHandlerException lookupError(const char16_t* text, std::int32_t code, const std::u16string& source,
                                       std::int32_t id);

std::int32_t messageId(ms::IComMessage* message);  // low 16 bits
ComPtr<ms::IComMessage> parentOf(ms::IComMessage* message);
std::int32_t severityOf(ms::IComMessage* message);
bool isErrorSeverity(std::int32_t severity);
// The children in the service's order; a failure of the walk throws (text, HRESULT, source).
std::vector<ComPtr<ms::IComMessage>> childrenOf(ms::IComMessage* message, const char16_t* failureText,
                                                const std::u16string& source);
// A message without parent gets a new empty one from the handler's factory, if it has one.
void giveVirtualParent(IDispatch* handler, ms::IComMessage* message);

// The message of a stack id (low 16 bits) or the map's exceptions: "Message not found" with
// notFoundSource, a failing lookup with errorSource.
ComPtr<ms::IComMessage> findMessage(std::int32_t stackId, const std::u16string& notFoundSource,
                                    const std::u16string& errorSource);
inline ComPtr<ms::IComMessage> findMessage(std::int32_t stackId, const std::u16string& source) {
  return findMessage(stackId, source, source);
}

}  // namespace Vantor::VtNCommon::VtNMessageHandler::service
