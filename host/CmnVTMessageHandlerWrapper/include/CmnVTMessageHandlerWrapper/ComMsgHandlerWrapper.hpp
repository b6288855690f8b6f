// The late-bindable message handler: scripts initialise it with their module numbers and name
// and submit messages of a given or fixed severity, traces and displays through it.
#pragma once

#include "zpr/msgsvc/msgsvc.hpp"

namespace zpr::msghandlerwrapper {

using com::BSTR;
using com::HRESULT;
using msgsvc::IComMessage;
using msgsvc::IComMessageHandlerBase;

// DllGetClassObject serves this class id and no other, and DllRegisterServer writes it under CLSID
// and under both ProgIDs. A changed value reaches clients after the library is registered again.
constexpr com::CLSID CLSID_ComMsgHandlerWrapper = com::guid("{7AAB1315-B8A2-473E-A681-405C4B29FC94}");
constexpr com::GUID LIBID_MessageHandlerWrapperLib2 = com::guid("{D0DA1EDE-2CCA-45D2-9C15-84143E9AC254}");
// The test clients activate by this name. The CurVer entry of the version-independent name points
// here, so the two constants belong together.
inline constexpr const char* kProgId = "MessageHandlerWrapper2.ComMsgHandlerWr.1";
inline constexpr const char* kVersionIndependentProgId = "MessageHandlerWrapper2.ComMsgHandlerWrap";

// Methods that report failure do so through their HRESULT. Direct callers depend on the order of
// the virtual methods, late-bound callers on the names and ids listed in info(), so a new method
// needs a place in both.
struct IComMsgHandlerWrapper : com::IDispatch {
  using Base = com::IDispatch;
  static constexpr com::IID iid = com::guid("{49E6D01E-7C3F-44B1-A8AC-5E7B0B79D373}");
  static const com::InterfaceInfo& info();

  virtual HRESULT Connect(com::IUnknown* application) = 0;
  // Takes effect once: a further call returns S_OK and keeps the first numbers and name until
  // Destroy has run.
  virtual HRESULT Initialize(std::int32_t mainModule, std::int32_t subModule, BSTR moduleName) = 0;
  virtual HRESULT Destroy() = 0;
  // The new message comes back through the last parameter, which must not be null. A null text is
  // left out of the parameters, while an empty one counts as a parameter.
  virtual HRESULT SubmitChildMessage(std::int32_t code, std::int32_t severity, std::int32_t dialogFormat,
                                     IComMessage* parent, BSTR param1, BSTR param2, IComMessage** message) = 0;
  virtual HRESULT SubmitChildError(std::int32_t code, IComMessage* parent, BSTR param1, BSTR param2,
                                   IComMessage** message) = 0;
  virtual HRESULT SubmitChildWarning(std::int32_t code, IComMessage* parent, BSTR param1, BSTR param2,
                                     IComMessage** message) = 0;
  virtual HRESULT SubmitChildInfo(std::int32_t code, IComMessage* parent, BSTR param1, BSTR param2,
                                  IComMessage** message) = 0;
  virtual HRESULT SubmitChildQuestion(std::int32_t code, IComMessage* parent, BSTR param1, BSTR param2,
                                      IComMessage** message) = 0;
  virtual HRESULT SubmitSiblingMessage(std::int32_t code, std::int32_t severity, std::int32_t dialogFormat,
                                       IComMessage* neighbour, BSTR param1, BSTR param2, IComMessage** message) = 0;
  virtual HRESULT SubmitSiblingError(std::int32_t code, IComMessage* neighbour, BSTR param1, BSTR param2,
                                     IComMessage** message) = 0;
  virtual HRESULT SubmitSiblingWarning(std::int32_t code, IComMessage* neighbour, BSTR param1, BSTR param2,
                                       IComMessage** message) = 0;
  virtual HRESULT SubmitSiblingInfo(std::int32_t code, IComMessage* neighbour, BSTR param1, BSTR param2,
                                    IComMessage** message) = 0;
  virtual HRESULT SubmitSiblingQuestion(std::int32_t code, IComMessage* neighbour, BSTR param1, BSTR param2,
                                        IComMessage** message) = 0;
  // The result pointer may be null; otherwise it is set to 0 before anything can fail.
  virtual HRESULT DisplayMessage(IComMessage* message, IComMessage* root, std::int32_t* result) = 0;
  virtual HRESULT get_MessageHandlerBase(IComMessageHandlerBase** handler) = 0;
  // The value goes into the text only if the text's single conversion fits its type.
  virtual HRESULT SubmitVerboseTrace(BSTR text, const com::VARIANT& value, IComMessage** message) = 0;
};

}  // namespace zpr::msghandlerwrapper
