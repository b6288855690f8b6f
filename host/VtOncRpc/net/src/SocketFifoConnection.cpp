// Socket FIFO ends: applying the configuration, the accept thread, connection control and
// closing.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "SocketFifoInternal.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"

using namespace VtNSocketFifo;
using vtnet::fifo::kMemoryCode;
using vtnet::fifo::kNullPointerCode;

namespace {

using Accept = VtSocketFifoSHandle::AcceptState;


constexpr std::uint32_t kConnectAttempts = 5;
constexpr int kConnectLimitMs = 1000;

// Closes a socket field; false (code 5 recorded) when the system reports a failure. The
// descriptor is released either way, so the field is cleared either way.
bool closeSocket(VtCErrorListPool& pool, zpr::UniqueFd& fd, const char* function) {
  const int error = fd.close();
  if (error == 0 || error == EINTR) return true;
  pool.setError(fifoCode(5), __LINE__, function);
  return false;
}

bool setIntOption(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// Addition of this build: a client's connection is watched, so that a peer whose link went
// down without a reset ends it (a receive then reports the lost connection) instead of
// looking silent for ever: probes after 5 s without traffic, every second, 5 unanswered;
// data unacknowledged for 10 s ends it too.
constexpr int kKeepIdleS = 5, kKeepIntervalS = 1, kKeepProbes = 5, kUnacknowledgedMs = 10000;

void watchConnection(int fd) {
  (void)setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  (void)setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleS);
  (void)setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalS);
  (void)setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepProbes);
  (void)setIntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, kUnacknowledgedMs);
}

// Grows the buffers to their configured size; what they hold already (a frame framed before
// the connection existed) stays.
bool allocateBuffers(VtSocketFifoSHandle& h) {
  const std::size_t size = static_cast<std::size_t>(h.messageBufferSize) + 4;
  try {
    if (h.receiveBuffer.size() < size) h.receiveBuffer.resize(size);
    if (h.sendBuffer.size() < size) h.sendBuffer.resize(size);
    return true;
  } catch (const std::bad_alloc&) { return false; }
}

// The first IPv4 address of the local host name; 0 when it cannot be found.
std::uint32_t localIpAddress(VtCErrorListPool& pool) {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    pool.setError(fifoCode(12), __LINE__, "GetLocalIPAddress");
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) {
    pool.setError(fifoCode(12), __LINE__, "GetLocalIPAddress");
    return 0;
  }
  std::uint32_t address = 0;
  if (found->ai_addrlen >= sizeof(sockaddr_in) && found->ai_addr->sa_family == AF_INET)
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  else pool.setError(fifoCode(13), __LINE__, "GetLocalIPAddress");
  freeaddrinfo(found);
  return address;
}

// The first apply of the process starts the socket layer; a failure is reported and apply
// goes on.
void startSocketLayer(VtCErrorListPool& pool, const char* function) {
  static std::atomic<bool> started{false};
  if (started.load()) return;
  if (VtNRtosAbstraction::initSocket() == 0) started = true;
  else pool.setError(fifoCode(10), __LINE__, function);
}

bool peerAllowed(const VtSocketFifoSHandle& h, const sockaddr_in& peer) {
  return h.allowedPeer == 0 || peer.sin_addr.s_addr == h.allowedPeer;
}

