// The object layer across processes at its limits: long calls, big messages and a second
// client that must keep being served meanwhile.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "answer_times.hpp"
#include "com_bus_client.hpp"
#include "private_bus.hpp"
#include "test_objects.hpp"
#include "zpr/com/bus.hpp"

using namespace zpr::com;
using namespace zpr::com::testing;

namespace {

int runServerSwitch(const char* sw) { return zpr::com::testing::runServerSwitch(ZPR_COM_TEST_SERVER, sw); }

HRESULT call(IDispatch* d, const char* name, std::vector<Variant> args, Variant* result = nullptr) {
  std::u16string n = utf16FromUtf8(name);
  char16_t* names[] = {n.data()};
  DISPID id = 0;
  if (HRESULT h = d->GetIDsOfNames(IID_NULL, names, 1, 0, &id); FAILED(h)) return h;
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS p{reversed.data(), nullptr, std::uint32_t(reversed.size()), 0};
  Variant ignored;
  return d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, result ? result : &ignored, nullptr, nullptr);
}

class ComBusLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_EQ(runServerSwitch("-RegServer"), 0);
    registerTestInterfaces();
    enableBusActivation();
  }
  void TearDown() override {
    SetErrorInfo(0, nullptr);
    closeThreadBus();
    CoUninitialize();
    unsetenv("SYSTEMD_BUS_TIMEOUT");
    bus_.reset();
  }
  // The bus library reads its default call time-out when the connection opens.
  ComPtr<IDispatch> activate(const char* busDefaultTimeout = nullptr) {
    if (busDefaultTimeout) setenv("SYSTEMD_BUS_TIMEOUT", busDefaultTimeout, 1);
    CoInitialize(nullptr);
    ComPtr<IDispatch> calc;
    EXPECT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, calc.putVoid()), S_OK);
    return calc;
  }
  std::unique_ptr<PrivateBus> bus_;
};

}  // namespace

// Without a scope a call waits as long as its reply takes, past the bus library's default;
// with one it ends as a time-out, never as a peer that is gone.
TEST_F(ComBusLimits, ACallEndsByItsReplyOrByItsOwnScope) {
  auto calc = activate("1");
  ASSERT_TRUE(calc);
  struct Row {
    DWORD scopeMs;  // INFINITE: no scope
    std::int32_t holdMs;
    HRESULT want;
  } rows[] = {{INFINITE, 2500, S_OK}, {1500, 4000, RPC_E_TIMEOUT}};
  for (const auto& r : rows) {
    std::optional<CallTimeout> scope;
    if (r.scopeMs != INFINITE) scope.emplace(r.scopeMs);
    Variant seen;
    EXPECT_EQ(call(calc.get(), "Hold", {Variant::i4(r.holdMs)}, &seen), r.want) << r.holdMs;
    SetErrorInfo(0, nullptr);
  }
  // The server is still there for this client.
  Variant sum;
  EXPECT_EQ(call(calc.get(), "Add", {Variant::i4(1), Variant::i4(2)}, &sum), S_OK);
}

