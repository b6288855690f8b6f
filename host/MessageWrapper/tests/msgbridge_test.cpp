// The handle classes over the stand-in's wrapper objects: shares, disposal and release counted
// by the service's record, submits and contexts, and the failures raised.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "MessageWrapper/MsgBridge.hpp"
#include "zpr/msgsvc/wrapper.hpp"

namespace com = zpr::com;
namespace ms = zpr::msgsvc;
using namespace Vantor::VtNCommon::VtNMessageHandler;
using namespace Vantor::VtNCommon::VtNMessageHandler::VtNMessageWrapper;
using ParameterList = Vantor::VtNCommon::VtNMessageHandler::VtNMessageWrapper::VTCParameterList;

namespace {

// Dispose and Release records of one kind of object, in order ("D" / "R").
std::string lifetime(const std::string& kind) {
  // The "#" after the kind keeps "context" from also matching records of "contextinfo#". An object
  // disposed and then released adds "DR"; one that is only released adds "R".
  std::string out;
  for (const auto& c : ms::serviceCalls())
    if ((c.method == "Dispose" || c.method == "Release") && c.arguments.at(0).rfind(kind + "#", 0) == 0)
      out += c.method == "Dispose" ? "D" : "R";
  return out;
}

// Each test starts with the service's classes registered and recording on. TearDown takes back the
// dialog failure code, which would otherwise carry over into the next test.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ms::registerClassObjects();
    ms::recordServiceCalls(true);
  }
  void TearDown() override {
    ms::recordServiceCalls(false);
    ms::failDialogs(0);
    ms::clearShownDialogs();
  }
};

// Turns a raised ComError into its HRESULT, so that failures can be compared as values; S_OK means
// nothing was raised. Exceptions of other types pass through.
com::HRESULT raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const zpr::comsupport::ComError& e) {
    return e.Error();
  }
  return com::S_OK;
}

