// Client end of the named-pipe transport: one call message out, one reply message back.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <thread>

#include "Internal.h"
#include "PipePath.h"
#include "zpr/unique_fd.hpp"

namespace vtrpc {
namespace {

// Implements a libtirpc CLIENT whose calls travel as single messages over a local SOCK_SEQPACKET
// socket. clntpipe_bufcreate encodes the constant part of the call header once into the send
// buffer; pipeCall then changes the id in place, appends procedure, credentials and arguments,
// sends the message and waits for the reply with the same id. Buffers, stream, timeout and last
// error live in one PipeClient reached through cl_private, with no locking, so a client must not
// be used by two threads at once.
constexpr auto kBusyWait = std::chrono::milliseconds(20000);

// The caller holds a pointer to the client member, while cl_private leads back to the whole
// object, which owns the socket and both buffers. sendStream points into sendBuffer, so that
// buffer must not be replaced after creation.
struct PipeClient {
  CLIENT client{};
  zpr::UniqueFd fd;
  bool timeoutSet = false;
  timeval timeout{};
  rpc_err lastError{};
  XDR sendStream{};
  // Where the constant header ends in sendBuffer; each call rewinds to here and overwrites the
  // rest.
  u_int headerLength = 0;
  u_int sendSize = 0, receiveSize = 0;
  std::unique_ptr<char[]> sendBuffer, receiveBuffer;
};

PipeClient* self(CLIENT* client) { return static_cast<PipeClient*>(client->cl_private); }

// XDR works in units of 4 bytes: 5 becomes 8. The cap keeps the addition from wrapping, as
// 0xFFFFFFFD + 3 would give 0.
u_int roundUp4(u_int size) { return size > 0xFFFFFFF0u ? 0xFFFFFFF0u : (size + 3u) & ~3u; }

// Connects fd to the pipe, waiting while its instance is busy.
bool connectPipe(int fd, const sockaddr_un& address) {
  const auto deadline = Clock::now() + kBusyWait;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno == EINTR) continue;
    // EAGAIN is what a non-blocking Unix socket reports while the listener's queue is full; any
    // other error, such as a missing pipe, fails at once.
    if (errno != EAGAIN || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Opens the pipe, waiting while its instance is busy; none when there is no pipe.
zpr::UniqueFd openPipe(const char* name) {
  auto address = pipeAddress(name);
  if (!address) return {};
  zpr::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() || !connectPipe(fd.get(), *address)) {
    std::fputs("Could not open pipe", stdout);
    std::fflush(stdout);
    return {};
  }
  // Back to blocking; every wait is bounded with poll.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    int ready = ::poll(&p, 1, msLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    // A poll error counts as ready, so the send or recv that follows supplies the errno.
    if (errno != EINTR) return true;  // let the transfer itself report the failure
  }
}

Clock::time_point deadlineAfter(const timeval& t) {
  constexpr long kYear = 365L * 24 * 3600;
  // Negative parts count as 0 and the seconds are capped at 365 days, so a huge timeout cannot
  // overflow the clock's time point.
  auto wait = std::chrono::seconds(t.tv_sec < 0       ? 0
                                   : t.tv_sec > kYear ? kYear
                                                      : t.tv_sec) +
              std::chrono::microseconds(t.tv_usec < 0 ? 0 : t.tv_usec);
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
}

// The id of the next call: the id's two leading bytes as a 16-bit number whose first
// byte is the low one, counted up.
void nextXid(char* header) {
  auto* b = reinterpret_cast<unsigned char*>(header);
  // Bytes FF 00 become 00 01, and FF FF wraps to 00 00. The other two bytes of the id stay as
  // created, so ids repeat after 65536 calls.
  unsigned v = (b[0] | b[1] << 8) + 1u;
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
}

enum clnt_stat fail(PipeClient* p, enum clnt_stat status, int error = 0) {
  p->lastError = {};
  p->lastError.re_status = status;
  p->lastError.re_errno = error;
  return status;
}

enum clnt_stat pipeCall(CLIENT* client, rpcproc_t procedure, xdrproc_t xargs, void* args, xdrproc_t xresults,
                        void* results, timeval callTimeout) {
  PipeClient* p = self(client);
  // A timeout set through CLSET_TIMEOUT replaces the argument of every later call.
  timeval timeout = p->timeoutSet ? p->timeout : callTimeout;
  // Allows two credential refreshes, so at most three sends. Each attempt gets a new id and a full
  // new deadline.
  int refreshes = 2;
  XDR* out = &p->sendStream;
  for (;;) {
    // pipeFreeres leaves this shared stream in XDR_FREE mode, so the mode is set again for each
    // attempt.
    out->x_op = XDR_ENCODE;
    nextXid(p->sendBuffer.get());
    uint32_t xid = loadBe32(p->sendBuffer.get());
    if (!xdr_setpos(out, p->headerLength) || !xdr_u_int32_t(out, &procedure) || !AUTH_MARSHALL(client->cl_auth, out) ||
        !xargs || !xargs(out, args))
      return fail(p, RPC_CANTENCODEARGS);
    size_t length = xdr_getpos(out);
    if (!p->fd.valid()) return fail(p, RPC_CANTSEND, EBADF);

    auto deadline = deadlineAfter(timeout);
    if (!waitFor(p->fd.get(), POLLOUT, deadline)) return fail(p, RPC_TIMEDOUT);
    ssize_t sent = ::send(p->fd.get(), p->sendBuffer.get(), length, MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(length)) return fail(p, RPC_CANTSEND, sent < 0 ? errno : EIO);
    // A zero timeout means send only: the caller gets RPC_TIMEDOUT although the message went out.
    // Any reply stays queued until a later call drops it by its id.
    if (timeout.tv_sec == 0 && timeout.tv_usec == 0) return fail(p, RPC_TIMEDOUT);

    // The reply to this call: a reply left over from an earlier call (one that timed
    // out) carries another id and is dropped.
    ssize_t got;
    for (;;) {
      if (!waitFor(p->fd.get(), POLLIN, deadline)) return fail(p, RPC_TIMEDOUT);
      // MSG_TRUNC makes recv return the message's real length, so a reply larger than the buffer
      // is reported as EMSGSIZE instead of being decoded cut off.
      got = ::recv(p->fd.get(), p->receiveBuffer.get(), p->receiveSize, MSG_TRUNC);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(p, RPC_CANTSEND, errno);
      if (got == 0) return fail(p, RPC_CANTSEND, EPIPE);
      if (got > static_cast<ssize_t>(p->receiveSize)) return fail(p, RPC_CANTSEND, EMSGSIZE);
      // A message under 4 bytes has no id to compare; it leaves the loop and fails in decoding.
      if (got < 4 || loadBe32(p->receiveBuffer.get()) == xid) break;
    }

    XDR in;
    xdrmem_create(&in, p->receiveBuffer.get(), static_cast<u_int>(got), XDR_DECODE);
    rpc_msg reply{};
    reply.acpted_rply.ar_verf = _null_auth;
    // xdr_replymsg decodes straight into the caller's results, so they may already be filled when
    // the verifier check below turns the call into RPC_AUTHERROR.
    reply.acpted_rply.ar_results.where = static_cast<caddr_t>(results);
    reply.acpted_rply.ar_results.proc = xresults;
    rpc_err error{};
    if (!xdr_replymsg(&in, &reply)) {
      p->lastError = {};
      p->lastError.re_status = RPC_CANTDECODERES;
      return RPC_CANTDECODERES;
    }
    _seterr_reply(&reply, &error);
    if (error.re_status == RPC_SUCCESS) {
      if (!AUTH_VALIDATE(client->cl_auth, &reply.acpted_rply.ar_verf)) {
        error.re_status = RPC_AUTHERROR;
        error.re_why = AUTH_INVALIDRESP;
      }
      if (reply.acpted_rply.ar_verf.oa_base) {
        in.x_op = XDR_FREE;
        xdr_opaque_auth(&in, &reply.acpted_rply.ar_verf);
      }
    } else if (refreshes-- > 0 && AUTH_REFRESH(client->cl_auth, &reply)) {
      continue;
    }
    p->lastError = error;
    return error.re_status;
  }
}

void pipeAbort(CLIENT*) {}

void pipeGeterr(CLIENT* client, rpc_err* error) { *error = self(client)->lastError; }

bool_t pipeFreeres(CLIENT* client, xdrproc_t xresults, void* results) {
  // XDR_FREE only walks the results and releases them, so borrowing the send stream leaves the
  // encoded header intact.
  XDR* xdrs = &self(client)->sendStream;
  xdrs->x_op = XDR_FREE;
  return xresults(xdrs, results);
}

// Frees the CLIENT as well, since it is a member; the caller's pointer is invalid afterwards.
void pipeDestroy(CLIENT* client) { delete self(client); }

bool_t pipeControl(CLIENT* client, u_int request, void* info) {
  PipeClient* p = self(client);
  if (!info) return FALSE;
  switch (request) {
    case CLSET_TIMEOUT:
      p->timeout = *static_cast<timeval*>(info);
      p->timeoutSet = true;
      return TRUE;
    // Reads as zero until CLSET_TIMEOUT has been used, whatever timeouts the calls were given.
    case CLGET_TIMEOUT: *static_cast<timeval*>(info) = p->timeout; return TRUE;
    default: return FALSE;
  }
}

__rpc_client::clnt_ops pipeOps = {pipeCall, pipeAbort, pipeGeterr, pipeFreeres, pipeDestroy, pipeControl};

}  // namespace
}  // namespace vtrpc

