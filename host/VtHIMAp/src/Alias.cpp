// Host names to IPv4 addresses with the system's resolver, outside the API lock.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "VtHIMAp/VtHIMApi.h"
#include "VtOncRpc/VtOncRpc.h"

int VtHIM_aliasToIp(const char* host, std::uint32_t* address) {
  if (!address) return VtNHIM::NullOrNotFound;
  *address = 0;
  if (!host || !*host) return VtNHIM::NoAdapterInfo;
  rpc_nt_init();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  const int r = getaddrinfo(host, nullptr, &hints, &found);
  // The hint restricts the results to IPv4, which makes the cast valid; the first entry is taken,
  // in network byte order.
  if (r == 0 && found) *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  if (found) freeaddrinfo(found);
  rpc_nt_exit();
  return *address ? VtNHIM::Success : VtNHIM::NoAdapterInfo;
}
