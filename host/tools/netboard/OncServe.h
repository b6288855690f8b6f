// Serving the engine's ONC program: decoding a call's arguments and sending its reply, the
// same for the board's own engine and for the adapter onto a simulated board.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include "VTZephrunAP/vtzpr_onc.hpp"

namespace netboard::onc {

template <class Args>
bool args(SVCXPRT* transport, bool_t (*routine)(XDR*, Args*), Args* a) {
  if (svc_getargs(transport, reinterpret_cast<xdrproc_t>(routine), reinterpret_cast<char*>(a))) return true;
  svcerr_decode(transport);
  return false;
}

template <class Args>
void freeArgs(SVCXPRT* transport, bool_t (*routine)(XDR*, Args*), Args* a) {
  svc_freeargs(transport, reinterpret_cast<xdrproc_t>(routine), reinterpret_cast<char*>(a));
}

template <class Reply>
void send(SVCXPRT* transport, bool_t (*routine)(XDR*, Reply*), Reply* r) {
  svc_sendreply(transport, reinterpret_cast<xdrproc_t>(routine), reinterpret_cast<char*>(r));
}

inline void sendInt(SVCXPRT* transport, std::int32_t value, std::int32_t status = 0) {
  vtzpr::onc::IntReply r;
  r.value = value;
  r.tail.status = status;
  send(transport, vtzpr::onc::xdr_IntReply, &r);
}

inline bool voidArgs(SVCXPRT* transport) {
  if (svc_getargs(transport, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr)) return true;
  svcerr_decode(transport);
  return false;
}

inline void sendVoid(SVCXPRT* transport) {
  svc_sendreply(transport, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
}

// A text into a char x[N] field; a full field has no zero.
template <std::size_t N>
void put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

}  // namespace netboard::onc
