// The message ring as the host reads it: from the configuration block alone, through an
// accessor of 32-bit board words (a board test reads its own memory, a host test the
// board's memory object). A record counts when counter_end, the record and counter_begin,
// read in that order, agree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ktest {

struct RingMessage {
  std::uint32_t counter = 0;
  std::uint32_t code = 0;
  int message_class = 0;
  int dialog = 0;
  int module = 0;
  int number = 0;
  std::string text;
};

// Memory: any type with std::uint32_t read32(std::uint32_t board_address) const.
template <class Memory>
class MessageRingReader {
 public:
  static constexpr std::uint32_t kCfgBase = 0x07FF0000u;
  static constexpr std::uint32_t kRingOffsetWord = 0x454u;
  static constexpr std::uint32_t kRecords = 64, kRecordSize = 420, kTextSize = 404;

  explicit MessageRingReader(const Memory& memory) : memory_(memory) {}

  // Finds the ring; false until the board has published a ring of the known layout.
  bool attach() {
    std::uint32_t offset = memory_.read32(kCfgBase + kRingOffsetWord);
    if (offset == 0) return false;
    std::uint32_t ring = kCfgBase + offset;  // modulo 2^32: global memory lies below the block
    if (memory_.read32(ring + 4) != kRecords || memory_.read32(ring + 8) != kTextSize) return false;
    ring_ = ring;
    return true;
  }

  std::uint32_t ring_address() const { return ring_; }
  std::uint32_t mode() const { return memory_.read32(ring_); }
  std::uint32_t header_counter() const { return memory_.read32(ring_ + 12); }
  std::uint32_t missed() const { return missed_; }

  // Messages accepted since the last poll, oldest first. A record still being written
  // ends the batch; it comes with the next poll. A counter that fell (the board reset
  // the ring) starts over.
  std::vector<RingMessage> poll() {
    std::vector<RingMessage> out;
    if (!ring_) return out;
    if (header_counter() < last_) last_ = 0;
    std::vector<RingMessage> valid;
    for (std::uint32_t i = 0; i < kRecords; ++i) {
      RingMessage m;
      if (read_record(i, m) && m.counter > last_) valid.push_back(std::move(m));
    }
    // Taken after the scan: the board may have gone round the ring meanwhile.
    std::uint32_t head = header_counter();
    valid.erase(std::remove_if(valid.begin(), valid.end(), [&](const RingMessage& m) { return m.counter > head; }),
                valid.end());
    std::sort(valid.begin(), valid.end(),
              [](const RingMessage& a, const RingMessage& b) { return a.counter < b.counter; });
    std::size_t k = 0;
    for (std::uint32_t want = last_ + 1; want <= head; ++want) {
      if (k < valid.size() && valid[k].counter == want) {
        out.push_back(std::move(valid[k++]));
        last_ = want;
      } else if (head - want >= kRecords) {
        missed_++;  // overwritten before it was read
        last_ = want;
      } else {
        break;  // being written, or dropped by a full blocking ring
      }
    }
    return out;
  }

 private:
  bool read_record(std::uint32_t i, RingMessage& m) const {
    std::uint32_t r = ring_ + 16 + i * kRecordSize;
    std::uint32_t end = memory_.read32(r + 12);
    m.code = memory_.read32(r + 4);
    m.number = static_cast<int>(memory_.read32(r + 8));
    char text[kTextSize + 1];
    for (std::uint32_t w = 0; w < kTextSize; w += 4) {
      std::uint32_t v = memory_.read32(r + 16 + w);
      for (std::uint32_t b = 0; b < 4; ++b) text[w + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
    }
    text[kTextSize] = 0;
    std::uint32_t begin = memory_.read32(r);
    if (begin != end || begin == 0xFFFFFFFFu) return false;
    m.counter = begin;
    m.text = text;
    m.message_class = static_cast<int>((m.code >> 24) & 0xF);
    m.dialog = static_cast<int>((m.code >> 20) & 0xF);
    m.module = static_cast<int>((m.code >> 8) & 0xFFF);
    return true;
  }

  const Memory& memory_;
  std::uint32_t ring_ = 0;
  std::uint32_t last_ = 0;
  std::uint32_t missed_ = 0;
};

// A board process reading its own memory.
struct LocalMemory {
  std::uint32_t read32(std::uint32_t address) const {
    return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(static_cast<std::uintptr_t>(address)),
                           __ATOMIC_ACQUIRE);
  }
};

}  // namespace ktest
