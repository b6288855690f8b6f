// The FIFO bridges' one serving thread (see Bridges.h).
#include "Bridges.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

namespace netboard {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kOpeningWait = std::chrono::seconds(20);  // for the framed 'x'
constexpr std::uint32_t kRetryUs = 1000;                 // a held message or an unfinished send
constexpr std::uint32_t kBoardPollFirstUs = 1000;        // board pipes after traffic ...
constexpr std::uint32_t kBoardPollLastUs = 20000;        // ... backing off to this when idle
constexpr std::uint32_t kOpeningPollUs = 100000;         // a host that has not sent its 'x'
constexpr int kMessagesPerPass = 64;                     // per bridge and direction

bool waiting(std::int32_t r) {
  return r == VtNSocketFifo::TimeOut || r == VtNSocketFifo::Incomplete || r == VtNSocketFifo::NoLengthWord;
}

}  // namespace

struct BridgeHub::Bridge {
  enum class State { Listening, Opening, Attached };
  std::uint32_t record = 0;
  std::uint16_t port = 0;
  unsigned generation = 0;
  bool framed = true;
  // Host messages that make one whole: a host-call reply is five (sequence, status, call,
  // length, bytes), which the engine reads in one go and must not find half there.
  std::size_t group = 1;
  VtSocketFifoSHandle* server = nullptr;
  State state = State::Listening;
  Clock::time_point openingEnds;
  std::unique_ptr<BridgePipe> pipe;
  // Host messages not yet in the pipe (empty ones count: a call's empty byte block is a
  // message of its own); they go in by whole groups, with one index update.
  std::vector<std::vector<std::uint8_t>> held;
  bool member = false;   // in the multi-handle (not while a whole group waits for room)
  bool sending = false;  // a message to the host is not all out
  // The pipe took part of a group: its rest goes in alone, so that the next group begins
  // with its first message again.
  bool split = false;
  std::string name() const { return "bridge " + std::to_string(port); }
  bool blocked() const { return held.size() >= group || (split && !held.empty()); }
};

BridgeHub::BridgeHub(BridgeBoard& board) : board_(board), pool_(std::make_unique<VtCErrorListPool>(3, 20, 4, 300, 0)) {
  VtSocketFifoCreateMultiHandle(*pool_, &multi_);
  if (multi_) thread_ = std::thread([this] { run(); });
}

BridgeHub::~BridgeHub() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  for (auto& b : opened_) close(b);
  if (multi_) VtSocketFifoDeleteMultiHandle(*pool_, &multi_);
}

std::uint16_t BridgeHub::open(std::uint16_t port, std::uint32_t record, unsigned generation, bool framed,
                              std::size_t group) {
  const std::string name = "bridge " + std::to_string(port);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!multi_ || count_ >= kMaxBridges) {
      board_.log(name + " refused: " + std::to_string(kMaxBridges) + " bridges are served");
      return 0;
    }
    ++count_;  // the place is taken while the server is made
  }
  VtCErrorListPool pool(1, 8, 4, 300, 0);
  auto b = std::make_unique<Bridge>();
  b->record = record;
  b->generation = generation;
  b->framed = framed;
  b->group = std::max<std::size_t>(group, 1);
  VtSocketFifoCreateServer(pool, &b->server);
  const std::uint32_t manual = VtNSocketFifo::FlagManual, payloadOnly = VtNSocketFifo::FlagCountPayload;
  const std::uint32_t everywhere = 0, listen = port;
  if (b->server) {
    VtSocketFifoSetParameter(pool, b->server, VtNSocketFifo::ManualConnection, &manual, 4);
    VtSocketFifoSetParameter(pool, b->server, VtNSocketFifo::LengthAccounting, &payloadOnly, 4);
    VtSocketFifoSetParameter(pool, b->server, VtNSocketFifo::BindAddress, &everywhere, 4);
    VtSocketFifoSetParameter(pool, b->server, VtNSocketFifo::ListenPort, &listen, 4);
  }
  if (!b->server || VtSocketFifoApplyFifoConfiguration(pool, b->server) != 0) {
    if (b->server) VtSocketFifoCloseServer(pool, b->server);
    board_.log(name + " cannot listen");
    std::lock_guard<std::mutex> hold(mutex_);
    --count_;
    return 0;
  }
  b->port = ntohs(static_cast<std::uint16_t>(b->server->port));
  const std::uint16_t listening = b->port;
  std::lock_guard<std::mutex> hold(mutex_);
  // A member from the start, so that a host connecting at once wakes the select.
  b->member = VtSocketFifoMultiAddHandle(pool, multi_, b->server) == 0;
  opened_.push_back(std::move(b));
  return listening;
}

