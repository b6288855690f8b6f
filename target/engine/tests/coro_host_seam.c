/* The engine's kernel seam for the address-sanitized coroutine test, which runs as a
 * plain Linux process without the board simulator. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "vtzpr_kernel.h"
#include "vtzprmalloc.h"

void *vtzpr_malloc(size_t size) { return malloc(size); }
void vtzpr_free(void *block) { free(block); }
void *vtzpr_realloc(void *block, size_t size) { return realloc(block, size); }

static unsigned long irq_flag = 1;

/* Returns the old flag and leaves 0 behind, so pairs nest: the outer save returns 1, an inner one
   returns 0, and the inner restore keeps 0 until the outer puts 1 back. Only this variable
   changes; no signal is masked. */
unsigned long vtzpr_irq_save(void) {
  unsigned long f = irq_flag;
  irq_flag = 0;
  return f;
}
void vtzpr_irq_restore(unsigned long flag) { irq_flag = flag; }
void vtzpr_irq_lock(vtzpr_irq_section *s) {
  s->flag = vtzpr_irq_save();
  s->start = 0;
}
void vtzpr_irq_unlock(const vtzpr_irq_section *s) { vtzpr_irq_restore(s->flag); }
/* Counts nanoseconds, so it has to agree with the 1e-9 seconds that vtzpr_tick_period reports. */
uint64_t vtzpr_ticks(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}
double vtzpr_tick_period(void) { return 1e-9; }
void vtzpr_msg_set_sink(vtzpr_msg_sink_fn sink) { (void)sink; }
void vtzpr_msg_text(int cls, int module, int number, const char *text) {
  char line[480];
  int n = snprintf(line, sizeof line, "[%d %d/%d] %.400s\n", cls, module, number, text);
  /* snprintf returns the length it wanted, which can exceed the buffer; the clamp keeps write
     within the 479 characters stored. */
  if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
  if (n > 0 && write(2, line, (size_t)n) < 0) return;
}
void vtzpr_vmsg(int cls, int module, int number, const char *fmt, va_list ap) {
  /* 400 characters and a terminator, matching the %.400s in vtzpr_msg_text. */
  char buf[401];
  vsnprintf(buf, sizeof buf, fmt, ap);
  vtzpr_msg_text(cls, module, number, buf);
}
void vtzpr_msg(int cls, int module, int number, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vtzpr_vmsg(cls, module, number, fmt, ap);
  va_end(ap);
}
