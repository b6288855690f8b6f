// Handle classes over the message service's wrapper objects: the message wrapper (submits and
// contexts), its contexts, context information, the install context and parameter lists.
// Copies share one implementation; the counts are plain integers, so a handle and its copies
// belong to one thread. Failures of the service's objects raise zpr::comsupport::ComError.
#pragma once

#include <string>

#include "MessageHandlerAdapter/ComError.hpp"
#include "MessageHandlerAdapter/VTCMessageHandler.hpp"
#include "zpr/com/unknown.hpp"
#include "zpr/com/variant.hpp"

#define MSGBRIDGE_API __attribute__((visibility("default")))

namespace zpr::msgsvc {
struct IComMessage;
struct IComParameterList;
struct IContextInfo;
}  // namespace zpr::msgsvc

namespace Vantor::VtNCommon::VtNMessageHandler::VtNMessageWrapper {

using zpr::com::VARIANT;
using zpr::com::Variant;

class VTCContext;
struct VTCMessageWrapperImpl;
struct VTCContextImpl;
struct VTCContextInfoImpl;

class MSGBRIDGE_API VTCParameterList {
 public:
  VTCParameterList();
  ~VTCParameterList();
  VTCParameterList(const VTCParameterList&) = delete;
  VTCParameterList& operator=(const VTCParameterList&) = delete;

  void Add(const VARIANT& value) { AddIntern(value, std::u16string()); }
  void Add(const VARIANT& value, const std::u16string& name) { AddIntern(value, name); }

  VTCParameterList* operator->() { return this; }
  const VTCParameterList* operator->() const { return this; }

 private:
  friend class VTCMessageWrapper;
  void Initialize();
  // An empty name appends without one.
  void AddIntern(const VARIANT value, const std::u16string& name);
  zpr::msgsvc::IComParameterList* getList() const;

  zpr::com::ComPtr<zpr::msgsvc::IComParameterList> m_pList;
};

class MSGBRIDGE_API VTCMessageWrapper {
 public:
  VTCMessageWrapper(int mainModule, int subModule, const std::u16string& moduleName);
  VTCMessageWrapper(const VTCMessageWrapper& other);
  VTCMessageWrapper& operator=(const VTCMessageWrapper& other);
  ~VTCMessageWrapper();

  void SetParentWindowHandle(int window);
  VTCContext CreateContext();
  VTCContext CreateContext(int code, const VTCParameterList& parameters, tagSeverity severity,
                           tagDialogFormat format);
  Variant Submit(int code, tagSeverity severity, tagDialogFormat format, const VTCParameterList& parameters,
                 int mainModule, int subModule, const std::u16string& moduleName);
  void SubmitAndForget(int code, tagSeverity severity, tagDialogFormat format, const VTCParameterList& parameters,
                       int mainModule, int subModule, const std::u16string& moduleName);
  // The caller owns the returned reference.
  zpr::msgsvc::IComMessage* SubmitSpecial1(int code, tagSeverity severity, tagDialogFormat format,
                                           const VTCParameterList& parameters, int mainModule, int subModule,
                                           const std::u16string& moduleName);

  VTCMessageWrapper* operator->() { return this; }

 private:
  void IncrRefCount();
  bool DecrRefCount();

  VTCMessageWrapperImpl* m_pImpl = nullptr;  // shared; deleted by the last share
};

class MSGBRIDGE_API VTCContext {
 public:
  VTCContext(const VTCContext& other);
  VTCContext& operator=(const VTCContext& other);
  ~VTCContext();

  Variant Show();
  // Disposes the context object (once for all handles) and leaves this handle empty.
  void Dispose();

  VTCContext* operator->() { return this; }

 private:
  friend class VTCMessageWrapper;
  explicit VTCContext(VTCContextImpl* impl);
  void IncrRefCount();
  bool DecrRefCount();

  VTCContextImpl* m_pImpl = nullptr;  // shared; deleted by the last share
};

class MSGBRIDGE_API VTCContextInfo {
 public:
  VTCContextInfo();
  VTCContextInfo(const VTCContextInfo& other);
  VTCContextInfo& operator=(const VTCContextInfo& other);
  ~VTCContextInfo();

 private:
  friend class VTCInstallContext;
  zpr::msgsvc::IContextInfo* GetIContextInfo() const;
  void release();

  VTCContextInfoImpl* m_pImpl = nullptr;  // shared; deleted by the last share
};

class MSGBRIDGE_API VTCInstallContext {
 public:
  explicit VTCInstallContext(const VTCContextInfo& info);
  ~VTCInstallContext();
  VTCInstallContext(const VTCInstallContext&) = delete;
  VTCInstallContext& operator=(const VTCInstallContext&) = delete;

 private:
  zpr::com::ComPtr<zpr::com::IUnknown> m_pObject;
};

}  // namespace Vantor::VtNCommon::VtNMessageHandler::VtNMessageWrapper
