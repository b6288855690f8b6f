// Links VtOncRpc30 as a host library does and shows what its calls reach.
#include "VtOncRpc/VtOncRpc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" {

// The functions this library's calls reach, by name.
__attribute__((visibility("default"))) void* linkprobe_function(const char* name) {
  std::string n = name;
  if (n == "clnt_create") return reinterpret_cast<void*>(&clnt_create);
  if (n == "clnttcp_create") return reinterpret_cast<void*>(&clnttcp_create);
  if (n == "xdr_string") return reinterpret_cast<void*>(&xdr_string);
  if (n == "xprt_register") return reinterpret_cast<void*>(&xprt_register);
  if (n == "clnt_perror") return reinterpret_cast<void*>(&clnt_perror);
  if (n == "getrpcbyname") return reinterpret_cast<void*>(&getrpcbyname);
  if (n == "xdr_int") return reinterpret_cast<void*>(&xdr_int);
  if (n == "svc_getreq") return reinterpret_cast<void*>(&svc_getreq);
  return nullptr;
}

// Fills the read set to 64 sockets through xprt_register, then tries a 65th the same way
// and one more through libtirpc's svcudp_create, which registers with libtirpc's own
// xprt_register. Bit 0: the 65th was taken; bit 1: libtirpc's transport was taken.
__attribute__((visibility("default"))) int linkprobe_register_beyond_limit(void) {
  auto inSet = [] {
    int n = 0;
    for (int fd = 0; fd < FD_SETSIZE; ++fd) n += FD_ISSET(fd, &svc_fdset) ? 1 : 0;
    return n;
  };
  std::vector<SVCXPRT*> fakes;
  while (inSet() < 64) {
    auto* x = new SVCXPRT{};
    x->xp_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    xprt_register(x);
    fakes.push_back(x);
  }
  auto* extra = new SVCXPRT{};
  extra->xp_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  xprt_register(extra);
  fakes.push_back(extra);
  int result = FD_ISSET(extra->xp_fd, &svc_fdset) ? 1 : 0;
  SVCXPRT* udp = svcudp_create(RPC_ANYSOCK);
  if (udp && FD_ISSET(udp->xp_fd, &svc_fdset)) result |= 2;
  if (udp) svc_destroy(udp);
  for (SVCXPRT* x : fakes) {
    xprt_unregister(x);
    ::close(x->xp_fd);
    delete x;
  }
  return result;
}
}
