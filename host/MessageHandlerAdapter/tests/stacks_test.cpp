// Submits, stack ids, merges, sizes and error queries over the message service stand-in.
#include <atomic>
#include <functional>

#include "fixture.hpp"

using namespace adapter_test;
using zpr::com::E_POINTER;
using zpr::com::VT_I4;
using zpr::comsupport::ComError;

namespace {

// Submits messages through the handler and checks the ids that come back, the parent and child
// links behind them and the calls the service recorded. An id has two parts: the low 16 bits are
// the service's message id and the key of the map, the upper bits tell success or error, here kOk
// and kError. Lookups use the low part alone, so ids with other upper bits still lead to the same
// message. The second half of the code puts a forwarding handler before the service to see which
// interface a submit without a stack uses. Class registrations reach beyond a test, so tests that
// change them put them back.
constexpr std::int32_t kOk = 0x40000, kError = std::int32_t(0x80040000u);

TEST_F(Connected, ResultBitsOfASubmit) {
  const std::int32_t parent = submit(SeverityWarning);
  // Names the same message as parent, since the low 16 bits are untouched, but reads as an error:
  // 0x0004nnnn becomes 0x8004nnnn.
  const std::int32_t failedParent = std::int32_t(std::uint32_t(parent) | 0x80000000u);
  // One submit and the upper bits its id must have. The last two rows differ in the reference:
  // info below parent's failed form gives kError although neither message is an error, so the bits
  // of the reference id count as well.
  struct Row {
    tagSeverity severity;
    std::int32_t reference;
    std::int32_t bits;
  } rows[] = {
      {SeverityTrace, 0, kOk},          {SeverityInfo, 0, kOk},          {SeverityWarning, 0, kOk},
      {SeverityQuestion, 0, kOk},       {SeverityError, 0, kError},      {SeveritySevereError, 0, kError},
      {SeveritySystemError, 0, kError}, {SeverityWarning, parent, kOk},  {SeverityInfo, failedParent, kError},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "severity " << r.severity << " reference " << std::hex << r.reference);
    const std::int32_t id = submit(r.severity, r.reference);
    EXPECT_EQ(id & ~0xFFFF, r.bits);
    EXPECT_NE(id & 0xFFFF, 0);
    // The key is the service's id of the stored message, and the child hangs below its reference.
    auto m = messageOf(id);
    EXPECT_EQ(serviceId(m.get()), id & 0xFFFF);
    // Both rows with a reference hang below the same message, so parent serves for failedParent
    // too.
    if (r.reference) {
      EXPECT_EQ(serviceId(parentOf(m.get()).get()), parent & 0xFFFF);
    }
  }
  // The service got the arguments, the reference by its message.
  const auto calls = ms::serviceCalls();
  ASSERT_FALSE(calls.empty());
  // This is the last row's submit: code 100 and format 8 are what the fixture's submit passes, 1
  // is info, and the failed reference arrives as the plain message id without its upper bits.
  EXPECT_EQ(calls.back(), (ms::ServiceCall{"SubmitChild",
                                           {"100", "1", "8", std::to_string(parent & 0xFFFF), "9", "2", "A"},
                                           {}}));
}

TEST_F(Connected, NoStackSubmitsLeaveTheMapAsItWas) {
  const long live = ms::liveMessages();
  // There are two ways to ask for no stack: this format with the last argument false, or, as in
  // the next call, an ordinary format with it true. Both return 0.
  EXPECT_EQ(handler_.SubmitChildMessage(5, SeverityError, DialogFormatNoStack, nullptr, 0, 9, 2, u"A", false), 0);
  EXPECT_EQ(handler_.SubmitSiblingMessage(6, SeverityInfo, tagDialogFormat(2), nullptr, 0, 9, 2, u"A", true), 0);
  // Both reached the service, and nothing holds their messages.
  const auto calls = ms::serviceCalls();
  ASSERT_GE(calls.size(), 2u);
  // The no-stack format is passed on to the service as it is, recorded as "7"; the adapter does
  // not replace it.
  EXPECT_EQ(calls[calls.size() - 2].arguments, (std::vector<std::string>{"5", "3", "7", "0", "9", "2", "A"}));
  EXPECT_EQ(calls.back().method, "SubmitSibling");
  EXPECT_EQ(ms::liveMessages(), live);
}

