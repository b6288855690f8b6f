/* What the engine uses of the board kernel: the measured interrupt lock and message
 * reports. Kept behind this header so the engine does not depend on how the kernel
 * spells them. */
#ifndef VTZPR_KERNEL_H
#define VTZPR_KERNEL_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Module numbers used by the engine's reports. */
enum { VTZPR_MSG_MODULE_RTLIB = 0, VTZPR_MSG_MODULE_ENGINE = 44 };

/* Message classes, as the message module numbers them. */
enum { VTZPR_MSG_LOG = 0, VTZPR_MSG_INFO = 1, VTZPR_MSG_WARNING = 2, VTZPR_MSG_ERROR = 3 };

/* Interrupt lock: saves the flag, disables, takes the start tick. The unlock reports the
 * section's length to the lock monitor and restores the flag found. */
typedef struct vtzpr_irq_section {
  unsigned long flag;
  uint64_t start;
} vtzpr_irq_section;

void vtzpr_irq_lock(vtzpr_irq_section *s);
void vtzpr_irq_unlock(const vtzpr_irq_section *s);

/* The bare flag, for sections of a few instructions (the coroutine switch). */
unsigned long vtzpr_irq_save(void);
void vtzpr_irq_restore(unsigned long flag);

/* Message reports (module, number, printf format). The text is cut to the message
 * module's limit. */
void vtzpr_msg(int cls, int module, int number, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void vtzpr_vmsg(int cls, int module, int number, const char *fmt, va_list ap);
/* A text reported as it is (never taken as a format). */
void vtzpr_msg_text(int cls, int module, int number, const char *text);

#define vtzpr_info(mod, num, ...) vtzpr_msg(VTZPR_MSG_INFO, (mod), (num), __VA_ARGS__)
#define vtzpr_warning(mod, num, ...) vtzpr_msg(VTZPR_MSG_WARNING, (mod), (num), __VA_ARGS__)
#define vtzpr_error(mod, num, ...) vtzpr_msg(VTZPR_MSG_ERROR, (mod), (num), __VA_ARGS__)

/* Tests and diagnostics may watch every report (called after formatting). */
typedef void (*vtzpr_msg_sink_fn)(int cls, int module, int number, const char *text);
void vtzpr_msg_set_sink(vtzpr_msg_sink_fn sink);

/* The board time base: CPU ticks and their period in seconds. */
uint64_t vtzpr_ticks(void);
double vtzpr_tick_period(void);

#ifdef __cplusplus
}
#endif
#endif
