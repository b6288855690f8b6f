/* VT3626 time base and board timers. Timers A and D count at half the bus clock and
 * raise interrupts 11 and 24 at the end of each period; timer B counts at the bus clock
 * times its prescaler's multiplier (1/4 .. 1/512) and raises interrupt 12 at its compare
 * value. Times are in seconds. */
#ifndef ZPR_TMR3626_H
#define ZPR_TMR3626_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT3626_TIMER_CTRL 0x10000018u
#define VT3626_TIMER_A_COUNT 0x1000001Cu
#define VT3626_TIMER_A_PERIOD 0x10000020u
#define VT3626_TIMER_B_COUNT 0x10000024u
#define VT3626_TIMER_B_COMPARE 0x10000028u
#define VT3626_TIMER_D_COUNT 0x10000050u
#define VT3626_TIMER_D_PERIOD 0x10000054u
#define VT3626_CTRL_TIMER_A (1u << 6)
#define VT3626_CTRL_TIMER_B (1u << 7)
#define VT3626_CTRL_PRESCALER (7u << 8)
#define VT3626_CTRL_WATCHDOG (1u << 12)
#define VT3626_CTRL_IO_ERROR (1u << 17)
#define VT3626_CTRL_TIMER_D (1u << 20)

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
