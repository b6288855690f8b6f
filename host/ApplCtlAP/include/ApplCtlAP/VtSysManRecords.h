// Records of the boards' system-manager ONC program 0x2004006 version 2 (TCP) and their XDR
// routines: registering, loading, starting, stopping and unloading real-time applications,
// their information and parameters, additional files and the real-time environment's reset.
//
// Everything a board announces is bounded: longer texts, value arrays, file lists or error
// lists make the decode, and with it the call, fail. Decoded strings and arrays are malloc'ed
// by XDR and released by running the same routine in free mode.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

#include "VtHIMAp/VtHIMSRecords.h"

#define VTSYSMAN_API __attribute__((visibility("default")))

namespace VtNSysManRecords {
inline constexpr std::uint32_t Program = 0x2004006;
inline constexpr std::uint32_t Version = 2;
inline constexpr std::uint32_t CallTimeOutUs = 6000000;

enum Proc : std::uint32_t {
  ProcRegister = 1,
  ProcSetParameter = 2,
  ProcInit = 3,
  ProcDownloadOnly = 4,
  ProcUnload = 5,
  ProcStart = 6,
  ProcStop = 7,
  ProcApply = 8,
  ProcBusy = 9,
  ProcGetInfo = 10,
  ProcListApplications = 11,
  ProcDownload = 13,
  ProcReset = 14,
  ProcLoadFile = 15,
  ProcListFiles = 16,
};

// The first word of every request; unload sends UnloadFirstWord.
inline constexpr std::uint32_t FirstWord = 1;
inline constexpr std::uint32_t UnloadFirstWord = 2;
inline constexpr std::int32_t ResultFailed = -1;
inline constexpr std::int32_t ResultBusy = 2;  // procedure 9 while the last operation runs

enum ValueKind : std::int32_t {
  KindNumber = 0,
  KindDouble = 1,
  KindText = 2,
  KindNumbers = 3,
  KindHyper = 4,
  KindTexts = 5,
};

inline constexpr std::uint32_t TextMax = 4096;     // any string, paths included
inline constexpr std::uint32_t NumbersMax = 4096;  // u_int<> of a value (application ids)
inline constexpr std::uint32_t TextsMax = 256;     // string<> of a value
inline constexpr std::uint32_t FilesMax = 1024;    // file records in one list
}  // namespace VtNSysManRecords

extern "C" {

struct VtSysManRequest {
  std::uint32_t firstWord;
  std::uint32_t accessKey;
};

struct VtSysManValue {
  std::int32_t kind;
  std::uint32_t number;  // kind 0
  double real;           // kind 1
  char* text;            // kind 2
  std::uint32_t numberCount;
  std::uint32_t* numbers;  // kind 3
  std::int64_t hyper;      // kind 4
  std::uint32_t textCount;
  char** texts;  // kind 5
};

// {header; u_int}: procedures 3 to 9, 13 and 16 (the application), 11 (the state selector).
struct VtSysManApplArgs {
  VtSysManRequest header;
  std::uint32_t application;
};

struct VtSysManParameterArgs {
  VtSysManRequest header;
  std::uint32_t application;
  std::uint32_t parameterId;
  VtSysManValue value;
};

struct VtSysManInfoArgs {
  VtSysManRequest header;
  std::uint32_t application;
  std::uint32_t informationId;
};

struct VtSysManResetArgs {
  VtSysManRequest header;
  std::uint32_t mode;
  std::uint32_t forced;  // 1 without key, 0 with key
};

struct VtSysManLoadFileArgs {
  VtSysManRequest header;
  std::uint32_t application;
  std::uint32_t fileType;  // 1 or 2
  char* localPath;
  char* targetName;
  char* description;
  std::uint32_t flags;
};

struct VtSysManPlainResult {
  std::int32_t result;
  VtHIMSBytes errorList;
};

struct VtSysManRegisterResult {
  std::int32_t result;
  std::int32_t application;
  char* firstText;
  char* secondText;
  VtHIMSBytes errorList;
};

// Procedures 10 and 11.
struct VtSysManValueResult {
  std::int32_t result;
  VtSysManValue value;
  VtHIMSBytes errorList;
};

struct VtSysManLoadFileResult {
  std::int32_t result;
  char* remoteDirectory;
  VtHIMSBytes errorList;
  char* remoteName;
};

struct VtSysManFileRecord {
  char* firstText;
  char* secondText;
  char* thirdText;
  std::uint32_t fileType;
};

struct VtSysManFileListResult {
  std::int32_t result;
  std::int32_t word;
  std::uint32_t fileCount;
  VtSysManFileRecord* files;
  VtHIMSBytes errorList;
};

VTSYSMAN_API bool_t xdr_VtSysManRequest(XDR* xdrs, VtSysManRequest* request);
VTSYSMAN_API bool_t xdr_VtSysManValue(XDR* xdrs, VtSysManValue* value);
VTSYSMAN_API bool_t xdr_VtSysManApplArgs(XDR* xdrs, VtSysManApplArgs* args);
VTSYSMAN_API bool_t xdr_VtSysManParameterArgs(XDR* xdrs, VtSysManParameterArgs* args);
VTSYSMAN_API bool_t xdr_VtSysManInfoArgs(XDR* xdrs, VtSysManInfoArgs* args);
VTSYSMAN_API bool_t xdr_VtSysManResetArgs(XDR* xdrs, VtSysManResetArgs* args);
VTSYSMAN_API bool_t xdr_VtSysManLoadFileArgs(XDR* xdrs, VtSysManLoadFileArgs* args);
VTSYSMAN_API bool_t xdr_VtSysManPlainResult(XDR* xdrs, VtSysManPlainResult* result);
VTSYSMAN_API bool_t xdr_VtSysManRegisterResult(XDR* xdrs, VtSysManRegisterResult* result);
VTSYSMAN_API bool_t xdr_VtSysManValueResult(XDR* xdrs, VtSysManValueResult* result);
VTSYSMAN_API bool_t xdr_VtSysManLoadFileResult(XDR* xdrs, VtSysManLoadFileResult* result);
VTSYSMAN_API bool_t xdr_VtSysManFileRecord(XDR* xdrs, VtSysManFileRecord* record);
VTSYSMAN_API bool_t xdr_VtSysManFileListResult(XDR* xdrs, VtSysManFileListResult* result);

}  // extern "C"
