// TCP clients, multicall and broadcasts between two network namespaces made for the
// run: "host" (198.18.7.1) calls, "boards" (198.18.7.2-4) answers through peer
// processes. Nothing leaves the namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "Harness.h"
#include "TestProgram.h"

using namespace vtrpc::test;
using Clock = std::chrono::steady_clock;

namespace {

// Checks client creation, multicall and broadcast by the answers that come back and by how long
// each call takes. The suite starts its peers once, and each test enters the host namespace before
// it opens a socket. Answers reach a callback while the call is still running; it copies them into
// one mutex-guarded list, which the test then drains and compares. SetUp empties that list and
// clears the stop flag, so one test's answers cannot be counted by the next. The time is measured
// because it tells a call that ended on its last answer from one that sat out its window of about
// a second.
in_addr_t ip(const char* text) {
  in_addr_t a = 0;
  inet_pton(AF_INET, text, &a);
  return a;
}

// A copy of one decoded answer that outlives the callback, hence the owned string for the name.
// senderPort is in host byte order, while sender stays in network order and compares directly with
// ip().
struct Answer {
  uint32_t tag, xid, port, request, senderPort;
  in_addr_t sender;
  std::string name;
};
std::mutex answersMutex;
std::vector<Answer> answers;
// What collect returns to the library: false asks for more answers, true asks it to stop. SetUp
// resets it.
bool stopAnswer = false;

bool_t collect(caddr_t results, sockaddr_in* sender) {
  auto* id = reinterpret_cast<Identity*>(results);
  std::lock_guard lock(answersMutex);
  // The values follow the field order of Answer. A null name is stored as empty, since a
  // std::string cannot be built from a null pointer.
  answers.push_back({id->tag, id->xid, id->port, id->request, ntohs(sender->sin_port), sender->sin_addr.s_addr,
                     id->name ? id->name : ""});
  return stopAnswer;
}

// Hands the list over and leaves an empty one behind in one step under the lock, so a second take
// holds only answers that came after the first.
std::vector<Answer> takeAnswers() {
  std::lock_guard lock(answersMutex);
  return std::exchange(answers, {});
}

class Network : public ::testing::Test {
 protected:
  // An early return leaves ready_ false; SetUp then turns missing privileges into a skip and any
  // other cause into a failure.
  static void SetUpTestSuite() {
    if (!canMakeNamespaces()) return;
    net_ = new TestNet({"198.18.7.3", "198.18.7.4"});
    if (!net_->ok()) return;
    auto peer = [](std::vector<std::string> args) {
      // The process is stored before it is asked whether it is ready, so teardown also ends one
      // that failed to start.
      peers_.push_back(std::make_unique<PeerProcess>(args, net_->boards()));
      return peers_.back()->ready();
    };
    ready_ =
        peer({"portmapper", "0.0.0.0", "1"}) && peer({"callit", "198.18.7.2", "9923", "2", "answer"}) &&
        peer({"callit", "198.18.7.3", "9923", "3", "answer"}) &&
        peer({"callit", "198.18.7.4", "9923", "4", "silent"}) && peer({"callit", "198.18.7.2", "9924", "20", "junk"}) &&
        peer({"callit", "198.18.7.3", "9924", "30", "foreign"}) &&
        peer({"callit", "198.18.7.4", "9924", "40", "error"}) && peer({"callit", "0.0.0.0", "9927", "7", "answer"});
  }
  static void TearDownTestSuite() {
    // The peers were started in the boards namespace, so they end before the net that holds it is
    // deleted.
    peers_.clear();
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override {
    // Asked before net_ is looked at: without the privilege net_ is null, and the assertion below
    // would report a failure instead of a skip.
    if (!canMakeNamespaces()) GTEST_SKIP() << "needs root: creates network namespaces (ip netns, veth)";
    ASSERT_TRUE(net_ && net_->ok()) << "could not make the test namespaces";
    ASSERT_TRUE(ready_) << "a peer did not start";
    takeAnswers();
    stopAnswer = false;
  }
  // Runs fn in the host namespace.
  static void onHost(const std::function<void()>& fn) { TestNet::runIn(net_->host(), fn); }

  // Runs one multicall from the host side and gives its status and duration. The answers
  // themselves go through the callback; result is only the buffer each one is decoded into.
  static enum clnt_stat multicall(u_short port, std::vector<in_addr_t> to, double& seconds,
                                  multicall_resultproc_t each = collect) {
    IdentifyArgs args{0, 0, 55};
    Identity result{};
    enum clnt_stat status = RPC_FAILED;
    onHost([&] {
      // The clock starts inside the namespace, so the time for entering and leaving it is not
      // counted.
      auto start = Clock::now();
      status = clnt_multicall(port, static_cast<u_int>(to.size()), to.data(), kProgram, kVersion, kIdentify,
                              xp(xdrIdentifyArgs), reinterpret_cast<caddr_t>(&args), xp(xdrIdentity),
                              reinterpret_cast<caddr_t>(&result), each, 25000);
      seconds = secondsSince(start);
    });
    EXPECT_EQ(result.name, nullptr) << "decoded results are released";
    return status;
  }

  static TestNet* net_;
  static std::vector<std::unique_ptr<PeerProcess>> peers_;
  static bool ready_;
};
TestNet* Network::net_ = nullptr;
std::vector<std::unique_ptr<PeerProcess>> Network::peers_;
bool Network::ready_ = false;

TEST_F(Network, TcpClientTowardsAnAddressWhereNobodyAnswersGivesUpAfterOneSecond) {
  onHost([] {
    // Cleared first, so the status read below can only come from this call.
    rpc_createerr = {};
    auto start = Clock::now();
    EXPECT_EQ(clnt_create("198.18.7.9", kProgram, kVersion, "tcp"), nullptr);
    double took = secondsSince(start);
    EXPECT_EQ(rpc_createerr.cf_stat, RPC_SYSTEMERROR);
    EXPECT_EQ(rpc_createerr.cf_error.re_errno, ETIMEDOUT);
    // The bounds leave slack around the one second: an immediate failure falls below them, a much
    // longer connect attempt above.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.0);
  });
}

TEST_F(Network, ProtocolNamesAndHosts) {
  // The failures differ in kind: icmp is a known protocol that gets no client, nosuch is not a
  // protocol name at all, and names under .invalid are reserved never to resolve.
  struct Case {
    const char* host;
    const char* protocol;
    enum clnt_stat status;  // RPC_SUCCESS: a client that calls
  } cases[] = {
      {"198.18.7.2", "tcp", RPC_SUCCESS},         {"198.18.7.2", "TCP", RPC_SUCCESS},  // the system's alias
      {"198.18.7.2", "udp", RPC_SUCCESS},         {"198.18.7.2", "icmp", RPC_SYSTEMERROR},
      {"198.18.7.2", "nosuch", RPC_UNKNOWNPROTO}, {"vtrpc-no-such-host.invalid", "tcp", RPC_UNKNOWNHOST},
  };
  onHost([&] {
    for (const auto& c : cases) {
      rpc_createerr = {};
      CLIENT* client = clnt_create(c.host, kProgram, kVersion, c.protocol);
      if (c.status != RPC_SUCCESS) {
        EXPECT_EQ(client, nullptr) << c.protocol;
        EXPECT_EQ(rpc_createerr.cf_stat, c.status) << c.protocol << " " << c.host;
        continue;
      }
      // A failed ASSERT leaves only this lambda, so the remaining cases are not tried.
      ASSERT_NE(client, nullptr) << c.protocol << ": " << clnt_spcreateerror("");
      timeval total{};
      ASSERT_TRUE(clnt_control(client, CLGET_TIMEOUT, reinterpret_cast<char*>(&total)));
      EXPECT_EQ(total.tv_sec, 25) << c.protocol;
      char text[] = "through the portmapper";
      // The string filter works on the address of a char pointer, hence the extra variable. The
      // null out pointer lets the decoder allocate the answer, which clnt_freeres must release
      // while the client still exists.
      char* in = text;
      char* out = nullptr;
      EXPECT_EQ(clnt_call(client, kEcho, xp(xdrString), reinterpret_cast<char*>(&in), xp(xdrString),
                          reinterpret_cast<char*>(&out), (timeval{1, 0})),
                RPC_SUCCESS)
          << c.protocol;
      EXPECT_STREQ(out, text);
      clnt_freeres(client, xp(xdrString), reinterpret_cast<char*>(&out));
      clnt_destroy(client);
    }
  });
}

// The local port of the next TCP client to a listener in the host namespace.
int clientPort(int listener, const sockaddr_in& at) {
  // clnttcp_create takes a pointer it may write through, so it gets a copy and the caller's
  // address stays as it was.
  sockaddr_in to = at;
  int sock = RPC_ANYSOCK;
  CLIENT* client = clnttcp_create(&to, kProgram, kVersion, &sock, 0, 0);
  if (!client) return -1;
  // The kernel completes a connection to a listening socket before accept is called. The client
  // can therefore be created first on this same thread, and the connection is already waiting
  // here.
  int accepted = ::accept(listener, nullptr, nullptr);
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length);
  ::close(accepted);
  // The accepted end is closed before the client, so the TCP waiting state after a close falls on
  // the listener's port. The client's port is free at once, and the caller can bind it next.
  clnt_destroy(client);
  return ntohs(peer.sin_port);
}

TEST_F(Network, TcpClientsTakeReservedPortsWrappingToSixHundredOrAnOrdinaryOne) {
  onHost([] {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5000);
    at.sin_addr.s_addr = ip("198.18.7.1");
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The process id picks a start in 600 to 1023. For process 5000 the remainder by 424 is 336,
    // so the first port is 936.
    int first = static_cast<int>(::getpid() % 424) + 600;
    EXPECT_EQ(clientPort(listener, at), first);

    std::vector<int> taken;  // every port from the first to 1023
    // The sockets stay open to keep their ports occupied. With a first port of 936 this holds 88
    // ports, and the next client has to go on at 600.
    for (int port = first; port <= 1023; ++port) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(static_cast<uint16_t>(port));
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << port;
      taken.push_back(fd);
    }
    int wrapped = clientPort(listener, at);
    // When the process id is a multiple of 424 the loop has taken the whole reserved range, and
    // wrapping finds nothing free.
    if (first == 600) {
      EXPECT_GE(wrapped, 1024) << "all reserved ports in use: an ordinary one";
    } else {
      EXPECT_EQ(wrapped, 600);
    }
    for (int fd : taken) ::close(fd);

    // Without the privilege the bind is refused and an ordinary port serves.
    pid_t child = ::fork();
    // The child leaves through _exit, so it runs none of the test program's exit handlers. Its
    // codes name the step that failed: 10 for the user change, 11 for the client, 12 for a
    // reserved port.
    if (child == 0) {
      // Setting all three user ids away from root drops the right to bind ports below 1024, and
      // does so in the child only; the parent stays root for the later tests.
      if (::setresuid(65534, 65534, 65534) != 0) _exit(10);
      sockaddr_in to = at;
      int sock = RPC_ANYSOCK;
      CLIENT* client = clnttcp_create(&to, kProgram, kVersion, &sock, 0, 0);
      if (!client) _exit(11);
      sockaddr_in local{};
      socklen_t length = sizeof local;
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length);
      _exit(ntohs(local.sin_port) >= 1024 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ::close(listener);
  });
}

