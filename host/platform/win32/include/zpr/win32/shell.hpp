// The shell's "open" and a headless message box.
//
// ShellExecute "open" runs the opener named by ZPR_SHELL_OPENER, else xdg-open, with the file
// as its one argument (an argument vector, never a command line), in the given directory or
// the current one. It does not wait for the opener; a thread reaps it. MessageBox shows
// nothing: it writes "MessageBox <caption>: <text>" to the debugger output and answers IDOK.
#pragma once

#include <cstdint>

namespace zpr::win32 {

using HINSTANCE = std::intptr_t;
constexpr int SW_SHOW = 5;
// Results of ShellExecute: more than 32 is success.
constexpr HINSTANCE SE_ERR_FNF = 2, SE_ERR_ACCESSDENIED = 5, SE_ERR_NOASSOC = 31, SE_OPENED = 42;

HINSTANCE ShellExecute(void* window, const char* verb, const char* file, const char* parameters,
                       const char* directory, int show);

constexpr unsigned MB_OK = 0x0, MB_ICONERROR = 0x10;
constexpr int IDOK = 1;
int MessageBox(void* window, const char* text, const char* caption, unsigned type);

}  // namespace zpr::win32
