// The class behind the message handler wrapper: every call goes to the service's handler.
#pragma once

#include "CmnVTMessageHandlerWrapper/ComMsgHandlerWrapper.hpp"

namespace zpr::msghandlerwrapper {

// Aggregatable: an outer object holds the inner unknown and lends the wrapper its identity.
class CmnVTCComMsgHandlerWrapper final
    : public com::AggregatableDispatch<CmnVTCComMsgHandlerWrapper, IComMsgHandlerWrapper> {
 public:
  explicit CmnVTCComMsgHandlerWrapper(com::IUnknown* outer);
  ~CmnVTCComMsgHandlerWrapper() override;

  HRESULT Connect(com::IUnknown* application) override;
  HRESULT Initialize(std::int32_t mainModule, std::int32_t subModule, BSTR moduleName) override;
  HRESULT Destroy() override;
  HRESULT SubmitChildMessage(std::int32_t code, std::int32_t severity, std::int32_t dialogFormat, IComMessage* parent,
                             BSTR param1, BSTR param2, IComMessage** message) override;
  HRESULT SubmitChildError(std::int32_t code, IComMessage* parent, BSTR param1, BSTR param2,
                           IComMessage** message) override;
  HRESULT SubmitChildWarning(std::int32_t code, IComMessage* parent, BSTR param1, BSTR param2,
                             IComMessage** message) override;
  HRESULT SubmitChildInfo(std::int32_t code, IComMessage* parent, BSTR param1, BSTR param2,
                          IComMessage** message) override;
  HRESULT SubmitChildQuestion(std::int32_t code, IComMessage* parent, BSTR param1, BSTR param2,
                              IComMessage** message) override;
  HRESULT SubmitSiblingMessage(std::int32_t code, std::int32_t severity, std::int32_t dialogFormat,
                               IComMessage* neighbour, BSTR param1, BSTR param2, IComMessage** message) override;
  HRESULT SubmitSiblingError(std::int32_t code, IComMessage* neighbour, BSTR param1, BSTR param2,
                             IComMessage** message) override;
  HRESULT SubmitSiblingWarning(std::int32_t code, IComMessage* neighbour, BSTR param1, BSTR param2,
                               IComMessage** message) override;
  HRESULT SubmitSiblingInfo(std::int32_t code, IComMessage* neighbour, BSTR param1, BSTR param2,
                            IComMessage** message) override;
  HRESULT SubmitSiblingQuestion(std::int32_t code, IComMessage* neighbour, BSTR param1, BSTR param2,
                                IComMessage** message) override;
  HRESULT DisplayMessage(IComMessage* message, IComMessage* root, std::int32_t* result) override;
  HRESULT get_MessageHandlerBase(IComMessageHandlerBase** handler) override;
  HRESULT SubmitVerboseTrace(BSTR text, const com::VARIANT& value, IComMessage** message) override;

 private:
  enum class Kind { Child, Sibling };
  HRESULT submit(Kind kind, std::int32_t code, std::int32_t severity, std::int32_t dialogFormat,
                 IComMessage* relative, BSTR param1, BSTR param2, IComMessage** message);

  bool m_bInitialized = false;
  com::ComPtr<IComMessageHandlerBase> m_handler;
  std::int32_t m_mainModule = 0;
  std::int32_t m_subModule = 0;
  com::Bstr m_moduleName;
};

}  // namespace zpr::msghandlerwrapper
