// Values on the bus: the signature of a parameter type, and VARIANTs written into and read
// from messages. Interfaces travel as object paths: the writer exports them for the peer,
// the reader makes a proxy to the peer's path.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <string>

#include "zpr/com/bus.hpp"
#include "zpr/com/dispatch.hpp"

namespace zpr::com::bus {

struct ObjectMapper {
  // Path under which the peer reaches the object ("/" for null).
  std::function<std::string(IUnknown*)> exportFor;
  // Proxy of the peer's path (null for "/").
  std::function<ComPtr<IDispatch>(const std::string&)> proxyFor;
};

std::string signatureOf(VARTYPE vt);
// Writes v, already of type vt, as vt's bus type; VT_VARIANT writes a bus variant.
void writeValue(sdbus::Message& m, const VARIANT& v, VARTYPE vt, const ObjectMapper& objects);
// Reads one value of bus type sig; the VARIANT gets the type that sig maps to, or want when
// want is a scalar type the value converts to.
void readValue(sdbus::Message& m, const std::string& sig, VARIANT& out, const ObjectMapper& objects);
bool readVariant(sdbus::Message& m, VARIANT& out, const ObjectMapper& objects);

// The reference bus daemon drops a connection that sends a message above its limit (32 MiB
// unless configured otherwise): message bodies are kept below it, with room for the header.
constexpr std::size_t kMaxBodyBytes = (std::size_t(32) << 20) - (std::size_t(64) << 10);
// An upper bound of the bytes v takes as vt's bus type.
std::size_t wireSize(const VARIANT& v, VARTYPE vt);
// E_OUTOFMEMORY with a text when `bytes` (of `what`: "reply", "call") exceed kMaxBodyBytes.
HRESULT checkBodySize(std::size_t bytes, const char* what);

}  // namespace zpr::com::bus
