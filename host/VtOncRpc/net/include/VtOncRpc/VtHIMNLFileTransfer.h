// File transfer to boards: put, get, delete and list files and make and remove directories
// on a board's file server. A file-transfer handle names one board; every operation opens an
// FTP connection of its own (open, log in, act, close). All operations of a process are
// serialized by one lock, whose wait is bounded (5000 ms by default).
//
// Failures are recorded into the caller's pool with the codes below, under the operation's
// name; results are 0 or a byte count on success, else negative.
#pragma once

#include <cstdint>
#include <string>

#include "VtNetApi.h"

class VtCErrorListPool;

namespace VtNHIMNLFileTransfer {

enum Code : std::uint32_t {
  InvalidHandle = 0x13500000,
  CommandTimeout = 0x13500001,  // the file-transfer lock was not free in time
  StepFailed = 0x13500002,      // parameters: the step's name, its result ("%s%i")
  DiskFull = 0x13500003,
};

// Settings of the boards' file server, one set for all handles. The login goes to the board
// as plain text, as its FTP server requires; it is never written to any report.
//
// Initial values: user "zpr", password "qvz", port 21, unless the environment gives
// ZPR_BOARD_FTP_USER, ZPR_BOARD_FTP_PASSWORD or ZPR_BOARD_FTP_PORT when they are first
// needed. Handles take the login and the port when they are created.
struct Settings {
  std::string userName = "zpr";
  std::string password = "qvz";
  std::uint16_t port = 21;
  int lockWaitMs = 5000;  // for the process-wide file-transfer lock
  int replyMs = 5000;     // for one reply line of the server
  int connectMs = 5000;   // for the control and data connections
  int dataMs = 10000;     // for silence on a data connection
};

}  // namespace VtNHIMNLFileTransfer

using VtHIMNLProgressCallback = void (*)(int bytesSoFar, int user);

VTNET_API VtNHIMNLFileTransfer::Settings VtHIMNL_getFileTransferSettings();
VTNET_API void VtHIMNL_setFileTransferSettings(const VtNHIMNLFileTransfer::Settings& settings);

// boardAddress: the board's dotted IPv4 address (a host name also reaches the board, but
// has no alive counter).
VTNET_API std::int32_t VtHIMNL_createFTClientHandle(VtCErrorListPool& pool, const char* boardAddress, void** handle);
VTNET_API std::int32_t VtHIMNL_deleteFTClientHandle(VtCErrorListPool& pool, void* handle);
// Copies localDirectory/fileName to remoteDirectory/remoteName (fileName when null); the
// byte count.
VTNET_API std::int32_t VtHIMNL_putFile(VtCErrorListPool& pool, std::uint32_t reserved, void* handle,
                                       const char* localDirectory, const char* fileName, const char* remoteDirectory,
                                       const char* remoteName, VtHIMNLProgressCallback progress, int user);
// Copies remoteDirectory/fileName to localDirectory/localName (fileName when null); the byte
// count. An existing local file is replaced only by a complete copy.
VTNET_API std::int32_t VtHIMNL_getFile(VtCErrorListPool& pool, std::uint32_t reserved, void* handle,
                                       const char* remoteDirectory, const char* fileName, const char* localDirectory,
                                       const char* localName, VtHIMNLProgressCallback progress, int user);
VTNET_API std::int32_t VtHIMNL_deleteFile(VtCErrorListPool& pool, std::uint32_t reserved, void* handle,
                                          const char* remoteDirectory, const char* name);
VTNET_API std::int32_t VtHIMNL_makeDir(VtCErrorListPool& pool, std::uint32_t reserved, void* handle,
                                       const char* remoteDirectory, const char* name);
VTNET_API std::int32_t VtHIMNL_removeDir(VtCErrorListPool& pool, std::uint32_t reserved, void* handle,
                                         const char* remoteDirectory, const char* name);
// The listing of path, one line "%X|%10u|%s|%d-%02d-%02d|%s\n" per entry (type, size, group,
// date, name) with a terminating zero; *size is the buffer's size on entry and the board's
// raw listing length after success.
VTNET_API std::int32_t VtHIMNL_listDir(VtCErrorListPool& pool, std::uint32_t reserved, void* handle, const char* path,
                                       char* out, std::uint32_t* size);