extern "C" {

VTRPC_API CLIENT* clntpipe_bufcreate(const char* name, rpcprog_t program, rpcvers_t version, u_int sendsz,
                                     u_int recvsz) {
  using namespace vtrpc;
  std::unique_ptr<PipeClient> p(new (std::nothrow) PipeClient);
  if (p) {
    p->sendSize = roundUp4(sendsz);
    p->receiveSize = roundUp4(recvsz);
    p->sendBuffer.reset(new (std::nothrow) char[p->sendSize]);
    p->receiveBuffer.reset(new (std::nothrow) char[p->receiveSize]);
  }
  if (!p || !p->sendBuffer || !p->receiveBuffer) {
    report("clntpipe_create: out of memory\n");
    rpc_createerr.cf_stat = RPC_SYSTEMERROR;
    rpc_createerr.cf_error.re_errno = ENOMEM;
    return nullptr;
  }
  xdrmem_create(&p->sendStream, p->sendBuffer.get(), p->sendSize, XDR_ENCODE);
  rpc_msg call{};
  call.rm_xid = makeXid();
  call.rm_direction = CALL;
  call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
  call.rm_call.cb_prog = program;
  call.rm_call.cb_vers = version;
  // Fails when sendsz is too small for the header; the unique_ptr then releases everything.
  if (!xdr_callhdr(&p->sendStream, &call)) return nullptr;
  p->headerLength = xdr_getpos(&p->sendStream);
  // A pipe that cannot be opened does not fail the creation: the client is returned without a
  // descriptor, and its calls end with RPC_CANTSEND and EBADF.
  p->fd = openPipe(name);
  p->client.cl_ops = &pipeOps;
  p->client.cl_private = p.get();
  p->client.cl_auth = authnone_create();
  // Ownership passes to the caller here and ends in pipeDestroy.
  return &p.release()->client;
}

VTRPC_API CLIENT* clntpipe_create(const char* name, rpcprog_t program, rpcvers_t version) {
  return clntpipe_bufcreate(name, program, version, VTRPC_PIPE_BUFSIZE, VTRPC_PIPE_BUFSIZE);
}
}
