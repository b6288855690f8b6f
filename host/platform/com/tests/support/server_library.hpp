// For tests of an in-process COM server library that they load with dlopen rather than
// link, so that it can unload: its entry points, whether it is loaded, and what its
// registration wrote under HKEY_CLASSES_ROOT.
#pragma once

#include <dlfcn.h>

#include <string>

#include "zpr/com/base.hpp"
#include "zpr/win32/registry.hpp"

namespace serverlib {

// Calls one of the library's entry points (DllRegisterServer, ...) and lets the library go again.
inline zpr::com::HRESULT callEntry(const char* library, const char* name) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return zpr::com::E_FAIL;
  auto fn = reinterpret_cast<zpr::com::HRESULT (*)()>(dlsym(handle, name));
  const zpr::com::HRESULT hr = fn ? fn() : zpr::com::E_FAIL;
  dlclose(handle);
  return hr;
}

inline bool loaded(const char* library) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// A value under HKEY_CLASSES_ROOT, or "<missing>".
inline std::string classesRoot(const std::string& key, const std::string& name = "") {
  std::string value;
  return zpr::win32::regReadString(zpr::win32::HKEY_CLASSES_ROOT, key, name, value) ? value : "<missing>";
}

}  // namespace serverlib
