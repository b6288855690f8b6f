#include "CallIt.h"

namespace vtrpc {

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
  // The reply's header is read word by word: any peer may answer a broadcast, and a status
  // word outside an enum's values must not be loaded as that enum.
  uint32_t replyXid = 0, direction = 0, replyStat = 0, acceptStat = 0;
  char verifier[MAX_AUTH_BYTES];
  opaque_auth verf{};
  verf.oa_base = verifier;
  if (!xdr_u_int32_t(&xdrs, &replyXid) || !xdr_u_int32_t(&xdrs, &direction) || !xdr_u_int32_t(&xdrs, &replyStat) ||
      replyXid != xid || direction != static_cast<uint32_t>(REPLY) || replyStat != static_cast<uint32_t>(MSG_ACCEPTED))
    return false;
  if (!xdr_opaque_auth(&xdrs, &verf) || !xdr_u_int32_t(&xdrs, &acceptStat) ||
      acceptStat != static_cast<uint32_t>(SUCCESS))
    return false;
  uint32_t resultLength = 0;
  return xdr_u_int32_t(&xdrs, &port) && xdr_u_int32_t(&xdrs, &resultLength) && xresults && xresults(&xdrs, results);
}

}  // namespace vtrpc