TEST_F(Connected, ParametersReachTheServiceInOrder) {
  VTCParameterListItem text(u"Zephrun äß"), number(42), single(1.5f), twice(2.25);
  VTCParameterListItem copy(text);
  copy = number;  // deep copies: the original's text stays valid
  // Six entries give five recorded parameters, because the null pointer is skipped. The last one
  // reads "42" since copy was overwritten with number, while text still gives its own string.
  const VTCParameterList list{&text, nullptr, &number, &single, &twice, &copy};
  submit();
  handler_.SubmitChildMessage(7, SeverityInfo, tagDialogFormat(8), &list, 0, 9, 2, u"A", true);
  EXPECT_EQ(ms::serviceCalls().back().parameters,
            (std::vector<std::string>{"Zephrun äß", "42", "1.5", "2.25", "42"}));
  // An empty list is accepted and records no parameters.
  const VTCParameterList empty;
  handler_.SubmitChildMessage(7, SeverityInfo, tagDialogFormat(8), &empty, 0, 9, 2, u"A", true);
  EXPECT_TRUE(ms::serviceCalls().back().parameters.empty());
}

TEST_F(Connected, UpperBitsOfAStackIdAreIgnored) {
  const std::int32_t id = submit();
  // Keeps the key and changes the rest: 0x00040005, for example, would become 0x00010005.
  const std::int32_t other = (id & 0xFFFF) | 0x00010000;
  EXPECT_TRUE(handler_.IsMessageOnStack(other));
  EXPECT_EQ(handler_.GetStackSize(other), 1);
  EXPECT_EQ(serviceId(messageOf(other).get()), id & 0xFFFF);
  // Deleting through other removes the one message both ids name, so the later delete through id
  // returns false instead of throwing. TearDown depends on that, as id is still in made_.
  EXPECT_TRUE(handler_.DeleteMessage(other));
  EXPECT_FALSE(handler_.IsMessageOnStack(id));
  EXPECT_FALSE(handler_.DeleteMessage(id));
}

TEST_F(Connected, SizesAndMerges) {
  const std::int32_t a = submit(SeverityWarning);
  // A message without a parent counts as a stack of one, while the count of children leaves out
  // the message itself.
  EXPECT_EQ(handler_.GetStackSize(a), 1);  // no parent
  EXPECT_EQ(handler_.GetStackSizeChildren(a), 0);

  // B without parent goes itself below A's new parent; the result keeps A's id and takes
  // B's error.
  const std::int32_t b = submit(SeverityError);
  EXPECT_EQ(handler_.MergeStacks(a, b), (a & 0xFFFF) | kError);
  EXPECT_EQ(handler_.GetStackSize(a), 2);
  EXPECT_EQ(handler_.GetStackSize(b), 2);
  // Taken once and kept: the next merge must add to this same parent, so the later check reads its
  // children through this pointer.
  auto parent = parentOf(messageOf(a).get());
  ASSERT_TRUE(parent);
  EXPECT_EQ(childIds(parent.get()), (std::vector{a & 0xFFFF, b & 0xFFFF}));

  // A parented B brings all of its siblings.
  const std::int32_t c = submit(SeverityInfo);
  // c had no parent until d was submitted as its sibling; now both share one and c's stack counts
  // two.
  const std::int32_t d = submit(SeverityInfo, c, true);
  EXPECT_EQ(handler_.GetStackSize(c), 2);
  // Only d is named, yet c moves along, and in front of d, because the children keep their order.
  // The result is still an error although c and d are infos, since b is already in a's stack.
  EXPECT_EQ(handler_.MergeStacks(a, d), (a & 0xFFFF) | kError);
  EXPECT_EQ(childIds(parent.get()), (std::vector{a & 0xFFFF, b & 0xFFFF, c & 0xFFFF, d & 0xFFFF}));

  // Children of B become A's own children.
  const std::int32_t e = submit(SeverityInfo);
  const std::int32_t f = submit(SeverityInfo, e);
  const std::int32_t g = submit(SeverityInfo, e);
  EXPECT_EQ(handler_.GetStackSizeChildren(e), 2);
  EXPECT_EQ(handler_.MergeStacksChildren(c, e), (c & 0xFFFF) | kError);  // c's stack holds b
  // f and g hang below c itself now, not beside it, and e is left without children.
  EXPECT_EQ(childIds(messageOf(c).get()), (std::vector{f & 0xFFFF, g & 0xFFFF}));
  EXPECT_EQ(handler_.GetStackSizeChildren(e), 0);
  // Moves f and g back. The result is kOk although c's own stack holds the error b: what counts is
  // the stack of the first argument and the children it receives.
  EXPECT_EQ(handler_.MergeStacksChildren(e, c), (e & 0xFFFF) | kOk);
}

