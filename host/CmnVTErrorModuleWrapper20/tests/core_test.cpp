// The error module's connection, its mapping onto the service's severities and dialog
// formats, error heads, parameters and creation by class name.
#include "module_fixture.hpp"

using namespace module_test;

namespace {

// The protected submits, for the tests.
struct Exposed : VTCErrorModul {
  using VTCErrorModul::SubmitErrorModuleMessage;
};
using Core = Connected<Exposed>;

TEST(ErrorModuleMapping, ClassAndDialogToSeverityAndFormat) {
  struct Row {
    int errorClass, dialog, severity, format;
  } rows[] = {
      {0, 0, 1, 7}, {0, 1, 1, 1}, {1, 0, 1, 8}, {1, 2, 1, 2}, {2, 3, 2, 5}, {3, 4, 3, 6}, {4, 5, 4, 8},
      {5, 6, 5, 0}, {3, 7, 3, 3}, {6, 1, 1, 1}, {9, 9, 1, 8}, {2, 0, 2, 8},
  };
  for (const auto& r : rows) {
    VTCErrorModul::tagSeverity severity;
    VTCErrorModul::tagDialogFormat format;
    VTCErrorModul::ConvertClassAndDialog(VTERR_ClassEnum(r.errorClass), VTERR_DialogEnum(r.dialog), severity,
                                         format);
    EXPECT_EQ(severity, r.severity) << r.errorClass << "/" << r.dialog;
    EXPECT_EQ(format, r.format) << r.errorClass << "/" << r.dialog;
  }
  EXPECT_EQ(VTCErrorModul::GetMainModuleForDLL(1, 12), 12);
  EXPECT_EQ(VTCErrorModul::GetSubModuleForDll(0, 12), 0);
}

TEST(ErrorRecord, HeadFields) {
  VTCError e;
  EXPECT_EQ(e.GetErrorClass(), VTERR_Message);
  e.SetError(0x03180105, 9, u"x");
  EXPECT_EQ(e.GetErrorClass(), 3);
  EXPECT_EQ(e.GetDialog(), 1);
  EXPECT_EQ(e.GetDll(), 1);
  EXPECT_EQ(e.GetSubModule(), 1);
  EXPECT_EQ(e.GetMainModule(), 5);
  EXPECT_EQ(e.GetErrorHead(), 0x03180105);
  EXPECT_EQ(e.GetErrorCode(), 9);
  EXPECT_EQ(e.GetErrorString(), u"x");
  e.SetError(std::int32_t(0xA5F7FFFFu), 1, u"");
  EXPECT_TRUE(e.IsErrorStringEmpty());
  EXPECT_EQ(e.GetTopBits(), 0xAu);
  EXPECT_EQ(e.GetErrorClass(), 5);
  EXPECT_EQ(e.GetDialog(), 0xF);
  EXPECT_EQ(e.GetDll(), 0);
  EXPECT_EQ(e.GetSubModule(), 0x7FF);
  EXPECT_EQ(e.GetMainModule(), 0xFF);
}

TEST_F(Core, SubmitsReachTheServiceMapped) {
  // A log entry makes no stack.
  EXPECT_EQ(module_.SetError(VTERR_LogEntry, VTERR_Dialog0, 1, 77), 1);
  EXPECT_EQ(lastSubmit(), (ms::ServiceCall{"SubmitChild", {"77", "1", "7", "0", "7", "4", "Core"}, {}}));
  EXPECT_EQ(ms::liveMessages(), live_);

  // The module flag decides whether the module's numbers go along. An error succeeds though its
  // stack id is negative.
  struct Row {
    unsigned flag;
    const char *main, *sub;
  } rows[] = {{0, "0", "0"}, {1, "7", "4"}};
  for (const auto& r : rows) {
    EXPECT_EQ(module_.SetError(VTERR_Error, VTERR_Dialog1, r.flag, 12), 1);
    EXPECT_EQ(lastSubmit(), (ms::ServiceCall{"SubmitChild", {"12", "3", "1", "0", r.main, r.sub, "Core"}, {}}));
  }

  // The head form: class, dialog and flag from the head, numbers from the module.
  EXPECT_EQ(module_.SetError(0x03180105, 13, u"text"), 1);
  EXPECT_EQ(lastSubmit(), (ms::ServiceCall{"SubmitChild", {"13", "3", "1", "0", "7", "4", "Core"}, {"text"}}));
  EXPECT_EQ(module_.SetError(0x03100105, 14, u""), 1);
  EXPECT_EQ(lastSubmit().arguments[4], "0");

  // A new stack, then a message beside it.
  const std::int32_t stack = (module_.SubmitErrorModuleMessage(VTERR_Warning, VTERR_Dialog2, 1, 20, 0, nullptr,
                                                                    u"only second"));
  EXPECT_EQ(stack & ~0xFFFF, 0x40000);
  EXPECT_EQ(lastSubmit().parameters, std::vector<std::string>{"only second"});
  const std::int32_t joined =
      (module_.SubmitErrorModuleMessage(VTERR_Error, VTERR_Dialog1, 0, 21, stack, u"p1", u"p2"));
  EXPECT_EQ(joined & ~0xFFFF, std::int32_t(0x80040000u));
  EXPECT_EQ(lastSubmit(), (ms::ServiceCall{"SubmitSibling",
                                           {"21", "3", "1", std::to_string(stack & 0xFFFF), "0", "0", "Core"},
                                           {"p1", "p2"}}));
  EXPECT_TRUE(VTCMessageHandler().IsMessageOnStack(joined));

  // Beside a stack that is no longer known: the adapter's exception becomes E_FAIL.
  ASSERT_TRUE(VTCMessageHandler().DeleteMessage(joined));
  EXPECT_EQ(module_.SubmitErrorModuleMessage(VTERR_Error, VTERR_Dialog1, 0, 22, joined, nullptr, nullptr), kFail);
}

TEST_F(Core, ListParametersComeTailFirstAtMostTwentyFive) {
  CStringList strings;
  for (int i = 1; i <= 30; ++i) strings.push_back(u"s" + std::u16string(1, char16_t(u'A' + i - 1)));
  (module_.SubmitErrorModuleMessage(VTERR_Error, VTERR_Dialog1, 1, 30, 0, &strings));
  std::vector<std::string> expected;
  for (int i = 30; i > 5; --i) expected.push_back("s" + std::string(1, char('A' + i - 1)));
  EXPECT_EQ(lastSubmit().parameters, expected);
  // Strings added at the head come out in the order they were added.
  CStringList headFirst;
  headFirst.push_front(u"first");
  headFirst.push_front(u"second");
  (module_.SubmitErrorModuleMessage(VTERR_Error, VTERR_Dialog1, 1, 31, 0, &headFirst));
  EXPECT_EQ(lastSubmit().parameters, (std::vector<std::string>{"first", "second"}));
  (module_.SubmitErrorModuleMessage(VTERR_Error, VTERR_Dialog1, 1, 32, 0, static_cast<const CStringList*>(nullptr)));
  EXPECT_TRUE(lastSubmit().parameters.empty());
}

TEST_F(Core, ModeSetsTheDisplayMode) {
  struct Row {
    std::int32_t mode;
    const char* display;
  } rows[] = {{1, "1"}, {3, "0"}, {0, "0"}};
  for (const auto& r : rows) {
    module_.SetMode(r.mode);
    EXPECT_EQ(module_.GetMode(), r.mode);
    EXPECT_EQ(ms::serviceCalls().back(), (ms::ServiceCall{"put_DisplayMode", {r.display}, {}}));
  }
}

TEST_F(Core, ConnectionOnceAndRefused) {
  // A second Create keeps the connection and says so.
  EXPECT_EQ(module_.Create(VTERR_MainModEnum(8), 5, 0, nullptr, u"Again"), 0);
  EXPECT_GE(module_.SubmitErrorModuleMessage(VTERR_Warning, VTERR_Dialog1, 1, 3, 0, nullptr, nullptr), 0);
  EXPECT_EQ(lastSubmit().arguments, (std::vector<std::string>{"3", "2", "1", "0", "8", "5", "Again"}));

  // A service that refuses: FALSE, and the module keeps failing after the service is back.
  ms::revokeClassObjects();
  Exposed refused;
  EXPECT_EQ(refused.Create(VTERR_MainModEnum(7), 4, 0, nullptr, u"Refused"), 0);
  ms::registerClassObjects();
  EXPECT_EQ(refused.SetError(VTERR_Error, VTERR_Dialog1, 1, 3), 0);
  EXPECT_EQ(refused.SubmitErrorModuleMessage(VTERR_Error, VTERR_Dialog1, 1, 3, 0, nullptr, nullptr), kFail);
  EXPECT_EQ(refused.Create(VTERR_MainModEnum(7), 4, 0, nullptr, u"Refused"), 0);
  // Without Create there is no adapter at all.
  Exposed none;
  EXPECT_EQ(none.SetError(0x03180105, 3, u"x"), 0);
  EXPECT_EQ(none.SubmitErrorModuleMessage(VTERR_Error, VTERR_Dialog1, 1, 3, 0, nullptr, nullptr), kFail);
}

TEST(ErrorModuleClasses, CreatedByClassName) {
  ms::registerClassObjects();
  auto object = CRuntimeClass::CreateObject("VTCErrorModul");
  ASSERT_TRUE(object);
  EXPECT_STREQ(object->GetRuntimeClass()->m_lpszClassName, "VTCErrorModul");
  EXPECT_TRUE(object->IsKindOf(VTCErrorModul::GetThisClass()));
  EXPECT_TRUE(object->IsKindOf(&CObject::classCObject));
  auto* module = dynamic_cast<VTCErrorModul*>(object.get());
  ASSERT_TRUE(module);
  EXPECT_EQ(module->Create(VTERR_MainModEnum(7), 1, 0, nullptr, u"ByName"), 1);
  EXPECT_EQ(module->SetError(VTERR_LogEntry, VTERR_Dialog0, 0, 1), 1);
  EXPECT_FALSE(CRuntimeClass::CreateObject("CObject"));
  EXPECT_FALSE(CRuntimeClass::CreateObject("VTCNoSuchModule"));
  EXPECT_FALSE(CRuntimeClass::CreateObject(nullptr));
}

}  // namespace
