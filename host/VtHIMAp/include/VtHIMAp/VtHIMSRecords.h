// Records of the boards' two host-interface ONC programs and their XDR routines: the
// discovery and network-configuration program 0x2004002 (versions 0x2FE45D3 on UDP 9923 and
// 0x2FE45D2 behind the portmapper) and the access program 0x2004003 version 2 on TCP.
//
// What a board announces is bounded: texts, error lists and holder arrays longer than the
// limits below make the decode, and with it the call, fail. Decoded strings and arrays are
// malloc'ed by XDR and released by running the same routine in free mode.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

#define VTHIM_API __attribute__((visibility("default")))

namespace VtNHIMSRecords {
inline constexpr std::uint32_t Program = 0x2004002;
inline constexpr std::uint32_t VersionMulticall = 0x2FE45D3;   // UDP 9923
inline constexpr std::uint32_t VersionPortmapper = 0x2FE45D2;  // behind the portmapper, port 111
inline constexpr std::uint32_t AccessProgram = 0x2004003;
inline constexpr std::uint32_t AccessVersion = 2;

enum DiscoveryProc : std::uint32_t { ProcDiscover = 1, ProcDiscoverBroadcast = 2 };
enum ConfigurationProc : std::uint32_t {
  ProcSetNetworkParameter = 3,
  ProcGetNetworkParameter = 4,
  ProcApplyNetworkConfiguration = 5,
  ProcResetByCriterion = 6,
};
enum AccessProc : std::uint32_t {
  ProcResetWithKey = 8,
  ProcResetForced = 9,
  ProcRequestLevel = 10,
  ProcReleaseLevel = 11,
  ProcRequestLevelEx = 18,
};

// The constant every discovery, configuration and reset request carries in its first word;
// boards answer only requests that carry it.
inline constexpr std::uint32_t Marker = 0x5A505248;  // "ZPRH"

inline constexpr std::uint32_t TextMax = 1024;          // any string a board sends
inline constexpr std::uint32_t ErrorListMax = 65536;    // serialized error list in a reply
inline constexpr std::uint32_t HolderCountMax = 256;    // holder records in one reply
inline constexpr std::uint32_t CriterionCountMax = 64;  // criteria in one list
inline constexpr std::uint32_t HostAddressMax = 32;     // host addresses of a broadcast
}  // namespace VtNHIMSRecords

