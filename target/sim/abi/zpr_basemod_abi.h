/* The board's base driver module as the cores of one VT3626 board share it: one memory
 * object per board, created and filled by the board launcher before any core starts and
 * mapped by every core process at ZPR_BASEMOD_ADDR. It holds what the images of all cores
 * see at fixed places (slot owners, bus lock bytes, interrupt-line users, the shared link
 * memory) and what the bus hardware of the board is (which board sits in which slot, the
 * slot registers). Everything inside is addressed by its byte offset from the start of the
 * object, never by a pointer: other processes map it elsewhere.
 *
 * Offsets carry no integer suffix: the simulator also hands them to the assembler. */
#ifndef ZPR_BASEMOD_ABI_H
#define ZPR_BASEMOD_ABI_H

#include <stdint.h>

/* A core process learns its core (the local APIC id, 0 to 3) and the board's object from
 * these; without ZPR_BASEMOD a process is a single-core board with an object of its own. */
#define ZPR_CORE_ENV "ZPR_CORE"
#define ZPR_BASEMOD_ENV "ZPR_BASEMOD"
#define ZPR_BASEMOD_SHM_PREFIX "/zpr-base."
#define ZPR_BASEMOD_MAGIC 0x444D425Au /* "ZBMD" */
#define ZPR_BASEMOD_VERSION 1u
#define ZPR_BASEMOD_ADDR 0x30000000
#define ZPR_BASEMOD_SIZE 0x00810000
#define ZPR_BASEMOD_MAX_CORES 4u /* cores of a VT3626 */
#define ZPR_XPB_SLOTS 16u

/* ---- header (offset 0) ----------------------------------------------------------------- */
#define ZPR_BM_MAGIC 0x0000 /* written last by the launcher */
#define ZPR_BM_VERSION 0x0004
#define ZPR_BM_SIZE 0x0008
#define ZPR_BM_CORES 0x000C          /* core processes of the board (config word 0x4AC) */
#define ZPR_BM_LAUNCHER_PID 0x0010   /* the launcher that created it (stale when gone) */
#define ZPR_BM_BOARD_REVISION 0x0014 /* the processor board's version word for entry 3626, 0 none */

/* ---- the bus: per slot {id register, scanner's board type, firmware record} ------------ */
#define ZPR_BM_SLOTS 0x0100
#define ZPR_BM_SLOT_STRIDE 16
#define ZPR_BM_SLOT_ID 0        /* all ones: empty slot */
#define ZPR_BM_SLOT_TYPE 4      /* -1 empty, 0 unknown, 1..41 (scanner's result) */
#define ZPR_BM_SLOT_FW_RECORD 8 /* host-shared offset of a firmware record, or 0 */
#define ZPR_BM_SLOT_FLAGS 12    /* bit 0: the id register's bits 16-23 are unstable */
/* Plain register storage behind each slot's 64-byte window (the id register excepted). */
#define ZPR_BM_SLOT_REGS 0x0200
#define ZPR_BM_SLOT_REGS_STRIDE 64

/* ---- objects the images share, with their initial values ------------------------------- */
#define ZPR_BM_XPB_SLOT_OWNER 0x0C00       /* 16 words, 0 */
#define ZPR_BM_XPB_VIRTUAL_OWNER 0x0C40    /* word, 0 */
#define ZPR_BM_XPBINT_DEF_LINE_USER 0x0C44 /* word, 0 */
#define ZPR_BM_XPB_LOCK_SLOT_OWNER 0x0C48  /* lock byte, 1 free */
#define ZPR_BM_XPB_LOCK_INT_LINE 0x0C49    /* lock byte, 1 free */
#define ZPR_BM_XPB_LOCK_INT_ACK 0x0C4A     /* lock byte, 1 free */
#define ZPR_BM_SER3626_OWNER 0x0C4C        /* word, 0 */
#define ZPR_BM_XPBINT_USED_LINES 0x0C50    /* 8 words, 0 */
#define ZPR_BM_BUSY_CORE_LOCK 0x0C70       /* kernel spin lock word, 0 free */
#define ZPR_BM_BUSY_CORE 0x0C80            /* 16 words, 0 */
#define ZPR_BM_VVL_CPU_ID 0x0CC0           /* 16 words, -1 */
/* Link locks: 32-bit words, 1 free, taken by atomic decrement to 0. */
#define ZPR_BM_VVL_LOCK_CONFIG 0x0D00
#define ZPR_BM_VVL_LOCK_GET_CONN 0x0D04
#define ZPR_BM_VVL_LOCK_PHYS_PORT 0x0D08
#define ZPR_BM_VVL_LOCK_SWG_ADMIN 0x0D0C
/* Holders of the three bus lock bytes above (core id, 0 none), and how many releases
 * were refused to a core that did not hold the lock. */
#define ZPR_BM_XPB_LOCK_HOLDERS 0x0E00 /* 3 words, 0 */
#define ZPR_BM_XPB_LOCK_REFUSED 0x0E0C /* word, 0 */
/* Words for tools and tests (a barrier, counters); no image uses them. */
#define ZPR_BM_SCRATCH 0x0F00
#define ZPR_BM_SCRATCH_WORDS 64

