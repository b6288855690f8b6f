// Reading stacks back, showing, forgetting, merging and sizing them through the error
// modules, and the classes that forward to those operations.
#include <functional>

#include "CmnVTErrorModuleWrapper20/VTCWBErrorModule.hpp"
#include "module_fixture.hpp"

using namespace module_test;
using Vantor::VtNCommon::VtNMessageHandler::tagDialogFormat;
using Vantor::VtNCommon::VtNMessageHandler::tagSeverity;

namespace {

using Stacks = Connected<VTCExtErrorModule2>;

// One message as GetNextError hands it out. The defaulted comparison lets a test match a whole
// stack in one EXPECT_EQ, and the braced expectations depend on the order head, code, text.
struct Record {
  std::int32_t head, code;
  std::u16string text;
  friend bool operator==(const Record&, const Record&) = default;
};

// Every record of a stack, or nothing when the enumeration fails.
std::vector<Record> enumerate(VTCWBErrorModule& module, std::int32_t stackId) {
  // Starts null so that an empty enumeration ends the loop at once.
  POSITION position = nullptr;
  if (module.GetFirstErrorPosition(stackId, position) != 0) return {};
  std::vector<Record> records;
  while (position) {
    Record r{};
    // Each call moves position on and leaves it null after the last message. A failing call clears
    // it too, so a failure is reported without looping for ever.
    EXPECT_EQ(module.GetNextError(stackId, position, r.head, r.code, r.text), 0);
    records.push_back(r);
  }
  return records;
}

TEST_F(Stacks, EnumerationReturnsTheMessagesStillKnown) {
  ms::setCatalogueText(7, 11, "eleven %1");
  ms::setCatalogueText(7, 13, "thirteen %1 %2");
  // Stack id 0 opens a new stack; passing an id already handed out puts the next message beside
  // it.
  const std::int32_t stack = module_.WBSetError(VTERR_Error, VTERR_Dialog1, 1, 11, 0, u"a", nullptr);
  const std::int32_t gone = module_.WBSetError(VTERR_Warning, VTERR_Dialog2, 1, 12, stack, nullptr, nullptr);
  module_.WBSetError(0x02380000, 13, stack, u"b", u"c");  // warning, dialog 3, module flag
  // Only the middle id is forgotten, so code 12 has to be missing below while its neighbours stay
  // in order.
  ASSERT_TRUE(VTCMessageHandler().DeleteMessage(gone));
  // Service order; heads rebuilt from the service's definitions (its four-bit value is the
  // submitter's sub module in the stand-in) and this module's numbers.
  const std::int32_t own = (4 << 28) | (4 << 8) | 7;
  // The first head comes to 0x43180407. The second is 0x42300407: it was submitted with bit 19
  // set, but that bit is read from the service's definition, which has it clear for a warning. The
  // texts are the catalogue entries with %1 and %2 filled in from the submitted parameters.
  EXPECT_EQ(enumerate(module_, stack), (std::vector<Record>{
                                           {(3 << 24) | (1 << 20) | (1 << 19) | own, 11, u"eleven a"},
                                           {(2 << 24) | (3 << 20) | own, 13, u"thirteen b c"},
                                       }));

  // Another stack, or the end of this one, gives E_FAIL and position 0.
  POSITION position = nullptr;
  ASSERT_EQ(module_.GetFirstErrorPosition(stack, position), 0);
  ASSERT_TRUE(position);
  // Set to -1 so that the zeros expected after the failure show that the call wrote them.
  std::int32_t head = -1, code = -1;
  std::u16string text;
  EXPECT_EQ(module_.GetNextError(stack + 1, position, head, code, text), kFail);
  EXPECT_FALSE(position);
  EXPECT_EQ(head, 0);
  EXPECT_EQ(code, 0);
  // The failed call above left position null, so this one asks beyond the end, with the right
  // stack.
  EXPECT_EQ(module_.GetNextError(stack, position, head, code, text), kFail);
  EXPECT_FALSE(position);

  // A position of an earlier enumeration is refused.
  ASSERT_EQ(module_.GetFirstErrorPosition(stack, position), 0);
  const POSITION stale = position;
  ASSERT_EQ(module_.GetFirstErrorPosition(stack, position), 0);
  POSITION old = stale;
  // A new enumeration may happen to hand out the same POSITION value again. The old one then
  // cannot be told from the current one and works, so success is expected exactly when the two are
  // equal.
  EXPECT_EQ(module_.GetNextError(stack, old, head, code, text) == 0, stale == position);

  // Without adapter, or for an unknown stack.
  VTCWBErrorModule unconnected;
  EXPECT_EQ(unconnected.GetFirstErrorPosition(stack, position), kFail);
  // Shaped like a stack id, with bit 18 set and a 16-bit number, but naming no known message. The
  // mask keeps the sum from running into the upper bits.
  EXPECT_EQ(module_.GetFirstErrorPosition(0x40000 | ((stack + 7) & 0xFFFF), position), kFail);
}

TEST_F(Stacks, ReadingBackUsesTheReverseTables) {
  // Messages of every severity and format, submitted past the module's forward mapping.
  VTCMessageHandler direct;
  // Submits as 3/0xB while the module is 7/4, so the heads show which numbers come from the
  // submitter and which from the reading module.
  direct.InitializeMessageHandler(3, 0xB, u"direct");
  struct Row {
    int severity, format, errorClass, dialog;
  } rows[] = {
      {0, 0, 0, 6}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 7}, {4, 5, 4, 3},
      {5, 6, 5, 4}, {6, 4, 1, 0}, {1, 8, 1, 0}, {2, 9, 2, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.severity << "/" << r.format);
    const std::int32_t id =
        direct.SubmitChildMessage(5, tagSeverity(r.severity), tagDialogFormat(r.format), nullptr, 0, 3, 0xB, u"", false);
    const auto records = enumerate(module_, id);
    ASSERT_EQ(records.size(), 1u);
    // Severity 4 with format 5 reads back as class 4, dialog 3 and flag 1, giving 0xB4380407: the
    // submitter's 0xB on top, the reader's 4 and 7 below. The comparison is unsigned because 0xB
    // in the top four bits does not fit a positive 32-bit int.
    const bool flag = r.severity >= 3;  // the stand-in's flag
    EXPECT_EQ(std::uint32_t(records[0].head), (0xBu << 28) | (std::uint32_t(r.errorClass) << 24) |
                                                  (std::uint32_t(r.dialog) << 20) | (std::uint32_t(flag) << 19) |
                                                  (4u << 8) | 7u);
  }
}

