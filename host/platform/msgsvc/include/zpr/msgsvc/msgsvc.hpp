// Our own message service: the handler, message, info, definition, product-information,
// parameter-list and message-list objects that the server and the message wrappers call.
// In-process and free-threaded: every object may be called from any thread. Messages live in
// trees; each carries a 16-bit id unique among the live messages of the process. Texts come
// from a catalogue of (module, code) -> English text with %1, %2 ... for the parameters.
// Dialogs are headless: they are recorded and answered with a set result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zpr/com/apartment.hpp"
#include "zpr/com/dispatch.hpp"
#include "zpr/com/factory.hpp"

namespace zpr::msgsvc {

using com::BSTR;
using com::guid;
using com::HRESULT;
using com::IDispatch;
using com::IID;
using com::IUnknown;
using com::ULONG;
using com::VARIANT;

enum Severity : std::int32_t {
  Trace = 0,
  Info = 1,
  Warning = 2,
  Error = 3,
  SevereError = 4,
  SystemError = 5,
  Question = 6
};

constexpr com::CLSID CLSID_MessageHandlerBase = guid("{AAD37498-B72D-4806-AAE4-7303FEC122E2}");
constexpr com::CLSID CLSID_MessageService = guid("{97E67B19-0F0A-4D54-96EF-D78FC9164758}");
constexpr com::CLSID CLSID_ParameterListCollection = guid("{F3C8E946-1707-4279-B776-6177A762DE07}");
constexpr com::CLSID CLSID_MessageList = guid("{C41F3E0A-5D2B-4F86-9A17-3B6E0D8C2F54}");

struct IComMessage;
struct IComMessageList;

struct IComMessageDefinition : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{D25F6BC8-C8DC-33A7-AC6C-D6DBEF3D95CB}");
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT Reserved11() = 0;
  virtual HRESULT get_Code(std::int64_t* code) = 0;            // 12
  virtual HRESULT get_DialogFormat(std::int32_t* format) = 0;  // 13
  virtual HRESULT get_Flag(bool* flag) = 0;                    // 14
  virtual HRESULT get_Severity(std::int32_t* severity) = 0;    // 15
  virtual HRESULT get_Category(std::int32_t* category) = 0;    // 16: four bits
};

struct IComMessageInfo : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{7D2A13EA-2B05-42A9-A0F6-721263FB7ECA}");
  virtual HRESULT get_Definition(IComMessageDefinition** definition) = 0;  // 7
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT Reserved11() = 0;
  virtual HRESULT Reserved12() = 0;
  virtual HRESULT Reserved13() = 0;
  virtual HRESULT Reserved14() = 0;
  virtual HRESULT get_MessageId(std::int32_t* id) = 0;  // 15: low 16 bits
};

struct IComMessage : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{6AE2E2F3-D2E3-422F-8A13-44C418A167C7}");
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT GetText(BSTR language, std::int32_t flags, BSTR* text) = 0;  // 8
  virtual HRESULT AddChild(IComMessage* child) = 0;                            // 9
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT get_Parent(IComMessage** parent) = 0;  // 11: null at a root
  virtual HRESULT Reserved12() = 0;
  virtual HRESULT get_Info(IComMessageInfo** info) = 0;  // 13
  virtual HRESULT Reserved14() = 0;
  virtual HRESULT get_Children(IComMessageList** children) = 0;  // 15
  virtual HRESULT Reserved16() = 0;
  virtual HRESULT Reserved17() = 0;
  virtual HRESULT get_ChildCount(std::int32_t* count) = 0;  // 18
};

// The message as the server's adapter asks for it after creating an error.
struct IComCreatedMessage : IComMessage {
  using Base = IComMessage;
  static constexpr IID iid = guid("{BE4D5BAB-E3FB-487D-A3B1-1E639A73615E}");
};

// What the service's enumerables and display lists are: an ordered list of messages.
struct IComMessageList : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{2F8B6C1D-7E4A-4B39-8D52-9C0E1A3F6B27}");
  virtual HRESULT get_Count(std::int32_t* count) = 0;
  virtual HRESULT Item(std::int32_t index, IComMessage** message) = 0;
  virtual HRESULT Add(IComMessage* message) = 0;
};

