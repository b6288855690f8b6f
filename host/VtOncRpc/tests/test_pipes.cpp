// Named-pipe transport: a peer process serving the test program over a pipe, and
// in-process servers for what the server end does with odd clients.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "Harness.h"
#include "TestProgram.h"

using namespace vtrpc::test;

namespace {

// Runs the pipe client and server against each other and checks statuses, answers and timing. The
// PipePeer tests talk to a separate process started anew for each test; the PipeServer tests
// create the transport in this process, on a helper thread, because creation blocks until a client
// connects. Names made here end in the process id, so parallel runs do not meet on one socket, and
// a server and its client must pass the same word to get the same name. The in-process tests share
// the library's registrations and one dispatch counter, so they unregister the program and compare
// the counter with an earlier reading.
std::string uniqueName(const char* what) { return std::string("vtrpc-") + what + "-" + std::to_string(::getpid()); }

// Sends text and copies the reply into answer before the decoded string is released. When the call
// fails before decoding, out stays null, answer becomes empty and there is nothing to free.
enum clnt_stat echo(CLIENT* client, const char* text, std::string& answer, timeval timeout = {5, 0}) {
  char* in = const_cast<char*>(text);
  char* out = nullptr;
  enum clnt_stat status = clnt_call(client, kEcho, xp(xdrString), reinterpret_cast<char*>(&in), xp(xdrString),
                                    reinterpret_cast<char*>(&out), timeout);
  answer = out ? out : "";
  if (out) clnt_freeres(client, xp(xdrString), reinterpret_cast<char*>(&out));
  return status;
}

// The returned number is dropped; callers look at the status and at how long the call took.
enum clnt_stat slow(CLIENT* client, uint32_t ms, timeval timeout) {
  uint32_t back = 0;
  return clnt_call(client, kSlow, xp(xdrU32), reinterpret_cast<char*>(&ms), xp(xdrU32), reinterpret_cast<char*>(&back),
                   timeout);
}

// The length is read before the blob is released. It is 0 when nothing was decoded, since the blob
// starts out empty.
enum clnt_stat big(CLIENT* client, uint32_t n, u_int& length) {
  Blob blob{0, nullptr};
  enum clnt_stat status = clnt_call(client, kBig, xp(xdrU32), reinterpret_cast<char*>(&n), xp(xdrBlob),
                                    reinterpret_cast<char*>(&blob), (timeval{5, 0}));
  length = blob.length;
  if (blob.bytes) clnt_freeres(client, xp(xdrBlob), reinterpret_cast<char*>(&blob));
  return status;
}

// Each test gets its own peer, because a pipe instance serves one client and a used one could not
// be opened again.
class PipePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = uniqueName("peer");
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{"pipe", name_, "20000"});
    ASSERT_TRUE(peer_->ready());
  }
  std::string name_;
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(PipePeer, LivesInADirectoryClosedToOthers) {
  struct stat st {};
  std::string path = pipeSocketPath(name_);
  // Cutting the socket path at its last slash gives the directory that holds it.
  ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
  // The mask drops the file type and leaves the permission bits: full access for the owner, none
  // for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(PipePeer, RoundTripsRepliesAndTheirLimits) {
  std::string upper = name_;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  CLIENT* client = clntpipe_create(upper.c_str(), kProgram, kVersion);  // names ignore case
  ASSERT_NE(client, nullptr);
  std::string answer;
  EXPECT_EQ(echo(client, "hello over the pipe", answer), RPC_SUCCESS);
  EXPECT_EQ(answer, "hello over the pipe");
  // An unknown procedure is answered with an error and does not end the connection; the calls
  // below use the same client.
  EXPECT_EQ(clnt_call(client, 99, xp(xdr_void), nullptr, xp(xdr_void), nullptr, (timeval{5, 0})), RPC_PROCUNAVAIL);

  u_int length = 0;
  EXPECT_EQ(big(client, 8000, length), RPC_SUCCESS);
  EXPECT_EQ(length, 8000u);
  EXPECT_EQ(big(client, 9000, length), RPC_CANTSEND) << "a reply longer than the 8800-byte buffer";
  rpc_err error{};
  clnt_geterr(client, &error);
  EXPECT_EQ(error.re_status, RPC_CANTSEND);

  timeval t{};
  EXPECT_FALSE(clnt_control(client, CLGET_SERVER_ADDR, reinterpret_cast<char*>(&t)));
  EXPECT_FALSE(clnt_control(client, CLSET_RETRY_TIMEOUT, reinterpret_cast<char*>(&t)));
  // A time with a fraction, 3.25 seconds, shows that both fields are kept.
  t = {3, 250000};
  EXPECT_TRUE(clnt_control(client, CLSET_TIMEOUT, reinterpret_cast<char*>(&t)));
  timeval back{};
  EXPECT_TRUE(clnt_control(client, CLGET_TIMEOUT, reinterpret_cast<char*>(&back)));
  EXPECT_EQ(back.tv_sec, 3);
  EXPECT_EQ(back.tv_usec, 250000);
  EXPECT_EQ(echo(client, "still there", answer), RPC_SUCCESS);
  clnt_destroy(client);
}

