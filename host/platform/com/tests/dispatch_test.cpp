// Dispatch by table: every member of every table reached by name runs the same C++ method
// with the same arguments as a call through its entry; failures carry their error object.
#include <gtest/gtest.h>

#include "test_objects.hpp"

using namespace zpr::com;
using namespace zpr::com::testing;

namespace {

// A distinct sample per parameter position, so a swapped pair shows.
Variant sample(VARTYPE vt, std::size_t position) {
  // Starting at 2 keeps the numbers non-zero and different per position: for VT_I4, position 0
  // gives 14 and position 1 gives 21.
  const auto k = std::int32_t(position) + 2;
  switch (vt) {
    case VT_I4: return Variant::i4(k * 7);
    case VT_UI4: {
      Variant v;
      v.vt = VT_UI4;
      v.ulVal = std::uint32_t(k) * 11;
      return v;
    }
    // 2^40 + k does not fit in 32 bits, so a path that narrows the value changes it visibly.
    case VT_I8: return Variant::i8((std::int64_t{1} << 40) + k);
    // Quarters are exact in binary (0.5, 0.75, 1.0 and so on), so the later comparison meets no
    // rounding.
    case VT_R8: return Variant::r8(k * 0.25);
    case VT_BOOL: return Variant::boolean(position % 2 == 0);
    // The text ends in a four-byte UTF-8 character, which takes a surrogate pair in UTF-16; a
    // conversion that handles single units only would spoil it.
    case VT_BSTR: return Variant::str("arg" + std::to_string(position) + "\xF0\x9F\x98\x80");
    case VT_VARIANT: return Variant::str("v" + std::to_string(position));
    // The zero in the middle shows up any path that treats the bytes as zero-terminated text.
    case VT_ARRAY | VT_UI1: return Variant::bytes({std::uint8_t(k), 0, 255, std::uint8_t(position)});
    // The temporary pointer lets go at the end of this statement, so from then on the object lives
    // through the variant's reference.
    case VT_DISPATCH: return Variant::dispatch(makeObject<Calc>(99).get());
    // ADD_FAILURE does not stop the test; the empty variant lets the loop go on. A table that uses
    // a new parameter type needs a case here.
    default: ADD_FAILURE() << "no sample for vt " << vt; return {};
  }
}

// A property's getter and setter share one table name, so the prefix tells them apart; the result
// must match the name Calc records for the call.
std::string cppName(const MemberInfo& m) {
  return m.kind == MemberKind::PropGet ? "get_" + m.name : m.kind == MemberKind::PropPut ? "put_" + m.name : m.name;
}

// The implementation of each table, recording what reached it.
ComPtr<Calc> recorderFor(const InterfaceInfo& info) {
  // The null result for other tables makes the loop below skip them, so a newly implemented
  // interface needs its own branch here.
  if (info.iid == ICalc::iid) return makeObject<Calc>(5);
  return nullptr;
}

}  // namespace