/* ---- shared link memory ------------------------------------------------------------------
 * Words 0 to 3: owners of physical link ports 0 to 3 (-1 free). Then the buffers, 8 KiB
 * each, 64 per connection record (channels 8-15 direction B, channels 8-15 direction A,
 * then three per channel 0-7 direction B, three per channel 0-7 direction A), then the 16
 * connection records of 134 words, then the table of the records' offsets. Every offset
 * stored in here is a byte offset from the start of the link memory. */
#define ZPR_BM_LINK_MEM 0x1000
#define ZPR_LM_PORT_OWNERS 0x0
#define ZPR_LM_BUFFERS 0x10
#define ZPR_LM_BUFFER_SIZE 0x2000
#define ZPR_LM_BUFFERS_PER_RECORD 64
#define ZPR_LM_RECORDS 0x800010
#define ZPR_LM_RECORD_WORDS 134
#define ZPR_LM_RECORD_TABLE 0x802190
#define ZPR_LM_CONNECTIONS 16
#define ZPR_LM_SIZE 0x8021D0

/* ---- slave interrupt controllers of the bus slots (after the link memory) ------------- */
#define ZPR_BM_ICU 0x803400 /* 16 records */
#define ZPR_BM_ICU_STRIDE 32
#define ZPR_ICU_MODE 0     /* last command: 0 reset, 10 normal, 11 status, 17/25 set-up */
#define ZPR_ICU_COUNT 4    /* data words taken since the set-up command */
#define ZPR_ICU_DATA 8     /* four words: vector base, line, 9, mask */
#define ZPR_ICU_PENDING 24 /* request inputs raised, bit per slave interrupt */
#define ZPR_ICU_STATE 28   /* bit 0 active; bits 8-10 + 1: slave interrupt last vectored */

/* ---- register emulator of the processor board ------------------------------------------ */
#define ZPR_BM_EMULATOR_CONTROL 0x803600 /* bit s: slot s emulated; bit 16: globally on */
#define ZPR_BM_EMULATOR_DATA 0x803610    /* eight words per slot */

/* ---- the bus scan the launcher runs before the images (after the emulator) -------------
 * Written by the scanner process, the magic last; each core's firmware step copies it
 * into its registry: the slot list below entry 4097 and the board entries under it. */
#define ZPR_BM_SCAN 0x804000
#define ZPR_SCAN_MAGIC_WORD 0x0 /* ZPR_SCAN_MAGIC once complete */
#define ZPR_SCAN_COUNT 0x4      /* entries */
#define ZPR_SCAN_SLOTS 0x10     /* 16 x {type, firmware record present, record's 3 words} */
#define ZPR_SCAN_SLOT_STRIDE 20
#define ZPR_SCAN_ENTRIES 0x200
#define ZPR_SCAN_ENTRY_SIZE \
  352 /* id, parent index (-1: the scanner entry), status, version, version2,
                                   user word, kind, data size, name[32], data[288] */
#define ZPR_SCAN_ENTRY_DATA_MAX 288
#define ZPR_SCAN_MAX_ENTRIES ((0xC000 - ZPR_SCAN_ENTRIES) / ZPR_SCAN_ENTRY_SIZE)
#define ZPR_SCAN_MAGIC 0x4E414353u /* "SCAN" */

/* ---- internal links between the cores and the start line --------------------------------
 * Per core and port a register page {status, line configuration, mask, pending lines};
 * per core a routing word (byte p: 0x10 | 4 x remote core + remote port) and a doorbell
 * (futex) that another core rings after raising lines there; the start line's latest
 * generation (0 none), which the core seeing it first passes on. */
#define ZPR_BM_IVL 0x803C00
#define ZPR_BM_IVL_STRIDE 16 /* per (core, port), core-major */
#define ZPR_IVL_STATUS 0
#define ZPR_IVL_CONFIG 4
#define ZPR_IVL_MASK 8
#define ZPR_IVL_PENDING 12
#define ZPR_BM_IVL_ROUTING 0x803D00  /* word per core at 16 x core */
#define ZPR_BM_IVL_DOORBELL 0x803D40 /* word per core */
#define ZPR_BM_START_LINE 0x803D50
/* The sender's time-stamp counter at its latest raise towards a (core, port), and at the
 * start line's latest generation: a stepped clock catches up with it before it sees the
 * lines (64-bit words, core-major). */
#define ZPR_BM_IVL_STAMP 0x803D60
#define ZPR_BM_START_STAMP 0x803DE0

/* Connection record words. */
#define ZPR_CONN_SINGLE_B 0  /* 8 buffer offsets: channels 8-15, B to A */
#define ZPR_CONN_SINGLE_A 8  /* 8 buffer offsets: channels 8-15, A to B */
#define ZPR_CONN_TRIPLE_B 16 /* 8 triple-buffer records of 7 words */
#define ZPR_CONN_TRIPLE_A 72
#define ZPR_CONN_TRIPLE_WORDS 7 /* reader, writer, spare index, updated, 3 offsets */
#define ZPR_CONN_ENDPOINT_A 128 /* core, port */
#define ZPR_CONN_ENDPOINT_B 130
#define ZPR_CONN_STATE 132 /* 0 free, 1 half-open, 2 connected */
#define ZPR_CONN_KIND 133

#endif
