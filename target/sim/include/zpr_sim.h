/* Board simulator: what the boards' hardware, the kernel and the base driver module give
 * a board image, for an image that runs as a Linux process. See docs/ARCHITECTURE.md. */
#ifndef ZPR_SIM_H
#define ZPR_SIM_H

#include <stdint.h>
#include <stddef.h>
#include "../abi/zpr_board_abi.h"
#include "vt3626_regs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Board memory ---------------------------------------------------------------- */

/* Board addresses are 32 bit; every board address is also the pointer in this process. */
static inline uint32_t sim_ptr_to_board(const void *p) { return (uint32_t)(uintptr_t)p; }
static inline void *sim_board_to_ptr(uint32_t addr) { return (void *)(uintptr_t)addr; }
/* Whether the bytes lie inside the cached or uncached window. Inline: the timer task's
 * readers (trigger equations, capture programs) ask it at every read of a model variable. */
static inline int sim_mem_is_board(const void *p, size_t len) {
  /* One subtraction and one comparison a window: below the base the difference wraps. */
  const uintptr_t a = (uintptr_t)p;
  return (len <= ZPR_VT3626_CACHED_SIZE && a - ZPR_VT3626_CACHED_BASE <= ZPR_VT3626_CACHED_SIZE - len) ||
         (len <= ZPR_VT3626_PHYS_SIZE && a - ZPR_VT3626_UNCACHED_BASE <= ZPR_VT3626_PHYS_SIZE - len);
}

const char *sim_board_name(void);                /* directory name, or "" for an unnamed test board */
uint32_t sim_board_type(void);                   /* 3626 */
/* The simulator's control block (uncached window) and a configuration-block word. */
struct zpr_sim_ctl *sim_ctl(void);
volatile uint32_t *sim_cfg_word(uint32_t offset);

/* Segment memory handed out by the base module stand-in, and the part of it that the
 * background heap runs on (the allocator grows into it from the first malloc on). */
void sim_segment_region(uint32_t *start, uint32_t *end);
void sim_bgheap_region(uint32_t *start, uint32_t *end);
uint32_t sim_bgheap_break(void);
/* The default morecore of the background heap: moves the break inside the region;
 * returns the old break or (void *)-1. The kernel's memory module may install its own. */
void *sim_bgheap_sbrk(intptr_t increment);
/* The morecore the heap uses from now on (null: the default above). */
void sim_heap_set_morecore(void *(*morecore)(intptr_t increment));
/* The process-wide heap lock (interrupt flag and a spin lock against the simulator's
 * threads), for callers of the allocator's own functions; and a full heap check. */
unsigned long sim_heap_lock(void);
void sim_heap_unlock(unsigned long flag);
int sim_heap_check(void);

/* ---- Virtual CPU and interrupt flag ------------------------------------------------ */

/* The CPU is the thread that entered the image's main. "Interrupts" reach it as a signal
 * and run on the interrupted stack; the interrupt flag below is virtual. */
int sim_on_cpu(void);
unsigned long sim_irq_save(void);         /* returns the old flag (1 enabled), disables */
void sim_irq_restore(unsigned long flag); /* enabling dispatches what was latched */
void sim_irq_disable(void);
void sim_irq_enable(void);
int sim_irq_enabled(void);
/* A section of a few instructions with the CPU's interrupt flag clear (the heap's per-size
 * lists, a coroutine switch): no call, no locked instruction, and too short to count in the interrupts-off
 * figure. What came meanwhile (a signal that found the flag clear, a raise on the CPU, a
 * step asked from outside) is delivered at the end, as sim_irq_restore does. */
extern __thread int sim_tls_on_cpu;
extern volatile int sim_cpu_if;
extern volatile int sim_cpu_owed;
extern volatile uint64_t sim_cpu_off_since;
void sim_cpu_brief_settle(void);
static inline int sim_irq_brief_begin(void) {
  if (!sim_tls_on_cpu) return 0;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  int was = __atomic_load_n(&sim_cpu_if, __ATOMIC_RELAXED);
  if (was) __atomic_store_n(&sim_cpu_if, 0, __ATOMIC_RELAXED);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  return was;
}
static inline void sim_irq_brief_end(int was) {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  if (!was) return;
  __atomic_store_n(&sim_cpu_if, 1, __ATOMIC_RELAXED);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  if (__atomic_load_n(&sim_cpu_owed, __ATOMIC_RELAXED) | (__atomic_load_n(&sim_cpu_off_since, __ATOMIC_RELAXED) != 0))
    sim_cpu_brief_settle();
}

