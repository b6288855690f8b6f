// VtHIMBase30's RPC client classes: the shared implementation with the board's address
// taken from the device handle.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "VtErrorHandling/VtCErrorManager.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"
#include "VtHIMAp/VtHIMApi.h"
#include "VtHIMBase/VtCRpcClient.h"
#include "VtOncRpc/VtHIMNLAliveCounter.h"

namespace {

// Device parameter 6: the board's IPv4 address in network byte order.
bool deviceAddress(VtCErrorListPool& errors, void* deviceHandle, std::uint32_t* address) {
  std::uint32_t size = sizeof *address;
  return VtHIM_getParam(errors, deviceHandle, 6, 0, &size, address) == 0 && *address != 0;
}

}  // namespace

#define VTHIM_RPC_VARIANT_AP 0
#include "VtHIMAp/detail/RpcClassesImpl.inc"
#include "VtHIMAp/detail/ProgClientsImpl.inc"
#undef VTHIM_RPC_VARIANT_AP
