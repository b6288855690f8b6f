/* The CAN driver's message functions: composed when reported, kept in a ring, and handed to
 * the board library's message module when the image links it (every model image does), so
 * that the host gets them as every other module's; echoed here otherwise. */
#include "can3741_msg.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "vt3741.h"

static struct can3741_msg ring[CAN3741_MSG_LOG];
static unsigned count;
static int presets[4] = {0, 2, 2, 2};

/* The message module's own names, which the driver's sources see renamed (compat/vtmsg.h). */
#define COMMON_DIALOG_DEFAULT 0xFFFF
extern void common_msg_set(int message_class, int dialog, int module, int number, const char *text)
    __asm__("msg_set") __attribute__((weak));
extern void common_dialog_set(int message_class, int preset) __asm__("msg_default_dialog_set")
    __attribute__((weak));

static int report(int message_class, int module, int number, const char *format, va_list ap) {
  char text[CAN3741_MSG_TEXT];
  vsnprintf(text, sizeof text, format, ap);
  uint32_t l = vt3741_lock();
  struct can3741_msg *m = &ring[count++ % CAN3741_MSG_LOG];
  m->message_class = message_class;
  m->module = module;
  m->number = number;
  memcpy(m->text, text, sizeof m->text);
  vt3741_last_msg_number = number;
  vt3741_unlock(l);
  if (common_msg_set) {
    common_msg_set(message_class, COMMON_DIALOG_DEFAULT, module, number, text);
  } else {
    static const char *const names[] = {"", "INFO", "WARNING", "ERROR"};
    fprintf(stderr, "%s %d/%d: %s\n", names[message_class], module, number, text);
  }
  return 0;
}

#define REPORT(cls)                                 \
  va_list ap;                                       \
  va_start(ap, format);                             \
  int rc = report(cls, module, number, format, ap); \
  va_end(ap);                                       \
  return rc

int msg_info_printf(int module, int number, const char *format, ...) { REPORT(CAN3741_MSG_INFO); }
int msg_warning_printf(int module, int number, const char *format, ...) { REPORT(CAN3741_MSG_WARNING); }
int msg_error_printf(int module, int number, const char *format, ...) { REPORT(CAN3741_MSG_ERROR); }

void msg_default_dialog_set(int message_class, int preset) {
  if (message_class >= 0 && message_class < 4) presets[message_class] = preset;
  if (common_dialog_set) common_dialog_set(message_class, preset);
}

int can3741_msg_dialog_preset(int message_class) {
  return message_class >= 0 && message_class < 4 ? presets[message_class] : -1;
}

unsigned can3741_msg_log(struct can3741_msg *out, unsigned max) {
  const unsigned held = count < CAN3741_MSG_LOG ? count : CAN3741_MSG_LOG;
  unsigned k = 0;
  for (; k < held && k < max; ++k) out[k] = ring[(count - held + k) % CAN3741_MSG_LOG];
  return k;
}

void can3741_msg_log_clear(void) { count = 0; }
