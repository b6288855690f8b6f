// The host's side of the engine's command protocol, written from the board's published
// layouts alone: the version registry read from the configuration block, message queues
// and pipes in board memory, and calls as an identifier followed by one message per
// argument item.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "zpr/board_memory.hpp"

namespace engine_peer {

using Bytes = std::vector<std::uint8_t>;

class PeerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- version registry ----------------------------------------------------------------

// The configuration block through the uncached window; registry links are offsets from it.
constexpr std::uint32_t kConfigBase = 0x27FF0000u;
constexpr std::uint32_t kRegistryHeader = kConfigBase + 0x458u;
constexpr std::uint32_t kRegistryValid = 0xA56BDCE7u;

struct Entry {
  std::uint32_t address = 0;  // host address of the 88-byte entry
  std::int32_t id = 0;
  std::uint32_t status = 0, version = 0, version2 = 0, word4 = 0;
  std::uint32_t next = 0, child = 0, data_offset = 0, data_size = 0, kind = 0;
  std::string name;            // up to the first zero
  std::array<char, 32> raw{};  // the whole name field
  std::uint32_t data() const { return data_offset ? kConfigBase + data_offset : 0; }
};

class Registry {
 public:
  explicit Registry(const zpr::BoardMemory& m) : m_(m) {}
  bool valid() const;
  Entry read(std::uint32_t address) const;
  // Depth first from the first top-level entry, children before siblings; nullopt when
  // there is none with that id.
  std::optional<Entry> find(std::int32_t id) const;
  std::vector<Entry> children(const Entry& e) const;

 private:
  std::optional<Entry> search(std::uint32_t offset, std::int32_t id, int depth) const;
  const zpr::BoardMemory& m_;
};

// ---- queues and pipes ------------------------------------------------------------------

// One queue region: header {write, read, end, start, kind, reserved}, then the ring.
class Queue {
 public:
  Queue(const zpr::BoardMemory& m, std::uint32_t region) : m_(m), region_(region) {}
  std::uint32_t capacity() const;  // end - start
  std::uint32_t used() const;
  // false when there is no room now; throws when the message can never fit.
  bool send(std::span<const std::uint8_t> payload) const;
  // nullopt when empty.
  std::optional<Bytes> receive() const;

 private:
  void copy_in(std::uint32_t pos, const std::uint8_t* src, std::uint32_t n) const;
  void copy_out(std::uint32_t pos, std::uint8_t* dst, std::uint32_t n) const;
  const zpr::BoardMemory& m_;
  std::uint32_t region_;
};

// A pipe opened from its 12-byte address record: the host sends into word 0's queue and
// receives from word 1's.
class Pipe {
 public:
  Pipe(const zpr::BoardMemory& m, std::uint32_t record);
  const Queue& to_board() const { return to_board_; }
  const Queue& from_board() const { return from_board_; }

 private:
  Queue to_board_, from_board_;
};

// ---- calls -----------------------------------------------------------------------------

using namespace std::chrono_literals;

// Sends calls and reads replies on one pipe; every wait is bounded.
class Caller {
 public:
  Caller(const zpr::BoardMemory& m, const Pipe& p, std::chrono::milliseconds limit = 20s)
      : m_(m), p_(p), limit_(limit) {}
  // A raw message, waiting for room.
  void message(std::span<const std::uint8_t> payload) const;
  // Tries once; false when the queue is full.
  bool try_message(std::span<const std::uint8_t> payload) const { return p_.to_board().send(payload); }
  void identifier(std::uint32_t id) const;
  void i32(std::int32_t v) const;
  void bytes(std::span<const std::uint8_t> b) const;
  void text(const std::string& s) const { bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }

  // Reply items, each waiting for its message (PeerError after the limit).
  Bytes next() const;
  std::int32_t read_i32() const;
  Bytes read_bytes() const;
  std::vector<std::uint32_t> read_words() const;
  // Whether a reply message arrives within `wait`.
  bool reply_within(std::chrono::milliseconds wait) const;
  bool idle() const { return p_.from_board().used() == 0; }

 private:
  const zpr::BoardMemory& m_;
  const Pipe& p_;
  std::chrono::milliseconds limit_;
};

}  // namespace engine_peer