void BridgeHub::wake() {
  VtCErrorListPool pool(1, 4, 4, 300, 0);
  if (multi_) VtSocketFifoMultiRemoveHandle(pool, multi_, &wakeToken_);
}

std::size_t BridgeHub::count() {
  std::lock_guard<std::mutex> hold(mutex_);
  return count_;
}

void BridgeHub::run() {
  std::vector<std::uint8_t> in(kMaxMessage), out(kMaxMessage);
  std::uint32_t boardPoll = kBoardPollFirstUs;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopping_) break;
      for (auto& b : opened_) bridges_.push_back(std::move(b));
      opened_.clear();
    }
    bool retrying = false, attached = false, opening = false;
    for (const auto& b : bridges_) {
      retrying = retrying || b->sending || (b->state == Bridge::State::Attached && b->blocked());
      attached = attached || b->state == Bridge::State::Attached;
      opening = opening || b->state == Bridge::State::Opening;
    }
    // No limit leaves it to the multi-handle, which looks again every 100 ms while a member
    // has no host. So every bridge is looked at within a bounded time, also those beyond the
    // 63 members the select's wait set holds: each pass asks every bridge, not only those
    // the select found ready.
    std::uint32_t limit = 0;
    if (retrying) limit = kRetryUs;
    else if (attached) limit = boardPoll;
    else if (opening) limit = kOpeningPollUs;
    VtSocketFifoSelect(*pool_, multi_, limit, VtNSocketFifo::WaitReadable);

    unsigned current;
    {
      std::lock_guard<std::mutex> hold(board_.lock());
      current = board_.generation();
    }
    bool moved = false;
    for (auto it = bridges_.begin(); it != bridges_.end();) {
      // A restarted board has new pipes: the old board's bridges end (the host is given new
      // ports).
      if ((*it)->generation != current) {
        close(*it);
        it = bridges_.erase(it);
        continue;
      }
      moved = serve(**it, in, out) || moved;
      ++it;
    }
    boardPoll = moved ? kBoardPollFirstUs : std::min(boardPoll * 2, kBoardPollLastUs);
  }
  for (auto& b : bridges_) close(b);
  bridges_.clear();
}

bool BridgeHub::serve(Bridge& b, std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
  switch (b.state) {
    case Bridge::State::Listening: return takeHost(b);
    case Bridge::State::Opening: return takeOpening(b, in);
    case Bridge::State::Attached: return carry(b, in, out);
  }
  return false;
}

