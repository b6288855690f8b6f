// Fixed-severity submits and the display of stacks.
#include "MessageHandlerAdapter/VTCMessageGUIHandler.hpp"

#include "MessageMap.hpp"
#include "Service.hpp"

namespace Vantor::VtNCommon::VtNMessageHandler {

using namespace service;
using zpr::com::Bstr;
using zpr::com::HRESULT;
using zpr::comsupport::check;

namespace {
// A null title gives a default-made Bstr, whereas an empty title gives one built from empty text.
Bstr titleOf(const char16_t* title) { return title ? Bstr(std::u16string_view(title)) : Bstr(); }
}  // namespace

VTCComfortMessageHandler::VTCComfortMessageHandler() = default;
VTCComfortMessageHandler::~VTCComfortMessageHandler() = default;

// Common path of the seven submits below: they differ only in the severity they pass. The message
// goes out as a child with reference 0, so no earlier message is looked up, and it carries the
// module numbers and name kept by this handler.
std::int32_t VTCComfortMessageHandler::submitFixed(tagSeverity severity, int code, tagDialogFormat format,
                                                   const VTCParameterList* parameters, bool noStack) {
  // The c_str() pointer stays valid for the whole call, even if GetModuleName() returns a
  // temporary, because temporaries live until the full expression ends.
  return SubmitChildMessage(code, severity, format, parameters, 0, GetMainModuleNumber(), GetSubModuleNumber(),
                            GetModuleName().c_str(), noStack);
}

std::int32_t VTCComfortMessageHandler::SubmitTraceMessage(int code, tagDialogFormat format,
                                                          const VTCParameterList* parameters, bool noStack) {
  return submitFixed(SeverityTrace, code, format, parameters, noStack);
}
std::int32_t VTCComfortMessageHandler::SubmitInfoMessage(int code, tagDialogFormat format,
                                                         const VTCParameterList* parameters, bool noStack) {
  return submitFixed(SeverityInfo, code, format, parameters, noStack);
}
std::int32_t VTCComfortMessageHandler::SubmitWarningMessage(int code, tagDialogFormat format,
                                                            const VTCParameterList* parameters, bool noStack) {
  return submitFixed(SeverityWarning, code, format, parameters, noStack);
}
std::int32_t VTCComfortMessageHandler::SubmitErrorMessage(int code, tagDialogFormat format,
                                                          const VTCParameterList* parameters, bool noStack) {
  return submitFixed(SeverityError, code, format, parameters, noStack);
}
std::int32_t VTCComfortMessageHandler::SubmitSevereErrorMessage(int code, tagDialogFormat format,
                                                                const VTCParameterList* parameters, bool noStack) {
  return submitFixed(SeveritySevereError, code, format, parameters, noStack);
}
std::int32_t VTCComfortMessageHandler::SubmitSystemErrorMessage(int code, tagDialogFormat format,
                                                                const VTCParameterList* parameters, bool noStack) {
  return submitFixed(SeveritySystemError, code, format, parameters, noStack);
}
std::int32_t VTCComfortMessageHandler::SubmitQuestionMessage(int code, tagDialogFormat format,
                                                             const VTCParameterList* parameters, bool noStack) {
  return submitFixed(SeverityQuestion, code, format, parameters, noStack);
}

VTCMessageGUIHandler::VTCMessageGUIHandler() = default;
VTCMessageGUIHandler::~VTCMessageGUIHandler() = default;

// Collects the messages of all the ids in a service list, in the order given, and shows them with
// one ShowList call. The ids are resolved first, so an unknown one throws before anything is
// displayed or deleted.
tagDialogResult VTCMessageGUIHandler::DisplayMessageBrowser(const std::vector<std::int32_t>& stackIds,
                                                            bool deleteAfter, const char16_t* title) {
  const std::u16string src = source("DisplayMessageBrowser");
  auto base = require<ms::IComMessageHandlerBase>(GetMessageHandler().get());
  ComPtr<ms::IComMessageList> list;
  // The list is a service object made for this call alone; the caller never sees it.
  const HRESULT hr = create(ms::CLSID_MessageList, list);
  if (zpr::com::FAILED(hr)) throw VTCMessageHandlerException(u"Creating mscorlib::CLSID_ArrayList COM object failed", hr);
  {
    // The block releases these local references before ShowList runs, so that they are not held
    // for as long as the display lasts.
    std::vector<ComPtr<ms::IComMessage>> messages;
    for (std::int32_t id : stackIds) {
      messages.push_back(findMessage(id, src));
      check(list->Add(messages.back().get()));
    }
  }
  std::int32_t result = 0;
  check(base->ShowList(list.get(), titleOf(title).get(), &result));
  // Gives up the list before the map entries are erased, so this function no longer holds it when
  // the map drops its references.
  list.reset();
  // Deletion ends quietly at the first id the map does not hold, where DisplayMessages throws for
  // the same case.
  if (deleteAfter)
    for (std::int32_t id : stackIds)
      if (!MessageMap::instance().erase(id & 0xFFFF)) break;
  return tagDialogResult(result);
}

// Shows one message, optionally together with a root message, and returns the service's result
// number as it came. Both ids are resolved before the display, so a missing one throws with
// nothing shown.
tagDialogResult VTCMessageGUIHandler::DisplayMessages(std::int32_t stackId, std::int32_t rootStackId,
                                                      bool deleteAfter, const char16_t* title) {
  const std::u16string src = source("DisplayMessages");
  auto base = require<ms::IComMessageHandlerBase>(GetMessageHandler().get());
  auto message = findMessage(stackId, src);
  ComPtr<ms::IComMessage> root;
  // Only the low 16 bits decide whether there is a root: 0 and 0x10000 both mean none, while
  // 0x10007 looks up message 7.
  if ((rootStackId & 0xFFFF) != 0) root = findMessage(rootStackId, src);
  std::int32_t result = 0;
  // The display comes before the deletion, so a throw from the deletion reaches the caller in
  // place of the dialog result, after the message was shown.
  check(base->ShowOne(message.get(), root.get(), titleOf(title).get(), &result));
  // The text as clients know it, "form" included.
  if (deleteAfter && !MessageMap::instance().erase(stackId & 0xFFFF))
    throw lookupError(u"Failed to delete message form MessageMap. Message not found.", 0, src, stackId & 0xFFFF);
  return tagDialogResult(result);
}

}  // namespace Vantor::VtNCommon::VtNMessageHandler
