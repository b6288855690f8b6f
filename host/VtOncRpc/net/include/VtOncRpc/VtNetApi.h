// Export control of the host networking part of VtOncRpc30: the socket FIFO, the
// host-interface FIFO layer, alive counters and file transfer to boards. Only what carries
// VTNET_API is reachable from other libraries.
#pragma once

#define VTNET_API __attribute__((visibility("default")))
