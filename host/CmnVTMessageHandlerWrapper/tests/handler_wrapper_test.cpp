// The message handler wrapper as clients reach it: registered, activated by ProgID from the
// registry, called directly and by name, checked against the message service's record.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "CmnVTMessageHandlerWrapper/ComMsgHandlerWrapper.hpp"
#include "server_library.hpp"
#include "zpr/win32/registry.hpp"

namespace com = zpr::com;
namespace ms = zpr::msgsvc;
using namespace zpr::msghandlerwrapper;

namespace {

// Runs an exported entry point of the wrapper library by name, so registration is tested through
// the library's real exports.
com::HRESULT callEntry(const char* name) { return serverlib::callEntry(ZPR_HANDLER_WRAPPER, name); }

bool loaded() { return serverlib::loaded(ZPR_HANDLER_WRAPPER); }

using serverlib::classesRoot;

// Flattens a recorded call into one line: the method, its arguments, then each message parameter
// in brackets, as in "SubmitChild 11 3 1 0 5 6 Script [a] [b]". The numbers there are code,
// severity, dialog format, relative message, main module and sub module.
std::string args(const ms::ServiceCall& c) {
  std::string s = c.method;
  for (const auto& a : c.arguments) s += " " + a;
  for (const auto& p : c.parameters) s += " [" + p + "]";
  return s;
}

// Turns the whole record into lines, in call order, so a test can compare a sequence of calls at
// once.
std::vector<std::string> recorded() {
  std::vector<std::string> out;
  for (const auto& c : ms::serviceCalls()) out.push_back(args(c));
  return out;
}

// Gives each test a private registry directory with the wrapper registered in it, and checks
// afterwards that no message was left alive.
class Wrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart; tests within one process
    // reuse the name, so TearDown removes the directory.
    dir_ = std::filesystem::temp_directory_path() / ("zpr-msghandlerwrapper-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // Must be set before DllRegisterServer runs, so that the entries go to the test's own
    // directory.
    setenv("ZPR_REGISTRY_DIR", dir_.c_str(), 1);
    ms::registerClassObjects();
    ASSERT_EQ(callEntry("DllRegisterServer"), com::S_OK);
    // The baseline for the leak check in TearDown, which compares against this number and not
    // against zero.
    live_ = ms::liveMessages();
  }
  void TearDown() override {
    // Messages and wrapper are released before the live count is compared, or they would show up
    // as leaks themselves.
    messages_.clear();
    wrapper_.reset();
    ms::recordServiceCalls(false);
    ms::clearShownDialogs();
    EXPECT_EQ(ms::liveMessages(), live_) << "messages left alive";
    com::CoFreeUnusedLibraries();
    // Unregistering comes before the variable is unset, while the registry still points to the
    // test's directory. The registration test has already unregistered by then, which the entry
    // point tolerates.
    callEntry("DllUnregisterServer");
    unsetenv("ZPR_REGISTRY_DIR");
    std::filesystem::remove_all(dir_);
  }
  // Takes the route of a real client: ProgID to class id through the registry, then activation,
  // which loads the library.
  com::ComPtr<IComMsgHandlerWrapper> create() {
    com::CLSID clsid{};
    EXPECT_EQ(com::CLSIDFromProgID(u"MessageHandlerWrapper2.ComMsgHandlerWr.1", &clsid), com::S_OK);
    com::ComPtr<IComMsgHandlerWrapper> w;
    EXPECT_EQ(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, IComMsgHandlerWrapper::iid,
                                    w.putVoid()),
              com::S_OK);
    return w;
  }
  void initialized() {
    wrapper_ = create();
    ASSERT_TRUE(wrapper_);
    ASSERT_EQ(wrapper_->Initialize(5, 6, com::Bstr(u"Script").get()), com::S_OK);
    // Recording starts after Initialize, so the tests that use this helper see just their own
    // calls.
    ms::recordServiceCalls(true);
  }
  // Keeps a message the test got until the end.
  IComMessage** keep() { return messages_.emplace_back().put(); }

  std::filesystem::path dir_;
  long live_ = 0;
  com::ComPtr<IComMsgHandlerWrapper> wrapper_;
  // Owns the messages until TearDown. A later keep() may move the elements, so the address it
  // returns serves for one call; a raw message pointer taken from an element stays good, because
  // the reference is kept.
  std::vector<com::ComPtr<IComMessage>> messages_;
};

