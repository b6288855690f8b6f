// The class behind the message handler wrapper: every call goes to the service's handler.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "CmnVTMessageHandlerWrapper/ComMsgHandlerWrapper.hpp"

namespace zpr::msghandlerwrapper {

// Aggregatable: an outer object holds the inner unknown and lends the wrapper its identity.
class CmnVTCComMsgHandlerWrapper final
    : public com::AggregatableDispatch<CmnVTCComMsgHandlerWrapper, IComMsgHandlerWrapper> {
 public:
  // The outer unknown goes to the base class, which handles aggregation; the constructor itself
  // adds just the count that keeps the library loaded.
  explicit CmnVTCComMsgHandlerWrapper(com::IUnknown* outer);
  ~CmnVTCComMsgHandlerWrapper() override;

  HRESULT Connect(com::IUnknown* application) override;
  HRESULT Initialize(std::int32_t mainModule, std::int32_t subModule, BSTR moduleName) override;
  HRESULT Destroy() override;
  HRESULT SubmitChildMessage(std::int32_t code, std::int32_t severity, std::int32_t dialogFormat, IComMessage* parent,
                             BSTR param1, BSTR param2, IComMessage** message) override;
  // The eight fixed forms differ in the Kind and the Fixed pair they pass on. SubmitChildError(11,
  // ...) becomes submit with code 11, severity Error and dialog format 1, and the checks for state
  // and null pointer happen there.
  HRESULT SubmitChildError(std::int32_t code, IComMessage* p, BSTR a, BSTR b, IComMessage** m) override {
    return submit(Kind::Child, kError, code, p, a, b, m);
  }
  HRESULT SubmitChildWarning(std::int32_t code, IComMessage* p, BSTR a, BSTR b, IComMessage** m) override {
    return submit(Kind::Child, kWarning, code, p, a, b, m);
  }
  HRESULT SubmitChildInfo(std::int32_t code, IComMessage* p, BSTR a, BSTR b, IComMessage** m) override {
    return submit(Kind::Child, kInfo, code, p, a, b, m);
  }
  HRESULT SubmitChildQuestion(std::int32_t code, IComMessage* p, BSTR a, BSTR b, IComMessage** m) override {
    return submit(Kind::Child, kQuestion, code, p, a, b, m);
  }
  HRESULT SubmitSiblingMessage(std::int32_t code, std::int32_t severity, std::int32_t dialogFormat,
                               IComMessage* neighbour, BSTR param1, BSTR param2, IComMessage** message) override;
  HRESULT SubmitSiblingError(std::int32_t code, IComMessage* n, BSTR a, BSTR b, IComMessage** m) override {
    return submit(Kind::Sibling, kError, code, n, a, b, m);
  }
  HRESULT SubmitSiblingWarning(std::int32_t code, IComMessage* n, BSTR a, BSTR b, IComMessage** m) override {
    return submit(Kind::Sibling, kWarning, code, n, a, b, m);
  }
  HRESULT SubmitSiblingInfo(std::int32_t code, IComMessage* n, BSTR a, BSTR b, IComMessage** m) override {
    return submit(Kind::Sibling, kInfo, code, n, a, b, m);
  }
  HRESULT SubmitSiblingQuestion(std::int32_t code, IComMessage* n, BSTR a, BSTR b, IComMessage** m) override {
    return submit(Kind::Sibling, kQuestion, code, n, a, b, m);
  }
  HRESULT DisplayMessage(IComMessage* message, IComMessage* root, std::int32_t* result) override;
  HRESULT get_MessageHandlerBase(IComMessageHandlerBase** handler) override;
  HRESULT SubmitVerboseTrace(BSTR text, const com::VARIANT& value, IComMessage** message) override;

 private:
  // Chooses between the handler's SubmitChild and SubmitSibling; the relative message is the
  // parent in the first case and the neighbour in the second.
  enum class Kind { Child, Sibling };
  // The severity and dialog format of each fixed-severity form.
  struct Fixed {
    std::int32_t severity, dialogFormat;
  };
  // Warning and Info share dialog format 8 and differ in severity alone. The tests compare these
  // pairs with what reaches the service.
  static constexpr Fixed kError{msgsvc::Error, 1}, kWarning{msgsvc::Warning, 8}, kInfo{msgsvc::Info, 8},
      kQuestion{msgsvc::Question, 5};

  // Note the parameter order: code comes before severity here, while the overload below takes its
  // Fixed pair before the code. The four integers in a row convert silently if swapped.
  HRESULT submit(Kind kind, std::int32_t code, std::int32_t severity, std::int32_t dialogFormat,
                 IComMessage* relative, BSTR param1, BSTR param2, IComMessage** message);
  // Unpacks the pair for the overload above. For SubmitSiblingWarning with code 11 the call
  // becomes submit(Sibling, 11, Warning, 8, ...).
  HRESULT submit(Kind kind, Fixed form, std::int32_t code, IComMessage* relative, BSTR param1, BSTR param2,
                 IComMessage** message) {
    return submit(kind, code, form.severity, form.dialogFormat, relative, param1, param2, message);
  }
  // Sends a new parameter collection holding the texts (null ones left out); a COM error on
  // the way gives E_FAIL. The collection is released in every case.
  HRESULT submitTexts(std::initializer_list<std::optional<std::u16string_view>> texts,
                      const std::function<HRESULT(msgsvc::IComParameterList*)>& send);

  // True exactly while m_handler is set: Initialize and Destroy change both together, so methods
  // test the flag and then use the handler without a null check.
  bool m_bInitialized = false;
  com::ComPtr<IComMessageHandlerBase> m_handler;
  // The module numbers and name from Initialize go with each child or sibling message. Destroy
  // leaves them in place, but they are not used again until the next Initialize overwrites them.
  std::int32_t m_mainModule = 0;
  std::int32_t m_subModule = 0;
  com::Bstr m_moduleName;
};

}  // namespace zpr::msghandlerwrapper
