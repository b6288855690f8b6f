/* The engine's kernel seam on the board library: the measured interrupt lock of the
 * interrupt module and the message module's reports. */
#include "vtzpr_kernel.h"

#include <stdio.h>
#include <string.h>

#include "torlib_cfg.h"
#include "torlib_cpu.h"
#include "vtmsg.h"

static vtzpr_msg_sink_fn volatile msg_sink;

unsigned long vtzpr_irq_save(void) { return torlib_cpu_int_save(); }
void vtzpr_irq_restore(unsigned long flag) { torlib_cpu_int_restore(flag); }

/* The section holds the board's own lock record (the VT3626's has the same layout). */
_Static_assert(sizeof(torlib_int_lock_t) <= sizeof(vtzpr_irq_section), "lock record too large");

void vtzpr_irq_lock(vtzpr_irq_section *s) {
  torlib_int_lock_t l = torlib_int_lock();
  memcpy(s, &l, sizeof l);
}

void vtzpr_irq_unlock(const vtzpr_irq_section *s) {
  torlib_int_lock_t l;
  memcpy(&l, s, sizeof l);
  torlib_int_unlock(l);
}

uint64_t vtzpr_ticks(void) { return torlib_cpu_ticks(); }
/* The counter's rate is fixed: the division once, not in every pass. */
double vtzpr_tick_period(void) {
  static double period;
  if (!period) period = 1.0 / (double)torlib_cpu_tick_hz();
  return period;
}

void vtzpr_msg_set_sink(vtzpr_msg_sink_fn sink) { msg_sink = sink; }

void vtzpr_msg_text(int cls, int module, int number, const char *text) {
  if (cls < VTZPR_MSG_LOG || cls > VTZPR_MSG_ERROR) cls = VTZPR_MSG_ERROR;
  vtzpr_msg_sink_fn sink = msg_sink;
  if (sink) {
    sink(cls, module, number, text ? text : "");
    return;
  }
  msg_set(cls, MSG_DIALOG_DEFAULT, module, number, text ? text : "");
}

void vtzpr_vmsg(int cls, int module, int number, const char *fmt, va_list ap) {
  char text[MSG_TEXT_MAX + 1];
  int n = vsnprintf(text, sizeof text, fmt, ap);
  if (n < 0) text[0] = '\0';
  vtzpr_msg_text(cls, module, number, text);
}

void vtzpr_msg(int cls, int module, int number, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vtzpr_vmsg(cls, module, number, fmt, ap);
  va_end(ap);
}
