// Host calls through the call manager on the fake engine: the engine's requests on its
// HostCalls pipe, the client callbacks on the pool's workers, and the reply every request
// gets (status, the request's second word, the bytes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "CallManager.hpp"
#include "engine_board.hpp"
#include "zpr/com/apartment.hpp"
#include "zpr/com/dispatch.hpp"

using namespace zpr::com;
using namespace zpr::manager;
using zpr::test::FakeEngine;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t kCfg = 0x27FF0000u;
const Bytes kPickled42 = {0x80, 0x02, 'K', 42, '.'};

using Answer = std::function<HRESULT(const Bytes& request, VARIANT* result, EXCEPINFO* excep)>;

// A client's sink: records each request and the thread it ran on, then answers.
template <class... Extra>
class Callback final : public Object<Callback<Extra...>, IDispatch, Extra...> {
 public:
  explicit Callback(Answer answer) : answer_(std::move(answer)) {}
  HRESULT GetTypeInfoCount(std::uint32_t* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, char16_t**, std::uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, std::uint16_t flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO* excep,
                 std::uint32_t*) override {
    Bytes request;
    if (id == 1 && lcid == 1024 && flags == DISPATCH_METHOD && p && p->cArgs == 1 &&
        p->rgvarg[0].vt == VARTYPE(VT_ARRAY | VT_UI1))
      request = bytesOf(p->rgvarg[0].parray);
    {
      std::lock_guard g(mutex_);
      requests_.push_back(request);
      threads_.push_back(std::this_thread::get_id());
    }
    return answer_(request, result, excep);
  }
  std::vector<Bytes> requests() {
    std::lock_guard g(mutex_);
    return requests_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard g(mutex_);
    return threads_;
  }

 private:
  Answer answer_;
  std::mutex mutex_;
  std::vector<Bytes> requests_;
  std::vector<std::thread::id> threads_;
};
// Called directly on the worker; the other kind lives in the main thread's apartment.
using WorkerSink = Callback<IFreeThreaded>;
using MainThreadSink = Callback<>;

Answer returns(Variant value) {
  auto shared = std::make_shared<Variant>(std::move(value));
  return [shared](const Bytes&, VARIANT* result, EXCEPINFO*) { return VariantCopy(result, shared.get()); };
}

Answer raises(const std::string& description) {
  return [description](const Bytes&, VARIANT*, EXCEPINFO* excep) {
    excep->bstrDescription = bstrFromUtf8(description);
    excep->scode = E_FAIL;
    return DISP_E_EXCEPTION;
  };
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class HostCalls : public ::testing::Test {
 protected:
  HostCalls() : board_(zpr::test::uniqueBoardName("hc")) {}
  void SetUp() override {
    zpr::msgsvc::registerClassObjects();
    log_ = std::filesystem::temp_directory_path() / ("zpr_hc_" + std::to_string(::getpid()) + ".log");
    zpr::msgsvc::setLogPath(log_.string());
    auto a = std::make_unique<VTCErrorModuleAdapter>();
    ASSERT_EQ(a->Initialize(72, 0, 0, "1.8", "Zephrun"), S_OK);
    setErrorModuleAdapter(std::move(a));
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    board_.hlib().view().setWord(kCfg, 41);
    hw_ = std::make_unique<VtCHardwareAccess>(board_.hlib().board().name(), HLIB_BUS);
    ASSERT_EQ(hw_->Connect(), S_OK);
    std::uint32_t engine = 0, entry = 0;
    ASSERT_EQ(hw_->FindEngineModule(engine), S_OK);
    ASSERT_EQ(hw_->FindEntry(engine, 0x1614, &entry), S_OK);
    queue_ = std::make_unique<VtCHostMessageQueue>("board", entry, hw_.get());
    ASSERT_EQ(queue_->Open(), S_OK);
    calls_ = std::make_unique<VtCCallManager>();
    ASSERT_EQ(calls_->Start(), S_OK);
  }
  void TearDown() override {
    calls_.reset();
    queue_.reset();
    hw_.reset();
    CoUninitialize();
    setErrorModuleAdapter(nullptr);
    zpr::msgsvc::setLogPath({});
    std::filesystem::remove(log_);
  }
  FakeEngine& engine() { return *board_.fake(); }

  // One polling pass's host-call share over these sequences, then the engine's turn and the
  // main thread's queued calls.
  void pass(const std::vector<HostCallTarget>& sequences, VtCCallManager* calls = nullptr) {
    {
      VtCHostCallPass p(*hw_, queue_.get(), calls ? *calls : *calls_);
      p.ReadRequests();
      for (const auto& s : sequences) p.ServeSequence(s);
      p.Finish();
    }
    engine().waitPasses(2);
    MsgWaitForMultipleObjects(0, nullptr, 1);
  }
  // Passes until the engine holds `n` replies (bounded by passes, not by time).
  std::vector<FakeEngine::HostCallReply> passUntil(std::size_t n, const std::vector<HostCallTarget>& sequences,
                                                   VtCCallManager* calls = nullptr) {
    for (int i = 0; i < 4000 && engine().hostCallReplies().size() < n; ++i) pass(sequences, calls);
    return engine().hostCallReplies();
  }

  zpr::test::FakeEngineBoard board_;
  std::unique_ptr<VtCHardwareAccess> hw_;
  std::unique_ptr<VtCHostMessageQueue> queue_;
  std::unique_ptr<VtCCallManager> calls_;
  std::filesystem::path log_;
};

}  // namespace

