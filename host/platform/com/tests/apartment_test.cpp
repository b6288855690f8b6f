// Apartments: an STA object is entered only on its own thread, whoever calls; calls of other
// threads queue to it; a waiting STA caller keeps serving its own inbound calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_objects.hpp"
#include "zpr/com/apartment.hpp"

using namespace zpr::com;
using namespace zpr::com::testing;

namespace {

// A thread in an STA serving its queue until told to stop.
class StaThread {
 public:
  template <class F>
  explicit StaThread(F setUp) {
    thread_ = std::thread([this, setUp] {
      CoInitialize(nullptr);
      apartment = currentApartment();
      setUp();
      ready_ = true;
      modalWait([this] { return stop_.load(); });
      CoUninitialize();
    });
    while (!ready_) std::this_thread::yield();
  }
  ~StaThread() {
    stop_ = true;
    if (apartment) apartment->post([] {});
    thread_.join();
  }
  std::shared_ptr<Apartment> apartment;

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false};
};

HRESULT callAdd(IDispatch* d, std::int32_t a, std::int32_t b, std::int32_t& sum) {
  Variant args[2] = {Variant::i4(b), Variant::i4(a)};
  DISPPARAMS p{args, nullptr, 2, 0};
  Variant r;
  const HRESULT h = d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr);
  sum = r.lVal;
  return h;
}

}  // namespace

TEST(Apartment, InitialisationModes) {
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    EXPECT_TRUE(currentApartment());
    CoUninitialize();
    EXPECT_FALSE(currentApartment());
  }).join();
}

TEST(Apartment, CallsFromManyThreadsRunOnTheOwnerOneAtATime) {
  const long live = liveObjects();
  ComPtr<Calc> calc;
  IStream* streams[4] = {};
  std::thread::id owner;
  {
    StaThread sta([&] {
      calc = makeObject<Calc>();
      owner = std::this_thread::get_id();
      for (auto*& s : streams)
        ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IDispatch::iid, calc->identity(), &s), S_OK);
    });
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
      callers.emplace_back([&, t] {
        if (t % 2) CoInitialize(nullptr);  // STA and apartment-less callers alike
        ComPtr<IDispatch> d;
        ASSERT_EQ(CoGetInterfaceAndReleaseStream(streams[t], IDispatch::iid, d.putVoid()), S_OK);
        EXPECT_FALSE(sameObject(d.get(), calc->identity()));  // a proxy, not the object
        for (int i = 0; i < 50; ++i) {
          std::int32_t sum = 0;
          if (FAILED(callAdd(d.get(), t, i, sum)) || sum != t * 1000 + i) ++wrong;
        }
        d.reset();
        if (t % 2) CoUninitialize();
      });
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(calc->overlaps(), 0);
    for (auto id : calc->threads()) ASSERT_EQ(id, owner);
    EXPECT_EQ(calc->calls().size(), 200u);
    calc.reset();
  }
  EXPECT_EQ(liveObjects(), live);
}

TEST(Apartment, WaitingStaCallerServesItsOwnInboundCalls) {
  // Thread A's object calls into thread B's object, whose method calls back into A's
  // object while A waits: the callback must run on A during A's wait.
  const long live = liveObjects();
  {
    ComPtr<Calc> onA, onB;
    IStream* bFromA = nullptr;
    IStream* aFromB = nullptr;
    StaThread b([&] {
      onB = makeObject<Calc>();
      CoMarshalInterThreadInterfaceInStream(IDispatch::iid, onB->identity(), &bFromA);
    });
    std::thread a([&] {
      CoInitialize(nullptr);
      onA = makeObject<Calc>();
      CoMarshalInterThreadInterfaceInStream(IDispatch::iid, onA->identity(), &aFromB);
      ComPtr<IDispatch> remoteB;
      ASSERT_EQ(CoGetInterfaceAndReleaseStream(bFromA, IDispatch::iid, remoteB.putVoid()), S_OK);
      // B's sink calls back into A's object (through a proxy made on B) during A's outgoing call.
      ComPtr<IDispatch> aOnB;
      auto sink = makeObject<CalcSink>();
      std::atomic<bool> calledBack{false};
      IStream* handOver = aFromB;
      sink->onTick = [&] {
        if (!aOnB) CoGetInterfaceAndReleaseStream(handOver, IDispatch::iid, aOnB.putVoid());
        std::int32_t sum = 0;
        EXPECT_EQ(callAdd(aOnB.get(), 3, 4, sum), S_OK);
        EXPECT_EQ(sum, 3004);
        calledBack = true;
      };
      DWORD cookie = 0;
      onB->events().Advise(sink.get(), &cookie);
      Variant args[2] = {Variant::str("x"), Variant::i4(1)};
      DISPPARAMS p{args, nullptr, 2, 0};
      Variant r;
      EXPECT_EQ(remoteB->Invoke(13, IID_NULL, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr), S_OK);
      EXPECT_TRUE(calledBack);
      for (auto id : onA->threads()) EXPECT_EQ(id, std::this_thread::get_id());
      onB->events().unadviseAll();
      aOnB.reset();
      remoteB.reset();
      sink.reset();
      onA.reset();
      // Let the proxies' releases queued to this thread run.
      MsgWaitForMultipleObjects(0, nullptr, 0);
      CoUninitialize();
    });
    a.join();
    onB.reset();
  }
  EXPECT_EQ(liveObjects(), live);
}

TEST(Apartment, AGatedWaitHoldsWorkOfOtherThreadsAndNestsOnlySoDeep) {
  std::thread t([] {
    CoInitialize(nullptr);
    bool ran = false;
    std::thread([home = currentApartment(), &ran] { home->post([&ran] { ran = true; }); }).join();
    const CallAdmission all = [](IUnknown*, const std::string&) { return true; };
    EXPECT_TRUE(serveAdmittedCalls(all, 20));
    EXPECT_FALSE(ran);  // queued work may reach anything: it waits for an ungated wait
    MsgWaitForMultipleObjects(0, nullptr, 1000);
    EXPECT_TRUE(ran);
    {
      CallGate outer(all);
      CallGate denying([](IUnknown*, const std::string& member) { return member != "Held"; });
      EXPECT_TRUE(callAdmitted(nullptr, "Other"));
      EXPECT_FALSE(callAdmitted(nullptr, "Held"));  // every gate must let a call through
      CallGate third(all), fourth(all);
      EXPECT_FALSE(serveAdmittedCalls(all, 0));
    }
    EXPECT_FALSE(callsGated());
    CoUninitialize();
  });
  t.join();
}
