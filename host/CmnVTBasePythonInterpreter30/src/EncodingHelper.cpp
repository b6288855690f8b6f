// Python encoding names and coding lines to code pages.
#include "CmnVTBasePythonInterpreter/VtCEncodingHelper.h"

#include "zpr/codepage.hpp"

#include <boost/regex.hpp>

#include <cctype>
#include <sstream>
#include <string>

namespace {

struct EncodingRow {
  unsigned codePage;
  const char* names;  // separated by single spaces, searched left to right
};

// Searched in order. The ISO 8859 pages 2, 4, 5, 6 and 7 get their own rows: the Windows pages
// once named beside them place many letters elsewhere (8859-5 against 1251 differs in 92 of the
// letters from 0xA0 up). Names with an underscore never match a normalised name; their
// underscore-free spellings stand next to them.
constexpr EncodingRow kEncodings[] = {
    {874, "cp874 iso885911"},
    {932, "932 cp932 ms932 mskanji ms_kanji"},
    {936, "936 cp936 gbk ms936"},
    {949, "949 cp949 ms949 uhc"},
    {950, "950 cp950 ms950 big5 big5tw csbig5"},
    {1200, "utf_16 utf16 u16"},
    {1250, "cp1250"},
    {1251, "cp1251 windows1251"},
    {1252, "cp1252 ascii latin1 8859 iso8859 iso88591 windows1252"},
    {1253, "cp1253"},
    {1254, "cp1254 iso88599 windows1254"},
    {1255, "cp1255 iso88598 windows1255"},
    {1256, "cp1256"},
    {1257, "cp1257"},
    {28592, "iso88592"},
    {28594, "iso88594"},
    {28595, "iso88595"},
    {28596, "iso88596"},
    {28597, "iso88597"},
    {65000, "utf_7 utf7 u7"},
    {65001, "utf_8 utf8 u8"},
};

// Boost.Regex, not std::regex: libstdc++'s automaton makes GCC 12 warn inside the library
// (maybe-uninitialized) in the optimised sanitizer build.
const boost::wregex& CodingLine() {
  static const boost::wregex expression(L"coding[:=]\\s*([-\\w.]+)");
  return expression;
}

// Compiled when the library loads.
[[maybe_unused]] const boost::wregex& g_codingLine = CodingLine();

}  // namespace

unsigned VtCEncodingHelper::GetEncodingFromEncodingString(const char* name, unsigned defaultCodePage) {
  if (name == nullptr || *name == '\0') { return defaultCodePage; }
  std::string normal;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '-' && *p != '_') {
      normal += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
  }
  for (const EncodingRow& row : kEncodings) {
    std::istringstream names(row.names);
    for (std::string candidate; names >> candidate;) {
      if (candidate == normal) { return row.codePage; }
    }
  }
  return defaultCodePage;
}

unsigned VtCEncodingHelper::GetEncodingFromCodingLine(const wchar_t* line, unsigned defaultCodePage) {
  if (line == nullptr) { return defaultCodePage; }
  boost::wcmatch match;
  if (!boost::regex_search(line, match, CodingLine())) { return defaultCodePage; }
  std::string name;
  if (zpr::codepage::from_wide(zpr::codepage::thread_code_page(), match[1].str(), name) != 0) {
    return defaultCodePage;
  }
  return GetEncodingFromEncodingString(name.c_str(), defaultCodePage);
}
