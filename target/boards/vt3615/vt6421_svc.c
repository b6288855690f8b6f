/* The exit the ECU board uses, and the message stand-in kept for callers not yet moved to
 * the common modules (vt6421_svc.h). */
#include "vt6421_svc.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "vt3615.h"
#include "vt3615_lock.h"
#include "vtmsg.h"
#include "zpr_sim.h"

/* Formats a message, hands it to msg_set and keeps a copy in a ring of the last 32, which callers
   read by running index. The exit runs an optional hook before it ends the program. */
#define KEPT 32

static struct vt6421_svc_message kept[KEPT];
static unsigned messages;

void (*vt6421_svc_exit_hook)(int code);

void vt6421_svc_msg(int kind, int module, int number, const char *format, ...) {
  struct vt6421_svc_message m = {kind, module, number, {0}};
  va_list ap;
  va_start(ap, format);
  vsnprintf(m.text, sizeof m.text, format, ap);
  va_end(ap);
  msg_set(kind == VT6421_MSG_ERROR ? MSG_CLASS_ERROR : kind == VT6421_MSG_WARNING ? MSG_CLASS_WARNING : MSG_CLASS_INFO,
          MSG_DIALOG_DEFAULT, module, number, m.text);
  vt3615_int_lock_t l = vt3615_int_lock();
  kept[messages % KEPT] = m;
  messages++;
  vt3615_int_unlock(l);
}

unsigned vt6421_svc_msg_count(void) { return messages; }

const struct vt6421_svc_message *vt6421_svc_msg_get(unsigned i) {
  /* With 40 messages counted, indices 8 to 39 are still held; 7 has been overwritten and gives
     NULL. */
  if (i >= messages || messages - i > KEPT) return NULL;
  return &kept[i % KEPT];
}

void vt6421_svc_msg_clear(void) { messages = 0; }

void vt6421_svc_exit(int code) {
  /* If the hook returns, exit still follows. */
  if (vt6421_svc_exit_hook) vt6421_svc_exit_hook(code);
  exit(code);
}
