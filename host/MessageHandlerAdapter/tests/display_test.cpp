// Fixed-severity submits, the display of stacks through the service's headless dialogs, and
// the product information.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.hpp"

using namespace adapter_test;
using zpr::comsupport::ComError;

namespace {

// Runs the fixture's connected handler and compares what callers get back, and which ids stay in
// the message map, with what the service noted in serviceCalls and shownDialogs. The dialogs are
// headless: a show returns the value last given to setDialogAnswer. That answer, the failure set
// by failDialogs and the log path outlive a single call, so the tests set them back to 1, 0 and
// empty once they are done. Stacks whose ids are in made_ are deleted by the fixture's TearDown,
// which then compares the count of live messages. The last test needs no service and only feeds a
// null object to a constructor.
TEST_F(Connected, FixedSeveritySubmitsUseTheHandlersModule) {
  using Submit = std::int32_t (VTCComfortMessageHandler::*)(int, tagDialogFormat, const VTCParameterList*, bool);
  // Pairs a submit method with the severity it has to pass on. The message code is derived from
  // the severity, so the error row (3) is recorded with code "43" and a mixed-up row shows at
  // once.
  struct Row {
    Submit submit;
    int severity;
  } rows[] = {
      {&VTCComfortMessageHandler::SubmitTraceMessage, 0},       {&VTCComfortMessageHandler::SubmitInfoMessage, 1},
      {&VTCComfortMessageHandler::SubmitWarningMessage, 2},     {&VTCComfortMessageHandler::SubmitErrorMessage, 3},
      {&VTCComfortMessageHandler::SubmitSevereErrorMessage, 4}, {&VTCComfortMessageHandler::SubmitSystemErrorMessage, 5},
      {&VTCComfortMessageHandler::SubmitQuestionMessage, 6},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.severity);
    VTCParameterListItem p(u"p");
    const VTCParameterList list{&p};
    const std::int32_t id = (handler_.*r.submit)(40 + r.severity, tagDialogFormat(2), &list, false);
    made_.push_back(id);
    // The low 16 bits are the message's own id and differ from run to run, so they are masked off.
    // The range needs its upper bound: question is 6, above system error at 5, yet gives the
    // success bits 0x40000.
    EXPECT_EQ(id & ~0xFFFF, r.severity >= 3 && r.severity <= 5 ? std::int32_t(0x80040000u) : 0x40000);
    // These submits take no module arguments. The "9", "2" and "Adapter" come from
    // InitializeMessageHandler in the fixture's SetUp, and the "0" before them means no reference
    // message.
    EXPECT_EQ(ms::serviceCalls().back(),
              (ms::ServiceCall{"SubmitChild",
                               {std::to_string(40 + r.severity), std::to_string(r.severity), "2", "0", "9", "2",
                                "Adapter"},
                               {"p"}}));
    // With the last argument true no stack is kept and the result is 0, so there is no id to add
    // to made_.
    EXPECT_EQ((handler_.*r.submit)(1, tagDialogFormat(2), nullptr, true), 0);
  }
}

TEST_F(Connected, MessageBrowser) {
  // Submitted with a null parameter list, so the placeholder has no value: the dialog below shows
  // "first", without "%1" and without the space before it.
  ms::setCatalogueText(9, 501, "first %1");
  ms::setCatalogueText(9, 502, "second");
  const std::int32_t a = handler_.SubmitErrorMessage(501, tagDialogFormat(1), nullptr, false);
  const std::int32_t b = handler_.SubmitInfoMessage(502, tagDialogFormat(1), nullptr, false);
  made_ = {a, b};
  ms::setDialogAnswer(4);
  // The ids go in as b, a, against the order of submitting, to show that the list's order decides.
  // The false keeps both on the map, which the last line of the test relies on.
  EXPECT_EQ(handler_.DisplayMessageBrowser({b, a}, false, u"Browser"), 4);
  // An empty list is still shown, and answered.
  ms::setDialogAnswer(6);
  EXPECT_EQ(handler_.DisplayMessageBrowser({}, true, nullptr), 6);
  // Back to the answer that other tests expect without setting one.
  ms::setDialogAnswer(1);
  const auto shown = ms::shownDialogs();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Browser");
  // The service knows messages by the low 16 bits, so the result bits of a and b have to go before
  // the comparison.
  EXPECT_EQ(shown[0].ids, (std::vector{b & 0xFFFF, a & 0xFFFF}));
  EXPECT_EQ(shown[0].texts, (std::vector<std::string>{"second", "first"}));
  EXPECT_TRUE(shown[1].ids.empty());
  EXPECT_TRUE(shown[1].title.empty());
  EXPECT_TRUE(handler_.IsMessageOnStack(a) && handler_.IsMessageOnStack(b));
}

