/* The board-access library as host programs see it: libVtp32.so (boards on the bus) and
 * libVtp32n.so (boards on the network), loaded by name. Both reach the simulated boards of
 * the board directory and share one table of host applications and board locks. Operations are found by ordinal through one entry point; this
 * header gives the ordinals, their signatures and the status codes, so that callers need
 * not link the library. */
#ifndef ZPR_VTP32_H
#define ZPR_VTP32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTP32_LIBRARY_BUS "libVtp32.so"
#define VTP32_LIBRARY_NET "libVtp32n.so"
/* A directory searched first for the two files (then the loader's own directory, then
 * the dynamic linker's search path). */
#define VTP32_PATH_ENV "ZPR_HLIB_PATH"
/* Comma-separated ordinals the library pretends not to have (tests). */
#define VTP32_HIDE_ENV "ZPR_VTP32_HIDE"

/* The one entry: the operation of an ordinal, or null when there is none. */
#define VTP32_ENTRY_NAME "Vtp32GetProcAddress"
typedef void *(*Vtp32GetProcAddressFn)(int32_t ordinal);

enum {
  VTP32_ORD_REGISTER = 1,
  VTP32_ORD_UNREGISTER = 2,
  VTP32_ORD_LOCK_BOARD = 4,
  VTP32_ORD_UNLOCK_BOARD = 5,
  VTP32_ORD_LOCK_PROGRAM = 6,
  VTP32_ORD_UNLOCK_PROGRAM = 7,
  VTP32_ORD_BOARD_NAME = 8,
  VTP32_ORD_BOARD_TYPE = 12,
  VTP32_ORD_PORT_BASE = 13, /* VT3113 (type 2) only */
  VTP32_ORD_RESET_PROCESSOR = 14,
  VTP32_ORD_IS_RESET = 15,
  VTP32_ORD_IS_RUNNING = 17,
  VTP32_ORD_BOARD_SPEC = 25,
  VTP32_ORD_WRITE_WORD = 41,
  VTP32_ORD_WRITE_BLOCK = 42,
  VTP32_ORD_READ_WORD = 43,
  VTP32_ORD_READ_BLOCK = 44,
  VTP32_ORD_ALLOC = 45,
  VTP32_ORD_FREE = 46,
  VTP32_ORD_CLEAR_ALL = 57,
  VTP32_ORD_DISCONNECT = 67,
  VTP32_ORD_CLIENT_NAME = 68,
  VTP32_ORD_IN8 = 75, /* VT3113 test-bus controller ports, see vtp32_eeprom.h */
  VTP32_ORD_OUT8 = 76,
  VTP32_ORD_IN16 = 77,
  VTP32_ORD_OUT16 = 78,
  VTP32_ORD_NET_ERROR = 69, /* network variant only */
  VTP32_ORD_APP_NAME = 80,
  VTP32_ORD_LOCK_OWNER = 81,
  VTP32_ORD_BOARD_BY_NAME = 85,
  VTP32_ORD_APPLICATION = 91,
  VTP32_ORD_STORE_EEPROM = 97, /* the per-board cache of the EEPROM's bytes */
  VTP32_ORD_GET_EEPROM = 98,
  VTP32_ORD_ERASE_FLASH = 108,
  VTP32_ORD_CONNECT = 109,
  /* Ours, above every ordinal a real library serves (its mirrored-memory operations reach
   * 121): the byte order of the board's memory (the simulated boards run native code
   * whatever their type; the byte order is not implied by the type). */
  VTP32_ORD_BYTE_ORDER = 200,
  /* Ours: a number that differs for every start of a board's process, so that a caller can
   * tell a board restarted under the same index from the one it knew. */
  VTP32_ORD_BOARD_INSTANCE = 201,
  /* Ours, bus variant only: a range of a board simulated on this machine mapped into the
   * caller's process, the board locked for the caller as by ordinal 4, until ordinal 203. */
  VTP32_ORD_MAP_MEMORY = 202,
  VTP32_ORD_UNMAP_MEMORY = 203,
  /* Ours, bus variant only: a range kept mapped across many uses (204 until 205), each use
   * locking the board as by ordinal 4 (206) and letting it go (207) without the table
   * look-ups of 202 and 203. */
  VTP32_ORD_HOLD_MEMORY = 204,
  VTP32_ORD_RELEASE_HOLD = 205,
  VTP32_ORD_TAKE_HOLD = 206,
  VTP32_ORD_GIVE_HOLD = 207,
  /* Ours: the count of commands the board's command server has taken from its queue, and
   * a bounded sleep until it moves, so that an acknowledge is waited for without polling. */
  VTP32_ORD_WAIT_SERVED = 208
};

