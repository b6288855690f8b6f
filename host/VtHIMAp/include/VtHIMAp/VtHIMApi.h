// The host interface manager's programming interface (VtHIMAp30): find network boards,
// open a device handle for one, read and write its parameters, reserve it and reset it.
// Device handles and parameters are kept by the local device-access service; discovery and
// access control talk to the boards over ONC RPC.
//
// Every function returns one of VtNHIM::Result (0 success) and writes no error records of
// its own; errors the service or a board lists are merged into the caller's list. Handles
// are checked against the process's handle registry before use, so a stale or forged
// handle is refused, never followed.
#pragma once

#include <cstdint>

#include "VtHIMAp/VtHIMSRecords.h"

class VtCErrorListPool;

namespace VtNHIM {

enum Result : int {
  Success = 0,
  OutOfMemory = 1,
  NotSupported = 2,
  WrongHandleKind = 3,
  NullOrNotFound = 4,
  RegistryBroken = 5,
  RegistryTooLong = 6,
  FilterApplied = 7,
  WrongFilterKind = 8,
  WrongSize = 9,
  ParameterNotAllowed = 10,
  FilterNotApplied = 11,
  RpcConfiguration = 12,
  RpcConnection = 13,
  BadAddress = 14,
  Param9Before8 = 15,
  Param8NotOne = 16,
  NeedsParam9 = 17,
  Param9NotZero = 18,
  RpcNoMemory = 19,
  RemoteCallFailed = 20,
  TooManyBoards = 21,
  NoComputerName = 22,
  NoAdapterInfo = 23,
  ValueTooLong = 24,
  IndexBeyondEnd = 25,
  NotSet = 26,
  UnsupportedVersionKind = 27,
  NoReply = 28,
  FilterIncomplete = 29,
  SubKindFirst = 30,
  UnknownSubKind = 31,
  AlreadySet = 32,
  FifoFailure = 33,
  NoServiceEndpoint = 34,
  MalformedReply = 35,
  NothingFound = 36,
  RefusedByBoard = 37,
  EventNotQueued = 38,
};

enum HandleKind : std::uint32_t { KindFilter = 2, KindEventClient = 3, KindAccess = 5, KindDevice = 6 };

// Device parameters the system itself uses.
enum DeviceParameter : std::uint32_t { DevAddress = 6, DevApplicationStamp = 20, DevAppearance = 23 };

}  // namespace VtNHIM

extern "C" {
// Filled by discovery, passed to VtHIM_createDeviceHandle and sent to the service unchanged.
struct VtHIMSDeviceInfo {
  std::uint32_t boardType;  // 6260 for a board reporting 0 with the type name "VT6260"
  std::uint32_t boardId;
  std::uint32_t word8;
  char firstText[256];
  char secondText[256];
  std::uint32_t word524;
  std::uint32_t address;  // IPv4, network byte order: where the board's reply came from
  std::uint32_t word532;
  char thirdText[32];
  char typeName[16];
  std::uint8_t unused[240];
};
}
static_assert(sizeof(VtHIMSDeviceInfo) == 824);

// Devices and parameters.
VTHIM_API int VtHIM_createDeviceHandle(VtCErrorListPool& errors, void** handle, VtHIMSDeviceInfo* info);
VTHIM_API int VtHIM_deleteDeviceHandle(VtCErrorListPool& errors, void* handle);
// Id 0 on any handle: its kind (4 bytes).
VTHIM_API int VtHIM_getParam(VtCErrorListPool& errors, void* handle, std::uint32_t id, std::uint32_t index,
                             std::uint32_t* size, void* value);
VTHIM_API int VtHIM_setParam(VtCErrorListPool& errors, void* handle, std::uint32_t id, std::uint32_t size,
                             const void* value);

// Filters: kind 1 device search, kind 2 event filter. A wrong size is corrected in *size.
VTHIM_API int VtHIM_createFilter(VtCErrorListPool& errors, void** filter, std::uint32_t kind);
VTHIM_API int VtHIM_setFilterParameter(VtCErrorListPool& errors, void* filter, std::uint32_t id, std::uint32_t* size,
                                       const void* value);
VTHIM_API int VtHIM_applyFilter(VtCErrorListPool& errors, void* filter);
VTHIM_API int VtHIM_deleteFilter(VtCErrorListPool& errors, void* filter);

// Discovery through an applied kind-1 filter; *count in: room, out: boards that answered.
VTHIM_API int VtHIM_getDeviceList(VtCErrorListPool& errors, void* filter, VtHIMSDeviceInfo* list, std::uint32_t* count);
// As above, but without an address list by limited broadcast.
VTHIM_API int VtHIM_FORCE_getDeviceList(VtCErrorListPool& errors, void* filter, VtHIMSDeviceInfo* list,
                                        std::uint32_t* count);
VTHIM_API int VtHIM_aliasToIp(const char* host, std::uint32_t* address);

// Access restriction, version and board reset.
VTHIM_API int VtHIM_createAccessRestrictionHandle(VtCErrorListPool& errors, void* device, void** handle);
VTHIM_API int VtHIM_deleteAccessRestrictionHandle(VtCErrorListPool& errors, void* handle);
VTHIM_API int VtHIM_requestAccessRestrictionLevel(VtCErrorListPool& errors, void* handle, std::uint32_t application,
                                                  int level);
// *size in: the buffer's room; out: the byte size of the holders' records.
VTHIM_API int VtHIM_requestAccessRestrictionLevelEx(VtCErrorListPool& errors, void* handle, std::uint32_t application,
                                                    int level, const char* text, int* size, void* buffer);
// Id 12 the access key, 13 the application of the last granted request.
VTHIM_API int VtHIM_getAccessRestrictionInfo(VtCErrorListPool& errors, void* handle, std::uint32_t id,
                                             std::uint32_t index, std::uint32_t* size, void* value);
VTHIM_API int VtHIM_resetDevice(VtCErrorListPool& errors, void* device, void* access, std::uint32_t mode);
VTHIM_API int VtHIM_FORCE_resetDevice(VtCErrorListPool& errors, void* device, std::uint32_t mode);
// Kind 2 the local service's version, 3 this library's (3.3.4).
VTHIM_API int VtHIM_getVersion(VtCErrorListPool& errors, std::uint32_t* major, std::uint32_t* minor,
                               std::uint32_t* patch, std::uint32_t kind);

// Not supported here: each returns 2.
VTHIM_API int VtHIM_createEventServerHandle(VtCErrorListPool& errors, ...);
VTHIM_API int VtHIM_deleteEventServerHandle(VtCErrorListPool& errors, ...);
VTHIM_API int VtHIM_getDeviceStatus(VtCErrorListPool& errors, ...);
VTHIM_API int VtHIM_getEventClientStatus(VtCErrorListPool& errors, ...);
VTHIM_API int VtHIM_getEventServerStatus(VtCErrorListPool& errors, ...);
VTHIM_API int VtHIM_listConnectionTypes(VtCErrorListPool& errors, ...);
VTHIM_API int VtHIM_listHosts(VtCErrorListPool& errors, ...);
VTHIM_API int VtHIM_registerEvent(VtCErrorListPool& errors, ...);
VTHIM_API int VtHIM_sendEventServer(VtCErrorListPool& errors, ...);
VTHIM_API int VtHIM_unregisterEvent(VtCErrorListPool& errors, ...);
