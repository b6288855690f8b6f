// Creating the service's objects and calling through pointers that may be empty.
#pragma once

#include "MessageHandlerAdapter/ComError.hpp"
#include "zpr/com/factory.hpp"
#include "zpr/msgsvc/wrapper.hpp"

namespace Vantor::VtNCommon::VtNMessageHandler::VtNMessageWrapper::detail {

namespace com = zpr::com;

// Any server context; run, then asked for I. E_NOINTERFACE gives an empty pointer, every other
// failure raises.
template <class I>
com::ComPtr<I> createObject(const com::CLSID& clsid) {
  com::ComPtr<com::IUnknown> unknown;
  zpr::comsupport::check(
      com::CoCreateInstance(clsid, nullptr, com::CLSCTX_ALL, com::IUnknown::iid, unknown.putVoid()));
  zpr::comsupport::check(zpr::msgsvc::OleRun(unknown.get()));
  com::ComPtr<I> object;
  const com::HRESULT hr = unknown->QueryInterface(I::iid, object.putVoid());
  if (hr != com::E_NOINTERFACE) zpr::comsupport::check(hr);
  return object;
}

template <class I>
com::ComPtr<I> queryOrEmpty(com::IUnknown* object) {
  com::ComPtr<I> result;
  if (!object) zpr::comsupport::raiseError(com::E_POINTER);
  const com::HRESULT hr = object->QueryInterface(I::iid, result.putVoid());
  if (hr != com::E_NOINTERFACE) zpr::comsupport::check(hr);
  return result;
}

template <class T>
T* require(const com::ComPtr<T>& p) {
  if (!p) zpr::comsupport::raiseError(com::E_POINTER);
  return p.get();
}

// Dispose of a .NET object; raises when it fails.
inline void dispose(com::IUnknown* object) {
  auto disposable = queryOrEmpty<zpr::msgsvc::IDisposable>(object);
  zpr::comsupport::check(require(disposable)->Dispose());
}

}  // namespace Vantor::VtNCommon::VtNMessageHandler::VtNMessageWrapper::detail
