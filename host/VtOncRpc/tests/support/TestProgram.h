// The RPC program the tests serve and call, standing in for a board's program.
#pragma once

#include <cstdint>

#include "VtOncRpc/VtOncRpc.h"

namespace vtrpc::test {

// An XDR routine of any signature as libtirpc's variadic xdrproc_t.
template <typename F>
xdrproc_t xp(F f) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

constexpr rpcprog_t kProgram = 0x20000077;
constexpr rpcvers_t kVersion = 1;

enum Procedure : rpcproc_t {
  kNull = 0,
  kEcho = 1,      // string -> the same string
  kIdentify = 2,  // IdentifyArgs -> Identity
  kBig = 3,       // u32 n -> n bytes (opaque, counted)
  kSlow = 4,      // u32 ms -> the same u32, answered after ms milliseconds
};

// Arguments of kIdentify; begins as clnt_limited_broadcast needs it to.
struct IdentifyArgs {
  std::uint32_t xid;
  std::uint16_t port;
  std::uint32_t request;
};

struct Identity {
  std::uint32_t tag;      // which responder answered
  std::uint32_t xid;      // echoed from the arguments
  std::uint32_t port;     // echoed from the arguments
  std::uint32_t request;  // echoed from the arguments
  char* name;
};

bool_t xdrIdentifyArgs(XDR* xdrs, IdentifyArgs* a);
bool_t xdrIdentity(XDR* xdrs, Identity* r);

struct Blob {
  u_int length;
  char* bytes;
};
bool_t xdrBlob(XDR* xdrs, Blob* b);

bool_t xdrString(XDR* xdrs, char** s);
bool_t xdrU32(XDR* xdrs, std::uint32_t* v);

// The program's dispatch routine for libtirpc's service registry; kIdentify answers
// with tag and name.
void setIdentity(std::uint32_t tag, const char* name);
void dispatch(svc_req* request, SVCXPRT* xprt);

}  // namespace vtrpc::test
