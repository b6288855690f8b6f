// The server's event fan-out against clients in processes of their own: three clients each
// connect a sink; one is killed, or stopped so that it never answers. This process serves
// the event source on a private bus, as the manager server does.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "EventFanOut.hpp"
#include "answer_times.hpp"
#include "private_bus.hpp"
#include "test_objects.hpp"

using namespace zpr::com;
using namespace zpr::com::testing;
using zpr::manager::fireToSinks;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kProgId = "Zpr.FanOutSource.1";

// A client: activates the source, connects a sink that answers OnTick with n + 100 and
// serves it until killed.
struct Client {
  pid_t pid = -1;
  explicit Client(int& readyFd) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      execl(ZPR_COM_TEST_CLIENT, ZPR_COM_TEST_CLIENT, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    readyFd = out[0];
  }
  void kill(int signal) const { ::kill(pid, signal); }
  void reap() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Client() { reap(); }
};

// Serves this thread until the client says "ready" (its sink is then connected).
bool waitReady(int fd) {
  std::string seen;
  while (seen.find("ready") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 0) MsgWaitForMultipleObjects(0, nullptr, 20);
    char buf[16];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, std::size_t(n));
  }
  close(fd);
  return true;
}

struct Outcome {
  HRESULT hr = E_FAIL;
  std::int32_t answer = 0;
};

class FanOutAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<PrivateBus>();
    CoInitialize(nullptr);
    registerTestInterfaces();
    enableBusActivation();
    // The clients find this process as the class's local server.
    ASSERT_EQ(registerLocalServer({CLSID_Calc, kProgId, "fan-out source", "/bin/false", "", "Apartment"}), S_OK);
    source_ = makeObject<Calc>(1);
    auto factory = makeObject<SingletonFactory>([this] { return ComPtr<IUnknown>(source_->identity()); });
    ASSERT_EQ(CoRegisterClassObject(CLSID_Calc, factory->identity(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
    server_ = std::make_unique<LocalServer>(kProgId);
    ASSERT_TRUE(server_->start());
    for (auto& c : clients_) {
      int fd = -1;
      c = std::make_unique<Client>(fd);
      ASSERT_GT(c->pid, 0);
      ASSERT_TRUE(waitReady(fd));
    }
    ASSERT_EQ(source_->events().sinkCount(), 3u);
  }
  void TearDown() override {
    for (auto& c : clients_)
      if (c) c->reap();
    if (source_) source_->events().unadviseAll();
    server_.reset();
    CoRevokeClassObject(cookie_);
    source_.reset();
    closeThreadBus();
    CoUninitialize();
    bus_.reset();
  }
  // One event to every sink: each sink's outcome by its cookie (1, 2, 3 in connection order).
  // Outcomes come as the sinks answer; this thread is served until all have.
  std::map<DWORD, Outcome> fire(std::int32_t n) {
    auto seen = std::make_shared<std::map<DWORD, Outcome>>();
    const std::size_t sinks = source_->events().sinkCount();
    fireToSinks(source_->events(), 1, {Variant::i4(n), Variant::str("tick")}, zpr::manager::kSinkCallTimeoutMs,
                [seen](DWORD cookie, HRESULT hr, const VARIANT& result) {
                  Variant answer;
                  if (SUCCEEDED(hr)) VariantChangeType(&answer, &result, 0, VT_I4);
                  (*seen)[cookie] = {hr, answer.vt == VT_I4 ? answer.lVal : 0};
                });
    EXPECT_TRUE(modalWait([&] { return seen->size() >= sinks; }, 120000));
    return *seen;
  }

  std::unique_ptr<PrivateBus> bus_;
  ComPtr<Calc> source_;
  std::unique_ptr<LocalServer> server_;
  DWORD cookie_ = 0;
  std::unique_ptr<Client> clients_[3];
};

}  // namespace

TEST_F(FanOutAcrossProcesses, AKilledClientsSinkIsRemovedAndTheOthersAreStillCalled) {
  clients_[1]->reap();
  auto seen = fire(5);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].hr, S_OK);
  EXPECT_EQ(seen[1].answer, 105);
  EXPECT_EQ(seen[2].hr, RPC_E_SERVER_UNAVAILABLE);
  EXPECT_EQ(seen[3].hr, S_OK);
  EXPECT_EQ(seen[3].answer, 105);
  EXPECT_EQ(source_->events().sinkCount(), 2u);
  seen = fire(6);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].answer, 106);
  EXPECT_EQ(seen[3].answer, 106);
}

