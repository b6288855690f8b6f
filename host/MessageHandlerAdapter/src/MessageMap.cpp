#include "MessageMap.hpp"

namespace Vantor::VtNCommon::VtNMessageHandler {

using zpr::com::ComPtr;
using zpr::com::HRESULT;
using zpr::com::IDispatch;

namespace {
// Made when the library is loaded and destroyed when it is unloaded.
MessageMap theMap;
}  // namespace

MessageMap& MessageMap::instance() { return theMap; }

HRESULT MessageMap::find(std::int32_t id, ComPtr<IDispatch>& out) {
  out.reset();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return 1;
  // Taken under the lock: an erase on another thread may otherwise drop the last reference
  // between the lookup and this call.
  return it->second->QueryInterface(IDispatch::iid, out.putVoid());
}

HRESULT MessageMap::store(std::int32_t id, zpr::com::IUnknown* object) {
  if (!object) return zpr::com::E_POINTER;
  ComPtr<IDispatch> dispatch;
  const HRESULT hr = object->QueryInterface(IDispatch::iid, dispatch.putVoid());
  if (zpr::com::FAILED(hr)) return hr;
  std::lock_guard lock(mutex_);
  std::swap(entries_[id], dispatch);  // a replaced reference goes after the lock
  return zpr::com::S_OK;
}

bool MessageMap::erase(std::int32_t id) {
  ComPtr<IDispatch> dropped;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  dropped = std::move(it->second);
  entries_.erase(it);
  return true;
}

bool MessageMap::contains(std::int32_t id) {
  std::lock_guard lock(mutex_);
  return entries_.count(id) != 0;
}

}  // namespace Vantor::VtNCommon::VtNMessageHandler