// One accepted connection per run. A stop request reaches the thread through the wake-up
// event, since closing a socket does not wake a thread blocked on it.
void acceptConnectionThread(VtSocketFifoSHandle* h) {
  pthread_setname_np(pthread_self(), VtNRtosTasks::HostIfManager::FifoConnect::Name);
  {
    std::lock_guard<std::mutex> guard(h->handleMutex);
    if (h->acceptState == Accept::None || h->acceptState == Accept::StopRequested) {
      h->acceptState = Accept::Finished;
      return;
    }
    if (h->dataSocket.valid()) {
      h->acceptState = Accept::Finished;
      return;
    }
  }
  const bool nonBlocking = (h->flags & FlagModeMask) == FlagNonBlocking;
  zpr::UniqueFd fd;
  while (!fd.valid()) {
    {
      std::lock_guard<std::mutex> guard(h->handleMutex);
      if (h->acceptState == Accept::StopRequested) {
        h->acceptState = Accept::Finished;
        return;
      }
    }
    pollfd waits[2] = {{h->listenSocket.get(), POLLIN, 0}, {h->wakeEvent.get(), POLLIN, 0}};
    const int ready = ::poll(waits, 2, -1);
    if (ready < 0 && errno != EINTR) ::usleep(1000);
    if (ready <= 0 || waits[1].revents) continue;  // the state check above decides
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    fd.reset(accept4(h->listenSocket.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0)));
    if (!fd.valid()) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ::usleep(1000);
      continue;
    }
    if (!peerAllowed(*h, peer)) fd.reset();
  }
  std::lock_guard<std::mutex> guard(h->handleMutex);
  h->dataSocket = std::move(fd);  // an empty slot: the old connection's frames went with its socket
  h->acceptState = Accept::Finished;
}

// With handleMutex held: the data socket becomes fd. Nothing of a closed connection's frames
// is kept for the next one; a frame framed while there was no connection stays for the first.
void replaceDataSocketLocked(VtSocketFifoSHandle& h, zpr::UniqueFd fd) {
  if (h.dataSocket.valid()) {
    h.dataSocket.reset();
    vtnet::fifo::forgetFrames(h);
  }
  h.dataSocket = std::move(fd);
}

// Wakes a running accept thread (its stop must already be requested) and waits for it.
void stopAcceptThread(VtSocketFifoSHandle& h) {
  if (h.wakeEvent.valid()) {
    const std::uint64_t one = 1;
    while (::write(h.wakeEvent.get(), &one, sizeof one) < 0 && errno == EINTR) {}
  }
  if (h.acceptThread.joinable()) h.acceptThread.join();
}

bool startAcceptThread(VtSocketFifoSHandle& h) {
  if (h.acceptThread.joinable()) h.acceptThread.join();  // the previous run has ended
  {
    std::lock_guard<std::mutex> guard(h.handleMutex);
    h.acceptState = Accept::Running;
  }
  try {
    h.acceptThread = std::thread(acceptConnectionThread, &h);
    return true;
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> guard(h.handleMutex);
    h.acceptState = Accept::Finished;
    return false;
  }
}

std::int32_t applyServerConfiguration(VtCErrorListPool& pool, VtSocketFifoSHandle& h) {
  const char* const fn = "ApplyServerConfiguration";
  startSocketLayer(pool, fn);
  // A bound address of its own is the address peers reach; only an any-address bind needs
  // the host name's address.
  h.ipAddress = h.bindAddress != INADDR_ANY ? h.bindAddress : localIpAddress(pool);
  zpr::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    pool.setError(fifoCode(0), __LINE__, fn);
    return SocketFailed;
  }
  setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if ((h.flags & FlagDelayMask) == FlagNoDelay && !setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1))
    pool.setError(fifoCode(7), __LINE__, fn);
  if (!setIntOption(fd, SOL_SOCKET, SO_SNDBUF, static_cast<int>(h.socketSendBufferSize)) ||
      !setIntOption(fd, SOL_SOCKET, SO_RCVBUF, static_cast<int>(h.socketReceiveBufferSize))) {
    pool.setError(fifoCode(7), __LINE__, fn);
    return BufferSizeFailed;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = h.bindAddress;
  local.sin_port = htons(static_cast<std::uint16_t>(h.listenPort));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    pool.setError(fifoCode(1), __LINE__, fn);
    return BindFailed;
  }
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    pool.setError(fifoCode(2), __LINE__, fn);
    return PortReadFailed;
  }
  h.port = local.sin_port;
  if (::listen(fd, static_cast<int>(h.backlog)) != 0) {
    pool.setError(fifoCode(3), __LINE__, fn);
    return ListenFailed;
  }
  if (!allocateBuffers(h)) {
    pool.setError(kMemoryCode, __LINE__, fn);
    return NoMemory;
  }
  if (!h.wakeEvent.valid()) h.wakeEvent.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!h.wakeEvent.valid()) {
    pool.setError(fifoCode(0), __LINE__, fn);
    return SocketFailed;
  }
  h.listenSocket = std::move(fd);
  if (h.flags & FlagManual) return Ok;  // parameters stay settable
  if (!startAcceptThread(h)) {
    // Without its thread the end could never take a peer; it can be applied again later.
    pool.setError(kMemoryCode, __LINE__, fn);
    h.listenSocket.reset();
    return NoMemory;
  }
  h.applied = 1;
  return Ok;
}

