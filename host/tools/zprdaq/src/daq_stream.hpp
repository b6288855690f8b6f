// A list's records as the host reads them: the list's data queue, whose messages are whole
// records or fragments of one (a header, most significant byte first, with bit 31 or 30
// set), and the list's status block, which the host acknowledges with the bytes it took.
#pragma once

#include <cstdint>
#include <vector>

#include "VTZephrunAP/mqueue.hpp"

namespace zprdaq {

struct Record {
  std::uint8_t kind = 0;   // 1, 2 data; 4, 5 start; 8, 9 stop; 10 activation, 11 deactivation, 12 end
  std::uint8_t count = 0;  // configuration (or activation) count
  std::uint32_t macro = 0, micro = 0;
  std::vector<std::uint8_t> data;  // the variables, in list order (kind 2: the board's stamp first)
};

// The status block's words.
enum : std::uint32_t {
  kStOverwritten = 0x02000000u,
  kStDropped = 0x01000000u,
  kStStopped = 0x40000000u,
};

class Stream {
 public:
  // The list's status block and data queue, from its apply's out record.
  int open(int board, std::uint32_t status_block, std::uint32_t queue);
  // 1 with a record, 0 when none is there now, or a negative status.
  int next(Record& r);
  // The status block's first word (events | status), or 0 when it cannot be read.
  std::uint32_t status() const;
  // Tells the board the bytes taken so far and clears bits; skipped while the board has not
  // taken the last acknowledge.
  int acknowledge(std::uint32_t bits = 0);
  std::uint64_t fragmentsLost() const { return cut_; }

 private:
  int board_ = -1;
  std::uint32_t block_ = 0;
  mqueue_ptr queue_;
  std::vector<std::uint8_t> buffer_, assembling_;
  std::uint32_t taken_ = 0;
  std::uint64_t cut_ = 0;
};

}  // namespace zprdaq
