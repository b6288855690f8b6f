// The model's collection template over items whose boards can go away: lookup by name and
// by position, counting by the valid flag, removal of invalid items, message 67 for later
// use, and the enumerator.
#include <gtest/gtest.h>

#include "Collection.hpp"
#include "zpr/com/dispatch.hpp"
#include "zpr/com/errorinfo.hpp"

using namespace zpr::com;
using namespace zpr::manager;

namespace {

struct ITestItem : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{8E3B5C71-2A4D-4F19-B6E0-7C9D1A2B3F45}");
  static const InterfaceInfo& info() {
    static const InterfaceInfo table{iid, "ITestItem", {propget<&ITestItem::get_Tag>(1, "Tag")}};
    return table;
  }
  virtual HRESULT get_Tag(std::int32_t* tag) = 0;
};

class TestItem final : public Dispatch<TestItem, ITestItem>, public VtCZephrunManagerBase {
 public:
  explicit TestItem(std::int32_t tag) : tag_(tag) {}
  HRESULT get_Tag(std::int32_t* tag) override {
    *tag = tag_;
    return S_OK;
  }

 private:
  std::int32_t tag_;
};

// Stands for the board behind an item: answer decides whether it is alive and can change in the
// middle of a test, while asked counts how often it was checked.
struct FakeBoard : BoardLiveness {
  HRESULT answer = S_OK;
  int asked = 0;
  HRESULT IsAlive(bool) override {
    ++asked;
    return answer;
  }
};

class TestItems : public VtCZPRComCollection<ITestItem, TestItem> {
 public:
  int removed = 0;

 protected:
  HRESULT OnItemRemoved(ITestItem*) override {
    ++removed;
    return S_OK;
  }
};

ComPtr<TestItem> item(std::int32_t tag, const std::string& name, FakeBoard& board) {
  auto i = makeObject<TestItem>(tag);
  // The id is 0x1601 plus the tag, so tag 1 becomes the 0x1602 quoted in the error text below. The
  // item is given a pointer to the board, so tests declare their boards before the items.
  i->Initialize(name, 0x1601 + tag, &board);
  return i;
}

std::int32_t tagOf(ITestItem* i) {
  std::int32_t t = -1;
  if (i) i->get_Tag(&t);
  return t;
}

class Collection : public ::testing::Test {
 protected:
  void SetUp() override {
    zpr::msgsvc::registerClassObjects();
    auto a = std::make_unique<VTCErrorModuleAdapter>();
    ASSERT_EQ(a->Initialize(72, 0, 0, "1.8", "Zephrun"), S_OK);
    setErrorModuleAdapter(std::move(a));
  }
  void TearDown() override { setErrorModuleAdapter(nullptr); }
};

}  // namespace

TEST_F(Collection, LookupCountRemovalAndLaterUse) {
  FakeBoard gone, alive;
  TestItems c;
  // a and b share a name on different boards, and d differs only in case: a name lookup has to
  // pick the first exact match, and b can take over when a goes.
  auto a = item(1, "Seq", gone), b = item(2, "Seq", alive), d = item(3, "seq", alive);
  for (auto* i : {a.get(), b.get(), d.get()}) c.Add(i);

  struct Row {
    // A string is a name, never a position, so "2" finds nothing. A number is a position from 0,
    // and the double 1.0 is converted to 1, giving the item with tag 2.
    Variant key;
    HRESULT hr;
    std::int32_t tag;  // -1: null out
  } rows[] = {{Variant::str("Seq"), S_OK, 1},
              {Variant::str("seq"), S_OK, 3},
              {Variant::str("SEQ"), E_INVALIDARG, -1},
              {Variant::i4(0), S_OK, 1},
              {Variant::i4(2), S_OK, 3},
              {Variant::i4(3), E_INVALIDARG, -1},
              {Variant::i4(-1), E_INVALIDARG, -1},
              {Variant::str("2"), E_INVALIDARG, -1},
              {Variant::r8(1.0), S_OK, 2}};
  for (auto& r : rows) {
    ComPtr<ITestItem> out;
    EXPECT_EQ(c.Item_(r.key, out.put()), r.hr);
    EXPECT_EQ(tagOf(out.get()), r.tag);
  }

  // The board of a goes: Count still says 3 until a check of a fails.
  gone.answer = E_FAIL;
  std::int32_t n = 0;
  c.Count_(&n);
  EXPECT_EQ(n, 3);
  ComPtr<ITestItem> first;
  // Asking for position 0 checks a, whose board now fails, so a is marked invalid and skipped and
  // b answers as position 0. Count_ goes by that mark, which is why it falls to 2 only afterwards.
  ASSERT_EQ(c.Item_(Variant::i4(0), first.put()), S_OK);
  EXPECT_EQ(tagOf(first.get()), 2);
  c.Count_(&n);
  EXPECT_EQ(n, 2);
  const int asked = gone.asked;
  ComPtr<ITestItem> byName;
  ASSERT_EQ(c.Item_(Variant::str("Seq"), byName.put()), S_OK);
  EXPECT_EQ(tagOf(byName.get()), 2);
  EXPECT_EQ(gone.asked, asked) << "an invalid object asked its board again";

  // Every later use of a reports message 67 with its name and id.
  const HRESULT later = a->IsValid(true);
  EXPECT_EQ(std::uint32_t(later) & 0xFFFF0000u, 0x80040000u);
  EXPECT_EQ(utf8FromUtf16(takeErrorDetails(later).description), "The object 'Seq' (id 0x1602) is no longer valid.");
  EXPECT_EQ(a->IsValid(false), E_FAIL);

  // Until here a was only passed over; now it is taken out and the removal hook runs once, leaving
  // b at 0 and d at 1.
  c.RemoveInvalidObjects();
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.removed, 1);
  ComPtr<ITestItem> none;
  EXPECT_EQ(c.Item_(Variant::i4(2), none.put()), E_INVALIDARG);
  EXPECT_FALSE(none);
  EXPECT_EQ(c.Item_(Variant::i4(0), nullptr), E_POINTER);
  std::int32_t at = 0;
  c.IndexOf(d.get(), &at);
  EXPECT_EQ(at, 1);
  c.IndexOf(a.get(), &at);
  EXPECT_EQ(at, -1);
}

TEST_F(Collection, Enumerator) {
  FakeBoard alive;
  TestItems c;
  auto a = item(1, "A", alive), b = item(2, "B", alive);
  c.Add(a.get());
  c.Add(b.get());
  ComPtr<IUnknown> u;
  ASSERT_EQ(c.NewEnum_(u.put()), S_OK);
  auto en = u.query<IEnumVARIANT>();
  ASSERT_TRUE(en);
  Variant v[2];
  ULONG fetched = 9;
  // The enumerator hands out one item per call and refuses a request for two without moving on,
  // since the loop below still starts at the first.
  EXPECT_EQ(en->Next(2, v, &fetched), E_INVALIDARG);
  for (std::int32_t want : {1, 2}) {
    Variant one;
    ASSERT_EQ(en->Next(1, &one, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    ASSERT_EQ(one.vt, VT_DISPATCH);
    ComPtr<ITestItem> i;
    one.pdispVal->QueryInterface(ITestItem::iid, i.putVoid());
    EXPECT_EQ(tagOf(i.get()), want);
  }
  Variant end;
  EXPECT_EQ(en->Next(1, &end, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  ComPtr<IEnumVARIANT> clone;
  ASSERT_EQ(en->Clone(clone.put()), S_OK);
  EXPECT_EQ(clone->Next(1, &end, &fetched), S_FALSE);  // where its original stands: at the end
}
