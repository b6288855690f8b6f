// clnt_multicall and clnt_limited_broadcast: one indirect call to many boards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "CallIt.h"

namespace vtrpc {
namespace {

// Sends one indirect call to many hosts over a single non-blocking UDP socket and gathers the
// answers through a callback. Both entry points encode the request with encodeCallIt, send it,
// sleep briefly and then read datagrams one at a time through Gatherer, which matches the
// transaction id and releases the decoded results. clnt_multicall also builds a Targets from its
// address list, which filters senders and tells when nobody is left to wait for.
// clnt_limited_broadcast accepts any sender, and writes its id and local port into the arguments
// before encoding them.
constexpr size_t kAdapterMax = 32;
// Used in two ways: clnt_multicall restarts this window at each accepted answer, while
// clnt_limited_broadcast takes it once as the upper limit for emptying the socket.
constexpr auto kWindow = std::chrono::seconds(1);
constexpr auto kPollStep = std::chrono::milliseconds(100);

struct Subnet {
  in_addr_t broadcast;  // network byte order
  in_addr_t mask;
};

// The directed broadcast addresses of the local adapters (first IPv4 address of each,
// loopback left out). False when the adapter list cannot be read.
bool localSubnets(std::vector<Subnet>& subnets) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::vector<std::string> seen;
  for (ifaddrs* a = list; a && subnets.size() < kAdapterMax; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask || (a->ifa_flags & IFF_LOOPBACK)) continue;
    // The list has one entry per address, so an adapter with several addresses shows up repeatedly
    // under the same name; only its first usable entry is taken.
    if (std::find(seen.begin(), seen.end(), a->ifa_name) != seen.end()) continue;
    seen.emplace_back(a->ifa_name);
    in_addr_t address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    in_addr_t mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
    if (address == 0) continue;
    subnets.push_back({address | ~mask, mask});
  }
  ::freeifaddrs(list);
  return true;
}

// A UDP socket for broadcasting: non-blocking, broadcasts allowed.
enum clnt_stat openBroadcastSocket(const zpr::UniqueFd& sock) {
  if (!sock.valid()) {
    std::perror("Cannot create socket for broadcast rpc");
    return RPC_CANTSEND;
  }
  int flags = ::fcntl(sock.get(), F_GETFL);
  // Gatherer::receiveOne depends on this: on a blocking socket it would hang on an empty queue
  // instead of returning Received::Nothing.
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) < 0) return RPC_CANTRECV;
  int on = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
    std::perror("Cannot set socket option SO_BROADCAST");
    return RPC_CANTSEND;
  }
  return RPC_SUCCESS;
}

// The address is in network byte order, the port in host byte order. A short send counts as a
// failure.
bool sendTo(int fd, const char* data, size_t length, in_addr_t address, u_short port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  if (::sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(length))
    return true;
  std::perror("Cannot send broadcast packet");
  return false;
}

// Who was asked: single addresses, and whole subnets for their broadcast addresses.
class Targets {
 public:
  // Sorts the asked addresses into three kinds: the limited broadcast address admits any sender, a
  // local adapter's broadcast address admits its subnet, and the rest are single hosts, kept once
  // each even if listed twice. In broadcast mode the number of answers to expect is unknown, so
  // only the time window can end the wait.
  Targets(const in_addr_t* addresses, u_int count) {
    std::vector<Subnet> subnets;
    bool known = localSubnets(subnets);
    broadcastMode_ = !known;
    for (u_int i = 0; i < count; ++i) {
      in_addr_t a = addresses[i];
      if (a == htonl(INADDR_BROADCAST)) {
        broadcastMode_ = anySender_ = true;
        continue;
      }
      auto subnet = std::find_if(subnets.begin(), subnets.end(), [a](const Subnet& s) { return s.broadcast == a; });
      if (subnet != subnets.end()) {
        broadcastMode_ = true;
        subnets_.push_back(*subnet);
      } else if (std::find(single_.begin(), single_.end(), a) == single_.end()) {
        single_.push_back(a);
      }
    }
    if (!known) anySender_ = true;  // without the adapter list any address may be a broadcast
    // Runs parallel to single_, index by index, so it is sized only once that list is complete.
    answered_.assign(single_.size(), false);
  }