TEST_F(Wrapper, RegistrationActivationAndUnload) {
  const std::string clsid = "CLSID\\" + com::toString(CLSID_ComMsgHandlerWrapper);
  EXPECT_EQ(classesRoot(clsid), "ComMsgHandlerWrapper Class");
  EXPECT_EQ(classesRoot(clsid + "\\ProgID"), kProgId);
  EXPECT_EQ(classesRoot(clsid + "\\VersionIndependentProgID"), kVersionIndependentProgId);
  // The registered path comes from the loader, so it is compared with the canonical path of the
  // library.
  EXPECT_EQ(classesRoot(clsid + "\\InprocServer32"), std::filesystem::canonical(ZPR_HANDLER_WRAPPER).string());
  EXPECT_EQ(classesRoot(clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(classesRoot(clsid + "\\TypeLib"), com::toString(LIBID_MessageHandlerWrapperLib2));
  // Tests presence alone: classesRoot answers "<missing>" for an absent entry.
  EXPECT_NE(classesRoot(clsid + "\\Programmable"), "<missing>");
  EXPECT_EQ(classesRoot(std::string(kVersionIndependentProgId) + "\\CurVer"), kProgId);
  EXPECT_EQ(classesRoot(std::string(kProgId) + "\\CLSID"), com::toString(CLSID_ComMsgHandlerWrapper));
  // Both sides are read from the registry: the library's AppID entry and the one of the class must
  // name the same id.
  EXPECT_EQ(classesRoot("AppID\\MessageHandlerWrapper.DLL", "AppID"), classesRoot(clsid, "AppID"));

  auto w = create();
  ASSERT_TRUE(w);
  EXPECT_TRUE(loaded());
  // The request to free unused libraries must have no effect here, since the living wrapper holds
  // the count above zero.
  com::CoFreeUnusedLibraries();
  EXPECT_TRUE(loaded()) << "an object is alive";
  EXPECT_EQ(w->Connect(nullptr), com::S_OK);
  w.reset();
  com::CoFreeUnusedLibraries();
  // Fails if the object or the factory that made it left its count behind.
  EXPECT_FALSE(loaded());

  ASSERT_EQ(callEntry("DllUnregisterServer"), com::S_OK);
  EXPECT_EQ(classesRoot(clsid), "<missing>");
  EXPECT_EQ(classesRoot(kProgId), "<missing>");
  EXPECT_EQ(classesRoot(kVersionIndependentProgId), "<missing>");
  com::CLSID found{};
  // With the entries gone, the name must no longer lead to a class.
  EXPECT_NE(com::CLSIDFromProgID(u"MessageHandlerWrapper2.ComMsgHandlerWr.1", &found), com::S_OK);
}

// Walks one wrapper through its whole life: before Initialize, running, after Destroy and started
// again.
TEST_F(Wrapper, BeforeInitializeAndAfterDestroy) {
  wrapper_ = create();
  ASSERT_TRUE(wrapper_);
  com::ComPtr<IComMessage> m;
  EXPECT_EQ(wrapper_->SubmitChildError(1, nullptr, nullptr, nullptr, m.put()), com::E_FAIL);
  EXPECT_EQ(wrapper_->SubmitVerboseTrace(com::Bstr(u"x").get(), com::Variant(), m.put()), com::E_FAIL);
  com::ComPtr<IComMessageHandlerBase> handler;
  EXPECT_EQ(wrapper_->get_MessageHandlerBase(handler.put()), com::E_FAIL);
  // Destroy without a preceding Initialize is a harmless success.
  EXPECT_EQ(wrapper_->Destroy(), com::S_OK);

  // A message to show: from the service directly.
  com::ComPtr<ms::IComMessageFactory> factory;
  // The service's handler class also offers a message factory, so a message can be had while the
  // wrapper is still uninitialised.
  ASSERT_EQ(com::CoCreateInstance(ms::CLSID_MessageHandlerBase, nullptr, com::CLSCTX_ALL, ms::IComMessageFactory::iid,
                                  factory.putVoid()),
            com::S_OK);
  ASSERT_EQ(factory->NewMessage(keep()), com::S_OK);
  // Starts at 7 so that the 0 checked below must have been written by the wrapper.
  std::int32_t result = 7;
  EXPECT_EQ(wrapper_->DisplayMessage(messages_.back().get(), nullptr, &result), com::S_OK);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(ms::shownDialogs().empty());
  result = 7;
  // A null message is an error even before Initialize, because that check precedes the one for the
  // state.
  EXPECT_EQ(wrapper_->DisplayMessage(nullptr, nullptr, &result), com::E_POINTER);
  EXPECT_EQ(result, 0);

  // A second Initialize keeps the first numbers; Destroy tears down and allows a new start.
  ms::recordServiceCalls(true);
  ASSERT_EQ(wrapper_->Initialize(5, 6, com::Bstr(u"First").get()), com::S_OK);
  // Returns S_OK but must leave no trace: the record below has no "Initialize 8 9" before the
  // TearDown.
  ASSERT_EQ(wrapper_->Initialize(8, 9, com::Bstr(u"Second").get()), com::S_OK);
  ASSERT_EQ(wrapper_->SubmitChildInfo(3, nullptr, nullptr, nullptr, keep()), com::S_OK);
  ASSERT_EQ(wrapper_->get_MessageHandlerBase(handler.put()), com::S_OK);
  EXPECT_TRUE(handler);
  IComMessage* info = messages_.back().get();
  EXPECT_EQ(wrapper_->DisplayMessage(info, nullptr, &result), com::S_OK);
  // The service's answer comes through, unlike the 0 given before Initialize.
  EXPECT_EQ(result, 1);
  // Refused by the wrapper itself, so no second SubmitChild appears in the record.
  EXPECT_EQ(wrapper_->SubmitChildInfo(3, nullptr, nullptr, nullptr, nullptr), com::E_POINTER);
  EXPECT_EQ(wrapper_->Destroy(), com::S_OK);
  // After Destroy the wrapper refuses again, as it did before Initialize.
  EXPECT_EQ(wrapper_->SubmitChildInfo(3, nullptr, nullptr, nullptr, keep()), com::E_FAIL);
  // The same numbers that were ignored earlier now take effect, because Destroy cleared the state.
  ASSERT_EQ(wrapper_->Initialize(8, 9, com::Bstr(u"Second").get()), com::S_OK);
  // The child line reads code 3, severity 1, dialog format 8, no parent, modules 5 and 6. It
  // carries the first name, which proves the second Initialize changed nothing.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"Initialize 5 6 First", "SubmitChild 3 1 8 0 5 6 First",
                                                  "TearDown", "Initialize 8 9 Second"}));
  // One dialog in all: the display calls before Initialize showed none.
  ASSERT_EQ(ms::shownDialogs().size(), 1u);
}

