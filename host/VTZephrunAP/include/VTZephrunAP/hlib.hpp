// Binding of the board-access library (libVtp32.so for BUS, libVtp32n.so for NET) and
// word access to board memory through the board's master-command server.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vtp32/vtp32.h"

// QLNET boards are reached over the network, never through this layer.
enum hlib_connection_type : int { HLIB_BUS = 0, HLIB_NET = 1, HLIB_QLNET = 2 };

// One command slot of the board's command queue.
struct hlib_command {
  std::uint32_t command;
  std::uint32_t route;
  std::uint32_t p1, p2, p3, p4;
};
static_assert(sizeof(hlib_command) == 24);

// The bound library of one connection type.
struct hlib_binding {
  std::int32_t host_app_index = -1;
  char registered_name[12] = {};
  Vtp32RegisterFn register_app = nullptr;      // 1
  Vtp32UnregisterFn unregister_app = nullptr;  // 2
  Vtp32FlagFn is_reset = nullptr;              // 15
  Vtp32FlagFn is_running = nullptr;            // 17
  Vtp32AllocFn alloc_memory = nullptr;         // 45
  Vtp32FreeFn free_memory = nullptr;           // 46
  Vtp32ReadBlockFn read_block = nullptr;       // 44
  Vtp32WriteBlockFn write_block = nullptr;     // 42
  Vtp32ReadWordFn read_word = nullptr;         // 43
  Vtp32WriteWordFn write_word = nullptr;       // 41
  Vtp32BoardFn lock_board = nullptr;           // 4
  Vtp32BoardFn unlock_board = nullptr;         // 5
  Vtp32BoardTypeFn board_type = nullptr;       // 12
  Vtp32BoardSpecFn board_spec = nullptr;       // 25
  Vtp32BoardByNameFn board_by_name = nullptr;  // 85
  Vtp32BoardFn lock_program = nullptr;         // 6
  Vtp32BoardFn unlock_program = nullptr;       // 7
  Vtp32AppNameFn app_name = nullptr;           // 80
  Vtp32LockOwnerFn lock_owner = nullptr;       // 81
  Vtp32FlagFn byte_order = nullptr;            // 120, where the library has it
  // 121, where the library has it
  Vtp32BoardInstanceFn board_instance = nullptr;
  // 122 and 123, where the library has them: boards simulated on this machine
  Vtp32MapMemoryFn map_memory = nullptr;
  Vtp32UnmapMemoryFn unmap_memory = nullptr;
  // 204 to 207, where the library has them: ranges kept mapped across queue operations
  Vtp32HoldMemoryFn hold_memory = nullptr;
  Vtp32ReleaseHoldFn release_hold = nullptr;
  Vtp32TakeHoldFn take_hold = nullptr;
  Vtp32GiveHoldFn give_hold = nullptr;
  // 208, where the library has it: the acknowledge wait sleeps until the board serves
  Vtp32WaitServedFn wait_served = nullptr;
  int (*check)(int type) = nullptr;
};

// Status codes of this layer (the library's own pass through).
enum : int {
  HLIB_MUTEX_ERROR = 7000,
  HLIB_NO_CONNECTION = 3001,
  HLIB_INVALID_BOARD_INDEX = 1003,
  HLIB_BOARD_LOCKED = 1004,
  HLIB_INVALID_BOARD_TYPE = 1010,
  HLIB_PROTECTED_ADDRESS = 1027,
  HLIB_INVALID_PARAMETER = 1032,
  HLIB_APPLICATION_NOT_STARTED = 2000,
  HLIB_CMD_COMMUNICATION_ERROR = 2200,
  HLIB_CMD_ILLEGAL_HOST_INDEX = 2201,
  HLIB_CMD_QUEUE_FULL = 2203,
  HLIB_CMD_SERVICE_NOT_INITIALIZED = 2204,
  HLIB_CMD_TIMEOUT = 2205,
  // The board refused a command: 2210 - the board's negative code (-5: not board memory).
  HLIB_CMD_REFUSED = 2210,
  HLIB_CMD_REFUSED_BAD_ADDRESS = 2215,
  HLIB_CMD_REFUSED_LAST = 2299,
  HLIB_ORDINAL_UNBOUND = 4004,
};

int load_hlib(const char* client_name, int type);
int unload_hlib(int type);
int LockHLIB4Mutex();
void UnLockHLIB4Mutex();

int hlib_read_board(int board, int type, std::uint32_t address, int words, std::uint32_t* buffer);
int hlib_write_board(int board, int type, std::uint32_t address, int words, const std::uint32_t* buffer);

