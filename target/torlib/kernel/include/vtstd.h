/* Time stamps: two 32-bit words {macro, micro}. Mode 0 counts the processor's time-stamp
 * counter (micro = its low word); modes 1 and 2 read the board's bus-clocked counters,
 * which the processors of a multiprocessor system share. */
#ifndef ZPR_VTSTD_H
#define ZPR_VTSTD_H

#include <stdint.h>

#include "vt3626_regs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TS_VCM_ID 4368

typedef struct ts_timestamp_struct {
  uint32_t macro;
  uint32_t micro;
} ts_timestamp_struct;

/* Parameter block (36 bytes, data block of registry entry 4368), host-visible. */
typedef struct __attribute__((packed, aligned(4))) ts_param_block {
  uint32_t ts_mode;
  uint32_t ts_mit_per_mat;
  double ts_mat_period;
  double ts_mit_period;
  double ts_mat_period2;
  uint32_t ts_sync_count;
} ts_param_block;

enum { TS_LESS = 0, TS_LESS_EQUAL = 1, TS_EQUAL = 2, TS_GREATER_EQUAL = 3, TS_GREATER = 4 };

/* Board registers of the time base. */
#define TS_TIMER_CONTROL VT3626_TIMER_CTRL
#define TS_TICKS_PER_MACRO VT3626_TB_PER_MACRO
#define TS_MICRO_DOWN VT3626_TB_MICRO_DOWN
#define TS_MACRO_COUNT VT3626_TB_MACRO_COUNT
#define TS_RUN_BIT VT3626_CTRL_TB_RUN
#define TS_MODE1_BIT VT3626_CTRL_TB_MODE1

void ts_init(int mode, double macro_period);
void ts_reset(void);
void ts_sync(void);
void ts_timestamp_read(ts_timestamp_struct *ts);
void ts_timestamp_read_fast(ts_timestamp_struct *ts);
double ts_time_read(void);
int ts_timestamp_compare(const ts_timestamp_struct *a, const ts_timestamp_struct *b, int relation);
double ts_timestamp_interval(const ts_timestamp_struct *a, const ts_timestamp_struct *b);
double ts_time_calculate(const ts_timestamp_struct *ts);
void ts_timestamp_calculate(double seconds, ts_timestamp_struct *ts);
void ts_timestamp_add(const ts_timestamp_struct *a, const ts_timestamp_struct *b, ts_timestamp_struct *out);
void ts_timestamp_offset(const ts_timestamp_struct *base, const ts_timestamp_struct *from,
                         const ts_timestamp_struct *to, ts_timestamp_struct *out);
void ts_time_offset(double seconds, const ts_timestamp_struct *from, const ts_timestamp_struct *to,
                    ts_timestamp_struct *out);

/* The module's settings: mode, micro ticks per macro tick, the two periods. */
int ts_mode_get(void);
uint32_t ts_ticks_per_macro(void);
double ts_macro_period(void);
double ts_micro_period(void);
ts_param_block *ts_parameters(void); /* null before ts_init */

#ifdef __cplusplus
}
#endif
#endif
