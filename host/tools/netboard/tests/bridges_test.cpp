// zprnetboard's FIFO bridges on one serving thread: real FIFO connections on loopback to the
// bridges, the board's pipes played by queues in memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Bridges.h"

using namespace netboard;
using Clock = std::chrono::steady_clock;

namespace {

// Bound for what must happen at all; generous, so that a loaded machine still passes.
constexpr auto kEventually = std::chrono::seconds(20);
using Message = std::vector<std::uint8_t>;

Message bytes(const std::string& text) { return Message(text.begin(), text.end()); }

// The two queues of one board pipe; the host-to-board queue takes `room` messages.
struct Queues {
  std::deque<Message> toBoard, toHost;
  std::size_t room = 1000;
  bool attached = false;
  int attaches = 0;
};

class FakePipe : public BridgePipe {
 public:
  explicit FakePipe(Queues& q) : q_(q) {}
  ~FakePipe() override { q_.attached = false; }
  int sendv(const mqueue_message_t* parts, std::size_t count) override {
    const std::size_t n = std::min(count, q_.room - std::min(q_.room, q_.toBoard.size()));
    if (n == 0) return MQUEUE_EMPTY_OR_FULL;
    for (std::size_t i = 0; i < n; ++i) {
      const auto* p = static_cast<const std::uint8_t*>(parts[i].data);
      q_.toBoard.emplace_back(p, p + parts[i].length);
    }
    return static_cast<int>(n);
  }
  int receive(std::uint8_t* buffer, std::uint32_t size) override {
    if (q_.toHost.empty()) return MQUEUE_EMPTY_OR_FULL;
    Message m = std::move(q_.toHost.front());
    q_.toHost.pop_front();
    if (m.size() > size) return MQUEUE_BUFFER_TOO_SMALL;
    std::copy(m.begin(), m.end(), buffer);
    return static_cast<int>(m.size());
  }

