// A process standing in for a board or a local service, started by the tests (inside a
// network namespace where it binds addresses of its own). It prints "ready" once it
// serves and ends when its standard input closes.
//   pipe NAME SIZE               the test program on the named pipe NAME, buffer SIZE
//   callit ADDR PORT TAG MODE    indirect calls on UDP ADDR:PORT; MODE: answer, silent,
//                                foreign (other xid), error (program unavailable),
//                                junk (garbage and a foreign reply before the answer)
//   portmapper ADDR TAG          a portmapper on ADDR:111 (UDP and TCP: GETPORT, CALLIT)
//                                and the test program on TCP and UDP on ADDR
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Harness.h"
#include "TestProgram.h"

using namespace vtrpc::test;

namespace {

bool stdinClosed(int waitMs) {
  pollfd p{0, POLLIN, 0};
  return ::poll(&p, 1, waitMs) > 0;  // readable means EOF: the tests never write to it
}

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

sockaddr_in address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", ip);
    std::exit(2);
  }
  return a;
}

int boundSocket(int type, const sockaddr_in& at) {
  int fd = ::socket(AF_INET, type, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::perror("bind");
    std::exit(2);
  }
  if (type == SOCK_STREAM) ::listen(fd, 16);
  return fd;
}

// The arguments of an indirect call to the test program's kIdentify.
struct CallItArgs {
  uint32_t program, version, procedure, length;
  IdentifyArgs args;
};

bool_t xdrCallItArgs(XDR* xdrs, CallItArgs* a) {
  return xdr_u_int32_t(xdrs, &a->program) && xdr_u_int32_t(xdrs, &a->version) && xdr_u_int32_t(xdrs, &a->procedure) &&
         xdr_u_int32_t(xdrs, &a->length) && xdrIdentifyArgs(xdrs, &a->args);
}

struct CallItResult {
  uint32_t port;
  Identity identity;
};

bool_t xdrCallItResult(XDR* xdrs, CallItResult* r) {
  uint32_t length = 0;
  u_int at = xdr_getpos(xdrs);
  if (!xdr_u_int32_t(xdrs, &r->port) || !xdr_u_int32_t(xdrs, &length) || !xdrIdentity(xdrs, &r->identity)) return FALSE;
  // Fill in the length of the results now that they are encoded.
  u_int end = xdr_getpos(xdrs);
  length = end - at - 8;
  return xdr_setpos(xdrs, at + 4) && xdr_u_int32_t(xdrs, &length) && xdr_setpos(xdrs, end);
}

std::string name = "peer";

// --- callit -------------------------------------------------------------------------

size_t encodeReply(char* out, size_t size, uint32_t xid, enum accept_stat status, CallItResult* result) {
  XDR xdrs;
  xdrmem_create(&xdrs, out, static_cast<u_int>(size), XDR_ENCODE);
  rpc_msg reply{};
  reply.rm_xid = xid;
  reply.rm_direction = REPLY;
  reply.rm_reply.rp_stat = MSG_ACCEPTED;
  reply.acpted_rply.ar_verf = _null_auth;
  reply.acpted_rply.ar_stat = status;
  reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(result);
  reply.acpted_rply.ar_results.proc = status == SUCCESS ? xp(xdrCallItResult) : xp(xdr_void);
  return xdr_replymsg(&xdrs, &reply) ? xdr_getpos(&xdrs) : 0;
}

int callit(const char* ip, int port, uint32_t tag, const std::string& mode) {
  int fd = boundSocket(SOCK_DGRAM, address(ip, port));
  ready();
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents) return 0;
    if (!p[1].revents) continue;
    char in[9000], out[9000];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t got = ::recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got <= 0) continue;
    XDR xdrs;
    xdrmem_create(&xdrs, in, static_cast<u_int>(got), XDR_DECODE);
    char credentials[2 * MAX_AUTH_BYTES];
    rpc_msg call{};
    call.rm_call.cb_cred.oa_base = credentials;
    call.rm_call.cb_verf.oa_base = credentials + MAX_AUTH_BYTES;
    CallItArgs args{};
    if (!xdr_callmsg(&xdrs, &call) || call.rm_call.cb_prog != PMAPPROG || call.rm_call.cb_proc != PMAPPROC_CALLIT ||
        !xdrCallItArgs(&xdrs, &args) || args.program != kProgram || args.procedure != kIdentify)
      continue;
    if (mode == "silent") continue;
    CallItResult result{4242, {tag, args.args.xid, args.args.port, args.args.request, name.data()}};
    auto send = [&](const void* data, size_t length) {
      ::sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    };
    if (mode == "junk") {
      send("\x01\x02", 2);
      send("garbage!", 8);
      if (size_t n = encodeReply(out, sizeof out, call.rm_xid ^ 0x5A5A, SUCCESS, &result)) send(out, n);
    }
    uint32_t xid = mode == "foreign" ? call.rm_xid + 1 : call.rm_xid;
    enum accept_stat status = mode == "error" ? PROG_UNAVAIL : SUCCESS;
    if (size_t n = encodeReply(out, sizeof out, xid, status, &result)) send(out, n);
  }
}