TEST_F(Network, MulticallReturnsRightAfterTheLastExpectedAnswer) {
  double seconds = 0;
  EXPECT_EQ(multicall(9923, {ip("198.18.7.2"), ip("198.18.7.3")}, seconds), RPC_SUCCESS);
  EXPECT_LT(seconds, 0.5);
  auto got = takeAnswers();
  ASSERT_EQ(got.size(), 2u);
  // A set, because the two boards may answer in either order; a duplicate answer would leave it
  // one tag short.
  std::set<uint32_t> tags{got[0].tag, got[1].tag};
  EXPECT_EQ(tags, (std::set<uint32_t>{2, 3}));
  for (const auto& a : got) {
    EXPECT_EQ(a.senderPort, 4242u) << "the sender's port is the one the answer names";
    EXPECT_EQ(a.request, 55u);
    EXPECT_EQ(a.sender, ip(a.tag == 2 ? "198.18.7.2" : "198.18.7.3"));
  }
}

TEST_F(Network, MulticallWaitsAboutASecondForASilentBoard) {
  double seconds = 0;
  // One answer out of two is enough for success; the silent board costs only time.
  EXPECT_EQ(multicall(9923, {ip("198.18.7.2"), ip("198.18.7.4")}, seconds), RPC_SUCCESS);
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 2.0);
  EXPECT_EQ(takeAnswers().size(), 1u);
}