 private:
  Queues& q_;
};

class FakeBoard : public BridgeBoard {
 public:
  std::mutex& lock() override { return mutex; }
  unsigned generation() override { return gen; }
  std::unique_ptr<BridgePipe> attach(std::uint32_t record) override {
    auto found = pipes.find(record);
    if (found == pipes.end()) return nullptr;
    found->second.attached = true;
    ++found->second.attaches;
    return std::make_unique<FakePipe>(found->second);
  }
  void log(const std::string& line) override {
    std::lock_guard<std::mutex> hold(logMutex);
    lines.push_back(line);
  }
  bool logged(const std::string& line) {
    std::lock_guard<std::mutex> hold(logMutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::mutex mutex;  // the board's lock: guards gen and pipes
  unsigned gen = 0;
  std::map<std::uint32_t, Queues> pipes;
  std::mutex logMutex;
  std::vector<std::string> lines;
};

// A host's FIFO client to a bridge port, counting payload bytes as the host's FIFO does.
class Host {
 public:
  explicit Host(std::uint16_t port) {
    VtSocketFifoSHandle* templ = nullptr;
    VtSocketFifoCreateServer(pool_, &templ);
    templ->ipAddress = htonl(INADDR_LOOPBACK);
    templ->port = htons(port);
    VtSocketFifoCreateClient(pool_, templ, &end_);
    VtSocketFifoCloseServer(pool_, templ);
    const std::uint32_t payload = VtNSocketFifo::FlagCountPayload;
    VtSocketFifoSetParameter(pool_, end_, VtNSocketFifo::LengthAccounting, &payload, 4);
    connected_ = VtSocketFifoApplyFifoConfiguration(pool_, end_) == 0;
  }
  ~Host() { VtSocketFifoCloseClient(pool_, end_); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool connected() const { return connected_; }
  bool send(const Message& m) {
    std::uint32_t sent = 0;
    return VtSocketFifoSend(pool_, end_, m.data(), static_cast<std::uint32_t>(m.size()), &sent) ==
           static_cast<std::int32_t>(m.size());
  }
  bool send(const std::string& text) { return send(bytes(text)); }
  // One message; the receive's negative code as text when none comes.
  std::string receive(std::uint32_t limitUs = 20000000) {
    std::vector<std::uint8_t> buffer(1u << 20);
    std::uint32_t received = 0;
    const std::int32_t r = VtSocketFifoRecvTimeOut(pool_, end_, buffer.data(),
                                                   static_cast<std::uint32_t>(buffer.size()), &received, limitUs);
    if (r < 0) return "<" + std::to_string(r) + ">";
    return std::string(buffer.begin(), buffer.begin() + received);
  }

 private:
  VtCErrorListPool pool_{1, 20, 4, 300, 0};
  VtSocketFifoSHandle* end_ = nullptr;
  bool connected_ = false;
};

class Bridges : public ::testing::Test {
 protected:
  // Until the condition holds on the board (checked with its lock held) or the bound passes.
  bool onBoard(const std::function<bool()>& condition) {
    const auto stop = Clock::now() + kEventually;
    while (Clock::now() < stop) {
      {
        std::lock_guard<std::mutex> hold(board.mutex);
        if (condition()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void toHost(std::uint32_t record, const std::string& text) {
    std::lock_guard<std::mutex> hold(board.mutex);
    board.pipes[record].toHost.push_back(bytes(text));
  }
  std::vector<std::string> takenByBoard(std::uint32_t record) {
    std::lock_guard<std::mutex> hold(board.mutex);
    std::vector<std::string> out;
    for (auto& m : board.pipes[record].toBoard) out.emplace_back(m.begin(), m.end());
    board.pipes[record].toBoard.clear();
    return out;
  }
  std::uint16_t open(std::uint32_t record, bool framed = true, std::size_t group = 1) {
    {
      std::lock_guard<std::mutex> hold(board.mutex);
      board.pipes[record];
    }
    return hub->open(0, record, 0, framed, group);
  }

  FakeBoard board;
  std::unique_ptr<BridgeHub> hub = std::make_unique<BridgeHub>(board);
};

TEST_F(Bridges, SeveralAreServedAtOnceAndNoHostHoldsUpAnother) {
  const std::uint16_t silent = open(1), talking = open(2), stream = open(3, false);
  ASSERT_TRUE(silent && talking && stream);
  // One host connects and says nothing yet, another takes the board's messages but never
  // reads them: neither may keep the third from being served.
  Host quiet(silent), deaf(stream), host(talking);
  ASSERT_TRUE(quiet.connected() && deaf.connected() && host.connected());
  const std::string large(64 * 1024, 's');
  for (int i = 0; i < 64; ++i) toHost(3, std::to_string(i) + large);
  ASSERT_TRUE(onBoard([&] { return board.pipes[3].attached && board.pipes[3].toHost.size() < 64; }));

  ASSERT_TRUE(host.send("x"));
  ASSERT_TRUE(host.send("ping"));
  ASSERT_TRUE(onBoard([&] { return board.pipes[2].toBoard.size() == 1; }));
  EXPECT_EQ(takenByBoard(2), std::vector<std::string>{"ping"});
  toHost(2, "pong");
  EXPECT_EQ(host.receive(), "pong");

  // The quiet host's opening comes late and is taken all the same.
  ASSERT_TRUE(quiet.send("x"));
  ASSERT_TRUE(quiet.send("late"));
  ASSERT_TRUE(onBoard([&] { return board.pipes[1].toBoard.size() == 1; }));
  EXPECT_EQ(takenByBoard(1), std::vector<std::string>{"late"});

  // What the stream's host did not read waited for it, whole and in order.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(deaf.receive(), std::to_string(i) + large) << i;
}

TEST_F(Bridges, OpeningsOtherThanTheFramedXAreRefusedAndThePipeIsAttachedPerHost) {
  const std::uint16_t port = open(7);
  ASSERT_TRUE(port);
  const std::string name = "bridge " + std::to_string(port);
  struct Case {
    const char* opening;
    bool taken;
  };
  for (const Case& c : {Case{"y", false}, Case{"xx", false}, Case{"", false}, Case{"x", true}, Case{"x", true}}) {
    SCOPED_TRACE(std::string("opening '") + c.opening + "'");
    Host host(port);
    ASSERT_TRUE(host.connected());
    ASSERT_TRUE(host.send(c.opening));
    if (c.taken) {
      ASSERT_TRUE(host.send("m"));
      ASSERT_TRUE(onBoard([&] { return board.pipes[7].toBoard.size() == 1 && board.pipes[7].attached; }));
      EXPECT_EQ(takenByBoard(7), std::vector<std::string>{"m"});
    } else {
      EXPECT_EQ(host.receive(), "<-22>");  // the bridge closes the connection
      EXPECT_TRUE(board.logged(name + " refused"));
    }
  }
  // Once the last host has gone its pipe is closed; each host had one of its own.
  EXPECT_TRUE(onBoard([&] { return !board.pipes[7].attached; }));
  std::lock_guard<std::mutex> hold(board.mutex);
  EXPECT_EQ(board.pipes[7].attaches, 2);
  EXPECT_TRUE(board.pipes[7].toBoard.empty());
}

TEST_F(Bridges, HeldMessagesGoInByWholeGroupsInOrderOnceThePipeHasRoom) {
  {
    std::lock_guard<std::mutex> hold(board.mutex);
    board.pipes[4].room = 3;
  }
  const std::uint16_t port = open(4, true, 2);
  ASSERT_TRUE(port);
  Host host(port);
  ASSERT_TRUE(host.send("x"));
  const std::vector<std::string> sent{"a", "", "c", "d", "e", "f", "g"};
  for (const auto& m : sent) ASSERT_TRUE(host.send(m));
  // The first group goes in; the second finds room for one of its two, and its rest goes in
  // alone once there is room, so that every later group still begins a group.
  ASSERT_TRUE(onBoard([&] { return board.pipes[4].toBoard.size() == 3; }));
  std::vector<std::string> taken;
  for (;;) {
    std::vector<std::string> now = takenByBoard(4);
    taken.insert(taken.end(), now.begin(), now.end());
    if (taken.size() >= 6) break;
    ASSERT_TRUE(onBoard([&] { return !board.pipes[4].toBoard.empty(); })) << taken.size();
  }
  EXPECT_EQ(taken, std::vector<std::string>(sent.begin(), sent.begin() + 6));
  // "g" begins the fourth group, which goes in only with its second message.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(takenByBoard(4).empty());
  ASSERT_TRUE(host.send("h"));
  ASSERT_TRUE(onBoard([&] { return board.pipes[4].toBoard.size() == 2; }));
  EXPECT_EQ(takenByBoard(4), (std::vector<std::string>{"g", "h"}));
}

// The serving thread blocked in its wait, seen through /proc (the hub's thread is the only
// other thread of the test that polls).
bool hubWaits() {
  const auto self = std::to_string(::gettid());
  const auto stop = Clock::now() + kEventually;
  while (Clock::now() < stop) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      std::ifstream syscall(task.path() / "syscall");
      std::string number;
      syscall >> number;
      if (number == "271" || number == "7") return true;  // ppoll, poll
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(Bridges, ABridgeOpenedWhileTheThreadWaitsWithoutLimitIsServed) {
  // With no bridge the wait has no limit: only the new member's wake-up can end it.
  ASSERT_TRUE(hubWaits());
  const std::uint16_t port = open(5);
  ASSERT_TRUE(port);
  Host host(port);
  ASSERT_TRUE(host.send("x"));
  ASSERT_TRUE(host.send("hello"));
  ASSERT_TRUE(onBoard([&] { return board.pipes[5].toBoard.size() == 1; }));
  EXPECT_EQ(takenByBoard(5), std::vector<std::string>{"hello"});
}

TEST_F(Bridges, TheBridgeBeyondTheLimitIsRefusedAndTheLastWithinItIsServed) {
  std::vector<std::uint16_t> ports;
  for (std::uint32_t record = 100; record < 100 + BridgeHub::kMaxBridges; ++record) {
    ports.push_back(open(record));
    ASSERT_NE(ports.back(), 0) << record;
  }
  EXPECT_EQ(open(1000), 0);
  EXPECT_TRUE(board.logged("bridge 0 refused: 100 bridges are served"));

  // The last bridges are beyond what the select's wait set holds, and are served all the same.
  const std::uint32_t last = 100 + BridgeHub::kMaxBridges - 1;
  Host host(ports.back());
  ASSERT_TRUE(host.send("x"));
  ASSERT_TRUE(host.send("last"));
  ASSERT_TRUE(onBoard([&] { return board.pipes[last].toBoard.size() == 1; }));
  toHost(last, "back");
  EXPECT_EQ(host.receive(), "back");

  // A board restart ends them all, and there is room again.
  {
    std::lock_guard<std::mutex> hold(board.mutex);
    ++board.gen;
  }
  hub->wake();
  EXPECT_EQ(host.receive(), "<-22>");
  const auto stop = Clock::now() + kEventually;
  while (hub->count() != 0 && Clock::now() < stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(hub->count(), 0u);
  EXPECT_NE(hub->open(0, 1000, 1, true), 0);
}

}  // namespace
