// The engine's ONC program on network boards (0x2004015 version 1, TCP): its argument and
// reply records and their XDR routines, shared by the host's client and the board side.
//
// A char x[N] field travels as N four-byte integers, a u_char<> array as one integer per
// byte. Every reply ends with the status and the board's serialized error list. What a
// decoder accepts from a peer is bounded (texts, error lists, byte arrays); a larger
// announcement fails the decode.
#pragma once

#include <rpc/rpc.h>

#include <cstdarg>
#include <cstdint>

#include "VtHIMAp/VtHIMSRecords.h"

namespace vtzpr::onc {

inline constexpr std::uint32_t Program = 0x2004015;
inline constexpr std::uint32_t ProgramIndex = 21;  // the RPC client class adds 0x2004000
inline constexpr std::uint32_t Version = 1;
inline constexpr std::uint32_t CallTimeOutUs = 10000000;

inline constexpr std::uint32_t TextMax = 4096;             // a file name or description
inline constexpr std::uint32_t ErrorListMax = 65536;       // the board's serialized errors
inline constexpr std::uint32_t BytesMax = 16u << 20;       // pickled arguments of a create
inline constexpr std::uint32_t DescriptionMax = 1u << 20;  // a data stream's pickled description

enum Procedure : std::uint32_t {
  ProcSequenceInfo = 1,
  ProcCreateSequence = 2,
  ProcSequenceState = 3,
  ProcInitEngine = 4,
  ProcSendCommand = 5,
  ProcLastException = 6,
  ProcReadRegistryEntry = 7,
  ProcRegistryAddress = 8,
  ProcRegistryData = 9,
  ProcSetApplValid = 11,
  ProcSetDebugOutput = 12,
  ProcReadDynvar = 13,
  ProcWriteDynvar = 14,
  ProcDynvarCount = 15,
  ProcDynvarInfo = 16,
  ProcDataStreamCount = 17,
  ProcDataStreamInfo = 18,
};

// What every reply ends with.
struct Tail {
  std::int32_t status = 0;
  VtHIMSBytes errors{0, nullptr};
};

struct CreateArgs {
  char* archive;
  char* archiveAgain;
  char* description;
  std::int32_t channel;
  std::int32_t priority;
  VtHIMSBytes arguments;
};

struct InitArgs {
  char* libraryArchive;
  char* trzFile;
};

struct CommandArgs {
  std::int32_t global;  // 1 global command, 0 a sequence's
  std::int32_t command;
  std::uint32_t target;
  VtHIMSBytes arguments;
};

struct WriteDynvarArgs {
  std::uint32_t address;
  double value;
};

struct DataStreamArgs {
  std::uint32_t sequence;
  std::uint32_t index;
};

// Replies of one integer (sequence id, state, count, address, or a word not used).
struct IntReply {
  std::int32_t value = 0;
  Tail tail;
};

struct VoidReply {
  Tail tail;
};

struct InfoReply {
  std::int32_t state = 0;
  char name[256] = {};
  char description[512] = {};
  char fileName[256] = {};
  std::int32_t channel = 0;
  std::int32_t priority = 0;
  Tail tail;
};

struct ExceptionReply {
  char type[512] = {};
  char value[512] = {};
  char traceback[2048] = {};
  Tail tail;
};

struct RegistryEntryReply {
  std::uint32_t words[14] = {};  // int/u_int as the descriptor's fields are typed
  char name[32] = {};
  Tail tail;
};

struct RegistryDataReply {
  std::int32_t kind = 0;
  std::int32_t value = 0;
  Tail tail;
};

struct DoubleReply {
  double value = 0;
  Tail tail;
};

struct DynvarInfoReply {
  std::uint32_t words[3] = {};
  char text1[256] = {};
  char text2[512] = {};
  char text3[512] = {};
  char text4[256] = {};
  Tail tail;
};

struct DataStreamInfoReply {
  std::int32_t length = 0;
  VtHIMSBytes description{0, nullptr};  // u_char<>: one integer per byte on the wire
  Tail tail;
};

bool_t xdr_u_int_arg(XDR* xdrs, std::uint32_t* value);
bool_t xdr_int_arg(XDR* xdrs, std::int32_t* value);
bool_t xdr_CreateArgs(XDR* xdrs, CreateArgs* a);
bool_t xdr_InitArgs(XDR* xdrs, InitArgs* a);
bool_t xdr_CommandArgs(XDR* xdrs, CommandArgs* a);
bool_t xdr_WriteDynvarArgs(XDR* xdrs, WriteDynvarArgs* a);
bool_t xdr_DataStreamArgs(XDR* xdrs, DataStreamArgs* a);

bool_t xdr_IntReply(XDR* xdrs, IntReply* r);
bool_t xdr_VoidReply(XDR* xdrs, VoidReply* r);
bool_t xdr_InfoReply(XDR* xdrs, InfoReply* r);
bool_t xdr_ExceptionReply(XDR* xdrs, ExceptionReply* r);
bool_t xdr_RegistryEntryReply(XDR* xdrs, RegistryEntryReply* r);
bool_t xdr_RegistryDataReply(XDR* xdrs, RegistryDataReply* r);
bool_t xdr_DoubleReply(XDR* xdrs, DoubleReply* r);
bool_t xdr_DynvarInfoReply(XDR* xdrs, DynvarInfoReply* r);
bool_t xdr_DataStreamInfoReply(XDR* xdrs, DataStreamInfoReply* r);

// The record of a send-command call from a handle's sequence id, a command and the caller's
// argument format and list; 0, or -8001 when the format does not fit the command (nothing
// is to be sent then). The arguments block points into the caller's byte array.
int commandArgs(std::uint32_t sequenceId, int command, const char* format, va_list args, CommandArgs* out);

}  // namespace vtzpr::onc
