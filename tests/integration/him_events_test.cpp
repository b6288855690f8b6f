// Events of the host interface manager across real boundaries: two zprnetboard boards in
// their own network namespaces send events over socket FIFOs to the zprdevaccsvc service in
// the host namespace, which passes them on to the event FIFOs of this process; board lists
// are watched by discovery, one board's link taken down and up again. The FIFO forwards of a
// device handle exchange messages with a FIFO peer on the board, both ways.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "ApplCtlAP/VtSysManClient.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtHIMAp/VtHIMApi.h"
#include "VtHIMAp/VtHIMEvents.h"
#include "VtHIMBase/VtHIMForwards.h"
#include "VtOncRpc/VtHIMNLFifo.h"
#include "him_suite.hpp"

namespace fs = std::filesystem;
using namespace VtNHIM;
using namespace VtNHIMEvents;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kEventPort = 9940;
constexpr std::uint16_t kEchoPort = 9941;
// Waits that end as soon as the awaited thing happened; long only for a busy machine.
constexpr std::uint32_t kEventWaitMs = 30000;

using Bytes = std::vector<std::uint8_t>;

struct Pool {
  VtCErrorListPool pool{3, 20, 4, 300, 0};
  operator VtCErrorListPool&() { return pool; }
};

std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Seen {
  std::uint32_t code = 0, field1 = 0, field2 = 0, module = 0, sequence = 0, field3 = 0;
  std::uint64_t stamp = 0;
  std::vector<long> numbers;
  std::vector<std::string> texts;
};

Seen read(VtCHIMEventPacket& packet) {
  Pool p;
  Seen s;
  EXPECT_EQ(packet.getParameter(p, 1, s.field1), 0);
  EXPECT_EQ(packet.getParameter(p, 2, s.field2), 0);
  EXPECT_EQ(packet.getParameter(p, 3, s.module), 0);
  EXPECT_EQ(packet.getParameter(p, 4, s.code), 0);
  EXPECT_EQ(packet.getParameter(p, 5, s.sequence), 0);
  EXPECT_EQ(packet.getParameter(p, 6, s.field3), 0);
  EXPECT_EQ(packet.getParameter(p, 7, s.stamp), 0);
  std::uint32_t none = 0;
  EXPECT_EQ(packet.getParameter(p, 8, none), -1);
  EXPECT_EQ(packet.getParameter(p, 0, none), -1);
  long n = 0;
  for (unsigned long i = 1; packet.getAdditionalParameter(p, i, n) == 0; ++i) s.numbers.push_back(n);
  const char* t = nullptr;
  for (unsigned long i = 1; packet.getAdditionalParameter(p, i, t) == 0; ++i) s.texts.push_back(t);
  return s;
}

class HimEvents : public himnet::TwoBoardSuite<HimEvents> {
 protected:
  static fs::path boardLog(int i) { return dir / ("board" + std::to_string(i) + ".log"); }

  static bool startBoard(int i) {
    boards[i].stop();
    const std::string arguments = "--type 3615 --type-name VT3615 --id " + std::to_string(101 + i) + " --text board" +
                                  std::to_string(i) + " --log " + boardLog(i).string() + " --events " +
                                  net->hostAddress() + ":" + std::to_string(kEventPort) + " --fifo-echo " +
                                  std::to_string(kEchoPort);
    boards[i] = net->startBoard(i, ZPR_NETBOARD, arguments);
    return boards[i].ready();
  }