TEST_F(HostCalls, EachOutcomeOfTheCallbackGivesItsReply) {
  const std::string raised = "Grüße ✓ — 失敗 in the client";
  struct Row {
    const char* what;
    Answer answer;
    std::uint32_t status;
    std::string bytes;  // exact for 0 and for a raised text, else a part of the text
  } rows[] = {
      {"a pickle", returns(Variant::bytes(kPickled42)), 0, text(kPickled42)},
      {"a str", returns(Variant::str("42")), 33001, "Execution of host call error for 'ZPRSequence_7'. Invalid result"},
      {"an int", returns(Variant::i4(42)), 33001, "Execution of host call error for 'ZPRSequence_7'. Invalid result"},
      {"nothing", returns(Variant()), 33001, "Execution of host call error for 'ZPRSequence_7'. Invalid result"},
      {"a raise", raises(raised), 33001, raised},
      {"a gone client", [](const Bytes&, VARIANT*, EXCEPINFO*) { return RPC_E_SERVER_UNAVAILABLE; }, 33001,
       "for 'ZPRSequence_7' failed (0x800706BA): the client is gone."},
      // As a bus proxy reports a peer that left during the call: an exception of that code,
      // whose description names neither the sequence nor the client.
      {"a client gone as the bus reports it",
       [](const Bytes&, VARIANT*, EXCEPINFO* e) {
         e->bstrDescription = bstrFromUtf8("Message recipient disconnected from message bus without replying");
         e->scode = RPC_E_SERVER_UNAVAILABLE;
         return DISP_E_EXCEPTION;
       },
       33001, "for 'ZPRSequence_7' failed (0x800706BA): the client is gone. Message recipient disconnected"},
  };
  std::uint32_t id = 0x20C01000u;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    id += 0x100;
    const std::size_t before = engine().hostCallReplies().size();
    auto sink = makeObject<WorkerSink>(r.answer);
    const Bytes request = {0x80, 0x02, 'X', 3, 0, 0, 0, 'a', 0xFF, '.'};
    engine().sendHostCall(id, request, 0x5EC0 + before);
    const auto replies = passUntil(before + 1, {{std::int32_t(id), "ZPRSequence_7", sink}});
    ASSERT_EQ(replies.size(), before + 1);
    const auto& reply = replies.back();
    EXPECT_EQ(reply.sequence, id);
    EXPECT_EQ(reply.second, 0x5EC0 + before);
    EXPECT_EQ(reply.status, r.status);
    if (r.status == 0 || r.bytes == raised) {
      EXPECT_EQ(text(reply.bytes), r.bytes);
    } else {
      EXPECT_NE(text(reply.bytes).find(r.bytes), std::string::npos) << text(reply.bytes);
    }
    EXPECT_EQ(sink->requests(), std::vector<Bytes>{request});
    EXPECT_NE(sink->threads().at(0), std::this_thread::get_id());
  }
}

