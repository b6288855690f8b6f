// What the host tells about itself: the requester identity that device and access requests
// carry, and the IPv4 addresses of its network adapters (the loopback adapter left out).
#pragma once

#include <cstdint>
#include <vector>

namespace vthim {

struct VtHIMSRequester {
  std::uint32_t address;  // network byte order
  std::uint32_t zero[3];
  std::uint32_t hardwareWords[2];  // big-endian words of the adapter's hardware address
  std::uint32_t processId;
  std::uint32_t threadId;
  char computerName[16];
};
static_assert(sizeof(VtHIMSRequester) == 48);

// Success, NoComputerName, NoAdapterInfo or OutOfMemory.
int buildRequester(VtHIMSRequester* requester);

struct Adapter {
  std::uint32_t address;  // network byte order
  std::uint32_t mask;
};
// NoAdapterInfo when the adapters cannot be read; at most 32, in the system's order.
int hostAdapters(std::vector<Adapter>* adapters);

}  // namespace vthim
