// Null calls per second: TCP clients made by VtOncRpc30 and by libtirpc directly against
// the same in-process server, and the named-pipe client, in one run. The two TCP clients
// also alternate batch by batch in one benchmark, so that a busy machine slows both alike,
// and it prints the ratio.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "VtOncRpc/VtOncRpc.h"

namespace {

// Every row calls procedure 0 with no argument and no result, so the figures show the cost of
// transport and dispatch alone. The TCP rows share one loopback server, started on first use and
// left running until the process ends. The pipe row runs its own server thread and stops it
// through a flag.
constexpr rpcprog_t kProgram = 0x20000078;
constexpr rpcvers_t kVersion = 1;

// Answers any procedure number with an empty result, without looking at the request.
void nullDispatch(svc_req*, SVCXPRT* xprt) {
  svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
}

// The static initialiser runs once, so later callers get the same address. The port is left at 0
// for the kernel to choose at bind, and getsockname then writes the real one into at.
sockaddr_in tcpServer() {
  static sockaddr_in address = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd, 16);
    SVCXPRT* xprt = svctcp_create(fd, 0, 0);
    // Protocol 0 keeps the service out of the port mapper; clients use the port from the returned
    // address instead. Registration comes before svc_run starts, so the first call finds its
    // dispatcher.
    svc_register(xprt, kProgram, kVersion, nullDispatch, 0);
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    std::thread([] { svc_run(); }).detach();
    return at;
  }();
  return address;
}

// Takes over the client and destroys it at the end, also after a failed call.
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

CLIENT* tirpcClient(sockaddr_in to) {
  using Create = CLIENT* (*)(sockaddr_in*, u_long, u_long, int*, u_int, u_int);
  // The version tag selects libtirpc's clnttcp_create, as the plain name is used here for the
  // VtOncRpc30 one. If the lookup fails, the result is a null client, which the callers report.
  auto create = reinterpret_cast<Create>(dlvsym(RTLD_DEFAULT, "clnttcp_create", "TIRPC_0.3.0"));
  int sock = RPC_ANYSOCK;
  return create ? create(&to, kProgram, kVersion, &sock, 0, 0) : nullptr;
}

void BM_NullCall_Tcp_VtOncRpc30(benchmark::State& state) {
  sockaddr_in to = tcpServer();
  // RPC_ANYSOCK makes the library open and connect a socket of its own.
  int sock = RPC_ANYSOCK;
  callNull(state, clnttcp_create(&to, kProgram, kVersion, &sock, 0, 0));
}

void BM_NullCall_Tcp_Libtirpc(benchmark::State& state) { callNull(state, tirpcClient(tcpServer())); }

// Microseconds for count null calls; negative when one failed.
double nullCalls(CLIENT* client, int count) {
  auto xvoid = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i)
    if (clnt_call(client, 0, xvoid, nullptr, xvoid, nullptr, (timeval{5, 0})) != RPC_SUCCESS) return -1;
  // Elapsed time on a steady clock is never below zero, so -1 cannot be mistaken for a
  // measurement.
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void BM_NullCall_Tcp_VtOncRpc30_vs_Libtirpc(benchmark::State& state) {
  sockaddr_in to = tcpServer();
  int sock = RPC_ANYSOCK;
  CLIENT* ours = clnttcp_create(&to, kProgram, kVersion, &sock, 0, 0);
  CLIENT* theirs = tirpcClient(to);
  if (!ours || !theirs) {
    state.SkipWithError("no client");
  } else {
    constexpr int kBatch = 64;
    double ours_us = 0, theirs_us = 0, calls = 0;
    bool ours_first = true;
    for (auto _ : state) {
      double a, b;
      // The client that goes first changes every round, so any advantage of the position is shared
      // evenly.
      if (ours_first) {
        a = nullCalls(ours, kBatch);
        b = nullCalls(theirs, kBatch);
      } else {
        b = nullCalls(theirs, kBatch);
        a = nullCalls(ours, kBatch);
      }
      // A round with a failed batch is dropped whole, before either sum is touched, so both sums
      // cover the same number of calls.
      if (a < 0 || b < 0) {
        state.SkipWithError("call failed");
        break;
      }
      ours_first = !ours_first;
      ours_us += a;
      theirs_us += b;
      calls += kBatch;
    }
    if (calls > 0) {
      state.counters["vtoncrpc_us_per_call"] = ours_us / calls;
      state.counters["libtirpc_us_per_call"] = theirs_us / calls;
      // Above 1 means VtOncRpc30 is faster: 50 us for libtirpc against 40 us gives 1.25.
      state.counters["vtoncrpc_vs_libtirpc"] = theirs_us / ours_us;
    }
  }
  if (ours) clnt_destroy(ours);
  if (theirs) clnt_destroy(theirs);
}

void BM_NullCall_Pipe_VtOncRpc30(benchmark::State& state) {
  // The process id keeps the pipe names of concurrent runs apart.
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
  // The server thread may not have created its pipe yet, so up to 200 attempts are made, 5 ms
  // apart. A client is kept only once a null call through it has succeeded.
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
  // Set before the client is destroyed; in the other order the server could wake, still read false
  // and go into another receive.
  done = true;
  if (client) clnt_destroy(client);  // the server's receive returns and sees done
  // The thread uses name and done by reference, so it must end before they go out of scope.
  server.join();
}

// Rates are taken from wall time, because a client waiting for its reply uses little CPU time.
BENCHMARK(BM_NullCall_Tcp_VtOncRpc30)->UseRealTime();
BENCHMARK(BM_NullCall_Tcp_Libtirpc)->UseRealTime();
BENCHMARK(BM_NullCall_Tcp_VtOncRpc30_vs_Libtirpc)->UseRealTime();
BENCHMARK(BM_NullCall_Pipe_VtOncRpc30)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
