// Another host process on the engine's pipes: takes the named call mutex and keeps it until
// told "release", or ends without releasing it ("crash", or its input closing).
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "VtErrorHandling/VtNRtosAbstraction.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* mutex = nullptr;
  if (VtNRtosAbstraction::initMutex(&mutex, argv[1]) != 0) return 3;
  if (VtNRtosAbstraction::lockMutex(&mutex, -1) != 0) return 4;
  std::puts("held");
  std::fflush(stdout);
  char line[32] = {};
  if (!std::fgets(line, sizeof line, stdin) || std::strncmp(line, "release", 7) != 0) _exit(9);
  VtNRtosAbstraction::unlockMutex(&mutex);
  VtNRtosAbstraction::deleteMutex(&mutex);
  return 0;
}
