// The archive signing component as an in-process class of this process's class table: the
// file manager creates one through CoCreateInstance for each operation and releases it after.
#pragma once

#include "zpr/com/dispatch.hpp"

namespace zpr::manager {

constexpr com::CLSID CLSID_BcgSigningComponent = com::guid("{1511CD3C-F006-30B7-A1EE-220616510779}");
constexpr com::IID IID_IBcgSigningComponent = com::guid("{C2892FB7-77CF-3065-A12A-141E945A46CA}");

// Dual: the three operations follow the seven of IDispatch.
struct IBcgSigningComponent : com::IDispatch {
  using Base = com::IDispatch;
  static constexpr com::IID iid = IID_IBcgSigningComponent;
  static const com::InterfaceInfo& info();
  virtual com::HRESULT Verify(com::BSTR path, com::BSTR key, com::BSTR* message, bool* valid) = 0;
  virtual com::HRESULT Sign(com::BSTR path, com::BSTR key, com::BSTR* message, bool* done) = 0;
  virtual com::HRESULT PythonVersion(com::BSTR path, com::BSTR* version, com::BSTR* message, bool* done) = 0;
};

// Enters the component's class object in the class table (once; later calls do nothing).
void registerBcgSigningComponent();
// Takes it out again; a later register enters it anew.
void revokeBcgSigningComponent();

}  // namespace zpr::manager
