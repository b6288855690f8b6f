/* What the ECU interface board keeps of its own on the VT3615: the exit of its errors that
 * no avoid-exit mode spares (a test may catch it). Bus checks, messages, time and the
 * version registry come from the modules built into the image; the message call below
 * stays for callers that have not moved to it yet (a message goes to the message module,
 * the last ones also kept for readers in the image). */
#ifndef ZPR_VT6421_SVC_H
#define ZPR_VT6421_SVC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VT6421_MSG_INFO = 0, VT6421_MSG_WARNING = 1, VT6421_MSG_ERROR = 2 };

struct vt6421_svc_message {
  int kind, module, number;
  char text[160];
};

void vt6421_svc_msg(int kind, int module, int number, const char *format, ...) __attribute__((format(printf, 4, 5)));
unsigned vt6421_svc_msg_count(void); /* messages since the start or the last clear */
const struct vt6421_svc_message *vt6421_svc_msg_get(unsigned i); /* the i-th of the last 32 */
void vt6421_svc_msg_clear(void);

/* exit(code), or the hook when a test set one (it must not return). */
extern void (*vt6421_svc_exit_hook)(int code);
void vt6421_svc_exit(int code) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
#endif
