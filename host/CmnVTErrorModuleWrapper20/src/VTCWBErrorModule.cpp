// Stack operations of the error module: enumeration, display, forgetting, merging, size.
#include "CmnVTErrorModuleWrapper20/VTCWBErrorModule.hpp"

#include <algorithm>

#include "zpr/msgsvc/msgsvc.hpp"

using namespace Vantor::VtNCommon::VtNMessageHandler;
namespace ms = zpr::msgsvc;
using zpr::com::ComPtr;
using zpr::comsupport::check;

ZPR_IMPLEMENT_DYNCREATE(VTCWBErrorModule, VTCErrorModul)

namespace {

constexpr std::int32_t kFail = std::int32_t(0x80004005u);  // E_FAIL

// A null pointer and an object without the interface both end as E_POINTER, because only the
// resulting pointer is tested. The exception is meant for the try blocks of the public methods.
template <class I>
ComPtr<I> require(zpr::com::IUnknown* p) {
  ComPtr<I> r;
  if (p) p->QueryInterface(I::iid, r.putVoid());
  if (!r) zpr::comsupport::raiseError(zpr::com::E_POINTER);
  return r;
}

ComPtr<ms::IComMessageDefinition> definitionOf(ms::IComMessage* message) {
  ComPtr<ms::IComMessageInfo> info;
  check(message->get_Info(info.put()));
  ComPtr<ms::IComMessageDefinition> definition;
  check(require<ms::IComMessageInfo>(info.get())->get_Definition(definition.put()));
  return require<ms::IComMessageDefinition>(definition.get());
}

std::int32_t idOf(ms::IComMessage* message) {
  ComPtr<ms::IComMessageInfo> info;
  check(message->get_Info(info.put()));
  std::int32_t id = 0;
  check(require<ms::IComMessageInfo>(info.get())->get_MessageId(&id));
  // Only the low 16 bits are kept, so the result is never negative, unlike the stack id of an
  // error. Do not compare the two directly.
  return id & 0xFFFF;
}

// A null result is a valid answer here, meaning there is no parent; only a failing call raises.
// Callers must test the pointer.
ComPtr<ms::IComMessage> parentOf(ms::IComMessage* message) {
  ComPtr<ms::IComMessage> parent;
  check(message->get_Parent(parent.put()));
  return parent;
}

std::vector<ComPtr<ms::IComMessage>> childrenOf(ms::IComMessage* message) {
  ComPtr<ms::IComMessageList> list;
  check(message->get_Children(list.put()));
  std::int32_t count = 0;
  check(require<ms::IComMessageList>(list.get())->get_Count(&count));
  // A negative count is clamped before the cast, which would otherwise ask for an enormous vector.
  // The loop below then does not run.
  std::vector<ComPtr<ms::IComMessage>> children(std::size_t(std::max(count, 0)));
  for (std::int32_t i = 0; i < count; ++i) check(list->Item(i, children[std::size_t(i)].put()));
  return children;
}

}  // namespace

VTCWBErrorModule::VTCWBErrorModule() = default;

VTCWBErrorModule::~VTCWBErrorModule() { ClearEnumList(); }

// The result is the stack id for the next call, or E_FAIL. Both are negative for an error, so the
// sign alone does not tell success from failure.
std::int32_t VTCWBErrorModule::WBSetError(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, std::int32_t moduleFlag,
                                          std::int32_t code, std::int32_t stackId, const char16_t* parameter1,
                                          const char16_t* parameter2) {
  return SubmitErrorModuleMessage(errorClass, dialog, moduleFlag, code, stackId, parameter1, parameter2);
}

std::int32_t VTCWBErrorModule::WBSetError(std::int32_t head, std::int32_t code, std::int32_t stackId,
                                          const char16_t* parameter1, const char16_t* parameter2) {
  return WBSetError(headClass(head), headDialog(head), headModuleFlag(head), code, stackId, parameter1, parameter2);
}

std::int32_t VTCWBErrorModule::WBSetErrorExternal(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog,
                                                  std::int32_t code, std::int32_t stackId,
                                                  const char16_t* parameter1) {
  // Module flag 0 sends the code under module 0 0 instead of this module's own numbers.
  return WBSetError(errorClass, dialog, 0, code, stackId, parameter1, nullptr);
}

// Reading back loses what the forward mapping folded together: these are not its inverse.
VTERR_ClassEnum VTCWBErrorModule::ConvertToClassEnum(std::int32_t severity) {
  // Severity 1 and unknown values share the default, so a log entry sent as SeverityInfo reads
  // back as VTERR_Message.
  switch (severity) {
    case 0:
    case 2:
    case 3:
    case 4:
    case 5: return VTERR_ClassEnum(severity);
    default: return VTERR_Message;
  }
}

// Formats without a case, such as the 8 that ConvertDialogFormat falls back to, read back as
// VTERR_Dialog0.
VTERR_DialogEnum VTCWBErrorModule::ConvertToDialogFormat(std::int32_t format) {
  switch (format) {
    case 0: return VTERR_Dialog6;
    case 1: return VTERR_Dialog1;
    case 2: return VTERR_Dialog2;
    case 3: return VTERR_Dialog7;
    case 5: return VTERR_Dialog3;
    case 6: return VTERR_Dialog4;
    default: return VTERR_Dialog0;
  }
}