TEST(Dispatch, ByNameEqualsDirectCallForEveryMember) {
  registerTestInterfaces();
  for (const InterfaceInfo* info : registeredInterfaces()) {
    auto object = recorderFor(*info);
    if (!object) continue;  // event interfaces: implemented by clients
    for (const MemberInfo& m : info->members) {
      if (cppName(m) == "Hold") continue;
      if (m.name == "Overlaps" || m.name == "Threads" || m.name == "Live")
        continue;  // report, do not record  // sleeps; covered by the apartment tests
      SCOPED_TRACE(info->name + "." + cppName(m));
      std::vector<Variant> args;
      for (std::size_t i = 0; i < m.params.size(); ++i)
        if (m.params[i].dir == ParamDir::In) args.push_back(sample(m.params[i].vt, i));

      // By name, as a late-bound client calls.
      std::u16string name = utf16FromUtf8(m.name);
      // The buffer is changed in place, turning a name such as "Add" into "ADD"; letters outside a
      // to z stay as they are.
      for (auto& c : name) c = (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;  // letter case is ignored
      char16_t* names[] = {name.data()};
      DISPID id = 0;
      ASSERT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
      // DISPPARAMS holds arguments last first. The copies are plain VARIANTs that still refer to
      // what args owns, so args must outlive the call.
      std::vector<VARIANT> reversed(args.rbegin(), args.rend());
      // A property put must pass its new value as an argument named DISPID_PROPERTYPUT; other
      // kinds of call name none.
      DISPID putId = DISPID_PROPERTYPUT;
      DISPPARAMS params{reversed.data(), m.kind == MemberKind::PropPut ? &putId : nullptr,
                        std::uint32_t(reversed.size()), m.kind == MemberKind::PropPut ? 1u : 0u};
      const std::uint16_t flags = m.kind == MemberKind::PropPut   ? DISPATCH_PROPERTYPUT
                                  : m.kind == MemberKind::PropGet ? DISPATCH_PROPERTYGET
                                                                  : DISPATCH_METHOD;
      Variant byName;
      EXCEPINFO excep{};
      const HRESULT hrByName = object->Invoke(id, IID_NULL, 0, flags, &params, &byName, &excep, nullptr);
      clearExcepInfo(&excep);
      const auto afterName = object->calls();
      // Stops the test before back() would be called on an empty list.
      ASSERT_FALSE(afterName.empty());
      EXPECT_EQ(afterName.back().name, cppName(m));
      ASSERT_EQ(afterName.back().args.size(), args.size());
      for (std::size_t i = 0; i < args.size(); ++i)
        EXPECT_TRUE(variantsEqual(afterName.back().args[i], args[i])) << "argument " << i;

      // Through the entry, as the bus side calls.
      Variant direct;
      // Here the arguments go in declared order, not reversed. The same object takes both calls,
      // so the last recorded entry is now this one.
      const HRESULT hrDirect = callMember(m, static_cast<ICalc*>(object.get()), args.data(), args.size(), &direct);
      const auto afterDirect = object->calls();
      EXPECT_EQ(afterDirect.back().name, cppName(m));
      // Only success is compared, because the codes may differ: given an EXCEPINFO, Invoke can
      // answer DISP_E_EXCEPTION where the method itself returns its own code.
      EXPECT_EQ(SUCCEEDED(hrByName), SUCCEEDED(hrDirect));
      if (m.retval() && FAILED(hrByName)) {
        EXPECT_EQ(byName.vt, VT_EMPTY);  // what a failing callee handed out is not passed on
      } else if (m.retval()) {
        // For an object result only the type is checked, as the two calls need not hand out the
        // same object.
        if (m.retval()->vt == VT_DISPATCH) {
          EXPECT_EQ(byName.vt, VT_DISPATCH);
        } else {
          EXPECT_TRUE(variantsEqual(byName, direct));
        }
      }
    }
  }
}

// Each row makes one Invoke on a shared Calc and checks only the returned code. Member 8 is a
// property whose getter and setter share the id, so the flags choose between them, and a plain
// method call reaches the getter. Text is converted where a number is wanted: "3" passes, "x" is a
// type mismatch.
TEST(Dispatch, CallShapesAndFailures) {
  auto calc = makeObject<Calc>();
  struct Case {
    const char* what;
    DISPID id;
    std::uint16_t flags;
    std::vector<Variant> args;  // in call order
    // True passes the argument under the name DISPID_PROPERTYPUT, which a put needs to be
    // accepted.
    bool named;
    HRESULT hr;
  };
  const Case cases[] = {
      {"unknown dispid", 77, DISPATCH_METHOD, {}, false, DISP_E_MEMBERNOTFOUND},
      {"too few arguments", 1, DISPATCH_METHOD, {Variant::i4(1)}, false, DISP_E_BADPARAMCOUNT},
      {"too many arguments", 12, DISPATCH_METHOD, {Variant::i4(1)}, false, DISP_E_BADPARAMCOUNT},
      {"text that is no number", 1, DISPATCH_METHOD, {Variant::str("x"), Variant::i4(1)}, false, DISP_E_TYPEMISMATCH},
      {"text that is a number", 1, DISPATCH_METHOD, {Variant::str("3"), Variant::i4(1)}, false, S_OK},
      {"property put without the named argument",
       8,
       DISPATCH_PROPERTYPUT,
       {Variant::str("n")},
       false,
       DISP_E_PARAMNOTOPTIONAL},
      {"property put", 8, DISPATCH_PROPERTYPUT, {Variant::str("n")}, true, S_OK},
      {"a method is no property put", 1, DISPATCH_PROPERTYPUT, {Variant::i4(1)}, true, DISP_E_MEMBERNOTFOUND},
      {"property get as method", 8, DISPATCH_METHOD, {}, false, S_OK},
      {"bytes where text is wanted",
       2,
       DISPATCH_METHOD,
       {Variant::bytes({1}), Variant::str("b")},
       false,
       DISP_E_TYPEMISMATCH},
  };
  for (const auto& c : cases) {
    std::vector<VARIANT> reversed(c.args.rbegin(), c.args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS p{reversed.data(), c.named ? &put : nullptr, std::uint32_t(reversed.size()), c.named ? 1u : 0u};
    Variant result;
    EXPECT_EQ(calc->Invoke(c.id, IID_NULL, 0, c.flags, &p, &result, nullptr, nullptr), c.hr) << c.what;
  }
  std::u16string unknown = u"NoSuchMember";
  char16_t* names[] = {unknown.data()};
  DISPID id = 0;
  EXPECT_EQ(calc->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  // The id began as 0, so this shows that a failed lookup still writes its output.
  EXPECT_EQ(id, DISPID_UNKNOWN);
  std::uint32_t count = 7;
  EXPECT_EQ(calc->GetTypeInfoCount(&count), S_OK);
}

// Member 9 fails with the code and description it is given, and the same call is made twice. With
// an EXCEPINFO the details move into that structure and Invoke returns DISP_E_EXCEPTION; without
// one they stay in the thread's error object, to be fetched afterwards.
TEST(Dispatch, FailureFillsExcepInfoFromTheErrorObject) {
  auto calc = makeObject<Calc>();
  const std::u16string description = u"Board \U0001F600 gone";
  // The description goes in as UTF-8 and is compared as UTF-16 later, so its character outside the
  // basic plane must survive both conversions.
  std::vector<Variant> args{Variant::i4(hr(0x80040005)), Variant::str(utf8FromUtf16(description))};
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS p{reversed.data(), nullptr, 2, 0};
  EXCEPINFO e{};
  EXPECT_EQ(calc->Invoke(9, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, &e, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(e.scode, hr(0x80040005));
  EXPECT_EQ(view(e.bstrDescription), description);
  EXPECT_EQ(view(e.bstrSource), u"Calc");
  // The strings in the structure belong to the caller, so they are freed only after the checks
  // that read them.
  clearExcepInfo(&e);
  // Without EXCEPINFO the code itself comes back and the error object stays for the caller.
  EXPECT_EQ(calc->Invoke(9, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), hr(0x80040005));
  // Taking the details also removes the error object, which the last check relies on.
  const ErrorDetails d = takeErrorDetails(hr(0x80040005));
  EXPECT_EQ(d.description, description);
  EXPECT_EQ(d.iid, ICalc::iid);
  // GetErrorInfo took it: a second take finds nothing.
  ComPtr<IErrorInfo> none;
  EXPECT_EQ(GetErrorInfo(0, none.put()), S_FALSE);
}
