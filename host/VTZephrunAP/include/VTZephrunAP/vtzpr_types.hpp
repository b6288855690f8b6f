// Records and codes that the engine host API shares with the engine on the board. Layouts
// are the board's; numbers arrive in host byte order, texts as the board wrote them.
#pragma once

#include <cstdint>

#include "VTZephrunAP/mqueue.hpp"
#include "VTZephrunAP/vtrpc.hpp"

class VtCErrorListPool;

enum rt_sequence_state : std::int32_t {
  sesNew = 0,
  sesTerminated = 1,
  sesError = 2,
  sesStopped = 3,
  sesRunning = 4,
  sesPaused = 5,
};

enum rt_sequence_channel : std::int32_t {
  scPreComputation = 0,
  scPostComputation = 1,
};

// Commands of the engine (the third identifier word).
enum vtzpr_rpc_command : int {
  VTRPC_RSM_GET_SEQUENCE_INFO = 1,
  VTRPC_RSM_DOWNLOAD_SEQUENCE = 2,
  VTRPC_RSM_GET_SEQUENCE_STATE = 3,
  VTRPC_RSM_INIT = 4,
  VTRPC_RSM_SEND_COMMAND = 5,
  VTRPC_RSM_GET_SEQUENCE_EXCEPTION = 6,
  VTRPC_RSM_GET_NUMBER_OF_DYNVARS = 7,
  VTRPC_RSM_GET_DYNVAR_INFO = 8,
  VTRPC_RSM_GET_NUMBER_OF_DATA_STREAMS = 9,
  VTRPC_RSM_GET_DATASTREAM_INFO = 10,
};

// Command numbers carried by command 5: on a sequence's Script Control pipe...
enum vtzpr_sequence_command : int {
  RT_SEQ_COMMAND_RUN = 20,
  RT_SEQ_COMMAND_STOP = 21,
  RT_SEQ_COMMAND_PAUSE = 22,
  RT_SEQ_COMMAND_CONTINUE = 23,
};
// ...and on the Global Control pipe.
enum vtzpr_sequence_global_command : int {
  RT_GL_COMMAND_REMOVE = 1,
  RT_GL_COMMAND_START = 2,
  RT_GL_COMMAND_STOP = 3,
  RT_GL_COMMAND_PAUSE = 4,
  RT_GL_COMMAND_CONTINUE = 5,
  RT_GL_COMMAND_RESET = 6,
};

struct rt_sequence_info {
  std::uint32_t state;  // rt_sequence_state; the engine's internal values pass as they are
  char name[256];
  char description[512];
  char file_name[256];
  std::int32_t channel;
  std::int32_t priority;
  std::uint32_t reserved[2];
};
static_assert(sizeof(rt_sequence_info) == 1044);

struct rt_sequence_exception {
  char type[512];
  char value[512];
  char traceback[2048];
};
static_assert(sizeof(rt_sequence_exception) == 3072);

struct vtzpr_dynamic_variableobject_export {
  std::uint32_t data_type;
  std::uint32_t address;  // board address of the 64-bit float value
  std::uint32_t flags;
  std::uint32_t reserved[3];
  char name[256];
  char description[512];
  char path_name[512];
  char sequence_name[256];
};
static_assert(sizeof(vtzpr_dynamic_variableobject_export) == 1560);

struct vcm_module_descriptor_struct {
  std::int32_t module_id;
  std::int32_t status;
  std::uint32_t version;
  std::uint32_t kind_patch;
  std::uint32_t reserved4, reserved5;
  std::int32_t next_sibling;
  std::int32_t first_child;
  std::int32_t chain_next;
  std::uint32_t user;
  std::int32_t data_offset;
  std::uint32_t data_size;
  std::uint32_t flags;
  std::int32_t reserved13;
  char name[32];
};
static_assert(sizeof(vcm_module_descriptor_struct) == 88);

inline constexpr hlib_connection_type BUS = HLIB_BUS;
inline constexpr hlib_connection_type NET = HLIB_NET;
inline constexpr hlib_connection_type QLNET = HLIB_QLNET;

// One of the engine's pipes or sequences as a caller holds it. Which fields are set says
// what it is: a board pipe (kind 1), a sequence served over RPC (2), a FIFO (3) or nothing (4).
struct vtzpr_handle {
  mpipe_ptr pipe;
  void* fifo_client = nullptr;
  std::uint32_t sequence_id = 0;  // 0xFFFFFFFF: the engine's global control on a network board
  VtCErrorListPool* error_list = nullptr;
};

enum vtzpr_handle_kind : int {
  VTZPR_HANDLE_PIPE = 1,
  VTZPR_HANDLE_RPC = 2,
  VTZPR_HANDLE_FIFO = 3,
  VTZPR_HANDLE_EMPTY = 4,
};

struct vtzpr_error_message {
  char text[8192];
};

// Status codes of the engine host API.
enum : int {
  VTZPR_NO_MEMORY = -8200,
  VTZPR_RPC_CALL_FAILED = -8230,
  VTZPR_NO_DEVICE = -8231,
  VTZPR_NO_RPC_CLIENT = -8232,
  VTZPR_NO_FT_CLIENT = -8233,
  VTZPR_FIFO_FAILED = -8234,
  VTZPR_ALREADY_CONNECTED = -8235,
  VTZPR_NULL_FILE = -8236,
  VTZPR_WRONG_HANDLE = -8237,
  VTZPR_UNKNOWN_CONNECTION = -8238,
  VTZPR_EMPTY_DESCRIPTION = -8239,
  VTZPR_NO_APPL_INFO = -8240,
  VTZPR_APPL_NOT_VALID = -8241,
  VTZPR_COPY_FAILED = -8242,
  VTZPR_RPC_MUTEX_TIMEOUT = 65,
};
