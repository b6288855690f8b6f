// The application manager of network boards: register, download, initialise, apply, start,
// stop and unload real-time applications, reset the real-time environment, load additional
// files, list applications and files and read or write application information. Each call
// opens its own connection to the board's system manager and closes it again; operations
// that take time wait while the board is busy, at most the time ZPR_APPLMAN_BUSY_LIMIT_S
// gives (default 120 s).
//
// Results: 0, or the negative codes of the functions below (-100 null argument, -180
// connection, -185 remote call, -200 room or size, -205 argument, ...).
#pragma once

#include <cstdint>

#include "VtErrorHandling/VtCErrorListPool.h"

#define VTAPPLMAN_API __attribute__((visibility("default")))

struct TApplManAddFileInfo {
  char firstText[1024];
  char secondText[256];
  char thirdText[1024];
  std::uint32_t fileType;  // 1 or 2
  std::uint8_t unused[1024];
};
static_assert(sizeof(TApplManAddFileInfo) == 3332);

using VtApplManProgress = void (*)(int bytesSoFar, int user);

VTAPPLMAN_API int VtApplMan_registerAppl(VtCErrorListPool& errors, void* device, void* access, std::uint32_t* appl);
VTAPPLMAN_API int VtApplMan_InitAppl(VtCErrorListPool& errors, void* device, void* access, std::uint32_t appl);
VTAPPLMAN_API int VtApplMan_InitAppl(VtCErrorListPool& errors, void* device, std::uint32_t appl);
VTAPPLMAN_API int VtApplMan_ApplyAppl(VtCErrorListPool& errors, void* device, void* access, std::uint32_t appl);
VTAPPLMAN_API int VtApplMan_ApplyAppl(VtCErrorListPool& errors, void* device, std::uint32_t appl);
VTAPPLMAN_API int VtApplMan_downloadAppl(VtCErrorListPool& errors, void* device, void* access, std::uint32_t appl,
                                         std::uint32_t flags, const char* path, VtApplManProgress progress);
VTAPPLMAN_API int VtApplMan_downloadAppl_Only(VtCErrorListPool& errors, void* device, void* access, std::uint32_t appl,
                                              std::uint32_t flags, const char* path, VtApplManProgress progress);
VTAPPLMAN_API int VtApplMan_startAppl(VtCErrorListPool& errors, void* device, void* access, std::uint32_t appl);
VTAPPLMAN_API int VtApplMan_stopAppl(VtCErrorListPool& errors, void* device, void* access, std::uint32_t appl);
VTAPPLMAN_API int VtApplMan_unloadAppl(VtCErrorListPool& errors, void* device, void* access, std::uint32_t appl);
VTAPPLMAN_API int VtApplMan_resetRealTimeEnvironment(VtCErrorListPool& errors, void* device, void* access,
                                                     std::uint32_t mode);
VTAPPLMAN_API int VtApplMan_FORCE_resetRealTimeEnvironment(VtCErrorListPool& errors, void* device, std::uint32_t mode);
VTAPPLMAN_API int VtApplMan_getApplications(VtCErrorListPool& errors, void* device, void* access,
                                            std::uint32_t selector, std::uint32_t* ids, long* count);
VTAPPLMAN_API int VtApplMan_getApplInfo(VtCErrorListPool& errors, void* device, void* access, std::uint32_t appl,
                                        std::uint32_t id, void* out, long* size);
VTAPPLMAN_API int VtApplMan_setApplParameter(VtCErrorListPool& errors, void* device, void* access, std::uint32_t appl,
                                             std::uint32_t id, const void* value, long size);
VTAPPLMAN_API int VtApplMan_loadFile(VtCErrorListPool& errors, void* device, void* access, std::uint32_t appl,
                                     const char* localPath, const char* targetName, const char* description,
                                     std::uint32_t fileType, std::uint32_t flags);
VTAPPLMAN_API int VtApplMan_getFileInfo(VtCErrorListPool& errors, void* device, void* access, std::uint32_t appl,
                                        std::uint32_t* count, TApplManAddFileInfo* files);
