// TCP clients: the connection is made here (reserved local port, lingering off, one
// second to connect) and handed to libtirpc's stream client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Internal.h"

namespace vtrpc {
namespace {

constexpr int kReservedLow = 600;
constexpr int kReservedCount = 424;  // 600..1023
// Limits each connect separately: a call that must first ask the portmapper can spend one second
// reaching it, 25 waiting for its answer and one more connecting to the program.
constexpr int kConnectLimitMs = 1000;
constexpr timeval kPortmapperTimeout{25, 0};

// Binds fd to a reserved port, trying successive ports while they are in use. Without
// the privilege (EACCES) the socket stays unbound and connect gives it an ordinary port.
void bindReserved(int fd) {
  int port = firstReservedPort();
  // nextReservedPort wraps around, so 424 tries visit each reserved port once, whatever the first
  // one was.
  for (int tries = 0; tries < kReservedCount; ++tries, port = nextReservedPort(port)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return;
    if (errno != EADDRINUSE) return;
  }
}

// Connects in non-blocking mode so that poll can bound the wait, then restores the socket's former
// flags. On failure errno tells the reason, which callers copy into rpc_createerr.
bool connectWithin(int fd, const sockaddr_in& peer, int limitMs) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    int ready;
    // The time left is worked out anew after each signal, so interruptions do not stretch the
    // limit; past the deadline msLeft gives 0 and poll only looks.
    do { ready = ::poll(&p, 1, msLeft(deadline)); } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      errno = ETIMEDOUT;
    } else if (ready > 0) {
      int pending = 0;
      socklen_t length = sizeof pending;
      // A refused connection also makes the socket ready, so only SO_ERROR tells success (0) from
      // failure.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0) {
        connected = pending == 0;
        if (!connected) errno = pending;
      }
    }
  }
  // Restoring the flags may overwrite errno, so the connect error is kept across it. A connected
  // socket whose flags cannot be restored counts as failed, since it would stay non-blocking for
  // the RPC client.
  int error = errno;
  if (::fcntl(fd, F_SETFL, flags) < 0 && connected) return false;
  errno = error;
  return connected;
}

void setSystemError(int error) {
  rpc_createerr.cf_stat = RPC_SYSTEMERROR;
  rpc_createerr.cf_error.re_errno = error;
}

// The portmapper record with its fields as they travel: 32 bits each.
struct PortmapArgs {
  uint32_t program, version, protocol, port;
};

bool_t xdrPortmapArgs(XDR* xdrs, void* p) {
  auto* a = static_cast<PortmapArgs*>(p);
  return xdr_u_int32_t(xdrs, &a->program) && xdr_u_int32_t(xdrs, &a->version) && xdr_u_int32_t(xdrs, &a->protocol) &&
         xdr_u_int32_t(xdrs, &a->port);
}

bool_t xdrPort(XDR* xdrs, void* p) { return xdr_u_int32_t(xdrs, static_cast<uint32_t*>(p)); }

// Asks the host's portmapper, over TCP and with the same one-second connection limit,
// for the program's TCP port. 0 with rpc_createerr set when there is none.
uint16_t tcpPortOf(const sockaddr_in& host, rpcprog_t program, rpcvers_t version) {
  sockaddr_in portmapper = host;
  portmapper.sin_port = htons(PMAPPORT);
  zpr::UniqueFd fd = connectTcp(portmapper);
  if (!fd.valid()) {
    setSystemError(errno);
    return 0;
  }
  netbuf address{sizeof portmapper, sizeof portmapper, &portmapper};
  CLIENT* client = clnt_vc_create(fd.get(), &address, PMAPPROG, PMAPVERS, 0, 0);
  // Until the client exists fd still owns the socket, so this return closes it.
  if (!client) return 0;
  clnt_control(client, CLSET_FD_CLOSE, nullptr);  // the client closes it from now on
  fd.release();
  PortmapArgs args{program, version, IPPROTO_TCP, 0};
  uint32_t port = 0;
  enum clnt_stat status = clnt_call(client, PMAPPROC_GETPORT, xdrproc(xdrPortmapArgs), reinterpret_cast<char*>(&args),
                                    xdrproc(xdrPort), reinterpret_cast<char*>(&port), kPortmapperTimeout);
  if (status != RPC_SUCCESS) {
    rpc_createerr.cf_stat = RPC_PMAPFAILURE;
    // The error has to be copied out before clnt_destroy frees the client.
    clnt_geterr(client, &rpc_createerr.cf_error);
    port = 0;
  } else if (port == 0 || port > 0xFFFF) {
    // The portmapper answers 0 for a program it does not know. A value above 65535 is refused too,
    // as the cast below would turn 65647 into port 111.
    rpc_createerr.cf_stat = RPC_PROGNOTREGISTERED;
    port = 0;
  }
  clnt_destroy(client);
  return static_cast<uint16_t>(port);
}