TEST_F(Stacks, MergePresence) {
  const std::int32_t a = module_.WBSetError(VTERR_Warning, VTERR_Dialog1, 1, 1, 0, nullptr, nullptr);
  const std::int32_t b = module_.WBSetError(VTERR_Error, VTERR_Dialog1, 1, 2, 0, nullptr, nullptr);
  const std::int32_t absent = 0x40000 | ((b + 9) & 0xFFFF);
  ASSERT_FALSE(VTCMessageHandler().IsMessageOnStack(absent));
  struct Row {
    std::int32_t first, second, result;
  } rows[] = {{a, 0, a}, {0, b, b}, {absent, b, b}, {a, absent, a}, {0, 0, 0}, {absent, absent, 0}};
  // With at most one stack present, its id comes back unchanged, or 0 when there is none. These
  // rows must run before the merge of a and b, which changes a's stack.
  for (const auto& r : rows) EXPECT_EQ(module_.MergeStacks(r.first, r.second), r.result) << r.first << "+" << r.second;
  // Both present: the adapter's merge, with the error of b on a's stack.
  EXPECT_EQ(module_.MergeStacks(a, b), (a & 0xFFFF) | std::int32_t(0x80040000u));
  // The id a was handed out for a warning and has no error bit, yet the stack now reports an
  // error: the answer follows the stack's contents, not the id passed in.
  EXPECT_EQ(module_.GetStackSize(a), 2);
  EXPECT_TRUE(module_.IsErrorOnStack(a));
  EXPECT_EQ(module_.GetStackSize(0), 0);
  EXPECT_EQ(module_.GetStackSize(absent), 0);
  EXPECT_FALSE(module_.IsErrorOnStack(0));
  EXPECT_FALSE(module_.IsErrorOnStack(absent));
}

