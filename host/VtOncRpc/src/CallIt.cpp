#include "CallIt.h"

#include <unistd.h>

namespace vtrpc {

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

size_t encodeCallIt(const CallItRequest& r, char* buffer, size_t size) {
  if (!r.auth) return 0;
  XDR xdrs;
  xdrmem_create(&xdrs, buffer, static_cast<u_int>(size), XDR_ENCODE);
  rpc_msg call{};
  call.rm_xid = r.xid;
  call.rm_direction = CALL;
  call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
  call.rm_call.cb_prog = PMAPPROG;
  call.rm_call.cb_vers = PMAPVERS;
  call.rm_call.cb_proc = PMAPPROC_CALLIT;
  call.rm_call.cb_cred = r.auth->ah_cred;
  call.rm_call.cb_verf = r.auth->ah_verf;
  uint32_t program = r.program, version = r.version, procedure = r.procedure, length = 0;
  if (!xdr_callmsg(&xdrs, &call) || !xdr_u_int32_t(&xdrs, &program) || !xdr_u_int32_t(&xdrs, &version) ||
      !xdr_u_int32_t(&xdrs, &procedure))
    return 0;
  // The argument length goes before the arguments: encode them, then fill it in.
  u_int lengthAt = xdr_getpos(&xdrs);
  if (!xdr_u_int32_t(&xdrs, &length)) return 0;
  u_int argsAt = xdr_getpos(&xdrs);
  if (!r.xargs || !r.xargs(&xdrs, r.args)) return 0;
  u_int end = xdr_getpos(&xdrs);
  length = end - argsAt;
  if (!xdr_setpos(&xdrs, lengthAt) || !xdr_u_int32_t(&xdrs, &length)) return 0;
  return end;
}

bool decodeCallItAnswer(const char* data, size_t length, uint32_t xid, xdrproc_t xresults, void* results,
                        uint32_t& port) {
  if (length < 4 || loadBe32(data) != xid) return false;
  XDR xdrs;
  xdrmem_create(&xdrs, const_cast<char*>(data), static_cast<u_int>(length), XDR_DECODE);
  char verifier[MAX_AUTH_BYTES];
  rpc_msg reply{};
  reply.acpted_rply.ar_verf.oa_base = verifier;
  reply.acpted_rply.ar_results.where = nullptr;
  reply.acpted_rply.ar_results.proc = xdrproc(xdr_void);
  if (!xdr_replymsg(&xdrs, &reply) || reply.rm_xid != xid || reply.rm_direction != REPLY ||
      reply.rm_reply.rp_stat != MSG_ACCEPTED || reply.acpted_rply.ar_stat != SUCCESS)
    return false;
  uint32_t resultLength = 0;
  return xdr_u_int32_t(&xdrs, &port) && xdr_u_int32_t(&xdrs, &resultLength) && xresults && xresults(&xdrs, results);
}

}  // namespace vtrpc
