/* VT3615 board operations: interrupt controller and lines, the vector table, the time
 * base, decrementer and timers, the configuration section and the start-up's layout.
 * Lines are numbered from 1 (bit line - 1 of the controller's registers); line 0 is the
 * processor's decrementer, slot 0 of the vector table. */
#ifndef ZPR_VT3615_H
#define ZPR_VT3615_H

#include <stdint.h>

#include "zpr_vt3615_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- configuration section --------------------------------------------------------- */

extern struct zpr_vt3615_cfg *volatile vt3615_cfg_section;
/* The configuration keyword (four words): the board's setting, read once. */
const uint32_t *vt3615_keyword(void);
void vt3615_slv_boot_finished(void);
/* A slave DSP image address: one into the slave-firmware data (bit 28 or 29 set) is rebased
 * onto __cfg_slvfw_start while the slave boot runs; 0, or 1 (unchanged) once it finished, or
 * 2 (unchanged) when it is no offset into the data's __cfg_slvfw_size bytes. */
int vt3615_slave_fw_image(const uint32_t **image);

/* ---- interrupt controller ----------------------------------------------------------- */

#define VT3615_VECTORS 20
#define VT3615_LINE_DEC 0
#define VT3615_LINE_WATCHDOG 2
#define VT3615_LINE_BUS0 3
#define VT3615_LINE_TIMER_A 11
#define VT3615_LINE_TIMER_B 12
#define VT3615_LINE_LINK0 13
#define VT3615_LINE_UART 17
#define VT3615_LINE_HOST 18

/* Link-line handlers get the pending inter-processor line (0-14); others nothing meaningful. */
typedef void (*vt3615_int_handler)(unsigned argument);

extern vt3615_int_handler VecTable[VT3615_VECTORS];
extern int SaveRegTable[VT3615_VECTORS];
extern vt3615_int_handler PMVecTable[4];
extern volatile uint32_t vt3615_interrupt_mask;
extern volatile int VT3615_Dec_Int_Enable_Flag;
/* Performance-monitor interrupts that found no handler (counted, nothing called). */
extern volatile uint32_t vt3615_pm_unhandled;
/* Called for line 18 when __cfg_host_subint is 1. */
extern void (*vt3615_isr_host_reset_hook)(void);

uint32_t vt3615_get_interrupt_status(void);
void vt3615_set_interrupt_status(uint32_t status);
void vt3615_enable_hardware_int(unsigned line);
void vt3615_disable_hardware_int(unsigned line);
void vt3615_enable_hardware_int_bm(uint32_t mask);
void vt3615_disable_hardware_int_bm(uint32_t mask);
vt3615_int_handler vt3615_set_interrupt_vector(int index, vt3615_int_handler handler, int save_fp);
vt3615_int_handler vt3615_get_interrupt_vector(int index);
void vt3615_reset_interrupt_flag(unsigned line);
void vt3615_reset_interrupt_flag_bm(uint32_t mask);
int vt3615_get_interrupt_flag(unsigned line);
int vt3615_get_interrupt_flag_bm(uint32_t mask);
void vt3615_enable_mce_by_host_int(void);
void vt3615_default_int_handler(unsigned argument);
/* The entry the simulator calls for the external interrupt and the decrementer. */
void vt3615_interrupt_entry(void);
void vt3615_pm_entry(void);
void vt3615_int_tables_init(void);

/* ---- time base, decrementer, timers ------------------------------------------------- */

extern double vt3615_bus_clck, vt3615_bus_prd, vt3615_tmra_frq, vt3615_tmra_prd, vt3615_decr_frq, vt3615_decr_prd;
extern double vt3615_tmrb_frq, vt3615_tmrb_prd;
extern const double vt3615_tmrb_frq_mltply[8];
extern volatile int32_t vt3615_dec_period_reg;

void vt3615_clocks_init(void); /* from __cfg_bus_clock */
uint32_t vt3615_timebase_low_read(void);
void vt3615_timebase_read(uint32_t out[2]);
double vt3615_timebase_fltread(void);
void vt3615_decrementer_set(int32_t value);
void vt3615_decrementer_period_set(double seconds);
void vt3615_decrementer_read(double *out);
void vt3615_decrementer_reload(void); /* the decrementer entry's reload */
void vt3615_timerA_period_set(double seconds);
void vt3615_timerA_period_reload(double seconds);
void vt3615_timerA_read(double *out);
void vt3615_timerA_start(void);
void vt3615_timerA_stop(void);
void vt3615_timerB_init(unsigned index);
void vt3615_timerB_compare_set(double seconds);
void vt3615_timerB_compare_set_periodically(double seconds);
void vt3615_timerB_read(double *out);
void vt3615_timerB_start(void);
void vt3615_timerB_stop(void);
/* Ticks of a clock of frq Hz in seconds, truncated, at least 1 and at most 2^32. */
uint64_t vt3615_ticks_of(double frq, double seconds);

/* ---- start-up ----------------------------------------------------------------------- */

extern uint32_t vt3615_stack_pointer_init, vt3615_stack_bottom;
extern uint32_t _VT_HEAP, _VT_HEAP_START, _VT_HEAP_END, _HEAP, _HEAP_START, _HEAP_END;
extern vt3615_int_handler *ptVecTable, *ptPMVecTable;
extern int *ptSaveRegTable;
/* The exception tables the start-up points at: 12 handlers, counters and modes. */
#define VT3615_EXCEPTIONS 12
typedef void (*vt3615_exc_handler)(void);
extern vt3615_exc_handler ExcTable[VT3615_EXCEPTIONS];
extern uint32_t ExcCounterTable[VT3615_EXCEPTIONS];
extern uint32_t ExcModeTable[VT3615_EXCEPTIONS];
extern vt3615_exc_handler *ptExcTable;
extern uint32_t *ptExcCounterTable, *ptExcModeTable;
/* A boot state into the section and the trace. */
void vt3615_boot_state(uint32_t state);
/* Boot states written since the image started, the firmware's first (host-readable). */
extern volatile uint32_t vt3615_boot_trace[16];
extern volatile uint32_t vt3615_boot_trace_count;

struct vt3615_layout {
  uint32_t stack_pointer, stack_bottom, vt_heap_start, vt_heap_end, heap_start, heap_end;
};
/* Stack and heaps for a program end and a host-memory start (host window); 0, or -1 with
 * the reason when they do not fit in local memory. */
int vt3615_layout_compute(uint32_t program_end, uint32_t hostmem_start, struct vt3615_layout *out, const char **why);
/* The breakpoint keyword check: 1 when all four words matched and the breakpoint is armed. */
int vt3615_keyword_check(void);
/* Thermal threshold register for a level and a correction (a correction above the level
 * gives threshold 0). */
uint32_t vt3615_thermal_thrm1(uint32_t level, uint32_t correction);
void *vt3615_sbrk(intptr_t increment); /* the small heap's break */

#ifdef __cplusplus
}
#endif
#endif