TEST_F(Stacks, DisplaySelectionAndDelete) {
  // The selection argument is 0 for the first message, 1 for the last and 2 for all. `last` tells
  // which message heads the dialog; showing all begins with the newest, so it is true there too.
  // The two-argument form deletes without being asked to.
  struct Row {
    const char* name;
    std::function<std::int32_t(VTCExtErrorModule2&, std::int32_t)> display;
    bool last, deletes;
  } rows[] = {
      {"first", [](auto& m, std::int32_t s) { return m.WBDisplayDetailedDialog(s, 0, 0, 0); }, false, false},
      {"last", [](auto& m, std::int32_t s) { return m.WBDisplayDetailedDialog(s, 1, 0, 0); }, true, false},
      {"all, delete", [](auto& m, std::int32_t s) { return m.WBDisplayDetailedDialog(s, 2, 1, 0); }, true, true},
      {"first, delete", [](auto& m, std::int32_t s) { return m.DisplayFirstError(s, 1); }, false, true},
      {"last form", [](auto& m, std::int32_t s) { return m.DisplayLastError(s, 0); }, true, false},
      {"all form", [](auto& m, std::int32_t s) { return m.DisplayAllErrors(s, 0); }, true, false},
      {"two arguments delete", [](auto& m, std::int32_t s) { return m.DisplayDetailedDialog(s, 0); }, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ms::clearShownDialogs();
    // Three messages, displayed through the id of the middle one, so the first and last must be
    // found from the stack and not taken from the id given.
    const std::int32_t stack = module_.WBSetError(VTERR_Error, VTERR_Dialog1, 1, 1, 0, nullptr, nullptr);
    const std::int32_t middle = module_.WBSetError(VTERR_Warning, VTERR_Dialog1, 1, 2, stack, nullptr, nullptr);
    const std::int32_t end = module_.WBSetError(VTERR_Message, VTERR_Dialog1, 1, 3, middle, nullptr, nullptr);
    // Differs from 1, the result when nothing can be shown, so a 5 proves that the dialog's answer
    // is passed back.
    ms::setDialogAnswer(5);
    // Starts the record afresh, leaving only this display's calls in it.
    ms::recordServiceCalls(true);
    EXPECT_EQ(r.display(module_, middle), 5);
    ms::setDialogAnswer(1);
    const auto shown = ms::shownDialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].ids.front(), (r.last ? end : stack) & 0xFFFF);
    // The control view is 0 for the display and back afterwards.
    std::vector<std::string> views;
    for (auto& c : ms::serviceCalls())
      if (c.method == "put_ControlView") views.push_back(c.arguments.at(0));
    // The first put sets 0 for the display and the second puts back the earlier view, which was 0
    // as well. The next test uses view 4 to tell the two apart.
    EXPECT_EQ(views, (std::vector<std::string>{"0", "0"}));
    VTCMessageHandler map;
    // Deleting forgets all three ids, even when only the first message was selected.
    for (std::int32_t id : {stack, middle, end}) EXPECT_EQ(map.IsMessageOnStack(id), !r.deletes) << id;
  }
  EXPECT_EQ(module_.WBDisplayDetailedDialog(0, 0, 1, 0), 1);
  VTCWBErrorModule unconnected;
  EXPECT_EQ(unconnected.WBDisplayFirstError(1, 0), 1);
}

TEST_F(Stacks, DisplayRestoresTheControlViewAfterAFailure) {
  const std::int32_t stack = module_.WBSetError(VTERR_Error, VTERR_Dialog1, 1, 1, 0, nullptr, nullptr);
  VTCMessageHandler other;
  other.InitializeMessageHandler(1, 1, u"other");
  // Set through a second handler: the view belongs to the service, not to one module, so a display
  // that left it changed would affect other clients.
  other.GetProductInfo()->SetMessageControlView(
      Vantor::VtNCommon::VtNMessageHandler::tagMessageControlView(4));
  ms::failDialogs(zpr::com::E_ACCESSDENIED);
  // Deletion is requested here, but the failed dialog gives 1 and must leave the stack alone.
  EXPECT_EQ(module_.WBDisplayDetailedDialog(stack, 0, 1, 0), 1);
  ms::failDialogs(0);
  EXPECT_EQ(other.GetProductInfo()->GetMessageControlView(), 4);
  EXPECT_TRUE(VTCMessageHandler().IsMessageOnStack(stack));  // not shown: not forgotten
  // Back to 0, the earlier view that the display selection test expects to find.
  other.GetProductInfo()->SetMessageControlView(Vantor::VtNCommon::VtNMessageHandler::tagMessageControlView(0));
}

