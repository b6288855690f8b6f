// The forms objects take besides plain interfaces: in/out dispatch parameters, aggregation
// under an outer object, tables registered by code that goes away, connection-point lists.
#include <gtest/gtest.h>

#include "zpr/com/connection.hpp"
#include "zpr/com/factory.hpp"

using namespace zpr::com;

namespace {

struct ISwapper : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{5C1E9A30-7D42-4B8E-9F16-2A3B4C5D6E71}");
  static const InterfaceInfo& info();
  // a becomes a + b, b becomes 0; v gets its number doubled.
  virtual HRESULT Fold(std::int32_t* a, std::int32_t* b) = 0;
  virtual HRESULT Twice(VARIANT* v) = 0;
};

const InterfaceInfo& ISwapper::info() {
  static const InterfaceInfo table{
      ISwapper::iid,
      "ISwapper",
      {member<&ISwapper::Fold>(1, "Fold").inOut(0).inOut(1), member<&ISwapper::Twice>(2, "Twice").inOut(0)}};
  return table;
}

class Swapper final : public AggregatableDispatch<Swapper, ISwapper> {
 public:
  explicit Swapper(IUnknown* outer) : AggregatableDispatch(outer) {}
  HRESULT Fold(std::int32_t* a, std::int32_t* b) override {
    if (*b == 99) return E_INVALIDARG;  // a failure leaves the caller's values alone
    *a += *b;
    *b = 0;
    return S_OK;
  }
  HRESULT Twice(VARIANT* v) override {
    Variant n;
    if (FAILED(VariantChangeType(&n, v, 0, VT_I4))) return DISP_E_TYPEMISMATCH;
    VariantClear(v);
    v->vt = VT_I4;
    v->lVal = n.lVal * 2;
    return S_OK;
  }
};

VARIANT byRef(VARTYPE vt, void* p) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VARTYPE(VT_BYREF | vt);
  v.byref = p;
  return v;
}

HRESULT invoke(IDispatch* d, const char16_t* name, std::vector<VARIANT> argsInOrder) {
  std::u16string n(name);
  char16_t* names[] = {n.data()};
  DISPID id = 0;
  if (const HRESULT h = d->GetIDsOfNames(IID_NULL, names, 1, 0, &id); FAILED(h)) return h;
  std::vector<VARIANT> reversed(argsInOrder.rbegin(), argsInOrder.rend());
  DISPPARAMS params{reversed.data(), nullptr, std::uint32_t(reversed.size()), 0};
  Variant result;
  return d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
}

ComPtr<ISwapper> swapper() {
  ComPtr<ISwapper> s;
  EXPECT_EQ(createInstance<Swapper>(nullptr, ISwapper::iid, s.putVoid()), S_OK);
  return s;
}

}  // namespace

TEST(InOutParameters, ByNameEqualsTheDirectCall) {
  auto s = swapper();
  std::int32_t da = 5, db = 7;
  ASSERT_EQ(s->Fold(&da, &db), S_OK);

  auto d = s.query<IDispatch>();
  std::int32_t a = 5, b = 7;
  ASSERT_EQ(invoke(d.get(), u"fold", {byRef(VT_I4, &a), byRef(VT_I4, &b)}), S_OK);
  EXPECT_EQ(a, da);
  EXPECT_EQ(b, db);

  // A VARIANT by reference takes the value in its own type; a narrower reference is
  // converted both ways.
  Variant va = Variant::i8(5), vb = Variant::i4(7);
  ASSERT_EQ(invoke(d.get(), u"Fold", {byRef(VT_VARIANT, &va), byRef(VT_VARIANT, &vb)}), S_OK);
  EXPECT_TRUE(variantsEqual(va, Variant::i4(12)));
  EXPECT_TRUE(variantsEqual(vb, Variant::i4(0)));
  std::int16_t sa = 5;
  std::int32_t sb = 7;
  ASSERT_EQ(invoke(d.get(), u"Fold", {byRef(VT_I2, &sa), byRef(VT_I4, &sb)}), S_OK);
  EXPECT_EQ(sa, 12);

  Variant text = Variant::str("21");
  ASSERT_EQ(invoke(d.get(), u"Twice", {byRef(VT_VARIANT, &text)}), S_OK);
  EXPECT_TRUE(variantsEqual(text, Variant::i4(42)));
}