TEST_F(Network, MulticallCountsOnlyWellFormedAnswersToItsOwnCall) {
  // .2 sends garbage and a reply to another call before its answer, .3 only a reply to
  // another call, .4 an error: one answer, and the silent ones cost the window.
  double seconds = 0;
  EXPECT_EQ(multicall(9924, {ip("198.18.7.2"), ip("198.18.7.3"), ip("198.18.7.4")}, seconds), RPC_SUCCESS);
  auto got = takeAnswers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tag, 20u);
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 2.0);
  // Without .2 no valid answer is left, so the status turns into a failure. The list was drained
  // above, so the empty check covers this call alone.
  EXPECT_EQ(multicall(9924, {ip("198.18.7.3"), ip("198.18.7.4")}, seconds), RPC_CANTRECV);
  EXPECT_TRUE(takeAnswers().empty());
}

TEST_F(Network, MulticallToABroadcastAddressGathersForTheWholeWindow) {
  stopAnswer = true;  // asks to stop; a broadcast still gathers until the window closes
  double seconds = 0;
  EXPECT_EQ(multicall(9927, {ip("198.18.7.255")}, seconds), RPC_SUCCESS);
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 2.0);
  auto got = takeAnswers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tag, 7u);
}

TEST_F(Network, MulticallRefusesMoreThanTwentyAddressesAndReturnsAtOnceWithoutACallback) {
  // One more than the limit. All 21 entries are the same address, so the limit applies to the
  // length of the list and not to the number of distinct boards.
  std::vector<in_addr_t> many(21, ip("198.18.7.2"));
  double seconds = 0;
  EXPECT_EQ(multicall(9923, many, seconds), RPC_CANTSEND);
  EXPECT_LT(seconds, 0.1);
  many.resize(20);
  EXPECT_EQ(multicall(9923, many, seconds, nullptr), RPC_SUCCESS);
  EXPECT_LT(seconds, 0.1);
  // Only one answer comes for the two entries. If both were awaited, the call would last the full
  // window.
  EXPECT_EQ(multicall(9923, {ip("198.18.7.2"), ip("198.18.7.2")}, seconds), RPC_SUCCESS);
  EXPECT_LT(seconds, 0.5) << "an address listed twice is one board";
  takeAnswers();
}

