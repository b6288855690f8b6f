// FIFO bridges: board pipes behind FIFO server ports, all served by one thread that waits on
// one socket FIFO multi-handle. A bridge takes one host at a time; a registry channel's host
// opens with the framed 'x' (anything else is refused), a data stream's host sends its frames
// at once. Host messages go into the pipe, the board's messages out to the host, one message
// each; the pipe is attached per host connection.
//
// Nothing the bridges do waits on one host: sends to a host are non-blocking and finished on
// later passes, a host message that finds the pipe full is held (the bridge stops reading
// that host meanwhile, so the host sees its FIFO fill up) and retried every millisecond.
// Board pipes tell the host side nothing when the board writes, so while a host is attached
// the pipes are looked at from 1 ms after traffic, backing off to 20 ms when idle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VTZephrunAP/mqueue.hpp"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtOncRpc/VtSocketFifo.h"
#include "VtOncRpc/VtSocketFifoMulti.h"

namespace netboard {

// A board pipe attached for one host connection; destroying it closes it. Its calls and its
// destruction are made with the board's lock held. Results as the board pipes give them:
// MQUEUE_EMPTY_OR_FULL for an empty or full queue, other negative codes for a failure.
class BridgePipe {
 public:
  virtual ~BridgePipe() = default;
  // The number of parts that went in.
  virtual int sendv(const mqueue_message_t* parts, std::size_t count) = 0;
  // The bytes of one message.
  virtual int receive(std::uint8_t* buffer, std::uint32_t size) = 0;
};

// How the bridges reach the board. Every call but lock() is made with lock() held.
class BridgeBoard {
 public:
  virtual ~BridgeBoard() = default;
  virtual std::mutex& lock() = 0;
  // The board process the bridges are for: a bridge made for another one has ended.
  virtual unsigned generation() = 0;
  // The pipe with the record (null: cannot be attached).
  virtual std::unique_ptr<BridgePipe> attach(std::uint32_t record) = 0;
  // The board's log (called without the lock).
  virtual void log(const std::string& line) = 0;
};

class BridgeHub {
 public:
  static constexpr std::size_t kMaxBridges = VtNSocketFifo::kMultiMembers;
  // A host message larger than this ends its connection.
  static constexpr std::uint32_t kMaxMessage = 1u << 20;

  explicit BridgeHub(BridgeBoard& board);
  ~BridgeHub();
  BridgeHub(const BridgeHub&) = delete;
  BridgeHub& operator=(const BridgeHub&) = delete;

  // A bridge listening on port (0: one the system picks) in front of the pipe record, made
  // for the board process of the generation; group host messages go into the pipe together.
  // The port it listens on, or 0 when refused (kMaxBridges served, or the port cannot be
  // had); the reason is logged. May be called with the board's lock held.
  std::uint16_t open(std::uint16_t port, std::uint32_t record, unsigned generation, bool framed, std::size_t group = 1);
  // The serving thread looks at the bridges now (after a generation change).
  void wake();
  // Bridges open or being closed.
  std::size_t count();

  struct Bridge;

 private:
  void run();
  bool serve(Bridge& b, std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out);
  bool takeHost(Bridge& b);
  bool takeOpening(Bridge& b, std::vector<std::uint8_t>& in);
  bool carry(Bridge& b, std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out);
  bool flush(Bridge& b);
  void attach(Bridge& b);
  void dropHost(Bridge& b, const char* why);
  void setMember(Bridge& b, bool member);
  void rewatch(Bridge& b);
  void close(std::unique_ptr<Bridge>& b);

  BridgeBoard& board_;
  std::unique_ptr<VtCErrorListPool> pool_;  // the serving thread's
  VtSSocketFIFOMulti* multi_ = nullptr;
  VtSocketFifoSHandle wakeToken_;  // never a member: removing it wakes the select
  std::mutex mutex_;               // guards what follows up to the thread's own list
  std::vector<std::unique_ptr<Bridge>> opened_;
  std::size_t count_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Bridge>> bridges_;  // the serving thread's
  std::thread thread_;
};

}  // namespace netboard