  static void SetUpTestSuite() {
    if (!himnet::canMakeNamespaces()) return;
    ::signal(SIGPIPE, SIG_IGN);
    dir = fs::temp_directory_path() / ("zpr-him-events-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("ZPR_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    ::setenv("ZPR_ETS_INSTANCE", ("." + std::to_string(::getpid())).c_str(), 1);
    net = std::make_unique<himnet::HimNet>(2);
    if (!net->ok() || !net->enterHost()) return;
    startBoard(0);
    startBoard(1);
    service = net->startInHost({ZPR_DEVACCSVC, "--stdin", "--event-port", std::to_string(kEventPort), "--dump",
                                (dir / "requests.txt").string(), "--event-log", (dir / "events.txt").string()});
  }

  // The board's record, asked again on a busy machine where an answer may come late.
  static VtHIMSDeviceInfo infoOf(int i) {
    Pool p;
    for (int attempt = 0; attempt < 3; ++attempt) {
      void* f = filterOf(1, {i});
      VtHIMSDeviceInfo info{};
      std::uint32_t count = 1;
      const int r = VtHIM_getDeviceList(p, f, &info, &count);
      VtHIM_deleteFilter(p, f);
      if (r == 0 && count == 1) return info;
    }
    ADD_FAILURE() << "board " << i << " did not answer";
    return {};
  }

  // An applied search-style filter: kind 1, or kind 2 with sub-kind 1 (a board list).
  static void* filterOf(std::uint32_t kind, std::initializer_list<int> boardsToAsk) {
    Pool p;
    void* f = nullptr;
    std::uint32_t size = 4, one = 1, zero = 0;
    EXPECT_EQ(VtHIM_createFilter(p, &f, kind), 0);
    if (kind == 2) { EXPECT_EQ(VtHIM_setFilterParameter(p, f, 11, &size, &one), 0); }
    EXPECT_EQ(VtHIM_setFilterParameter(p, f, 8, &size, &one), 0);
    EXPECT_EQ(VtHIM_setFilterParameter(p, f, 9, &size, &zero), 0);
    for (int i : boardsToAsk) {
      std::uint32_t a = address(i);
      EXPECT_EQ(VtHIM_setFilterParameter(p, f, 6, &size, &a), 0);
    }
    EXPECT_EQ(VtHIM_applyFilter(p, f), 0);
    return f;
  }

  // A board-event client for a device handle.
  static void* boardEventClient(void* device, void** filter) {
    Pool p;
    std::uint32_t size = 4, two = 2;
    EXPECT_EQ(VtHIM_createFilter(p, filter, 2), 0);
    EXPECT_EQ(VtHIM_setFilterParameter(p, *filter, 11, &size, &two), 0);
    size = sizeof device;
    EXPECT_EQ(VtHIM_setFilterParameter(p, *filter, 12, &size, &device), 0);
    EXPECT_EQ(VtHIM_applyFilter(p, *filter), 0);
    void* client = nullptr;
    EXPECT_EQ(VtHIM_createEventClientHandle(p, *filter, &client), 0);
    return client;
  }

  // Waits until the board has handled the test command (its log says so).
  static void command(int i, const std::string& line) {
    ASSERT_TRUE(boards[i].send(line));
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && slurp(boardLog(i)).find("done " + line + "\n") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(slurp(boardLog(i)).find("done " + line + "\n"), std::string::npos) << line;
  }

  static std::vector<Seen> receive(void* client, std::size_t count) {
    Pool p;
    std::vector<Seen> out;
    VtCHIMEventPacket packet(p);
    while (out.size() < count && VtHIM_receiveEvent(p, client, packet, kEventWaitMs) == 0) out.push_back(read(packet));
    return out;
  }

  static int receiveNow(void* client) {
    Pool p;
    VtCHIMEventPacket packet(p);
    return VtHIM_receiveEvent(p, client, packet, 0);
  }
};

// Before anything started them.
TEST_F(HimEvents, StoppingThreadsThatNeverRanGives28) { EXPECT_EQ(VtHIM_stopBackgroundThreads(), NoReply); }

TEST_F(HimEvents, BoardEventsArriveInOrderWithTheirParameters) {
  Pool p;
  VtHIMSDeviceInfo info = infoOf(0);
  void* device = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
  void* filter = nullptr;
  void* client = boardEventClient(device, &filter);
  ASSERT_TRUE(client);
  EXPECT_EQ(receiveNow(client), NothingFound) << "an empty queue answers at once";

  command(1, "events 2 0x11E00005");  // another board's: not for this client
  command(0, "events 3 0x11E00002");
  const auto seen = receive(client, 3);
  ASSERT_EQ(seen.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const Seen& s = seen[i];
    EXPECT_EQ(s.code, 0x11E00002u);
    EXPECT_EQ(s.module, 0x11E00000u);
    EXPECT_EQ(s.field1, 0x11u);
    EXPECT_EQ(s.field2, i) << "in the order sent";
    EXPECT_EQ(s.field3, 0x33u);
    EXPECT_EQ(s.stamp, 0x1122334455ull + i);
    EXPECT_EQ(s.sequence, seen[0].sequence + i);
    EXPECT_EQ(s.numbers, std::vector<long>{static_cast<long>(i)});
    EXPECT_EQ(s.texts, std::vector<std::string>{"board 101"});
  }
  // A forced reset of the board: the board tells it as 0x11E00006.
  EXPECT_EQ(VtHIM_FORCE_resetDevice(p, device, 1), 0);
  const auto reset = receive(client, 1);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].code, 0x11E00006u);
  EXPECT_EQ(receiveNow(client), NothingFound) << "board 1's events went to nobody here";

  EXPECT_EQ(VtHIM_deleteEventClientHandle(p, client), 0);
  EXPECT_EQ(receiveNow(client), WrongHandleKind);
  EXPECT_EQ(VtHIM_deleteFilter(p, filter), 0);
  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, device), 0);
}