/* Signatures. `app` is the host-application index (1..49), `board` the board index. */
typedef int32_t (*Vtp32RegisterFn)(int32_t *app, const char *name, int32_t *word);
typedef int32_t (*Vtp32UnregisterFn)(int32_t *app);
typedef int32_t (*Vtp32BoardFn)(int32_t app, uint32_t board); /* 4 5 6 7 14 */
typedef int32_t (*Vtp32BoardNameFn)(int32_t app, uint32_t board, char text[12]);
typedef int32_t (*Vtp32BoardTypeFn)(int32_t app, uint32_t board, uint16_t *type);
typedef int32_t (*Vtp32FlagFn)(int32_t app, uint32_t board, int32_t *flag); /* 15 17 120 */
typedef int32_t (*Vtp32BoardSpecFn)(int32_t app, uint32_t board, uint32_t *memory_size);
typedef int32_t (*Vtp32WriteWordFn)(int32_t app, uint32_t board, uint32_t address, uint32_t value);
typedef int32_t (*Vtp32WriteBlockFn)(int32_t app, uint32_t board, uint32_t address, uint32_t words,
                                     const uint32_t *buffer);
typedef int32_t (*Vtp32ReadWordFn)(int32_t app, uint32_t board, uint32_t address, uint32_t *value);
typedef int32_t (*Vtp32ReadBlockFn)(int32_t app, uint32_t board, uint32_t address, uint32_t words, uint32_t *buffer);
typedef int32_t (*Vtp32AllocFn)(int32_t app, uint32_t board, uint32_t size, uint32_t *address);
typedef int32_t (*Vtp32FreeFn)(int32_t app, uint32_t board, uint32_t address);
typedef int32_t (*Vtp32AppFn)(int32_t app); /* 57 67 */
typedef int32_t (*Vtp32ClientNameFn)(int32_t app, char text[16]);
typedef int32_t (*Vtp32AppNameFn)(int32_t app, int32_t index, char *text); /* >= 9 bytes */
typedef int32_t (*Vtp32LockOwnerFn)(int32_t app, uint32_t board, int32_t *owner);
typedef int32_t (*Vtp32BoardByNameFn)(int32_t app, const char *name, uint32_t *board);
/* The running image's file and its stamp ("YYYYMMDDhhmm.ss", the file's modification time). */
typedef int32_t (*Vtp32ApplicationFn)(int32_t app, uint32_t board, char path[256], char stamp[256]);
typedef int32_t (*Vtp32EraseFlashFn)(int32_t app, uint32_t board, uint32_t address, uint32_t bytes);
/* A target is the name of a running board; 3002 writes the reason into detail. */
typedef int32_t (*Vtp32ConnectFn)(int32_t app, const char *target, char detail[32]);
/* The last network error of this process: an errno value and the ordinal that failed
 * (both 0 before the first). */
typedef int32_t (*Vtp32NetErrorFn)(int32_t app, int32_t *error, int32_t *ordinal);
typedef int32_t (*Vtp32BoardInstanceFn)(int32_t app, uint32_t board, uint64_t *instance);

/* A mapped range: words in the board's byte order at `pointer`. */
typedef struct {
  void *pointer;
  int32_t big_endian; /* the board's memory is in the other byte order than this host */
  int32_t reset;      /* the board's application does not run (as ordinal 15) */
  uint16_t type;      /* as ordinal 12 */
} Vtp32Mapping;
typedef int32_t (*Vtp32MapMemoryFn)(int32_t app, uint32_t board, uint32_t address, uint32_t bytes,
                                    Vtp32Mapping *mapping);
/* Lets go of a mapping (its pointer) and of the board lock; `wake` non-zero rings the
 * board's doorbell, as a write of ordinal 41 or 42 does. */
typedef int32_t (*Vtp32UnmapMemoryFn)(int32_t app, uint32_t board, void *pointer, int32_t wake);

/* A range held for lasting use; the board's mapping stays until the hold is released, also
 * when the board goes. */
