/*
 * Forwards each submit, display and trace to a message handler created through COM by Initialize
 * and dropped by Destroy. Between those two calls m_bInitialized is true, and the submit methods
 * refuse to work without it. The child and sibling forms meet in submit, which adds the stored
 * module numbers and name; submit and SubmitVerboseTrace both go through submitTexts, which packs
 * the texts into a fresh parameter collection for the handler. HRESULTs from the handler pass back
 * to the caller, while a failed append or an exception while packing or sending becomes E_FAIL.
 */
#include "CmnVTCComMsgHandlerWrapper.hpp"

#include "Server.hpp"
#include "TraceText.hpp"

namespace zpr::msghandlerwrapper {

using msgsvc::IComParameterList;

namespace {

// The message code under which SubmitVerboseTrace submits its text, whatever the text says.
constexpr std::int32_t kTraceCode = 202;

// Gives its outcome in two parts: hr holds the creation result, and the pointer may still be null.
// Callers check both before using the list.
com::ComPtr<IComParameterList> newParameterList(HRESULT& hr) {
  com::ComPtr<IComParameterList> list;
  hr = com::CoCreateInstance(msgsvc::CLSID_ParameterListCollection, nullptr, com::CLSCTX_ALL, IComParameterList::iid,
                             list.putVoid());
  return list;
}

// detach hands the string over to the variant, so the temporary Bstr does not free it at the end
// of the statement, before Append reads it.
HRESULT appendText(IComParameterList* list, std::u16string_view text) {
  com::Variant v;
  v.vt = com::VT_BSTR;
  v.bstrVal = com::Bstr(text).detach();
  return list->Append(v);
}

}  // namespace

// Maps names and dispatch ids to methods for late-bound calls. Clients may keep an id they looked
// up, so existing ids must stay as they are; a new method takes the next one, 17.
const com::InterfaceInfo& IComMsgHandlerWrapper::info() {
  using I = IComMsgHandlerWrapper;
  // Built on the first call and shared by later ones, so the returned reference outlives the call.
  static const com::InterfaceInfo table{I::iid,
                                        "_ComMsgHandlerWrapper",
                                        {
                                            com::member<&I::Connect>(1, "Connect"),
                                            com::member<&I::Initialize>(2, "Initialize"),
                                            com::member<&I::Destroy>(3, "Destroy"),
                                            com::member<&I::SubmitChildMessage>(4, "SubmitChildMessage"),
                                            com::member<&I::SubmitChildError>(5, "SubmitChildError"),
                                            com::member<&I::SubmitChildWarning>(6, "SubmitChildWarning"),
                                            com::member<&I::SubmitChildInfo>(7, "SubmitChildInfo"),
                                            com::member<&I::SubmitChildQuestion>(8, "SubmitChildQuestion"),
                                            com::member<&I::SubmitSiblingMessage>(9, "SubmitSiblingMessage"),
                                            com::member<&I::SubmitSiblingError>(10, "SubmitSiblingError"),
                                            com::member<&I::SubmitSiblingWarning>(11, "SubmitSiblingWarning"),
                                            com::member<&I::SubmitSiblingInfo>(12, "SubmitSiblingInfo"),
                                            com::member<&I::SubmitSiblingQuestion>(13, "SubmitSiblingQuestion"),
                                            com::member<&I::DisplayMessage>(14, "DisplayMessage"),
                                            com::propget<&I::get_MessageHandlerBase>(15, "MessageHandlerBase"),
                                            com::member<&I::SubmitVerboseTrace>(16, "SubmitVerboseTrace"),
                                        }};
  return table;
}

// Counts the object towards the library's total, so DllCanUnloadNow answers S_FALSE while it
// lives. The destructor takes the count back.
CmnVTCComMsgHandlerWrapper::CmnVTCComMsgHandlerWrapper(com::IUnknown* outer) : AggregatableDispatch(outer) {
  server::objectCreated();
}
// Final release lets the handler go without tearing it down, as Destroy would.
CmnVTCComMsgHandlerWrapper::~CmnVTCComMsgHandlerWrapper() { server::objectDestroyed(); }

// The application object is ignored; the call succeeds without changing any state.
HRESULT CmnVTCComMsgHandlerWrapper::Connect(com::IUnknown*) { return com::S_OK; }

HRESULT CmnVTCComMsgHandlerWrapper::Initialize(std::int32_t mainModule, std::int32_t subModule, BSTR moduleName) {
  // Returning early keeps the running handler, which would otherwise be replaced without its
  // TearDown.
  if (m_bInitialized) return com::S_OK;
  com::ComPtr<IComMessageHandlerBase> handler;
  HRESULT hr = com::CoCreateInstance(msgsvc::CLSID_MessageHandlerBase, nullptr, com::CLSCTX_ALL,
                                     IComMessageHandlerBase::iid, handler.putVoid());
  if (com::FAILED(hr)) return hr;
  // Creation can report success and still yield no pointer, which would be dereferenced below.
  if (!handler) return com::E_NOINTERFACE;
  m_mainModule = mainModule;
  m_subModule = subModule;
  m_moduleName = com::Bstr(com::view(moduleName));
  hr = handler->Initialize(mainModule, subModule, m_moduleName.get());
  if (com::FAILED(hr)) return hr;
  // The handler is stored after its own Initialize succeeded. On an earlier failure the local
  // pointer releases it, the flag stays false and the caller may try again.
  m_handler = std::move(handler);
  m_bInitialized = true;
  return hr;
}

HRESULT CmnVTCComMsgHandlerWrapper::Destroy() {
  if (!m_bInitialized) return com::S_OK;
  // The TearDown result is kept for the caller, but the handler is dropped and the flag cleared
  // even if it failed, so Initialize can start afresh.
  const HRESULT hr = m_handler->TearDown();
  m_handler.reset();
  m_bInitialized = false;
  return hr;
}

HRESULT CmnVTCComMsgHandlerWrapper::submitTexts(std::initializer_list<std::optional<std::u16string_view>> texts,
                                                const std::function<HRESULT(IComParameterList*)>& send) {
  HRESULT hr = com::S_OK;
  auto list = newParameterList(hr);
  if (com::FAILED(hr)) return hr;
  if (!list) return com::E_NOINTERFACE;
  try {
    // Texts are appended in order and a missing one leaves no gap: with param1 null and param2 "b"
    // the collection holds just "b", in first place.
    for (const auto& text : texts)
      if (text && com::FAILED(appendText(list.get(), *text))) return com::E_FAIL;
    // Called inside the try block, so an exception from the handler call also ends as E_FAIL,
    // while an HRESULT it returns passes through unchanged.
    return send(list.get());
  } catch (...) {
    return com::E_FAIL;
  }
}

HRESULT CmnVTCComMsgHandlerWrapper::submit(Kind kind, std::int32_t code, std::int32_t severity,
                                           std::int32_t dialogFormat, IComMessage* relative, BSTR param1, BSTR param2,
                                           IComMessage** message) {
  // The state is tested before the pointer: an uninitialised wrapper given a null message pointer
  // answers E_FAIL, not E_POINTER.
  if (!m_bInitialized) return com::E_FAIL;
  if (!message) return com::E_POINTER;
  // Tells a null BSTR from an empty one. The views borrow the caller's strings, which last for the
  // whole call.
  auto textOf = [](BSTR p) { return p ? std::optional(com::view(p)) : std::nullopt; };
  return submitTexts({textOf(param1), textOf(param2)}, [&](IComParameterList* list) {
    if (kind == Kind::Child)
      return m_handler->SubmitChild(code, severity, dialogFormat, list, relative, m_mainModule, m_subModule,
                                    m_moduleName.get(), message);
    return m_handler->SubmitSibling(code, severity, dialogFormat, list, relative, m_mainModule, m_subModule,
                                    m_moduleName.get(), message);
  });
}

HRESULT CmnVTCComMsgHandlerWrapper::SubmitChildMessage(std::int32_t code, std::int32_t severity,
                                                       std::int32_t dialogFormat, IComMessage* parent, BSTR param1,
                                                       BSTR param2, IComMessage** message) {
  return submit(Kind::Child, code, severity, dialogFormat, parent, param1, param2, message);
}
HRESULT CmnVTCComMsgHandlerWrapper::SubmitSiblingMessage(std::int32_t code, std::int32_t severity,
                                                         std::int32_t dialogFormat, IComMessage* neighbour,
                                                         BSTR param1, BSTR param2, IComMessage** message) {
  return submit(Kind::Sibling, code, severity, dialogFormat, neighbour, param1, param2, message);
}

HRESULT CmnVTCComMsgHandlerWrapper::DisplayMessage(IComMessage* message, IComMessage* root, std::int32_t* result) {
  // Set first, so the caller reads 0 on each early return below.
  if (result) *result = 0;
  if (!message) return com::E_POINTER;
  // Before Initialize there is nothing to show, and that is not a failure.
  if (!m_bInitialized) return com::S_OK;
  // A local answer gives ShowOne a place to write even when the caller passed no result pointer.
  std::int32_t answer = 0;
  const HRESULT hr = m_handler->ShowOne(message, root, nullptr, &answer);
  if (result) *result = answer;
  return hr;
}

HRESULT CmnVTCComMsgHandlerWrapper::get_MessageHandlerBase(IComMessageHandlerBase** handler) {
  if (!handler) return com::E_POINTER;
  *handler = nullptr;
  if (!m_bInitialized) return com::E_FAIL;
  // QueryInterface adds a reference for the caller, who must release it; Destroy drops the
  // wrapper's own reference and not that one.
  return m_handler->QueryInterface(IComMessageHandlerBase::iid, reinterpret_cast<void**>(handler));
}

HRESULT CmnVTCComMsgHandlerWrapper::SubmitVerboseTrace(BSTR text, const com::VARIANT& value, IComMessage** message) {
  if (!m_bInitialized) return com::E_FAIL;
  if (!message) return com::E_POINTER;
  std::u16string trace;
  try {
    // Formatting allocates and may throw, and an exception must not cross the COM boundary.
    trace = traceText(com::view(text), value);
  } catch (...) {
    return com::E_FAIL;
  }
  return submitTexts({trace}, [&](IComParameterList* list) {
    // Traces have no parent and carry module numbers 0 and 0 in place of those given to
    // Initialize; the module name is still sent.
    return m_handler->SubmitChild(kTraceCode, msgsvc::Trace, 7, list, nullptr, 0, 0, m_moduleName.get(), message);
  });
}

}  // namespace zpr::msghandlerwrapper
