// A message queue as the board creates and serves it, directly in board memory: the
// board's half of the queue tests, in the board's byte order.
#pragma once

#include <cstdint>
#include <vector>

#include "fake_command_server.hpp"

namespace zpr::test {

class BoardQueue {
 public:
  // A queue region at `address` for a requested size n: region R + 32 bytes with
  // R = (n + 63) & ~31, start 32, end R - 32.
  static BoardQueue create(const BoardView& view, std::uint32_t address, std::uint32_t n, std::uint32_t kind = 1);
  BoardQueue(const BoardView& view, std::uint32_t address) : view_(view), address_(address) {}

  std::uint32_t address() const { return address_; }
  std::uint32_t writeIndex() const { return view_.word(address_); }
  std::uint32_t readIndex() const { return view_.word(address_ + 4); }
  std::uint32_t end() const { return view_.word(address_ + 8); }
  std::uint32_t start() const { return view_.word(address_ + 12); }
  std::uint32_t capacity() const { return end() - start(); }
  void setIndices(std::uint32_t write, std::uint32_t read) const;
  void setHeader(std::uint32_t write, std::uint32_t read, std::uint32_t end, std::uint32_t start) const;
  std::uint8_t* at(std::uint32_t position) const;  // byte of the data area

  int send(const void* data, std::uint32_t n) const;    // n, -7001, -7003
  int receive(void* buffer, std::uint32_t size) const;  // payload, -7001, -7002
  std::vector<std::uint8_t> receiveAll() const;         // queue form, empty when none

 private:
  void copyIn(std::uint32_t position, const std::uint8_t* src, std::uint32_t n) const;
  void copyOut(std::uint32_t position, std::uint8_t* dst, std::uint32_t n) const;

  BoardView view_;
  std::uint32_t address_;
};

// A pipe as the engine publishes it: two queues and the 12-byte address record
// {queue the host writes, queue the host reads, channel}.
struct BoardPipe {
  BoardQueue toBoard;  // the host sends into it
  BoardQueue toHost;   // the host receives from it
  std::uint32_t record;
};
BoardPipe createBoardPipe(const BoardView& view, std::uint32_t base, std::uint32_t n, std::uint32_t channel);

}  // namespace zpr::test