TEST_F(Network, LimitedBroadcastFillsInTheCallAndReadsWhatArrived) {
  // Id and port start at zero and the call writes into this record, so the nonzero values checked
  // below come from the call.
  IdentifyArgs args{0, 0, 66};
  Identity result{};
  enum clnt_stat status = RPC_FAILED;
  onHost([&] {
    status =
        clnt_limited_broadcast(kProgram, kVersion, kIdentify, xp(xdrIdentifyArgs), reinterpret_cast<caddr_t>(&args),
                               xp(xdrIdentity), reinterpret_cast<caddr_t>(&result), collect, 200);
  });
  EXPECT_EQ(status, RPC_SUCCESS);
  // The record's first 32-bit field holds the id, the 16 bits after it the local port.
  uint32_t xid = 0;
  uint16_t port = 0;
  std::memcpy(&xid, reinterpret_cast<char*>(&args), 4);
  std::memcpy(&port, reinterpret_cast<char*>(&args) + 4, 2);
  EXPECT_NE(xid, 0u);
  EXPECT_NE(port, 0u);
  auto got = takeAnswers();
  ASSERT_EQ(got.size(), 1u) << "only the portmapper listens on port 111";
  EXPECT_EQ(got[0].tag, 1u);
  EXPECT_EQ(got[0].xid, xid) << "the board saw the filled-in record";
  EXPECT_EQ(got[0].port, port);
  EXPECT_EQ(got[0].request, 66u);
  EXPECT_EQ(got[0].sender, ip("198.18.7.2"));
  EXPECT_NE(got[0].senderPort, 111u) << "the forwarded program's port";
}

// Ends a broadcast at its first answer. It does not read the sender arguments and stores zeros for
// them, so tests using it cannot check the address or port of the sender.
bool_t stopAtFirst(caddr_t results, ...) {
  auto* id = reinterpret_cast<Identity*>(results);
  std::lock_guard lock(answersMutex);
  answers.push_back({id->tag, id->xid, id->port, id->request, 0, 0, ""});
  return TRUE;
}

TEST_F(Network, BroadcastGoesToTheLimitedAddressAndStopsWhenTold) {
  IdentifyArgs args{0, 0, 77};
  Identity result{};
  enum clnt_stat status = RPC_FAILED;
  double seconds = 0;
  onHost([&] {
    auto start = Clock::now();
    status = clnt_broadcast(kProgram, kVersion, kIdentify, xp(xdrIdentifyArgs), reinterpret_cast<char*>(&args),
                            xp(xdrIdentity), reinterpret_cast<char*>(&result), stopAtFirst);
    seconds = secondsSince(start);
  });
  EXPECT_EQ(status, RPC_SUCCESS);
  // Shorter than the window the other broadcast sits out, so the callback's TRUE did end the call.
  EXPECT_LT(seconds, 1.0);
  auto got = takeAnswers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request, 77u);
}

}  // namespace
