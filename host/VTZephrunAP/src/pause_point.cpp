#include "VTZephrunAP/pause_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

void vtzpr_pause_point(const char* step) {
  static const char* const wanted = std::getenv(VTZPR_PAUSE_ENV);
  static std::atomic<bool> passed{false};
  if (!wanted || !step || std::strcmp(wanted, step) != 0 || passed.exchange(true)) return;
  // The signals a test sends once it has read the line stay pending until the wait begins.
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &before);
  const std::string line = std::string("pause point ") + step + "\n";
  // Straight to the descriptor: the test reads it while this process stands still.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::sigsuspend(&before);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