// A reply too big for one write goes out as fast as the socket takes it, while a second
// client (a connection of its own) keeps being answered; one above the bus limit becomes an
// error reply, a call above it is refused before it leaves, and both ends stay on the bus.
TEST_F(ComBusLimits, BigMessagesLeaveWhileAnotherClientIsServed) {
  auto calc = activate();
  ASSERT_TRUE(calc);
  // The second client: a connection of its own on another thread, calling all along.
  struct Watcher {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, failed{0};
    answertimes::AnswerTimes times;  // this thread's own until the join
    std::thread thread;
    Watcher() : thread([this] { run(); }) {}
    ~Watcher() {
      stop = true;
      thread.join();
      times.print("second client's Ping while big messages went");
    }
    void run() {
      CoInitialize(nullptr);
      {
        ComPtr<IDispatch> other;
        if (CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, other.putVoid()) != S_OK) {
          ++failed;
        } else {
          // A generous bound: a server that answers at all answers well within it.
          CallTimeout limit(20000);
          while (!stop) {
            const auto start = std::chrono::steady_clock::now();
            const HRESULT h = call(other.get(), "Ping", {});
            times.add(std::chrono::steady_clock::now() - start);
            if (h == S_OK) ++answered;
            else ++failed;
          }
        }
      }
      closeThreadBus();
      CoUninitialize();
    }
  } watcher;
  auto& answered = watcher.answered;
  const std::int32_t big = 20 << 20;
  Variant bytes;
  {
    CallTimeout limit(120000);
    const int before = answered;
    ASSERT_EQ(call(calc.get(), "Fill", {Variant::i4(big)}, &bytes), S_OK);
    ASSERT_EQ(bytes.vt, VT_ARRAY | VT_UI1);
    ASSERT_EQ(bytes.parray->rgsabound[0].cElements, std::uint32_t(big));
    const auto* p = static_cast<const std::uint8_t*>(bytes.parray->pvData);
    EXPECT_EQ(p[big - 1], std::uint8_t((big - 1) % 251));
    // Sent back as one call too; the watcher is answered in between.
    Variant same;
    ASSERT_EQ(call(calc.get(), "Echo", {bytes}, &same), S_OK);
    EXPECT_EQ(same.parray->rgsabound[0].cElements, std::uint32_t(big));
    EXPECT_TRUE(waitFor([&] { return answered > before + 3; }, std::chrono::seconds(60)));
  }
  struct Row {
    const char* member;
    bool bigArgument;
  } rows[] = {{"Fill", false}, {"Echo", true}};
  const std::int32_t tooBig = 40 << 20;
  for (const auto& r : rows) {
    Variant arg = Variant::i4(tooBig);
    if (r.bigArgument) arg = Variant::bytes(std::vector<std::uint8_t>(std::size_t(tooBig), 7));
    EXPECT_EQ(call(calc.get(), r.member, {arg}), E_OUTOFMEMORY) << r.member;
    const std::string text = utf8FromUtf16(takeErrorDetails(0).description);
    EXPECT_NE(text.find("exceeds the bus message limit"), std::string::npos) << r.member << ": " << text;
    Variant sum;
    EXPECT_EQ(call(calc.get(), "Add", {Variant::i4(1), Variant::i4(2)}, &sum), S_OK) << r.member;
  }
  const int before = answered;
  EXPECT_TRUE(waitFor([&] { return answered > before; }, std::chrono::seconds(60)));
  EXPECT_EQ(watcher.failed, 0);
}

// A callee that fails after setting its out-parameters: what it handed out is let go, not
// kept alive in the server for ever.
TEST_F(ComBusLimits, AFailingCallLeavesNothingItHandedOutAlive) {
  auto calc = activate();
  ASSERT_TRUE(calc);
  Variant before;
  ASSERT_EQ(call(calc.get(), "Live", {}, &before), S_OK);
  for (std::int32_t i = 0; i < 3; ++i) {
    Variant child;
    EXPECT_EQ(call(calc.get(), "Orphan", {Variant::i4(i)}, &child), E_FAIL);
    EXPECT_EQ(child.vt, VT_EMPTY);
    SetErrorInfo(0, nullptr);
  }
  Variant after;
  ASSERT_EQ(call(calc.get(), "Live", {}, &after), S_OK);
  EXPECT_EQ(after.lVal, before.lVal);
}

// Calls that wait together are served one per wake of the serving thread, so that its own
// work between waits (a server's polling pass) is not held up by a burst of calls.
TEST_F(ComBusLimits, EachWakeServesAtMostOneCall) {
  CoInitialize(nullptr);
  auto served = makeObject<Calc>(3);
  const std::string name = "org.zephrun.Test.Served" + std::to_string(getpid());
  ASSERT_EQ(publishObject(name, served->identity()), S_OK);
  constexpr int kCalls = 5;
  std::atomic<bool> ready{false}, go{false}, sent{false};
  std::atomic<int> answered{0};
  std::thread caller([&] {
    CoInitialize(nullptr);
    {
      ComPtr<IDispatch> remote;
      if (lookupPublishedObject(name, remote.put()) == S_OK) {
        std::u16string ping = u"Ping";
        char16_t* names[] = {ping.data()};
        DISPID id = 0;
        remote->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
        ready = true;
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kCalls; ++i)
          invokeWithoutWaiting(remote.get(), id, {}, 60000, [&](HRESULT h, const VARIANT&) {
            if (SUCCEEDED(h)) ++answered;
          });
      }
      sent = true;
      waitFor([&] { return answered == kCalls; }, std::chrono::seconds(60));
    }
    closeThreadBus();
    CoUninitialize();
  });
  // The caller finds the object (this thread answers that), then all its calls are on their
  // way before this thread serves any.
  const bool found = waitFor([&] { return ready || sent; }, std::chrono::seconds(60));
  go = true;
  while (!sent) std::this_thread::yield();
  std::size_t before = served->calls().size();
  int maxPerWake = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < kCalls && std::chrono::steady_clock::now() < end) {
    MsgWaitForMultipleObjects(0, nullptr, 20);
    const std::size_t now = served->calls().size();
    maxPerWake = std::max(maxPerWake, int(now - before));
    before = now;
  }
  caller.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(served->calls().size(), std::size_t(kCalls));
  EXPECT_EQ(maxPerWake, 1);
  withdrawObject(name);
}
