// The object layer across processes on a private bus: a test server started by the bus,
// clients in this process and in a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "com_bus_client.hpp"
#include "private_bus.hpp"
#include "test_objects.hpp"
#include "zpr/com/bus.hpp"

using namespace zpr::com;
using namespace zpr::com::testing;
using Clock = std::chrono::steady_clock;

namespace {

int runServerSwitch(const char* sw) { return zpr::com::testing::runServerSwitch(ZPR_COM_TEST_SERVER, sw); }

int count(const std::string& text, const std::string& word) {
  int n = 0;
  for (std::size_t at = 0; (at = text.find(word + " ", at)) != std::string::npos; at += word.size()) ++n;
  return n;
}

// Calls by name, as a late-bound client does.
HRESULT call(IDispatch* d, const char* name, std::vector<Variant> args, Variant* result = nullptr,
             EXCEPINFO* excep = nullptr, std::uint16_t flags = DISPATCH_METHOD) {
  std::u16string n = utf16FromUtf8(name);
  char16_t* names[] = {n.data()};
  DISPID id = 0;
  if (HRESULT h = d->GetIDsOfNames(IID_NULL, names, 1, 0, &id); FAILED(h)) {
    ADD_FAILURE() << "no member " << name << ": " << utf8FromUtf16(takeErrorDetails(h).description);
    return h;
  }
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS p{reversed.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr, std::uint32_t(reversed.size()),
               flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
  Variant ignored;
  return d->Invoke(id, IID_NULL, 0, flags, &p, result ? result : &ignored, excep, nullptr);
}

ComPtr<IDispatch> activate() {
  ComPtr<IDispatch> calc;
  EXPECT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, calc.putVoid()), S_OK);
  return calc;
}

class ComBus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_EQ(runServerSwitch("-RegServer"), 0);
    registerTestInterfaces();
    enableBusActivation();
    CoInitialize(nullptr);
    SetErrorInfo(0, nullptr);  // error objects are objects too
    live_ = liveObjects();
  }
  void TearDown() override {
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(liveObjects(), live_) << "client objects left alive";
    closeThreadBus();
    CoUninitialize();
    bus_.reset();
  }
  std::unique_ptr<PrivateBus> bus_;
  long live_ = 0;
};

}  // namespace