TEST_F(FanOutAcrossProcesses, ASinkThatDoesNotAnswerFailsAtTheTimeOutAndStays) {
  clients_[1]->kill(SIGSTOP);
  const auto start = Clock::now();
  auto seen = fire(5);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(zpr::manager::kSinkCallTimeoutMs));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].answer, 105);
  EXPECT_EQ(seen[2].hr, RPC_E_TIMEOUT);
  EXPECT_EQ(seen[3].answer, 105);
  // It is slow, not gone: it stays connected, and once it runs again its late answer to the
  // first event is not taken for the answer to the next.
  EXPECT_EQ(source_->events().sinkCount(), 3u);
  clients_[1]->kill(SIGCONT);
  seen = fire(7);
  ASSERT_EQ(seen.size(), 3u);
  for (DWORD cookie : {1u, 2u, 3u}) {
    EXPECT_EQ(seen[cookie].hr, S_OK) << cookie;
    EXPECT_EQ(seen[cookie].answer, 107) << cookie;
  }
}

// A stopped client holds neither the firing thread nor the others' events: they arrive in
// order while its own wait, and once its backlog passes the bound it counts as gone.
TEST_F(FanOutAcrossProcesses, AStoppedClientHoldsNeitherTheSourceNorTheOthers) {
  using zpr::manager::kMaxSinkBacklog;
  clients_[1]->kill(SIGSTOP);
  auto answers = std::make_shared<std::map<DWORD, std::vector<std::int32_t>>>();
  auto failures = std::make_shared<std::map<DWORD, std::vector<HRESULT>>>();
  // A live client's answer time for one event: from when its line could send it (the event
  // fired, its answer to the one before came) to its answer.
  auto times = std::make_shared<answertimes::AnswerTimes>();
  auto lastAnswer = std::make_shared<std::map<DWORD, Clock::time_point>>();
  auto fireMany = [&](std::int32_t from, std::int32_t count) {
    for (std::int32_t n = from; n < from + count; ++n)
      fireToSinks(source_->events(), 1, {Variant::i4(n), Variant::str("tick")}, zpr::manager::kSinkCallTimeoutMs,
                  [answers, failures, times, lastAnswer, fired = Clock::now()](DWORD cookie, HRESULT hr,
                                                                               const VARIANT& result) {
                    Variant answer;
                    if (SUCCEEDED(hr) && SUCCEEDED(VariantChangeType(&answer, &result, 0, VT_I4))) {
                      const auto now = Clock::now();
                      auto& last = (*lastAnswer)[cookie];
                      times->add(now - std::max(fired, last));
                      last = now;
                      (*answers)[cookie].push_back(answer.lVal);
                    } else {
                      (*failures)[cookie].push_back(hr);
                    }
                  });
  };
  auto inOrder = [&](DWORD cookie, std::int32_t count) {
    std::vector<std::int32_t> want;
    for (std::int32_t n = 0; n < count; ++n) want.push_back(n + 100);
    return (*answers)[cookie] == want;
  };
  // Six events leave at once, where each used to wait out the stopped sink's time-out.
  const auto start = Clock::now();
  fireMany(0, 6);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(zpr::manager::kSinkCallTimeoutMs));
  ASSERT_TRUE(modalWait([&] { return (*answers)[1].size() == 6 && (*answers)[3].size() == 6; }, 120000));
  EXPECT_TRUE(inOrder(1, 6));
  EXPECT_TRUE(inOrder(3, 6));
  EXPECT_TRUE((*answers)[2].empty());
  EXPECT_EQ(source_->events().sinkCount(), 3u);

  // Its line outgrows the bound: it is dropped as gone, the others get everything in order.
  const auto total = std::int32_t(6 + kMaxSinkBacklog);
  fireMany(6, std::int32_t(kMaxSinkBacklog));
  ASSERT_TRUE(modalWait([&] { return (*answers)[1].size() == std::size_t(total) &&
                                     (*answers)[3].size() == std::size_t(total); },
                        120000));
  times->print("live clients' answers to events while one was stopped");
  EXPECT_TRUE(inOrder(1, total));
  EXPECT_TRUE(inOrder(3, total));
  EXPECT_EQ(source_->events().sinkCount(), 2u);
  const auto& stopped = (*failures)[2];
  EXPECT_NE(std::find(stopped.begin(), stopped.end(), RPC_E_SERVER_UNAVAILABLE), stopped.end());
  EXPECT_TRUE((*failures)[1].empty());
  EXPECT_TRUE((*failures)[3].empty());
}