TEST(InOutParameters, BadReferencesAndFailures) {
  auto d = swapper().query<IDispatch>();
  std::int32_t a = 1, b = 99;
  // The callee failed: nothing is written back.
  EXPECT_EQ(invoke(d.get(), u"Fold", {byRef(VT_I4, &a), byRef(VT_I4, &b)}), E_INVALIDARG);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 99);
  EXPECT_EQ(invoke(d.get(), u"Fold", {byRef(VT_I4, nullptr), byRef(VT_I4, &b)}), E_POINTER);
  Bstr s(u"x");
  BSTR raw = s.get();
  EXPECT_EQ(invoke(d.get(), u"Fold", {byRef(VT_BSTR, &raw), byRef(VT_I4, &b)}), DISP_E_TYPEMISMATCH);
  // By value the call goes through; the caller has no place for the new values.
  EXPECT_EQ(invoke(d.get(), u"Fold", {Variant::i4(1), Variant::i4(2)}), S_OK);
  EXPECT_EQ(invoke(d.get(), u"Fold", {Variant::i4(1)}), DISP_E_BADPARAMCOUNT);
  // Only scalars and VARIANTs can go both ways.
  MemberInfo m{3, "Name", MemberKind::Method, {{VT_BSTR, ParamDir::Out}}, nullptr};
  EXPECT_THROW(m.inOut(0), std::invalid_argument);
}

namespace {

// An outer object that hands out the inner object's interfaces as its own.
struct Outer : Object<Outer, IUnknown> {
  ComPtr<IUnknown> inner;
  void* queryExtra(REFIID riid) {
    void* p = nullptr;
    if (inner && inner->QueryInterface(riid, &p) == S_OK) {
      static_cast<IUnknown*>(p)->Release();  // its reference went to us; ours comes on return
      return p;
    }
    return nullptr;
  }
};

ULONG refsOf(IUnknown* u) {
  u->AddRef();
  return u->Release();
}

}  // namespace

TEST(Aggregation, IdentityAndReferencesBelongToTheOuterObject) {
  auto factory = makeObject<ClassFactory<Swapper>>();
  auto outer = makeObject<Outer>();
  ComPtr<ISwapper> refused;
  EXPECT_EQ(factory->CreateInstance(outer->identity(), ISwapper::iid, refused.putVoid()), CLASS_E_NOAGGREGATION);
  EXPECT_FALSE(refused);
  ASSERT_EQ(factory->CreateInstance(outer->identity(), IUnknown::iid, outer->inner.putVoid()), S_OK);
  EXPECT_NE(outer->inner.get(), outer->identity());

  auto s = ComPtr<IUnknown>(outer->identity()).query<ISwapper>();
  ASSERT_TRUE(s);
  // Every interface answers IUnknown with the outer object, and its references are the outer's.
  EXPECT_TRUE(sameObject(s.get(), outer->identity()));
  ComPtr<IUnknown> unknown;
  ASSERT_EQ(s->QueryInterface(IUnknown::iid, unknown.putVoid()), S_OK);
  EXPECT_EQ(unknown.get(), outer->identity());
  const ULONG before = refsOf(outer->identity());
  auto again = s.query<IDispatch>();
  EXPECT_EQ(refsOf(outer->identity()), before + 1);
  again.reset();
  // The inner unknown keeps its own identity and count: only the outer object holds it.
  ComPtr<IUnknown> innerSelf;
  ASSERT_EQ(outer->inner->QueryInterface(IUnknown::iid, innerSelf.putVoid()), S_OK);
  EXPECT_EQ(innerSelf.get(), outer->inner.get());
  innerSelf.reset();
  EXPECT_EQ(refsOf(outer->inner.get()), 1u);
  // The interface works through the outer object.
  std::int32_t a = 2, b = 3;
  EXPECT_EQ(s->Fold(&a, &b), S_OK);
  EXPECT_EQ(a, 5);

  const long live = liveObjects();
  s.reset();
  unknown.reset();
  outer->inner.reset();
  EXPECT_EQ(liveObjects(), live - 1);
}

