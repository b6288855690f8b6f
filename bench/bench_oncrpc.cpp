// Null calls per second: TCP clients made by VtOncRpc30 and by libtirpc directly against
// the same in-process server, and the named-pipe client, in one run.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "VtOncRpc/VtOncRpc.h"

namespace {

constexpr rpcprog_t kProgram = 0x20000078;
constexpr rpcvers_t kVersion = 1;

void nullDispatch(svc_req*, SVCXPRT* xprt) {
  svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
}

sockaddr_in tcpServer() {
  static sockaddr_in address = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd, 16);
    SVCXPRT* xprt = svctcp_create(fd, 0, 0);
    svc_register(xprt, kProgram, kVersion, nullDispatch, 0);
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    std::thread([] { svc_run(); }).detach();
    return at;
  }();
  return address;
}

void callNull(benchmark::State& state, CLIENT* client) {
  if (!client) {
    state.SkipWithError(clnt_spcreateerror("no client"));
    return;
  }
  auto xvoid = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
  for (auto _ : state) {
    if (clnt_call(client, 0, xvoid, nullptr, xvoid, nullptr, (timeval{5, 0})) != RPC_SUCCESS) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  clnt_destroy(client);
}

void BM_NullCall_Tcp_VtOncRpc30(benchmark::State& state) {
  sockaddr_in to = tcpServer();
  int sock = RPC_ANYSOCK;
  callNull(state, clnttcp_create(&to, kProgram, kVersion, &sock, 0, 0));
}

void BM_NullCall_Tcp_Libtirpc(benchmark::State& state) {
  using Create = CLIENT* (*)(sockaddr_in*, u_long, u_long, int*, u_int, u_int);
  auto create = reinterpret_cast<Create>(dlvsym(RTLD_DEFAULT, "clnttcp_create", "TIRPC_0.3.0"));
  sockaddr_in to = tcpServer();
  int sock = RPC_ANYSOCK;
  callNull(state, create ? create(&to, kProgram, kVersion, &sock, 0, 0) : nullptr);
}

void BM_NullCall_Pipe_VtOncRpc30(benchmark::State& state) {
  std::string name = "zpr-bench-" + std::to_string(::getpid());
  std::atomic<bool> done{false};
  std::thread server([&] {
    SVCXPRT* xprt = svcpipe_create(name.c_str());
    svc_register(xprt, kProgram, kVersion, nullDispatch, 0);
    while (!done) svc_getreq(1);
    svc_destroy(xprt);
  });
  auto xvoid = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
  CLIENT* client = nullptr;
  for (int i = 0; i < 200 && !client; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CLIENT* c = clntpipe_create(name.c_str(), kProgram, kVersion);
    if (clnt_call(c, 0, xvoid, nullptr, xvoid, nullptr, (timeval{5, 0})) == RPC_SUCCESS) client = c;
    else clnt_destroy(c);
  }
  if (client) {
    for (auto _ : state)
      if (clnt_call(client, 0, xvoid, nullptr, xvoid, nullptr, (timeval{5, 0})) != RPC_SUCCESS) {
        state.SkipWithError("call failed");
        break;
      }
    state.SetItemsProcessed(state.iterations());
  } else {
    state.SkipWithError("no pipe client");
  }
  done = true;
  if (client) clnt_destroy(client);  // the server's receive returns and sees done
  server.join();
}

BENCHMARK(BM_NullCall_Tcp_VtOncRpc30)->UseRealTime();
BENCHMARK(BM_NullCall_Tcp_Libtirpc)->UseRealTime();
BENCHMARK(BM_NullCall_Pipe_VtOncRpc30)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
