// Stand-in of the platform manager.
//   -p          prints the platform lines of $ZPR_PLATFORMS (one platform a line: "P$;$B1$;$B2",
//               as the file holds them, CR LF kept); no file: nothing.
//   -d <path>   prints the stamp of the application file as a board running it reports it
//               (zpr::applicationStamp); a file that cannot be examined exits 2.
// For tests: $ZPR_PLATFORMMANAGER_EXIT sets the exit code after the output, and
// $ZPR_PLATFORMMANAGER_LOG gets one line per run with the arguments separated by a tab.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "zpr/board_directory.hpp"

namespace {

void logArguments(int argc, char** argv) {
  const char* log = std::getenv("ZPR_PLATFORMMANAGER_LOG");
  if (!log || !*log) return;
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "\t" : "") + std::string(argv[i]);
  line += '\n';
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

int exitCode(int code) {
  const char* forced = std::getenv("ZPR_PLATFORMMANAGER_EXIT");
  return forced && *forced ? std::atoi(forced) : code;
}

}  // namespace

int main(int argc, char** argv) {
  logArguments(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "-p" && argc == 2) {
    if (const char* file = std::getenv("ZPR_PLATFORMS"); file && *file) {
      std::ifstream in(file, std::ios::binary);
      std::cout << std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::cout.flush();
    return exitCode(0);
  }
  if (mode == "-d" && argc == 3) {
    const std::string stamp = zpr::applicationStamp(argv[2]);
    if (stamp.empty()) {
      std::cout << "Cannot read the file '" << argv[2] << "'." << std::flush;
      return exitCode(2);
    }
    std::cout << stamp << std::flush;
    return exitCode(0);
  }
  std::cout << "usage: platformmanager -p | -d <application file>\n" << std::flush;
  return exitCode(1);
}
