#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Internal.h"

// The local portmapper's address: the host name's first IPv4 address, port 111. When
// the name does not resolve the loopback address stands in: a library must not end the
// process because of its resolver.
extern "C" VTRPC_API int get_myaddress(struct sockaddr_in* addr) {
  if (!addr) return -1;
  bool started = vtrpc::socketLayerStart() == 0;
  std::memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char host[256] = {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::gethostname(host, sizeof host - 1) == 0 && ::getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
    addr->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  } else {
    std::fputs("Can not get host info\n", stderr);
  }
  if (found) ::freeaddrinfo(found);
  addr->sin_port = htons(PMAPPORT);
  if (started) vtrpc::socketLayerStop();
  return 0;
}