  bool broadcastMode() const { return broadcastMode_; }
  // Also true when there are no single addresses, so a call with a count of 0 does not wait for
  // anything.
  bool allAnswered() const { return std::find(answered_.begin(), answered_.end(), false) == answered_.end(); }

  // Whether sender is one of the asked; marks a single address as answered.
  bool accept(in_addr_t sender) {
    // Single addresses are checked first so that their answer is marked even when any sender is
    // welcome. A second answer from the same host is accepted again and reaches the callback
    // again.
    auto it = std::find(single_.begin(), single_.end(), sender);
    if (it != single_.end()) {
      answered_[static_cast<size_t>(it - single_.begin())] = true;
      return true;
    }
    if (anySender_) return true;
    return std::any_of(subnets_.begin(), subnets_.end(),
                       [sender](const Subnet& s) { return (sender & s.mask) == (s.broadcast & s.mask); });
  }

 private:
  std::vector<in_addr_t> single_;
  std::vector<bool> answered_;
  std::vector<Subnet> subnets_;
  bool broadcastMode_ = false;
  bool anySender_ = false;
};

enum class Received { Answer, Other, Nothing, Failed };

// Receives one datagram without waiting and, when it answers the request from an asked
// sender, hands it to the callback. Every decoded result is freed afterwards.
struct Gatherer {
  int fd;
  uint32_t xid;
  xdrproc_t xresults;
  caddr_t results;
  multicall_resultproc_t eachresult;
  Targets* targets;  // null: any sender
  bool lastAnswer = false;
  int answers = 0;

  Received receiveOne() {
    char reply[kCallItReplyMax];
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      ssize_t got = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got < 0) {
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Received::Nothing : Received::Failed;
      }
      if (got == 0) return Received::Other;  // an empty datagram ends nothing
      uint32_t port = 0;
      // The sender is checked last because accept() marks it as answered: a datagram with a
      // foreign id, damaged results or an impossible port must not tick off a host.
      bool answer = decodeCallItAnswer(reply, static_cast<size_t>(got), xid, xresults, results, port) &&
                    port <= 0xFFFF && (!targets || targets->accept(from.sin_addr.s_addr));
      if (answer) {
        ++answers;
        from.sin_port = htons(static_cast<uint16_t>(port));
        lastAnswer = eachresult(results, &from);
      }
      // Needed for rejected datagrams as well, which may be partly decoded. After this the
      // callback's results are gone, so it must have copied what it keeps.
      xdr_free(xresults, results);
      return answer ? Received::Answer : Received::Other;
    }
  }
};

// RPC_CANTRECV here also covers the plain case that nobody answered in time.
enum clnt_stat finish(const Gatherer& g) { return g.answers > 0 ? RPC_SUCCESS : RPC_CANTRECV; }

}  // namespace
}  // namespace vtrpc