extern "C" {

// Criterion value kinds: 0 number, 1 double, 2 text, 3 and 4 compound (decoded, not sent).
struct VtHIMSCriterionValue {
  std::int32_t kind;
  std::uint32_t number;
  double real;
  char* text;
  std::uint32_t k3Words4[4], k3Words2a[2], k3Words2b[2];
  char* k3Text;
  std::uint32_t k4Words4[4], k4Word1, k4Word2, k4Word3;
  char* k4Texts[4];
};

// A list: the first criterion stands in the record, further ones hang on next.
struct VtHIMSSearchCriterion {
  std::uint32_t type;  // the filter parameter id it comes from
  VtHIMSCriterionValue value;
  VtHIMSSearchCriterion* next;
};

struct VtHIMSBoardDescription {
  char typeText[12];
  std::uint32_t words[5];
  char* firstText;
  char* secondText;
};

struct VtHIMSBytes {
  std::uint32_t length;
  std::uint8_t* data;
};

struct VtHIMSDiscoveryReply {
  std::uint32_t status;
  std::uint32_t word2;
  VtHIMSBoardDescription description;
  std::int32_t pairKind;  // 0: the pair follows
  std::uint32_t pair[2];
  std::uint32_t wordAfterPair;
  VtHIMSBytes errorList;
  char* thirdText;
  char* typeName;
  std::uint32_t boardType;
};

// {u_long; criterion list}: the discovery request, also the record apply and read requests
// begin with.
struct VtHIMSDiscoverArgs {
  std::uint32_t marker;
  VtHIMSSearchCriterion criteria;
};

// {u_long; criterion list; u_long}: the reset request of procedure 6 (marker, the board's
// criteria, mode).
struct VtHIMSResetRequest {
  std::uint32_t marker;
  VtHIMSSearchCriterion criteria;
  std::uint32_t mode;
};

// The broadcast layer writes the call's transaction id into firstWord and its UDP port
// into the low half of secondWord before the record is encoded.
struct VtHIMSBroadcastArgs {
  std::uint32_t firstWord;
  std::uint32_t secondWord;
  std::uint16_t shortWord;
  std::uint32_t hostAddressCount;
  std::uint32_t* hostAddresses;
  VtHIMSSearchCriterion criteria;
};

// Requests of procedures 3, 4 and 5: forced 1 without key, 0 with the access key.
struct VtHIMSConfigSetArgs {
  std::uint32_t marker, forced, accessKey;
  VtHIMSSearchCriterion criteria;
  std::uint32_t parameter;
  VtHIMSCriterionValue value;  // kind 0, the new value
};

struct VtHIMSConfigGetArgs {
  std::uint32_t marker, forced, accessKey;
  VtHIMSSearchCriterion criteria;
  std::uint32_t parameter;
};

struct VtHIMSConfigApplyArgs {
  std::uint32_t marker, forced, accessKey;
  VtHIMSSearchCriterion criteria;
};

// Replies of procedures 3 and 6, 4, and 5.
struct VtHIMSConfigResult {
  std::uint32_t status, word2;
  std::int32_t result;
  VtHIMSBytes errorList;
};

struct VtHIMSConfigReadResult {
  std::uint32_t status, word2;
  std::int32_t result;
  VtHIMSCriterionValue value;
  VtHIMSBytes errorList;
};

struct VtHIMSConfigApplyResult {
  std::uint32_t status, word2;
  std::int32_t result;
  std::int32_t pairKind;  // 0: the pair follows
  std::uint32_t pair[2];
  VtHIMSBytes errorList;
};

struct VtHIMSPlainResult {
  std::uint32_t word;
  std::int32_t result;
  VtHIMSBytes errorList;
};

struct VtHIMSLevelResult {
  std::uint32_t word;
  std::int32_t result;
  std::uint32_t accessKey;
  VtHIMSBytes errorList;
};

struct VtHIMSAccessHolder {  // 1064 bytes in host memory
  double value;
  std::uint32_t words4[4];
  std::uint32_t words[4];
  char texts[4][256];
};

struct VtHIMSLevelResultEx {
  std::uint32_t word;
  std::int32_t result;
  std::uint32_t accessKey;
  std::uint32_t holderBytes;  // byte size of the holder records as the board states it
  std::uint32_t holderCount;
  VtHIMSAccessHolder* holders;
  VtHIMSBytes errorList;
};

struct VtHIMSLevelArgs {
  std::uint32_t hardwareAddress[2];
  std::uint32_t processThread[2];
  std::uint32_t accessKey;
  std::uint32_t level;
  std::uint32_t application;
};

struct VtHIMSLevelExArgs {
  VtHIMSLevelArgs level;
  std::uint32_t room;
  char* text;
};

struct VtHIMSResetArgs {
  std::uint32_t accessKey;
  std::uint32_t mode;
};

VTHIM_API bool_t xdr_VtHIMSCriterionValue(XDR* xdrs, VtHIMSCriterionValue* value);
VTHIM_API bool_t xdr_VtHIMSSearchCriterion(XDR* xdrs, VtHIMSSearchCriterion* list);
VTHIM_API bool_t xdr_VtHIMSBoardDescription(XDR* xdrs, VtHIMSBoardDescription* description);
VTHIM_API bool_t xdr_VtHIMSDiscoveryReply(XDR* xdrs, VtHIMSDiscoveryReply* reply);
VTHIM_API bool_t xdr_VtHIMSDiscoverArgs(XDR* xdrs, VtHIMSDiscoverArgs* args);
VTHIM_API bool_t xdr_VtHIMSResetRequest(XDR* xdrs, VtHIMSResetRequest* request);
VTHIM_API bool_t xdr_VtHIMSBroadcastArgs(XDR* xdrs, VtHIMSBroadcastArgs* args);
VTHIM_API bool_t xdr_VtHIMSPlainResult(XDR* xdrs, VtHIMSPlainResult* result);
VTHIM_API bool_t xdr_VtHIMSLevelResult(XDR* xdrs, VtHIMSLevelResult* result);
VTHIM_API bool_t xdr_VtHIMSAccessHolder(XDR* xdrs, VtHIMSAccessHolder* holder);
VTHIM_API bool_t xdr_VtHIMSLevelResultEx(XDR* xdrs, VtHIMSLevelResultEx* result);
VTHIM_API bool_t xdr_VtHIMSLevelArgs(XDR* xdrs, VtHIMSLevelArgs* args);
VTHIM_API bool_t xdr_VtHIMSLevelExArgs(XDR* xdrs, VtHIMSLevelExArgs* args);
VTHIM_API bool_t xdr_VtHIMSResetArgs(XDR* xdrs, VtHIMSResetArgs* args);
VTHIM_API bool_t xdr_VtHIMSConfigSetArgs(XDR* xdrs, VtHIMSConfigSetArgs* args);
VTHIM_API bool_t xdr_VtHIMSConfigGetArgs(XDR* xdrs, VtHIMSConfigGetArgs* args);
VTHIM_API bool_t xdr_VtHIMSConfigApplyArgs(XDR* xdrs, VtHIMSConfigApplyArgs* args);
VTHIM_API bool_t xdr_VtHIMSConfigResult(XDR* xdrs, VtHIMSConfigResult* result);
VTHIM_API bool_t xdr_VtHIMSConfigReadResult(XDR* xdrs, VtHIMSConfigReadResult* result);
VTHIM_API bool_t xdr_VtHIMSConfigApplyResult(XDR* xdrs, VtHIMSConfigApplyResult* result);
VTHIM_API bool_t xdr_VtHIMSMode(XDR* xdrs, std::uint32_t* mode);
VTHIM_API bool_t xdr_VtHIMSKey(XDR* xdrs, std::uint32_t* key);

}  // extern "C"

class VtCErrorListPool;

// Merges the serialized error list of a board's reply into the pool; an empty, malformed or
// oversized list is left out.
VTHIM_API void VtHIMS_mergeErrorList(VtCErrorListPool& pool, const VtHIMSBytes& list);
