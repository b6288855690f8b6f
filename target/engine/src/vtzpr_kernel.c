/* The engine's kernel seam on the board simulator. Until the board kernel's message module
 * and lock monitor are linked in, reports go to standard error with write(2) (no stdio,
 * no allocation, usable from interrupt context) and lock lengths to a local maximum. */
#include "vtzpr_kernel.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "zpr_sim.h"

/* The message module keeps at most this many characters of a text. */
#define VTZPR_MSG_TEXT_MAX 400

static vtzpr_msg_sink_fn volatile msg_sink;
static volatile uint64_t lock_ticks_max;

unsigned long vtzpr_irq_save(void) { return sim_irq_save(); }
void vtzpr_irq_restore(unsigned long flag) { sim_irq_restore(flag); }

void vtzpr_irq_lock(vtzpr_irq_section *s) {
  s->flag = sim_irq_save();
  s->start = sim_tsc_read();
}

void vtzpr_irq_unlock(const vtzpr_irq_section *s) {
  uint64_t ticks = sim_tsc_read() - s->start;
  if (ticks > lock_ticks_max) lock_ticks_max = ticks;
  sim_irq_restore(s->flag);
}

uint64_t vtzpr_ticks(void) { return sim_tsc_read(); }
double vtzpr_tick_period(void) { return 1.0 / (double)sim_tsc_hz(); }

void vtzpr_msg_set_sink(vtzpr_msg_sink_fn sink) { msg_sink = sink; }

void vtzpr_msg_text(int cls, int module, int number, const char *text) {
  static const char *const names[] = {"log", "info", "warning", "error"};
  char line[VTZPR_MSG_TEXT_MAX + 64];
  const char *name = (cls >= 0 && cls <= 3) ? names[cls] : "?";
  int n = snprintf(line, sizeof line, "[%s %d/%d] %.*s\n", name, module, number,
                   VTZPR_MSG_TEXT_MAX, text ? text : "");
  if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
  vtzpr_msg_sink_fn sink = msg_sink;
  if (sink) {
    sink(cls, module, number, text ? text : "");
    return;
  }
  if (n > 0) {
    ssize_t w = write(2, line, (size_t)n);
    (void)w;
  }
}

void vtzpr_vmsg(int cls, int module, int number, const char *fmt, va_list ap) {
  char text[VTZPR_MSG_TEXT_MAX + 1];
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