typedef struct Vtp32Hold Vtp32Hold;
/* As ordinal 202, without the lock: *mapping as it is now, *hold for 205, 206 and 207. */
typedef int32_t (*Vtp32HoldMemoryFn)(int32_t app, uint32_t board, uint32_t address, uint32_t bytes,
                                     Vtp32Mapping *mapping, Vtp32Hold **hold);
typedef int32_t (*Vtp32ReleaseHoldFn)(Vtp32Hold *hold);
/* 0: the board is still the one held, runs (or was reset: *reset as ordinal 15) and is
 * locked for the holder as by ordinal 4. VTP32_BOARD_IS_LOCKED: another application holds
 * the lock, the hold stays good. Any other status: the hold is stale; release it.
 * Between 206 and 207 the caller makes no other call with the hold's host-application
 * index (in any thread), and uses of one hold do not overlap: a lock 206 took from free is
 * then let go by 207 without a locked instruction. */
typedef int32_t (*Vtp32TakeHoldFn)(Vtp32Hold *hold, int32_t *reset);
/* Lets go of the lock taken by 206; `wake` as for ordinal 203. */
typedef int32_t (*Vtp32GiveHoldFn)(Vtp32Hold *hold, int32_t wake);

/* timeout_us 0: *count receives the board's count now. Otherwise returns when the count is
 * no longer *count or after timeout_us, *count then holding the count. Takes no board lock;
 * a board that keeps no count answers 0 and sleeps out the timeout. */
typedef int32_t (*Vtp32WaitServedFn)(int32_t app, uint32_t board, uint32_t *count, uint32_t timeout_us);

/* Status codes the library gives. */
enum {
  VTP32_OK = 0,
  VTP32_NO_FREE_HOST_APP_IDX = 1000,
  VTP32_BOARD_NOT_PRESENT = 1001,
  VTP32_INVALID_BOARD_INDEX = 1003,
  VTP32_BOARD_IS_LOCKED = 1004,
  VTP32_PROGRAM_IS_LOCKED = 1005,
  VTP32_BOARD_NOT_LOCKED = 1006,
  VTP32_INVALID_BOARD_TYPE = 1010,
  VTP32_EEPROM_NOT_CACHED = 1030,
  VTP32_NO_FREE_MEM = 1011,
  VTP32_MEMB_NOT_FOUND = 1013,
  VTP32_INVALID_NAME = 1024,
  VTP32_TOO_MUCH_DATA = 1031,
  VTP32_INVALID_PARAMETER = 1032,
  VTP32_DEVICE_DRIVER_NOT_FOUND = 3001,
  VTP32_NET_ERROR = 3002, /* network variant: see the net-error words (ordinal 69) */
  VTP32_SVC_NET_ERROR = 3003,
  VTP32_INVALID_FUNCTION = 3004,
  VTP32_NOT_CONNECTED_TO_BOX = 3008,
  VTP32_INVALID_CLIENT = 3011,
  VTP32_ADDRESS_ERROR = 4001
};

#define VTP32_MAX_APPS 49       /* host-application indices 1..49 */
#define VTP32_MAX_BOARDS 80     /* board indices 0..79 */
#define VTP32_MAX_WORDS 0x4000u /* words per block transfer */
#define VTP32_NAME_CHARS 8      /* names are cut to this */

/* Transfer blocks come from physical memory below the image, one slab per host
 * application, reached through the uncached window where the board's command server
 * can copy from and to them. */
#define VTP32_XFER_PHYS 0x00020000u
#define VTP32_XFER_SLAB 0x00014000u
#define VTP32_XFER_END (VTP32_XFER_PHYS + VTP32_MAX_APPS * VTP32_XFER_SLAB)

/* Fault injection for tests; each returns 0 or a status. */
/* Mode 0 serves the ordinal, 1 hides it, 2 answers a pointer that is not code. */
int32_t Vtp32FaultOrdinal(int32_t ordinal, int32_t mode);
/* Registers a further host application of this process named `name` and locks the board
 * with it; *app receives its index. Unlock and unregister through the ordinals. */
int32_t Vtp32FaultHoldLock(uint32_t board, const char *name, int32_t *app);
/* Forgets every registration and lock, as a restarted board-access service would. */
int32_t Vtp32FaultResetRegistrations(void);
/* Transfer blocks the host application holds on the board (leak checks). */
int32_t Vtp32DebugBlocksHeld(int32_t app, uint32_t board);

#ifdef __cplusplus
}
#endif
#endif
