// Functions of the interface that this library does not support: each takes and releases
// the API lock, so that it orders with the others, and returns 2.
#include "Handles.h"

namespace {
int unsupported() {
  std::lock_guard lock(vthim::apiLock());
  return VtNHIM::NotSupported;
}
}  // namespace

int VtHIM_createEventServerHandle(VtCErrorListPool&, ...) { return unsupported(); }
int VtHIM_deleteEventServerHandle(VtCErrorListPool&, ...) { return unsupported(); }
int VtHIM_getDeviceStatus(VtCErrorListPool&, ...) { return unsupported(); }
int VtHIM_getEventClientStatus(VtCErrorListPool&, ...) { return unsupported(); }
int VtHIM_getEventServerStatus(VtCErrorListPool&, ...) { return unsupported(); }
int VtHIM_listConnectionTypes(VtCErrorListPool&, ...) { return unsupported(); }
int VtHIM_listHosts(VtCErrorListPool&, ...) { return unsupported(); }
int VtHIM_registerEvent(VtCErrorListPool&, ...) { return unsupported(); }
int VtHIM_sendEventServer(VtCErrorListPool&, ...) { return unsupported(); }
int VtHIM_unregisterEvent(VtCErrorListPool&, ...) { return unsupported(); }
