// --help and --version, as every command-line tool of the tree answers them: --help anywhere
// before a "--", --version as the only argument (zprmpopt has a --version option of its
// own); the usage or the version goes to standard output and the tool ends with status 0.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#ifndef ZPR_VERSION_TEXT
#define ZPR_VERSION_TEXT "unknown"
#endif

namespace zpr::tool {

// Runs a usage printer that writes to standard error with standard error on standard output.
template <typename Print>
void onStandardOutput(Print print) {
  std::fflush(stdout);
  const int saved = ::dup(2);
  ::dup2(1, 2);
  print();
  std::cerr.flush();
  std::fflush(stderr);
  if (saved >= 0) ::dup2(saved, 2), ::close(saved);
}

// 0 when --help or --version was answered, -1 when neither was asked for.
template <typename Help>
int helpOrVersion(int argc, char** argv, const char* name, Help help) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0) return help(), std::fflush(stdout), 0;
    if (argc == 2 && std::strcmp(argv[i], "--version") == 0) return std::printf("%s %s\n", name, ZPR_VERSION_TEXT), 0;
  }
  return -1;
}

}  // namespace zpr::tool
