// What the parts of the library share: the report channel, the socket layer, the
// transaction ids and libtirpc's own versions of the functions replaced here.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "VtOncRpc/VtOncRpc.h"
#include "zpr/unique_fd.hpp"

extern "C" {
// libtirpc's definitions of names this library defines itself.
void tirpc_xprt_register(SVCXPRT* xprt);
void tirpc_svc_run(void);
}

namespace vtrpc {

// Report channel: one warning entry of the event source "rpc.dll" with the texts
// "sunrpc report: <errno>" and the message. Keeps errno.
void report(std::string_view message);
void reportf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A pipe transport is registered under socket number 0 (which is no socket here).
bool pipeTransportRegistered();

// The socket layer below rpc_nt_init, counted on its own (get_myaddress starts it too).
int socketLayerStart();
int socketLayerStop();

// Process id XOR the current time in whole seconds.
std::uint32_t makeXid();

// Big-endian 32-bit word at p.
inline std::uint32_t loadBe32(const void* p) {
  auto b = static_cast<const unsigned char*>(p);
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

using Clock = std::chrono::steady_clock;

// An XDR routine of any signature as libtirpc's variadic xdrproc_t.
template <typename F>
xdrproc_t xdrproc(F f) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// Milliseconds left until deadline, 0 when it has passed (for poll).
int msLeft(Clock::time_point deadline);

// A TCP connection as this library's TCP clients make it: reserved local port when one
// can be had, lingering off (close resets), connected within one second. None with errno.
zpr::UniqueFd connectTcp(const sockaddr_in& peer);

// The local port connectTcp tries first for this process, and the next one after port.
int firstReservedPort();
int nextReservedPort(int port);

}  // namespace vtrpc