TEST(Aggregation, AloneTheObjectIsItsOwnIdentity) {
  ComPtr<ISwapper> s;
  ASSERT_EQ(makeObject<ClassFactory<Swapper>>()->CreateInstance(nullptr, ISwapper::iid, s.putVoid()), S_OK);
  ComPtr<IUnknown> a, b;
  ASSERT_EQ(s->QueryInterface(IUnknown::iid, a.putVoid()), S_OK);
  ASSERT_EQ(s.query<IDispatch>()->QueryInterface(IUnknown::iid, b.putVoid()), S_OK);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(refsOf(s.get()), 3u);  // s, a and b: one count for all interfaces
  ComPtr<IConnectionPointContainer> none;
  EXPECT_EQ(s->QueryInterface(IConnectionPointContainer::iid, none.putVoid()), E_NOINTERFACE);
}

TEST(InterfaceTables, RegisteredCopiesOutliveTheirSource) {
  static constexpr IID kIid = guid("{5C1E9A30-7D42-4B8E-9F16-2A3B4C5D6E72}");
  auto first = std::make_unique<InterfaceInfo>(ISwapper::info());
  first->iid = kIid;
  first->name = "IFirst";
  registerInterface(*first);
  const InterfaceInfo* seen = findInterfaceInfo(kIid);
  ASSERT_NE(seen, nullptr);
  EXPECT_NE(seen, first.get());
  auto second = std::make_unique<InterfaceInfo>(*seen);
  second->name = "ISecond";
  first.reset();  // as a library's table goes with its unload
  EXPECT_EQ(seen->name, "IFirst");
  EXPECT_EQ(seen->idOfName(u"Twice"), 2);

  // The same id from another table (a library loaded again) replaces it; the old copy stays readable.
  {
    InterfaceTables scope{second.get()};
    ASSERT_NE(findInterfaceInfo(kIid), nullptr);
    EXPECT_EQ(findInterfaceInfo(kIid)->name, "ISecond");
    EXPECT_EQ(seen->name, "IFirst");
  }
  EXPECT_EQ(findInterfaceInfo(kIid), nullptr);
  for (const InterfaceInfo* t : registeredInterfaces()) EXPECT_NE(t->iid, kIid);
}

namespace {
struct Source : Object<Source, IConnectionPointContainer> {
  static constexpr IID kEvents = guid("{5C1E9A30-7D42-4B8E-9F16-2A3B4C5D6E73}");
  ConnectionPoint events{*this, kEvents};
  HRESULT EnumConnectionPoints(void** out) override { return enumConnectionPoints({&events}, out); }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    return findConnectionPoint({&events}, riid, out);
  }
};
}  // namespace

TEST(ConnectionPointEnum, WalksThePointsAndEndsWithSFalse) {
  auto source = makeObject<Source>();
  ComPtr<IEnumConnectionPoints> e;
  ASSERT_EQ(source->EnumConnectionPoints(e.putVoid()), S_OK);
  IConnectionPoint* got[2] = {};
  ULONG n = 9;
  EXPECT_EQ(e->Next(2, got, &n), S_FALSE);
  ASSERT_EQ(n, 1u);
  IID iid{};
  EXPECT_EQ(got[0]->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, Source::kEvents);
  got[0]->Release();
  EXPECT_EQ(e->Next(1, got, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  ComPtr<IEnumConnectionPoints> copy;
  ASSERT_EQ(e->Reset(), S_OK);
  ASSERT_EQ(e->Clone(copy.put()), S_OK);
  EXPECT_EQ(copy->Skip(1), S_OK);
  EXPECT_EQ(copy->Skip(1), S_FALSE);
  EXPECT_EQ(e->Next(2, got, nullptr), E_POINTER);  // more than one needs a count
  EXPECT_EQ(e->Next(1, got, nullptr), S_OK);
  got[0]->Release();

  ComPtr<IEnumConnectionPoints> empty;
  ASSERT_EQ(enumConnectionPoints({}, empty.putVoid()), S_OK);
  EXPECT_EQ(empty->Next(1, got, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  IConnectionPoint* point = reinterpret_cast<IConnectionPoint*>(0x1);
  EXPECT_EQ(findConnectionPoint({}, Source::kEvents, &point), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point, nullptr);
}
