// Wide text to the library's fixed ANSI buffers and back, in the process's ANSI code page.
// A character the page cannot hold becomes '?', as the platform's own conversion does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pbah {

// The first `chars` characters of `text` into buf[size], NUL-terminated, cut to fit.
void toAnsi(std::wstring_view text, std::size_t chars, char* buf, std::size_t size);
// buf[size] up to its first NUL, never beyond its size.
std::wstring fromAnsi(const char* buf, std::size_t size);
// The whole text.
std::string toAnsi(std::wstring_view text);
// A file name as the file system takes it: UTF-8, whatever the ANSI code page. False for a
// name that cannot be represented (no code point, a NUL inside), which is refused rather
// than opened under another name.
bool fileName(std::wstring_view name, std::string& out);

}  // namespace pbah
