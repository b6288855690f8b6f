// Identities and status codes of the object layer: GUIDs (parsed from and printed as the
// braced text form) and HRESULTs with the codes the servers and their clients exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zpr::com {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using LCID = std::uint32_t;
using DISPID = std::int32_t;
using VARIANT_BOOL = std::int16_t;

// The sign bit alone decides, so S_FALSE (1) counts as success; compare with S_OK where the
// difference matters.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// Turns the usual hexadecimal spelling into the signed type: 0x80004005 becomes -2147467259, which
// FAILED recognises as negative.
constexpr HRESULT hr(std::uint32_t code) { return static_cast<HRESULT>(code); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = hr(0x80004001);
constexpr HRESULT E_NOINTERFACE = hr(0x80004002);
constexpr HRESULT E_POINTER = hr(0x80004003);
constexpr HRESULT E_ABORT = hr(0x80004004);
constexpr HRESULT E_FAIL = hr(0x80004005);
constexpr HRESULT E_UNEXPECTED = hr(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = hr(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = hr(0x8007000E);
constexpr HRESULT E_INVALIDARG = hr(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = hr(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hr(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = hr(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = hr(0x800401F0);
constexpr HRESULT CO_E_CLASSSTRING = hr(0x800401F3);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = hr(0x80080005);
constexpr HRESULT CO_E_OBJNOTCONNECTED = hr(0x800401FD);
constexpr HRESULT RPC_E_CHANGED_MODE = hr(0x80010106);
constexpr HRESULT RPC_E_DISCONNECTED = hr(0x80010108);
constexpr HRESULT RPC_E_SERVER_UNAVAILABLE = hr(0x800706BA);  // "The RPC server is unavailable"
constexpr HRESULT RPC_E_WRONG_THREAD = hr(0x8001010E);
constexpr HRESULT CONNECT_E_NOCONNECTION = hr(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = hr(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = hr(0x80040202);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = hr(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = hr(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = hr(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = hr(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = hr(0x80020006);
constexpr HRESULT DISP_E_BADVARTYPE = hr(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = hr(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = hr(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = hr(0x8002000B);
constexpr HRESULT DISP_E_BADPARAMCOUNT = hr(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = hr(0x8002000F);
constexpr HRESULT NTE_BAD_SIGNATURE = hr(0x80090006);

// Zero stays S_OK and a value with the top bit set passes through as an HRESULT already. Otherwise
// the low 16 bits go under 0x8007: error 5 gives 0x80070005, which is E_ACCESSDENIED, and 1722
// (0x6BA) gives RPC_E_SERVER_UNAVAILABLE.
constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t error) {
  return error == 0 || (error & 0x80000000u) ? static_cast<HRESULT>(error)
                                             : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

// The first three fields are numbers in the host's byte order, while data4 keeps its bytes in the
// order of the text. Raw memory therefore need not match the printed digits.
struct GUID {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.data4[i] != b.data4[i]) return false;
    return true;
  }
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

namespace detail {
constexpr int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace detail

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional); nothing for any other text.
constexpr std::optional<GUID> parseGuid(std::string_view text) {
  // Braces are dropped only as a pair: a text with just one of them has 37 characters and fails
  // the length check below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::uint8_t bytes[16] = {};
  int n = 0;
  // Steps over a dash or takes two digits at a time. The groups have even lengths (8, 4, 4, 4,
  // 12), so a pair cannot straddle a dash position, text[i + 1] stays inside the 36 characters,
  // and the 32 digits fill the 16 bytes exactly.
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = detail::hexDigit(text[i]), lo = detail::hexDigit(text[i + 1]);
    // A dash in the wrong place also ends here, as hexDigit gives -1 for it.
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  GUID g;
  // Put together by shifts, so the result does not depend on the host's byte order: "0000000C"
  // gives the bytes 0, 0, 0, 12 and data1 = 12.
  g.data1 =
      (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
  g.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  g.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  // Covers the last two groups of the text: "C000-000000000046" gives C0 00 00 00 00 00 00 46.
  for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

// For constants written in the source: a malformed text fails to compile when constant-evaluated.
consteval GUID guid(std::string_view text) {
  const auto g = parseGuid(text);
  // Reaching the throw keeps the call from being a constant expression, so the compiler rejects it
  // and nothing is thrown at run time.
  if (!g) throw "malformed GUID text";
  return *g;
}

// Upper-case braced text.
std::string toString(const GUID& g);

// The all-zero text parses to this same value, so a failed parse is told by the empty optional and
// not by comparing with IID_NULL.
constexpr GUID IID_NULL{};

}  // namespace zpr::com