/* The low-level interrupt entry: called on the CPU with the flag disabled and the local
 * controller's in-service bit set whenever the board controller asserts the CPU's line.
 * It must end the in-service state with sim_lapic_eoi() to let further entries in. */
typedef void (*sim_irq_entry_fn)(void);
void sim_cpu_set_irq_entry(sim_irq_entry_fn entry);
void sim_lapic_eoi(void);
unsigned sim_cpu_entry_depth(void); /* entries active on the CPU right now */
/* Inside an entry: the instruction it interrupted (for an interrupt taken when the flag
 * was enabled again, the address the enabling call returns to). */
uintptr_t sim_cpu_interrupted_ip(void);
/* Inside an entry that interrupted the CPU's wait in sim_cpu_idle: the address that call
 * returns to (the code that was idling, as a halted processor's next instruction); else 0. */
uintptr_t sim_cpu_interrupted_idle_ip(void);
/* The image's own code: the executable's text, where the kernel's entries may jump out. */
int sim_addr_in_image(uintptr_t address);
uint64_t sim_cpu_entries(void); /* entries taken since boot */

/* ---- Board interrupt controller (VT3626 FPGA), 1-based numbers ---------------------- */

/* Registers and lines are named in vt3626_regs.h; these are the simulator's names for
 * the ones its tests and images use. */
#define SIM_VT3626_REG_BASE VT3626_REG_BASE
#define SIM_VT3626_INT_FLAGS VT3626_INT_FLAGS
#define SIM_VT3626_INT_MASK VT3626_INT_MASK
#define SIM_VT3626_INT_BUSACK VT3626_INT_BUSACK
#define SIM_VT3626_INT_HIGHEST VT3626_INT_HIGHEST
#define SIM_VT3626_BOOT_STATE VT3626_BOOT_STATE
#define SIM_VT3626_TIMER_CTRL VT3626_TIMER_CTRL

enum {
  SIM_IRQ_WATCHDOG = VT3626_INT_WATCHDOG,
  SIM_IRQ_BUS0 = VT3626_INT_BUS0,
  SIM_IRQ_TIMER_A = VT3626_INT_TIMER_A,
  SIM_IRQ_TIMER_B = VT3626_INT_TIMER_B,
  SIM_IRQ_LINK0 = VT3626_INT_LINK0,
  SIM_IRQ_UART = VT3626_INT_UART,
  SIM_IRQ_HOST = VT3626_INT_HOST,
  SIM_IRQ_TIMER_D = VT3626_INT_TIMER_D
};

void sim_intc_raise(unsigned number); /* any thread; latched in the flag register */
/* A level-triggered device (the UART) dropping its line: the flag clears by itself. */
void sim_intc_lower(unsigned number);
uint32_t sim_intc_pending(void); /* flags & ~mask */

/* A reference dispatcher for images and tests that have no kernel of their own: acks the
 * highest source, ends in-service early and calls the handler with the flag off. */
typedef void (*sim_irq_handler_fn)(unsigned number);
void sim_ref_dispatch_install(void);
void sim_ref_set_handler(unsigned number, sim_irq_handler_fn handler);

/* ---- Registers -------------------------------------------------------------------- */

/* Device registers are reached only through these accessors; each address range is
 * answered by the device model registered for it. Unclaimed reads give all ones. */
typedef struct sim_device_ops {
  uint32_t (*read)(void *ctx, uint32_t offset, unsigned width);
  void (*write)(void *ctx, uint32_t offset, uint32_t value, unsigned width);
} sim_device_ops;

int sim_dev_register(uint32_t base, uint32_t size, const sim_device_ops *ops, void *ctx,
                     const char *name); /* 0, or -1 on overlap or a full table */
uint8_t sim_reg_read8(uint32_t addr);
uint16_t sim_reg_read16(uint32_t addr);
uint32_t sim_reg_read32(uint32_t addr);
void sim_reg_write8(uint32_t addr, uint8_t value);
void sim_reg_write16(uint32_t addr, uint16_t value);
void sim_reg_write32(uint32_t addr, uint32_t value);

/* ---- Time ------------------------------------------------------------------------- */

/* The board's time-stamp counter: real time (CLOCK_MONOTONIC) or stepped, where only the
 * test or the host moves it. */
uint64_t sim_tsc_read(void);
uint64_t sim_tsc_hz(void);
int sim_clock_is_stepped(void);
void sim_clock_set_stepped(int stepped);           /* before any timer is started */
void sim_clock_set_read_increment(uint64_t ticks); /* stepped: each read advances */
/* Stepped: each read inside an interrupt entry (the step's own work) advances this much more,
 * so that code that only computes there still uses up a budget on the board's clock; the
 * background between steps stays free. */
