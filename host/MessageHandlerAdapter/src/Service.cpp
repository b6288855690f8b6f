/*
 * Wraps the service's COM calls so that callers deal in smart pointers, plain integers and
 * exceptions. Each helper first asks its argument for the interface it needs through require, so a
 * null or foreign object ends as a COM error. Failures take two forms: check raises the plain COM
 * error, while childrenOf and findMessage throw the adapter's own exception with a text and a
 * source. The helpers hold no state of their own; findMessage reads the process-wide MessageMap.
 */
#include "Service.hpp"

#include "MessageMap.hpp"

namespace Vantor::VtNCommon::VtNMessageHandler::service {

using zpr::comsupport::check;

std::u16string source(const char* operation) {
  std::u16string s = u"Vantor::MessageHandler::VTCMessageHandler::";
  // Widens one char at a time, which is correct for the ASCII operation names passed here.
  for (const char* p = operation; *p; ++p) s.push_back(char16_t(*p));
  return s;
}

VTCMessageHandlerException lookupError(const char16_t* text, std::int32_t code, const std::u16string& source,
                                       std::int32_t id) {
  // The exception builds its own Variant from this one, so the local may end with the function.
  const zpr::com::Variant value = zpr::com::Variant::i4(id);
  return VTCMessageHandlerException(text, code, source, &value);
}

std::int32_t messageId(ms::IComMessage* message) {
  ComPtr<ms::IComMessageInfo> info;
  check(require<ms::IComMessage>(message)->get_Info(info.put()));
  std::int32_t id = 0;
  check(require<ms::IComMessageInfo>(info.get())->get_MessageId(&id));
  // The map is keyed by these 16 bits, so 0x12345 is stored and found as 0x2345.
  return id & 0xFFFF;
}

ComPtr<ms::IComMessage> parentOf(ms::IComMessage* message) {
  ComPtr<ms::IComMessage> parent;
  check(require<ms::IComMessage>(message)->get_Parent(parent.put()));
  return parent;
}

std::int32_t severityOf(ms::IComMessage* message) {
  ComPtr<ms::IComMessageInfo> info;
  check(require<ms::IComMessage>(message)->get_Info(info.put()));
  ComPtr<ms::IComMessageDefinition> definition;
  check(require<ms::IComMessageInfo>(info.get())->get_Definition(definition.put()));
  std::int32_t severity = 0;
  check(require<ms::IComMessageDefinition>(definition.get())->get_Severity(&severity));
  return severity;
}

bool isErrorSeverity(std::int32_t severity) { return severity >= 3 && severity <= 5; }

std::vector<ComPtr<ms::IComMessage>> childrenOf(ms::IComMessage* message, const char16_t* failureText,
                                                const std::u16string& source) {
  auto fail = [&](HRESULT hr) { return VTCMessageHandlerException(failureText, hr, source); };
  ComPtr<ms::IComMessageList> list;
  HRESULT hr = require<ms::IComMessage>(message)->get_Children(list.put());
  // A call that succeeds but hands back no list counts as a failure too, reported as E_POINTER.
  if (zpr::com::FAILED(hr) || !list) throw fail(zpr::com::FAILED(hr) ? hr : zpr::com::E_POINTER);
  std::int32_t count = 0;
  if (zpr::com::FAILED(hr = list->get_Count(&count))) throw fail(hr);
  std::vector<ComPtr<ms::IComMessage>> children;
  // The children are gathered before the function returns, so a caller that moves them to another
  // parent does not disturb this index walk.
  for (std::int32_t i = 0; i < count; ++i) {
    ComPtr<ms::IComMessage> child;
    if (zpr::com::FAILED(hr = list->Item(i, child.put()))) throw fail(hr);
    children.push_back(std::move(child));
  }
  return children;
}

void giveVirtualParent(IDispatch* handler, ms::IComMessage* message) {
  if (parentOf(message)) return;
  ComPtr<ms::IComMessageFactory> factory;
  // Without a factory the message simply stays parentless; callers that need a parent must check
  // for it themselves.
  if (!handler || handler->QueryInterface(ms::IComMessageFactory::iid, factory.putVoid()) != zpr::com::S_OK) return;
  ComPtr<ms::IComMessage> parent;
  check(factory->NewMessage(parent.put()));
  check(require<ms::IComMessage>(parent.get())->AddChild(message));
}

ComPtr<ms::IComMessage> findMessage(std::int32_t stackId, const std::u16string& notFoundSource,
                                    const std::u16string& errorSource) {
  const std::int32_t id = stackId & 0xFFFF;
  ComPtr<IDispatch> object;
  const HRESULT hr = MessageMap::instance().find(id, object);
  // 1 is a success code to FAILED, so the absent id has to be tested before the general failure.
  if (hr == 1) throw lookupError(u"Message not found", 1, notFoundSource, id);
  if (zpr::com::FAILED(hr)) throw lookupError(u"Error getting message from MessageMap", hr, errorSource, id);
  return require<ms::IComMessage>(object.get());
}

}  // namespace Vantor::VtNCommon::VtNMessageHandler::service