TEST_F(Connected, ErrorOnStackLooksAtEverySibling) {
  const std::int32_t info = submit(SeverityInfo);
  EXPECT_FALSE(handler_.ErrorOnStack(info));
  // Joins info's stack as a sibling. question is then attached through warning, so the stack can
  // be entered from three different ids.
  const std::int32_t warning = submit(SeverityWarning, info, true);
  EXPECT_FALSE(handler_.ErrorOnStack(info));
  const std::int32_t question = submit(SeverityQuestion, warning, true);
  // A question has a higher number than the errors but does not count as one.
  EXPECT_FALSE(handler_.ErrorOnStack(question));
  submit(SeveritySevereError, info, true);
  submit(SeverityTrace, info, true);  // after the error: the walk goes on
  // The error was submitted after info, warning and question, so the answer cannot come from the
  // entry message alone; it is the same from either end.
  EXPECT_TRUE(handler_.ErrorOnStack(info));
  EXPECT_TRUE(handler_.ErrorOnStack(question));
  // A lone message without siblings has to be examined too.
  EXPECT_TRUE(handler_.ErrorOnStack(submit(SeveritySystemError)));
}

TEST_F(Connected, MissingIdsThrowWithTheirSource) {
  const std::int32_t known = submit();
  // Takes the number after known, wrapped to 16 bits, and adds upper bits of its own so that the
  // error value can show they were removed. The assertion below makes sure that the number is
  // really free.
  const std::int32_t missing = 0x00030000 | ((known + 1) & 0xFFFF);
  ASSERT_FALSE(handler_.IsMessageOnStack(missing));
  const std::int32_t reduced = missing & 0xFFFF;
  VTCMessageGUIHandler& h = handler_;
  // A call with a missing id and the method name its exception must carry. That name is not always
  // the method called: the sibling submit reports SubmitChildMessage, GetStackSizeChildren reports
  // GetStackSize, and the object lookup reports DisplayMessages. The strings are compared exactly.
  struct Row {
    const char* name;
    std::function<void()> call;
    std::u16string source;
  } rows[] = {
      {"child", [&] { h.SubmitChildMessage(1, SeverityInfo, tagDialogFormat(8), nullptr, missing, 9, 2, u"A", false); },
       u"SubmitChildMessage"},
      {"sibling",
       [&] { h.SubmitSiblingMessage(1, SeverityInfo, tagDialogFormat(8), nullptr, missing, 9, 2, u"A", false); },
       u"SubmitChildMessage"},
      {"merge a", [&] { h.MergeStacks(missing, known); }, u"MergeStacks"},
      {"merge b", [&] { h.MergeStacks(known, missing); }, u"MergeStacks"},
      {"merge children a", [&] { h.MergeStacksChildren(missing, known); }, u"MergeStacksChildren"},
      {"merge children b", [&] { h.MergeStacksChildren(known, missing); }, u"MergeStacks"},
      {"size", [&] { h.GetStackSize(missing); }, u"GetStackSize"},
      {"size children", [&] { h.GetStackSizeChildren(missing); }, u"GetStackSize"},
      {"error", [&] { h.ErrorOnStack(missing); }, u"ErrorOnStack"},
      {"object", [&] { h.GetMessageObjectFromStackId(missing); }, u"DisplayMessages"},
      {"browser", [&] { h.DisplayMessageBrowser({known, missing}, true, nullptr); }, u"DisplayMessageBrowser"},
      {"display", [&] { h.DisplayMessages(missing, 0, false, nullptr); }, u"DisplayMessages"},
      {"display root", [&] { h.DisplayMessages(known, missing, true, nullptr); }, u"DisplayMessages"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      // The lambdas return nothing, so a call that does not throw falls through to the failure
      // below.
      r.call();
      ADD_FAILURE() << "no exception";
    } catch (const VTCMessageHandlerException& e) {
      EXPECT_EQ(e.GetErrorMessage(), u"Message not found");
      EXPECT_EQ(e.GetErrorCode(), 1);
      EXPECT_EQ(e.GetErrorSource(), u"Vantor::MessageHandler::VTCMessageHandler::" + r.source);
      const auto value = e.GetObjectValue();
      EXPECT_EQ(value.vt, VT_I4);
      // The exception carries the reduced id as a 32-bit integer: for 0x00030006 it would be 6.
      EXPECT_EQ(value.lVal, reduced);
      EXPECT_TRUE(e.GetErrorHelpFile().empty());
    }
  }
  // Nothing was shown, and the known id survived the failed displays.
  EXPECT_TRUE(ms::shownDialogs().empty());
  // The browser row listed known first and asked for forgetting, so known would be gone if ids
  // were dropped before all of them were looked up.
  EXPECT_TRUE(handler_.IsMessageOnStack(known));
}

