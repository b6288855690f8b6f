// Connection of an error module to the service and the mapping of its submits.
#include "CmnVTErrorModuleWrapper20/VTCErrorModul.hpp"

using namespace Vantor::VtNCommon::VtNMessageHandler;

ZPR_IMPLEMENT_DYNCREATE(VTCErrorModul, CObject)

namespace {
constexpr std::int32_t kFail = std::int32_t(0x80004005u);  // E_FAIL
constexpr std::size_t kMaxListParameters = 25;
}  // namespace

VTCErrorModul::VTCErrorModul() = default;

VTCErrorModul::~VTCErrorModul() { Destroy(); }

// The numbers and name are stored before the adapter is looked at, so a second call still changes
// what later submits carry, although it returns 0 and does not connect again. A null name is
// stored as empty text.
BOOL VTCErrorModul::Create(VTERR_MainModEnum mainModule, unsigned subModule, unsigned, zpr::com::IDispatch*,
                           const char16_t* moduleName) {
  m_eMainModule = mainModule;
  m_uSubModule = subModule;
  m_strModuleName = moduleName ? moduleName : u"";
  if (m_pAdapter) return 0;
  m_pAdapter = std::make_unique<VTCMessageGUIHandler>();
  try {
    m_pAdapter->InitializeMessageHandler(int(mainModule), int(subModule), m_strModuleName.c_str());
    return 1;
  } catch (...) {
    // The adapter stays, unconnected: the module keeps failing rather than reconnecting.
    return 0;
  }
}

// Calling it twice does no harm, as the second call finds no adapter. Afterwards submits return
// kFail until Create makes a new adapter.
void VTCErrorModul::Destroy() {
  if (!m_pAdapter) return;
  try {
    m_pAdapter->DestroyMessageHandler();
  } catch (...) {
    // The module goes either way.
  }
  m_pAdapter.reset();
}

void VTCErrorModul::SetModuleName(const std::u16string& name) { m_strModuleName = name; }

// The raw mode is stored even without an adapter. Only 1 selects display mode 1; every other value
// is passed on as 0.
void VTCErrorModul::SetMode(std::int32_t mode) {
  m_lMode = mode;
  if (!m_pAdapter) return;
  try {
    m_pAdapter->GetProductInfo()->SetDisplayMode(tagDisplayMode(mode == 1 ? 1 : 0));
  } catch (...) {
  }
}

// The stack id of an error is negative too (bit 31 set): only the submit's own failure is FALSE.
BOOL VTCErrorModul::SetError(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, unsigned moduleFlag, unsigned code) {
  return SubmitErrorModuleMessage(errorClass, dialog, std::int32_t(moduleFlag), std::int32_t(code), 0, nullptr,
                                  nullptr) != kFail;
}

// The text travels as the first message parameter. An empty text still counts as one parameter,
// because c_str() does not return null.
BOOL VTCErrorModul::SetError(std::int32_t head, std::int32_t code, const std::u16string& text) {
  return SubmitErrorModuleMessage(headClass(head), headDialog(head), headModuleFlag(head), code, 0, text.c_str(),
                                  nullptr) != kFail;
}

// The four listed classes share their numbers with the severities, so a cast is enough. Every
// other class becomes SeverityInfo.
tagSeverity VTCErrorModul::ConvertClassEnum(VTERR_ClassEnum errorClass) {
  switch (errorClass) {
    case VTERR_Warning:
    case VTERR_Error:
    case VTERR_SevereError:
    case VTERR_SystemError: return tagSeverity(int(errorClass));
    default: return SeverityInfo;
  }
}

// The numbers do not run in parallel: Dialog3 becomes 5 and Dialog6 becomes 0. Dialogs without a
// case get 8. ConvertToDialogFormat reads these values back, so a change here needs one there.
tagDialogFormat VTCErrorModul::ConvertDialogFormat(VTERR_DialogEnum dialog) {
  switch (dialog) {
    case VTERR_Dialog1: return tagDialogFormat(1);
    case VTERR_Dialog2: return tagDialogFormat(2);
    case VTERR_Dialog3: return tagDialogFormat(5);
    case VTERR_Dialog4: return tagDialogFormat(6);
    case VTERR_Dialog6: return tagDialogFormat(0);
    case VTERR_Dialog7: return tagDialogFormat(3);
    default: return tagDialogFormat(8);
  }
}

