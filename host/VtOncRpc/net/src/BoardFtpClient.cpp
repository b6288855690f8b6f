// The board FTP client's steps.
#include "BoardFtpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "LocalFiles.h"

namespace vtnet::ftp {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds of one reply, whatever its time limit: lines and bytes of all its lines.
constexpr int kMaxReplyLines = 256;
// The bound is tested before a line is read, so a reply may pass it by at most that one line.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// Wipes a text that held a password when it goes out of scope.
struct Wiped {
  std::string& text;
  // Declare this object after the text it refers to: it is then destroyed first, while the text
  // still exists. It holds a reference, so it wipes the storage the text has at the end, even if
  // appending moved it.
  ~Wiped() { explicit_bzero(text.data(), text.size()); }
};

// A null text becomes an empty one, so callers need only test the first character. The result
// points into the argument and lives no longer than it does.
const char* skipBlanks(const char* text) {
  if (!text) return "";
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// A connected TCP socket (non-blocking), or none.
zpr::UniqueFd connectTo(std::uint32_t address, std::uint16_t port, int limitMs) {
  zpr::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fd;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = address;
  peer.sin_port = htons(port);
  // On a non-blocking socket connect normally reports EINPROGRESS. The socket then turns writable
  // on success and on failure alike, so SO_ERROR has to be read to tell which it was.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return fd;
  if (errno != EINPROGRESS) return {};
  pollfd p{fd.get(), POLLOUT, 0};
  int ready;
  do ready = ::poll(&p, 1, limitMs);
  while (ready < 0 && errno == EINTR);
  int error = 0;
  socklen_t length = sizeof error;
  if (ready <= 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  return fd;
}

// A text that begins with a digit is taken as a dotted address and is never looked up, so a host
// name with a leading digit is refused. The address is returned in network byte order.
bool resolve(const char* host, std::uint32_t& address) {
  in_addr a{};
  if (std::isdigit(static_cast<unsigned char>(*host))) {
    if (inet_pton(AF_INET, host, &a) != 1) return false;
    address = a.s_addr;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  // The AF_INET hint limits the results to IPv4, which is what makes this cast valid. The first
  // result is used.
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

// A line end inside a name would make the server read the remainder as a second command. The size
// test guarantees that sendCommand formats the line without truncation.
bool validCommand(const std::string& text) {
  // The line end and the terminating zero byte must fit behind it.
  return text.find_first_of("\r\n") == std::string::npos && text.size() + 2 < BoardFtpClient::kBufferSize;
}

// The six numbers of a passive reply "(h1,h2,h3,h4,p1,p2)".
bool parsePassive(const std::string& reply, std::uint32_t& address, std::uint16_t& port) {
  const std::size_t open = reply.find('(');
  // The search starts at the opening bracket, so the closing one lies behind it and the length
  // computed below cannot wrap around.
  const std::size_t close = reply.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return false;
  const std::string inner = reply.substr(open + 1, close - open - 1);
  unsigned v[6];
  int consumed = 0;
  // %n stores how many characters were read. Comparing that with the length refuses text left over
  // after the sixth number.
  if (std::sscanf(inner.c_str(), "%u,%u,%u,%u,%u,%u%n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &consumed) != 6 ||
      static_cast<std::size_t>(consumed) != inner.size())
    return false;
  // A larger number would spill into the neighbouring bytes of the address or wrap the port.
  for (unsigned x : v)
    if (x > 255) return false;
  // The address goes to network order because openPassiveData compares it with peer_. For
  // "(192,168,0,5,19,136)" the port is 19 * 256 + 136 = 5000, in host order as connectTo expects.
  address = htonl((v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3]);
  port = static_cast<std::uint16_t>(v[4] * 256 + v[5]);
  return true;
}

// Byte counts share their int with negative failure codes, so a count must not wrap: 3000000000
// bytes are reported as 2147483647.
int clampCount(std::uint64_t bytes) { return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes); }

}  // namespace

BoardFtpClient::BoardFtpClient(std::uint16_t port, Limits limits) : port_(port), limits_(limits) {}

BoardFtpClient::~BoardFtpClient() {
  closeData();
  closeControl();
  // buffer_ still holds the last command or reply. A plain memset just before the object ends
  // could be optimised away; explicit_bzero is not.
  explicit_bzero(buffer_, sizeof buffer_);
}

void BoardFtpClient::closeData() { data_.reset(); }

// Unread reply bytes are dropped with the connection, otherwise the next one would take them for
// its own replies. Afterwards the operations that need a server return NotConnected until DoOpen
// succeeds.
void BoardFtpClient::closeControl() {
  control_.reset();
  connected_ = false;
  pending_.clear();
}

// With the base "/tmp", "a.bin" becomes "/tmp/a.bin". Absolute names, empty names and names
// without a base set are returned unchanged.
std::string BoardFtpClient::localPath(const std::string& name) const {
  if (name.empty() || name.front() == '/' || localBase_.empty()) return name;
  return localBase_.back() == '/' ? localBase_ + name : localBase_ + "/" + name;
}

// Formats the line in buffer_, overwriting the last reply there, and sends it in as many pieces as
// the socket takes. One deadline of connectMs covers all pieces. MSG_NOSIGNAL turns a closed peer
// into an error instead of a SIGPIPE.
int BoardFtpClient::sendCommand(const std::string& text) {
  if (!validCommand(text)) return BadArgument;
  const int length = std::snprintf(buffer_, sizeof buffer_, "%s\r\n", text.c_str());
  const char* p = buffer_;
  std::size_t left = static_cast<std::size_t>(length);
  const auto deadline = Clock::now() + std::chrono::milliseconds(limits_.connectMs);
  while (left > 0) {
    const ssize_t n = ::send(control_.get(), p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd w{control_.get(), POLLOUT, 0};
      if (rest > 0 && ::poll(&w, 1, static_cast<int>(rest)) >= 0) continue;
    }
    return CommandNotSent;
  }
  return 0;
}

// Returns the number formed by up to three leading digits, 0 for a line without them, or a
// negative code. One receive can bring several lines, so what follows the first line end stays in
// pending_ for the next call. The line is also copied to buffer_, where openPassiveData parses it.
int BoardFtpClient::readReplyLine(std::string& line, Clock::time_point deadline) {
  for (;;) {
    const std::size_t end = pending_.find('\n');
    // Without a line end, a full buffer's worth of bytes is handed on as a line, so pending_
    // cannot grow without bound.
    if (end != std::string::npos || pending_.size() >= kBufferSize) {
      const std::size_t take = end != std::string::npos ? end + 1 : pending_.size();
      line = pending_.substr(0, take);
      pending_.erase(0, take);
      // The cut leaves room for the terminating zero in buffer_; the reply code stands at the
      // front and is not affected.
      if (line.size() > kBufferSize - 1) line.resize(kBufferSize - 1);
      break;
    }
    // A line may arrive in pieces: wait for its end, not just for the next bytes.
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (rest <= 0) return NoReply;
    pollfd p{control_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(rest));
    if (ready == 0) return NoReply;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ConnectionFailed;
    }
    char chunk[kBufferSize];
    const ssize_t n = ::recv(control_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return ConnectionFailed;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
  std::snprintf(buffer_, sizeof buffer_, "%s", line.c_str());
  int code = 0;
  for (std::size_t i = 0; i < 3 && i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
    code = code * 10 + (line[i] - '0');
  return code;
}

// Reads lines until one carries a code that is not followed by '-': "230-Welcome" continues the
// reply, "230 Done" ends it. Lines without a leading number are skipped as text of a multi-line
// reply. Only the last line read remains in buffer_.
int BoardFtpClient::readReply() {
  buffer_[0] = '\0';
  // One limit for the whole reply: a server that keeps sending continuation lines cannot
  // hold the client (and the transfer lock) for longer.
  const auto deadline = Clock::now() + std::chrono::milliseconds(limits_.replyMs);
  std::string line;
  std::size_t bytes = 0;
  for (int lines = 0; lines < kMaxReplyLines && bytes < kMaxReplyBytes; ++lines) {
    const int code = readReplyLine(line, deadline);
    if (code < 0) return code;
    if (code > 0 && (line.size() < 4 || line[3] != '-')) return code;
    bytes += line.size();
  }
  return NoReply;
}

// Returns 0 only for the expected code. Another reply comes back negated, so 550 gives -550, and
// callers can test all failures with one sign check.
int BoardFtpClient::command(const std::string& text, int expected) {
  const int sent = sendCommand(text);
  if (sent < 0) return sent;
  const int code = readReply();
  if (code < 0) return code;
  return code == expected ? 0 : -code;
}

// The limit starts anew with each call, so it bounds one silence on the data connection and not
// the length of the whole transfer.
int BoardFtpClient::waitData(short events) {
  pollfd p{data_.get(), events, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, limits_.dataMs);
    if (ready > 0) return 0;
    if (ready == 0) return NoReply;
    if (errno != EINTR) return ConnectionFailed;
  }
}

// PASV has to precede the transfer command: its 227 reply names the port on which the server waits
// for the data connection.
int BoardFtpClient::openPassiveData() {
  closeData();
  const int sent = sendCommand("PASV");
  if (sent < 0) return sent;
  const int code = readReply();
  if (code < 0) return code;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  if (code != 227 || !parsePassive(buffer_, address, port)) return ConnectFailed;
  // The data connection must lead to the server the control connection reached.
  if (address != peer_) return ConnectFailed;
  data_ = connectTo(address, port, limits_.connectMs);
  return data_.valid() ? 0 : ConnectFailed;
}

// Call it after openPassiveData. On failure the data connection is closed here, so callers can
// return the result at once.
int BoardFtpClient::awaitTransferStart(const std::string& text) {
  const int sent = sendCommand(text);
  if (sent < 0) {
    closeData();
    return sent;
  }
  const int code = readReply();
  if (code == 150 || code == 125) return 0;  // both announce the transfer (RFC 959)
  closeData();
  // A reply that did not come may still come: the connection is out of step.
  if (code == NoReply) closeControl();
  return code < 0 ? code : -code;
}

// Accepts a bare host as well as "open host" and "o host". A second open while connected is
// refused and leaves the existing connection alone.
int BoardFtpClient::DoOpen(const char* host) {
  if (connected_) return ConnectFailed;
  const char* text = skipBlanks(host);
  if (startsWith(text, "open ")) text = skipBlanks(text + 5);
  else if (startsWith(text, "o ")) text = skipBlanks(text + 2);
  std::uint32_t address = 0;
  if (!*text || !resolve(text, address)) return ConnectFailed;
  control_ = connectTo(address, port_, limits_.connectMs);
  if (!control_.valid()) return ConnectFailed;
  connected_ = true;
  // Kept so that openPassiveData can check where a passive reply leads.
  peer_ = address;
  pending_.clear();
  const int code = readReply();
  if (code == 220) return 0;
  // Not left half-open: the caller does not close after a failed open.
  closeControl();
  return code < 0 ? code : -code;
}

// Takes "user name:password". The first five characters are skipped without being compared. The
// first colon separates the two, so a password may contain colons but a name cannot.
int BoardFtpClient::DoLogin(const char* login) {
  if (!connected_) return NotConnected;
  if (!login || std::strlen(login) < 5) return NoUser;
  std::string rest = login + 5;
  const Wiped wipedRest{rest};
  const std::size_t colon = rest.find(':');
  // skipBlanks points into the temporary substring, so the name must be copied within this
  // statement.
  const std::string name = skipBlanks(rest.substr(0, colon).c_str());
  if (name.empty()) return NoUser;
  const int sent = sendCommand("USER " + name);
  if (sent < 0) return sent;
  const int code = readReply();
  // The server may accept the name alone; the password is then not sent.
  if (code == 230) return 0;
  if (code != 331) return code < 0 ? code : -code;
  if (colon == std::string::npos) return NoUser;
  std::string pass = "PASS ";
  const Wiped wipedPass{pass};
  pass.append(rest, colon + 1, std::string::npos);
  const int passSent = sendCommand(pass);
  // sendCommand formatted the password into buffer_. A shorter reply would overwrite only the
  // beginning of it, so the whole buffer is wiped before the reply is read.
  explicit_bzero(buffer_, sizeof buffer_);  // the password does not stay in the client
  if (passSent < 0) return passSent;
  const int reply = readReply();
  if (reply < 0) return reply;
  return reply == 230 ? 0 : -reply;
}

// Image type moves bytes unchanged, whereas FTP's default ASCII type may convert line ends. DoGet
// and DoPut do not select a type themselves, so call this after the login and before them.
int BoardFtpClient::DoBinary() {
  if (!connected_) return NotConnected;
  transferType_ = 1;
  return command("TYPE I", 200);
}

int BoardFtpClient::DoCD(const char* directory) {
  if (!connected_) return NotConnected;
  const char* name = skipBlanks(directory);
  if (!*name) return NoRemoteDirectory;
  return command(std::string("CWD ") + name, 250);
}

// Needs no connection and does not change the process's working directory; it only sets the base
// for localPath. A blank name keeps the present base. A relative name is stored as given and
// replaces the old base instead of extending it.
int BoardFtpClient::DoLCD(const char* directory) {
  const char* name = skipBlanks(directory);
  if (!*name) return 0;
  struct stat st {};
  if (::stat(name, &st) != 0 || !S_ISDIR(st.st_mode) || ::access(name, X_OK) != 0) return BadLocalDirectory;
  localBase_ = name;
  return 0;
}

int BoardFtpClient::DoGet(const char* remoteName, const char* localName, Progress progress, int user) {
  if (!connected_) return NotConnected;
  const char* remote = skipBlanks(remoteName);
  if (!*remote) return NoFileName;
  const std::string retrieve = std::string("RETR ") + remote;
  // Checked before the local file and the data connection are opened, so a command that cannot be
  // sent costs neither.
  if (!validCommand(retrieve)) return BadArgument;
  // Written aside and put in place only once the server reports the transfer complete.
  ReplacementFile file(localPath(skipBlanks(localName)));
  if (!file.open()) return LocalFileFailed;
  int r = openPassiveData();
  if (r < 0) return r;
  r = awaitTransferStart(retrieve);
  if (r < 0) return r;
  byteCounter_ = 0;
  char chunk[kBufferSize];
  for (;;) {
    r = waitData(POLLIN);
    if (r < 0) return dataFailed(r, true);
    const ssize_t n = ::recv(data_.get(), chunk, sizeof chunk, 0);
    // The end of the data and a connection the server closed early look the same here. Only the
    // 226 checked below tells a complete file from a short one.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return dataFailed(ConnectionFailed, true);
    }
    // Closing the data connection here may make the server report an abort, so the local cause is
    // returned instead of the server's code.
    if (!file.write(chunk, static_cast<std::size_t>(n))) return dataFailed(LocalFileFailed, false);
    byteCounter_ += static_cast<std::uint64_t>(n);
    if (progress) progress(clampCount(byteCounter_), user);
  }
  closeData();
  const std::uint64_t total = byteCounter_;
  byteCounter_ = 0;
  const int code = finalReply();
  if (code != 226) return code < 0 ? code : -code;
  if (!file.commit()) return LocalFileFailed;
  return clampCount(total);
}

int BoardFtpClient::DoPut(const char* localName, const char* remoteName, Progress progress, int user) {
  if (!connected_) return NotConnected;
  const char* local = skipBlanks(localName);
  const char* remote = skipBlanks(remoteName);
  if (!*local || !*remote) return NoFileName;
  const std::string store = std::string("STOR ") + remote;
  if (!validCommand(store)) return BadArgument;
  ReadFile file(localPath(local));
  if (!file.open()) return LocalFileFailed;
  int r = openPassiveData();
  if (r < 0) return r;
  r = awaitTransferStart(store);
  if (r < 0) return r;
  byteCounter_ = 0;
  char chunk[kBufferSize];
  // An empty file skips the loop body: progress is not called and the result is 0 once the server
  // answers 226.
  for (;;) {
    const long n = file.read(chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) return dataFailed(LocalFileFailed, false);
    // A send may take only part of the chunk: the rest follows before the next chunk.
    const char* p = chunk;
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      r = waitData(POLLOUT);
      if (r < 0) return dataFailed(r, true);
      // An interrupted send, or one that would block, falls through both branches and is tried
      // again after the next wait.
      const ssize_t s = ::send(data_.get(), p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (s > 0) {
        p += s;
        left -= static_cast<std::size_t>(s);
      } else if (s < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return dataFailed(ConnectionFailed, true);
      }
    }
    // Counts bytes handed to the socket, not bytes stored by the server; the final 226 confirms
    // those.
    byteCounter_ += static_cast<std::uint64_t>(n);
    if (progress) progress(clampCount(byteCounter_), user);
  }
  closeData();  // the end of the data for the server
  const std::uint64_t total = byteCounter_;
  byteCounter_ = 0;
  const int code = finalReply();
  if (code != 226) return code < 0 ? code : -code;
  return clampCount(total);
}

int BoardFtpClient::finalReply() {
  const int code = readReply();
  if (code == NoReply) closeControl();  // it may still come: the connection is out of step
  return code;
}

int BoardFtpClient::dataFailed(int failure, bool serverReason) {
  // Closed before the reply is read, so a server still busy with the transfer ends it and answers.
  // Reading that answer keeps the next command from taking it for its own.
  closeData();
  byteCounter_ = 0;
  // A server that ends the data connection says why in its final reply (552: disk full,
  // 425: no data connection, 426: aborted).
  const int code = readReply();
  if (code < 0) {
    closeControl();
    return failure;
  }
  // With serverReason set, a 552 gives -552. A 226 is never returned as a failure code; the
  // caller's own code is used then.
  return serverReason && code != 226 ? -code : failure;
}

// "ls" sends NLST, "dir" sends LIST and "ls /dir" sends LIST /dir. On entry *size is the buffer's
// capacity; on success it is the listing's length without the terminating zero, so set it again
// before reusing it.
int BoardFtpClient::DoList(const char* command, char* buffer, std::uint32_t* size) {
  if (!buffer) return NoListingBuffer;
  if (!size) return ListingTooLarge;
  if (!connected_) return NotConnected;
  const char* c = command ? command : "";
  std::string text;
  if (std::strcmp(c, "ls") == 0) text = "NLST";
  else if (std::strcmp(c, "dir") == 0) text = "LIST";
  else if (startsWith(c, "ls ")) text = *skipBlanks(c + 3) ? std::string("LIST ") + skipBlanks(c + 3) : "LIST";
  else return BadArgument;
  if (!validCommand(text)) return BadArgument;
  int r = openPassiveData();
  if (r < 0) return r;
  r = awaitTransferStart(text);
  if (r < 0) return r;
  if (*size > 0) buffer[0] = '\0';
  std::size_t length = 0;
  char chunk[kBufferSize];
  for (;;) {
    r = waitData(POLLIN);
    if (r < 0) return dataFailed(r, true);
    const ssize_t n = ::recv(data_.get(), chunk, sizeof chunk, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return dataFailed(ConnectionFailed, true);
    }
    // The extra 1 is for the terminating zero: with a size of 100 and 90 bytes held, 9 more fit
    // and 10 are refused.
    if (length + static_cast<std::size_t>(n) + 1 > *size) {
      if (*size > 0) buffer[0] = '\0';
      return dataFailed(ListingTooLarge, false);
    }
    std::memcpy(buffer + length, chunk, static_cast<std::size_t>(n));
    length += static_cast<std::size_t>(n);
  }
  // The loop has already kept room for the zero once data arrived, so this catches an empty
  // listing with a size of 0.
  if (length + 1 > *size) return dataFailed(ListingTooLarge, false);
  closeData();
  // Text and length are stored before the final reply is read, so both have changed even if that
  // reply makes the result negative.
  buffer[length] = '\0';
  *size = static_cast<std::uint32_t>(length);
  const int code = finalReply();
  if (code != 226) return code < 0 ? code : -code;
  return 0;
}

int BoardFtpClient::DoDelete(const char* name) {
  if (!connected_) return NotConnected;
  const char* n = skipBlanks(name);
  // A blank name sends the bare command and leaves the refusal to the server. FTP command words
  // are not case-sensitive.
  return command(*n ? std::string("dele ") + n : "dele", 250);
}

int BoardFtpClient::DoMkDir(const char* name) {
  if (!connected_) return NotConnected;
  const char* n = skipBlanks(name);
  // FTP answers a created directory with 257, unlike the 250 for deleting and removing.
  return command(*n ? std::string("mkd ") + n : "mkd", 257);
}

int BoardFtpClient::DoRmDir(const char* name) {
  if (!connected_) return NotConnected;
  const char* n = skipBlanks(name);
  return command(*n ? std::string("rmd ") + n : "rmd", 250);
}

int BoardFtpClient::DoClose() {
  if (!connected_) return NotConnected;
  closeData();
  // Waiting for the answer can take up to replyMs. Neither a failed send nor a missing reply
  // changes the result, as the connection is closed either way.
  if (sendCommand("quit") == 0) readReply();  // whatever it says
  closeControl();
  return 0;
}

}  // namespace vtnet::ftp
