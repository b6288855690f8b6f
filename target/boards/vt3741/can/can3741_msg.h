/* The CAN driver's messages: class, module, number and composed text of each, kept in a
 * small ring that tests and the host-side echo read, and echoed on the board's log. */
#ifndef ZPR_CAN3741_MSG_H
#define ZPR_CAN3741_MSG_H

#include "vtmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { CAN3741_MSG_INFO = 1, CAN3741_MSG_WARNING = 2, CAN3741_MSG_ERROR = 3 };
#define CAN3741_MSG_LOG 64
#define CAN3741_MSG_TEXT 528

struct can3741_msg {
  int message_class, module, number;
  char text[CAN3741_MSG_TEXT];
};

/* Messages since the last clear, oldest first (the last CAN3741_MSG_LOG). */
unsigned can3741_msg_log(struct can3741_msg *out, unsigned max);
void can3741_msg_log_clear(void);
/* The default dialog preset of a message class as last set. */
int can3741_msg_dialog_preset(int message_class);

#ifdef __cplusplus
}
#endif
#endif
