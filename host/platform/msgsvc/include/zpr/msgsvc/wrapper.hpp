// The service's message wrapper and its companions: contexts, context information, the
// install context. .NET-side objects, so each also offers IDisposable. The stand-in records
// every Dispose and every final release ("Dispose"/"Release" with the object's name, such as
// "context#3"), so that clients' lifetimes can be checked.
#pragma once

#include "zpr/msgsvc/msgsvc.hpp"

namespace zpr::msgsvc {

// These three ids are registered through addMade in service.cpp, where a function makes the
// object; the handler and the lists go through the Factory template instead.
constexpr com::CLSID CLSID_MessageWrapper = guid("{659358FF-E4C3-31E5-ADA2-FB6A877FF467}");
constexpr com::CLSID CLSID_ContextInfo = guid("{558563BE-8406-32F4-967A-91DA7E2DCB53}");
constexpr com::CLSID CLSID_InstallContext = guid("{E0579529-C980-3F31-B3C7-70D407B8908C}");

struct IDisposable : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{805D7A98-D4AF-3F0F-967F-E5CF45312D2C}");
  // The trailing numbers are vtable slots counted from zero: IUnknown fills 0 to 2 and IDispatch 3
  // to 6, so the first method an interface adds is 7.
  virtual HRESULT Dispose() = 0;  // 7
};

// The interface the wrapper is created for.
struct IMessageWrapperSetup : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{21D82B96-9E28-3BC6-A540-DC31A33AA67D}");
  virtual HRESULT Initialize(std::int32_t mainModule, std::int32_t subModule, BSTR moduleName) = 0;  // 7
};

struct IMessageContext : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{3C7E0B52-8A41-4F6D-9E23-5B1D7A6C0F38}");
  // The four reserved methods hold slots 7 to 10, so that Show lands on 11. Removing or reordering
  // one would make clients that call by slot reach the wrong method.
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT Show(VARIANT* result) = 0;  // 11
};

struct IMessageWrapper : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{E056953D-5880-41E2-A8AC-3E9031871F59}");
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  // The three submitting methods take the same arguments and differ in what comes back: a VARIANT
  // here, nothing from SubmitAndForget, the message itself from SubmitMessage. The code has 32
  // bits here, while the handler's submit methods take 64.
  virtual HRESULT Submit(std::int32_t code, std::int32_t severity, std::int32_t dialogFormat,
                         IComParameterList* parameters, std::int32_t mainModule, std::int32_t subModule,
                         BSTR moduleName, VARIANT* result) = 0;  // 10
  virtual HRESULT SubmitAndForget(std::int32_t code, std::int32_t severity, std::int32_t dialogFormat,
                                  IComParameterList* parameters, std::int32_t mainModule, std::int32_t subModule,
                                  BSTR moduleName) = 0;  // 11
  virtual HRESULT Reserved12() = 0;
  virtual HRESULT Reserved13() = 0;
  virtual HRESULT SubmitMessage(std::int32_t code, std::int32_t severity, std::int32_t dialogFormat,
                                IComParameterList* parameters, std::int32_t mainModule, std::int32_t subModule,
                                BSTR moduleName, IComMessage** message) = 0;  // 14
  virtual HRESULT NewContext(IMessageContext** context) = 0;                 // 15
  virtual HRESULT Reserved16() = 0;
  virtual HRESULT Reserved17() = 0;
  // Takes a message's code, severity, format and parameters but, unlike Submit, no module numbers
  // or name.
  virtual HRESULT NewContextFor(std::int32_t code, std::int32_t severity, std::int32_t dialogFormat,
                                IComParameterList* parameters, IMessageContext** context) = 0;  // 18
  virtual HRESULT Reserved19() = 0;
  virtual HRESULT Reserved20() = 0;
  virtual HRESULT Reserved21() = 0;
  virtual HRESULT SetParentWindow(std::int32_t window) = 0;  // 22
};

struct IContextInfo : IDispatch {
  using Base = IDispatch;
  // Adds no slots of its own; within this header the type matters as the argument of
  // IInstallContext::Install.
  static constexpr IID iid = guid("{A5D0791E-9865-37ED-AC4E-48F897B1DA32}");
};

struct IInstallContext : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{D7BA79A0-7E73-3202-A784-6BFFBF43602E}");
  virtual HRESULT Install(IContextInfo* info) = 0;  // 7
};

}  // namespace zpr::msgsvc
