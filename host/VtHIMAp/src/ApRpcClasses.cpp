// VtHIMAp30's variant of the RPC classes and program clients (see VtHIMApRpc.h).
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "VtErrorHandling/VtCErrorManager.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"
#include "VtHIMAp/VtHIMApRpc.h"

namespace VtNHIMAp {
#define VTHIM_RPC_VARIANT_AP 1
#include "VtHIMAp/detail/RpcClassesImpl.inc"
#include "VtHIMAp/detail/ProgClientsImpl.inc"
#undef VTHIM_RPC_VARIANT_AP
}  // namespace VtNHIMAp
