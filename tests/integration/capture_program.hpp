// The host side of a capture: host-service programs assembled word by word with the
// buffer descriptor behind their end word, loaded into a service slot by the master
// command 17 from the host application's transfer block, and the reader of the sample
// records that the board writes into a buffer in that block.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace capture {

enum class Buffer : std::uint32_t { Linear = 1, Ring = 2, Stream = 3 };

// Descriptor words (as the board keeps them and copies them out after every run).
enum Word : unsigned {
  kStart = 0,
  kEnd = 1,
  kWrite = 2,
  kRead = 3,
  kFinished = 4,
  kTriggerState = 5,
  kSampleSize = 6,
  kTriggerPosition = 7,
  kMode = 8,
  kOutputAddress = 9,
  kOutputCount = 10,
  kSampleCount = 11,
  kTriggerTime = 12,  // two words
  kDescriptorWords = 14
};

// Where the buffer is and how the board reports its state.
struct Layout {
  std::uint32_t start, end;   // board addresses of the buffer
  std::uint32_t output;       // where the board copies the descriptor after every run
  std::uint32_t sample_size;  // 0: the record size the capture entry gives
  bool armed = true;          // trigger_state 1 for a triggered capture
};

inline std::pair<std::uint32_t, std::uint32_t> halves(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
}

// A program of one buffer: the preparation entry first, then the entries in the order they
// are added, the end word and the descriptor. Every entry's word 1 is its distance to the
// descriptor, filled in when the program is finished.
class Program {
 public:
  explicit Program(Buffer kind) { entry({static_cast<std::uint32_t>(kind), 0}); }

  // Descriptor word `index` = the word at `address`, at every run.
  Program& load(std::uint32_t index, std::uint32_t address) { return entry({70, 0, index, address}); }

  // Double at `address` crossing `level` upwards: `pre` samples untested first, `post`
  // samples with the trigger's own once it fired.
  Program& preTriggerRise(std::uint32_t pre, std::uint32_t post, double level, std::uint32_t address) {
    const auto [lo, hi] = halves(level);
    const auto [plo, phi] = halves(__builtin_nan(""));
    return entry({18, 0, post, pre, lo, hi, plo, phi, address});
  }
  // The capture starts `delay` samples after the one that crossed `level` upwards. The
  // previous value starts as NaN: the first sample cannot fire.
  Program& postTriggerRise(double level, std::uint32_t address, std::uint32_t delay) {
    const auto [lo, hi] = halves(level);
    const auto [plo, phi] = halves(__builtin_nan(""));
    return entry({20, 0, lo, hi, plo, phi, address, delay});
  }
  // One record per run: the run's time stamp when `stamped`, the doubles at `direct`, then
  // those reached through the pointer variables of `through` (variable, byte offset).
  Program& capture(bool stamped, const std::vector<std::uint32_t>& direct,
                   const std::vector<std::pair<std::uint32_t, std::uint32_t>>& through) {
    std::vector<std::uint32_t> e = {stamped ? 71u : 16u,
                                    0,
                                    static_cast<std::uint32_t>(direct.size()),
                                    static_cast<std::uint32_t>(through.size()),
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0};
    e.insert(e.end(), direct.begin(), direct.end());
    for (auto [variable, offset] : through) e.insert(e.end(), {variable, offset});
    record_ = ((stamped ? 8u : 0u) + 8u * static_cast<std::uint32_t>(direct.size() + through.size()) + 7u) & ~7u;
    return entry(e);
  }

  // The record size of the capture entry, rounded up to 8 as the board advances.
  std::uint32_t recordSize() const { return record_; }

  std::vector<std::uint32_t> finish(const Layout& l) const {
    std::vector<std::uint32_t> words = words_;
    words.push_back(0);
    const auto d = static_cast<std::uint32_t>(words.size());
    for (std::size_t p : entries_) words[p + 1] = d - static_cast<std::uint32_t>(p + 1);
    std::uint32_t desc[kDescriptorWords] = {};
    desc[kStart] = l.start;
    desc[kEnd] = l.end;
    desc[kWrite] = desc[kRead] = l.start;
    desc[kTriggerState] = l.armed ? 1 : 0;
    desc[kSampleSize] = l.sample_size ? l.sample_size : record_;
    desc[kOutputAddress] = l.output;
    desc[kOutputCount] = kDescriptorWords;
    words.insert(words.end(), desc, desc + kDescriptorWords);
    return words;
  }

 private:
  Program& entry(const std::vector<std::uint32_t>& e) {
    entries_.push_back(words_.size());
    words_.insert(words_.end(), e.begin(), e.end());
    return *this;
  }
  std::vector<std::uint32_t> words_;
  std::vector<std::size_t> entries_;
  std::uint32_t record_ = 0;
};

// One sample record of a stamped capture of three doubles.
struct Sample {
  std::uint32_t stamp[2];
  double values[3];
};

inline Sample sampleAt(const std::vector<std::uint32_t>& buffer, std::uint32_t byte_offset) {
  Sample s;
  std::memcpy(&s, reinterpret_cast<const unsigned char*>(buffer.data()) + byte_offset, sizeof s);
  return s;
}

// The records of a stream between the reader's position r and the writer's w, with the
// writer's rule for the end: a record that would not fit before `end` is at `start`.
// Returns the byte offsets (from `start`) in reading order and moves r past them. A w the
// reader cannot reach (outside the buffer, as in a descriptor copy the board has not made
// yet, or off the record grid) gives nothing and keeps r, so the caller sees no samples
// instead of walking the ring for ever.
inline std::vector<std::uint32_t> streamRecords(std::uint32_t start, std::uint32_t end, std::uint32_t size,
                                                std::uint32_t& r, std::uint32_t w) {
  std::vector<std::uint32_t> at;
  if (w < start || w > end || size == 0) return at;
  const std::uint32_t limit = (end - start) / size + 2;
  std::uint32_t p = r;
  for (std::uint32_t moves = 0; p != w; ++moves) {
    if (moves > limit) return {};
    if (p + size > end) {
      p = start;
      continue;
    }
    at.push_back(p - start);
    p += size;
  }
  r = p;
  return at;
}

}  // namespace capture
