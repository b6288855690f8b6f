// What the tests need around the library: peer processes, network namespaces, the
// event log's entries and where pipes live.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zpr/eventlog.hpp"

namespace vtrpc::test {

// The socket of pipe name as the library places it (plain lower-case names only), and
// whether a server listens on it.
std::string pipeSocketPath(const std::string& name);
bool pipeListening(const std::string& path);

// Entries of the report channel written while the capture lives.
class ReportCapture {
 public:
  ReportCapture();
  ~ReportCapture();
  std::vector<zpr::eventlog::Record> records() const;
  // The message texts (second text of each entry) of source "rpc.dll".
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mutex_;
  std::vector<zpr::eventlog::Record> records_;
};

// A peer process (Peer.cpp), optionally inside network namespace ns; it has said
// "ready" when the constructor returns. Ends when the object goes.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& args, const std::string& ns = {});
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

// Whether this process may create network namespaces.
bool canMakeNamespaces();

// Two namespaces joined by a veth pair: "host" with 198.18.7.1/24 (and a route for the
// limited broadcast address), "boards" with 198.18.7.2/24 and further addresses.
// Nothing in them reaches the machine's own network.
class TestNet {
 public:
  explicit TestNet(const std::vector<std::string>& boardAddresses = {});
  ~TestNet();
  TestNet(const TestNet&) = delete;
  TestNet& operator=(const TestNet&) = delete;
  bool ok() const { return ok_; }
  const std::string& host() const { return host_; }
  const std::string& boards() const { return boards_; }

  // Runs fn on a thread that has entered namespace ns; sockets it opens stay there.
  static void runIn(const std::string& ns, const std::function<void()>& fn);

 private:
  std::string host_, boards_;
  bool ok_ = false;
};

double secondsSince(std::chrono::steady_clock::time_point start);

}  // namespace vtrpc::test