// 0 when connected within the limit. The socket is blocking again afterwards.
int connectWithTimeLimit(int fd, const sockaddr_in& peer, int limitMs) {
  vtnet::fifo::setNonBlocking(fd, true);
  int result = -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
    result = 0;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, limitMs);
    while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) result = 0;
  }
  vtnet::fifo::setNonBlocking(fd, false);
  return result;
}

std::int32_t applyClientConfiguration(VtCErrorListPool& pool, VtSocketFifoSHandle& h) {
  const char* const fn = "ApplyClientConfiguration";
  startSocketLayer(pool, fn);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = h.ipAddress;
  peer.sin_port = static_cast<in_port_t>(h.port);
  bool connected = false;
  zpr::UniqueFd fd;
  // A socket whose connect failed is not reused: each attempt starts with a fresh one.
  for (std::uint32_t attempt = 0; attempt < kConnectAttempts && !connected; ++attempt) {
    fd.reset();
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      pool.setError(fifoCode(0), __LINE__, fn);
      return SocketFailed;
    }
    if ((h.flags & FlagDelayMask) == FlagNoDelay && !setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1) && attempt == 0)
      pool.setError(fifoCode(7), __LINE__, fn);
    if (!setIntOption(fd, SOL_SOCKET, SO_SNDBUF, static_cast<int>(h.socketSendBufferSize)) ||
        !setIntOption(fd, SOL_SOCKET, SO_RCVBUF, static_cast<int>(h.socketReceiveBufferSize))) {
      pool.setError(fifoCode(7), __LINE__, fn);
      return BufferSizeFailed;
    }
    connected = connectWithTimeLimit(fd, peer, kConnectLimitMs) == 0;
  }
  if (!connected) {
    pool.setError(fifoCode(4), __LINE__, fn);
    return NoConnection;
  }
  watchConnection(fd);
  if ((h.flags & FlagModeMask) == FlagNonBlocking) vtnet::fifo::setNonBlocking(fd, true);
  h.dataSocket = std::move(fd);
  if (!allocateBuffers(h)) {
    pool.setError(kMemoryCode, __LINE__, fn);
    return NoMemory;
  }
  h.applied = 1;
  return Ok;
}

}  // namespace

namespace vtnet::fifo {

bool restartAccepting(VtSocketFifoSHandle& h) {
  if (h.role != Server) return false;
  {
    std::lock_guard<std::mutex> guard(h.handleMutex);
    if (!h.dataSocket.valid()) return false;
    replaceDataSocketLocked(h, {});
  }
  if (!startAcceptThread(h)) return false;
  h.applied = 1;
  return true;
}

void breakStream(VtSocketFifoSHandle& h, int fd) {
  if (h.role == Server && !(h.flags & FlagManual) && restartAccepting(h)) return;
  // Only the socket still stored: a closed descriptor's number may already be another's.
  std::lock_guard<std::mutex> guard(h.handleMutex);
  if (h.dataSocket.get() == fd) ::shutdown(fd, SHUT_RDWR);
}

void dropConnection(VtSocketFifoSHandle& h) {
  if (h.flags & FlagManual) return;
  restartAccepting(h);
}

}  // namespace vtnet::fifo

