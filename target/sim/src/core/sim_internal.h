/* Simulator internals shared between its source files. */
#ifndef ZPR_SIM_INTERNAL_H
#define ZPR_SIM_INTERNAL_H

#include "zpr_sim.h"
#include <signal.h>
#include <stdint.h>
#include <time.h>
#include <sys/types.h>

#define SIM_SIGIRQ (SIGRTMIN + 1)
#define SIM_SIGTIMER (SIGRTMIN + 2)

struct sim_board {
  int mapped; /* board memory is in place */
  int named;  /* has a directory entry and a persistent object name */
  char name[40];
  char shm_name[48];
  char dir_file[448];
  unsigned long long shm_ino; /* the memory object's inode, named in the directory entry */
  uint32_t type;
  int shut_down;
  int held; /* the memory object belongs to the launcher, which outlives this image */
  unsigned char *slot_pages; /* ZPR_SLOT_PAGES of the object, mapped */
  pid_t owner;               /* the board's process; its children own nothing of it */
  int object_made;           /* this process made the object and has not removed its name */
};
extern struct sim_board sim_board;

/* "<runtime dir>" into out (at least 400 bytes). */
void sim_runtime_dir(char *out);
/* memory */
int sim_mem_setup(char **envp);
/* Removes the memory objects of boards killed outright, under any runtime directory. */
void sim_mem_reclaim_dead(void);
/* Removes what the board leaves behind (its object's name, its directory entry) once, on
 * every way it ends: async-signal-safe. */
void sim_board_release(void);
/* What the common sources take from the board type, each defined by the board's own models:
 * its number (SIM_BOARD_TYPE in its register window's model, which also tags the image file
 * for a launcher, zpr_board_abi.h), the line the host's interrupt raises, whether the bus
 * boards' fast windows are there, and where the process heap goes (its firmware's part:
 * the VT3741's fills its section first). */
extern const uint32_t sim_board_type_number;
#define SIM_BOARD_TYPE(n)                  \
  const uint32_t sim_board_type_number = n; \
  __attribute__((section(ZPR_BOARD_TYPE_SECTION), used, aligned(4))) const char sim_board_type_tag[8] = "VT" #n
unsigned sim_board_host_line(void);
int sim_board_xpb_fast_windows(void);
void sim_board_heap_region(char **envp, uint32_t *start, uint32_t *end);
/* A bus slot's page of the board's object (zpr_board_abi.h), or null. */
void *sim_slot_page(unsigned slot);
const char *sim_env(char **envp, const char *key);
/* cpu */
void sim_cpu_init(void);
void sim_cpu_kick(void); /* the controller asserts: deliver or signal the CPU */
pid_t sim_cpu_tid(void);
void sim_cpu_enter_signal(void);
void sim_cpu_enter_signal_at(uintptr_t ip); /* the signal found the CPU at ip */
void sim_cpu_leave_signal(void);
/* heap call trace (sim_malloc_trace.c), under the heap's lock */
#define SIM_HEAP_TRACE_MAGIC "ZPRHEAP1"
enum { SIM_HEAP_MALLOC = 1, SIM_HEAP_FREE, SIM_HEAP_REALLOC, SIM_HEAP_CALLOC, SIM_HEAP_MEMALIGN };
struct sim_heap_trace_record {
  uint32_t kind, size; /* memalign: the alignment in the in field */
  uint64_t in, out;
};
extern int sim_heap_tracing;
void sim_heap_trace_setup(const char *path);
void sim_heap_trace(unsigned kind, size_t size, const void *in, const void *out);
void sim_heap_trace_flush(void);
/* controller */
int sim_intc_asserted(void);
void sim_intc_init(void);
/* Raises a line for count events that must not merge: each beyond the first is latched
 * again when the one before is acknowledged; with owe_latched also the first when it finds
 * the line latched. Returns 1 when the line was latched already. */
int sim_intc_raise_counted(unsigned number, uint32_t count, int owe_latched);
uint32_t sim_intc_owed(unsigned number); /* raises of a counted line still to latch */
/* time base of the bus-clocked time stamps (register offsets in the 4 KB window) */
uint32_t sim_timebase_read(uint32_t offset);
void sim_timebase_write(uint32_t offset, uint32_t value);
/* Macro ticks: n came in on a link port that takes them; a port's line routing changed. */
void sim_timebase_macro_ticks(uint32_t n);
void sim_timebase_links_changed(void);
#define SIM_TIMER_MACRO 6 /* the board timer of the time base's ticks out (4: the 16550 model) */
/* board timers and watchdog (offsets in the 4 KB window; control is the timer control word) */
uint32_t sim_timers_read(uint32_t offset);
void sim_timers_write(uint32_t offset, uint32_t value);
void sim_timers_control(uint32_t old_control, uint32_t control);
uint32_t sim_wd_read(uint32_t offset);
void sim_wd_write(uint32_t offset, uint32_t value);
void sim_wd_service_order(uint32_t first, uint32_t second);
uint32_t sim_thermal_register(uint32_t stored);
uint32_t sim_thermal_sensor(void);
void sim_thermal_check(void); /* after a change of the junction or a thermal register */
uint32_t sim_bus_clock_hz(void);
/* A model met an offset it does not know (logged a few times per run, never answered silently). */
void sim_log_unmodelled(const char *what, uint32_t offset);
/* on-board UART */
void sim_uart_init(void); /* after the clock: the model's line thread reads it */
struct sim_ser16550 *sim_uart_instance(void);
/* clock */
uint64_t sim_clock_now(void); /* the counter without the read increment */
/* Stepped: moves the counter up to `target` (never back), firing what falls due. Threads
 * that move it to one partner's stamp at once stop at the stamp together. */