void sim_clock_set_irq_read_cost(uint64_t ticks);
/* Whether the code calling this sees the counter move while it waits on it: real time, or a
 * stepped clock whose reads in this context advance it. On a stepped clock without, only
 * the next step moves it, which a wait with interrupts off never lets come. */
int sim_tsc_moves_while_waiting(void);
/* Stepped: whether a read in any context advances the counter. */
int sim_tsc_reads_move(void);
/* Stepped: called (from whichever thread moves it) after the counter was moved by anything
 * but a read, and after a read increment changed; null withdraws it. Lets a watcher of the
 * clock look again only when it can have moved. */
void sim_clock_set_moved_hook(void (*fn)(void));
void sim_clock_advance(uint64_t ticks); /* stepped: fire what falls due */
int sim_clock_step(void);               /* stepped: jump to the next expiry and fire it; 0 if none */
/* The model's time (seconds), for the host's runs to a model time; null withdraws it. */
void sim_publish_model_time(const double *time);

enum { SIM_TIMER_A = 0, SIM_TIMER_B = 1, SIM_TIMER_D = 2, SIM_TIMER_WD = 3, SIM_TIMER_COUNT = 8 };
/* A board timer raising `irq` every period (or once). */
int sim_timer_start(unsigned id, uint64_t period_ticks, int periodic, unsigned irq);
void sim_timer_stop(unsigned id);
int sim_timer_running(unsigned id);
/* A device model's expiry function, called in place of raising the timer's line (on the
 * CPU in a signal, or in the stepping thread); null restores the plain raise. */
typedef void (*sim_timer_fn)(unsigned id);
void sim_timer_set_expiry(unsigned id, sim_timer_fn fn);

/* ---- Board timers and watchdog (VT3626 register window) ----------------------------- */

/* The timer registers answer in the 0x10000000 window. Timers A and D count up at half
 * the bus clock from 0 to their period and raise their lines at the wrap; timer B runs
 * free at the bus clock times its prescaler's multiplier and raises its line when it
 * reaches the compare value. A timer restarts from 0 when it is started or its period
 * is written while it runs. */
#define SIM_VT3626_TIMER_A_COUNT VT3626_TIMER_A_COUNT
#define SIM_VT3626_TIMER_A_PERIOD VT3626_TIMER_A_PERIOD
#define SIM_VT3626_TIMER_B_COUNT VT3626_TIMER_B_COUNT
#define SIM_VT3626_TIMER_B_COMPARE VT3626_TIMER_B_COMPARE
#define SIM_VT3626_WD_SERVICE VT3626_WD_SERVICE
#define SIM_VT3626_WD_PERIOD VT3626_WD_PERIOD
#define SIM_VT3626_TIMER_D_COUNT VT3626_TIMER_D_COUNT
#define SIM_VT3626_TIMER_D_PERIOD VT3626_TIMER_D_PERIOD
#define SIM_TIMER_CTRL_A_RUN VT3626_CTRL_TIMER_A
#define SIM_TIMER_CTRL_B_RUN VT3626_CTRL_TIMER_B
#define SIM_TIMER_CTRL_B_PRESCALE VT3626_CTRL_PRESCALER
#define SIM_TIMER_CTRL_WD_ON VT3626_CTRL_WATCHDOG
#define SIM_TIMER_CTRL_D_RUN VT3626_CTRL_TIMER_D

/* The watchdog counts periods of (period register + 1) x 1024 bus clocks from the first
 * write of its period register and raises line 2 at the end of each. Writing the service
 * pair SIM_WD_SERVICE_FIRST, SIM_WD_SERVICE_SECOND to the service register serves it.
 * While the control bit is on, a period that ends with the previous one still unserved
 * resets the board: the simulator records it in configuration word SIM_CFG_WD_RESET,
 * shuts the board down and ends the process with SIM_EXIT_WD_RESET. */
#define SIM_WD_SERVICE_FIRST VT3626_WD_SERVICE_FIRST
#define SIM_WD_SERVICE_SECOND VT3626_WD_SERVICE_SECOND
#define SIM_CFG_WD_RESET 0x7000u
#define SIM_EXIT_WD_RESET 72
uint32_t sim_wd_services(void); /* complete service pairs seen since boot */

/* ---- On-board UART (16550 compatible) ---------------------------------------------- */

