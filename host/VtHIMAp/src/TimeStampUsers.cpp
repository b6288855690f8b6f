// Time-stamp users (see TimeStampUsers.h). Counted for made device handles and given back by
// valid deletes only, so that a failed create or a repeated delete cannot detach the time
// stamps under the handles that still exist.
#include "TimeStampUsers.h"

#include <cstdint>
#include <mutex>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtOncRpc/VtETS.h"

namespace vthim {
namespace {
std::mutex gMutex;
std::uint32_t gUsers = 0;
}  // namespace

int acquireTimeStampUser(VtCErrorListPool& errors) {
  std::lock_guard lock(gMutex);
  if (gUsers == 0 && VTETS_initAP(errors) != 0) return -1;
  ++gUsers;
  return 0;
}

void releaseTimeStampUser() {
  std::lock_guard lock(gMutex);
  if (gUsers == 0 || --gUsers > 0) return;
  VtCErrorListPool scratch(1, 4, 4, 300, 0);
  VTETS_deinitAP(scratch);
}

}  // namespace vthim