TEST_F(Stacks, ClearAllErrorsForgetsEveryIdOfTheStack) {
  const std::int32_t stack = module_.WBSetError(VTERR_Error, VTERR_Dialog1, 1, 1, 0, nullptr, nullptr);
  const std::int32_t second = module_.WBSetError(VTERR_Error, VTERR_Dialog1, 1, 2, stack, nullptr, nullptr);
  const std::int32_t other = module_.WBSetError(VTERR_Error, VTERR_Dialog1, 1, 3, 0, nullptr, nullptr);
  ms::recordServiceCalls(true);
  // Id 0 is answered without any call to the service, which the emptied record shows.
  EXPECT_EQ(module_.ClearAllErrors(0), 0);
  EXPECT_TRUE(ms::serviceCalls().empty());
  // Cleared through its second id, the stack loses its first one too, while the unrelated stack
  // stays.
  EXPECT_EQ(module_.ClearAllErrors(second), 0);
  VTCMessageHandler map;
  EXPECT_FALSE(map.IsMessageOnStack(stack));
  EXPECT_FALSE(map.IsMessageOnStack(second));
  EXPECT_TRUE(map.IsMessageOnStack(other));
  EXPECT_EQ(module_.ClearAllErrors(stack), 0);  // already forgotten: nothing, still 0
}

TEST_F(Stacks, ForwardingClasses) {
  CStringList strings{u"x", u"y"};
  // List parameters are read from the tail, so x, y is submitted as y, x.
  const std::int32_t listed = module_.SetError(VTERR_Error, VTERR_Dialog2, 1, 40, 0, &strings);
  EXPECT_EQ(lastSubmit(), (ms::ServiceCall{"SubmitChild", {"40", "3", "2", "0", "7", "4", "Core"}, {"y", "x"}}));
  // This form takes no module flag, and the module's numbers go out as 0 and 0.
  module_.SetErrorExternal(VTERR_Warning, VTERR_Dialog1, 41, listed, u"e");
  EXPECT_EQ(lastSubmit(), (ms::ServiceCall{"SubmitSibling",
                                           {"41", "2", "1", std::to_string(listed & 0xFFFF), "0", "0", "Core"},
                                           {"e"}}));
  VTCWBErrorModuleEx ex;
  ASSERT_EQ(ex.Create(VTERR_MainModEnum(2), 6, 0, nullptr, u"Ex"), 1);
  // The leading 99 does not reach the submit. The head gives class 3, dialog 1 and a set bit 19,
  // so the module's 2 and 6 go along.
  ex.WBSetErrorEx(99, 0x03180000, 42, 0, u"p", nullptr);
  EXPECT_EQ(lastSubmit(), (ms::ServiceCall{"SubmitChild", {"42", "3", "1", "0", "2", "6", "Ex"}, {"p"}}));
  VTCExtErrorModule ext;
  ASSERT_EQ(ext.Create(VTERR_MainModEnum(2), 6, 0, nullptr, u"Ext"), 1);
  // Bit 19 is clear in 0x02100000, so the numbers stay 0 although the module was created as 2/6.
  const std::int32_t s = ext.SetError(0x02100000, 43, 0, nullptr, nullptr);
  EXPECT_EQ(lastSubmit().arguments, (std::vector<std::string>{"43", "2", "1", "0", "0", "0", "Ext"}));
  EXPECT_EQ(ext.GetStackSize(s), 1);
  // The stack holds one warning, and a warning does not count as an error.
  EXPECT_FALSE(ext.IsErrorOnStack(s));
}

TEST(StackModuleClasses, CreatedByClassName) {
  for (const char* name : {"VTCWBErrorModule", "VTCWBErrorModuleEx", "VTCExtErrorModule", "VTCExtErrorModule2"}) {
    SCOPED_TRACE(name);
    auto object = CRuntimeClass::CreateObject(name);
    ASSERT_TRUE(object);
    EXPECT_STREQ(object->GetRuntimeClass()->m_lpszClassName, name);
    // The runtime class chain and the C++ inheritance are checked separately, since IsKindOf
    // relies on the class records and dynamic_cast on the types.
    EXPECT_TRUE(object->IsKindOf(VTCWBErrorModule::GetThisClass()));
    EXPECT_TRUE(dynamic_cast<VTCWBErrorModule*>(object.get()));
  }
  EXPECT_TRUE(VTCExtErrorModule2::classVTCExtErrorModule2.IsDerivedFrom(&VTCExtErrorModule::classVTCExtErrorModule));
  // The Ex class shares the WB base but is not on the Ext branch.
  EXPECT_FALSE(VTCWBErrorModuleEx::classVTCWBErrorModuleEx.IsDerivedFrom(&VTCExtErrorModule::classVTCExtErrorModule));
}

}  // namespace
