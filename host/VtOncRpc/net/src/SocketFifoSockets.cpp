// Socket helpers of the socket FIFO.
#include <fcntl.h>
#include <poll.h>

#include <cerrno>

#include "SocketFifoInternal.h"

namespace vtnet::fifo {

// The mutex covers only the reading of the number. On a server end the connection may be replaced
// afterwards, so callers fetch the descriptor anew for each operation.
int dataSocketOf(VtSocketFifoSHandle& h) {
  if (h.role != VtNSocketFifo::Server) return h.dataSocket.get();
  std::lock_guard<std::mutex> guard(h.handleMutex);
  return h.dataSocket.get();
}

// Would-block errors are not in the list, so a transfer that meets one keeps its progress.
bool isConnectionError(int error) {
  switch (error) {
    case ENOTCONN:
    case ENETRESET:
    case ENETDOWN:
    case ECONNABORTED:
    case ETIMEDOUT:
    case ECONNRESET:
    case EPIPE: return true;
    default: return false;
  }
}

// A failed query counts as not blocking.
bool isBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && !(flags & O_NONBLOCK);
}

bool setNonBlocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  // F_SETFL replaces all the status flags, hence the read before it.
  return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

int pollTimeoutMs(std::uint32_t microseconds) {
  if (microseconds == 0xFFFFFFFFu) return -1;
  // 1 to 1000 microseconds give 1 ms and 1500 give 2, so a short wait does not become a poll that
  // returns at once; 0 stays 0.
  return static_cast<int>((static_cast<std::uint64_t>(microseconds) + 999) / 1000);
}

int waitReadable(int fd, std::uint32_t microseconds) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, pollTimeoutMs(microseconds));
    // A hang-up or error also counts as readable; the receive that follows finds out which it was.
    if (r >= 0) return r > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace vtnet::fifo
