/* What a simulated board and a host program agree on: the memory object, the board
 * directory and the simulator's control block. Plain constants and layouts only; this
 * header is shared by both sides, code is not. */
#ifndef ZPR_BOARD_ABI_H
#define ZPR_BOARD_ABI_H

#include <stdint.h>

/* Board memory of a VT3626 core. The object is the board's physical global memory;
 * the board maps it cached at 0x00400000 (from object offset 0x400000) and uncached
 * over the whole object at 0x20000000. */
#define ZPR_VT3626_PHYS_SIZE 0x08000000u
/* Past its memory, out of the board's address windows, a board's object holds one page
 * per bus slot where the slot's board model meets host programs (a HIL board's pins); the
 * pages go with the object, also when the board is killed. */
#define ZPR_SLOT_PAGES ZPR_VT3626_PHYS_SIZE
#define ZPR_SLOT_PAGE_SIZE 0x1000u
#define ZPR_SLOT_PAGES_SIZE (16u * ZPR_SLOT_PAGE_SIZE)
#define ZPR_VT3626_CACHED_BASE 0x00400000u
#define ZPR_VT3626_CACHED_SIZE 0x07C00000u
#define ZPR_VT3626_UNCACHED_BASE 0x20000000u
#define ZPR_VT3626_UNCACHED_BIT 0x20000000u

/* Fixed places inside it (board addresses). */
#define ZPR_VT3626_IMAGE_DATA 0x00400000u /* writable segments of the image */
#define ZPR_VT3626_IMAGE_DATA_END 0x00700000u
#define ZPR_VT3626_EXC_DUMP 0x00700000u   /* exception dump area, 32 KB */
#define ZPR_VT3626_GLOBAL_MEM 0x00800000u /* global heap begins here */
#define ZPR_VT3626_GLOBAL_MEM_END 0x01800000u
#define ZPR_VT3626_SEGMENT_MEM 0x01800000u /* the base module's segment memory */
#define ZPR_VT3626_SEGMENT_MEM_END 0x07F00000u
#define ZPR_VT3626_CFG_BLOCK 0x07FF0000u /* VT3626_CFG_STRUCT, 64 KB */
#define ZPR_VT3626_CFG_SIZE 0x00010000u

/* Physical range the board-access library stand-in hands out as host transfer blocks
 * (reached through the uncached window); nothing on the board may claim it. */
#define ZPR_VT3626_XFER_PHYS 0x00020000u
#define ZPR_VT3626_XFER_PHYS_END 0x003F4000u

/* Stop handshake in the configuration block. */
#define ZPR_CFG_STOP_WORD 0x004u
#define ZPR_STOP_REQUEST 0x69233D28u
#define ZPR_STOP_ACK 0x444F4E45u /* "DONE" */

/* The simulator's own control block: physical offset 0x1000, only visible through the
 * uncached window (board address 0x20001000), outside everything the image uses. */
#define ZPR_SIM_CTL_PHYS 0x00001000u
#define ZPR_SIM_CTL_MAGIC 0x4D49535Au /* "ZSIM" */
#define ZPR_SIM_CTL_VERSION 1u

enum zpr_sim_clock_mode { ZPR_CLOCK_REALTIME = 0, ZPR_CLOCK_STEPPED = 1 };

enum zpr_sim_state { ZPR_SIM_BOOTING = 0, ZPR_SIM_RUNNING = 1, ZPR_SIM_STOPPED = 2 };

/* All words are 32-bit little endian; the 64-bit words are naturally aligned.
 * Counters are written last with release ordering and read with acquire ordering. */
