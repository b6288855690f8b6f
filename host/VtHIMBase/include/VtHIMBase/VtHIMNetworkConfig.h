// Network settings and reset of a board without a device handle: the board is named by its
// IPv4 address (network byte order) or its hardware-address text, and the request goes out
// as a multicall of the discovery program 0x2004002. Forced requests go to 255.255.255.255
// without a key (the boards accept them so); keyed ones to `target` with the access key of
// an access-restriction handle. port 111 uses version 0x2FE45D2 on port 111, any other
// value version 0x2FE45D3 on 9923. Network parameter ids 1 to 6 are sent as they are, any
// other as -1. Each function returns 0, or -1 on any failure (a board's non-zero status
// included); the requests of a process run one at a time.
#pragma once

#include <cstdint>

#include "VtHIMBase/VtCRpcClient.h"

VTHIMBASE_API int VtHIM_FORCE_applyNetworkConfiguration(VtCErrorListPool& errors, std::uint32_t port, std::uint32_t ip);
VTHIMBASE_API int VtHIM_FORCE_applyNetworkConfigurationByMac(VtCErrorListPool& errors, std::uint32_t port,
                                                             const char* mac);
// *size must be 4 (else it is set to 4 and nothing is sent).
VTHIMBASE_API int VtHIM_FORCE_getNetworkConfigParameter(VtCErrorListPool& errors, std::uint32_t port, std::uint32_t ip,
                                                        std::uint32_t param, std::uint32_t* value, std::uint32_t* size);
VTHIMBASE_API int VtHIM_FORCE_getNetworkConfigParameterByMac(VtCErrorListPool& errors, std::uint32_t port,
                                                             const char* mac, std::uint32_t param, std::uint32_t* value,
                                                             std::uint32_t* size);
VTHIMBASE_API int VtHIM_FORCE_setNetworkConfigParameter(VtCErrorListPool& errors, std::uint32_t port, std::uint32_t ip,
                                                        std::uint32_t param, const std::uint32_t* value);
VTHIMBASE_API int VtHIM_FORCE_setNetworkConfigParameterByMac(VtCErrorListPool& errors, std::uint32_t port,
                                                             const char* mac, std::uint32_t param,
                                                             const std::uint32_t* value);

VTHIMBASE_API int VtHIM_applyNetworkConfiguration(VtCErrorListPool& errors, std::uint32_t port, std::uint32_t ip,
                                                  std::uint32_t target, void* access);
VTHIMBASE_API int VtHIM_applyNetworkConfigurationByMac(VtCErrorListPool& errors, std::uint32_t port, const char* mac,
                                                       std::uint32_t target, void* access);
VTHIMBASE_API int VtHIM_getNetworkConfigParameter(VtCErrorListPool& errors, std::uint32_t port, std::uint32_t ip,
                                                  std::uint32_t target, void* access, std::uint32_t param,
                                                  std::uint32_t* value, std::uint32_t* size);
VTHIMBASE_API int VtHIM_getNetworkConfigParameterByMac(VtCErrorListPool& errors, std::uint32_t port, const char* mac,
                                                       std::uint32_t target, void* access, std::uint32_t param,
                                                       std::uint32_t* value, std::uint32_t* size);
VTHIMBASE_API int VtHIM_setNetworkConfigParameter(VtCErrorListPool& errors, std::uint32_t port, std::uint32_t ip,
                                                  std::uint32_t target, void* access, std::uint32_t param,
                                                  const std::uint32_t* value);
VTHIMBASE_API int VtHIM_setNetworkConfigParameterByMac(VtCErrorListPool& errors, std::uint32_t port, const char* mac,
                                                       std::uint32_t target, void* access, std::uint32_t param,
                                                       const std::uint32_t* value);

// Resets the board of that address or hardware address (always version 0x2FE45D2, port 111,
// to 255.255.255.255). The form with a device handle is VtHIMAp30's.
VTHIMBASE_API int VtHIM_FORCE_resetDevice(VtCErrorListPool& errors, std::uint32_t ip, std::uint32_t mode);
VTHIMBASE_API int VtHIM_FORCE_resetDeviceByMac(VtCErrorListPool& errors, const char* mac, std::uint32_t mode);