extern "C" {

VTRPC_API enum clnt_stat clnt_multicall(u_short port, u_int count, const in_addr_t* addresses, rpcprog_t program,
                                        rpcvers_t version, rpcproc_t procedure, xdrproc_t xargs, caddr_t args,
                                        xdrproc_t xresults, caddr_t results, multicall_resultproc_t eachresult,
                                        uint32_t /*timeout_ms: the window is fixed*/) {
  using namespace vtrpc;
  HostCredentials credentials;
  if (count > VTRPC_MULTICALL_MAX_ADDRESSES) {
    errno = E2BIG;
    std::perror("Too many addresses");
    return RPC_CANTSEND;
  }
  if (count > 0 && !addresses) return RPC_CANTSEND;
  Targets targets(addresses, count);
  zpr::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (enum clnt_stat status = openBroadcastSocket(sock); status != RPC_SUCCESS) return status;

  uint32_t xid = makeXid();
  char request[kCallItRequestMax];
  size_t length =
      encodeCallIt({xid, program, version, procedure, xargs, args, credentials.get()}, request, sizeof request);
  if (length == 0) return RPC_CANTENCODEARGS;
  // Goes through the list as given, so an address listed twice is sent to twice although Targets
  // waits for it once. The first failed send ends the call, even if earlier hosts already have the
  // request.
  for (u_int i = 0; i < count; ++i)
    if (!sendTo(sock.get(), request, length, addresses[i], port)) return RPC_CANTSEND;
  if (!eachresult) return RPC_SUCCESS;

  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Gatherer g{sock.get(), xid, xresults, results, eachresult, &targets};
  auto windowStart = Clock::now();
  // Whether more answers can be expected: always in broadcast mode, otherwise until each single
  // address has answered.
  auto pending = [&] { return targets.broadcastMode() || !targets.allAnswered(); };
  for (;;) {
    Received r = g.receiveOne();
    bool young = Clock::now() - windowStart < kWindow;
    switch (r) {
      case Received::Failed: return RPC_CANTRECV;
      case Received::Nothing: {
        if (!(pending() && young)) return finish(g);
        pollfd p{sock.get(), POLLIN, 0};
        // Waits at most 100 ms and no longer than the rest of the window: with 250 ms left it
        // polls for 100, with 30.4 ms left for 31. The lower bound of 1 matters because a negative
        // timeout would make poll wait forever.
        auto step = std::min<Clock::duration>(kPollStep, kWindow - (Clock::now() - windowStart));
        ::poll(&p, 1, std::max(1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count())));
        break;
      }
      case Received::Other:
        // Foreign, damaged or refused datagrams neither count nor prolong the window.
        if (!young) return finish(g);
        break;
      case Received::Answer:
        // The callback's true ends the call only when no answer is pending or the window has run
        // out. With three single hosts, true for the first answer is ignored; true for the third
        // returns at once. If it returns false there, the loop goes on until the socket is empty.
        if (!(pending() && young) && g.lastAnswer) return RPC_SUCCESS;
        // Each answer buys another full second, so the whole call can last much longer than
        // kWindow.
        windowStart = Clock::now();
        break;
    }
  }
}

VTRPC_API enum clnt_stat clnt_limited_broadcast(rpcprog_t program, rpcvers_t version, rpcproc_t procedure,
                                                xdrproc_t xargs, caddr_t args, xdrproc_t xresults, caddr_t results,
                                                multicall_resultproc_t eachresult, uint32_t wait_ms) {
  using namespace vtrpc;
  HostCredentials credentials;
  zpr::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (enum clnt_stat status = openBroadcastSocket(sock); status != RPC_SUCCESS) return status;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system pick a free port. Binding must come before encoding because the chosen
  // port travels inside the arguments.
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    std::perror("Cannot bind socket for broadcast rpc");
    return RPC_CANTSEND;
  }
  socklen_t localLength = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &localLength) < 0) {
    std::printf("errno %d\n", errno);
    std::fputs("getsockname error\n", stderr);
    return RPC_CANTSEND;
  }
  uint32_t xid = makeXid();
  // args must point to writable memory that begins with a vtrpc_broadcast_header; its id and port
  // are overwritten below.
  if (!args) return RPC_CANTENCODEARGS;
  vtrpc_broadcast_header header{xid, ntohs(local.sin_port)};
  // Done before encodeCallIt so that xargs encodes the filled-in values. The id is the one in the
  // call header. memcpy is used because args is a plain byte pointer with no promised alignment.
  std::memcpy(args, &header.xid, sizeof header.xid);
  std::memcpy(args + offsetof(vtrpc_broadcast_header, port), &header.port, sizeof header.port);

  char request[kCallItRequestMax];
  size_t length =
      encodeCallIt({xid, program, version, procedure, xargs, args, credentials.get()}, request, sizeof request);
  if (length == 0) return RPC_CANTENCODEARGS;
  if (!sendTo(sock.get(), request, length, htonl(INADDR_BROADCAST), PMAPPORT)) return RPC_CANTSEND;
  if (!eachresult) return RPC_SUCCESS;

  // Answers wait in the socket's receive buffer meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  Gatherer g{sock.get(), xid, xresults, results, eachresult, nullptr};
  auto drainEnd = Clock::now() + kWindow;  // a stream of datagrams must not hold the caller
  // The waiting is already over: an empty queue ends the call at once, and so does a callback that
  // returns true. The time limit matters only while datagrams keep arriving.
  while (Clock::now() < drainEnd) {
    switch (g.receiveOne()) {
      case Received::Failed: return RPC_CANTRECV;
      case Received::Nothing: return finish(g);
      case Received::Other: break;
      case Received::Answer:
        if (g.lastAnswer) return RPC_SUCCESS;
        break;
    }
  }
  return finish(g);
}
}
