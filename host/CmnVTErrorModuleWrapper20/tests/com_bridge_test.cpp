// Stacks as COM error information and back, and the base classes that own or borrow a module.
#include "CmnVTErrorModuleWrapper20/ExtErrorInfo.hpp"
#include "CmnVTErrorModuleWrapper20/VTCMessageModuleBase.hpp"
#include "module_fixture.hpp"

using namespace module_test;
namespace com = zpr::com;
using namespace zpr::errmod;

namespace {

using Bridge = Connected<VTCCOMErrorModule>;

// IDispatch the doubles do not serve.
template <class I>
struct NoDispatch : I {
  com::HRESULT GetTypeInfoCount(std::uint32_t*) override { return com::E_NOTIMPL; }
  com::HRESULT GetTypeInfo(std::uint32_t, com::LCID, void**) override { return com::E_NOTIMPL; }
  com::HRESULT GetIDsOfNames(com::REFIID, char16_t**, std::uint32_t, com::LCID, com::DISPID*) override {
    // Code under test that goes through IDispatch instead of the typed getters gets E_NOTIMPL.
    return com::E_NOTIMPL;
  }
  com::HRESULT Invoke(com::DISPID, com::REFIID, com::LCID, std::uint16_t, com::DISPPARAMS*, com::VARIANT*,
                      com::EXCEPINFO*, std::uint32_t*) override {
    return com::E_NOTIMPL;
  }
};

// The IErrorInfo half of the doubles: a description and a help context.
struct PlainInfo : com::IErrorInfo {
  std::u16string description;
  com::DWORD context = 0;
  // The comma expression fills the out parameter first and then yields S_OK as the return value.
  // The other getters of the doubles are built the same way.
  com::HRESULT GetGUID(com::GUID* g) override { return *g = {}, com::S_OK; }
  com::HRESULT GetSource(com::BSTR* s) override { return *s = nullptr, com::S_OK; }
  // detach gives up the string, so the caller owns it and has to free it, as COM expects of an out
  // BSTR.
  com::HRESULT GetDescription(com::BSTR* s) override { return *s = com::Bstr(description).detach(), com::S_OK; }
  com::HRESULT GetHelpFile(com::BSTR* s) override { return *s = nullptr, com::S_OK; }
  com::HRESULT GetHelpContext(com::DWORD* c) override { return *c = context, com::S_OK; }
};

// One object serves both the item interface and IErrorInfo: code, class, dialog and module name
// come from the first, the text from the second. The reserved slots fail, so an import that relied
// on them would show up.
struct ItemDouble : com::Object<ItemDouble, NoDispatch<IExtErrorItem>, PlainInfo> {
  std::int32_t code = 0, itemClass = 0, dialog = 0;
  std::u16string module;
  com::HRESULT get_Code(std::int32_t* v) override { return *v = code, com::S_OK; }
  com::HRESULT reserved8() override { return com::E_NOTIMPL; }
  com::HRESULT reserved9() override { return com::E_NOTIMPL; }
  com::HRESULT get_Class(std::int32_t* v) override { return *v = itemClass, com::S_OK; }
  com::HRESULT reserved11() override { return com::E_NOTIMPL; }
  com::HRESULT get_Dialog(std::int32_t* v) override { return *v = dialog, com::S_OK; }
  com::HRESULT reserved13() override { return com::E_NOTIMPL; }
  com::HRESULT get_ModuleName(com::BSTR* s) override { return *s = com::Bstr(module).detach(), com::S_OK; }
};

struct ItemsDouble : com::Object<ItemsDouble, NoDispatch<IExtErrorItems>> {
  std::vector<com::ComPtr<ItemDouble>> items;
  // at() throws on an index outside the list instead of reading past it. The pointer handed out
  // carries its own reference, which the caller releases.
  com::HRESULT get_Item(std::int32_t i, IExtErrorItem** out) override {
    *out = com::ComPtr<IExtErrorItem>(items.at(std::size_t(i))).detach();
    return com::S_OK;
  }
  com::HRESULT get_Count(std::int32_t* n) override { return *n = std::int32_t(items.size()), com::S_OK; }
};

// The collection starts empty rather than null, so an information without items answers get_Items
// with a count of 0. The name Outer appears in the submit only when there are no items to supply
// their own.
struct ExtInfoDouble : com::Object<ExtInfoDouble, NoDispatch<IExtErrorInfo>, PlainInfo> {
  com::ComPtr<ItemsDouble> items = com::makeObject<ItemsDouble>();
  std::u16string module = u"Outer";
  com::HRESULT reserved7() override { return com::E_NOTIMPL; }
  com::HRESULT reserved8() override { return com::E_NOTIMPL; }
  com::HRESULT get_Items(IExtErrorItems** out) override {
    *out = com::ComPtr<IExtErrorItems>(items).detach();
    return com::S_OK;
  }
  com::HRESULT reserved10() override { return com::E_NOTIMPL; }
  com::HRESULT reserved11() override { return com::E_NOTIMPL; }
  com::HRESULT reserved12() override { return com::E_NOTIMPL; }
  com::HRESULT reserved13() override { return com::E_NOTIMPL; }
  com::HRESULT get_ModuleName(com::BSTR* s) override { return *s = com::Bstr(module).detach(), com::S_OK; }
};

// With any at false the other fields keep their empty defaults, which is what the rows with result
// 0 compare against.
struct Installed {
  bool any = false;
  std::u16string source, description;
  com::DWORD context = 0;
};
// Reading also removes the thread's error information, so a second call finds nothing. The tests
// use this both to check the content and to leave the thread empty for the next step.
Installed takeInstalled() {
  com::ComPtr<com::IErrorInfo> info;
  Installed r;
  if (com::GetErrorInfo(0, info.put()) != com::S_OK || !info) return r;
  r.any = true;
  com::Bstr s, d;
  info->GetSource(s.put());
  info->GetDescription(d.put());
  info->GetHelpContext(&r.context);
  r.source = com::view(s.get());
  r.description = com::view(d.get());
  return r;
}

// Flattens a recorded call into one comparable line. "SubmitChild 31 3 1 0 7 4 Core [p]" reads as
// code 31, severity 3, format 1, stack id 0, main module 7, submodule 4, module name, then each
// parameter in brackets.
std::string submitArgs(const ms::ServiceCall& c) {
  std::string s = c.method;
  for (const auto& a : c.arguments) s += " " + a;
  for (const auto& p : c.parameters) s += " [" + p + "]";
  return s;
}

TEST_F(Bridge, StacksBecomeErrorInformation) {
  // Gives codes 1 to 12 of main module 7 a text of their own, so an expected "text9" shows which
  // message the description came from.
  for (int code = 1; code <= 12; ++code) ms::setCatalogueText(7, code, "text" + std::to_string(code));
  using Kind = std::int32_t (VTCCOMErrorModule::*)(std::int32_t);
  struct Row {
    const char* name;
    Kind call;
    // Class and code of each message, in the order they are submitted.
    std::vector<std::pair<VTERR_ClassEnum, int>> stack;
    // An error result is 0x80040000 with the message code in the low bits: code 11 gives
    // 0x8004000B. A stack of warnings and messages alone gives 0.
    std::int32_t result;
    std::u16string description;
  } rows[] = {
      {"first, warnings only", &VTCCOMErrorModule::AddFirstError, {{VTERR_Warning, 7}, {VTERR_Message, 8}}, 0, u""},
      {"last, warnings only", &VTCCOMErrorModule::AddLastError, {{VTERR_Warning, 7}}, 0, u""},
      {"all, warnings only", &VTCCOMErrorModule::AddAllErrors, {{VTERR_Warning, 7}}, 0, u""},
      {"first of two", &VTCCOMErrorModule::AddFirstError,
       {{VTERR_Warning, 7}, {VTERR_Error, 9}, {VTERR_SevereError, 11}}, std::int32_t(0x80040009u), u"text9"},
      {"last of two", &VTCCOMErrorModule::AddLastError,
       {{VTERR_Error, 9}, {VTERR_SevereError, 11}, {VTERR_Warning, 7}}, std::int32_t(0x8004000Bu), u"text11"},
      // The warning ahead of the error lends it neither its code nor its text.
      {"all after a warning", &VTCCOMErrorModule::AddAllErrors, {{VTERR_Warning, 7}, {VTERR_Error, 9}},
       std::int32_t(0x80040009u), u"text9\n"},
      {"all of two", &VTCCOMErrorModule::AddAllErrors, {{VTERR_Error, 9}, {VTERR_SystemError, 12}},
       std::int32_t(0x80040009u), u"text9\ntext12\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::int32_t stack = 0;
    // The first submit passes stack id 0 and opens the stack; each returned id goes into the next
    // call, so the later messages join it.
    for (const auto& [cls, code] : r.stack)
      stack = module_.WBSetError(cls, VTERR_Dialog1, 1, code, stack, nullptr, nullptr);
    ASSERT_NE(stack, 0);
    EXPECT_EQ((module_.*r.call)(stack), r.result);
    const Installed installed = takeInstalled();
    // Error information may be installed only together with a failing result; a stack of mere
    // warnings must leave the thread's information empty.
    EXPECT_EQ(installed.any, r.result != 0);
    EXPECT_EQ(installed.description, r.description);
    // The help context repeats the message code, the low 16 bits of the result: 0x80040009 gives
    // 9. For result 0 this matches the default of 0.
    EXPECT_EQ(installed.context, std::uint32_t(r.result) & 0xFFFFu);
    if (installed.any) {
      EXPECT_EQ(installed.source, u"Core");
    }
    // AddAllErrors uses up the stack, even one with only warnings, while the first and last
    // variants leave it in place.
    const bool forgotten = r.call == &VTCCOMErrorModule::AddAllErrors;
    EXPECT_EQ(module_.WBGetStackSize(stack) == 0, forgotten);
    // Removes what the first and last variants left, so no message carries over into the next row.
    module_.WBClearAllErrors(stack);
  }
  // Stack id 0 names no stack and must come back as 0, not as an error.
  EXPECT_EQ(module_.AddFirstError(0), 0);
  EXPECT_EQ(module_.AddAllErrors(0), 0);
}

TEST_F(Bridge, ThreadErrorInformationBecomesAStack) {
  // Nothing there: no stack, no submit.
  ms::recordServiceCalls(true);
  EXPECT_EQ(module_.GetErrorIF(VTERR_Error, VTERR_Dialog1), 0);
  EXPECT_EQ(module_.GetVTErrorInfo(), 0);
  EXPECT_TRUE(ms::serviceCalls().empty());

  com::reportError(com::E_FAIL, std::u16string_view(u"broken"));
  const std::int32_t stack = module_.GetErrorIF(VTERR_Warning, VTERR_Dialog2);
  EXPECT_NE(stack, 0);
  // The description becomes the parameter of code 202 under module 0 0, with the class and dialog
  // the caller asked for; the name is still the module's own.
  EXPECT_EQ(submitArgs(lastSubmit()), "SubmitChild 202 2 2 0 0 0 Core [broken]");
  EXPECT_FALSE(takeInstalled().any) << "taking it clears the thread's error information";
  module_.WBClearAllErrors(stack);

  // Plain error information is not the extended kind.
  com::reportError(com::E_FAIL, std::u16string_view(u"plain"));
  // The information is of the wrong kind and gives no stack, yet it is consumed all the same, as
  // the next check shows.
  EXPECT_EQ(module_.GetVTErrorInfo(), 0);
  EXPECT_FALSE(takeInstalled().any);
}

TEST_F(Bridge, ExtendedErrorInformationImportsAsOneStack) {
  // No items: one error under the help context.
  auto info = com::makeObject<ExtInfoDouble>();
  info->description = u"outer text";
  info->context = 77;
  ms::recordServiceCalls(true);
  com::SetErrorInfo(0, static_cast<com::IErrorInfo*>(info.get()));
  std::int32_t stack = module_.GetVTErrorInfo();
  EXPECT_NE(stack, 0);
  // Counts every recorded service call, not just submits, so an import without items may do
  // nothing beyond this one.
  EXPECT_EQ(ms::serviceCalls().size(), 1u);
  // Code 77 is the help context, and both name and text come from the outer information. It
  // arrives as severity 3 with format 1.
  EXPECT_EQ(submitArgs(lastSubmit()), "SubmitChild 77 3 1 0 0 0 Outer [outer text]");
  module_.WBClearAllErrors(stack);

  // Three items, classes and dialogs mapped, each under its own module name.
  struct Item {
    std::int32_t code, itemClass, dialog;
    const char16_t* module;
    const char16_t* text;
  } items[] = {{21, 4, 1, u"A", u"severe"}, {22, 3, 6, u"B", u"warned"}, {23, 2, 9, u"C", u"told"}};
  // Item classes lie one above the severities they arrive as: 4, 3 and 2 become 3, 2 and 1.
  for (const auto& it : items) {
    auto item = com::makeObject<ItemDouble>();
    item->code = it.code;
    item->itemClass = it.itemClass;
    item->dialog = it.dialog;
    item->module = it.module;
    item->description = it.text;
    info->items->items.push_back(item);
  }
  // The count of three further down needs a fresh record, without the submit of the import above.
  ms::recordServiceCalls(true);
  com::SetErrorInfo(0, static_cast<com::IErrorInfo*>(info.get()));
  stack = module_.GetVTErrorInfo();
  std::vector<std::string> submits;
  for (const auto& c : ms::serviceCalls())
    if (c.method.rfind("Submit", 0) == 0) submits.push_back(submitArgs(c));
  // Class 3 -> error 3, dialog 1; 2 -> warning, dialog 5 -> format 8; 1 -> message, dialog 0.
  ASSERT_EQ(submits.size(), 3u);
  // The first 22 characters end after the main module: code 21, severity 3, format 1, stack id 0,
  // module 0. Name and text are matched separately.
  EXPECT_EQ(submits[0].substr(0, 22), "SubmitChild 21 3 1 0 0");
  EXPECT_NE(submits[0].find(" A [severe]"), std::string::npos) << submits[0];
  // The second and third items have to be siblings, which is what puts them on the first one's
  // stack. Their stack id is known only at run time, so the line is matched in pieces.
  EXPECT_NE(submits[1].find("SubmitSibling 22 2 "), std::string::npos) << submits[1];
  EXPECT_NE(submits[1].find(" B [warned]"), std::string::npos) << submits[1];
  EXPECT_NE(submits[2].find("SubmitSibling 23 1 "), std::string::npos) << submits[2];
  // The returned id must lead to the whole stack of three, not just to one message.
  EXPECT_EQ(module_.WBGetStackSize(stack), 3);
  EXPECT_TRUE(module_.WBIsErrorOnStack(stack));
  module_.WBClearAllErrors(stack);

  // The module's own numbers and name are back.
  const std::int32_t own = module_.WBSetError(VTERR_Error, VTERR_Dialog1, 1, 5, 0, nullptr, nullptr);
  EXPECT_EQ(submitArgs(lastSubmit()), "SubmitChild 5 3 1 0 7 4 Core");
  module_.WBClearAllErrors(own);
}

// The protected reports, for the tests.
template <class Base>
struct Component : Base {
  using Base::CreateBase;
  using Base::Display;
  using Base::GetMessageModule;
  using Base::LogEntry;
  using Base::LogEntryCommon;
  using Base::SetCommonError;
  using Base::SetCommonMessage;
  using Base::SetCommonWarning;
  using Base::SetError;
  using Base::SetMessage;
  using Base::SetMessageModule;
  using Base::SetWarning;
};

TEST_F(Bridge, BaseClassesReportThroughTheirModule) {
  using C = Component<VTCCOMMessageModuleBase>;
  using Report = std::int32_t (C::*)(std::int32_t, std::int32_t, const char16_t*, const char16_t*);
  struct Row {
    // All six reports share one signature, so a single pointer-to-member type covers them and the
    // loop can call each with the same arguments.
    Report call;
    const char* expected;
  } rows[] = {
      {&C::SetError, "SubmitChild 31 3 1 0 7 4 Core [p]"},      {&C::SetWarning, "SubmitChild 31 2 8 0 7 4 Core [p]"},
      {&C::SetMessage, "SubmitChild 31 1 8 0 7 4 Core [p]"},    {&C::SetCommonError, "SubmitChild 31 3 1 0 0 0 Core [p]"},
      {&C::SetCommonWarning, "SubmitChild 31 2 8 0 0 0 Core [p]"},
      {&C::SetCommonMessage, "SubmitChild 31 1 8 0 0 0 Core [p]"},
  };
  C component;
  // Reporting before a module is set has to return 0 quietly.
  EXPECT_EQ(component.SetError(31, 0, u"p", nullptr), 0) << "no module yet";
  component.SetMessageModule(&module_);
  // Errors go out with format 1, warnings and messages with 8. The Common variants differ from the
  // plain ones only in sending module 0 0 instead of 7 4.
  for (const auto& r : rows) {
    const std::int32_t stack = (component.*r.call)(31, 0, u"p", nullptr);
    EXPECT_NE(stack, 0);
    EXPECT_EQ(submitArgs(lastSubmit()), r.expected);
    module_.WBClearAllErrors(stack);
  }
  // Log entries arrive as severity 1 with format 7, the result of the special pair in
  // ConvertClassAndDialog.
  component.LogEntry(32, u"q", nullptr);
  EXPECT_EQ(submitArgs(lastSubmit()), "SubmitChild 32 1 7 0 7 4 Core [q]");
  // With both parameters null the line ends at the module name, without any brackets.
  component.LogEntryCommon(33, nullptr, nullptr);
  EXPECT_EQ(submitArgs(lastSubmit()), "SubmitChild 33 1 7 0 0 0 Core");
}

TEST_F(Bridge, OwnedModulesGoWithTheirOwnerBorrowedOnesStay) {
  {
    Component<VTCCOMMessageModuleBase> borrower;
    borrower.SetMessageModule(&module_);
    // CreateBase reports success but ignores its arguments here; the next check shows that the
    // borrowed module was not replaced.
    EXPECT_EQ(borrower.CreateBase(1, 2, nullptr, u"Other"), com::S_OK) << "a module is set already";
    EXPECT_EQ(borrower.GetMessageModule(), &module_);
    // A copy shares the pointer and gets no module of its own.
    Component<VTCCOMMessageModuleBase> copy(borrower);
    EXPECT_EQ(copy.GetMessageModule(), &module_);
  }
  // Still connected after both went.
  const std::int32_t stack = module_.WBSetError(VTERR_Error, VTERR_Dialog1, 1, 5, 0, nullptr, nullptr);
  EXPECT_NE(stack, 0);
  module_.WBClearAllErrors(stack);

  // An owner and a copy of it: the module is destroyed once, by the owner.
  const long live = ms::liveMessages();
  {
    // Locals are destroyed in reverse order, so assigned and copy go before owner and never
    // outlive the module they share.
    Component<VTCMessageModuleBase2> owner;
    ASSERT_EQ(owner.CreateBase(9, 3, nullptr, u"Own"), com::S_OK);
    Component<VTCMessageModuleBase2> copy(owner);
    Component<VTCMessageModuleBase2> assigned;
    assigned = owner;
    // Two entries must arrive as two parameters, and the list is read from its tail, so y comes
    // first in the line checked below.
    const CStringList list{u"x", u"y"};
    const std::int32_t own = copy.SetWarning(40, 0, &list);
    EXPECT_NE(own, 0);
    const auto call = lastSubmit();
    EXPECT_EQ(call.parameters.size(), 2u);
    // The first 32 characters reach exactly to the end of [y]; 9 3 Own are the values given to
    // CreateBase on owner, seen here through its copy.
    EXPECT_EQ(submitArgs(call).substr(0, 32), "SubmitChild 40 2 8 0 9 3 Own [y]");
    // The stack was made through copy and is cleared through assigned, which works because both
    // hold the owner's module.
    assigned.GetMessageModule()->WBClearAllErrors(own);
  }
  // The count is back at its value before the block, so neither the cleared stack nor the
  // destroyed module left a message behind.
  EXPECT_EQ(ms::liveMessages(), live);
}

}  // namespace