TEST_F(Connected, ConnectionAndTearDown) {
  // SetUp turns the recording on before it connects, so its own Initialize is the first entry.
  EXPECT_EQ(ms::serviceCalls().front(), (ms::ServiceCall{"Initialize", {"9", "2", "Adapter"}, {}}));
  {
    VTCMessageHandler h;
    // A null module name is allowed and reaches the service as an empty string.
    h.InitializeMessageHandler(4, 1, nullptr);
    h.DestroyMessageHandler();
    h.DestroyMessageHandler();
  }  // and its destructor: one tear-down in all
  const auto calls = ms::serviceCalls();
  // SetUp's Initialize, this handler's Initialize and a single TearDown. Neither the second
  // destroy nor the destructor may add a fourth.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], (ms::ServiceCall{"Initialize", {"4", "1", ""}, {}}));
  EXPECT_EQ(calls[2].method, "TearDown");

  // Without a connection the service calls raise E_POINTER.
  VTCMessageHandler idle;
  try {
    // idle was never initialized, so it has no service object. The failure is a ComError, unlike
    // the failed creation below, which the adapter reports with its own exception type.
    idle.SubmitChildMessage(1, SeverityInfo, tagDialogFormat(8), nullptr, 0, 0, 0, nullptr, false);
    ADD_FAILURE() << "no exception";
  } catch (const ComError& e) {
    EXPECT_EQ(e.Error(), E_POINTER);
  }

  // A service that cannot be created.
  ms::revokeClassObjects();
  VTCMessageHandler refused;
  try {
    refused.InitializeMessageHandler(4, 1, u"x");
    ADD_FAILURE() << "no exception";
  } catch (const VTCMessageHandlerException& e) {
    EXPECT_EQ(e.GetErrorMessage(), u"Creating CLSID_MessageHandlerBase COM object failed");
    // The code of the failed creation is kept next to the adapter's text.
    EXPECT_EQ(e.GetErrorCode(), zpr::com::REGDB_E_CLASSNOTREG);
  }
  // The tests that follow need the classes again; handler_ was connected before they were revoked.
  ms::registerClassObjects();
}

}  // namespace