TEST_F(HimEvents, AnOversizedOrMalformedMessageIsDroppedAndNobodyStarves) {
  Pool p;
  VtHIMSDeviceInfo infos[2] = {infoOf(0), infoOf(1)};
  void* devices[2] = {};
  void* filters[2] = {};
  void* clients[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(VtHIM_createDeviceHandle(p, &devices[i], &infos[i]), 0);
    clients[i] = boardEventClient(devices[i], &filters[i]);
    ASSERT_TRUE(clients[i]);
  }
  // Board 0: a message beyond 1024 bytes, messages whose chunk lengths lead nowhere, then an
  // event; board 1 one event meanwhile.
  command(0, "big 2000");
  command(0, "raw 0000001c0badc0de000000000000000000000000000000000000000000000000");  // length 0
  command(0, "raw 000000140badc0de00000004000000000000000000000000");                  // backwards
  command(0, "raw 000000140badc0de7ffffff0000000000000000000000000");                  // past the end
  command(1, "events 1 0x11E00006");
  command(0, "events 1 0x11E00005");
  const auto zero = receive(clients[0], 1);
  const auto one = receive(clients[1], 1);
  ASSERT_EQ(zero.size(), 1u);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(zero[0].code, 0x11E00005u);
  EXPECT_EQ(one[0].code, 0x11E00006u);
  EXPECT_EQ(receiveNow(clients[0]), NothingFound);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(VtHIM_deleteEventClientHandle(p, clients[i]), 0);
    VtHIM_deleteFilter(p, filters[i]);
    VtHIM_deleteDeviceHandle(p, devices[i]);
  }
}

// An event as a FIFO message: the frame's length word, then the serialized event.
Bytes eventFrame(std::uint32_t code) {
  VtCCnHIMEvent e(4, 256, nullptr);
  e.setErrorCode(code);
  unsigned long size = 0;
  unsigned char* raw = e.serialize(size);
  Bytes frame(raw ? size + 4 : 0);
  const std::uint32_t total = htonl(static_cast<std::uint32_t>(size + 4));
  if (raw) {
    std::memcpy(frame.data(), &total, 4);
    std::memcpy(frame.data() + 4, raw, size);
  }
  std::free(raw);
  return frame;
}

// Connects from the given address to a FIFO port on the loopback and sends the frame;
// whether all of it went out.
bool offer(std::uint16_t port, const Bytes& frame, in_addr_t from_address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  from.sin_addr.s_addr = from_address;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  bool sent = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
              ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  ::close(fd);
  return sent;
}

std::uint16_t fifoPort(std::uint32_t fifo) { return ntohs(static_cast<std::uint16_t>(fifo & 0xFFFF)); }

// Registrations (command 5) the service received.
std::size_t registrations(const fs::path& dump) {
  std::istringstream in(slurp(dump));
  std::uint32_t command = 0;
  std::size_t length = 0, n = 0;
  std::string hex;
  while (in >> command >> length >> hex) n += command == 5;
  return n;
}

