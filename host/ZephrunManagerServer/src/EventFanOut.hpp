// Firing an event to every connected sink of a collection: a sink that fails does not stop
// the others; a sink whose client is gone (the call cannot reach it) is disconnected.
#pragma once

#include <vector>

#include "zpr/com/connection.hpp"

namespace zpr::manager {

// The failures that mean the sink's process or object is gone for good.
inline bool sinkIsGone(com::HRESULT hr) {
  return hr == com::RPC_E_SERVER_UNAVAILABLE || hr == com::RPC_E_DISCONNECTED || hr == com::CO_E_OBJNOTCONNECTED;
}

// Returns the last sink's result (S_OK without sinks), as the event proxies do.
inline com::HRESULT fireToSinks(com::ConnectionPoint& point, com::DISPID id, std::vector<com::Variant> args) {
  std::vector<com::DWORD> gone;
  const com::HRESULT last =
      point.fire(id, std::move(args), nullptr, [&](com::DWORD cookie, com::HRESULT hr, const com::VARIANT&) {
        if (sinkIsGone(hr)) gone.push_back(cookie);
      });
  for (auto cookie : gone) point.Unadvise(cookie);
  return last;
}

}  // namespace zpr::manager