TEST_F(ComBus, ValuesRoundTripExactly) {
  auto calc = activate();
  ASSERT_TRUE(calc);
  Variant r;
  ASSERT_EQ(call(calc.get(), "Add", {Variant::i4(3), Variant::i4(4)}, &r), S_OK);
  EXPECT_TRUE(variantsEqual(r, Variant::i4(3004)));

  SAFEARRAY* ints = SafeArrayCreateVector(VT_I4, 0, 3);
  for (std::int32_t i = 0; i < 3; ++i) {
    std::int32_t v = -i * 100000;
    SafeArrayPutElement(ints, &i, &v);
  }
  SAFEARRAY* mixed = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  {
    std::int32_t i = 0;
    Variant a = Variant::str("nested \xF0\x9F\x98\x80"), b = Variant::bytes({9, 8});
    SafeArrayPutElement(mixed, &i, &a);
    i = 1;
    SafeArrayPutElement(mixed, &i, &b);
  }
  Variant child;
  ASSERT_EQ(call(calc.get(), "Child", {Variant::i4(7)}, &child), S_OK);
  ASSERT_EQ(child.vt, VT_DISPATCH);
  Variant ui1, ui4;
  ui1.vt = VT_UI1;
  ui1.bVal = 250;
  ui4.vt = VT_UI4;
  ui4.ulVal = 0xFFFFFFF0u;
  const Variant table[] = {Variant(),
                           Variant::null(),
                           Variant::i4(-5),
                           Variant::i8(-(std::int64_t{1} << 50)),
                           Variant::r8(-1.0 / 3.0),
                           Variant::boolean(true),
                           Variant::boolean(false),
                           Variant::str(""),
                           Variant::str("Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\nzwei"),
                           Variant::error(hr(0x80040005)),
                           ui1,
                           ui4,
                           Variant::bytes({}),
                           Variant::array(ints, VT_I4),
                           Variant::array(mixed, VT_VARIANT),
                           child};
  for (const auto& v : table) {
    Variant back;
    ASSERT_EQ(call(calc.get(), "Echo", {v}, &back), S_OK) << "vt " << v.vt;
    EXPECT_TRUE(variantsEqual(back, v)) << "vt " << v.vt << " came back as " << back.vt;
  }

  std::vector<std::uint8_t> mib(1 << 20);
  for (std::size_t i = 0; i < mib.size(); ++i) mib[i] = std::uint8_t(i ^ (i >> 9));
  Variant reversed;
  ASSERT_EQ(call(calc.get(), "Reverse", {Variant::bytes(mib)}, &reversed), S_OK);
  ASSERT_EQ(reversed.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(bytesOf(reversed.parray), std::vector<std::uint8_t>(mib.rbegin(), mib.rend()));

  ASSERT_EQ(call(calc.get(), "Name", {Variant::str("renamed")}, nullptr, nullptr, DISPATCH_PROPERTYPUT), S_OK);
  Variant name;
  ASSERT_EQ(call(calc.get(), "Name", {}, &name, nullptr, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_TRUE(variantsEqual(name, Variant::str("renamed")));

  // An object the server cut off answers with a clear code, not a hang or a crash.
  Variant tag;
  ASSERT_EQ(call(child.pdispVal, "Tag", {}, &tag), S_OK);
  EXPECT_TRUE(variantsEqual(tag, Variant::i4(7)));
  ASSERT_EQ(call(calc.get(), "Drop", {child}), S_OK);
  EXPECT_EQ(call(child.pdispVal, "Tag", {}, &tag), RPC_E_DISCONNECTED);
  std::uint32_t n = 0;
  EXPECT_EQ(calc->GetTypeInfoCount(&n), S_OK);
}

TEST_F(ComBus, ErrorArrivesWithCodeSourceAndDescription) {
  auto calc = activate();
  const std::string description = "Board \xF0\x9F\x98\x80 is gone\nsecond line";
  EXCEPINFO e{};
  EXPECT_EQ(call(calc.get(), "Fail", {Variant::i4(hr(0x80040005)), Variant::str(description)}, nullptr, &e),
            DISP_E_EXCEPTION);
  EXPECT_EQ(e.scode, hr(0x80040005));
  EXPECT_EQ(utf8FromBstr(e.bstrDescription), description);
  EXPECT_EQ(utf8FromBstr(e.bstrSource), "Calc");
  clearExcepInfo(&e);
  // Without EXCEPINFO: the code, and the thread's error object.
  EXPECT_EQ(call(calc.get(), "Fail", {Variant::i4(hr(0x80040005)), Variant::str(description)}), hr(0x80040005));
  EXPECT_EQ(utf8FromUtf16(takeErrorDetails(0).description), description);
}

TEST_F(ComBus, ACallPastItsTimeOutGivesUpAndTheNextGetsItsOwnReply) {
  auto calc = activate();
  Variant sum;
  ASSERT_EQ(call(calc.get(), "Add", {Variant::i4(1), Variant::i4(1)}, &sum), S_OK);  // the member table is known
  {
    CallTimeout limit(200);
    Variant seen;
    EXPECT_EQ(call(calc.get(), "Hold", {Variant::i4(3000)}, &seen), RPC_E_TIMEOUT);
    SetErrorInfo(0, nullptr);
  }
  // The server answers the held call late; that reply is dropped, not taken for this one.
  ASSERT_EQ(call(calc.get(), "Add", {Variant::i4(2), Variant::i4(3)}, &sum), S_OK);
  EXPECT_TRUE(variantsEqual(sum, Variant::i4(2003)));  // Add is a * 1000 + b
}

TEST_F(ComBus, TwoClientsHammeringOneObjectNeverOverlap) {
  auto calc = activate();
  std::atomic<int> failures{0};
  auto hammer = [&] {
    CoInitialize(nullptr);
    {
      auto mine = activate();  // a connection of its own: another client of the same object
      for (int i = 0; i < 40; ++i) {
        Variant seen;
        if (!mine || FAILED(call(mine.get(), "Hold", {Variant::i4(1)}, &seen))) ++failures;
      }
    }
    closeThreadBus();
    CoUninitialize();
  };
  std::thread a(hammer), b(hammer);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  Variant overlaps, threads;
  ASSERT_EQ(call(calc.get(), "Overlaps", {}, &overlaps, nullptr, DISPATCH_PROPERTYGET), S_OK);
  ASSERT_EQ(call(calc.get(), "Threads", {}, &threads, nullptr, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_TRUE(variantsEqual(overlaps, Variant::i4(0)));
  EXPECT_TRUE(variantsEqual(threads, Variant::i4(1)));
}

TEST_F(ComBus, SinkCallsBackIntoTheServerDuringItsCall) {
  auto calc = activate();
  auto container = calc.query<IConnectionPointContainer>();
  ASSERT_TRUE(container);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(ICalcEvents::iid, point.put()), S_OK);
  auto sink = makeObject<CalcSink>(10);
  std::atomic<int> pings{0};
  sink->onTick = [&] {
    if (SUCCEEDED(call(calc.get(), "Ping", {}))) ++pings;
  };
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(sink->identity(), &cookie), S_OK);
  Variant total;
  ASSERT_EQ(call(calc.get(), "Fire", {Variant::i4(5), Variant::str("tick")}, &total), S_OK);
  EXPECT_TRUE(variantsEqual(total, Variant::i4(15)));
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(sink->lastText, "tick");
  Variant reply;
  ASSERT_EQ(call(calc.get(), "FireData", {Variant::bytes({1, 2, 3})}, &reply), S_OK);
  EXPECT_TRUE(variantsEqual(reply, Variant::bytes({3, 2, 1})));
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  point.reset();
  container.reset();
  sink.reset();
  calc.reset();
  // The server's release of the sink arrives after the unadvise reply.
  waitFor([&] { return liveObjects() == live_; }, std::chrono::seconds(10));
}

// The event hands the child out, the sink lets it go at once, and the reply hands it out
// again: the sink's release must not cut off the child the reply brings.
TEST_F(ComBus, ReleaseOfAnEventsObjectSparesTheSameObjectHandedOutSince) {
  auto calc = activate();
  auto container = calc.query<IConnectionPointContainer>();
  ASSERT_TRUE(container);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(ICalcEvents::iid, point.put()), S_OK);
  auto sink = makeObject<CalcSink>();
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(sink->identity(), &cookie), S_OK);
  constexpr int kRounds = 200;
  int answered = 0;
  for (int i = 0; i < kRounds; ++i) {
    Variant child, tag;
    ASSERT_EQ(call(calc.get(), "Announce", {Variant::i4(i)}, &child), S_OK);
    ASSERT_EQ(child.vt, VT_DISPATCH);
    // A round trip lets a release still on its way reach the server first.
    ASSERT_EQ(call(calc.get(), "Ping", {}), S_OK);
    const HRESULT h = call(child.pdispVal, "Tag", {}, &tag);
    EXPECT_EQ(h, S_OK) << "round " << i << ": " << utf8FromUtf16(takeErrorDetails(h).description);
    if (SUCCEEDED(h) && variantsEqual(tag, Variant::i4(i))) ++answered;
  }
  EXPECT_EQ(answered, kRounds);
  EXPECT_EQ(sink->objects, kRounds);
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  point.reset();
  container.reset();
  sink.reset();
  calc.reset();
  waitFor([&] { return liveObjects() == live_; }, std::chrono::seconds(10));
}

// A proxy of this thread's connection handed to another thread in a stream, and let go here
// before that thread took it: its last release runs back on this thread (whose connection it
// uses), never on the other thread, which would touch this thread's connection concurrently.
TEST_F(ComBus, AProxyLetGoWhileHandedToAnotherThreadIsReleasedOnItsOwnThread) {
  auto calc = activate();
  Variant child;
  ASSERT_EQ(call(calc.get(), "Child", {Variant::i4(7)}, &child), S_OK);
  ASSERT_EQ(child.vt, VT_DISPATCH);
  IStream* stream = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IDispatch::iid, child.pdispVal, &stream), S_OK);
  VariantClear(&child);  // the stream holds this thread's proxy alone now
  const long held = liveObjects();
  std::atomic<HRESULT> used{E_FAIL};
  std::atomic<std::int32_t> tag{0};
  std::thread worker([&] {
    CoInitialize(nullptr);
    {
      ComPtr<IDispatch> mine;
      HRESULT h = CoGetInterfaceAndReleaseStream(stream, IDispatch::iid, mine.putVoid());
      Variant t;
      if (SUCCEEDED(h)) h = call(mine.get(), "Tag", {}, &t);
      tag = t.lVal;
      used = h;
    }
    closeThreadBus();
    CoUninitialize();
  });
  worker.join();  // this thread serves nothing meanwhile
  EXPECT_EQ(used.load(), S_OK);
  EXPECT_EQ(tag.load(), 7);
  // The stream has gone; the proxy stays until this thread runs what was queued to it.
  EXPECT_EQ(liveObjects(), held - 1);
  EXPECT_TRUE(waitFor([&] { return liveObjects() == held - 2; }, std::chrono::seconds(10)));
  Variant sum;
  EXPECT_EQ(call(calc.get(), "Add", {Variant::i4(1), Variant::i4(2)}, &sum), S_OK);
}

