/* VT3626 interrupt handling: the interrupt lock and its monitor, the board's interrupt
 * mask and flags, the vector table, and taking the board interrupt from Linux and giving
 * it back. Interrupt numbers are 1-based: interrupt n is bit n - 1 of the registers. */
#ifndef ZPR_INT3626_H
#define ZPR_INT3626_H

#include <stdint.h>

#include "zpr_base.h"
#include "zpr_sim.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- interrupt lock ------------------------------------------------------------------ */

/* Start of the current lock, longest lock in real-time mode (ticks, its end's return
 * address, seconds), and how many locks real-time mode saw and how many of them were
 * longer than 10 microseconds. */
extern volatile uint64_t torlib_int_disable_start_time;
extern volatile uint64_t torlib_int_disable_max_time;
extern volatile uintptr_t torlib_int_disable_max_time_ip;
extern volatile double torlib_int_disable_max_time_flt;
extern volatile uint32_t torlib_int_lock_count;
extern volatile uint32_t torlib_int_lock_long_count;
extern volatile int torlib3626_rtk_rtmode; /* 1 real-time, 0 idle */

void torlib_check_int_lock_duration(uint64_t ticks);
int torlib_rtk_set_rt_mode(int mode);

/* One critical section: the flag as it was, and the section's own start, so that a lock
 * inside another reports its own length and the outer one its whole length. */
typedef struct torlib_int_lock {
  unsigned long flags;
  uint64_t start;
} torlib_int_lock_t;

static inline torlib_int_lock_t torlib_int_lock(void) {
  torlib_int_lock_t l;
  l.flags = sim_irq_save();
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  l.start = sim_tsc_read();
  torlib_int_disable_start_time = l.start;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return l;
}

static inline void torlib_int_unlock(torlib_int_lock_t l) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  uint64_t now = sim_tsc_read();
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  torlib_check_int_lock_duration(now - l.start);
  sim_irq_restore(l.flags);
}

/* ---- board interrupt mask and flags ----------------------------------------------------- */

/* The controller's registers and line numbers are in vt3626_regs.h. */
extern volatile uint32_t vt3626_interrupt_mask; /* shadow of the mask register */

uint32_t vt3626_enable_hardware_int(unsigned n);
uint32_t vt3626_disable_hardware_int(unsigned n);
uint32_t vt3626_enable_hardware_int_bm(uint32_t bits);
uint32_t vt3626_disable_hardware_int_bm(uint32_t bits);
uint32_t vt3626_get_hardware_int_bm(void);
uint32_t vt3626_reset_interrupt_flag(unsigned n);
uint32_t vt3626_reset_interrupt_flag_bm(uint32_t bits);
int vt3626_get_interrupt_flag(unsigned n);
int vt3626_get_interrupt_flag_bm(uint32_t bits);

/* ---- vector table ------------------------------------------------------------------------ */

/* Handlers take no argument, except those of the link ports (13 to 16), which get the
 * pending sub-line. */
typedef void (*vt3626_int_handler)();

#define VT3626_VECTORS 26
extern vt3626_int_handler ptVecTable[VT3626_VECTORS];
extern int ptSaveRegTable[VT3626_VECTORS];

vt3626_int_handler vt3626_set_interrupt_vector(unsigned index, vt3626_int_handler handler, int save_registers);
vt3626_int_handler vt3626_get_interrupt_vector(unsigned index);
void default_int_handler(void);

/* The hook the dispatcher calls for host resets; the start-up module's
 * vt3626_isr_host_reset answers a stop request and does not return then. */
extern void (*vt3626_host_reset_handler)(void);
void vt3626_isr_host_reset(void);
void vt3626_exit(void);

/* ---- set-up and hand-back ---------------------------------------------------------------- */

extern volatile unsigned guiVt3626Version; /* 1, or 4 on a second-generation board */
extern volatile int giVt3626Intnum;        /* the IO-APIC IRQ of the board interrupt */

int vt3626_init_interrupt_handling(void); /* 0 or 1; once */
int iVtInitLlIrHandling(void);
void vDisableVtIrqEnableLinuxIrqs(void);
int iIrRRGetAndAllocDestCore(void);
int iIrRRReleaseCurrentCore(void);
int iRerouteInterrupts(int core);
void vConfigHtIrq(void);
int vt3626qc_asp_interrupt_register(void (*function)(void), intr_gate_fn (*disable_function)(void), unsigned vector);

unsigned get_fpucw(void);
void set_fpucw(unsigned word);

#ifdef __cplusplus
}
#endif
#endif
