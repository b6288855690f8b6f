// Socket FIFO ends for the tests, closed when they go out of scope.
#pragma once

#include <chrono>
#include <initializer_list>
#include <thread>
#include <utility>

#include "LoopbackSockets.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtOncRpc/VtSocketFifo.h"

namespace vtnet::test {

using Params = std::initializer_list<std::pair<std::uint32_t, std::uint32_t>>;

// Gives tests socket FIFO ends that close themselves. The helpers server and client create a
// handle, set its parameters, apply the configuration unless told not to, and wrap the handle in a
// FifoEnd that owns it. The pool is only pointed to, so it must outlive the end.
class FifoEnd {
 public:
  FifoEnd(VtCErrorListPool& pool, VtSocketFifoSHandle* h) : pool_(&pool), h_(h) {}
  ~FifoEnd() { close(); }
  // Empties the source, so that one object alone closes the handle.
  FifoEnd(FifoEnd&& o) noexcept : pool_(o.pool_), h_(std::exchange(o.h_, nullptr)) {}
  FifoEnd(const FifoEnd&) = delete;
  FifoEnd& operator=(const FifoEnd&) = delete;

  VtSocketFifoSHandle* get() const { return h_; }
  VtSocketFifoSHandle* operator->() const { return h_; }
  std::int32_t close() {
    if (!h_) return 0;
    const std::int32_t r =
        h_->role == VtNSocketFifo::Server ? VtSocketFifoCloseServer(*pool_, h_) : VtSocketFifoCloseClient(*pool_, h_);
    // A failed close keeps the handle, so the destructor tries once more; after a success, further
    // calls return 0.
    if (r == 0) h_ = nullptr;
    return r;
  }
  std::uint32_t parameter(std::uint32_t id) const {
    // Stays 0 if the call writes nothing, as its result is not checked.
    std::uint32_t v = 0, size = 4;
    VtSocketFifoGetParameter(*pool_, h_, id, &v, &size);
    return v;
  }
  // The port the server end listens on (host order).
  std::uint16_t port() const { return ntohs(static_cast<std::uint16_t>(h_->port)); }
  // Waits until the accept thread (or the caller) stored a connection.
  bool waitConnected(int ms = 5000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The parameter arrives unsigned, so "no socket" shows only after the cast: 0xFFFFFFFF becomes
    // -1.
    while (static_cast<int>(parameter(VtNSocketFifo::DataSocket)) < 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  VtCErrorListPool* pool_;
  VtSocketFifoSHandle* h_;
};

// Sets the values in the order listed and ignores the results; a test that expects a refusal can
// look at lastCode.
inline void setParams(VtCErrorListPool& pool, VtSocketFifoSHandle* h, Params params) {
  for (const auto& [id, value] : params) VtSocketFifoSetParameter(pool, h, id, &value, 4);
}

inline FifoEnd server(VtCErrorListPool& pool, Params params = {}, bool apply = true) {
  VtSocketFifoSHandle* h = nullptr;
  VtSocketFifoCreateServer(pool, &h);
  // Parameters go in before the configuration is applied; with apply false the test does that
  // itself.
  setParams(pool, h, params);
  if (apply) VtSocketFifoApplyFifoConfiguration(pool, h);
  return FifoEnd(pool, h);
}

// A client end for 127.0.0.1:port (host order), made from a template as callers do.
inline FifoEnd client(VtCErrorListPool& pool, std::uint16_t port, Params params = {}, bool apply = true,
                      std::int32_t* applyResult = nullptr) {
  // A server handle serves as the template: it carries address and port, both in network order,
  // and is closed once the client exists.
  VtSocketFifoSHandle* templ = nullptr;
  VtSocketFifoCreateServer(pool, &templ);
  templ->ipAddress = loopback();
  templ->port = htons(port);
  VtSocketFifoSHandle* h = nullptr;
  VtSocketFifoCreateClient(pool, templ, &h);
  VtSocketFifoCloseServer(pool, templ);
  setParams(pool, h, params);
  const std::int32_t r = apply ? VtSocketFifoApplyFifoConfiguration(pool, h) : 0;
  // Also 0 when apply is false, so it tells something only when the configuration was applied.
  if (applyResult) *applyResult = r;
  return FifoEnd(pool, h);
}

// Gives 0 for a pool without errors, which spares tests the null check.
inline std::uint32_t lastCode(const VtCErrorListPool& pool) {
  const VtCError* e = pool.getLastError();
  return e ? e->getErrorCode() : 0;
}

}  // namespace vtnet::test