struct IComParameterList : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{E361DF9C-0CB5-4906-A4EF-7AD99627DDCC}");
  virtual HRESULT Append(const VARIANT& parameter) = 0;  // 7
  // 8: the name is recorded ("AppendNamed" with name and value), the value joins the list.
  virtual HRESULT AppendNamed(const VARIANT& parameter, BSTR name) = 0;
};

struct IComProductInformation : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{22C423E2-A392-471C-B208-DD0BD67A4BB7}");
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT get_DisplayMode(std::int32_t* mode) = 0;  // 8
  virtual HRESULT put_DisplayMode(std::int32_t mode) = 0;
  virtual HRESULT get_Language(BSTR* language) = 0;  // 10
  virtual HRESULT put_Language(BSTR language) = 0;
  virtual HRESULT get_Logging(bool* on) = 0;  // 12
  virtual HRESULT put_Logging(bool on) = 0;
  virtual HRESULT get_CreationMode(std::int32_t* mode) = 0;  // 14
  virtual HRESULT put_CreationMode(std::int32_t mode) = 0;
  virtual HRESULT get_ProductName(BSTR* name) = 0;  // 16
  virtual HRESULT put_ProductName(BSTR name) = 0;
  virtual HRESULT get_Serialize(bool* on) = 0;  // 18
  virtual HRESULT put_Serialize(bool on) = 0;
  virtual HRESULT get_ControlView(std::int32_t* view) = 0;  // 20
  virtual HRESULT put_ControlView(std::int32_t view) = 0;
  virtual HRESULT Reserved22() = 0;
  virtual HRESULT Reserved23() = 0;
  virtual HRESULT Reserved24() = 0;
  virtual HRESULT Reserved25() = 0;
  virtual HRESULT Reserved26() = 0;
  virtual HRESULT Reserved27() = 0;
  virtual HRESULT Reserved28() = 0;
  virtual HRESULT Reserved29() = 0;
  virtual HRESULT Reserved30() = 0;
  virtual HRESULT Reserved31() = 0;
  virtual HRESULT Reserved32() = 0;
  virtual HRESULT Reserved33() = 0;
  virtual HRESULT LogHeader(BSTR text, bool first, bool second) = 0;  // 34
  virtual HRESULT LogTerminator(BSTR text) = 0;                       // 35
};

struct IComMessageHandlerBase : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{D897E062-DB5D-4361-96D6-DDC3FE7BEACD}");
  virtual HRESULT TearDown() = 0;                                                                    // 7
  virtual HRESULT Initialize(std::int32_t mainModule, std::int32_t subModule, BSTR moduleName) = 0;  // 8
  // 9, 10: the new message hangs below parent (child) or beside neighbour (sibling); a null
  // parent or neighbour makes it a root.
  virtual HRESULT SubmitChild(std::int64_t code, std::int32_t severity, std::int32_t dialogFormat,
                              IComParameterList* parameters, IComMessage* parent, std::int32_t mainModule,
                              std::int32_t subModule, BSTR moduleName, IComMessage** message) = 0;
  virtual HRESULT SubmitSibling(std::int64_t code, std::int32_t severity, std::int32_t dialogFormat,
                                IComParameterList* parameters, IComMessage* neighbour, std::int32_t mainModule,
                                std::int32_t subModule, BSTR moduleName, IComMessage** message) = 0;
  virtual HRESULT Reserved11() = 0;
  virtual HRESULT ShowList(IComMessageList* messages, BSTR title, std::int32_t* result) = 0;               // 12
  virtual HRESULT ShowOne(IComMessage* message, IComMessage* root, BSTR title, std::int32_t* result) = 0;  // 13
  virtual HRESULT Reserved14() = 0;
  virtual HRESULT Reserved15() = 0;
  virtual HRESULT get_ProductInformation(IComProductInformation** info) = 0;  // 16
};