namespace {

// A service handler that offers the second interface: the stand-in's handler behind it, the
// submits without result counted.
class SecondInterfaceHandler final
    : public zpr::com::Object<SecondInterfaceHandler, ms::IComMessageHandlerBase, ms::IComMessageHandlerNoResult> {
 public:
  using HRESULT = zpr::com::HRESULT;
  using BSTR = zpr::com::BSTR;
  // Takes its target from the static pointer because the class factory creates the object without
  // arguments. standIn must be set before the first creation, or the forwarding methods would call
  // through null.
  SecondInterfaceHandler() : real_(standIn) {}
  static inline ComPtr<ms::IComMessageHandlerBase> standIn;  // made before this class takes the class id
  // Static, as the test never holds the object that the factory makes; the test sets it to 0
  // before counting.
  static inline std::atomic<int> noResultSubmits{0};

  // Reports zero type descriptions, in line with the other dispatch methods, which are not
  // implemented.
  HRESULT GetTypeInfoCount(std::uint32_t* n) override { return *n = 0, zpr::com::S_OK; }
  HRESULT GetTypeInfo(std::uint32_t, zpr::com::LCID, void**) override { return zpr::com::E_NOTIMPL; }
  HRESULT GetIDsOfNames(zpr::com::REFIID, char16_t**, std::uint32_t, zpr::com::LCID, zpr::com::DISPID*) override {
    return zpr::com::E_NOTIMPL;
  }
  HRESULT Invoke(zpr::com::DISPID, zpr::com::REFIID, zpr::com::LCID, std::uint16_t, zpr::com::DISPPARAMS*, VARIANT*,
                 zpr::com::EXCEPINFO*, std::uint32_t*) override {
    return zpr::com::E_NOTIMPL;
  }
  HRESULT TearDown() override { return real_->TearDown(); }
  HRESULT Initialize(std::int32_t a, std::int32_t b, BSTR c) override { return real_->Initialize(a, b, c); }
  HRESULT SubmitChild(std::int64_t a, std::int32_t b, std::int32_t c, ms::IComParameterList* d, ms::IComMessage* e,
                      std::int32_t f, std::int32_t g, BSTR h, ms::IComMessage** m) override {
    // Forwarded without counting, so noResultSubmits tells the two interfaces apart.
    return real_->SubmitChild(a, b, c, d, e, f, g, h, m);
  }
  HRESULT SubmitSibling(std::int64_t a, std::int32_t b, std::int32_t c, ms::IComParameterList* d, ms::IComMessage* e,
                        std::int32_t f, std::int32_t g, BSTR h, ms::IComMessage** m) override {
    return real_->SubmitSibling(a, b, c, d, e, f, g, h, m);
  }
  HRESULT ShowList(ms::IComMessageList* a, BSTR b, std::int32_t* c) override { return real_->ShowList(a, b, c); }
  HRESULT ShowOne(ms::IComMessage* a, ms::IComMessage* b, BSTR c, std::int32_t* d) override {
    return real_->ShowOne(a, b, c, d);
  }
  HRESULT get_ProductInformation(ms::IComProductInformation** p) override { return real_->get_ProductInformation(p); }
  // Overloads the submit above and differs in having no out parameter, which is how the second
  // interface declares it.
  HRESULT SubmitChild(std::int64_t a, std::int32_t b, std::int32_t c, ms::IComParameterList* d, ms::IComMessage* e,
                      std::int32_t f, std::int32_t g, BSTR h) override {
    ++noResultSubmits;
    // The real submit still hands out a message. This pointer releases it on return, so nothing
    // here keeps it alive and the live count stays level.
    ComPtr<ms::IComMessage> m;
    return real_->SubmitChild(a, b, c, d, e, f, g, h, m.put());
  }
  HRESULT SubmitSibling(std::int64_t a, std::int32_t b, std::int32_t c, ms::IComParameterList* d, ms::IComMessage* e,
                        std::int32_t f, std::int32_t g, BSTR h) override {
    ++noResultSubmits;
    ComPtr<ms::IComMessage> m;
    return real_->SubmitSibling(a, b, c, d, e, f, g, h, m.put());
  }
// Stubs for the interface's reserved methods, which must be defined before the class can be
// created. override turns a number that the interface lacks into a compile error.
#define RESERVED(n) \
  HRESULT Reserved##n() override { return zpr::com::E_NOTIMPL; }
  RESERVED(7) RESERVED(8) RESERVED(9) RESERVED(10) RESERVED(11) RESERVED(12) RESERVED(13) RESERVED(14) RESERVED(15)
  RESERVED(16) RESERVED(17) RESERVED(19)
#undef RESERVED

 private:
  // Shares ownership of the real handler, so the object keeps working after the test resets
  // standIn.
  ComPtr<ms::IComMessageHandlerBase> real_;
};

TEST_F(Connected, NoStackSubmitsTakeTheSecondInterfaceWhereTheServiceHasIt) {
  ComPtr<zpr::com::IUnknown> u;
  // Has to come before the registration below: while the class id still leads to the service's own
  // handler, this creates the object to forward to.
  ASSERT_EQ(zpr::com::CoCreateInstance(ms::CLSID_MessageHandlerBase, nullptr, zpr::com::CLSCTX_ALL,
                                       zpr::com::IUnknown::iid, u.putVoid()),
            zpr::com::S_OK);
  SecondInterfaceHandler::standIn = u.query<ms::IComMessageHandlerBase>();
  auto factory = zpr::com::makeObject<zpr::com::ClassFactory<SecondInterfaceHandler>>();
  zpr::com::DWORD cookie = 0;
  // From here a creation by this class id gives a SecondInterfaceHandler, which is what h connects
  // to.
  ASSERT_EQ(zpr::com::CoRegisterClassObject(ms::CLSID_MessageHandlerBase, factory.get(),
                                            zpr::com::CLSCTX_INPROC_SERVER, zpr::com::REGCLS_MULTIPLEUSE, &cookie),
            zpr::com::S_OK);
  VTCMessageHandler h;
  h.InitializeMessageHandler(9, 2, u"second");
  // h already has its object. Revoking right away lets later creations reach the service's own
  // class again.
  zpr::com::CoRevokeClassObject(cookie);
  const long live = ms::liveMessages();
  SecondInterfaceHandler::noResultSubmits = 0;
  EXPECT_EQ(h.SubmitChildMessage(1, SeverityError, DialogFormatNoStack, nullptr, 0, 9, 2, u"A", false), 0);
  EXPECT_EQ(h.SubmitSiblingMessage(2, SeverityInfo, tagDialogFormat(2), nullptr, 0, 9, 2, u"A", true), 0);
  // One for the child submit with the no-stack format and one for the sibling submit with the
  // flag: both went through the second interface.
  EXPECT_EQ(SecondInterfaceHandler::noResultSubmits, 2);
  EXPECT_EQ(ms::liveMessages(), live);
  // A stack still comes from the base interface's submit.
  const std::int32_t id = h.SubmitChildMessage(3, SeverityInfo, tagDialogFormat(2), nullptr, 0, 9, 2, u"A", false);
  // h submitted this stack, but TearDown can delete it through handler_ because the handlers share
  // one map.
  made_.push_back(id);
  // Still 2, so a submit that needs its message back did not use the interface without a result.
  EXPECT_EQ(SecondInterfaceHandler::noResultSubmits, 2);
  EXPECT_TRUE(h.IsMessageOnStack(id));
  // The pointer is static and would otherwise keep the service's handler alive after the test.
  SecondInterfaceHandler::standIn.reset();
}

}  // namespace