// Protocol numbers by name from the system's table; "tcp" and "udp" are known even
// where the table is missing.
int protocolNumber(const char* name) {
  // The entry's strings live in the local buffer, so only the number may leave this function.
  protoent entry{}, *found = nullptr;
  char buffer[1024];
  if (::getprotobyname_r(name, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->p_proto;
  if (std::strcmp(name, "tcp") == 0) return IPPROTO_TCP;
  if (std::strcmp(name, "udp") == 0) return IPPROTO_UDP;
  return -1;
}

}  // namespace

// Starting from the process id spreads processes over the range: pid 1000 gives 1000 % 424 + 600 =
// 752.
int firstReservedPort() { return static_cast<int>(::getpid() % kReservedCount) + kReservedLow; }

// After 1023 the search goes on at 600.
int nextReservedPort(int port) { return port >= kReservedLow + kReservedCount - 1 ? kReservedLow : port + 1; }

zpr::UniqueFd connectTcp(const sockaddr_in& peer) {
  zpr::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return {};
  bindReserved(fd.get());
  // On with zero seconds: close resets the connection and discards unsent data, so the reserved
  // port is not held in TIME_WAIT.
  linger off{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
  if (!connectWithin(fd.get(), peer, kConnectLimitMs)) return {};  // errno survives the close
  return fd;
}

}  // namespace vtrpc

extern "C" {

// A negative *sockp asks for a new socket, whose number is stored there on success. With a
// caller's socket, neither the port lookup nor connectTcp runs.
VTRPC_API CLIENT* clnttcp_create(struct sockaddr_in* raddr, u_long program, u_long version, int* sockp, u_int sendsz,
                                 u_int recvsz) {
  if (!raddr || !sockp) {
    vtrpc::setSystemError(EINVAL);
    return nullptr;
  }
  // A socket of the caller's stays the caller's; one made here goes to the client.
  const bool own = *sockp < 0;
  // Closes the new socket on every early return until it is released to the client.
  zpr::UniqueFd made;
  if (own) {
    if (raddr->sin_port == 0) {
      uint16_t port = vtrpc::tcpPortOf(*raddr, program, version);
      if (port == 0) return nullptr;
      // The port found is written back into the caller's address, so a later call with the same
      // address skips the lookup.
      raddr->sin_port = htons(port);
    }
    made = vtrpc::connectTcp(*raddr);
    if (!made.valid()) {
      vtrpc::setSystemError(errno);
      return nullptr;
    }
  }
  const int fd = own ? made.get() : *sockp;
  netbuf address{sizeof *raddr, sizeof *raddr, raddr};
  CLIENT* client =
      clnt_vc_create(fd, &address, static_cast<rpcprog_t>(program), static_cast<rpcvers_t>(version), sendsz, recvsz);
  if (!client) return nullptr;
  if (own) {
    // Ownership passes only once the client exists: clnt_destroy then closes the socket, and
    // *sockp merely names it.
    clnt_control(client, CLSET_FD_CLOSE, nullptr);
    *sockp = made.release();
  }
  return client;
}

VTRPC_API CLIENT* clnt_create(const char* host, const rpcprog_t program, const rpcvers_t version,
                              const char* protocol) {
  if (!host || !protocol) {
    vtrpc::setSystemError(EINVAL);
    return nullptr;
  }
  addrinfo hints{};
  // All families are asked for, so a host with only IPv6 addresses ends in EAFNOSUPPORT below
  // rather than RPC_UNKNOWNHOST.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
    rpc_createerr.cf_stat = RPC_UNKNOWNHOST;
    return nullptr;
  }
  sockaddr_in server{};
  bool ipv4 = false;
  for (addrinfo* a = found; a && !ipv4; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      // Copied by value because the list is freed before the address is used.
      server = *reinterpret_cast<sockaddr_in*>(a->ai_addr);
      ipv4 = true;
    }
  }
  ::freeaddrinfo(found);
  if (!ipv4) {
    vtrpc::setSystemError(EAFNOSUPPORT);
    return nullptr;
  }
  // Port 0 makes the creators below ask the portmapper.
  server.sin_port = 0;
  int number = vtrpc::protocolNumber(protocol);
  if (number < 0) {
    rpc_createerr.cf_stat = RPC_UNKNOWNPROTO;
    rpc_createerr.cf_error.re_errno = EPFNOSUPPORT;
    return nullptr;
  }
  int sock = RPC_ANYSOCK;
  CLIENT* client = nullptr;
  if (number == IPPROTO_UDP) {
    // The five seconds are the wait before a UDP request is sent again, not the limit of the call.
    client = clntudp_create(&server, program, version, timeval{5, 0}, &sock);
  } else if (number == IPPROTO_TCP) {
    client = clnttcp_create(&server, program, version, &sock, 0, 0);
  } else {
    vtrpc::setSystemError(EPFNOSUPPORT);
    return nullptr;
  }
  if (client) {
    // Once set through clnt_control, this total replaces the timeout passed to each clnt_call.
    timeval total{25, 0};
    clnt_control(client, CLSET_TIMEOUT, reinterpret_cast<char*>(&total));
  }
  return client;
}
}
