// A board program on a named pipe, served by a child process: procedure 1 answers its
// argument plus one. The child is killed when the object goes (or by kill()), so that a
// test can drop the connection under a client.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "VtOncRpc/VtOncRpc.h"

namespace vthim::test {

inline constexpr std::uint32_t kPipeProgram = 0x2004077, kPipeVersion = 1;

inline void pipeDispatch(svc_req* request, SVCXPRT* transport) {
  if (request->rq_proc == 0) {
    svc_sendreply(transport, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
    return;
  }
  std::uint32_t value = 0;
  if (!svc_getargs(transport, reinterpret_cast<xdrproc_t>(xdr_u_int32_t), reinterpret_cast<char*>(&value))) {
    svcerr_decode(transport);
    return;
  }
  ++value;
  svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdr_u_int32_t), reinterpret_cast<char*>(&value));
}

// Whether a listening socket of the pipe exists (the library's pipe directory).
inline bool pipeListening(const std::string& name) {
  const char* dir = std::getenv("ZPR_RUNTIME_DIR");
  const std::string path = std::string(dir ? dir : "") + "/pipe." + std::to_string(::geteuid()) + "/" + name;
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, state, inode, found;
    fields >> num >> refs >> proto >> flags >> type >> state >> inode >> found;
    if (found == path && (std::stoul(flags, nullptr, 16) & 0x10000)) return true;
  }
  return false;
}

class PipeBoard {
 public:
  explicit PipeBoard(std::string name) : name_(std::move(name)) { start(); }
  ~PipeBoard() { kill(); }
  PipeBoard(const PipeBoard&) = delete;
  PipeBoard& operator=(const PipeBoard&) = delete;

  void start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(120);  // never outlives a stuck test
      SVCXPRT* transport = svcpipe_create(name_.c_str());
      if (!transport || !svc_register(transport, kPipeProgram, kPipeVersion, pipeDispatch, 0)) ::_exit(3);
      for (;;) svc_getreq(1);
    }
    // Up once its socket listens; a busy machine may take a while to run the child.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pipeListening(name_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // Its socket stays until the next server replaces it; wait until nobody listens.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pipeListening(name_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

}  // namespace vthim::test