TEST_F(ComBus, KilledClientsSinkFailsAtOnceAndTheServerShutsDown) {
  auto calc = activate();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    execl(ZPR_COM_TEST_CLIENT, ZPR_COM_TEST_CLIENT, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char ready[6] = {};
  ASSERT_EQ(read(out[0], ready, 5), 5);
  EXPECT_STREQ(ready, "ready");
  Variant sinks;
  ASSERT_EQ(call(calc.get(), "Sinks", {}, &sinks, nullptr, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_TRUE(variantsEqual(sinks, Variant::i4(1)));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(out[0]);
  const auto start = Clock::now();
  Variant total;
  EXPECT_EQ(call(calc.get(), "Fire", {Variant::i4(1), Variant::str("x")}, &total), RPC_E_SERVER_UNAVAILABLE);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  calc.reset();
  EXPECT_TRUE(waitFor([&] { return count(bus_->serverLog(), "stop") == 1; }, std::chrono::seconds(60)))
      << bus_->serverLog();
}

TEST_F(ComBus, ActivationsAtOnceMeetOneServer) {
  std::atomic<int> ok{0}, activated{0};
  auto client = [&] {
    CoInitialize(nullptr);
    {
      auto c = activate();
      // Every client holds its object until all have one, so that no idle shutdown of a
      // slow machine can let a late activation meet a second server legitimately.
      ++activated;
      waitFor([&] { return activated == 4; }, std::chrono::seconds(60));
      if (c && SUCCEEDED(call(c.get(), "Ping", {}))) ++ok;
    }
    closeThreadBus();
    CoUninitialize();
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back(client);
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(count(bus_->serverLog(), "start"), 1) << bus_->serverLog();
}

TEST_F(ComBus, ActivationDuringIdleShutdownStartsTheNextServer) {
  // Each round releases the server, waits until it has given up its name and lingers, and
  // activates again: the activation must reach a fresh server, never fail.
  for (int round = 1; round <= 3; ++round) {
    {
      auto c = activate();
      ASSERT_TRUE(c);
      ASSERT_EQ(call(c.get(), "Ping", {}), S_OK);
    }
    ASSERT_TRUE(waitFor([&] { return count(bus_->serverLog(), "stopping") == round; }, std::chrono::seconds(60)))
        << bus_->serverLog();
  }
  // And while a server lingers, calls that reach it are answered "stopping" and retried.
  for (int i = 0; i < 5; ++i) {
    auto c = activate();
    ASSERT_TRUE(c);
    EXPECT_EQ(call(c.get(), "Ping", {}), S_OK);
  }
  EXPECT_GE(count(bus_->serverLog(), "start"), 4);
}

TEST_F(ComBus, PythonClientInAProcessOfItsOwn) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    execl("/usr/bin/python3.11", "python3.11", ZPR_COM_PYTHON_CLIENT, ZPR_COM_PYTHON_DIR, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string output;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, std::size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("ok"), std::string::npos) << output;
}
