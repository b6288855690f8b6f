// A host program that initialises the flight-recorder access and ends without Terminate:
// the access is torn down with the program's statics, and everything it still uses at that
// point must outlive it (a sanitizer build reports any use after free and fails the run).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ProcessorBoardAccessHelper/VTCFlightRecorderAccess.hpp"
#include "vtp32/vtp32.h"

namespace fs = std::filesystem;

namespace {

fs::path dir;

void removeDir() {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main() {
  dir = fs::temp_directory_path() / ("pbah_exit_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Registered before the access exists, so that it runs after the access is gone.
  std::atexit(removeDir);
  fs::copy_file(PBAH_RECORDING_LIBRARY, dir / VTP32_LIBRARY_BUS, fs::copy_options::overwrite_existing);
  ::setenv(VTP32_PATH_ENV, dir.c_str(), 1);
  if (const std::int32_t s = VTCFlightRecorderAccess::Initialize(L"exittest", L""); s != 0) {
    std::fprintf(stderr, "Initialize: %d\n", s);
    return 1;
  }
  return 0;
}
