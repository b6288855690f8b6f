// Stand-in of the installation manager that takes fault reports: it records its argument
// vector, one line per call (arguments separated by a tab), in $ZPR_DEPLOYKEEPER_LOG.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* log = std::getenv("ZPR_DEPLOYKEEPER_LOG");
  if (!log || !*log) return 0;
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "\t" : "") + std::string(argv[i]);
  line += '\n';
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  ::close(fd);
  return ok ? 0 : 1;
}
