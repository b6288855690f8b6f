// FIFOs and file transfers to network boards in terms of device handles: the create
// functions look up the board's address (device parameter 6) and hand it to the network
// layer; all others pass their arguments through and return the layer's result.
//
// A device whose address cannot be read is refused (-1, error 0x12100807) rather than
// reaching the local host in its place.
#pragma once

#include <cstdint>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtOncRpc/VtHIMNLFifo.h"
#include "VtOncRpc/VtHIMNLFileTransfer.h"

// Default visibility keeps these functions exported even when the library is built with hidden
// symbols. They have no extern "C", so a changed parameter type changes the exported symbol and
// callers have to be rebuilt.
#define VTHIMBASE_FWD_API __attribute__((visibility("default")))

// The value of ignored goes nowhere: the network layer gets a 0 in its place. If the address
// cannot be read, the function returns before the layer is called and *handle keeps what the
// caller put there.
VTHIMBASE_FWD_API std::int32_t VtHIM_createFiFoClientHandle(VtCErrorListPool& errors, void* deviceHandle,
                                                            std::uint32_t ignored, VtHIMNLFifoAddress address,
                                                            void** handle);
// The end accepts only the board as its peer.
VTHIMBASE_FWD_API std::int32_t VtHIM_createFiFoServerHandle(VtCErrorListPool& errors, void* deviceHandle,
                                                            std::uint32_t ignored, std::uint32_t kind, void** handle);
// Needs no device handle, because the board's address is looked up only while creating. Here too
// ignored is replaced by 0.
VTHIMBASE_FWD_API std::int32_t VtHIM_deleteFiFoClientHandle(VtCErrorListPool& errors, std::uint32_t ignored,
                                                            void* handle);
VTHIMBASE_FWD_API std::int32_t VtHIM_deleteFiFoServerHandle(VtCErrorListPool& errors, std::uint32_t ignored,
                                                            void* handle);
// Unlike ignored above, reserved is handed to the network layer unchanged, here and in the FIFO
// calls that follow.
VTHIMBASE_FWD_API std::int32_t VtHIM_setFiFoParameter(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                                      std::uint32_t id, const void* value, std::uint32_t size);
// size is a pointer here, while the setter takes it by value. It goes on unexamined, so what it
// must hold before the call is the network layer's rule.
VTHIMBASE_FWD_API std::int32_t VtHIM_getFiFoParameter(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                                      std::uint32_t id, void* value, std::uint32_t* size);
VTHIMBASE_FWD_API std::int32_t VtHIM_applyFifoConfiguration(VtCErrorListPool& errors, std::uint32_t reserved,
                                                            void* handle);
// Nothing at this level sets *sent, not even on failure; what it holds afterwards is up to the
// network layer.
VTHIMBASE_FWD_API std::int32_t VtHIM_sendToFiFo(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                                const std::uint8_t* data, std::uint32_t length, std::uint32_t* sent);
// Takes the same arguments as VtHIM_sendToFiFo but ends in a different network-layer function, so
// swapping the two names compiles and changes the behaviour.
VTHIMBASE_FWD_API std::int32_t VtHIM_sendToFiFoNC(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                                  const std::uint8_t* data, std::uint32_t length, std::uint32_t* sent);
VTHIMBASE_FWD_API std::int32_t VtHIM_recvFromFiFo(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                                  std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received);
// timeLimit in microseconds, as the network layer takes it (0xFFFFFFFF: no limit).
VTHIMBASE_FWD_API std::int32_t VtHIM_recvFromFiFoTimeout(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                                         std::uint8_t* buffer, std::uint32_t size,
                                                         std::uint32_t* received, std::uint32_t timeLimit);
// Takes the address of a pointer where the other receive calls take a buffer and its size, so the
// caller supplies no storage and states no limit.
VTHIMBASE_FWD_API std::int32_t VtHIM_recvFromFiFoNC(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                                    std::uint8_t** message, std::uint32_t* received);
// Names neither a message nor a length: the handle alone tells the network layer what is
// acknowledged.
VTHIMBASE_FWD_API std::int32_t VtHIM_ackRecvBuffer(VtCErrorListPool& errors, std::uint32_t reserved, void* handle);
VTHIMBASE_FWD_API std::int32_t VtHIM_clearFiFo(VtCErrorListPool& errors, std::uint32_t reserved, void* handle);
// user is handed on together with callback and is neither copied nor freed at this level, so what
// it points to stays the caller's to manage.
VTHIMBASE_FWD_API std::int32_t VtCnHIM_notifyFiFoRecv(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                                      std::uint32_t timeLimit, VtHIMNLNotifyCallback callback,
                                                      void* user);

// Looks the address up as the FIFO create functions do. The resulting handle is for the file
// functions below, not for the FIFO ones; both are void*, so the compiler cannot tell them apart.
VTHIMBASE_FWD_API std::int32_t VtHIM_createFTClientHandle(VtCErrorListPool& errors, void* deviceHandle, void** handle);
VTHIMBASE_FWD_API std::int32_t VtHIM_deleteFTClientHandle(VtCErrorListPool& errors, void* handle);
// The local side comes first, then the remote one. user is an int here, so a 64-bit pointer does
// not fit through it.
VTHIMBASE_FWD_API std::int32_t VtHIM_putFile(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                             const char* localDirectory, const char* fileName,
                                             const char* remoteDirectory, const char* remoteName,
                                             VtHIMNLProgressCallback progress, int user);
// The directory pairs are swapped against VtHIM_putFile: the source comes first in both, which
// here is the remote side. All four are const char*, so a mix-up compiles.
VTHIMBASE_FWD_API std::int32_t VtHIM_getFile(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                             const char* remoteDirectory, const char* fileName,
                                             const char* localDirectory, const char* localName,
                                             VtHIMNLProgressCallback progress, int user);
VTHIMBASE_FWD_API std::int32_t VtHIM_deleteFile(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                                const char* remoteDirectory, const char* name);
VTHIMBASE_FWD_API std::int32_t VtHIM_makeDir(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                             const char* remoteDirectory, const char* name);
VTHIMBASE_FWD_API std::int32_t VtHIM_removeDir(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                               const char* remoteDirectory, const char* name);
// Takes one path where the other directory calls take a directory and a name.
VTHIMBASE_FWD_API std::int32_t VtHIM_listDir(VtCErrorListPool& errors, std::uint32_t reserved, void* handle,
                                             const char* path, char* out, std::uint32_t* size);