void VTCErrorModul::ConvertClassAndDialog(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, tagSeverity& severity,
                                          tagDialogFormat& format) {
  // This pair has to be caught before the general mappings, which would give it format 8 instead
  // of DialogFormatNoStack.
  if (errorClass == VTERR_LogEntry && dialog == VTERR_Dialog0) {
    severity = SeverityInfo;
    format = DialogFormatNoStack;
    return;
  }
  severity = ConvertClassEnum(errorClass);
  format = ConvertDialogFormat(dialog);
}

// A flag of 0 puts the message under module 0. With numbers 7 and 4, flag 1 sends 7 4 and flag 0
// sends 0 0; the module name is sent either way.
int VTCErrorModul::GetMainModuleForDLL(int moduleFlag, int number) { return moduleFlag ? number : 0; }
int VTCErrorModul::GetSubModuleForDll(int moduleFlag, int number) { return GetMainModuleForDLL(moduleFlag, number); }

std::int32_t VTCErrorModul::SubmitErrorModuleMessage(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog,
                                                     std::int32_t moduleFlag, std::int32_t code, std::int32_t stackId,
                                                     const char16_t* parameter1, const char16_t* parameter2) {
  std::vector<std::u16string> parameters;
  // Null pointers are skipped rather than sent as empty texts, so parameter2 on its own becomes
  // the first parameter.
  if (parameter1) parameters.emplace_back(parameter1);
  if (parameter2) parameters.emplace_back(parameter2);
  return submit(errorClass, dialog, moduleFlag, code, stackId, parameters);
}

std::int32_t VTCErrorModul::SubmitErrorModuleMessage(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog,
                                                     std::int32_t moduleFlag, std::int32_t code, std::int32_t stackId,
                                                     const CStringList* list) {
  std::vector<std::u16string> parameters;
  // The list is read from its tail, so {x, y} is sent as y, x. Reading stops after 25 texts, which
  // drops the entries nearest the front of a longer list. A null list sends no parameters.
  if (list)
    for (auto it = list->rbegin(); it != list->rend() && parameters.size() < kMaxListParameters; ++it)
      parameters.push_back(*it);
  return submit(errorClass, dialog, moduleFlag, code, stackId, parameters);
}

std::int32_t VTCErrorModul::submit(VTERR_ClassEnum errorClass, VTERR_DialogEnum dialog, std::int32_t moduleFlag,
                                   std::int32_t code, std::int32_t stackId,
                                   const std::vector<std::u16string>& parameters) {
  tagSeverity severity;
  tagDialogFormat format;
  ConvertClassAndDialog(errorClass, dialog, severity, format);
  if (!m_pAdapter) return kFail;
  try {
    std::vector<VTCParameterListItem> items;
    items.reserve(parameters.size());
    for (const auto& p : parameters) items.emplace_back(p);
    VTCParameterList list;
    // The list holds pointers into items, so addresses are taken only once items is complete.
    // Adding to it later could move the elements and leave the pointers dangling.
    for (auto& item : items) list.push_back(&item);
    const int mainModule = GetMainModuleForDLL(moduleFlag, int(m_eMainModule));
    const int subModule = GetSubModuleForDll(moduleFlag, int(m_uSubModule));
    // Stack id 0 starts a new stack; any other id adds the message beside the one it names. The id
    // returned here is what the caller passes for the next message of the same stack.
    if (stackId == 0)
      return m_pAdapter->SubmitChildMessage(int(code), severity, format, &list, 0, mainModule, subModule,
                                            m_strModuleName.c_str(), false);
    return m_pAdapter->SubmitSiblingMessage(int(code), severity, format, &list, stackId, mainModule, subModule,
                                            m_strModuleName.c_str(), false);
  } catch (...) {
    // Exceptions end here as the same value a missing adapter gives, and the SetError overloads
    // compare against exactly this value.
    return kFail;
  }
}
