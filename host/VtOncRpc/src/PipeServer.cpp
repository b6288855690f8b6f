// Server end of the named-pipe transport: one instance of the pipe, one client, served
// through svc_getreq(1) under socket number 0.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "Internal.h"
#include "PipePath.h"
#include "zpr/unique_fd.hpp"

#include <rpc/svc_auth.h>
#include <rpc/svc_mt.h>

namespace vtrpc {
namespace {

struct PipeServer {
  SVCXPRT xprt{};
  SVCXPRT_EXT ext{};  // libtirpc keeps the request's authenticator here
  zpr::UniqueFd fd;
  uint32_t xid = 0;
  XDR stream{};
  u_int size = 0;
  std::unique_ptr<char[]> buffer;
  char verifier[MAX_AUTH_BYTES]{};
};

PipeServer* self(SVCXPRT* xprt) { return static_cast<PipeServer*>(xprt->xp_p1); }

std::mutex currentMutex;
PipeServer* current = nullptr;       // the reachable one, under socket number 0
std::vector<PipeServer*> displaced;  // replaced ones whose pipe and buffer are still held

// Releases the pipes and buffers of displaced transports. Called from the current
// transport's receive: the one serving thread is then done with any older transport.
void reapDisplaced() {
  std::lock_guard lock(currentMutex);
  for (PipeServer* old : displaced) {
    old->fd.reset();
    old->buffer.reset();
  }
  displaced.clear();
}

constexpr ssize_t kShortestCall = 16;

bool_t pipeRecv(SVCXPRT* xprt, rpc_msg* msg) {
  PipeServer* p = self(xprt);
  reapDisplaced();
  if (!p->fd.valid()) return FALSE;
  ssize_t got;
  do { got = ::recv(p->fd.get(), p->buffer.get(), p->size, MSG_TRUNC); } while (got < 0 && errno == EINTR);
  // A longer message than the buffer has lost its tail; it is no request.
  if (got < kShortestCall || got > static_cast<ssize_t>(p->size)) return FALSE;
  xdrmem_create(&p->stream, p->buffer.get(), static_cast<u_int>(got), XDR_DECODE);
  if (!xdr_callmsg(&p->stream, msg)) return FALSE;
  p->xid = msg->rm_xid;
  xprt->xp_verf.oa_base = p->verifier;
  return TRUE;
}

enum xprt_stat pipeStat(SVCXPRT*) { return XPRT_IDLE; }

bool_t pipeGetargs(SVCXPRT* xprt, xdrproc_t xargs, void* args) { return xargs(&self(xprt)->stream, args); }

bool_t pipeFreeargs(SVCXPRT* xprt, xdrproc_t xargs, void* args) {
  XDR* xdrs = &self(xprt)->stream;
  xdrs->x_op = XDR_FREE;
  return xargs(xdrs, args);
}

bool_t pipeReply(SVCXPRT* xprt, rpc_msg* msg) {
  PipeServer* p = self(xprt);
  if (!p->fd.valid()) return FALSE;
  xdrmem_create(&p->stream, p->buffer.get(), p->size, XDR_ENCODE);
  msg->rm_xid = p->xid;
  if (!xdr_replymsg(&p->stream, msg)) return FALSE;
  size_t length = xdr_getpos(&p->stream);
  ssize_t sent;
  do { sent = ::send(p->fd.get(), p->buffer.get(), length, MSG_NOSIGNAL); } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(length);
}

void pipeDestroy(SVCXPRT* xprt) {
  PipeServer* p = self(xprt);
  {
    std::lock_guard lock(currentMutex);
    if (current == p) current = nullptr;
  }
  xprt_unregister(xprt);
  delete p;
  reapDisplaced();
}

bool_t pipeControl(SVCXPRT*, const u_int, void*) { return FALSE; }

const struct __rpc_svcxprt::xp_ops pipeOps = {pipeRecv, pipeStat, pipeGetargs, pipeReply, pipeFreeargs, pipeDestroy};
const struct __rpc_svcxprt::xp_ops2 pipeOps2 = {pipeControl};

// A transport that a newer one displaced: closed, answering nothing until destroyed.
bool_t deadRecv(SVCXPRT*, rpc_msg*) { return FALSE; }
bool_t deadArgs(SVCXPRT*, xdrproc_t, void*) { return FALSE; }
bool_t deadReply(SVCXPRT*, rpc_msg*) { return FALSE; }
void deadDestroy(SVCXPRT* xprt) {
  PipeServer* p = self(xprt);
  {
    std::lock_guard lock(currentMutex);
    displaced.erase(std::remove(displaced.begin(), displaced.end(), p), displaced.end());
  }
  delete p;
}
const struct __rpc_svcxprt::xp_ops displacedOps = {deadRecv, pipeStat, deadArgs, deadReply, deadArgs, deadDestroy};

// Under currentMutex. Its client is cut off at once (rather than left waiting for
// replies nobody will send); the serving thread may still be inside it, so the pipe and
// buffer go only when the newer transport is served.
void displace(PipeServer* p) {
  if (p->fd.valid()) ::shutdown(p->fd.get(), SHUT_RDWR);
  p->xprt.xp_ops = &displacedOps;
  displaced.push_back(p);
}

// Whether a socket already bound to the address belongs to a server that has ended.
bool staleName(const sockaddr_un& address) {
  zpr::UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  return probe.valid() && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
         errno == ECONNREFUSED;
}

// The listening end of one pipe instance; stale sockets of ended servers are replaced.
zpr::UniqueFd listenOn(const sockaddr_un& address) {
  zpr::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  auto at = reinterpret_cast<const sockaddr*>(&address);
  if (::bind(fd.get(), at, sizeof address) != 0) {
    const bool stale = errno == EADDRINUSE && staleName(address);
    if (!stale || ::unlink(address.sun_path) != 0 || ::bind(fd.get(), at, sizeof address) != 0) return {};
  }
  if (::listen(fd.get(), 1) != 0) {
    ::unlink(address.sun_path);
    return {};
  }
  return fd;
}

// Closes the listening end and removes its name, unless a newer instance took it.
void closeListener(zpr::UniqueFd fd, const sockaddr_un& address) {
  struct stat mine {
  }, named{};
  if (::fstat(fd.get(), &mine) == 0 && ::stat(address.sun_path, &named) == 0 && mine.st_ino == named.st_ino)
    ::unlink(address.sun_path);
}

}  // namespace

bool pipeTransportRegistered() {
  std::lock_guard lock(currentMutex);
  return current != nullptr;
}

}  // namespace vtrpc

