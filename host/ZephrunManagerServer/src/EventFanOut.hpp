// Firing an event to every connected sink of a collection: a sink that fails does not stop
// the others; a sink whose client is gone (the call cannot reach it) is disconnected; a sink
// that does not answer within the time-out counts as failed for this call and stays.
#pragma once

#include <functional>
#include <vector>

#include "zpr/com/bus.hpp"
#include "zpr/com/connection.hpp"

namespace zpr::manager {

// How long one sink may take to answer one event.
inline constexpr com::DWORD kSinkCallTimeoutMs = 5000;

// The failures that mean the sink's process or object is gone for good.
inline bool sinkIsGone(com::HRESULT hr) {
  return hr == com::RPC_E_SERVER_UNAVAILABLE || hr == com::RPC_E_DISCONNECTED || hr == com::CO_E_OBJNOTCONNECTED;
}

using SinkResult = std::function<void(com::DWORD cookie, com::HRESULT hr, const com::VARIANT& result)>;

// Returns the last sink's result (S_OK without sinks), as the event proxies do; onResult
// sees each sink's.
inline com::HRESULT fireToSinks(com::ConnectionPoint& point, com::DISPID id, std::vector<com::Variant> args,
                                com::DWORD timeoutMs = kSinkCallTimeoutMs, const SinkResult& onResult = {}) {
  std::vector<com::DWORD> gone;
  com::CallTimeout limit(timeoutMs);
  const com::HRESULT last =
      point.fire(id, std::move(args), nullptr, [&](com::DWORD cookie, com::HRESULT hr, const com::VARIANT& result) {
        if (sinkIsGone(hr)) gone.push_back(cookie);
        if (onResult) onResult(cookie, hr, result);
      });
  for (auto cookie : gone) point.Unadvise(cookie);
  return last;
}

}  // namespace zpr::manager
