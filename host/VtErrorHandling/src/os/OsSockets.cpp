// Socket pass-throughs of the operating-system layer.
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace VtNRtosAbstraction {

// POSIX sockets need no start-up or shutdown, so this pair does nothing.
long initSocket() { return 0; }
void deInitSocket() {}

int socket(long domain, long type, long protocol) {
  // The leading :: is essential here and below: without it the name would find this namespace's
  // own function first.
  return ::socket(static_cast<int>(domain), static_cast<int>(type), static_cast<int>(protocol));
}

long bind(int s, const sockaddr* address, long length) { return ::bind(s, address, static_cast<socklen_t>(length)); }

long connect(int s, const sockaddr* address, long length) {
  return ::connect(s, address, static_cast<socklen_t>(length));
}

long listen(int s, long backlog) { return ::listen(s, static_cast<int>(backlog)); }

// length is the buffer size on entry and the address size on return. It is written back after a
// failure too, then with the value that came in. A null length passes a null pointer on.
int accept(int s, sockaddr* address, long* length) {
  socklen_t len = length ? static_cast<socklen_t>(*length) : 0;
  const int r = ::accept(s, address, length ? &len : nullptr);
  if (length) *length = static_cast<long>(len);
  return r;
}

// A peer that went away must not end this process with SIGPIPE.
long send(int s, char* buffer, long length, long flags) {
  return ::send(s, buffer, static_cast<std::size_t>(length), static_cast<int>(flags) | MSG_NOSIGNAL);
}

long recv(int s, char* buffer, long length, long flags) {
  return ::recv(s, buffer, static_cast<std::size_t>(length), static_cast<int>(flags));
}

// MSG_NOSIGNAL is added as in send(), so a broken connection shows up as -1 instead of a signal.
long sendto(int s, char* buffer, long length, long flags, const sockaddr* address, long addressLength) {
  return ::sendto(s, buffer, static_cast<std::size_t>(length), static_cast<int>(flags) | MSG_NOSIGNAL, address,
                  static_cast<socklen_t>(addressLength));
}

// The address length works as in accept(). It can come back larger than the buffer, which means
// the address was cut.
long recvfrom(int s, char* buffer, long length, long flags, sockaddr* address, long* addressLength) {
  socklen_t len = addressLength ? static_cast<socklen_t>(*addressLength) : 0;
  const long r = ::recvfrom(s, buffer, static_cast<std::size_t>(length), static_cast<int>(flags), address,
                            addressLength ? &len : nullptr);
  if (addressLength) *addressLength = static_cast<long>(len);
  return r;
}

long setsockopt(int s, long level, long option, const char* value, long length) {
  return ::setsockopt(s, static_cast<int>(level), static_cast<int>(option), value, static_cast<socklen_t>(length));
}

// The length is passed by value, so the size actually written does not reach the caller.
long getsockopt(int s, long level, long option, char* value, long length) {
  socklen_t len = static_cast<socklen_t>(length);
  return ::getsockopt(s, static_cast<int>(level), static_cast<int>(option), value, &len);
}

long ioctl(long s, unsigned long command, unsigned long* argument) {
  // The socket requests take an int.
  int value = argument ? static_cast<int>(*argument) : 0;
  // The kernel may write an int through this pointer. Given the caller's unsigned long directly,
  // it would change only part of it where long is wider, so the value goes through a local in both
  // directions.
  const int r = ::ioctl(static_cast<int>(s), command, &value);
  if (argument) *argument = static_cast<unsigned long>(value);
  return r;
}

// count is the highest descriptor plus one. A null timeout waits without limit, a zero one polls.
// The sets are changed in place, so callers must refill them before the next call.
long select(long count, fd_set* read, fd_set* write, fd_set* except, const timeval* timeout) {
  timeval copy{};
  if (timeout) copy = *timeout;  // Linux changes the time value; callers keep theirs
  return ::select(static_cast<int>(count), read, write, except, timeout ? &copy : nullptr);
}

long closesocket(int s) { return ::close(s); }

}  // namespace VtNRtosAbstraction
