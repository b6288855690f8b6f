/*
 * Serves the test program's procedures and holds the XDR routines for their arguments and results.
 * The service registry calls dispatch with a request; it decodes the arguments, then sends either
 * a result or an error reply. The same XDR routines encode, decode or free according to the
 * stream's x_op, so client and server share them. The identity is unlocked state of the process,
 * to be set before serving starts.
 */
#include "TestProgram.h"

#include <string>
#include <thread>
#include <vector>

namespace vtrpc::test {

bool_t xdrU32(XDR* xdrs, std::uint32_t* v) { return xdr_u_int32_t(xdrs, v); }

bool_t xdrString(XDR* xdrs, char** s) { return xdr_string(xdrs, s, ~0u); }

bool_t xdrIdentifyArgs(XDR* xdrs, IdentifyArgs* a) {
  // The 16-bit port still takes four bytes on the wire, so the arguments come to 12 bytes.
  return xdr_u_int32_t(xdrs, &a->xid) && xdr_u_int16_t(xdrs, &a->port) && xdr_u_int32_t(xdrs, &a->request);
}

bool_t xdrIdentity(XDR* xdrs, Identity* r) {
  return xdr_u_int32_t(xdrs, &r->tag) && xdr_u_int32_t(xdrs, &r->xid) && xdr_u_int32_t(xdrs, &r->port) &&
         xdr_u_int32_t(xdrs, &r->request) && xdr_string(xdrs, &r->name, 255);
}

bool_t xdrBlob(XDR* xdrs, Blob* b) { return xdr_bytes(xdrs, &b->bytes, &b->length, ~0u); }

namespace {
std::uint32_t identityTag = 0;
std::string identityName = "peer";
}  // namespace

void setIdentity(std::uint32_t tag, const char* name) {
  identityTag = tag;
  identityName = name;
}

void dispatch(svc_req* request, SVCXPRT* xprt) {
  switch (request->rq_proc) {
    case kNull: svc_sendreply(xprt, xp(xdr_void), nullptr); return;
    case kEcho: {
      // Null makes the decoder allocate the text, which svc_freeargs releases once the reply has
      // been encoded from it. The other procedures decode plain numbers and have nothing to free.
      char* text = nullptr;
      if (!svc_getargs(xprt, xp(xdrString), reinterpret_cast<char*>(&text))) {
        svcerr_decode(xprt);
        return;
      }
      svc_sendreply(xprt, xp(xdrString), reinterpret_cast<char*>(&text));
      svc_freeargs(xprt, xp(xdrString), reinterpret_cast<char*>(&text));
      return;
    }
    case kIdentify: {
      IdentifyArgs args{};
      if (!svc_getargs(xprt, xp(xdrIdentifyArgs), reinterpret_cast<char*>(&args))) {
        svcerr_decode(xprt);
        return;
      }
      Identity id{identityTag, args.xid, args.port, args.request, identityName.data()};
      svc_sendreply(xprt, xp(xdrIdentity), reinterpret_cast<char*>(&id));
      return;
    }
    case kBig: {
      std::uint32_t n = 0;
      // Caps the reply at 1048576 bytes before anything is allocated; a larger n is answered like
      // arguments that cannot be decoded.
      if (!svc_getargs(xprt, xp(xdrU32), reinterpret_cast<char*>(&n)) || n > (1u << 20)) {
        svcerr_decode(xprt);
        return;
      }
      std::vector<char> bytes(n, 'x');
      Blob blob{n, bytes.data()};
      svc_sendreply(xprt, xp(xdrBlob), reinterpret_cast<char*>(&blob));
      return;
    }
    case kSlow: {
      std::uint32_t ms = 0;
      if (!svc_getargs(xprt, xp(xdrU32), reinterpret_cast<char*>(&ms))) {
        svcerr_decode(xprt);
        return;
      }
      // Blocks the thread that called dispatch, so a server with one thread handles nothing else
      // meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      svc_sendreply(xprt, xp(xdrU32), reinterpret_cast<char*>(&ms));
      return;
    }
    default: svcerr_noproc(xprt);
  }
}

}  // namespace vtrpc::test
