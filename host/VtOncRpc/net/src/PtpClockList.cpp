/*
 * Drives a list of PTP slave clocks over two shared UDP sockets. Each step first passes elapsed
 * whole seconds to the clocks, then waits briefly, reads at most one datagram and gives it to the
 * first clock whose address equals the sender's; a delay request or management answer from that
 * clock goes back to the same board. The state sits in gClocks, whose lock is released during the
 * wait, so clocks can come and go meanwhile. Opening empties the list, so clocks are added after
 * it.
 */
#include <cstdlib>
#include "PtpClockList.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>

#include "PtpSlaveClock.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtOncRpc/VtETS.h"

namespace VtNPtp {
namespace {

struct BoardClock {
  std::uint32_t address;
  std::unique_ptr<SlaveClock> clock;
};

struct Clocks {
  std::mutex lock;
  std::list<BoardClock> list;
  int event = -1, general = -1;
  std::chrono::steady_clock::time_point lastTick = std::chrono::steady_clock::now();
  VtCErrorListPool* pool = nullptr;  // of the step in progress, for the publisher
} gClocks;

void report(VtCErrorListPool& pool, const char* function, const char* text) {
  // The text goes in as an argument, so a percent sign in it is not read as a format.
  pool.setError(VtNETS::code(2, 1), __LINE__, function, "%s", text);
}

int boundSocket(std::uint16_t port) {
  // Non-blocking, because a step tries both sockets in turn and must not hang on the one without
  // data.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool openClocks(VtCErrorListPool& pool) {
  // Frees the sockets of an earlier opening, which would otherwise leak, and drops its clocks.
  closeClocks();
  gClocks.event = boundSocket(EventPort);
  gClocks.general = boundSocket(GeneralPort);
  if (gClocks.event < 0 || gClocks.general < 0) {
    report(pool, "netInit", gClocks.event < 0 ? "failed to bind event socket" : "failed to bind general socket");
    closeClocks();
    return false;
  }
  return true;
}

void closeClocks() {
  std::lock_guard hold(gClocks.lock);
  for (int* fd : {&gClocks.event, &gClocks.general})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  gClocks.list.clear();
}

void addClock(std::uint32_t address) {
  std::lock_guard hold(gClocks.lock);
  auto clock = std::make_unique<SlaveClock>([address](const Time& offset) {
    // The pool is set only while a clock handles a datagram; an offset reported at another time is
    // dropped. This runs with the list's lock held, so the publisher must not add or remove
    // clocks.
    if (gClocks.pool) publishTimePair(*gClocks.pool, address, offset);
  });
  // The text a management identity query is answered with.
  if (const char* text = std::getenv("ZPR_PTP_MANUFACTURER"); text && *text) clock->setManufacturerIdentity(text);
  gClocks.list.push_back({address, std::move(clock)});
}

void removeClock(std::uint32_t address) {
  std::lock_guard hold(gClocks.lock);
  for (auto it = gClocks.list.begin(); it != gClocks.list.end(); ++it)
    if (it->address == address) {
      gClocks.list.erase(it);
      return;
    }
}

void stepClocks(VtCErrorListPool& pool) {
  {
    // Whole seconds of the tick, for every clock's own timers.
    std::lock_guard hold(gClocks.lock);
    const auto now = std::chrono::steady_clock::now();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - gClocks.lastTick).count();
    if (seconds > 0) {
      // Moves on by the seconds handed out, not to now, so the remainder is kept: after 2.7 s the
      // clocks get 2, and 0.7 s counts towards the next step.
      gClocks.lastTick += std::chrono::seconds(seconds);
      for (BoardClock& c : gClocks.list) c.clock->tick(static_cast<unsigned>(seconds));
    }
  }
  // Without sockets there is nothing to wait on, so a short sleep keeps the calling loop from
  // spinning.
  if (gClocks.event < 0) {
    ::usleep(10000);
    return;
  }
  pollfd fds[2] = {{gClocks.event, POLLIN, 0}, {gClocks.general, POLLIN, 0}};
  const int ready = ::poll(fds, 2, 100);
  if (ready < 0) report(pool, "handle", "failed to poll sockets");
  if (ready <= 0) return;
  std::uint8_t buffer[MessageMax];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  std::optional<Time> receipt;
  // The event socket goes first, as its messages need a receipt time close to their arrival. The
  // general socket is read only when this one yields nothing; what remains waits for the next
  // step.
  ssize_t n = ::recvfrom(gClocks.event, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n >= 0) {
    receipt = Time::fromNs(static_cast<std::int64_t>(VTETS_hostNow()));
  } else {
    // recvfrom overwrites the length, so it is set afresh. The receipt time stays empty for
    // general messages.
    fromLength = sizeof from;
    n = ::recvfrom(gClocks.general, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  }
  if (n < 0) return;  // a socket's error faults no clock
  std::lock_guard hold(gClocks.lock);
  for (BoardClock& c : gClocks.list) {
    if (c.address != from.sin_addr.s_addr) continue;
    gClocks.pool = &pool;
    const auto request = c.clock->handle(buffer, static_cast<std::size_t>(n), receipt);
    gClocks.pool = nullptr;
    if (request) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(EventPort);
      to.sin_addr.s_addr = c.address;
      if (::sendto(gClocks.event, request->data(), request->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        report(pool, "sendDelayRequest", "failed to send the delay request");
      // Read right after sending, so that it lies close to the real departure.
      c.clock->delayRequestSent(Time::fromNs(static_cast<std::int64_t>(VTETS_hostNow())));
    }
    // Management answers use the general socket and port, unlike delay requests.
    if (const auto answer = c.clock->takeManagementAnswer()) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(GeneralPort);
      to.sin_addr.s_addr = c.address;
      ::sendto(gClocks.general, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    return;  // a sender without a clock is ignored
  }
}

}  // namespace VtNPtp
