/* Time stamps. P is the number of micro ticks per macro tick: in mode 0 the micro word
 * runs through all 2^32 values (P = 0xFFFFFFFF, one value more than P), in modes 1 and
 * 2 through P values. The arithmetic keeps to those two cases. */
#include "vtstd.h"

#include <math.h>
#include <stdlib.h>

#include "torlib_cfg.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd_board.h" /* the counters of modes 1 and 2 */
#include "vtvcm.h"
#include "zpr_sim.h"

/* Splits a running tick count, or the board's counters, into time stamps and does arithmetic on
   them in ticks and in seconds. The static ts holds the mode, both tick lengths, P and the origin;
   ts_init fills it and copies the settings into a registered parameter block. Reads are taken
   relative to the origin, which ts_reset moves, so stamps from before and after a reset do not
   compare. In mode 0 reading and converting also work before ts_init. */
#define TWO32 4294967296.0

static struct {
  int mode;
  double mat, mit;
  /* Mode 0 stores 2^32 - 1 because 2^32 does not fit the word, so carries and borrows there are
     handled apart from modes 1 and 2. */
  uint32_t per;    /* P */
  uint64_t offset; /* mode 0, and the origin of a board's modes 1 and 2 */
  uint32_t sw_macro, last_micro;
  ts_param_block *params;
  vcm_module_descriptor_struct *entry;
} ts = {0, 0.0, 0.0, 0xFFFFFFFFu, 0, 0, 0, NULL, NULL};

/* Before ts_init the processor counter serves, in mode 0. */
static inline void ts_defaults(void) {
  if (ts.mit == 0.0 && ts.mode == 0 && torlib_tick_period() > 0) {
    ts.mit = torlib_tick_period();
    ts.mat = torlib_tick_period() * TWO32;
  }
}

int ts_mode_get(void) { return ts.mode; }
uint32_t ts_ticks_per_macro(void) { return ts.per; }
double ts_macro_period(void) {
  ts_defaults();
  return ts.mat;
}
double ts_micro_period(void) {
  ts_defaults();
  return ts.mit;
}
ts_param_block *ts_parameters(void) { return ts.params; }

void ts_init(int mode, double macro_period) {
  if (!ts.params) {
    ts_param_block *p = malloc_global(sizeof *p);
    if (!p) {
      msg_error_printf(5, 15, "ts_init(): Memory allocation error.");
      exit(1);
    }
    /* If registration returns NULL, the memory and status calls below return -1 and the time
       stamps work without a registry entry. */
    ts.entry = vcm_module_register(TS_VCM_ID, vcm_module_find(VCM_ID_TORLIB, NULL), "Time Stamping Module", 1, 4, 1, 15,
                                   0, 0, 0, 0);
    vcm_memory_ptr_set(ts.entry, p, sizeof *p);
    ts.params = p;
  }
  if (mode == 0) {
    ts.mit = torlib_tick_period();
    ts.mat = torlib_tick_period() * TWO32;
    ts.per = 0xFFFFFFFFu;
  } else if (mode == 1 || mode == 2) {
    ts.mit = ts_board_micro_period();
    ts.mat = macro_period;
    /* The quotient is cut to whole ticks: 10.0 s over 4.0 s gives 2, while ts.mat keeps 10.0. A
       macro period below one micro tick gives 0, raised to 1 because the carries divide by P. */
    ts.per = (uint32_t)(macro_period / ts.mit);
    if (ts.per == 0) ts.per = 1;
    ts_board_setup(mode, ts.per, &ts.offset);
  } else {
    msg_info_printf(5, 0, "ts_init(): invalid mode");
    exit(1);
  }
  /* Must precede ts_reset, which picks the time base by ts.mode. */
  ts.mode = mode;
  ts.sw_macro = ts.last_micro = 0;
  ts_param_block fresh = {(uint32_t)mode, ts.per, ts.mat, ts.mit, ts.mat, 0};
  vt_memcpyx(ts.params, &fresh, sizeof fresh);
  vcm_module_status_set(ts.entry, 1);
  if (mode == 0) ts_reset();
}

void ts_reset(void) {
  torlib_int_lock_t l = torlib_int_lock();
  if (ts.mode == 0) {
    if (torlib_tick_resets()) {
      torlib_tick_reset();
      ts.offset = 0; /* the time stamps are the time base itself, as the kernel's are */
    } else {
      /* This time base keeps running, so its present count becomes the origin that later reads
         subtract. */
      ts.offset = torlib_tick_read();
    }
  } else {
    ts_board_restart(&ts.offset);
  }
  ts.sw_macro = ts.last_micro = 0;
  if (ts.params) ts.params->ts_sync_count = 0;
  torlib_int_unlock(l);
}

void ts_sync(void) {
  torlib_int_lock_t l = torlib_int_lock();
  if (ts.mode != 0) ts.sw_macro++;
  if (ts.params) ts.params->ts_sync_count++;
  torlib_int_unlock(l);
}

void ts_timestamp_read_fast(ts_timestamp_struct *out) {
  if (ts.mode == 0) {
    uint64_t c = torlib_tick_read() - ts.offset;
    out->macro = (uint32_t)(c >> 32);
    out->micro = (uint32_t)c;
    return;
  }
  ts_board_read(ts.per, ts.offset, out);
  ts.last_micro = out->micro;
}

void ts_timestamp_read(ts_timestamp_struct *out) {
  if (ts.mode == 0) {
    ts_timestamp_read_fast(out);
    return;
  }
  torlib_int_lock_t l = torlib_int_lock();
  ts_timestamp_read_fast(out);
  torlib_int_unlock(l);
}