TEST_F(Wrapper, FixedSeveritiesAndTexts) {
  initialized();
  using Fixed = com::HRESULT (IComMsgHandlerWrapper::*)(std::int32_t, IComMessage*, BSTR, BSTR, IComMessage**);
  // Each row pairs a method with the exact line the service must record, which fixes severity and
  // dialog format: 3 and 1 for errors, 2 and 8 for warnings, 1 and 8 for infos, 6 and 5 for
  // questions.
  struct Row {
    Fixed call;
    const char* expected;
  } rows[] = {
      {&IComMsgHandlerWrapper::SubmitChildError, "SubmitChild 11 3 1 0 5 6 Script [a] [b]"},
      {&IComMsgHandlerWrapper::SubmitChildWarning, "SubmitChild 11 2 8 0 5 6 Script [a] [b]"},
      {&IComMsgHandlerWrapper::SubmitChildInfo, "SubmitChild 11 1 8 0 5 6 Script [a] [b]"},
      {&IComMsgHandlerWrapper::SubmitChildQuestion, "SubmitChild 11 6 5 0 5 6 Script [a] [b]"},
      {&IComMsgHandlerWrapper::SubmitSiblingError, "SubmitSibling 11 3 1 0 5 6 Script [a] [b]"},
      {&IComMsgHandlerWrapper::SubmitSiblingWarning, "SubmitSibling 11 2 8 0 5 6 Script [a] [b]"},
      {&IComMsgHandlerWrapper::SubmitSiblingInfo, "SubmitSibling 11 1 8 0 5 6 Script [a] [b]"},
      {&IComMsgHandlerWrapper::SubmitSiblingQuestion, "SubmitSibling 11 6 5 0 5 6 Script [a] [b]"},
  };
  const com::Bstr a(u"a"), b(u"b");
  for (const auto& r : rows) {
    // Starts a fresh record, so each row is compared with a single call.
    ms::recordServiceCalls(true);
    // The member pointer names an interface method, so the call goes through the virtual table as
    // a client's would.
    ASSERT_EQ(((*wrapper_.get()).*r.call)(11, nullptr, a.get(), b.get(), keep()), com::S_OK);
    EXPECT_EQ(recorded(), std::vector<std::string>{r.expected});
  }
  // Null texts are left out; an empty one is a parameter.
  ms::recordServiceCalls(true);
  ASSERT_EQ(wrapper_->SubmitChildMessage(12, 2, 3, nullptr, nullptr, nullptr, keep()), com::S_OK);
  // A borrowed pointer; messages_ holds the reference while the message serves as the neighbour
  // below.
  IComMessage* first = messages_.back().get();
  ASSERT_EQ(wrapper_->SubmitSiblingMessage(13, 4, 2, first, nullptr, com::Bstr(u"").get(), keep()), com::S_OK);
  const auto calls = ms::serviceCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].parameters.empty());
  EXPECT_EQ(calls[1].parameters, std::vector<std::string>{""});
  // Argument 3 is the relative message, recorded as "0" when null.
  EXPECT_NE(calls[1].arguments.at(3), "0") << "the sibling's neighbour reached the service";
  // The service's own failure passes through.
  EXPECT_EQ(wrapper_->SubmitChildMessage(14, 9, 1, nullptr, nullptr, nullptr, keep()), com::E_INVALIDARG);
}