// Events the service passed on to the FIFO, and whether any failed.
std::size_t forwarded(const fs::path& log, std::uint32_t fifo, bool* failed) {
  char address[16];
  std::snprintf(address, sizeof address, "0x%08X", fifo);
  std::istringstream in(slurp(log));
  std::size_t n = 0;
  for (std::string word, at, length, result; in >> word >> at >> length >> result;) {
    if (word != "forwarded" || at != address) continue;
    if (result == "ok") ++n;
    else *failed = true;
  }
  return n;
}

// Whether every open connection to or from the loopback port has no bytes waiting in
// either direction (what the sender queued is read), and there is one.
bool connectionsDrained(std::uint16_t port) {
  std::ifstream in("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  bool any = false;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    if (!(f >> slot >> local >> remote >> state >> queues)) continue;
    const bool ours = local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0;
    const bool toOurs = remote.size() > 5 && remote.compare(remote.size() - 5, 5, wanted) == 0;
    if ((!ours && !toOurs) || state != "01") continue;  // established only (a listener counts its backlog)
    any = true;
    if (queues != "00000000:00000000") return false;
  }
  return any;
}

// The FIFO address of the newest registration the service received (command 5).
std::uint32_t lastRegisteredFifo(const fs::path& dump) {
  std::istringstream in(slurp(dump));
  std::uint32_t command = 0, fifo = 0;
  std::size_t length = 0;
  std::string hex;
  while (in >> command >> length >> hex) {
    if (command != 5 || hex.size() < 2 * 1016) continue;
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * (1012 + i), 2), nullptr, 16));
    std::memcpy(&fifo, b, 4);
  }
  return fifo;
}

TEST_F(HimEvents, TheEventFifoTakesOnlyTheLoopbackPeer) {
  Pool p;
  VtHIMSDeviceInfo info = infoOf(0);
  void* device = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
  void* filter = nullptr;
  void* client = boardEventClient(device, &filter);
  ASSERT_TRUE(client);
  const std::uint32_t fifo = lastRegisteredFifo(dir / "requests.txt");
  ASSERT_EQ(fifo >> 24, 1u) << "a socket FIFO";
  const std::uint16_t port = fifoPort(fifo);

  // A peer on the host's bridge address offers an event: refused before it is read.
  offer(port, eventFrame(0x11E0BADu), inet_addr(net->hostAddress().c_str()));
  // The service, on the loopback, still delivers the board's event, and only that arrives.
  command(0, "events 1 0x11E00002");
  const auto seen = receive(client, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, 0x11E00002u);
  EXPECT_EQ(receiveNow(client), NothingFound);
  EXPECT_EQ(VtHIM_deleteEventClientHandle(p, client), 0);
  VtHIM_deleteFilter(p, filter);
  VtHIM_deleteDeviceHandle(p, device);
}

// 1001 events through the FIFO: the client keeps the newest 1000. None is taken before the
// service has passed all of them on and the reader has read every byte of the client's
// connection, so the queue has met all 1001 whatever the reader's timing.
TEST_F(HimEvents, OfMoreThanAThousandEventsTheNewestThousandAreKept) {
  Pool p;
  VtHIMSDeviceInfo info = infoOf(0);
  void* device = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
  void* filter = nullptr;
  void* client = boardEventClient(device, &filter);
  ASSERT_TRUE(client);
  const std::uint32_t fifo = lastRegisteredFifo(dir / "requests.txt");
  bool failed = false;
  const std::size_t before = forwarded(dir / "events.txt", fifo, &failed);

  command(0, "events 1001 0x11E00002");
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < until && forwarded(dir / "events.txt", fifo, &failed) < before + 1001 && !failed)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(forwarded(dir / "events.txt", fifo, &failed), before + 1001);
  ASSERT_FALSE(failed) << "the service could not pass every event on";
  while (Clock::now() < until && !connectionsDrained(fifoPort(fifo)))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(connectionsDrained(fifoPort(fifo))) << "the reader did not read the connection empty";

  const auto seen = receive(client, 1000);
  ASSERT_EQ(seen.size(), 1000u);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(seen[i].field2, i + 1) << "the oldest, event 0, was dropped";
    if (seen[i].field2 != i + 1) break;
  }
  EXPECT_EQ(receiveNow(client), NothingFound);
  EXPECT_EQ(VtHIM_deleteEventClientHandle(p, client), 0);
  VtHIM_deleteFilter(p, filter);
  VtHIM_deleteDeviceHandle(p, device);
}

