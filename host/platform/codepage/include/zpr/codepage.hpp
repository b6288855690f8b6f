// Numbered code pages on top of iconv. Wide text is the platform's wchar_t (UTF-32 here).
// Conversions are strict: a byte sequence that is not valid in the page, or a character the
// page cannot hold, fails with EILSEQ; nothing is replaced by '?'.
#pragma once

#include <string>
#include <string_view>

namespace zpr::codepage {

inline constexpr unsigned kUtf16 = 1200;
inline constexpr unsigned kUtf7 = 65000;
inline constexpr unsigned kUtf8 = 65001;

// Environment variable that sets the process's ANSI code page (default 1252).
inline constexpr const char* kAnsiCodePageVariable = "ZPR_ANSI_CODEPAGE";

// The process's ANSI code page, read once from the environment.
unsigned ansi_code_page();
// The calling thread's ANSI code page; threads follow the process setting.
unsigned thread_code_page();

// iconv's name for a code page, or nullptr when the page is not known.
const char* iconv_name(unsigned code_page);

// Both return 0 or an errno value: EINVAL for an unknown code page, EILSEQ for text that does
// not convert, ENOMEM. `out` is replaced only on success.
int to_wide(unsigned code_page, std::string_view in, std::wstring& out);
int from_wide(unsigned code_page, std::wstring_view in, std::string& out);

}  // namespace zpr::codepage
