// Object identity and lifetime, connection points, the enumerator, class objects and the
// in-process server road through the registry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "test_objects.hpp"
#include "zpr/com/apartment.hpp"

using namespace zpr::com;
using namespace zpr::com::testing;

namespace {

// A test's own locals are destroyed before TearDown runs, so any difference from the count taken
// in SetUp is a reference the body leaked or an object something else still holds.
class Objects : public ::testing::Test {
 protected:
  void SetUp() override { live_ = liveObjects(); }
  void TearDown() override { EXPECT_EQ(liveObjects(), live_) << "objects left alive"; }
  long live_ = 0;
};

}  // namespace

TEST_F(Objects, QueryInterfaceIdentityAndReferenceCounts) {
  auto calc = makeObject<Calc>();
  const IID asked[] = {IUnknown::iid, IDispatch::iid, ICalc::iid, IConnectionPointContainer::iid,
                       ISupportErrorInfo::iid};
  ComPtr<IUnknown> identity;
  ASSERT_EQ(calc->QueryInterface(IUnknown::iid, identity.putVoid()), S_OK);
  // Five interfaces, each asked for the same five again, give 25 ordered pairs.
  for (const IID& a : asked) {
    ComPtr<IUnknown> p;
    ASSERT_EQ(calc->QueryInterface(a, p.putVoid()), S_OK) << toString(a);
    // From every interface, IUnknown is the same pointer, and every interface reaches every other.
    ComPtr<IUnknown> back;
    ASSERT_EQ(p->QueryInterface(IUnknown::iid, back.putVoid()), S_OK);
    EXPECT_EQ(back.get(), identity.get());
    for (const IID& b : asked) {
      ComPtr<IUnknown> q;
      EXPECT_EQ(p->QueryInterface(b, q.putVoid()), S_OK);
    }
  }
  ComPtr<IUnknown> none;
  EXPECT_EQ(calc->QueryInterface(IEnumVARIANT::iid, none.putVoid()), E_NOINTERFACE);
  EXPECT_FALSE(none);
  EXPECT_EQ(calc->QueryInterface(ICalc::iid, nullptr), E_POINTER);
  // The pointers taken in the loop and the refused query hold nothing by now. A higher count here
  // would mean some QueryInterface added a reference that was not given back.
  EXPECT_EQ(calc->AddRef(), 3u);  // calc, identity, this one
  EXPECT_EQ(calc->Release(), 2u);
}