// The handler as the server's adapter holds it: the base plus creating an error message
// (logged like a submission, never shown).
struct IComMessageHandler : IComMessageHandlerBase {
  using Base = IComMessageHandlerBase;
  static constexpr IID iid = guid("{3FD7981C-F56C-4C6B-BA2E-B020C5C58B3F}");
  virtual HRESULT CreateMessage(std::int64_t code, std::int32_t severity, std::int32_t dialogFormat,
                                IComParameterList* parameters, IComMessage* parent, std::int32_t mainModule,
                                std::int32_t subModule, BSTR moduleName, IComMessage** message) = 0;  // 17
};

// The handler's second interface: submits that hand no message back. The stand-in's handler
// does not offer it; clients fall back to the submits of the base interface.
struct IComMessageHandlerNoResult : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{5A1A5B77-455C-4904-B413-292569A7BE57}");
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT Reserved11() = 0;
  virtual HRESULT Reserved12() = 0;
  virtual HRESULT Reserved13() = 0;
  virtual HRESULT Reserved14() = 0;
  virtual HRESULT Reserved15() = 0;
  virtual HRESULT Reserved16() = 0;
  virtual HRESULT Reserved17() = 0;
  virtual HRESULT SubmitChild(std::int64_t code, std::int32_t severity, std::int32_t dialogFormat,
                              IComParameterList* parameters, IComMessage* parent, std::int32_t mainModule,
                              std::int32_t subModule, BSTR moduleName) = 0;  // 18
  virtual HRESULT Reserved19() = 0;
  virtual HRESULT SubmitSibling(std::int64_t code, std::int32_t severity, std::int32_t dialogFormat,
                                IComParameterList* parameters, IComMessage* neighbour, std::int32_t mainModule,
                                std::int32_t subModule, BSTR moduleName) = 0;  // 20
};

struct IComMessageFactory : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{A3445DD9-4F42-4270-B28A-18FA15925D44}");
  virtual HRESULT NewMessage(IComMessage** message) = 0;  // 7: an empty message to serve as parent
};

// The service object: announces a product and ends it.
struct IComMessageService : IDispatch {
  using Base = IDispatch;
  static constexpr IID iid = guid("{DE323466-D0EF-4A56-9019-168403499F2B}");
  virtual HRESULT Initialize(std::int32_t mainModule, std::int32_t subModule, BSTR moduleName) = 0;  // 7
  virtual HRESULT get_ProductInformation(IComProductInformation** info) = 0;                         // 8
  virtual HRESULT End() = 0;                                                                         // 9
};

// Puts the classes into the process's class table (idempotent); revoke takes them out.
void registerClassObjects();
void revokeClassObjects();

// Starts an object created for IUnknown (the service's objects are always running).
HRESULT OleRun(com::IUnknown* object);

// Catalogue: text of (module, code), with %1 .. %9 for the parameters; empty when unknown.
std::string catalogueText(std::int32_t module, std::int64_t code);
void setCatalogueText(std::int32_t module, std::int64_t code, std::string text);

// Headless dialogs.
struct ShownDialog {
  std::string title;
  std::vector<std::string> texts;  // the messages shown, in order
  std::vector<std::int32_t> ids;
  std::int32_t result;
};
void setDialogAnswer(std::int32_t result);  // 1 (OK) unless set
void failDialogs(HRESULT failure);          // a failing HRESULT makes every show fail; 0 ends it

// The calls the handlers and product-information objects took, recorded only while recording
// is on (off at start, so that a long-running server keeps nothing): the method's name and
// its arguments as texts (a message by its id, 0 for none, flags as 0 or 1), a submit's
// parameters apart.
struct ServiceCall {
  std::string method;
  std::vector<std::string> arguments;
  std::vector<std::string> parameters;
  friend bool operator==(const ServiceCall&, const ServiceCall&) = default;
};
void recordServiceCalls(bool on);  // and forgets what was recorded
std::vector<ServiceCall> serviceCalls();
std::vector<ShownDialog> shownDialogs();
void clearShownDialogs();

// The product log: ZPR_MSGSVC_LOG, else <ZPR_RUNTIME_DIR or /tmp>/msgsvc/<pid>.log.
std::string logPath();
void setLogPath(std::string path);

// Live messages of the process (tests check trees are freed).
long liveMessages();

}  // namespace zpr::msgsvc
