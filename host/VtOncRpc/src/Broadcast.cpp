// clnt_broadcast: the published rounds (resend, then wait 4, 6, ... 14 s for answers),
// with the limited broadcast address as the only destination.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "CallIt.h"

// Sends one portmapper indirect call to the limited broadcast address and passes each matching
// answer to the callback until it returns true or the last round runs out. The request is encoded
// once, before the first send, so all rounds carry the same transaction id and a late answer to an
// earlier round still counts. Without a callback the call ends successfully after the first send.
// The results object is decoded into and freed again for each datagram, so the callback must copy
// what it wants to keep.
extern "C" VTRPC_API enum clnt_stat clnt_broadcast(u_long program, u_long version, u_long procedure, xdrproc_t xargs,
                                                   void* args, xdrproc_t xresults, void* results,
                                                   resultproc_t eachresult) {
  using namespace vtrpc;
  HostCredentials credentials;
  zpr::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!sock.valid()) {
    std::perror("Cannot create socket for broadcast rpc");
    return RPC_CANTSEND;
  }
  int on = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
    std::perror("Cannot set socket option SO_BROADCAST");
    return RPC_CANTSEND;
  }
  uint32_t xid = makeXid();
  char request[kCallItRequestMax];
  size_t length = encodeCallIt({xid, static_cast<rpcprog_t>(program), static_cast<rpcvers_t>(version),
                                static_cast<rpcproc_t>(procedure), xargs, args, credentials.get()},
                               request, sizeof request);
  if (length == 0) return RPC_CANTENCODEARGS;

  sockaddr_in everyone{};
  everyone.sin_family = AF_INET;
  everyone.sin_port = htons(PMAPPORT);
  everyone.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  char reply[kCallItReplyMax];
  enum clnt_stat status = RPC_TIMEDOUT;
  // Six rounds of 4, 6, 8, 10, 12 and 14 seconds: a callback that never returns true holds the
  // caller for about 54 seconds and then gets RPC_TIMEDOUT, even if answers came in.
  for (int wait = 4; wait <= 14; wait += 2) {
    if (::sendto(sock.get(), request, length, 0, reinterpret_cast<sockaddr*>(&everyone), sizeof everyone) !=
        static_cast<ssize_t>(length)) {
      std::perror("Cannot send broadcast packet");
      return RPC_CANTSEND;
    }
    if (!eachresult) return RPC_SUCCESS;
    auto deadline = Clock::now() + std::chrono::seconds(wait);
    for (;;) {
      pollfd p{sock.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, msLeft(deadline));
      if (ready == 0) break;
      if (ready < 0) {
        if (errno == EINTR) continue;
        std::perror("Broadcast select problem");
        return RPC_CANTRECV;
      }
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      ssize_t got = ::recvfrom(sock.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got < 0) {
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        std::perror("Cannot receive reply to broadcast");
        return RPC_CANTRECV;
      }
      uint32_t port = 0;
      bool done = false;
      if (decodeCallItAnswer(reply, static_cast<size_t>(got), xid, xresults, results, port) && port <= 0xFFFF) {
        // The datagram came from the peer's portmapper; the callback gets the port of the target
        // program instead, which is why a port above 0xFFFF is refused first.
        from.sin_port = htons(static_cast<uint16_t>(port));
        done = (*eachresult)(static_cast<caddr_t>(results), &from);
      }
      // Runs for rejected datagrams too, since decoding may have stopped halfway with memory
      // already allocated.
      xdr_free(xresults, static_cast<char*>(results));
      if (done) return RPC_SUCCESS;
    }
  }
  return status;
}
