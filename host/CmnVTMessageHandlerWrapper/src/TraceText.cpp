#include "TraceText.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace zpr::msghandlerwrapper {

namespace {

struct Conversion {
  std::string length;  // the length modifier
  char type;
};

// Skips a width or precision; false when it is beyond the trace's limit, where printf would
// spend time and memory on padding no message holds.
bool boundedNumber(std::string_view f, std::size_t& i) {
  std::size_t n = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) {
    n = n * 10 + std::size_t(f[i] - '0');
    if (n > kTraceTextLimit) return false;
  }
  return true;
}

// The one conversion of a format, or nothing when there is none, more than one, or one that
// could take or store more than a value.
std::optional<Conversion> soleConversion(std::string_view f) {
  std::optional<Conversion> found;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (++i < f.size() && f[i] == '%') continue;
    if (found) return std::nullopt;
    while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) ++i;
    if (!boundedNumber(f, i)) return std::nullopt;
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (!boundedNumber(f, i)) return std::nullopt;
    }
    Conversion c{};
    while (i < f.size() && std::string_view("hlLqjzt").find(f[i]) != std::string_view::npos) c.length += f[i++];
    if (i >= f.size()) return std::nullopt;
    c.type = f[i];  // '*', '$' and 'n' land here and fit no type below
    found = c;
  }
  return found;
}

bool fits(const Conversion& c, std::uint16_t vt) {
  const std::string_view integers = "diouxX";
  switch (vt) {
    case com::VT_R8: return (c.length.empty() || c.length == "l") && std::string_view("fFeEgGaA").find(c.type) != std::string_view::npos;
    case com::VT_BSTR: return c.length.empty() && c.type == 's';
    case com::VT_INT: return c.length.empty() && (integers.find(c.type) != std::string_view::npos || c.type == 'c');
    case com::VT_I8:
      return (c.length == "ll" || c.length == "l" || c.length == "j") && integers.find(c.type) != std::string_view::npos;
    default: return false;
  }
}

template <class T>
std::string format(const std::string& f, T value) {
  const int n = std::snprintf(nullptr, 0, f.c_str(), value);
  if (n < 0) return f;
  std::string out(std::size_t(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), f.c_str(), value);
  out.resize(std::size_t(n));
  return out;
}

}  // namespace

std::u16string traceText(std::u16string_view text, const com::VARIANT& value) {
  const std::string f = com::utf8FromUtf16(text);
  const auto conversion = soleConversion(f);
  if (!conversion || !fits(*conversion, value.vt) || f.find('\0') != std::string::npos) return std::u16string(text);
  std::string out;
  switch (value.vt) {
    case com::VT_R8: out = format(f, value.dblVal); break;
    case com::VT_BSTR: out = format(f, com::utf8FromBstr(value.bstrVal).c_str()); break;
    case com::VT_INT: out = format(f, int(value.intVal)); break;
    default:
      if (conversion->length == "l") out = format(f, static_cast<long>(value.llVal));
      else if (conversion->length == "j") out = format(f, static_cast<std::intmax_t>(value.llVal));
      else out = format(f, static_cast<long long>(value.llVal));
      break;
  }
  return com::utf16FromUtf8(out);
}

}  // namespace zpr::msghandlerwrapper