// Feeds pairs of text and value through the wrapper and reads the outcome from the parameter that
// reached the service.
TEST_F(Wrapper, VerboseTraceFormatsOnlyWhatFitsTheValue) {
  initialized();
  auto bstr = [](const char16_t* s) {
    com::Variant v;
    v.vt = com::VT_BSTR;
    v.bstrVal = com::Bstr(s).detach();
    return v;
  };
  // Sets the type tag first and lets the given function fill the matching field, since the tag
  // decides which field is read later.
  auto typed = [](com::VARTYPE vt, auto set) {
    com::Variant v;
    v.vt = vt;
    set(v);
    return v;
  };
  const com::Variant int5 = typed(com::VT_INT, [](com::VARIANT& v) { v.intVal = 5; });
  const com::Variant r8 = typed(com::VT_R8, [](com::VARIANT& v) { v.dblVal = 1.234; });
  // 2 to the power of 40 is 1099511627776, too large for 32 bits, so the %lld row shows that the
  // full value is formatted.
  const com::Variant i8 = typed(com::VT_I8, [](com::VARIANT& v) { v.llVal = 1LL << 40; });
  // The rows rely on exact type tags: %d accepts VT_INT but leaves the text alone for VT_I4, VT_I8
  // or a boolean. The last width is 2 to the power of 64 plus 5, which would wrap round to 5 in a
  // 64-bit count if the limit were not tested digit by digit.
  struct Row {
    const char16_t* text;
    com::Variant value;
    const char* expected;
  } rows[] = {
      {u"n=%d", int5, "n=5"},
      {u"%.2f s", r8, "1.23 s"},
      {u"%lld", i8, "1099511627776"},
      {u"at %s!", bstr(u"home"), "at home!"},
      {u"100%% %x", int5, "100% 5"},
      // Anything that would read or write more than the one value stays text.
      {u"%s %s", bstr(u"x"), "%s %s"},
      {u"%n", int5, "%n"},
      {u"%*d", int5, "%*d"},
      {u"%1$d", int5, "%1$d"},
      {u"%s", int5, "%s"},
      {u"%d", r8, "%d"},
      {u"%d", i8, "%d"},
      {u"%d", com::Variant::i4(5), "%d"},
      {u"%d", com::Variant::boolean(true), "%d"},
      {u"%", int5, "%"},
      {u"plain", int5, "plain"},
      // A width or precision beyond the trace's limit is no field a message holds.
      {u"%99999999d", int5, "%99999999d"},
      {u"%.99999999f", r8, "%.99999999f"},
      {u"%-0099999999lld", i8, "%-0099999999lld"},
      {u"%18446744073709551621d", int5, "%18446744073709551621d"},
  };
  for (const auto& r : rows) {
    ms::recordServiceCalls(true);
    // The call succeeds for each row: a text that does not fit its value is submitted unformatted,
    // not refused.
    ASSERT_EQ(wrapper_->SubmitVerboseTrace(com::Bstr(r.text).get(), r.value, keep()), com::S_OK);
    // The fixed part reads code 202, severity 0, dialog format 7, no parent and module numbers 0
    // and 0, although Initialize was given 5 and 6.
    EXPECT_EQ(recorded(), std::vector<std::string>{std::string("SubmitChild 202 0 7 0 0 0 Script [") + r.expected + "]"});
  }
  ms::recordServiceCalls(true);
  // A width of exactly 4096 is still allowed. The value 5 takes one character, leaving 4095 spaces
  // in front of it.
  ASSERT_EQ(wrapper_->SubmitVerboseTrace(com::Bstr(u"%4096d").get(), int5, keep()), com::S_OK);
  EXPECT_EQ(recorded(), std::vector<std::string>{"SubmitChild 202 0 7 0 0 0 Script [" + std::string(4095, ' ') + "5]"})
      << "a width at the limit";
  EXPECT_EQ(wrapper_->SubmitVerboseTrace(nullptr, int5, nullptr), com::E_POINTER);
}

