// On Linux the socket layer needs no start; what a host program does need is that a
// connection reset by the board ends a call with an error instead of SIGPIPE (libtirpc's
// stream transports write with write()). Starting the layer sees to that.
#include <csignal>
#include <ctime>
#include <mutex>

#include <unistd.h>

#include "Internal.h"

namespace vtrpc {
namespace {

std::mutex layerMutex;
int layerStarts = 0;
bool sigpipeIgnoredByUs = false;
std::mutex userMutex;
int userCount = 0;  // rpc_nt_init calls not yet matched by rpc_nt_exit

}  // namespace

int socketLayerStart() {
  std::lock_guard lock(layerMutex);
  if (layerStarts++ == 0) {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) != 0) {
      --layerStarts;
      return -1;
    }
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        --layerStarts;
        return -1;
      }
      sigpipeIgnoredByUs = true;
    }
  }
  return 0;
}

int socketLayerStop() {
  std::lock_guard lock(layerMutex);
  if (layerStarts == 0) return -1;
  if (--layerStarts == 0 && sigpipeIgnoredByUs) {
    sigpipeIgnoredByUs = false;
    struct sigaction current {};
    // Put the default back only when nobody changed the disposition since.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_IGN) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      return ::sigaction(SIGPIPE, &dfl, nullptr) == 0 ? 0 : -1;
    }
  }
  return 0;
}

std::uint32_t makeXid() {
  return static_cast<std::uint32_t>(::getpid()) ^ static_cast<std::uint32_t>(std::time(nullptr));
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

}  // namespace vtrpc

extern "C" {

VTRPC_API int rpc_nt_init(void) {
  std::lock_guard lock(vtrpc::userMutex);
  if (vtrpc::userCount++ == 0 && vtrpc::socketLayerStart() != 0) {
    vtrpc::userCount = 0;
    vtrpc::report("WSAStartup failed\n");
    return -1;
  }
  return 0;
}

VTRPC_API int rpc_nt_exit(void) {
  std::lock_guard lock(vtrpc::userMutex);
  if (vtrpc::userCount == 0) return 0;
  if (--vtrpc::userCount == 0) return vtrpc::socketLayerStop();
  return 0;
}
}
