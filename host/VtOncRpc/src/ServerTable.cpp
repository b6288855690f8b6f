#include <sys/select.h>

#include "Internal.h"

__asm__(".symver tirpc_xprt_register, xprt_register@TIRPC_0.3.0");
__asm__(".symver tirpc_svc_run, svc_run@TIRPC_0.3.0");

namespace {
// The read set of the original platform holds 64 sockets; callers are sized for it.
constexpr int kReadSetLimit = 64;

int socketsInReadSet() {
  int count = 0;
  for (int fd = 0; fd < FD_SETSIZE; ++fd)
    if (FD_ISSET(fd, &svc_fdset)) ++count;
  return count;
}
}  // namespace

extern "C" VTRPC_API void xprt_register(SVCXPRT* xprt) {
  if (!xprt) return;
  int sock = xprt->xp_fd;
  if (sock >= 0 && sock < FD_SETSIZE && !FD_ISSET(sock, &svc_fdset) && socketsInReadSet() >= kReadSetLimit) {
    vtrpc::reportf("too many connections (%d), compilation constant FD_SETSIZE was only %d", sock, kReadSetLimit);
    return;
  }
  tirpc_xprt_register(xprt);
}

// The wait on the read set cannot take a pipe transport: its socket number 0 is no socket,
// and here it would be the process's standard input. Such a server is served by
// svc_getreq(1) instead.
extern "C" VTRPC_API void svc_run(void) {
  if (vtrpc::pipeTransportRegistered()) {
    vtrpc::report("svc_run: - select failed");
    return;
  }
  tirpc_svc_run();
}
