// A scripted FTP peer on loopback for what a real server does not do on request: split
// replies, silence, resets, foreign passive addresses. It takes one control connection and
// runs the script on its own thread; the script reads command lines and writes replies.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSockets.h"

namespace vtnet::test {

class ScriptedFtpServer {
 public:
  using Script = std::function<void(ScriptedFtpServer&)>;

  explicit ScriptedFtpServer(Script script) : listener_(listenLoopback(port_)) {
    thread_ = std::thread([this, script = std::move(script)] {
      control_ = acceptWithin(listener_.get(), 10000);
      connected_ = static_cast<bool>(control_);
      if (control_) script(*this);
    });
  }
  ~ScriptedFtpServer() {
    done_ = true;
    thread_.join();
  }
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  std::uint16_t port() const { return port_; }

  // For the script.
  void reply(const std::string& text) { sendText(control_.get(), text); }
  // The next command line without its line end; "" when the client closed or went silent.
  std::string command(int ms = 5000) {
    std::string raw = readLine(control_.get(), ms);
    if (raw.size() >= 2) raw.resize(raw.size() - 2);
    std::lock_guard<std::mutex> guard(mutex_);
    if (!raw.empty()) commands_.push_back(raw);
    return raw;
  }
  // Expects a command starting with `verb` and answers it; false otherwise.
  bool answer(const std::string& verb, const std::string& text) {
    const std::string c = command();
    if (c.compare(0, verb.size(), verb) != 0) return false;
    reply(text);
    return true;
  }
  // Listens for a data connection on `address` and names it in a 227 reply.
  Fd passive(std::uint32_t address = loopback(), std::string* replyText = nullptr) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd.get(), 1);
    socklen_t length = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length);
    const std::uint32_t h = ntohl(address);
    const unsigned p = ntohs(a.sin_port);
    const std::string text = "227 Entering Passive Mode (" + std::to_string(h >> 24) + "," +
                             std::to_string((h >> 16) & 255) + "," + std::to_string((h >> 8) & 255) + "," +
                             std::to_string(h & 255) + "," + std::to_string(p >> 8) + "," + std::to_string(p & 255) +
                             ").\r\n";
    if (replyText) *replyText = text;
    else reply(text);
    return fd;
  }
  Fd& control() { return control_; }
  bool stopping() const { return done_; }
  // The client's control connection has been taken.
  bool connected() const { return connected_; }

  // For the test, after the client is done.
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> guard(mutex_);
    return commands_;
  }

 private:
  std::uint16_t port_ = 0;
  Fd listener_;
  Fd control_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::atomic<bool> done_{false};
  std::atomic<bool> connected_{false};
};

}  // namespace vtnet::test
