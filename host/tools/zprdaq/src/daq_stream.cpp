#include "daq_stream.hpp"

#include <cstring>

#include "VTZephrunAP/hlib.hpp"

namespace zprdaq {

int Stream::open(int board, std::uint32_t status_block, std::uint32_t queue) {
  board_ = board;
  block_ = status_block;
  buffer_.resize(0x40000);
  return mqueue_attach(board, HLIB_BUS, queue, queue_);
}

int Stream::next(Record& r) {
  for (;;) {
    const int n = mqueue_receive(*queue_, buffer_.data(), static_cast<int>(buffer_.size()));
    if (n == MQUEUE_EMPTY_OR_FULL) return 0;
    if (n < 0) return n;
    const std::uint8_t* m = buffer_.data();
    const bool fragment = n >= 4 && (m[0] & 0xC0);
    // The board counts every packet with its header, whether or not it travelled with it.
    taken_ += static_cast<std::uint32_t>(fragment ? n : n + 4);
    if (fragment) {
      const std::uint32_t h = std::uint32_t{m[0]} << 24 | std::uint32_t{m[1]} << 16 | std::uint32_t{m[2]} << 8 | m[3];
      if (((h >> 24) & 0x3F) == 0 && !assembling_.empty()) {
        ++cut_;  // the rest of the last one was dropped on the board
        assembling_.clear();
      }
      assembling_.insert(assembling_.end(), m + 4, m + n);
      if (h & 0x80000000u) continue;
      m = assembling_.data();
    } else {
      if (!assembling_.empty()) ++cut_;
      assembling_.assign(m, m + n);
      m = assembling_.data();
    }
    if (assembling_.size() < 12) {
      assembling_.clear();
      continue;
    }
    r.kind = m[0];
    r.count = m[1];
    std::memcpy(&r.macro, m + 4, 4);
    std::memcpy(&r.micro, m + 8, 4);
    r.data.assign(assembling_.begin() + 12, assembling_.end());
    assembling_.clear();
    return 1;
  }
}

std::uint32_t Stream::status() const {
  std::uint32_t w = 0;
  if (hlib_read_board(board_, HLIB_BUS, block_, 1, &w) != 0) return 0;
  return w;
}

int Stream::acknowledge(std::uint32_t bits) {
  std::uint32_t ack = 0;
  if (int st = hlib_read_board(board_, HLIB_BUS, block_ + 12, 1, &ack); st != 0) return st;
  if (ack) return 0;  // the board has not taken the last one yet
  // The count first, then the mask: the board reads them in that order.
  const std::uint32_t taken = taken_, mask = 0x10000u | bits;
  if (int st = hlib_write_board(board_, HLIB_BUS, block_ + 8, 1, &taken); st != 0) return st;
  if (int st = hlib_write_board(board_, HLIB_BUS, block_ + 12, 1, &mask); st != 0) return st;
  taken_ = 0;
  return 0;
}

}  // namespace zprdaq
