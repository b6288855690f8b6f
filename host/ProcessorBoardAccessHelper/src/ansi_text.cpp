/*
 * Converts between wide text and bytes in the process's ANSI code page. Both directions first try
 * the whole text in one call and, if that fails, go one unit at a time so that only what fails
 * becomes '?'. File names take a separate path as UTF-8 and are refused instead of altered.
 */
#include "ansi_text.hpp"

#include <cstdint>
#include <cstring>

#include "zpr/codepage.hpp"

namespace pbah {

void toAnsi(std::wstring_view text, std::size_t chars, char* buf, std::size_t size) {
  if (size == 0) return;
  text = text.substr(0, chars);
  const unsigned page = zpr::codepage::ansi_code_page();
  std::string out;
  if (zpr::codepage::from_wide(page, text, out) != 0) {
    out.clear();
    for (wchar_t c : text) {
      std::string one;
      out += zpr::codepage::from_wide(page, std::wstring_view(&c, 1), one) == 0 ? one : std::string("?");
    }
  }
  const std::size_t n = std::min(out.size(), size - 1);
  // The whole tail is cleared, which also terminates the text: "AB" in a buffer of 5 is followed
  // by three zero bytes.
  std::memcpy(buf, out.data(), n);
  std::memset(buf + n, 0, size - n);
}

std::string toAnsi(std::wstring_view text) {
  // Room for four bytes a character and the terminator; strlen then drops the unused tail.
  std::string out(text.size() * 4 + 1, '\0');
  toAnsi(text, text.size(), out.data(), out.size());
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool fileName(std::wstring_view name, std::string& out) {
  for (const wchar_t c : name) {
    const auto u = static_cast<std::uint32_t>(c);
    if (u == 0 || (u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) return false;
  }
  if (name.empty()) return false;
  return zpr::codepage::from_wide(zpr::codepage::kUtf8, name, out) == 0;
}

std::wstring fromAnsi(const char* buf, std::size_t size) {
  const std::string_view bytes(buf, strnlen(buf, size));
  const unsigned page = zpr::codepage::ansi_code_page();
  std::wstring out;
  if (zpr::codepage::to_wide(page, bytes, out) == 0) return out;
  out.clear();
  for (char c : bytes) {
    std::wstring one;
    out += zpr::codepage::to_wide(page, std::string_view(&c, 1), one) == 0 ? one : std::wstring(L"?");
  }
  return out;
}

}  // namespace pbah
