// The board's half that the host layer talks to, played inside the test process on a fake
// board's memory: the master-command queue with its acknowledge table, served by a thread
// as the board's background loop would. Words are kept in the board's byte order.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_board.hpp"

namespace zpr::test {

// Board memory by board address (cached or uncached view), in the board's byte order.
class BoardView {
 public:
  BoardView(FakeBoard& board, bool bigEndian) : board_(board), big_(bigEndian) {}
  std::uint8_t* ptr(std::uint32_t address, std::uint32_t length = 1) const;  // null outside
  std::uint32_t word(std::uint32_t address) const;
  void setWord(std::uint32_t address, std::uint32_t value) const;
  bool bigEndian() const { return big_; }
  FakeBoard& board() const { return board_; }

 private:
  FakeBoard& board_;
  bool big_;
};

struct ServedCommand {
  std::uint32_t w[6];
};

class FakeCommandServer {
 public:
  static constexpr std::uint32_t kQueue = 0x00810000;  // image addresses, as the board publishes
  static constexpr std::uint32_t kAck = 0x00811000;
  static constexpr std::uint32_t kCapacity = 64;

  explicit FakeCommandServer(const BoardView& view);
  ~FakeCommandServer();

  void start();
  void stop();
  void setAcknowledging(bool on) { ack_ = on; }  // off: commands run, no acknowledge
  // On: nothing is taken from the queue once this returns (a pass already running ends first).
  void setPaused(bool on) {
    paused_ = on;
    std::lock_guard g(step_lock_);
  }
  std::vector<ServedCommand> served() const;

 private:
  void serve();
  void step();

  BoardView view_;
  std::atomic<bool> quit_{false}, ack_{true}, paused_{false};
  mutable std::mutex lock_;
  std::mutex step_lock_;  // held for a whole pass over the queue
  std::vector<ServedCommand> served_;
  std::thread thread_;
};

}  // namespace zpr::test