TEST_F(Connected, BrowserForgetsIdsUpToTheFirstUnknownOne) {
  const std::int32_t three = submit(), nine = submit(), four = submit();
  // An id unknown before the show is refused and nothing is forgotten.
  EXPECT_TRUE(handler_.DeleteMessage(nine));
  // All ids are looked up before the dialog opens. The deleted one in the middle therefore also
  // keeps three, which stands before it, from being forgotten.
  EXPECT_THROW(handler_.DisplayMessageBrowser({three, nine, four}, true, nullptr), VTCMessageHandlerException);
  EXPECT_TRUE(ms::shownDialogs().empty());
  EXPECT_TRUE(handler_.IsMessageOnStack(three) && handler_.IsMessageOnStack(four));
  // One that is gone by the time of forgetting (listed twice) stops it there.
  const std::int32_t again = submit();
  // Forgetting runs in list order: three goes, the first again goes, the second again is no longer
  // found and ends the run, so four stays. The dialog's answer is still returned.
  EXPECT_EQ(handler_.DisplayMessageBrowser({three, again, again, four}, true, nullptr), 1);
  // The duplicate is shown twice, giving four entries. Index 0 is this show, as the refused one
  // above left no record.
  EXPECT_EQ(ms::shownDialogs().at(0).ids.size(), 4u);
  EXPECT_FALSE(handler_.IsMessageOnStack(three));
  EXPECT_FALSE(handler_.IsMessageOnStack(again));
  EXPECT_TRUE(handler_.IsMessageOnStack(four));
}

TEST_F(Connected, DisplayMessagesForgetsTheShownIdButNotTheRoot) {
  const std::int32_t root = submit(SeverityError);
  const std::int32_t shown = submit(SeverityWarning, root, true);
  ms::setDialogAnswer(3);
  // Both messages reach the dialog, the shown one first, but the true forgets just the first
  // argument's id.
  EXPECT_EQ(handler_.DisplayMessages(shown, root, true, u"One"), 3);
  ms::setDialogAnswer(1);
  EXPECT_FALSE(handler_.IsMessageOnStack(shown));
  EXPECT_TRUE(handler_.IsMessageOnStack(root));
  const auto dialogs = ms::shownDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].ids, (std::vector{shown & 0xFFFF, root & 0xFFFF}));
  EXPECT_EQ(dialogs[0].title, "One");
  // A root of 0 means no root and raises no lookup error; false leaves the shown message on the
  // map.
  EXPECT_EQ(handler_.DisplayMessages(root, 0, false, nullptr), 1);
  EXPECT_TRUE(handler_.IsMessageOnStack(root));
}

TEST_F(Connected, AFailingShowLeavesTheMapAsItWas) {
  const std::int32_t a = submit(), b = submit();
  ms::failDialogs(zpr::com::E_ACCESSDENIED);
  // The lambdas refer to a and b, and the temporary vector lives until the loop ends. Both shows
  // ask for forgetting, so a map changed before the failure would be noticed below.
  for (const auto& show : std::vector<std::function<void()>>{
           [&] { handler_.DisplayMessageBrowser({a, b}, true, nullptr); },
           [&] { handler_.DisplayMessages(a, b, true, nullptr); }}) {
    try {
      show();
      ADD_FAILURE() << "no exception";
    } catch (const ComError& e) {
      // The service's failure arrives as a ComError with its own code, not as the adapter's
      // VTCMessageHandlerException.
      EXPECT_EQ(e.Error(), zpr::com::E_ACCESSDENIED);
    }
  }
  ms::failDialogs(0);
  EXPECT_TRUE(handler_.IsMessageOnStack(a) && handler_.IsMessageOnStack(b));
}