// Both in the first pass after the requests: 33000 for a sequence without a client and for an
// id no sequence object has.
TEST_F(HostCalls, WithoutAClientOrASequenceTheReplyIs33000) {
  engine().sendHostCall(0x20C02000u, kPickled42, 1);
  engine().sendHostCall(0x20C02100u, kPickled42, 2);
  pass({{0x20C02000, "ZPRSequence_1", nullptr}});
  const auto replies = engine().hostCallReplies();
  ASSERT_EQ(replies.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i].status, 33000u);
    EXPECT_TRUE(replies[i].bytes.empty());
    EXPECT_EQ(replies[i].second, i + 1);
  }
  EXPECT_EQ(replies[0].sequence, 0x20C02000u);
  EXPECT_EQ(replies[1].sequence, 0x20C02100u);
}

// Two requests of one sequence in one pass: one job; the second is refused and told so.
TEST_F(HostCalls, TwoRequestsOfOneSequenceInAPassMakeOneJob) {
  auto sink = makeObject<WorkerSink>(returns(Variant::bytes(kPickled42)));
  const std::int32_t id = 0x20C03000;
  engine().sendHostCall(id, {1}, 1);
  engine().sendHostCall(id, {2}, 2);
  const auto replies = passUntil(2, {{id, "ZPRSequence_3", sink}});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].second, 2u);
  EXPECT_EQ(replies[0].status, 33001u);
  EXPECT_NE(text(replies[0].bytes).find("ZPRSequence_3"), std::string::npos);
  EXPECT_EQ(replies[1].second, 1u);
  EXPECT_EQ(replies[1].status, 0u);
  EXPECT_EQ(sink->requests(), std::vector<Bytes>{{1}});
}

// A callback that has not returned yet holds up only its own sequence.
TEST_F(HostCalls, ASlowCallbackDoesNotHoldUpAnotherSequence) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto slow = makeObject<WorkerSink>([released](const Bytes&, VARIANT* result, EXCEPINFO*) {
    released.wait();
    Variant v = Variant::bytes({'s'});
    return VariantCopy(result, &v);
  });
  auto quick = makeObject<WorkerSink>(returns(Variant::bytes({'q'})));
  const std::vector<HostCallTarget> sequences = {{0x20C04000, "ZPRSequence_1", slow},
                                                 {0x20C04100, "ZPRSequence_2", quick}};
  engine().sendHostCall(0x20C04000u, {1});
  pass(sequences);
  engine().sendHostCall(0x20C04100u, {2});
  auto replies = passUntil(1, sequences);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].sequence, 0x20C04100u);
  EXPECT_EQ(text(replies[0].bytes), "q");
  EXPECT_EQ(slow->requests().size(), 1u);  // it is inside its callback now
  release.set_value();
  replies = passUntil(2, sequences);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].sequence, 0x20C04000u);
  EXPECT_EQ(text(replies[1].bytes), "s");
}

// The sequence left the collection with its call still out; a new sequence on the same
// registry entry gets its own first call served, and only its own reply.
TEST_F(HostCalls, ARemovedSequencesCallNeverAnswersTheNextOnItsEntry) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto old = makeObject<WorkerSink>([released](const Bytes&, VARIANT* result, EXCEPINFO*) {
    released.wait();
    Variant v = Variant::bytes({'o', 'l', 'd'});
    return VariantCopy(result, &v);
  });
  auto fresh = makeObject<WorkerSink>(returns(Variant::bytes({'n', 'e', 'w'})));
  const std::int32_t id = 0x20C05000;
  engine().sendHostCall(id, {1});
  pass({{id, "ZPRSequence_1", old}});
  ASSERT_TRUE(calls_->HasJob(id));
  calls_->Drop(id);
  release.set_value();
  engine().sendHostCall(id, {2});
  auto replies = passUntil(1, {{id, "ZPRSequence_2", fresh}});
  for (int i = 0; i < 20; ++i) pass({{id, "ZPRSequence_2", fresh}});
  replies = engine().hostCallReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 0u);
  EXPECT_EQ(text(replies[0].bytes), "new");
  EXPECT_EQ(fresh->requests(), std::vector<Bytes>{{2}});
}

