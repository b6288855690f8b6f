// Shared pieces of the host-service board tests: the start of an image as far as these
// modules need it, a capture of the message module's reports, and the host's half of the
// master-command queue played in-process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostsvc.h"
#include "mastserv.h"
#include "vtmsg.h"

extern "C" void hsvc_test_boot(void);  // kernel base, then hsvc_init_hostsvc; once

namespace hsvctest {

struct Message {
  int message_class, module, number;
  std::string text;
};

class Capture {
 public:
  Capture() {
    self_ = this;
    msg_debug_hook_set(&hook);
  }
  ~Capture() {
    msg_debug_hook_set(nullptr);
    self_ = nullptr;
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  const std::vector<Message>& all() const { return messages_; }
  void clear() { messages_.clear(); }
  bool has(int message_class, int module, const std::string& text) const {
    for (const auto& m : messages_)
      if (m.message_class == message_class && m.module == module && m.text == text) return true;
    return false;
  }
  size_t count(int message_class) const {
    size_t n = 0;
    for (const auto& m : messages_) n += m.message_class == message_class;
    return n;
  }

 private:
  static int hook(int message_class, int, int module, int number, const char* text) {
    if (self_) self_->messages_.push_back({message_class, module, number, text ? text : ""});
    return 1;
  }
  static inline Capture* self_ = nullptr;
  std::vector<Message> messages_;
};

// Writes one command at the host's write index and publishes it, as the host does.
inline void push_command(uint32_t id, uint32_t route, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t w5) {
  vtcmd_queue_struct* q = vtcmd_queue;
  uint32_t w = q->write_index;
  vtcmd_command_struct& c = q->commands[w];
  c.command_id = id;
  c.route = route;
  c.address = w2;
  c.offset = w3;
  c.value = w4;
  c.extra = w5;
  __atomic_store_n(const_cast<uint32_t*>(&q->write_index), (w + 1) % VTCMD_CAPACITY, __ATOMIC_RELEASE);
}

// Serves until the queue is empty.
inline void drain() {
  for (int i = 0; i < 200 && vtcmd_queue->read_index != vtcmd_queue->write_index; ++i) master_cmd_server();
}

inline uint32_t ack(uint32_t index) { return vtcmd_ack[index]; }
inline uint32_t board(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace hsvctest
