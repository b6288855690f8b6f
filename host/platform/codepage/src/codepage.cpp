// Code pages over iconv. One converter per thread, page and direction is kept open: opening
// one costs far more than a short conversion.
#include "zpr/codepage.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

namespace zpr::codepage {
namespace {

struct Page {
  unsigned number;
  const char* name;
};

constexpr Page kPages[] = {
    {874, "CP874"},        {932, "CP932"},        {936, "CP936"},         {949, "CP949"},        {950, "CP950"},
    {1200, "UTF-16LE"},    {1201, "UTF-16BE"},    {1250, "CP1250"},       {1251, "CP1251"},      {1252, "CP1252"},
    {1253, "CP1253"},      {1254, "CP1254"},      {1255, "CP1255"},       {1256, "CP1256"},      {1257, "CP1257"},
    {1258, "CP1258"},      {20127, "ASCII"},      {20866, "KOI8-R"},      {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"}, {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"}, {28605, "ISO-8859-15"}, {65000, "UTF-7"},      {65001, "UTF-8"},
};

constexpr unsigned kDefaultAnsi = 1252;

struct IconvClose {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};
using Converter = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvClose>;

// Returns an open converter (reset to its initial state) or nullptr with errno set.
iconv_t converter(unsigned code_page, bool to_wide_side) {
  thread_local std::map<std::pair<unsigned, bool>, Converter> open;
  auto key = std::make_pair(code_page, to_wide_side);
  if (auto it = open.find(key); it != open.end()) {
    iconv(it->second.get(), nullptr, nullptr, nullptr, nullptr);
    return it->second.get();
  }
  const char* name = iconv_name(code_page);
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  iconv_t cd = to_wide_side ? iconv_open("WCHAR_T", name) : iconv_open(name, "WCHAR_T");
  if (cd == reinterpret_cast<iconv_t>(-1)) { return nullptr; }
  open.emplace(key, Converter(cd));
  return cd;
}

// Runs one whole conversion, growing the output until it fits.
int run(iconv_t cd, const char* in, size_t in_len, std::string& out) {
  out.assign(in_len * 4 + 16, '\0');
  char* src = const_cast<char*>(in);
  size_t left = in_len;
  size_t used = 0;
  for (;;) {
    char* dst = out.data() + used;
    size_t room = out.size() - used;
    // A final call with no input flushes a stateful encoding (UTF-7, UTF-16's mark).
    size_t rc = left != 0 ? iconv(cd, &src, &left, &dst, &room) : iconv(cd, nullptr, nullptr, &dst, &room);
    used = out.size() - room;
    if (rc != static_cast<size_t>(-1)) {
      if (left == 0 && src != nullptr) {
        src = nullptr;  // input done; flush next round
        continue;
      }
      break;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // An incomplete sequence at the end is as invalid as a wrong one.
    return errno == EINVAL ? EILSEQ : errno;
  }
  out.resize(used);
  return 0;
}

}  // namespace

unsigned ansi_code_page() {
  static const unsigned page = [] {
    const char* text = std::getenv(kAnsiCodePageVariable);
    if (text == nullptr || *text == '\0') { return kDefaultAnsi; }
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || iconv_name(static_cast<unsigned>(value)) == nullptr) { return kDefaultAnsi; }
    return static_cast<unsigned>(value);
  }();
  return page;
}

unsigned thread_code_page() { return ansi_code_page(); }

const char* iconv_name(unsigned code_page) {
  for (const Page& page : kPages) {
    if (page.number == code_page) { return page.name; }
  }
  return nullptr;
}

int to_wide(unsigned code_page, std::string_view in, std::wstring& out) {
  iconv_t cd = converter(code_page, true);
  if (cd == nullptr) { return errno; }
  std::string bytes;
  if (int rc = run(cd, in.data(), in.size(), bytes); rc != 0) { return rc; }
  out.assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  return 0;
}

int from_wide(unsigned code_page, std::wstring_view in, std::string& out) {
  iconv_t cd = converter(code_page, false);
  if (cd == nullptr) { return errno; }
  std::string bytes;
  if (int rc = run(cd, reinterpret_cast<const char*>(in.data()), in.size() * sizeof(wchar_t), bytes); rc != 0) {
    return rc;
  }
  out = std::move(bytes);
  return 0;
}

}  // namespace zpr::codepage