void sim_clock_advance_to(uint64_t target);
/* The board acknowledged these lines (they were latched): real time, a release of the step
 * timer is taken, and its lateness counted. Before the next owed raise latches. */
void sim_clock_lines_acked(uint32_t lines);
/* A step timer of the model's own (the decrementer) taken by its entry: its release's
 * lateness, as timer A's is found when its line is acknowledged. */
void sim_clock_model_step_taken(void);
void sim_clock_init(int stepped);
/* The timer whose expiries drive the board's timer task when it is not timer A (the
 * PowerPC decrementer): the step timer, at whose expiry a model step ends, whose
 * expiries the stall seam (ZPR_SIM_STALL) counts and whose releases are recorded as
 * timer A's; latched: its last expiry is not yet taken. */
void sim_clock_step_timer_set(unsigned id, int (*latched)(void));
void sim_clock_shutdown(void);
/* Stepped: one step of the model, every expiry up to and including the step timer's
 * next one (the next expiry of any timer while the step timer is off); 0 if none runs.
 * On the CPU with interrupts on, the step's interrupts have run when it returns. */
int sim_clock_model_step(void);
/* run commands and single steps of the host (sim_run.c) */
int sim_run_on_cpu(void);        /* the CPU's idle point: 1 when it ran a step */
void sim_run_from_ctl(void);     /* the control thread: steps the CPU has not come for */
int sim_run_pending(void);       /* a command or single steps are waiting */
void sim_run_take_outside(void); /* on the CPU, flag set: a step the control thread asked for */
int sim_ctl_quitting(void);      /* the control thread is being ended */
/* A step asked for from outside: the control thread sets WANTED, the CPU takes it
 * (TAKING) and sets DONE when the clock has moved and the line is raised; a request the
 * CPU has not taken can be withdrawn (back to IDLE). */
enum { SIM_OUTSIDE_IDLE, SIM_OUTSIDE_WANTED, SIM_OUTSIDE_TAKING, SIM_OUTSIDE_DONE };
extern volatile int sim_run_outside_step;
/* The usual case, nothing asked for, is one load where the flag is restored, not a call. */
static inline void sim_run_take_outside_if_wanted(void) {
  if (__atomic_load_n(&sim_run_outside_step, __ATOMIC_ACQUIRE) == SIM_OUTSIDE_WANTED) sim_run_take_outside();
}
/* real-time scheduling of the CPU thread (sim_rt.c) */
void sim_rt_setup(void);
/* Real-time idle (sim_rt_idle.c): how long before a due time the CPU polls (0: it sleeps);
 * the poll until the release or anything else that wakes the CPU, 0 when it did not poll
 * (the due time passed, or the host needs the CPU). due: CLOCK_MONOTONIC ns. */
uint64_t sim_rt_idle_lead(void);
int sim_rt_idle_poll(uint64_t due, volatile uint32_t *doorbell, uint32_t bell);
/* Per release of the step timer (sim_release.c). ready_since: board time the CPU went to
 * its idle point, 0 while it is busy (an interrupt entry clears it). */
extern volatile uint64_t sim_release_ready_since;
/* Set by sim_cpu_idle around its wait: the address the call returns to (sim_cpu.c). */
extern volatile uintptr_t sim_cpu_waiting_ip;
void sim_release_idle(int idle);
int sim_release_ready_at(uint64_t due);
/* owing: raises of the line still owed from earlier releases. Before the release is raised. */
void sim_release_record(uint64_t due, uint64_t now, uint64_t period, uint64_t merged, int ready, int owing);
void sim_release_overrun(void); /* the release found its line still latched */
/* boot */
int sim_directory_write(void);
int sim_directory_note(const char *key, const char *value); /* an extra line of the entry */
int sim_directory_owner_alive(const char *name);
/* The lock under which a memory object of a board name is replaced or removed as stale
 * (host side: the board directory); -1 when it cannot be taken. */
int sim_directory_lock_objects(void);
void sim_directory_unlock_objects(int fd);
void sim_directory_remove(void);
int sim_futex_wait(volatile uint32_t *word, uint32_t seen, long timeout_ns);
/* As sim_futex_wait, until an absolute CLOCK_MONOTONIC time in nanoseconds. */
int sim_futex_wait_until(volatile uint32_t *word, uint32_t seen, uint64_t mono_ns);
/* Real time: the CLOCK_MONOTONIC time of the next expiry of a running timer (0: none, or
 * the stepped clock). */
uint64_t sim_clock_next_due_mono(void);
void sim_futex_wake(volatile uint32_t *word);
void sim_fatal(const char *what) __attribute__((noreturn));
/* Start time of a process in clock ticks since boot (0 when it is gone): with the pid it
 * names one process, even after the pid is reused. */
unsigned long long sim_proc_start_time(long pid);

/* Links between the cores of the board and the start line (sim_ivl.c); the fibres' side
 * of the start line (sim_link.c). */
void sim_ivl_start(void);
void sim_ivl_shutdown(void);
void sim_start_line_raise(void);
void sim_start_line_arrive(uint32_t generation);
uint32_t sim_start_line_seen(void);
void sim_link_start_line_send(uint32_t generation);
/* A board source that a link port can carry (timer A, timer B, the watchdog) fired. */
void sim_link_source_fired(unsigned irq);
/* Line 15 as the macro tick: a port taking ticks in (mode 1), one sending them (mode 2);
 * ticks sent out; ticks that came in taken now. */
int sim_link_mat_input(void);
int sim_link_mat_output(void);
void sim_link_mat_send(uint32_t ticks);
void sim_link_mat_poll(void);

/* CLOCK_MONOTONIC in nanoseconds: the host's clock that due times, idle polls and waits use. */
static inline uint64_t sim_mono_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

#endif
