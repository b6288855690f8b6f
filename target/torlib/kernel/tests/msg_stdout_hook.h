/* For board test images whose tests read the modules' messages from standard output: each
 * message as "<class> <number>: <text>", kept out of the message ring. */
#ifndef ZPR_MSG_STDOUT_HOOK_H
#define ZPR_MSG_STDOUT_HOOK_H

#include <stdio.h>

#include "vtmsg.h"

static inline int msg_stdout_hook(int message_class, int dialog, int module, int number, const char *text) {
  (void)dialog;
  (void)module;
  static const char *const kinds[4] = {"log", "info", "warning", "error"};
  printf("%s %d: %s\n", kinds[message_class & 3], number, text);
  fflush(stdout);
  return 0;
}

#endif