// A POSITION is the address of a record in this list, so clearing ends every enumeration already
// handed out.
void VTCWBErrorModule::ClearEnumList() {
  m_enumList.clear();
  m_lEnumStackId = 0;
}

// The adapter is not tested here: each caller has done so and calls from inside its own try block,
// which also takes any exception from the submit.
void VTCWBErrorModule::submitNoParent(const char16_t* text) {
  VTCParameterListItem item{std::u16string(text)};
  const VTCParameterList parameters{&item};
  m_pAdapter->SubmitChildMessage(202, SeverityError, DialogFormatNoStack, &parameters, 0, 0, 0,
                                 u"ErrorModuleWrapper30", false);
}

// Takes a snapshot of the whole stack, which GetNextError then walks, so it must run first.
// Messages added later do not show up. A stack with nothing left to list still returns 0, with a
// null position.
std::int32_t VTCWBErrorModule::GetFirstErrorPosition(std::int32_t stackId, POSITION& position) {
  if (!m_pAdapter) return kFail;
  ClearEnumList();
  try {
    auto message = require<ms::IComMessage>(m_pAdapter->GetMessageObjectFromStackId(stackId).get());
    const std::u16string language = m_pAdapter->GetProductInfo()->GetLanguage();
    auto parent = parentOf(message.get());
    if (!parent) {
      submitNoParent(u"GetFirstErrorPosition: Could not get (virtual) parent message");
      return kFail;
    }
    const zpr::com::Bstr languageText(language);
    // The messages of a stack are the children of one common parent, so any message of the stack
    // leads to all of them.
    for (auto& child : childrenOf(parent.get())) {
      // The parent can still list messages that are no longer on the stack; these get no record.
      if (!m_pAdapter->IsMessageOnStack(idOf(child.get()))) continue;
      auto definition = definitionOf(child.get());
      std::int64_t code = 0;
      std::int32_t format = 0, severity = 0, category = 0;
      bool flag = false;
      check(definition->get_Code(&code));
      check(definition->get_DialogFormat(&format));
      check(definition->get_Flag(&flag));
      check(definition->get_Severity(&severity));
      check(definition->get_Category(&category));
      zpr::com::Bstr text;
      check(child->GetText(languageText.get(), 0, text.put()));
      // Packs the fields at the places SetError and the head functions read them from. Severity 3,
      // category 0, flag set, submodule 4 and main module 7 give 0x03080407, plus the dialog
      // shifted to bit 20. The module numbers come from this object, not from the message.
      const std::uint32_t head = (std::uint32_t(category & 0xF) << 28) |
                                 (std::uint32_t(ConvertToClassEnum(severity)) << 24) |
                                 (std::uint32_t(ConvertToDialogFormat(format)) << 20) | (std::uint32_t(flag) << 19) |
                                 ((m_uSubModule & 0x7FFu) << 8) | (std::uint32_t(m_eMainModule) & 0xFFu);
      auto record = std::make_unique<VTCError>();
      // The service's code has 64 bits; only the low 32 are kept.
      record->SetError(std::int32_t(head), std::int32_t(std::uint32_t(code)), std::u16string(text.text()));
      m_enumList.push_front(std::move(record));  // the tail is the first child
    }
  } catch (...) {
    ClearEnumList();  // no half enumeration for a later GetNextError
    return kFail;
  }
  // The id is set only after the whole list was built. GetNextError compares against it, so a
  // position cannot be used with another stack.
  m_lEnumStackId = stackId;
  position = m_enumList.empty() ? nullptr : reinterpret_cast<POSITION>(m_enumList.back().get());
  return 0;
}

std::int32_t VTCWBErrorModule::GetNextError(std::int32_t stackId, POSITION& position, std::int32_t& head,
                                            std::int32_t& code, std::u16string& text) {
  head = 0;
  code = 0;
  // The caller's position is emptied first, so every failing return also ends a loop that runs
  // while it is non-null. On failure head and code are 0, but text keeps its old content.
  const POSITION at = std::exchange(position, nullptr);
  if (stackId != m_lEnumStackId || !at) return kFail;
  // Only a position of this enumeration is taken.
  auto it = std::find_if(m_enumList.begin(), m_enumList.end(),
                         [&](const auto& record) { return reinterpret_cast<POSITION>(record.get()) == at; });
  if (it == m_enumList.end()) return kFail;
  head = (*it)->GetErrorHead();
  code = (*it)->GetErrorCode();
  text = (*it)->GetErrorString();
  // The walk goes from the tail towards the front. For children A, B, C the list holds C, B, A and
  // the calls deliver A, B, C; at the front the position stays null.
  if (it != m_enumList.begin()) position = reinterpret_cast<POSITION>(std::prev(it)->get());
  return 0;
}

