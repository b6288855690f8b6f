// Shared by the board tests of the command server: the board's start as far as the
// registry and messages go, the host's end of an engine pipe (opened from its address
// record with the board's own pipe code, which is the same on both ends), the registry
// children of an entry, and server passes until a reply is there.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ktest_boot.h"
#include "mpipe.h"
#include "serdes.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "vtzprmpipe.h"
#include "vtzprvcm.h"

namespace server_test {

inline void boot() {
  ktest_boot();
  msg_echo_set(0);
}

inline uint32_t address_of(const volatile void* p) { return uint32_t(uintptr_t(p)); }

// The host's end: it sends into the board's incoming queue and receives from its
// outgoing one.
class PeerPipe {
 public:
  explicit PeerPipe(uint32_t record_address) { mpipe_open_hlib(0, 0, record_address, &pipe_); }
  explicit PeerPipe(const mpipe_struct* board) {
    mpipe_save_address(board, record_);
    mpipe_open_hlib(0, 0, address_of(record_), &pipe_);
  }
  static PeerPipe of_entry(const vcm_module_descriptor_struct* entry) {
    return PeerPipe(address_of(vcm_memory_ptr_get(entry)));
  }
  PeerPipe(PeerPipe&& o) noexcept : pipe_(o.pipe_) { o.pipe_ = nullptr; }
  PeerPipe(const PeerPipe&) = delete;
  PeerPipe& operator=(const PeerPipe&) = delete;
  ~PeerPipe() {
    if (!pipe_) return;
    std::free(pipe_->out_queue);
    std::free(pipe_->in_queue);
    std::free(pipe_);
  }
  mpipe_struct* get() const { return pipe_; }

  int send(const std::vector<uint8_t>& bytes) const { return mpipe_send(pipe_, bytes.data(), int(bytes.size())); }
  // Bytes waiting for the host, and for the board.
  uint32_t waiting() const {
    mpipe_properties p{};
    mpipe_get_properties(pipe_, &p);
    return p.in_queue.used;
  }
  uint32_t unread_by_board() const {
    mpipe_properties p{};
    mpipe_get_properties(pipe_, &p);
    return p.out_queue.used;
  }

 private:
  uint32_t record_[3] = {0, 0, 0};
  mpipe_struct* pipe_ = nullptr;
};

inline std::vector<vcm_module_descriptor_struct*> children(const vcm_module_descriptor_struct* e) {
  std::vector<vcm_module_descriptor_struct*> out;
  for (auto* c = vcm_entry_at(e->first_child); c && out.size() < 1000; c = vcm_entry_at(c->next_sibling))
    out.push_back(c);
  return out;
}

inline std::string name_of(const vcm_module_descriptor_struct* e) {
  std::string s;
  for (int i = 0; i < VCM_NAME_LENGTH && e->name[i]; ++i) s.push_back(e->name[i]);
  return s;
}

// The 16-byte data block of a pipe entry.
inline std::vector<uint32_t> block_of(const vcm_module_descriptor_struct* e) {
  std::vector<uint32_t> w;
  auto* p = static_cast<const volatile uint32_t*>(vcm_memory_ptr_get(e));
  for (uint32_t i = 0; p && i < e->data_size / 4; ++i) w.push_back(uint32_t(p[i]));
  return w;
}

// The expected block of a pipe: its address record and the board's handle.
inline std::vector<uint32_t> block_for(const mpipe_struct* pipe) {
  uint32_t record[3];
  mpipe_save_address(pipe, record);
  return {record[0], record[1], record[2], address_of(pipe)};
}

}  // namespace server_test