/* Registers 1 to 8 at SIM_VT3626_UART_BASE + 4 x (register - 1); clock 14745600 Hz. The
 * line's other end is a pseudo-terminal, and characters take their line time on the board
 * clock both ways (zpr_sim_ser16550.h): on the stepped clock nothing moves until the clock
 * does. The peer's modem lines, a break, a stuck transmitter and the declared frame go
 * through the control socket. The UART's interrupt (17) is a level: it follows the pending
 * causes. */
#define SIM_VT3626_UART_BASE VT3626_UART_BASE
/* The pseudo-terminal a peer opens (also the board directory's "uart" line), or "" when
 * none could be created. */
const char *sim_uart_pty_path(void);
/* The control socket's name (the directory's "uart-ctl" line), or "". */
const char *sim_uart_ctl_name(void);

/* ---- Firmware ---------------------------------------------------------------------- */

/* Configuration-block words the board firmware writes before the image starts. */
#define SIM_CFG_GLOBAL_MEM_START 0x078u
#define SIM_CFG_GLOBAL_MEM_USED 0x07Cu
#define SIM_CFG_SERIAL_NUMBER 0x088u
#define SIM_CFG_BOARD_VERSION 0x08Cu /* three words */
#define SIM_CFG_CPU_CLOCK_KHZ 0x098u
#define SIM_CFG_BUS_CLOCK_HZ 0x09Cu
#define SIM_CFG_CONFIG_VERSION 0x0B4u   /* host readers require it above 0xFFFF */
#define SIM_CFG_APPLICATION_PATH 0x0E0u /* 256 bytes */
#define SIM_CFG_MAX_TEMPERATURE 0x204u
#define SIM_CFG_APPLICATION_LOCATION 0x24Cu
#define SIM_CFG_GLOBAL_HEAP_LIMIT 0x27Cu
#define SIM_CFG_FIRMWARE_INFO 0x288u
#define SIM_CFG_MP_CORES 0x4ACu    /* cores of the application */
#define SIM_CFG_BOARD_CORES 0x4B0u /* cores of the board */

/* What this firmware writes there. The registry (header at 0x458, entries 1001 and 4160)
 * and the firmware's records fill the first SIM_FW_GLOBAL_USED bytes of global memory. */
#define SIM_FW_SERIAL_NUMBER 362601u
#define SIM_FW_BOARD_VERSION 4u
#define SIM_FW_BUS_CLOCK_HZ 100000000u
#define SIM_FW_CONFIG_VERSION 0x00020000u
#define SIM_FW_MAX_TEMPERATURE 90u
#define SIM_FW_FIRMWARE_INFO 0x00020400u
#define SIM_FW_VERSION_WORD 0x0204000Fu /* boot firmware 2.4.0, release */
#define SIM_FW_GLOBAL_USED 0x1000u

/* Fills the configuration block and the registry as the firmware leaves them; the boot
 * calls it before the image's entry. */
void sim_firmware_start(void);

/* ---- Boot and stop ---------------------------------------------------------------- */

/* The image's entry on the CPU thread. The simulator's default runs the image's main; a
 * board kernel defines its own (the background function) and calls sim_image_main. */
int sim_board_entry(int argc, char **argv);
int sim_image_main(int argc, char **argv);
int sim_image_argc(void);
char **sim_image_argv(void);

/* The background loop's pause: returns after an interrupt, a doorbell from the host or
 * about a millisecond, so an idle board does not spin a host core. */
void sim_cpu_idle(void);
/* The command server took a command of the host's queue: the host's waiters are woken, and
 * the background's next pause returns at once, so that the commands behind it are served
 * in the passes that follow rather than at the next timer release. */
void sim_host_command_served(void);
/* The background has more to do at once (a request's next stage): its next pause returns
 * at once, as a board's background loop, which never pauses, would go on. */
void sim_cpu_pass_again(void);
/* The board took something the host gave it (a message of a host queue): the host's
 * waiters are woken. Any context, interrupts included. */
void sim_host_wake_waiters(void);
/* The frame reported a task overrun: the board's log names the host stall it followed, if any. */
void sim_overrun_reported(void);

int sim_stop_requested(void); /* the stop word holds the request */
void sim_stop_answer(void);   /* overwrite it with the acknowledgement */
/* Called from the board's exit paths: stops the timers, removes the directory entry and
 * the memory object's name. Safe to call twice. */
void sim_board_shutdown(void);

/* Debug output of the simulator itself (write(2) to stderr, no stdio, no allocation). */
void sim_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
#endif