// A host connecting; the select saw its listening socket, this looks again without waiting.
bool BridgeHub::takeHost(Bridge& b) {
  pollfd p{b.server->listenSocket.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return false;
  if (VtSocketFifoAcceptConnection(*pool_, b.server, nullptr) != 0) return false;
  std::int32_t fd = -1;
  std::uint32_t size = sizeof fd;
  // One thread serves every host: no host may hold it up in a send or a receive.
  if (VtSocketFifoGetParameter(*pool_, b.server, VtNSocketFifo::DataSocket, &fd, &size) == 0 && fd >= 0)
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  rewatch(b);
  if (b.framed) {
    b.state = Bridge::State::Opening;
    b.openingEnds = Clock::now() + kOpeningWait;
  } else {
    attach(b);
  }
  return true;
}

bool BridgeHub::takeOpening(Bridge& b, std::vector<std::uint8_t>& in) {
  std::uint32_t received = 0;
  const std::int32_t r =
      VtSocketFifoRecvTimeOut(*pool_, b.server, in.data(), static_cast<std::uint32_t>(in.size()), &received, 0);
  if (waiting(r)) {
    if (Clock::now() < b.openingEnds) return false;
  } else if (r >= 0 && received == 1 && in[0] == 'x') {
    attach(b);
    return true;
  }
  board_.log(b.name() + " refused");
  dropHost(b, nullptr);
  return true;
}

void BridgeHub::attach(Bridge& b) {
  {
    std::lock_guard<std::mutex> hold(board_.lock());
    if (b.generation == board_.generation()) b.pipe = board_.attach(b.record);
  }
  if (!b.pipe) {
    board_.log(b.name() + " cannot open its pipe");
    dropHost(b, nullptr);
    return;
  }
  b.state = Bridge::State::Attached;
  board_.log(b.name() + " opened");
}

// Both ways, as far as each side takes now. True when anything moved.
bool BridgeHub::carry(Bridge& b, std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
  bool moved = false;
  if (b.blocked()) moved = flush(b);
  for (int n = 0; b.state == Bridge::State::Attached && !b.blocked() && n < kMessagesPerPass; ++n) {
    std::uint32_t received = 0;
    const std::int32_t r =
        VtSocketFifoRecvTimeOut(*pool_, b.server, in.data(), static_cast<std::uint32_t>(in.size()), &received, 0);
    if (waiting(r)) break;
    if (r < 0) {
      dropHost(b, "closed");
      return true;
    }
    b.held.emplace_back(in.begin(), in.begin() + received);
    moved = true;
    if (b.blocked()) flush(b);
  }
  if (b.state != Bridge::State::Attached) return true;
  // A host that does not read is not waited for; its message goes on with the next pass.
  if (b.sending) {
    std::uint32_t sent = 0;
    const std::int32_t r = VtSocketFifoSend(*pool_, b.server, nullptr, 0, &sent);
    if (r == VtNSocketFifo::Incomplete) return moved;
    if (r < 0) {
      dropHost(b, "closed");
      return true;
    }
    b.sending = false;
    moved = true;
  }
  for (int n = 0; n < kMessagesPerPass; ++n) {
    int length;
    {
      std::lock_guard<std::mutex> hold(board_.lock());
      if (b.generation != board_.generation()) return moved;  // closed by the next pass
      length = b.pipe->receive(out.data(), static_cast<std::uint32_t>(out.size()));
    }
    if (length == MQUEUE_EMPTY_OR_FULL) break;
    std::uint32_t sent = 0;
    const std::int32_t r =
        length < 0 ? length : VtSocketFifoSend(*pool_, b.server, out.data(), static_cast<std::uint32_t>(length), &sent);
    moved = true;
    if (r == VtNSocketFifo::Incomplete) {
      b.sending = true;
      break;
    }
    if (r < 0) {
      dropHost(b, "closed");
      return true;
    }
  }
  setMember(b, !b.blocked());
  return moved;
}

// The held messages into the pipe by whole groups. True when any went in.
bool BridgeHub::flush(Bridge& b) {
  std::vector<mqueue_message_t> parts;
  for (auto& m : b.held) parts.push_back({m.data(), static_cast<std::uint32_t>(m.size())});
  int sent;
  {
    std::lock_guard<std::mutex> hold(board_.lock());
    if (b.generation != board_.generation()) return false;
    sent = b.pipe->sendv(parts.data(), parts.size());
  }
  if (sent > 0) {
    b.held.erase(b.held.begin(), b.held.begin() + std::min<std::size_t>(static_cast<std::size_t>(sent), b.held.size()));
    b.split = !b.held.empty();
    return true;
  }
  if (sent != MQUEUE_EMPTY_OR_FULL) dropHost(b, "closed");
  return false;
}

// The host goes: its pipe is closed and the bridge listens for the next one.
void BridgeHub::dropHost(Bridge& b, const char* why) {
  const bool wasAttached = b.pipe != nullptr;
  if (b.pipe) {
    std::lock_guard<std::mutex> hold(board_.lock());
    b.pipe.reset();
  }
  b.held.clear();
  b.split = false;
  b.sending = false;
  b.state = Bridge::State::Listening;
  VtSocketFifoClearConnection(*pool_, b.server, nullptr);
  pool_->reset();
  setMember(b, true);
  rewatch(b);
  if (why || wasAttached) board_.log(b.name() + " " + (why ? why : "closed"));
}

void BridgeHub::setMember(Bridge& b, bool member) {
  if (b.member == member) return;
  b.member = (member ? VtSocketFifoMultiAddHandle(*pool_, multi_, b.server)
                     : VtSocketFifoMultiRemoveHandle(*pool_, multi_, b.server)) == 0
                 ? member
                 : b.member;
}

// The member's socket changed (a host came or went): the next select builds its set anew.
void BridgeHub::rewatch(Bridge& b) {
  if (!b.member) return;
  VtSocketFifoMultiRemoveHandle(*pool_, multi_, b.server);
  b.member = VtSocketFifoMultiAddHandle(*pool_, multi_, b.server) == 0;
}

void BridgeHub::close(std::unique_ptr<Bridge>& b) {
  if (!b) return;
  if (b->member) VtSocketFifoMultiRemoveHandle(*pool_, multi_, b->server);
  if (b->pipe) {
    std::lock_guard<std::mutex> hold(board_.lock());
    b->pipe.reset();
  }
  VtSocketFifoCloseServer(*pool_, b->server);
  pool_->reset();
  board_.log(b->name() + " ended");
  b.reset();
  std::lock_guard<std::mutex> hold(mutex_);
  --count_;
}

}  // namespace netboard
