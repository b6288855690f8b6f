// Users of the networking library's time-stamp service in this process: one per device
// handle that exists. The first attaches the shared time stamps, the last detaches them.
#pragma once

class VtCErrorListPool;

namespace vthim {
// 0, or the attach's failure (-1).
int acquireTimeStampUser(VtCErrorListPool& errors);
void releaseTimeStampUser();
}  // namespace vthim