double ts_time_calculate(const ts_timestamp_struct *t) {
  ts_defaults();
  return (double)t->macro * ts.mat + (double)t->micro * ts.mit;
}

double ts_time_read(void) {
  ts_timestamp_struct now;
  ts_timestamp_read(&now);
  return ts_time_calculate(&now);
}

int ts_timestamp_compare(const ts_timestamp_struct *a, const ts_timestamp_struct *b, int relation) {
  int order = a->macro != b->macro   ? (a->macro < b->macro ? -1 : 1)
              : a->micro != b->micro ? (a->micro < b->micro ? -1 : 1)
                                     : 0;
  switch (relation) {
    case TS_LESS: return order < 0;
    case TS_LESS_EQUAL: return order <= 0;
    case TS_EQUAL: return order == 0;
    case TS_GREATER_EQUAL: return order >= 0;
    case TS_GREATER: return order > 0;
    default: return 0;
  }
}

double ts_timestamp_interval(const ts_timestamp_struct *a, const ts_timestamp_struct *b) {
  ts_defaults();
  /* Converting before subtracting keeps the unsigned words from wrapping. With ticks of 4 s and
     0.5 s, {2, 6} to {3, 1} gives 4 - 2.5 = 1.5 s. */
  return ((double)b->macro - (double)a->macro) * ts.mat + ((double)b->micro - (double)a->micro) * ts.mit;
}

void ts_timestamp_calculate(double seconds, ts_timestamp_struct *out) {
  ts_defaults();
  double k = ts.mat > 0 ? trunc(seconds / ts.mat) : 0.0;
  double rest = seconds - k * ts.mat;
  out->macro = (uint32_t)k;
  /* The micro word is cut, not rounded: with ticks of 4 s and 0.5 s, 9.75 s leaves 1.75 s and
     becomes {2, 3}. */
  out->micro = ts.mit > 0 ? (uint32_t)(rest / ts.mit) : 0;
}

void ts_timestamp_add(const ts_timestamp_struct *a, const ts_timestamp_struct *b, ts_timestamp_struct *out) {
  uint32_t macro = a->macro + b->macro;
  if (ts.mode == 0) {
    uint32_t micro = a->micro + b->micro;
    /* A sum smaller than an operand has wrapped: 0xFFFFFFFF + 2 gives 1 and carries one macro
       tick. */
    if (micro < a->micro) macro++;
    out->macro = macro;
    out->micro = micro;
    return;
  }
  /* Doubles hold the sum without a 32-bit overflow. With P = 1000, 900 + 1200 = 2100 carries 2 and
     leaves 100. */
  double s = (double)a->micro + (double)b->micro, per = (double)ts.per;
  if (s >= per) {
    double k = trunc(s / per);
    macro += (uint32_t)k;
    s -= k * per;
  }
  out->macro = macro;
  out->micro = (uint32_t)s;
}

/* to - from as {macro difference, micro ticks}, with the borrow of the Part's rule; in
 * the borrow case *borrowed is set and the micro ticks are P - e (plus 1 in mode 0). */
static void difference(const ts_timestamp_struct *from, const ts_timestamp_struct *to, uint32_t *m, double *d) {
  uint32_t per = ts.per;
  if (to->micro >= from->micro) {
    *d = (double)(to->micro - from->micro);
    *m = to->macro - from->macro;
    return;
  }
  uint32_t e = from->micro - to->micro;
  *m = to->macro - from->macro - 1u;
  if (e > per) {
    *m -= (e - 1u) / per;
    /* Borrows further whole macro ticks when one is not enough. With P = 1000 and e = 2500, two
       more are taken and e becomes 500, leaving 500 micro ticks. */
    e = (e - 1u) % per + 1u;
  }
  *d = (double)per - (double)e + (ts.mode == 0 ? 1.0 : 0.0);
}

/* Carries a micro count of at least one macro tick into the macro word. */
static void normalise(uint32_t *m, double *s) {
  double per = (double)ts.per;
  if (ts.mode == 0) {
    /* Both addends are at most P here, so one carry is enough. A sum of exactly 2^32 becomes 0
       with one macro tick more. */
    if (*s > per) {
      *m += 1u;
      *s -= per + 1.0;
    }
  } else if (*s >= per) {
    double k = trunc(*s / per);
    *m += (uint32_t)k;
    *s -= k * per;
  }
}

void ts_timestamp_offset(const ts_timestamp_struct *base, const ts_timestamp_struct *from,
                         const ts_timestamp_struct *to, ts_timestamp_struct *out) {
  uint32_t m;
  double d;
  difference(from, to, &m, &d);
  double s = d + (double)base->micro;
  m += base->macro;
  normalise(&m, &s);
  out->macro = m;
  out->micro = (uint32_t)s;
}

void ts_time_offset(double seconds, const ts_timestamp_struct *from, const ts_timestamp_struct *to,
                    ts_timestamp_struct *out) {
  ts_defaults();
  double k = ts.mat > 0 ? trunc(seconds / ts.mat) : 0.0;
  double r = seconds - k * ts.mat;
  uint32_t m;
  double d;
  difference(from, to, &m, &d);
  /* Rounds to the nearest micro tick, unlike ts_timestamp_calculate: 3.5 becomes 4. Rounding can
     itself reach P, so the carry has to follow it. */
  double v = floor(d + (ts.mit > 0 ? r / ts.mit : 0.0) + 0.5);
  m += (uint32_t)(int64_t)k;
  double per = (double)ts.per;
  if (ts.mode == 0) {
    if (v > per) {
      m += 1u;
      v -= per + 1.0;
    }
  } else if (v >= per) {
    m += 1u;
    v -= per;
  }
  out->macro = m;
  out->micro = (uint32_t)v;
}
