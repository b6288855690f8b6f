// VtHIMAp30's own variant of the RPC client classes and of the host-interface programs'
// clients: bound to the board's address text (no device lookup, no alive counter), with a
// parameter 13, the number of call attempts (1 or 2): a failed call reconnects and repeats
// once when it is 2. Namespace VtNHIMAp keeps them apart from VtHIMBase30's classes.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtHIMAp/VtHIMSRecords.h"
#include "VtOncRpc/VtOncRpc.h"

namespace VtNHIMAp {
#define VTHIM_RPC_VARIANT_AP 1
#define VTHIM_RPC_API VTHIM_API
#include "VtHIMAp/detail/RpcClasses.inc"
#include "VtHIMAp/detail/ProgClients.inc"
#undef VTHIM_RPC_API
#undef VTHIM_RPC_VARIANT_AP
}  // namespace VtNHIMAp
