// The process's table from 16-bit message ids to the service's message objects. One
// instance lives in this library, so every library that links it shares the table. Each
// access holds the lock only for the table; service calls made on its behalf run outside
// it, except the reference a lookup takes, which must be had before an erase can drop it.
#pragma once

#include <map>
#include <mutex>

#include "zpr/com/dispatch.hpp"

namespace Vantor::VtNCommon::VtNMessageHandler {

class MessageMap {
 public:
  static MessageMap& instance();

  // 1 when the id is absent; else the result of asking the stored object for its IDispatch.
  zpr::com::HRESULT find(std::int32_t id, zpr::com::ComPtr<zpr::com::IDispatch>& out);
  // Replaces or inserts; the result of asking the object for its IDispatch.
  zpr::com::HRESULT store(std::int32_t id, zpr::com::IUnknown* object);
  bool erase(std::int32_t id);
  bool contains(std::int32_t id);

 private:
  std::mutex mutex_;
  std::map<std::int32_t, zpr::com::ComPtr<zpr::com::IDispatch>> entries_;
};

}  // namespace Vantor::VtNCommon::VtNMessageHandler