extern "C" {

VTRPC_API SVCXPRT* svcpipe_bufcreate(const char* name, u_int sendsz, u_int recvsz) {
  using namespace vtrpc;
  auto address = pipeAddress(name);
  if (!address) return nullptr;
  zpr::UniqueFd listener = listenOn(*address);
  if (!listener.valid()) {
    report("svcpipe_create: CreatePipe failed\n");
    return nullptr;
  }
  std::unique_ptr<PipeServer> p(new (std::nothrow) PipeServer);
  if (p) {
    u_int size = std::max(sendsz, recvsz);
    p->size = size > 0xFFFFFFF0u ? 0xFFFFFFF0u : (size + 3u) & ~3u;
    p->buffer.reset(new (std::nothrow) char[p->size]);
  }
  if (!p || !p->buffer) {
    report("svcpipe_create: out of memory\n");
    closeListener(std::move(listener), *address);
    return nullptr;
  }
  SVCXPRT* xprt = &p->xprt;
  xprt->xp_fd = 0;
  xprt->xp_port = 0;
  xprt->xp_ops = &pipeOps;
  xprt->xp_ops2 = &pipeOps2;
  xprt->xp_p1 = p.get();
  xprt->xp_p3 = &p->ext;
  xprt->xp_verf = _null_auth;
  {
    std::lock_guard lock(currentMutex);
    if (current) {
      xprt_unregister(&current->xprt);
      displace(current);
    }
    current = p.get();
  }
  xprt_register(xprt);
  int client;
  do { client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC); } while (client < 0 && errno == EINTR);
  p->fd.reset(client);
  closeListener(std::move(listener), *address);
  return &p.release()->xprt;
}

VTRPC_API SVCXPRT* svcpipe_create(const char* name) {
  return svcpipe_bufcreate(name, VTRPC_PIPE_BUFSIZE, VTRPC_PIPE_BUFSIZE);
}
}
