// Firing an event to every connected sink of a collection without holding the firing thread
// (the main thread, whose polling passes must keep their cadence): each sink has its own line
// of events, sent one at a time so that they reach it in order, each answer awaited up to the
// sink time-out. A sink that fails does not stop the others; a sink whose client is gone (the
// call cannot reach it) is disconnected; one that does not answer in time counts as failed
// for that event and stays; one whose line grows beyond kMaxSinkBacklog no longer takes its
// events and is treated as gone. Only the client whose call fires an event is waited for, up
// to the sink time-out, so that it hears of it before its call returns.
#pragma once

#include <functional>
#include <vector>

#include "zpr/com/bus.hpp"
#include "zpr/com/connection.hpp"

namespace zpr::manager {

// How long one sink may take to answer one event.
inline constexpr com::DWORD kSinkCallTimeoutMs = 5000;
// Events waiting for one sink beyond which its client counts as gone.
inline constexpr std::size_t kMaxSinkBacklog = 1000;

// The failures that mean the sink's process or object is gone for good.
inline bool sinkIsGone(com::HRESULT hr) {
  return hr == com::RPC_E_SERVER_UNAVAILABLE || hr == com::RPC_E_DISCONNECTED || hr == com::CO_E_OBJNOTCONNECTED;
}

using SinkResult = std::function<void(com::DWORD cookie, com::HRESULT hr, const com::VARIANT& result)>;

// Queues the event for every sink connected now and returns; onResult sees each sink's
// outcome when it comes (before the return for a sink of this process; RPC_E_SERVER_UNAVAILABLE
// for one dropped for its backlog). Returns the last outcome that came before the return
// (S_OK without one).
com::HRESULT fireToSinks(com::ConnectionPoint& point, com::DISPID id, std::vector<com::Variant> args,
                         com::DWORD timeoutMs = kSinkCallTimeoutMs, const SinkResult& onResult = {});

}  // namespace zpr::manager