// A client made from a device-search filter is registered with the service, but the reader
// serves only board-event clients: an event waiting in its FIFO stays unread. A board-event
// client shows reader rounds going by: the round that reads its second event begins after
// its first was taken, when the search client's event had long been in that client's FIFO.
TEST_F(HimEvents, AClientOfADeviceSearchFilterReceivesNothing) {
  Pool p;
  const std::size_t registered = registrations(dir / "requests.txt");
  void* search = filterOf(1, {0});
  void* searchClient = nullptr;
  ASSERT_EQ(VtHIM_createEventClientHandle(p, search, &searchClient), 0);
  EXPECT_EQ(registrations(dir / "requests.txt"), registered + 1) << "registered with the service";
  const std::uint32_t searchFifo = lastRegisteredFifo(dir / "requests.txt");
  ASSERT_EQ(searchFifo >> 24, 1u) << "a socket FIFO";
  ASSERT_TRUE(offer(fifoPort(searchFifo), eventFrame(0x11E00002u), htonl(INADDR_LOOPBACK)));

  VtHIMSDeviceInfo info = infoOf(0);
  void* device = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
  void* filter = nullptr;
  void* client = boardEventClient(device, &filter);
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) {
    command(0, "events 1 0x11E00005");
    ASSERT_EQ(receive(client, 1).size(), 1u) << i;
  }
  EXPECT_EQ(receiveNow(searchClient), NothingFound);
  EXPECT_EQ(VtHIM_deleteEventClientHandle(p, searchClient), 0);
  EXPECT_EQ(VtHIM_deleteEventClientHandle(p, client), 0);
  VtHIM_deleteFilter(p, search);
  VtHIM_deleteFilter(p, filter);
  VtHIM_deleteDeviceHandle(p, device);
}

std::vector<Seen> ofBoard(const std::vector<Seen>& events, long boardId) {
  std::vector<Seen> out;
  for (const Seen& s : events)
    if (s.numbers.size() > 2 && s.numbers[2] == boardId) out.push_back(s);
  return out;
}

TEST_F(HimEvents, BoardListEventsFollowTheBoardsThatAnswer) {
  Pool p;
  // A device of board 0 with parameter 23: its appearance carries the value.
  VtHIMSDeviceInfo info = infoOf(0);
  void* device = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
  const std::uint32_t appearance = 0x2323;
  ASSERT_EQ(VtHIM_setParam(p, device, 23, 4, &appearance), 0);

  // Both boards answer the first round, run while the client is made. (On a busy machine an
  // answer may miss the round's window: the client is made again then.)
  void* filter = filterOf(2, {0, 1});
  void* client = nullptr;
  std::vector<Seen> first;
  for (int attempt = 0; attempt < 3 && first.size() != 2; ++attempt) {
    if (client) VtHIM_deleteEventClientHandle(p, client);
    ASSERT_EQ(VtHIM_createEventClientHandle(p, filter, &client), 0);
    first.clear();
    VtCHIMEventPacket packet(p);
    while (VtHIM_receiveEvent(p, client, packet, 0) == 0) first.push_back(read(packet));
  }
  ASSERT_EQ(first.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const Seen& s = first[k];
    EXPECT_EQ(s.code, BoardAppeared);
    EXPECT_EQ(s.field1, 1u);
    EXPECT_EQ(s.field3, 0u);
    EXPECT_EQ(s.sequence, first[0].sequence + k);
    ASSERT_EQ(s.numbers.size(), 8u);
    const int i = static_cast<int>(s.numbers[2] - 101);
    ASSERT_TRUE(i == 0 || i == 1);
    const std::vector<long> expected = {
        100, 3615, 101 + i, 0x20, 0x524, static_cast<std::int32_t>(address(i)), 0x532, i == 0 ? 0x2323 : 0};
    EXPECT_EQ(s.numbers, expected);
    EXPECT_EQ(s.texts, (std::vector<std::string>{"board" + std::to_string(i), "second"}));
  }

  // Board 1's link goes down: a later round tells it gone, and once back, appeared. (A late
  // answer of board 0 on a busy machine shows as board 0 gone and back: left aside.)
  ASSERT_TRUE(net->setBoardLink(1, false));
  std::vector<Seen> gone;
  for (int round = 0; round < 10 && gone.empty(); ++round) gone = ofBoard(receive(client, 1), 102);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].code, BoardGone);
  EXPECT_EQ(gone[0].numbers.size(), 7u) << "a gone board carries no parameter 23";
  ASSERT_TRUE(net->setBoardLink(1, true));
  std::vector<Seen> back;
  for (int round = 0; round < 10 && back.empty(); ++round) back = ofBoard(receive(client, 1), 102);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].code, BoardAppeared);
  EXPECT_GT(back[0].sequence, gone[0].sequence);

  EXPECT_EQ(VtHIM_deleteEventClientHandle(p, client), 0);
  VtHIM_deleteFilter(p, filter);
  VtHIM_deleteDeviceHandle(p, device);
}