// The handles of a row live inside its use function, so the final comparison runs after the last
// of them has gone. Checks within a row look at the record while shares are still held.
TEST_F(Bridge, SharesDisposeAndReleaseEachObjectOnce) {
  struct Row {
    const char* name;
    std::function<void()> use;
    const char* kind;
    const char* expected;
  } rows[] = {
      {"wrapper copied, first goes first", [] {
         std::optional<VTCMessageWrapper> a(std::in_place, 1, 2, u"M");
         VTCMessageWrapper b(*a);
         a.reset();
         // b still holds a share, so neither a Dispose nor a Release may have happened yet.
         EXPECT_EQ(lifetime("wrapper"), "");
         b.SetParentWindowHandle(5);
       }, "wrapper", "DR"},
      {"wrapper assigned over another and to itself", [] {
         VTCMessageWrapper a(1, 2, u"M"), b(3, 4, u"N");
         // Self-assignment must keep the sole share. Without the early return in operator=, a
         // would dispose of its wrapper here and end up empty.
         a = a;
         b = a;  // b's first wrapper goes now
         EXPECT_EQ(lifetime("wrapper"), "DR");
         // a, b and c now share one wrapper, so c = b changes nothing. That wrapper adds the
         // second "DR" when the last handle goes.
         VTCMessageWrapper c(a);
         c = b;
       }, "wrapper", "DRDR"},
      {"context copies, disposed through one", [] {
         VTCMessageWrapper w(1, 2, u"M");
         VTCContext a = w.CreateContext();
         VTCContext b(a);
         // Disposes of the context and gives up a's share. b still holds the record, so there is a
         // "D" without an "R".
         a.Dispose();
         a.Dispose();  // empty now: nothing
         EXPECT_EQ(lifetime("context"), "D");
         VTCContext c = b;
         c.Dispose();  // disposed already: only the share goes
       }, "context", "DR"},
      {"context never disposed", [] {
         VTCMessageWrapper w(1, 2, u"M");
         VTCContext a = w.CreateContext();
         VTCContext b = w.CreateContext();
         // b's first context loses its only share and goes at once; the one now shared by a and b
         // goes at the end of the row, which makes two "DR" pairs.
         b = a;
       }, "context", "DRDR"},
      {"context info copies", [] {
         std::optional<VTCContextInfo> a(std::in_place);
         VTCContextInfo b(*a);
         a.reset();
         EXPECT_EQ(lifetime("contextinfo"), "");
         VTCInstallContext install(b);
         VTCContextInfo c;
         // c's own object loses its last share here, and the one shared by b and c follows at the
         // end. Context infos are released without a Dispose, hence "RR".
         c = b;
       }, "contextinfo", "RR"},
      {"install context", [] {
         VTCContextInfo info;
         VTCInstallContext install(info);
       }, "install", "R"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The exact comparison needs a record that holds this row's calls alone.
    ms::recordServiceCalls(true);
    r.use();
    EXPECT_EQ(lifetime(r.kind), r.expected);
  }
}

TEST_F(Bridge, SubmitsContextsAndParameters) {
  VTCMessageWrapper w(7, 3, u"Bridge");
  // Repeated after w is built, because the size check below counts on a record without the
  // wrapper's own setup calls.
  ms::recordServiceCalls(true);
  ParameterList list;
  list->Add(Variant::str("plain"));
  list->Add(Variant::i4(42), u"answer");
  const auto named = ms::serviceCalls();
  ASSERT_EQ(named.size(), 1u) << "only the named one goes through the named append";
  EXPECT_EQ(named[0], (ms::ServiceCall{"AppendNamed", {"answer", "42"}, {}}));
  Variant result = w->Submit(11, tagSeverity(3), tagDialogFormat(1), list, 7, 3, u"Bridge");
  EXPECT_EQ(result.vt, com::VT_DISPATCH);
  EXPECT_TRUE(result.punkVal);
  w.SubmitAndForget(12, tagSeverity(2), tagDialogFormat(8), list, 0, 0, u"Other");
  ms::IComMessage* message = w.SubmitSpecial1(13, tagSeverity(1), tagDialogFormat(8), list, 7, 3, u"Bridge");
  ASSERT_TRUE(message);
  // SubmitSpecial1 hands over a reference that no smart pointer holds, so it is given back by
  // hand.
  message->Release();
  std::vector<std::string> submits;
  for (const auto& c : ms::serviceCalls()) {
    // Flattens each submit into one string, arguments first and parameters in brackets. In
    // "SubmitChild 11 3 1 0 7 3 Bridge [plain] [42]" the code 11, severity 3 and format 1 lead,
    // and modules 7 and 3 stand before the name.
    if (c.method != "SubmitChild") continue;
    std::string s = c.method;
    for (const auto& a : c.arguments) s += " " + a;
    for (const auto& p : c.parameters) s += " [" + p + "]";
    submits.push_back(s);
  }
  EXPECT_EQ(submits, (std::vector<std::string>{"SubmitChild 11 3 1 0 7 3 Bridge [plain] [42]",
                                               "SubmitChild 12 2 8 0 0 0 Other [plain] [42]",
                                               "SubmitChild 13 1 8 0 7 3 Bridge [plain] [42]"}));

  // The service's failure is raised, not an empty result.
  EXPECT_EQ(raised([&] { w.Submit(14, tagSeverity(9), tagDialogFormat(1), list, 7, 3, u"Bridge"); }),
            com::E_INVALIDARG);

  VTCContext context = w.CreateContext(15, list, tagSeverity(3), tagDialogFormat(1));
  // Set just for this Show and put back to 1 afterwards; the 2 must come back as the VT_I4 result.
  ms::setDialogAnswer(2);
  Variant shown = context.Show();
  ms::setDialogAnswer(1);
  EXPECT_EQ(shown.vt, com::VT_I4);
  EXPECT_EQ(shown.lVal, 2);
  ms::failDialogs(com::E_ACCESSDENIED);
  EXPECT_EQ(raised([&] { context.Show(); }), com::E_ACCESSDENIED);
  ms::failDialogs(0);
  context.Dispose();
  // The dialog failure is switched off by now, so E_POINTER comes from the handle that Dispose
  // emptied.
  EXPECT_EQ(raised([&] { context.Show(); }), com::E_POINTER);
  VTCContext copy(context);  // an empty handle copies as empty
  EXPECT_EQ(raised([&] { copy.Show(); }), com::E_POINTER);
}

// A parameter collection class whose objects lack the collection interface.
struct Bare : com::Object<Bare, com::IUnknown> {};
struct BareFactory : com::Object<BareFactory, com::IClassFactory> {
  // createObject asks for IUnknown first, which Bare has, so creation succeeds; only the later
  // query for the list interface is refused.
  com::HRESULT CreateInstance(com::IUnknown*, com::REFIID riid, void** out) override {
    return com::makeObject<Bare>()->QueryInterface(riid, out);
  }
  com::HRESULT LockServer(bool) override { return com::S_OK; }
};

TEST_F(Bridge, MissingInterfaceLeavesAnEmptyHandle) {
  com::DWORD cookie = 0;
  // Stands in front of the class registered by SetUp until the cookie is revoked.
  ASSERT_EQ(com::CoRegisterClassObject(ms::CLSID_ParameterListCollection, com::makeObject<BareFactory>().get(),
                                       com::CLSCTX_INPROC_SERVER, com::REGCLS_MULTIPLEUSE, &cookie),
            com::S_OK);
  std::optional<ParameterList> list;
  // E_NOINTERFACE is not raised by the constructor. The empty pointer shows only at the first Add
  // below.
  EXPECT_EQ(raised([&] { list.emplace(); }), com::S_OK);
  // Revoked before the ASSERT that follows, which could end the test early and leave the bare
  // class registered for later tests.
  com::CoRevokeClassObject(cookie);
  ASSERT_TRUE(list);
  EXPECT_EQ(raised([&] { (*list)->Add(Variant::i4(1)); }), com::E_POINTER);
  // With the service's class back, lists work again.
  EXPECT_EQ(raised([] {
              ParameterList fine;
              fine->Add(Variant::i4(1));
            }),
            com::S_OK);
}

// A wrapper class whose objects take the setup but lack the wrapper interface.
struct SetupOnly : com::Object<SetupOnly, ms::IMessageWrapperSetup> {
  // The wrapper's constructor makes no late-bound calls, so the IDispatch methods can refuse;
  // Initialize alone has to succeed.
  com::HRESULT GetTypeInfoCount(std::uint32_t*) override { return com::E_NOTIMPL; }
  com::HRESULT GetTypeInfo(std::uint32_t, com::LCID, void**) override { return com::E_NOTIMPL; }
  com::HRESULT GetIDsOfNames(com::REFIID, char16_t**, std::uint32_t, com::LCID, com::DISPID*) override {
    return com::E_NOTIMPL;
  }
  com::HRESULT Invoke(com::DISPID, com::REFIID, com::LCID, std::uint16_t, com::DISPPARAMS*, com::VARIANT*,
                      com::EXCEPINFO*, std::uint32_t*) override {
    return com::E_NOTIMPL;
  }
  com::HRESULT Initialize(std::int32_t, std::int32_t, com::BSTR) override { return com::S_OK; }
};
struct SetupOnlyFactory : com::Object<SetupOnlyFactory, com::IClassFactory> {
  com::HRESULT CreateInstance(com::IUnknown*, com::REFIID riid, void** out) override {
    return com::makeObject<SetupOnly>()->QueryInterface(riid, out);
  }
  com::HRESULT LockServer(bool) override { return com::S_OK; }
};

// Contexts of an empty wrapper raise E_POINTER and leave nothing allocated behind (the
// sanitized runs check the leak at exit).
TEST_F(Bridge, AnEmptyWrapperMakesNoContext) {
  com::DWORD cookie = 0;
  ASSERT_EQ(com::CoRegisterClassObject(ms::CLSID_MessageWrapper, com::makeObject<SetupOnlyFactory>().get(),
                                       com::CLSCTX_INPROC_SERVER, com::REGCLS_MULTIPLEUSE, &cookie),
            com::S_OK);
  std::optional<VTCMessageWrapper> w;
  // Initialize succeeds and the query for the wrapper interface is refused, so construction passes
  // with an empty wrapper.
  EXPECT_EQ(raised([&] { w.emplace(1, 2, u"empty"); }), com::S_OK);
  com::CoRevokeClassObject(cookie);
  ASSERT_TRUE(w);
  ParameterList list;
  // Both overloads allocate the context's record before require raises, so each turn makes the
  // unique_ptr clean up twice.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(raised([&] { w->CreateContext(); }), com::E_POINTER);
    EXPECT_EQ(raised([&] { w->CreateContext(15, list, tagSeverity(3), tagDialogFormat(1)); }), com::E_POINTER);
  }
}

}  // namespace