std::int32_t VtSocketFifoApplyFifoConfiguration(VtCErrorListPool& pool, VtSocketFifoSHandle* h) {
  if (!h) {
    pool.setError(kNullPointerCode, __LINE__, "VtSocketFifoApplyFifoConfiguration");
    return NullHandle;
  }
  // Applying twice would leave the first sockets behind.
  if (h->applied || h->listenSocket.valid() || (h->role == Client && h->dataSocket.valid())) return AfterApply;
  if (h->role == Server) return applyServerConfiguration(pool, *h);
  if (h->role == Client) return applyClientConfiguration(pool, *h);
  return Ok;
}

std::int32_t VtSocketFifoAcceptConnection(VtCErrorListPool& pool, VtSocketFifoSHandle* h, std::uint32_t* peerAddress) {
  if (!h) {
    pool.setError(kNullPointerCode, __LINE__, "VtSocketFifoAcceptConnection");
    return NullHandle;
  }
  if (!h->listenSocket.valid()) return Incomplete;
  for (;;) {
    pollfd p{h->listenSocket.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Incomplete;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    zpr::UniqueFd fd(accept4(h->listenSocket.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return Incomplete;
    }
    if (!peerAllowed(*h, peer)) continue;
    {
      std::lock_guard<std::mutex> guard(h->handleMutex);
      replaceDataSocketLocked(*h, std::move(fd));
    }
    if (peerAddress) *peerAddress = peer.sin_addr.s_addr;
    return Ok;
  }
}

std::int32_t VtSocketFifoClearConnection(VtCErrorListPool& pool, VtSocketFifoSHandle* h, void*) {
  if (!h) {
    pool.setError(kNullPointerCode, __LINE__, "VtSocketFifoClearConnection");
    return NullHandle;
  }
  std::lock_guard<std::mutex> guard(h->handleMutex);
  replaceDataSocketLocked(*h, {});
  return Ok;
}

std::int32_t VtSocketFifoReconnectClient(VtCErrorListPool&, VtSocketFifoSHandle* h) {
  if (!h) return NullHandle;
  return vtnet::fifo::restartAccepting(*h) ? Ok : ConnectionLost;
}

std::int32_t VtSocketFifoCloseServer(VtCErrorListPool& pool, VtSocketFifoSHandle* h) {
  const char* const fn = "VtSocketFifoCloseServer";
  if (!h) {
    pool.setError(kNullPointerCode, __LINE__, fn);
    return NullHandle;
  }
  {
    std::lock_guard<std::mutex> guard(h->handleMutex);
    if (h->acceptState == Accept::Running) h->acceptState = Accept::StopRequested;
    else if (h->acceptState == Accept::None) h->acceptState = Accept::Finished;
  }
  stopAcceptThread(*h);
  bool closed = true;
  {
    std::lock_guard<std::mutex> guard(h->handleMutex);
    closed = closeSocket(pool, h->dataSocket, fn);
  }
  closed = closeSocket(pool, h->listenSocket, fn) && closed;
  if (!closed) return CloseFailed;
  delete h;  // and its wake-up event with it
  return Ok;
}

std::int32_t VtSocketFifoCloseClient(VtCErrorListPool& pool, VtSocketFifoSHandle* h) {
  const char* const fn = "VtSocketFifoCloseClient";
  if (!h) {
    pool.setError(kNullPointerCode, __LINE__, fn);
    return NullHandle;
  }
  if (!closeSocket(pool, h->dataSocket, fn)) return CloseFailed;
  // A server end closed as a client still has its thread and listening socket to let go.
  {
    std::lock_guard<std::mutex> guard(h->handleMutex);
    if (h->acceptState == Accept::Running) h->acceptState = Accept::StopRequested;
  }
  stopAcceptThread(*h);
  delete h;  // and its listening socket and wake-up event with it
  return Ok;
}