struct zpr_sim_ctl {
  uint32_t magic; /* ZPR_SIM_CTL_MAGIC once the board is up */
  uint32_t version;
  uint32_t board_type; /* 3626, 3615, 3741 */
  uint32_t clock_mode; /* enum zpr_sim_clock_mode */
  uint32_t state;      /* enum zpr_sim_state */
  uint32_t pid;
  uint32_t doorbell;         /* bumped by the host after any request; futex word, wake all */
  uint32_t host_irq_request; /* host increments: raise the host interrupt once per count */
  uint32_t host_irq_done;    /* board: host interrupts raised so far */
  uint32_t step_request;     /* host increments by N: run N timer expiries (stepped mode) */
  uint32_t step_done;        /* board: timer expiries run so far; futex word */
  uint32_t image_anchor;     /* board address of a record the image publishes, or 0 */
  uint64_t tsc;              /* board time-stamp counter, updated on every step */
  uint64_t tsc_hz;           /* ticks per second of the time-stamp counter */
  /* Run commands of the stepped clock. The host writes run_kind and its argument, then
   * bumps run_request and rings the doorbell; the board runs the steps by itself and sets
   * run_done to run_request when the command has ended (futex word, wake all). Bumping
   * run_cancel ends the command in progress. A step is done when every release it caused
   * has run to its end. One host drives a board's clock at a time. */
  uint32_t run_request;
  uint32_t run_done;
  uint32_t run_kind;       /* enum zpr_sim_run_kind */
  uint32_t run_status;     /* board: enum zpr_sim_run_status of the command that ended */
  uint32_t run_steps;      /* ZPR_RUN_STEPS: how many */
  uint32_t run_steps_done; /* board: steps of the command in progress or the last one */
  double run_until;        /* ZPR_RUN_UNTIL: the model time to reach, seconds */
  uint32_t run_cancel;
  uint32_t model_time_addr; /* board address of the model's time (a double), 0 until published */
  /* The board's figures of its step timer (timer A), in both clock modes. An expiry that
   * falls due before the one before it was taken (merged by the host's kernel, or its
   * line still latched) is an overrun: it is delivered as a release of its own. */
  uint64_t step_releases;
  uint64_t step_overruns;
  uint64_t step_worst_lateness_ns; /* real time: delivery after the expiry's due time */
  uint64_t step_last_lateness_ns;
  uint32_t rt_flags;    /* ZPR_RT_*: what the CPU thread was granted in real-time mode */
  uint32_t rt_cpu;      /* the CPU it is pinned to, with ZPR_RT_PINNED */
  /* Stepped: wall time the CPU spent in the interrupts of the steps it took, brought up to
   * date when a step or run command ends and every few thousand steps. */
  uint64_t run_work_ns;
  /* Real time, worst since the board started or a host last wrote 0: a release of the step
   * timer taken (its line acknowledged) after its due time, and the longest stretch with
   * the CPU's interrupt flag clear, with the board address of the code that set it again
   * (the end of an interrupt-locked section, or an interrupt entry's own return). */
  uint64_t release_worst_lateness_ns;
  uint64_t step_worst_ip; /* the code the latest step-timer signal found running */
  uint64_t irq_off_worst_ns;
  uint64_t irq_off_worst_ip;
  uint64_t irq_entry_worst_ns; /* the longest outermost interrupt: the timer task's step, say */
  /* Sleepers on the doorbell. A sleeper adds 1, then reads the doorbell again and sleeps
   * only if it has not moved; a ringer bumps the doorbell, then wakes only if this is not
   * 0 (all four accesses sequentially consistent): a ring is never lost, and one that
   * finds nobody asleep costs no system call. Whoever sleeps on the doorbell counts. */
  uint32_t doorbell_sleepers;
  /* What the board has taken of what the host gave it, commands of its command queue and
   * messages of host queues (futex word, wake all), and its sleepers, counted as on the
   * doorbell: a host waiting for an acknowledge or for room sleeps here instead of polling. */
  uint32_t host_served;
  uint32_t host_served_sleepers;
  /* A release that came late by half a period or 1 ms, whichever is less, when the CPU was
   * ready for it (idle when its due time passed), or in real time at all (the board never
   * holds the timer's signal back), is a host stall: the host did not run the board.
   * Overruns while the board is behind after one coincide with it. */
  uint32_t step_last_ready; /* the latest release's CPU was ready for it */
  uint64_t host_stalls;
  uint64_t host_stall_worst_ns;
  uint64_t host_stall_total_ns;
  uint64_t overruns_in_stall;
  /* Who made the object: the board image, or the launcher that keeps it across image
   * starts. Written once the object has its size and kept for its whole life (the board's
   * start clears the words above only), so that an object whose maker was killed outright
   * is told from a live one under any runtime directory. A live maker also holds a shared
   * lock on the object from before it has its size. */
  uint32_t owner_pid;
  uint32_t owner_mark;  /* ZPR_SIM_OWNER_MARK once pid and start are written */
  uint64_t owner_start; /* process start time in clock ticks, as in /proc/<pid>/stat */
};
#define ZPR_SIM_OWNER_MARK 0x4E574F5Au /* "ZOWN" */

enum zpr_sim_run_kind { ZPR_RUN_NONE = 0, ZPR_RUN_STEPS = 1, ZPR_RUN_UNTIL = 2, ZPR_RUN_FREE = 3 };
/* ZPR_RUN_REFUSED: not the stepped clock, an unknown kind, or a run to a model time on a
 * board whose image publishes none. */
enum zpr_sim_run_status { ZPR_RUN_ENDED = 0, ZPR_RUN_CANCELLED = 1, ZPR_RUN_REFUSED = 2 };
enum { ZPR_RT_FIFO = 1u, ZPR_RT_LOCKED = 2u, ZPR_RT_PINNED = 4u };

#ifdef __cplusplus
static_assert(sizeof(struct zpr_sim_ctl) == 256, "the control block keeps its size");
#else
_Static_assert(sizeof(struct zpr_sim_ctl) == 256, "the control block keeps its size");
#endif

/* Board directory: one file per running board, "<runtime dir>/boards/<name>", lines of
 * "key=value": name, type, shm, size, pid, start (process start time in clock ticks),
 * and uart (the pseudo-terminal of the on-board UART) when the board has one. */
#define ZPR_RUNTIME_DIR_ENV "ZPR_RUNTIME_DIR"
#define ZPR_BOARD_NAME_ENV "ZPR_BOARD"
/* Host programs look a board up by its first 8 characters (the board-access library's
 * board name), so a longer name could reach another board: boards refuse one. */
#define ZPR_BOARD_NAME_CHARS 8
#define ZPR_CLOCK_ENV "ZPR_CLOCK"   /* "realtime" or "stepped" */
#define ZPR_RT_CPU_ENV "ZPR_RT_CPU" /* real time: the CPU to pin the board's CPU thread to */
#define ZPR_SHM_PREFIX "/zpr."
/* An image's section holding its board type, "VT3626", "VT3615" or "VT3741" (8 bytes,
 * zero-padded): the launcher starts the image as its board type. */
#define ZPR_BOARD_TYPE_SECTION ".zpr_board"
/* The board's memory object, created and kept by the launcher across image starts. */
#define ZPR_BOARD_MEMORY_ENV "ZPR_BOARD_MEMORY"

#endif