// Under the library mutex.
int hlib_board_type(int board, int type, std::uint16_t* board_type);
// The index of the board of that name.
int hlib_board_index(int type, const char* name, int* board);
// 1 in *big_endian for a big-endian board; HLIB_ORDINAL_UNBOUND when the library cannot say.
int hlib_board_byte_order(int board, int type, int* big_endian);
// The count of what the board has taken of what the host gave it (commands, messages of
// host queues): timeout_us 0 reads it into *count; otherwise a sleep until it is no longer
// *count, at most timeout_us, *count then the count. Takes neither the library mutex nor
// the board; the caller holds a reference of the type. HLIB_ORDINAL_UNBOUND when the
// library cannot tell.
int hlib_wait_served(int board, int type, std::uint32_t* count, std::uint32_t timeout_us);
// A number that differs for every start of the board; HLIB_ORDINAL_UNBOUND when the library
// cannot say.
int hlib_board_instance(int board, int type, std::uint64_t* instance);
int hlib_board_specification(int board, int type, std::uint32_t* specification);
int hlib_unlock_board(int board, int type);

// The board memory of one queue operation, [address, address + bytes): the library mutex,
// the anchor look-up and the board lock are taken once for all of its transfers. Where the
// library maps the board's memory into this process, transfers are copies through it;
// elsewhere each is a word transfer of hlib_read_board/hlib_write_board. A `lasting` range
// (a queue's area, used again and again) keeps its mapping for the next operation, until
// hlib_forget_range, the board's end or the library's unload.
class hlib_access {
 public:
  hlib_access(int board, int type, std::uint32_t address, std::uint32_t bytes, bool lasting = false);
  ~hlib_access();
  hlib_access(const hlib_access&) = delete;
  hlib_access& operator=(const hlib_access&) = delete;

  // Words at address + offset (a multiple of 4) as hlib_read_board and hlib_write_board
  // move them (a write pads its last word with zero bytes); the board layer's status.
  // Transfers of up to four words are single-word loads (acquire) and stores (release), so
  // an index written after its data publishes it.
  int read(std::uint32_t offset, void* out, std::uint32_t bytes);
  int write(std::uint32_t offset, const void* in, std::uint32_t bytes);
  // The board's memory is big-endian: 1 or 0, -1 when the library cannot say.
  int big_endian() const;
  bool mapped() const { return pointer_ != nullptr; }
  // The whole range through the mapping when it is in this host's byte order and no part of
  // it is protected from writes: copies in and out of it are the caller's, who orders index
  // words itself (acquire loads, release stores). Null otherwise.
  std::uint8_t* plain() const { return plain_ ? pointer_ : nullptr; }
  // Through the mapping, the board is woken at the end only when asked: a message into an
  // empty queue may be what an idle board waits for; one behind others is not.
  void wake_board() { wake_ = true; }

 private:
  int board_, type_;
  std::uint32_t address_, bytes_;
  int status_ = 0;  // of the set-up, in force for every transfer
  bool locked_ = false;
  void* library_lock_ = nullptr;
  bool wake_ = false;
  bool plain_ = false;
  std::uint8_t* pointer_ = nullptr;
  Vtp32Hold* hold_ = nullptr;  // the range's lasting hold, taken for this operation
  Vtp32GiveHoldFn hold_give_ = nullptr;
  Vtp32Mapping mapping_{};

  bool takeHeld(const hlib_binding& b);
  void settleMapping(bool reset, bool writable);
};

// The lasting ranges at `address` of the board let go (a queue destroyed).
void hlib_forget_range(int board, int type, std::uint32_t address);

int hlib_check_address(bool write, int board_type, std::uint32_t address, int count, int size);
void hlib_error_text(int code, char buffer[60]);
void hlib_board_type_name(int board_type, char buffer[16]);

// The host-application index of a loaded type, -1 when none.
int hlib_host_app_index(int type);

// Seams: the clock of the acknowledge wait and the debugger output of the layer.
struct hlib_clock_hooks {
  std::function<std::int64_t()> seconds;  // system clock seconds
  std::function<void()> yield;            // give the board a turn between polls
};
void hlib_set_clock(hlib_clock_hooks hooks);  // empty members: the real ones
// What the host program does between two polls once a board transfer or an engine call has
// waited kHlibServeAfterMs for its board: a single-threaded server serves its other clients
// meanwhile. Called on the waiting thread with the board and connection type in conversation;
// true when the hook waited itself (the poll then does not yield as well). None by default.
inline constexpr int kHlibServeAfterMs = 10;
using hlib_wait_hook = std::function<bool(int board, int type)>;
void hlib_set_wait_hook(hlib_wait_hook hook);
using hlib_debug_sink = std::function<void(const std::string&)>;
// Default: when ZPR_DEBUG_OUTPUT is set, the process's debugger output (zpr::win32::OutputDebugString:
// stderr for "1", "-" or "stderr", else the file it names); nowhere otherwise.
void hlib_set_debug_sink(hlib_debug_sink sink);