TEST_F(Objects, ConnectionPointCookiesLimitsAndFiring) {
  auto calc = makeObject<Calc>();
  ComPtr<IConnectionPoint> cp;
  auto container = calc.query<IConnectionPointContainer>();
  // ICalcEvents derives from IDispatch, but the lookup matches the exact event interface, so
  // asking for the base finds nothing.
  EXPECT_EQ(container->FindConnectionPoint(IDispatch::iid, cp.put()), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(ICalcEvents::iid, cp.put()), S_OK);
  ComPtr<IConnectionPointContainer> back;
  cp->GetConnectionPointContainer(back.put());
  EXPECT_TRUE(sameObject(back.get(), calc->identity()));

  // The different biases show which sinks answered: Fire(5) gets 5 + 1 = 6 from a and 5 + 10 = 15
  // from b, so 21 means both and 15 means b alone.
  auto a = makeObject<CalcSink>(1), b = makeObject<CalcSink>(10);
  DWORD ca = 0, cb = 0;
  ASSERT_EQ(cp->Advise(a.get(), &ca), S_OK);
  ASSERT_EQ(cp->Advise(b.get(), &cb), S_OK);
  EXPECT_NE(ca, cb);
  DWORD unused = 0;
  EXPECT_EQ(cp->Advise(nullptr, &unused), E_POINTER);
  std::int32_t total = 0;
  Bstr text("t");
  ASSERT_EQ(calc->Fire(5, text.get(), &total), S_OK);
  EXPECT_EQ(total, 6 + 15);
  EXPECT_EQ(cp->Unadvise(ca), S_OK);
  // A cookie is good for one Unadvise. The refused second call must leave b connected, which the
  // next Fire checks.
  EXPECT_EQ(cp->Unadvise(ca), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(calc->Fire(5, text.get(), &total), S_OK);
  EXPECT_EQ(total, 15);
  EXPECT_EQ(a->ticks, 1);
  EXPECT_EQ(b->ticks, 2);

  // A single-sink point refuses the second client.
  ConnectionPoint single(*container.get(), ICalcEvents::iid, 1);
  DWORD c1 = 0, c2 = 0;
  EXPECT_EQ(single.Advise(a.get(), &c1), S_OK);
  EXPECT_EQ(single.Advise(b.get(), &c2), CONNECT_E_ADVISELIMIT);
  EXPECT_EQ(c2, 0u);
  single.unadviseAll();
  // Only b is still advised on calc's own point, since a was removed by its cookie above.
  cp->Unadvise(cb);
}

TEST_F(Objects, EnumeratorCountsAndNextOfZeroWritesNothing) {
  std::vector<Variant> items{Variant::i4(1), Variant::i4(2)};
  auto e = makeObject<EnumVariant>(items);
  // Taken while e is alive, so the count includes the lock e holds. The last line therefore
  // expects one less, once e and its clone are both gone.
  const long locks = moduleLockCount();
  EXPECT_GE(locks, 1);
  VARIANT guard[2];
  // The pattern makes any write visible, even one that only sets a variant to empty. The 9 in
  // fetched likewise shows that Next itself stores the zero.
  std::memset(guard, 0xAB, sizeof guard);
  ULONG fetched = 9;
  EXPECT_EQ(e->Next(0, guard, &fetched), S_OK);
  EXPECT_EQ(fetched, 0u);
  for (std::size_t i = 0; i < sizeof guard; ++i) ASSERT_EQ(reinterpret_cast<unsigned char*>(guard)[i], 0xAB);
  Variant v;
  // A request for more than one item is refused and does not move the cursor: the next call still
  // returns the first item.
  EXPECT_EQ(e->Next(2, &v, &fetched), E_INVALIDARG);
  EXPECT_EQ(e->Next(1, &v, &fetched), S_OK);
  EXPECT_EQ(fetched, 1u);
  EXPECT_TRUE(variantsEqual(v, Variant::i4(1)));
  // The cursor stands at 1 of 2, so this skip lands on the count. It reports E_INVALIDARG but
  // still moves, which is why the following Next finds nothing and empties v.
  EXPECT_EQ(e->Skip(1), E_INVALIDARG);  // reaches the end
  EXPECT_EQ(e->Next(1, &v, &fetched), S_FALSE);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(e->Skip(0), E_INVALIDARG);  // already at the end
  e->Reset();
  // Unlike the skip that ran into the end, this one leaves the cursor at 0: Skip(1) then succeeds
  // and the next item read is the second.
  EXPECT_EQ(e->Skip(2), E_INVALIDARG);  // not below the count
  EXPECT_EQ(e->Skip(1), S_OK);
  // A clone goes on from where its original stands, on its own.
  ComPtr<IEnumVARIANT> clone;
  ASSERT_EQ(e->Clone(clone.put()), S_OK);
  EXPECT_EQ(clone->Next(1, &v, &fetched), S_OK);
  EXPECT_TRUE(variantsEqual(v, Variant::i4(2)));
  EXPECT_EQ(clone->Next(1, &v, &fetched), S_FALSE);
  // The clone has already run off the end, yet e still returns the second item, so they share no
  // cursor.
  EXPECT_EQ(e->Next(1, &v, &fetched), S_OK);
  EXPECT_TRUE(variantsEqual(v, Variant::i4(2)));
  clone.reset();
  e.reset();
  EXPECT_EQ(moduleLockCount(), locks - 1);
}

TEST_F(Objects, ClassTableActivationAndLockServer) {
  auto factory = makeObject<ClassFactory<Calc>>();
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_Calc, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  ComPtr<ICalc> calc;
  ASSERT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_ALL, ICalc::iid, calc.putVoid()), S_OK);
  std::int32_t sum = 0;
  calc->Add(1, 2, &sum);
  // Add returns a * 1000 + b, so 1 and 2 give 1002, while swapped arguments would give 2001.
  EXPECT_EQ(sum, 1002);
  ComPtr<IUnknown> aggregated;
  EXPECT_EQ(factory->CreateInstance(calc.get(), IUnknown::iid, aggregated.putVoid()), CLASS_E_NOAGGREGATION);
  const long locks = moduleLockCount();
  factory->LockServer(true);
  EXPECT_EQ(moduleLockCount(), locks + 1);
  factory->LockServer(false);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  ComPtr<ICalc> gone;
  EXPECT_EQ(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, ICalc::iid, gone.putVoid()),
            REGDB_E_CLASSNOTREG);
}

TEST_F(Objects, InprocServerThroughTheRegistry) {
  // The process id keeps test processes running at the same time out of each other's registry.
  const auto dir = std::filesystem::temp_directory_path() / ("zpr-com-reg-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Must come before the first registration, so that the class is written to and looked up in this
  // directory.
  setenv("ZPR_REGISTRY_DIR", dir.c_str(), 1);
  ASSERT_EQ(registerClass({CLSID_InprocCalc, "Zpr.InprocCalc.1", "in-process calc", "", ZPR_COM_TEST_INPROC}), S_OK);
  CLSID found{};
  ASSERT_EQ(CLSIDFromProgID(u"Zpr.InprocCalc.1", &found), S_OK);
  EXPECT_EQ(found, CLSID_InprocCalc);
  {
    ComPtr<ICalc> calc;
    ASSERT_EQ(CoCreateInstance(found, nullptr, CLSCTX_INPROC_SERVER, ICalc::iid, calc.putVoid()), S_OK);
    std::int32_t tag = 0;
    calc->Tag(&tag);
    EXPECT_EQ(tag, 4242);  // the library's own object
  }
  // The block above has to end first: calc holds a module lock, and the library's DllCanUnloadNow
  // answers S_FALSE while any lock remains.
  CoFreeUnusedLibraries();
  unregisterClass(CLSID_InprocCalc, "Zpr.InprocCalc.1");
  EXPECT_EQ(CLSIDFromProgID(u"Zpr.InprocCalc.1", &found), CO_E_CLASSSTRING);
  unsetenv("ZPR_REGISTRY_DIR");
  std::filesystem::remove_all(dir);
}
