/* VT3626 time base and board timers. Timers A and D count at half the bus clock and
 * raise interrupts 11 and 24 at the end of each period; timer B counts at the bus clock
 * times its prescaler's multiplier (1/4 .. 1/512) and raises interrupt 12 at its compare
 * value. Times are in seconds. */
#ifndef ZPR_TMR3626_H
#define ZPR_TMR3626_H

#include <stdint.h>

#include "vt3626_regs.h" /* the timer registers and the control word's fields */

#ifdef __cplusplus
extern "C" {
#endif

/* A read-modify-write of the timer control word under the interrupt lock: clears, then
 * sets; returns the new word. */
uint32_t vt3626_timer_control_change(uint32_t clear, uint32_t set);

uint32_t vt3626_timebase_low_read(void);
void vt3626_timebase_read(uint32_t out[2]);
double vt3626_timebase_fltread(void);

void vt3626_timerA_period_set(double seconds);
void vt3626_timerA_period_reload(double seconds);
double vt3626_timerA_read(void);
void vt3626_timerA_start(void);
void vt3626_timerA_stop(void);

void vt3626_timerD_period_set(double seconds);
void vt3626_timerD_period_reload(double seconds);
double vt3626_timerD_read(void);
void vt3626_timerD_start(void);
void vt3626_timerD_stop(void);

extern double vt3626_tmrb_frq, vt3626_tmrb_prd;
extern double vt3626_tmrb_frq_mltply; /* timer B's rate over the bus clock: 1/4 .. 1/512 */
void vt3626_timerB_init(unsigned prescaler);
void vt3626_timerB_compare_set(double seconds);
void vt3626_timerB_compare_set_periodically(double seconds);
double vt3626_timerB_read(void);
void vt3626_timerB_start(void);
void vt3626_timerB_stop(void);

#ifdef __cplusplus
}
#endif
#endif
