// Captures every message the message module is given ({class, module, number, text})
// through its debug hook, without reading the ring. One capture at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vtmsg.h"

namespace ktest {

struct CapturedMessage {
  int message_class;
  int module;
  int number;
  std::string text;
};

class MessageCapture {
 public:
  MessageCapture() {
    instance_ = this;
    msg_debug_hook_set(&hook);
  }
  ~MessageCapture() {
    msg_debug_hook_set(nullptr);
    instance_ = nullptr;
  }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  const std::vector<CapturedMessage>& messages() const { return messages_; }
  bool contains(int message_class, int module, int number, std::string_view text) const {
    for (const auto& m : messages_)
      if (m.message_class == message_class && m.module == module && m.number == number && m.text == text) return true;
    return false;
  }
  void clear() { messages_.clear(); }

 private:
  static int hook(int message_class, int, int module, int number, const char* text) {
    if (instance_) instance_->messages_.push_back({message_class, module, number, text ? text : ""});
    return 1;
  }
  static inline MessageCapture* instance_ = nullptr;
  std::vector<CapturedMessage> messages_;
};

}  // namespace ktest
