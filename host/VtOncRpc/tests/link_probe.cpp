// Links VtOncRpc30 as a host library does and shows what its calls reach.
#include "VtOncRpc/VtOncRpc.h"

#include <string>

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

// Decodes a counted string of length bytes with xdr_string and with libtirpc's
// xdr_wrapstring (which calls libtirpc's own xdr_string); bit 0: ours succeeded,
// bit 1: libtirpc's succeeded.
__attribute__((visibility("default"))) int linkprobe_decode(const char* encoded, unsigned size) {
  int result = 0;
  XDR xdrs;
  char* text = nullptr;
  xdrmem_create(&xdrs, const_cast<char*>(encoded), size, XDR_DECODE);
  if (xdr_string(&xdrs, &text, ~0u)) result |= 1;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_wrapstring), reinterpret_cast<char*>(&text));
  xdrmem_create(&xdrs, const_cast<char*>(encoded), size, XDR_DECODE);
  if (xdr_wrapstring(&xdrs, &text)) result |= 2;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_wrapstring), reinterpret_cast<char*>(&text));
  return result;
}

}