TEST_F(Connected, ProductInformationRoundTrips) {
  auto info = handler_.GetProductInfo();
  ASSERT_TRUE(info);
  // Product information is shared, so language and logging are read first and written back at the
  // end of the test.
  const auto language = info->GetLanguage();
  const bool logging = info->GetLogging();
  info->SetDisplayMode(tagDisplayMode(1));
  info->SetLanguage(u"de-de");
  info->SetLogging(true);
  info->SetMessageCreationMode(tagMessageCreateMode(2));
  info->SetProductName(u"Zephrun ü");
  info->SetSerialize(true);
  info->SetMessageControlView(tagMessageControlView(3));
  // Another handler's product information is the same.
  auto other = handler_.GetProductInfo();
  EXPECT_EQ(other->GetDisplayMode(), 1);
  EXPECT_EQ(other->GetLanguage(), u"de-de");
  EXPECT_TRUE(other->GetLogging());
  EXPECT_EQ(other->GetMessageCreationMode(), 2);
  EXPECT_EQ(other->GetProductName(), u"Zephrun ü");
  EXPECT_TRUE(other->GetSerialize());
  EXPECT_EQ(other->GetMessageControlView(), 3);
  info->SetSerialize(false);
  EXPECT_FALSE(other->GetSerialize());

  std::vector<ms::ServiceCall> puts;
  // The record holds other calls too, such as Initialize; rfind from position 0 is a test for the
  // prefix.
  for (auto& c : ms::serviceCalls())
    if (c.method.rfind("put_", 0) == 0) puts.push_back(c);
  // Seven setters above plus the second SetSerialize make eight. Indexes follow the order of the
  // calls: 2 is logging, 4 the product name.
  ASSERT_EQ(puts.size(), 8u);
  EXPECT_EQ(puts[2], (ms::ServiceCall{"put_Logging", {"1"}, {}}));
  EXPECT_EQ(puts[4].arguments, std::vector<std::string>{"Zephrun ü"});
  info->SetDisplayMode(tagDisplayMode(0));
  info->SetMessageControlView(tagMessageControlView(0));
  info->SetLanguage(language.c_str());
  info->SetLogging(logging);
}

TEST_F(Connected, ProductLogHeaderAndTerminator) {
  // The process id keeps test runs side by side from writing to the same file, and the remove
  // below drops text left by an earlier process with that id.
  const auto path = std::filesystem::path(::testing::TempDir()) / ("msgadapter_log_" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  ms::setLogPath(path.string());
  auto info = handler_.GetProductInfo();
  info->WriteProductLogHeader(u"t", true, false);
  info->WriteProductLogTerminator(u"end");
  ms::setLogPath({});
  const auto calls = ms::serviceCalls();
  ASSERT_GE(calls.size(), 2u);
  // The two flags reach the service in reverse order: true, false is recorded as "0", "1".
  EXPECT_EQ(calls[calls.size() - 2], (ms::ServiceCall{"LogHeader", {"t", "0", "1"}, {}}));
  EXPECT_EQ(calls.back(), (ms::ServiceCall{"LogTerminator", {"end"}, {}}));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("==== t"), std::string::npos) << text.str();
  EXPECT_LT(text.str().find("==== t"), text.str().find("---- end"));
  std::filesystem::remove(path);
}

TEST(ProductInformation, AnObjectWithoutTheInterfaceIsRefused) {
  try {
    // The constructor has to throw; the next line runs only if it did not.
    VTCProductInformation none(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const VTCMessageHandlerException& e) {
    EXPECT_EQ(e.GetErrorMessage(), u"Could not get IComProductInformation");
    EXPECT_EQ(e.GetErrorCode(), zpr::com::E_POINTER);
  }
}

}  // namespace