// Invoke by name with positional arguments (given first to last).
com::HRESULT invokeByName(com::IDispatch* d, const char16_t* name, std::vector<com::Variant> argsInOrder,
                          com::VARIANT* result, std::uint16_t flags = com::DISPATCH_METHOD) {
  std::u16string n(name);
  char16_t* names[] = {n.data()};
  com::DISPID id = 0;
  // An unknown name ends here with the lookup's error, before anything is invoked.
  if (const com::HRESULT hr = d->GetIDsOfNames(com::IID_NULL, names, 1, 0, &id); hr != com::S_OK) return hr;
  // DISPPARAMS holds arguments from last to first, so the readable order of the tests has to be
  // turned round.
  std::vector<com::Variant> reversed(argsInOrder.rbegin(), argsInOrder.rend());
  com::DISPPARAMS params{reversed.data(), nullptr, std::uint32_t(reversed.size()), 0};
  return d->Invoke(id, com::IID_NULL, 0, flags, &params, result, nullptr, nullptr);
}

// Runs each submitting method twice, directly and by name, and expects the service to see no
// difference. A wrong id, argument order or type in the method table would show up here.
TEST_F(Wrapper, DispatchByNameEqualsTheDirectCalls) {
  initialized();
  // A real message for the rows to refer to, so that the passing of interface pointers by name is
  // tested with something other than null.
  const com::ComPtr<IComMessage> parent = [&] {
    com::ComPtr<IComMessage> m;
    EXPECT_EQ(wrapper_->SubmitChildError(1, nullptr, nullptr, nullptr, m.put()), com::S_OK);
    return m;
  }();
  auto unk = [](com::IUnknown* p) {
    com::Variant v;
    v.vt = com::VT_DISPATCH;
    v.punkVal = p;
    // The variant releases its pointer when it is cleared, so it needs a reference of its own.
    if (p) p->AddRef();
    return v;
  };
  auto s = [](const char* t) { return com::Variant::str(t); };
  auto i = [](std::int32_t n) { return com::Variant::i4(n); };
  const com::Bstr p1(u"p1"), p2(u"p2");
  IComMessage* par = parent.get();
  using W = IComMsgHandlerWrapper;
  // The arguments leave out the final output parameter; by name, the new message arrives as the
  // call's result.
  struct Row {
    const char16_t* name;
    std::vector<com::Variant> arguments;
    std::function<com::HRESULT(W&, IComMessage**)> direct;
  } rows[] = {
      {u"SubmitChildMessage", {i(21), i(2), i(3), unk(par), s("p1"), s("p2")},
       [&](W& w, IComMessage** m) { return w.SubmitChildMessage(21, 2, 3, par, p1.get(), p2.get(), m); }},
      {u"SubmitChildError", {i(22), unk(par), s("p1"), s("p2")},
       [&](W& w, IComMessage** m) { return w.SubmitChildError(22, par, p1.get(), p2.get(), m); }},
      {u"SubmitChildWarning", {i(23), unk(par), s("p1"), s("p2")},
       [&](W& w, IComMessage** m) { return w.SubmitChildWarning(23, par, p1.get(), p2.get(), m); }},
      {u"SubmitChildInfo", {i(24), unk(par), s("p1"), s("p2")},
       [&](W& w, IComMessage** m) { return w.SubmitChildInfo(24, par, p1.get(), p2.get(), m); }},
      {u"SubmitChildQuestion", {i(25), unk(par), s("p1"), s("p2")},
       [&](W& w, IComMessage** m) { return w.SubmitChildQuestion(25, par, p1.get(), p2.get(), m); }},
      {u"SubmitSiblingMessage", {i(26), i(4), i(6), unk(par), s("p1"), s("p2")},
       [&](W& w, IComMessage** m) { return w.SubmitSiblingMessage(26, 4, 6, par, p1.get(), p2.get(), m); }},
      {u"SubmitSiblingError", {i(27), unk(par), s("p1"), s("p2")},
       [&](W& w, IComMessage** m) { return w.SubmitSiblingError(27, par, p1.get(), p2.get(), m); }},
      {u"SubmitSiblingWarning", {i(28), unk(par), s("p1"), s("p2")},
       [&](W& w, IComMessage** m) { return w.SubmitSiblingWarning(28, par, p1.get(), p2.get(), m); }},
      {u"SubmitSiblingInfo", {i(29), unk(par), s("p1"), s("p2")},
       [&](W& w, IComMessage** m) { return w.SubmitSiblingInfo(29, par, p1.get(), p2.get(), m); }},
      {u"SubmitSiblingQuestion", {i(30), unk(par), s("p1"), s("p2")},
       [&](W& w, IComMessage** m) { return w.SubmitSiblingQuestion(30, par, p1.get(), p2.get(), m); }},
      {u"SubmitVerboseTrace", {s("t %d"), [] {
                                 // The value must be tagged VT_INT: with the i helper's VT_I4 the
                                 // text "t %d" would stay unformatted.
                                 com::Variant v;
                                 v.vt = com::VT_INT;
                                 v.intVal = 3;
                                 return v;
                               }()},
       [&](W& w, IComMessage** m) {
         com::Variant v;
         v.vt = com::VT_INT;
         v.intVal = 3;
         return w.SubmitVerboseTrace(com::Bstr(u"t %d").get(), v, m);
       }},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(com::utf8FromUtf16(r.name));
    ms::recordServiceCalls(true);
    ASSERT_EQ(r.direct(*wrapper_.get(), keep()), com::S_OK);
    const auto direct = recorded();
    // Restarted between the two calls, so each record holds one call and the two can be compared
    // whole.
    ms::recordServiceCalls(true);
    com::Variant result;
    ASSERT_EQ(invokeByName(wrapper_.get(), r.name, r.arguments, &result), com::S_OK);
    EXPECT_EQ(recorded(), direct);
    // Either tag is accepted, as both carry an interface pointer that punkVal can read.
    ASSERT_TRUE(result.vt == com::VT_DISPATCH || result.vt == com::VT_UNKNOWN);
    EXPECT_TRUE(result.punkVal) << "the new message comes back";
  }

  // The remaining members: display, the handler property, Connect, Destroy, Initialize.
  com::Variant shown;
  // Two arguments are enough: the third parameter of DisplayMessage is its output and comes back
  // in shown.
  ASSERT_EQ(invokeByName(wrapper_.get(), u"DisplayMessage", {unk(par), unk(nullptr)}, &shown), com::S_OK);
  EXPECT_EQ(shown.vt, com::VT_I4);
  EXPECT_EQ(shown.lVal, 1);
  EXPECT_EQ(ms::shownDialogs().size(), 1u);
  com::Variant handler;
  // Registered as a property, so it is read with the property-get flag and without arguments.
  ASSERT_EQ(invokeByName(wrapper_.get(), u"MessageHandlerBase", {}, &handler, com::DISPATCH_PROPERTYGET), com::S_OK);
  EXPECT_TRUE(handler.punkVal);
  com::Variant none;
  EXPECT_EQ(invokeByName(wrapper_.get(), u"Connect", {unk(nullptr)}, &none), com::S_OK);
  ms::recordServiceCalls(true);
  EXPECT_EQ(invokeByName(wrapper_.get(), u"Destroy", {}, &none), com::S_OK);
  // Takes effect because Destroy ran just before; on a wrapper still initialised it would leave
  // nothing in the record.
  EXPECT_EQ(invokeByName(wrapper_.get(), u"Initialize", {i(3), i(4), s("ByName")}, &none), com::S_OK);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"TearDown", "Initialize 3 4 ByName"}));
}

