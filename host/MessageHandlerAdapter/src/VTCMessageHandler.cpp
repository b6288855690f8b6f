// The connection to the service's handler, submits and the stack operations.
#include "MessageHandlerAdapter/VTCMessageHandler.hpp"

#include "MessageHandlerAdapter/VTCProductInformation.hpp"
#include "MessageMap.hpp"
#include "Service.hpp"

namespace Vantor::VtNCommon::VtNMessageHandler {

using namespace service;
using zpr::com::Bstr;
using zpr::com::HRESULT;
using zpr::comsupport::check;

namespace {

// Null text becomes empty text, since a string view cannot be built from a null pointer.
Bstr bstrOf(const char16_t* text) { return Bstr(std::u16string_view(text ? text : u"")); }

// Adds the marker bits that clients see on top of the 16-bit id. Lookups mask them off again, so
// they carry information without affecting which message is found.
std::int32_t stackIdOf(std::int32_t id, bool error) { return id | (error ? kStackIdErrorBits : kStackIdBit); }

}  // namespace

VTCMessageHandler::VTCMessageHandler() = default;

VTCMessageHandler::~VTCMessageHandler() {
  // An exception leaving a destructor would terminate the process, and both the interface request
  // and TearDown can raise one.
  try {
    DestroyMessageHandler();
  } catch (...) {
    // A failing tear-down cannot be reported from here.
  }
}

// Creates the service's handler, keeps it as an IDispatch and then initializes it. The submits ask
// handler_ for the interfaces they need, so this must have run before them; otherwise they raise
// E_POINTER.
void VTCMessageHandler::InitializeMessageHandler(int mainModule, int subModule, const char16_t* moduleName) {
  ComPtr<ms::IComMessageHandlerBase> base;
  HRESULT hr = create(ms::CLSID_MessageHandlerBase, base);
  if (zpr::com::FAILED(hr)) throw VTCMessageHandlerException(u"Creating CLSID_MessageHandlerBase COM object failed", hr);
  ComPtr<IDispatch> dispatch;
  hr = base->QueryInterface(IDispatch::iid, dispatch.putVoid());
  if (zpr::com::FAILED(hr)) throw VTCMessageHandlerException(u"Could not get IComMessageHandlerBase", hr);
  // Stored before Initialize, so that a handler whose Initialize fails is still there for
  // DestroyMessageHandler to tear down. The module numbers and name are only updated after
  // success.
  handler_ = dispatch;
  check(base->Initialize(mainModule, subModule, bstrOf(moduleName).get()));
  mainModule_ = mainModule;
  subModule_ = subModule;
  moduleName_ = moduleName ? moduleName : u"";
}

// May be called repeatedly; the destructor calls it as well, so an explicit call beforehand is
// optional.
void VTCMessageHandler::DestroyMessageHandler() {
  if (destroyed_) return;
  if (handler_) {
    // The local reference keeps the object alive through TearDown, while handler_ is emptied
    // first. If TearDown fails, a second call finds no handler and does not try it again.
    auto base = require<ms::IComMessageHandlerBase>(handler_.get());
    handler_.reset();
    check(base->TearDown());
  }
  destroyed_ = true;
}

std::int32_t VTCMessageHandler::SubmitChildMessage(int code, tagSeverity severity, tagDialogFormat format,
                                                   const VTCParameterList* parameters, std::int32_t reference,
                                                   int mainModule, int subModule, const char16_t* moduleName,
                                                   bool noStack) {
  return submit(false, code, severity, format, parameters, reference, mainModule, subModule, moduleName, noStack);
}

std::int32_t VTCMessageHandler::SubmitSiblingMessage(int code, tagSeverity severity, tagDialogFormat format,
                                                     const VTCParameterList* parameters, std::int32_t reference,
                                                     int mainModule, int subModule, const char16_t* moduleName,
                                                     bool noStack) {
  return submit(true, code, severity, format, parameters, reference, mainModule, subModule, moduleName, noStack);
}

// Shared body of both submit kinds. It builds the parameter collection, resolves the reference,
// hands the message to the service and, unless no stack is wanted, registers the result in the
// MessageMap and returns its stack id. A return of 0 means that nothing was registered.
std::int32_t VTCMessageHandler::submit(bool sibling, int code, tagSeverity severity, tagDialogFormat format,
                                       const VTCParameterList* parameters, std::int32_t reference, int mainModule,
                                       int subModule, const char16_t* moduleName, bool noStack) {
  // The top bit of a stack id tells that its stack already holds an error. A reference of
  // 0x80000012 therefore splits into the flag true and the message id 0x12.
  const bool referenceHasError = (std::uint32_t(reference) & 0x80000000u) != 0;
  const std::int32_t referenceId = reference & 0xFFFF;
  ComPtr<IDispatch> collection;
  if (parameters) CreateParameterCollection(parameters, collection.put());
  ComPtr<ms::IComMessage> relative;
  // Both kinds look their reference up under the child's name.
  if (referenceId != 0) relative = findMessage(referenceId, source("SubmitChildMessage"));
  // The format alone is enough to suppress the stack, whatever the caller passed as noStack; the
  // format itself is still sent on unchanged.
  if (format == DialogFormatNoStack) noStack = true;

  auto base = require<ms::IComMessageHandlerBase>(handler_.get());
  auto noResult = handler_.query<ms::IComMessageHandlerNoResult>();
  const Bstr name = bstrOf(moduleName);
  auto list = collection.query<ms::IComParameterList>();
  // With this interface the service is never asked to hand back a message. A handler that lacks it
  // takes the ordinary path below, and the returned message is dropped there.
  if (noStack && noResult) {
    check(sibling ? noResult->SubmitSibling(code, severity, format, list.get(), relative.get(), mainModule, subModule,
                                            name.get())
                  : noResult->SubmitChild(code, severity, format, list.get(), relative.get(), mainModule, subModule,
                                          name.get()));
    return 0;
  }
  ComPtr<ms::IComMessage> message;
  check(sibling ? base->SubmitSibling(code, severity, format, list.get(), relative.get(), mainModule, subModule,
                                      name.get(), message.put())
                : base->SubmitChild(code, severity, format, list.get(), relative.get(), mainModule, subModule,
                                    name.get(), message.put()));
  if (noStack) return 0;

  // Unlike the reference lookup above, registration errors name the kind of submit that was
  // called.
  const std::u16string registrationSource = source(sibling ? "SubmitSiblingMessage" : "SubmitChildMessage");
  const std::int32_t id = messageId(message.get());
  ComPtr<IDispatch> dispatch;
  HRESULT hr = require<ms::IComMessage>(message.get())->QueryInterface(IDispatch::iid, dispatch.putVoid());
  if (zpr::com::FAILED(hr)) throw lookupError(u"Error inserting message to MessageMap", hr, registrationSource, id);
  // An entry already stored under the same 16 bits is replaced, and its old stack id then leads to
  // the new message.
  hr = MessageMap::instance().store(id, dispatch.get());
  if (zpr::com::FAILED(hr) || hr == 1)
    throw lookupError(u"Failed to add message to MessageMap", hr, registrationSource, id);
  // The error mark is inherited: an information message submitted against reference 0x80000012 is
  // still marked, although its own severity is outside 3 to 5.
  return stackIdOf(id, referenceHasError || isErrorSeverity(severity));
}

// Builds a service collection from the items and passes its reference to the caller, who must
// release it. If parameters or out is null, nothing is done and *out is not written; the same
// holds when creating or filling the collection throws.
void VTCMessageHandler::CreateParameterCollection(const VTCParameterList* parameters, IDispatch** out) {
  if (!parameters || !out) return;
  ComPtr<ms::IComParameterList> collection;
  const HRESULT hr = create(ms::CLSID_ParameterListCollection, collection);
  if (zpr::com::FAILED(hr)) throw VTCMessageHandlerException(u"Failed to create ParameterListCollection", hr);
  for (const VTCParameterListItem* item : *parameters) {
    // Null items are skipped without leaving a gap, so for {a, null, b} the value b is appended
    // second.
    if (!item) continue;
    const zpr::com::Variant value(item->GetData());
    check(collection->Append(value));
  }
  *out = collection.detach();
}

// Puts the second stack beside the first by adding its messages to the parent of resultStack. If
// b's parent has the children b and d, both are added; a parentless b is added alone. The returned
// id is that of resultStack with its mark worked out anew.
std::int32_t VTCMessageHandler::MergeStacks(std::int32_t resultStack, std::int32_t secondStack) {
  const std::u16string src = source("MergeStacks");
  auto a = findMessage(resultStack, src);
  auto b = findMessage(secondStack, src);
  // A message without parent has nowhere to take siblings, so one is made first. If the handler
  // offers no factory, the next step raises E_POINTER.
  giveVirtualParent(handler_.get(), a.get());
  auto target = require<ms::IComMessage>(parentOf(a.get()).get());
  if (auto bParent = parentOf(b.get())) {
    for (auto& child : childrenOf(bParent.get(), u"Error while iterating over message sibling collection", src))
      check(target->AddChild(child.get()));
  } else {
    check(target->AddChild(b.get()));
  }
  // The mark is read from the severities now on the stack, not taken from the bits of the two ids
  // passed in.
  return stackIdOf(resultStack & 0xFFFF, ErrorOnStack(resultStack));
}

// Works one level lower than MergeStacks: the children of the second message go beneath the first
// message itself, so no parent is needed.
std::int32_t VTCMessageHandler::MergeStacksChildren(std::int32_t resultStack, std::int32_t secondStack) {
  const std::u16string src = source("MergeStacksChildren");
  auto a = findMessage(resultStack, src);
  // An unknown second id is reported under the MergeStacks name, while a failing lookup carries
  // this operation's own name.
  auto b = findMessage(secondStack, source("MergeStacks"), src);
  for (auto& child : childrenOf(b.get(), u"Error while iterating over message children collection", src))
    check(a->AddChild(child.get()));
  return stackIdOf(resultStack & 0xFFFF, ErrorOnStack(resultStack));
}

// Counts the message together with its siblings, which is the number of children of its parent. A
// message without parent is a stack of one.
std::int32_t VTCMessageHandler::GetStackSize(std::int32_t stackId) {
  auto message = findMessage(stackId, source("GetStackSize"));
  auto parent = parentOf(message.get());
  if (!parent) return 1;
  std::int32_t count = 0;
  check(parent->get_ChildCount(&count));
  return count;
}

// Counts the direct children of the message, so one without children gives 0, not 1.
std::int32_t VTCMessageHandler::GetStackSizeChildren(std::int32_t stackId) {
  auto message = findMessage(stackId, source("GetStackSize"));
  std::int32_t count = 0;
  check(message->get_ChildCount(&count));
  return count;
}

// Tells whether the message or one of its siblings has an error severity. The answer comes from
// the service at each call, independent of the mark in stackId.
bool VTCMessageHandler::ErrorOnStack(std::int32_t stackId) {
  const std::u16string src = source("ErrorOnStack");
  auto message = findMessage(stackId, src);
  auto parent = parentOf(message.get());
  if (!parent) return isErrorSeverity(severityOf(message.get()));
  bool error = false;
  // The severity is read before the ||, so each sibling is queried even after an error was found,
  // and a failing read raises wherever it occurs.
  for (auto& child : childrenOf(parent.get(), u"Error while iterating over message sibling collection", src))
    error = isErrorSeverity(severityOf(child.get())) || error;
  return error;
}

// Asks only the map, so an unknown id gives false instead of an exception.
bool VTCMessageHandler::IsMessageOnStack(std::int32_t stackId) {
  return MessageMap::instance().contains(stackId & 0xFFFF);
}

bool VTCMessageHandler::DeleteMessage(std::int32_t stackId) { return MessageMap::instance().erase(stackId & 0xFFFF); }

ComPtr<IUnknown> VTCMessageHandler::GetMessageObjectFromStackId(std::int32_t stackId) {
  auto message = findMessage(stackId, source("DisplayMessages"));
  // The caller may walk up from the object it receives, so a lone message is first given a parent
  // where the handler can make one.
  giveVirtualParent(handler_.get(), message.get());
  return message.query<IUnknown>();
}

std::unique_ptr<VTCProductInformation> VTCMessageHandler::GetProductInfo() {
  auto base = require<ms::IComMessageHandlerBase>(handler_.get());
  ComPtr<ms::IComProductInformation> info;
  check(base->get_ProductInformation(info.put()));
  // The new object takes its own reference from info, so the local one may go, and it belongs to
  // the caller.
  return std::make_unique<VTCProductInformation>(info.get());
}

}  // namespace Vantor::VtNCommon::VtNMessageHandler