// Returns 0 on every path, so the caller cannot tell a cleared stack from a failed attempt.
std::int32_t VTCWBErrorModule::WBClearAllErrors(std::int32_t stackId) {
  if (stackId == 0 || !m_pAdapter) return 0;
  try {
    auto message = require<ms::IComMessage>(m_pAdapter->GetMessageObjectFromStackId(stackId).get());
    if (auto parent = parentOf(message.get())) {
      // childrenOf returns a finished vector of references, so deleting messages does not disturb
      // the loop.
      for (auto& child : childrenOf(parent.get())) m_pAdapter->DeleteMessage(idOf(child.get()));
    } else {
      submitNoParent(u"ClearAllErrors: Could not get (virtual) parent message");
      // Without a parent the other messages cannot be reached, so only the named one is deleted.
      m_pAdapter->DeleteMessage(stackId);
    }
  } catch (...) {
  }
  return 0;
}

// Selection 0 shows the first message and any other value the last, so the 1 and 2 passed by the
// wrappers below act alike. The last argument is ignored. The result stays 1 when nothing could be
// displayed.
std::int32_t VTCWBErrorModule::WBDisplayDetailedDialog(std::int32_t stackId, std::int32_t selection, int deleteFlag,
                                                       int) {
  std::int32_t result = 1;
  if (stackId == 0 || !m_pAdapter) return result;
  try {
    auto message = require<ms::IComMessage>(m_pAdapter->GetMessageObjectFromStackId(stackId).get());
    std::int32_t first = stackId, last = stackId;
    std::vector<std::int32_t> collected;
    if (auto parent = parentOf(message.get())) {
      const auto children = childrenOf(parent.get());
      for (std::size_t i = 0; i < children.size(); ++i) {
        const std::int32_t id = idOf(children[i].get());
        if (i == 0) first = id;
        last = id;
        if (deleteFlag) collected.push_back(id);
      }
    } else {
      // Added whatever deleteFlag says; the flag is tested again before anything is deleted.
      collected.push_back(stackId);
      submitNoParent(u"DisplayDetailedDialog: Could not get (virtual) parent message");
    }
    const std::int32_t shown = selection != 0 ? last : first;
    auto info = m_pAdapter->GetProductInfo();
    const tagMessageControlView view = info->GetMessageControlView();
    // The view setting is changed for this one call only. Both the normal and the failing path put
    // the old view back, and the rethrow then skips the deletion, so messages that could not be
    // displayed are kept.
    info->SetMessageControlView(tagMessageControlView(0));
    try {
      result = m_pAdapter->DisplayMessages(shown, stackId, false, nullptr);
    } catch (...) {
      info->SetMessageControlView(view);
      throw;
    }
    info->SetMessageControlView(view);
    if (deleteFlag)
      for (std::int32_t id : collected) m_pAdapter->DeleteMessage(id);
  } catch (...) {
  }
  return result;
}

std::int32_t VTCWBErrorModule::WBDisplayDetailedDialog(std::int32_t stackId, std::int32_t selection) {
  return WBDisplayDetailedDialog(stackId, selection, 1, 1);
}
std::int32_t VTCWBErrorModule::WBDisplayFirstError(std::int32_t stackId, int deleteFlag) {
  return WBDisplayDetailedDialog(stackId, 0, deleteFlag, 0);
}
std::int32_t VTCWBErrorModule::WBDisplayLastError(std::int32_t stackId, int deleteFlag) {
  return WBDisplayDetailedDialog(stackId, 1, deleteFlag, 0);
}
std::int32_t VTCWBErrorModule::WBDisplayAllErrors(std::int32_t stackId, int deleteFlag, int unused) {
  return WBDisplayDetailedDialog(stackId, 2, deleteFlag, unused);
}

std::int32_t VTCWBErrorModule::WBGetStackSize(std::int32_t stackId) {
  if (stackId == 0 || !m_pAdapter) return 0;
  try {
    // A failure is reported as 0, the same as a stack without messages.
    return m_pAdapter->GetStackSize(stackId);
  } catch (...) {
    return 0;
  }
}

BOOL VTCWBErrorModule::WBIsErrorOnStack(std::int32_t stackId) {
  if (stackId == 0 || !m_pAdapter) return 0;
  try {
    return m_pAdapter->ErrorOnStack(stackId) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// When only one of the two ids is on a stack, that id is the answer and no adapter is needed.
// Merging two live stacks needs the adapter and gives 0 without it, as it does on failure or when
// neither id is live.
std::int32_t VTCWBErrorModule::MergeStacks(std::int32_t resultStack, std::int32_t secondStack) {
  VTCMessageHandler map;  // the map is the process's, whichever handler asks
  const bool a = map.IsMessageOnStack(resultStack), b = map.IsMessageOnStack(secondStack);
  if (a && b) {
    if (!m_pAdapter) return 0;
    try {
      return m_pAdapter->MergeStacks(resultStack, secondStack);
    } catch (...) {
      return 0;
    }
  }
  if (a) return resultStack;
  if (b) return secondStack;
  return 0;
}