// An outer object that hands out the inner object's interfaces as its own.
struct Outer : com::Object<Outer, com::IUnknown> {
  // Holds the wrapper's inner unknown, and with it the wrapper's lifetime.
  com::ComPtr<com::IUnknown> inner;
  // Answers for interfaces the outer object lacks by asking the inner one, so a query on the outer
  // object can reach the wrapper.
  void* queryExtra(com::REFIID riid) {
    void* p = nullptr;
    if (inner && inner->QueryInterface(riid, &p) == com::S_OK) {
      static_cast<com::IUnknown*>(p)->Release();  // its reference went to us; ours comes on return
      return p;
    }
    return nullptr;
  }
};

// Checks the COM rules of aggregation: creation must ask for IUnknown, and the wrapper's
// interfaces must present the outer object's identity.
TEST_F(Wrapper, AggregatedUnderAnOuterObject) {
  com::CLSID clsid{};
  ASSERT_EQ(com::CLSIDFromProgID(u"MessageHandlerWrapper2.ComMsgHandlerWr.1", &clsid), com::S_OK);
  auto outer = com::makeObject<Outer>();
  com::ComPtr<IComMsgHandlerWrapper> refused;
  // The inner unknown is what the outer object needs to control the wrapper, so asking for another
  // interface at creation is refused.
  EXPECT_EQ(com::CoCreateInstance(clsid, outer->identity(), com::CLSCTX_INPROC_SERVER, IComMsgHandlerWrapper::iid,
                                  refused.putVoid()),
            com::CLASS_E_NOAGGREGATION);
  ASSERT_EQ(com::CoCreateInstance(clsid, outer->identity(), com::CLSCTX_INPROC_SERVER, com::IUnknown::iid,
                                  outer->inner.putVoid()),
            com::S_OK);
  // The query starts at the outer object and reaches the wrapper through queryExtra.
  auto w = com::ComPtr<com::IUnknown>(outer->identity()).query<IComMsgHandlerWrapper>();
  ASSERT_TRUE(w);
  com::ComPtr<com::IUnknown> identity;
  ASSERT_EQ(w->QueryInterface(com::IUnknown::iid, identity.putVoid()), com::S_OK);
  // Asking the wrapper for IUnknown must lead to the outer object, or clients would see two
  // objects where there is one.
  EXPECT_EQ(identity.get(), outer->identity());
  EXPECT_TRUE(com::sameObject(w.query<com::IDispatch>().get(), outer->identity()));
  // Works as it does alone, by name too.
  ASSERT_EQ(w->Initialize(5, 6, com::Bstr(u"Outer").get()), com::S_OK);
  ms::recordServiceCalls(true);
  com::Variant result;
  ASSERT_EQ(
      invokeByName(w.query<com::IDispatch>().get(), u"SubmitChildInfo",
                   {com::Variant::i4(8), com::Variant(), com::Variant::str("x"), com::Variant::str("y")}, &result),
      com::S_OK);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"SubmitChild 8 1 8 0 5 6 Outer [x] [y]"}));
  // The wrapper's interface has to be released while the wrapper exists, so this comes before the
  // inner unknown is dropped.
  w.reset();
  identity.reset();
  result = com::Variant();
  outer->inner.reset();  // the wrapper goes with the inner unknown
  com::CoFreeUnusedLibraries();
  // The outer object is still alive here, and it must not keep the library loaded.
  EXPECT_FALSE(loaded());
}