// --- portmapper ---------------------------------------------------------------------

uint16_t tcpPort = 0, udpPort = 0;
uint32_t peerTag = 0;

struct PmapArgs {
  uint32_t program, version, protocol, port;
};

bool_t xdrPmapArgs(XDR* xdrs, PmapArgs* a) {
  return xdr_u_int32_t(xdrs, &a->program) && xdr_u_int32_t(xdrs, &a->version) && xdr_u_int32_t(xdrs, &a->protocol) &&
         xdr_u_int32_t(xdrs, &a->port);
}

void portmapper(svc_req* request, SVCXPRT* xprt) {
  switch (request->rq_proc) {
    case PMAPPROC_NULL: svc_sendreply(xprt, xp(xdr_void), nullptr); return;
    case PMAPPROC_GETPORT: {
      PmapArgs args{};
      if (!svc_getargs(xprt, xp(xdrPmapArgs), reinterpret_cast<char*>(&args))) return svcerr_decode(xprt);
      uint32_t port = 0;
      if (args.program == kProgram && args.version == kVersion)
        port = args.protocol == IPPROTO_TCP ? tcpPort : args.protocol == IPPROTO_UDP ? udpPort : 0;
      svc_sendreply(xprt, xp(xdrU32), reinterpret_cast<char*>(&port));
      return;
    }
    case PMAPPROC_CALLIT: {
      // Answered for the test program the way a forwarding portmapper answers: with the
      // program's port and its results.
      CallItArgs args{};
      if (!svc_getargs(xprt, xp(xdrCallItArgs), reinterpret_cast<char*>(&args))) return;  // silent, as published
      if (args.program != kProgram || args.procedure != kIdentify) return;
      CallItResult result{udpPort, {peerTag, args.args.xid, args.args.port, args.args.request, name.data()}};
      svc_sendreply(xprt, xp(xdrCallItResult), reinterpret_cast<char*>(&result));
      return;
    }
    default: svcerr_noproc(xprt);
  }
}

int serveForever() {
  for (;;) {
    std::vector<pollfd> fds(svc_pollfd, svc_pollfd + svc_max_pollfd);
    fds.push_back({0, POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) continue;
    if (fds.back().revents) return 0;
    fds.pop_back();
    svc_getreq_poll(fds.data(), ready);
  }
}

int portmapperMode(const char* ip, uint32_t tag) {
  setIdentity(tag, name.c_str());
  peerTag = tag;
  SVCXPRT* pmUdp = svcudp_create(boundSocket(SOCK_DGRAM, address(ip, PMAPPORT)));
  SVCXPRT* pmTcp = svctcp_create(boundSocket(SOCK_STREAM, address(ip, PMAPPORT)), 0, 0);
  SVCXPRT* progUdp = svcudp_create(boundSocket(SOCK_DGRAM, address(ip, 0)));
  SVCXPRT* progTcp = svctcp_create(boundSocket(SOCK_STREAM, address(ip, 0)), 0, 0);
  if (!pmUdp || !pmTcp || !progUdp || !progTcp) return 2;
  udpPort = progUdp->xp_port;
  tcpPort = progTcp->xp_port;
  if (!svc_register(pmUdp, PMAPPROG, PMAPVERS, portmapper, 0) ||
      !svc_register(pmTcp, PMAPPROG, PMAPVERS, portmapper, 0) ||
      !svc_register(progUdp, kProgram, kVersion, dispatch, 0) ||
      !svc_register(progTcp, kProgram, kVersion, dispatch, 0))
    return 2;
  ready();
  return serveForever();
}

// --- pipe ---------------------------------------------------------------------------

int pipeMode(const char* pipeName, u_int size) {
  // svcpipe_create blocks until the client comes; "ready" goes out once the pipe listens.
  std::string path = pipeSocketPath(pipeName);
  if (::fork() == 0) {
    for (int i = 0; i < 500 && !pipeListening(path); ++i) ::usleep(10000);
    ready();
    _exit(0);
  }
  SVCXPRT* xprt = svcpipe_bufcreate(pipeName, size, size);
  if (!xprt || !svc_register(xprt, kProgram, kVersion, dispatch, 0)) return 2;
  for (;;) {
    auto start = std::chrono::steady_clock::now();
    svc_getreq(1);
    bool quick = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1);
    if (stdinClosed(quick ? 20 : 0)) break;
  }
  svc_destroy(xprt);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pipe" && argc == 4) return pipeMode(argv[2], static_cast<u_int>(std::atoi(argv[3])));
  if (mode == "callit" && argc == 6) {
    name = "callit-" + std::string(argv[4]);
    return callit(argv[2], std::atoi(argv[3]), static_cast<uint32_t>(std::atoi(argv[4])), argv[5]);
  }
  if (mode == "portmapper" && argc == 4) {
    name = "portmapper";
    return portmapperMode(argv[2], static_cast<uint32_t>(std::atoi(argv[3])));
  }
  std::fprintf(stderr, "usage: see the head of Peer.cpp\n");
  return 2;
}
