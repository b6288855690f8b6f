// A small synchronous FTP client (RFC 959) for the boards' file servers, driven step by step
// by the file-transfer operations: open, log in, binary type, change directories, move one
// file or list a directory over a passive data connection, close. Callers serialize its use.
//
// Results: 0 (or a byte count for transfers) on success; the negated reply code when the
// server answers with another code than the expected one (for example -550); or one of the
// client's own codes (BoardFtpClient::Code).
//
// Every wait is bounded (Limits); a reply is also bounded in lines and bytes. Command
// arguments with line breaks, and commands that do not fit the 1024-byte buffer with their
// line end and terminating zero, are refused. The password is wiped once sent. A data connection must lead to the control
// connection's peer. A retrieved file replaces the local file only when the server reports
// the transfer complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "zpr/unique_fd.hpp"

namespace vtnet::ftp {

// Time limits of the client's waits.
struct FtpLimits {
  int replyMs = 5000;    // one reply, all its lines
  int connectMs = 5000;  // control and data connections
  int dataMs = 10000;    // silence on a data connection
};

class BoardFtpClient {
 public:
  enum Code : int {
    ConnectFailed = -1,  // already connected, or no connection could be made
    NotConnected = -2,
    NoUser = -3,  // no user name, or a password was asked for and none was given
    NoRemoteDirectory = -6,
    BadLocalDirectory = -7,
    NoFileName = -8,
    LocalFileFailed = -9,
    CommandNotSent = -10,
    ListingTooLarge = -11,
    NoListingBuffer = -12,
    NoReply = -13,           // nothing within the time limit
    ConnectionFailed = -14,  // the connection failed while a reply or data was awaited
    BadArgument = -15,       // a line break in an argument, or a command too long
  };

  using Limits = FtpLimits;

  using Progress = void (*)(int bytesSoFar, int user);

  static constexpr std::size_t kBufferSize = 1024;

  explicit BoardFtpClient(std::uint16_t port = 21, Limits limits = {});
  ~BoardFtpClient();
  BoardFtpClient(const BoardFtpClient&) = delete;
  BoardFtpClient& operator=(const BoardFtpClient&) = delete;

  // Host text, optionally prefixed "open " or "o ": a dotted IPv4 address when it starts with
  // a digit, else a name that is resolved. Expects the greeting 220.
  int DoOpen(const char* host);
  // "user " followed by the user name, ':' and the password.
  int DoLogin(const char* login);
  int DoBinary();
  int DoCD(const char* directory);
  int DoLCD(const char* directory);
  int DoGet(const char* remoteName, const char* localName, Progress progress, int user);
  // When the data connection fails, the server's final reply (other than 226) is the result.
  int DoPut(const char* localName, const char* remoteName, Progress progress, int user);
  // "ls" lists names (NLST), "dir" the long form (LIST), "ls <path>" the long form of a path.
  int DoList(const char* command, char* buffer, std::uint32_t* size);
  int DoDelete(const char* name);
  int DoMkDir(const char* name);
  int DoRmDir(const char* name);
  int DoClose();

  bool connected() const { return connected_; }
  const std::string& localBaseDirectory() const { return localBase_; }

 private:
  int sendCommand(const std::string& text);
  int command(const std::string& text, int expected);
  int readReply();
  int readReplyLine(std::string& line, std::chrono::steady_clock::time_point deadline);
  int openPassiveData();
  int awaitTransferStart(const std::string& text);
  int waitData(short events);
  // After a started transfer failed: the data connection closed and the server's final
  // reply read, so that the next command reads its own; the control connection closed when
  // that reply does not come. The result is the server's reason when it gives one and
  // serverReason is set, else failure.
  int dataFailed(int failure, bool serverReason);
  // The reply that ends a transfer; the control connection closed when it does not come.
  int finalReply();
  void closeData();
  void closeControl();
  std::string localPath(const std::string& name) const;

  std::uint16_t port_;
  Limits limits_;
  std::string localBase_;
  bool connected_ = false;
  std::uint64_t byteCounter_ = 0;
  zpr::UniqueFd control_;
  zpr::UniqueFd data_;
  int transferType_ = 2;    // 2 ASCII, 1 binary; the same on this host
  std::uint32_t peer_ = 0;  // the control connection's peer (network order)
  std::string pending_;     // received control bytes not yet read as lines
  char buffer_[kBufferSize] = {};
};

}  // namespace vtnet::ftp
