// zprmatroot <root>: registers <root> as the MAT-file library installation the data
// streaming server loads (HKLM\SOFTWARE\MathWorks\MATLAB\R2010a, value MATLABROOT).
#include <cstdio>
#include <filesystem>
#include <string>

#include <zpr/win32/registry.hpp>

// Checks its one argument, completes it with a slash and stores it in the registry, returning 2
// for wrong usage, 1 for a missing directory or failed write, and 0 on success.
int main(int argc, char** argv) {
  if (argc != 2 || !*argv[1]) {
    std::fprintf(stderr, "usage: zprmatroot <root>   (the directory holding bin/win32/libmat.so)\n");
    return 2;
  }
  std::string root = argv[1];
  if (!std::filesystem::is_directory(root)) {
    std::fprintf(stderr, "zprmatroot: %s is not a directory\n", root.c_str());
    return 1;
  }
  // back() needs a non-empty string, which the argument check ensures. "/opt/m" is stored as
  // "/opt/m/".
  if (root.back() != '/') root += '/';
  const zpr::win32::LONG rc = zpr::win32::regWriteString(zpr::win32::HKEY_LOCAL_MACHINE, "SOFTWARE\\MathWorks\\MATLAB\\R2010a",
                                             "MATLABROOT", root);
  if (rc != zpr::win32::ERROR_SUCCESS) {
    std::fprintf(stderr, "zprmatroot: the registry refused the value (%ld)\n", static_cast<long>(rc));
    return 1;
  }
  return 0;
}