// A pool that takes no job: the request is answered with the failure at once.
TEST_F(HostCalls, ARefusedJobIsAnswered) {
  VtCCallManager stopped;  // never started: no pool
  auto sink = makeObject<WorkerSink>(returns(Variant::bytes(kPickled42)));
  engine().sendHostCall(0x20C06000u, {1});
  pass({{0x20C06000, "ZPRSequence_1", sink}}, &stopped);
  const auto replies = engine().hostCallReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 33001u);
  EXPECT_NE(text(replies[0].bytes).find("cannot be started"), std::string::npos) << text(replies[0].bytes);
  EXPECT_TRUE(sink->requests().empty());
}

// A sink of the main thread's apartment is called there, through the worker's marshalled
// form, while the main thread goes on polling.
TEST_F(HostCalls, ASinkOfTheMainApartmentIsCalledOnTheMainThread) {
  auto sink = makeObject<MainThreadSink>(returns(Variant::bytes(kPickled42)));
  engine().sendHostCall(0x20C07000u, {9});
  const auto replies = passUntil(1, {{0x20C07000, "ZPRSequence_1", sink}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].bytes, kPickled42);
  ASSERT_EQ(sink->threads().size(), 1u);
  EXPECT_EQ(sink->threads()[0], std::this_thread::get_id());
}

// A board that goes while a callback of its sequence runs takes its call manager with it:
// the main thread goes on at once, whether the callback waits for its client or for the
// main thread itself, and the callback ends on its own afterwards.
TEST_F(HostCalls, AManagerDestroyedDuringACallbackLetsTheMainThreadGoOn) {
  const auto home = currentApartment();
  for (const bool needsMainThread : {false, true}) {
    SCOPED_TRACE(needsMainThread ? "a callback that needs the main thread" : "a client that takes its time");
    const long live = liveObjects();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> entered{false}, returned{false};
    auto sink = makeObject<WorkerSink>([&, released](const Bytes&, VARIANT* result, EXCEPINFO*) {
      entered = true;
      if (needsMainThread) {
        // As a sink of the main thread's apartment is called: queued to it, waited for.
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        home->post([ran] { ran->set_value(); });
        done.wait_for(std::chrono::seconds(60));
      } else {
        released.wait();
      }
      returned = true;
      Variant v = Variant::bytes({'x'});
      return VariantCopy(result, &v);
    });
    auto calls = std::make_unique<VtCCallManager>();
    ASSERT_EQ(calls->Start(), S_OK);
    const std::int32_t id = needsMainThread ? 0x20C08100 : 0x20C08000;
    engine().sendHostCall(std::uint32_t(id), {1});
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Passes without serving this thread's queue, so that the callback is inside when the
    // manager goes.
    while (!entered && std::chrono::steady_clock::now() < bound) {
      VtCHostCallPass p(*hw_, queue_.get(), *calls);
      p.ReadRequests();
      p.ServeSequence({id, "ZPRSequence_8", sink});
      p.Finish();
      engine().waitPasses(1);
    }
    ASSERT_TRUE(entered);
    const auto start = std::chrono::steady_clock::now();
    calls.reset();
    // A wait for the callback would take the pool's 36 s or never end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(returned);
    release.set_value();
    // The worker ends its job and lets the sink go.
    sink = nullptr;
    while (liveObjects() != live && std::chrono::steady_clock::now() < bound)
      MsgWaitForMultipleObjects(0, nullptr, 10);
    EXPECT_TRUE(returned);
    EXPECT_EQ(liveObjects(), live);
  }
}