TEST_F(PipePeer, ALargerReceiveBufferTakesALargerReply) {
  // 100 bytes to send and 19999 to receive: the 12000-byte reply is over the default buffer's 8800
  // but fits here, while 200 characters cannot even be encoded.
  CLIENT* roomy = clntpipe_bufcreate(name_.c_str(), kProgram, kVersion, 100, 19999);
  ASSERT_NE(roomy, nullptr);
  u_int length = 0;
  EXPECT_EQ(big(roomy, 12000, length), RPC_SUCCESS);
  EXPECT_EQ(length, 12000u);
  std::string answer;
  EXPECT_EQ(echo(roomy, std::string(200, 'e').c_str(), answer), RPC_CANTENCODEARGS) << "send buffer of 100";
  clnt_destroy(roomy);

  ::testing::internal::CaptureStdout();
  CLIENT* second = clntpipe_create(name_.c_str(), kProgram, kVersion);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Could not open pipe") << "the instance has its one client";
  // A pipe that cannot be opened does not give a null client. Creation prints the text and returns
  // a handle whose calls fail with RPC_CANTSEND, and that handle still has to be destroyed.
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(echo(second, "x", answer), RPC_CANTSEND);
  clnt_destroy(second);
}

TEST_F(PipePeer, ALateReplyIsDroppedInsteadOfAnsweringTheNextCall) {
  CLIENT* client = clntpipe_create(name_.c_str(), kProgram, kVersion);
  ASSERT_NE(client, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(slow(client, 300, timeval{0, 0}), RPC_TIMEDOUT) << "time-out zero only sends";
  EXPECT_LT(secondsSince(start), 0.2);
  std::string answer;
  // The reply to the slow call is still to come, so this call has to pass over it and wait for its
  // own; five seconds leave room for the 300 ms.
  EXPECT_EQ(echo(client, "mine", answer), RPC_SUCCESS);
  EXPECT_EQ(answer, "mine");

  // A reply slower than the time-out: the wait is bounded, the late reply dropped.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(slow(client, 400, timeval{0, 100000}), RPC_TIMEDOUT);
  double waited = secondsSince(start);
  EXPECT_GE(waited, 0.09);
  // Below the 400 ms the reply needs, so it was the time-out of 100 ms that ended the wait.
  EXPECT_LT(waited, 0.35);
  EXPECT_EQ(echo(client, "after the late one", answer), RPC_SUCCESS);
  EXPECT_EQ(answer, "after the late one");
  clnt_destroy(client);
}

TEST(PipeClient, WithoutAServerItSaysSoAndCannotSend) {
  ::testing::internal::CaptureStdout();
  CLIENT* client = clntpipe_create(uniqueName("nobody").c_str(), kProgram, kVersion);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Could not open pipe");
  ASSERT_NE(client, nullptr);
  std::string answer;
  EXPECT_EQ(echo(client, "anyone?", answer), RPC_CANTSEND);
  clnt_destroy(client);

  // The prefix has 9 characters, which makes 259 in all.
  std::string tooLong(250, 'n');  // "\\.\pipe\" and 250 characters exceed 255
  ::testing::internal::CaptureStdout();
  client = clntpipe_create(tooLong.c_str(), kProgram, kVersion);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a name too long is no pipe, quietly";
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(echo(client, "x", answer), RPC_CANTSEND);
  clnt_destroy(client);
  // The server side refuses such a name with null, before it would wait for a client.
  EXPECT_EQ(svcpipe_create(tooLong.c_str()), nullptr);
}

// Atomic, because svc_getreq and with it the dispatch may run on a thread other than the test's.
std::atomic<int> dispatched{0};
void countingDispatch(svc_req* request, SVCXPRT* xprt) {
  ++dispatched;
  dispatch(request, xprt);
}

// A server transport made on a thread (creation waits for the client).
struct ServerInThread {
  // Returns once the socket listens, so a client can connect right after. The wait ends after 500
  // rounds of 5 ms, about 2.5 seconds, without reporting failure; the client's connect fails then.
  explicit ServerInThread(const std::string& name) : path(pipeSocketPath(name)) {
    worker = std::thread([this, name] { xprt = svcpipe_create(name.c_str()); });
    for (int i = 0; i < 500 && !pipeListening(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Call it once, and only after a client has connected: before that the join blocks, and a second
  // join throws. Until the join xprt may still be written by the worker, and destroying the object
  // with the thread unjoined would end the program.
  SVCXPRT* connected() {
    worker.join();
    return xprt;
  }
  std::string path;
  std::thread worker;
  SVCXPRT* xprt = nullptr;
};

// Connects without the RPC client, so a test can send bytes no client would produce. The
// SOCK_SEQPACKET type keeps message boundaries, and what is sent in one piece arrives as one
// message.
int rawClient(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(PipeServer, ShortRequestsAndAGoneClientDispatchNothing) {
  ServerInThread server(uniqueName("short"));
  int fd = rawClient(server.path);
  ASSERT_GE(fd, 0);
  SVCXPRT* xprt = server.connected();
  ASSERT_NE(xprt, nullptr);
  EXPECT_EQ(xprt->xp_fd, 0);
  EXPECT_EQ(xprt->xp_port, 0);
  ASSERT_TRUE(svc_register(xprt, kProgram, kVersion, countingDispatch, 0));
  ASSERT_EQ(::send(fd, "fifteen bytes..", 15, 0), 15);
  int before = dispatched;
  // The argument is a bit mask of sockets; bit 0 stands for socket number 0, the xp_fd of the pipe
  // transport.
  svc_getreq(1);
  EXPECT_EQ(dispatched, before) << "fewer than 16 bytes";
  ::close(fd);
  auto start = std::chrono::steady_clock::now();
  svc_getreq(1);
  EXPECT_EQ(dispatched, before);
  EXPECT_LT(secondsSince(start), 0.5) << "returns at once after the client went";
  svc_unregister(kProgram, kVersion);
  svc_destroy(xprt);
}

// The read-set wait cannot take the pipe transport: svc_run says so and returns instead
// of waiting on socket number 0, which here is standard input. Run in a child, so that a
// wait that never ends cannot hold the test.
TEST(PipeServer, SvcRunRefusesThePipeTransport) {
  ServerInThread server(uniqueName("run"));
  // This client is never called; its connection lets svcpipe_create return.
  CLIENT* client = clntpipe_create(uniqueName("run").c_str(), kProgram, kVersion);
  SVCXPRT* xprt = server.connected();
  ASSERT_NE(xprt, nullptr);
  ASSERT_TRUE(svc_register(xprt, kProgram, kVersion, countingDispatch, 0));
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(input[0], 0);  // a standard input that turns readable
    ReportCapture reports;
    svc_run();
    bool said = false;
    for (const auto& m : reports.messages()) said = said || m.find("svc_run: - select failed") != std::string::npos;
    ::_exit(said ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  // The pipe buffers the byte, so it does not matter whether the child has reached svc_run yet.
  ASSERT_EQ(::write(input[1], "x", 1), 1);
  int status = -1;
  // Polls for up to 20 seconds, 2000 rounds of 10 ms.
  for (int i = 0; i < 2000 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Zero means the child is still running. If the loop has already collected it, this call returns
  // -1 instead, and status keeps the value from the loop for the check below.
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ADD_FAILURE() << "svc_run went on waiting";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::close(input[0]);
  ::close(input[1]);
  clnt_destroy(client);
  svc_unregister(kProgram, kVersion);
  svc_destroy(xprt);
}

TEST(PipeServer, ANewerTransportCutsOffTheOlderOne) {
  ServerInThread first(uniqueName("first"));
  CLIENT* old = clntpipe_create(uniqueName("first").c_str(), kProgram, kVersion);
  SVCXPRT* a = first.connected();
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(svc_register(a, kProgram, kVersion, countingDispatch, 0));

  ServerInThread second(uniqueName("second"));
  CLIENT* current = clntpipe_create(uniqueName("second").c_str(), kProgram, kVersion);
  // This transport is not registered itself: the dispatcher was registered for the program and
  // version, and that also serves requests arriving here.
  SVCXPRT* b = second.connected();
  ASSERT_NE(b, nullptr);

  std::string answer;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(echo(old, "lost?", answer, {5, 0}), RPC_CANTSEND) << "the older client is told, not left waiting";
  EXPECT_LT(secondsSince(start), 1.0);

  // echo blocks until its reply comes, so the request has to be served on another thread.
  std::thread serve([] { svc_getreq(1); });
  EXPECT_EQ(echo(current, "served by the newer one", answer), RPC_SUCCESS);
  serve.join();
  EXPECT_EQ(answer, "served by the newer one");

  svc_destroy(a);  // the older handle still answers destruction
  clnt_destroy(old);
  clnt_destroy(current);
  svc_unregister(kProgram, kVersion);
  svc_destroy(b);
}

}  // namespace
