// What the unit's module drivers report, as the common message module is given it: class,
// module, number and composed text of each message since the last clear, in order. The tap
// is the module's debug hook, so messages are stored in the ring as usual.
#pragma once

#include <string>
#include <vector>

#include "vtmsg.h"

struct msg_tap_message {
  int message_class, module, number;
  std::string text;
};

inline std::vector<msg_tap_message> &msg_tap_log() {
  static std::vector<msg_tap_message> log;
  return log;
}

inline int msg_tap_hook(int message_class, int, int module, int number, const char *text) {
  msg_tap_log().push_back({message_class, module, number, text ? text : ""});
  return 1;
}

// From here on, with nothing taken yet.
inline void msg_tap_start() {
  msg_tap_log().clear();
  msg_debug_hook_set(msg_tap_hook);
}
inline void msg_tap_stop() { msg_debug_hook_set(nullptr); }
inline void msg_tap_clear() { msg_tap_log().clear(); }
inline const std::vector<msg_tap_message> &msg_tap_messages() { return msg_tap_log(); }