// Loads and unloads the library three times, to show that its method table is registered and
// withdrawn along with it each time.
TEST_F(Wrapper, LateBindingAcrossUnloadAndReload) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Also holds in the first round, before create() has loaded the library.
    EXPECT_EQ(com::findInterfaceInfo(IComMsgHandlerWrapper::iid), nullptr) << "the table outlived its library";
    auto w = create();
    ASSERT_TRUE(w);
    const com::InterfaceInfo* table = com::findInterfaceInfo(IComMsgHandlerWrapper::iid);
    ASSERT_NE(table, nullptr);
    // Id 16 is part of the contract with late-bound clients and must be the same in each round.
    EXPECT_EQ(table->idOfName(u"SubmitVerboseTrace"), 16);
    com::Variant none;
    EXPECT_EQ(invokeByName(w.query<com::IDispatch>().get(), u"Initialize",
                           {com::Variant::i4(1), com::Variant::i4(2), com::Variant::str("Late")}, &none),
              com::S_OK);
    w.reset();
    com::CoFreeUnusedLibraries();
    EXPECT_FALSE(loaded());
    // A table pointer obtained earlier must still answer after the library has gone.
    EXPECT_EQ(table->idOfName(u"SubmitVerboseTrace"), 16);
  }
}

}  // namespace