// Sends the text whole, again while the FIFO reports that nothing could go yet.
std::int32_t sendText(VtCErrorListPool& p, void* fifo, const std::string& text) {
  std::uint32_t sent = 0;
  std::int32_t r = VtNHIMNLFifo::Incomplete;
  for (int tries = 0; tries < 1000 && r == VtNHIMNLFifo::Incomplete; ++tries) {
    r = VtHIM_sendToFiFo(p, 0, fifo, reinterpret_cast<const std::uint8_t*>(text.data()),
                         static_cast<std::uint32_t>(text.size()), &sent);
    if (r == VtNHIMNLFifo::Incomplete) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return r;
}

// A server end has no connection until its peer comes: asked again until then.
std::string receiveText(VtCErrorListPool& p, void* fifo) {
  std::uint8_t buffer[256];
  std::uint32_t received = 0;
  std::int32_t r = VtNHIMNLFifo::ConnectionLost;
  const auto until = Clock::now() + std::chrono::milliseconds(kEventWaitMs);
  while (Clock::now() < until) {
    r = VtHIM_recvFromFiFoTimeout(p, 0, fifo, buffer, sizeof buffer, &received, 1000000);
    if (r >= 0 || (r != VtNHIMNLFifo::ConnectionLost && r != VtNHIMNLFifo::TimeOut)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return r >= 0 ? std::string(buffer, buffer + received) : "failed " + std::to_string(r);
}

TEST_F(HimEvents, FifoForwardsExchangeMessagesWithTheBoard) {
  Pool p;
  VtHIMSDeviceInfo info = infoOf(0);
  void* device = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
  const std::uint32_t one = 1;

  // A FIFO client of the device reaches the board's echo server.
  void* client = nullptr;
  ASSERT_EQ(VtHIM_createFiFoClientHandle(p, device, 77, (1u << 24) | htons(kEchoPort), &client), 0);
  ASSERT_EQ(VtHIM_setFiFoParameter(p, 0, client, VtNHIMNLFifo::PayloadOnly, &one, 4), 0);
  ASSERT_EQ(VtHIM_applyFifoConfiguration(p, 0, client), 0);
  for (const std::string text : {"hello", "second message"}) {
    ASSERT_GE(sendText(p, client, text), 0);
    EXPECT_EQ(receiveText(p, client), "echo:" + text);
  }
  EXPECT_EQ(VtHIM_deleteFiFoClientHandle(p, 77, client), 0);

  // A FIFO server of the device takes the board's connection, and only that board's.
  void* server = nullptr;
  ASSERT_EQ(VtHIM_createFiFoServerHandle(p, device, 0, 1, &server), 0);
  ASSERT_EQ(VtHIM_setFiFoParameter(p, 0, server, VtNHIMNLFifo::PayloadOnly, &one, 4), 0);
  ASSERT_EQ(VtHIM_applyFifoConfiguration(p, 0, server), 0);
  std::uint32_t fifo = 0, size = 4;
  ASSERT_EQ(VtHIM_getFiFoParameter(p, 0, server, VtNHIMNLFifo::FifoAddress, &fifo, &size), 0);
  const std::string port = std::to_string(ntohs(static_cast<std::uint16_t>(fifo & 0xFFFF)));
  command(1, "fifo-send " + net->hostAddress() + " " + port + " intruder");
  EXPECT_NE(slurp(boardLog(1)).find("fifo failed"), std::string::npos) << "board 1 was turned away";
  ASSERT_TRUE(boards[0].send("fifo-send " + net->hostAddress() + " " + port + " from-board"));
  EXPECT_EQ(receiveText(p, server), "from-board");
  ASSERT_GE(sendText(p, server, "ack"), 0);
  command(0, "");  // the board takes its commands in turn: the send is done before this one
  EXPECT_NE(slurp(boardLog(0)).find("fifo reply ack\n"), std::string::npos) << slurp(boardLog(0));
  EXPECT_EQ(VtHIM_deleteFiFoServerHandle(p, 0, server), 0);
  VtHIM_deleteDeviceHandle(p, device);
}

// Last: after it no thread runs in this process.
// The board's application events: its system manager tells a download as 0x11E00002 and a
// stop as 0x11E00005, with the application's id.
TEST_F(HimEvents, ApplicationDownloadAndStopArriveAsEvents) {
  Pool p;
  VtHIMSDeviceInfo info = infoOf(0);
  void* device = nullptr;
  ASSERT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0);
  void* filter = nullptr;
  void* client = boardEventClient(device, &filter);
  ASSERT_TRUE(client);
  {
    VT_RPC_PROG_SYSMAN_HOST2Client sysman(p, device);
    ASSERT_EQ(sysman.setParameter(p, 1, std::uint32_t{6}), 0);
    ASSERT_EQ(sysman.setParameter(p, 2, std::uint32_t{2}), 0);
    ASSERT_EQ(sysman.setParameter(p, 6, std::uint32_t{10000000}), 0);
    ASSERT_EQ(sysman.connect(p), 0);
    VtSysManRequest header{1, 0x77};
    VtSysManRegisterResult registered;
    ASSERT_EQ(sysman.registerAppl_1(p, &header, &registered), 0);
    ASSERT_EQ(registered.result, 0);
    const auto id = static_cast<std::uint32_t>(registered.application);
    sysman.freeResults(reinterpret_cast<xdrproc_t>(xdr_VtSysManRegisterResult), &registered);

    using C = VT_RPC_PROG_SYSMAN_HOST2Client;
    for (auto stub : {&C::downloadAppl_13, &C::initAppl_3, &C::applyAppl_8, &C::startAppl_6, &C::stopAppl_7}) {
      VtSysManApplArgs args{header, id};
      VtSysManPlainResult result;
      ASSERT_EQ((sysman.*stub)(p, &args, &result), 0);
      EXPECT_EQ(result.result, 0);
      sysman.freeResults(reinterpret_cast<xdrproc_t>(xdr_VtSysManPlainResult), &result);
    }
    const auto seen = receive(client, 2);
    ASSERT_EQ(seen.size(), 2u);
    const std::uint32_t codes[] = {0x11E00002u, 0x11E00005u};
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(seen[i].code, codes[i]) << "download first, then the stop";
      EXPECT_EQ(seen[i].field2, id);
      EXPECT_EQ(seen[i].numbers, std::vector<long>{static_cast<long>(id)});
      EXPECT_EQ(seen[i].texts, std::vector<std::string>{"board 101"});
    }
    EXPECT_EQ(receiveNow(client), NothingFound) << "init, apply and start send nothing";
  }
  EXPECT_EQ(VtHIM_deleteEventClientHandle(p, client), 0);
  EXPECT_EQ(VtHIM_deleteFilter(p, filter), 0);
  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, device), 0);
}

TEST_F(HimEvents, StoppingTheThreadsGives0) { EXPECT_EQ(VtHIM_stopBackgroundThreads(), 0); }

}  // namespace
