// The handler, the service object, product information, the class objects and the state.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <type_traits>
#include <filesystem>
#include <fstream>

#include "messages.hpp"
#include "zpr/msgsvc/wrapper.hpp"

namespace zpr::msgsvc {

using com::ComPtr;
using com::E_INVALIDARG;
using com::E_POINTER;
using com::E_UNEXPECTED;
using com::S_OK;

// Never destroyed: messages that other libraries' statics hold are released after this
// library's statics would be gone.
ServiceState& state() {
  static ServiceState& s = *new ServiceState;
  return s;
}

// Keeps the call only while recordServiceCalls has switched recording on.
void ServiceState::record(std::string method, std::vector<std::string> arguments, std::vector<std::string> parameters) {
  std::lock_guard lock(mutex);
  if (recording) calls.push_back({std::move(method), std::move(arguments), std::move(parameters)});
}

// Gives out ids from 1 to 65535 and keeps 0 for "none"; the caller holds the lock. The search goes
// on from the last id, so a released one is not reused at once, and wraps from 65535 to 1. After
// 65535 tries each id has been tested once, and 0 reports that all are taken.
std::uint16_t ServiceState::takeId() {
  for (int tries = 0; tries < 65535; ++tries) {
    lastId = std::uint16_t(lastId == 0xFFFF ? 1 : lastId + 1);
    if (liveIds.insert(lastId).second) return lastId;
  }
  return 0;
}

void ServiceState::releaseId(std::uint16_t id) { liveIds.erase(id); }

// The first of these that is not empty wins: the path from setLogPath, ZPR_MSGSVC_LOG, then a file
// named by process id in "msgsvc" below ZPR_RUNTIME_DIR or else the temporary directory. Process
// 4711 with only ZPR_RUNTIME_DIR=/run/zpr set writes to /run/zpr/msgsvc/4711.log.
std::string logPath() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.logPath.empty()) return s.logPath;
  if (const char* p = std::getenv("ZPR_MSGSVC_LOG"); p && *p) return p;
  const char* r = std::getenv("ZPR_RUNTIME_DIR");
  std::filesystem::path dir = (r && *r) ? std::filesystem::path(r) : std::filesystem::temp_directory_path();
  return (dir / "msgsvc" / (std::to_string(::getpid()) + ".log")).string();
}

// An empty path brings back the choice by environment variables.
void setLogPath(std::string path) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.logPath = std::move(path);
}

void ServiceState::log(const std::string& line) {
  // Held to the end so that lines of different threads do not mix. logPath locks the same mutex
  // again, which works because it is recursive.
  std::lock_guard lock(mutex);
  if (!logging) return;
  // Worked out for each line, so a new path takes effect from the next line on.
  const std::filesystem::path path = msgsvc::logPath();
  // An error in making the directory is not reported; if the file then cannot be opened, the line
  // is dropped.
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::app);
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  out << stamp << ' ' << line << '\n';
}

namespace {

// The severity value is the index, so the names must keep this order; values outside 0 to 6 give
// "?".
const char* severityName(std::int32_t s) {
  static const char* names[] = {"trace", "info", "warning", "error", "severe error", "system error", "question"};
  return s >= 0 && s <= 6 ? names[s] : "?";
}

// Holds no settings itself: each object reads and writes the shared state through pointers to its
// members. A change made through one object is therefore seen through all others, and put_Logging
// acts from the next log line.
class ProductInformation final : public ServiceObject<ProductInformation, IComProductInformation> {
 public:
  HRESULT Reserved7() override { return com::E_NOTIMPL; }
  HRESULT get_DisplayMode(std::int32_t* v) override { return get(v, &ServiceState::displayMode); }
  HRESULT put_DisplayMode(std::int32_t v) override { return put(v, &ServiceState::displayMode, "put_DisplayMode"); }
  HRESULT get_Language(BSTR* v) override { return getText(v, &ServiceState::language); }
  HRESULT put_Language(BSTR v) override { return putText(v, &ServiceState::language, "put_Language"); }
  HRESULT get_Logging(bool* v) override { return get(v, &ServiceState::logging); }
  HRESULT put_Logging(bool v) override { return put(v, &ServiceState::logging, "put_Logging"); }
  HRESULT get_CreationMode(std::int32_t* v) override { return get(v, &ServiceState::creationMode); }
  HRESULT put_CreationMode(std::int32_t v) override { return put(v, &ServiceState::creationMode, "put_CreationMode"); }
  HRESULT get_ProductName(BSTR* v) override { return getText(v, &ServiceState::productName); }
  HRESULT put_ProductName(BSTR v) override { return putText(v, &ServiceState::productName, "put_ProductName"); }
  HRESULT get_Serialize(bool* v) override { return get(v, &ServiceState::serialize); }
  HRESULT put_Serialize(bool v) override { return put(v, &ServiceState::serialize, "put_Serialize"); }
  HRESULT get_ControlView(std::int32_t* v) override { return get(v, &ServiceState::controlView); }
  HRESULT put_ControlView(std::int32_t v) override { return put(v, &ServiceState::controlView, "put_ControlView"); }
#define ZPR_RESERVED(n) \
  HRESULT Reserved##n() override { return com::E_NOTIMPL; }
  ZPR_RESERVED(22)
  ZPR_RESERVED(23) ZPR_RESERVED(24) ZPR_RESERVED(25) ZPR_RESERVED(26) ZPR_RESERVED(27) ZPR_RESERVED(28) ZPR_RESERVED(29)
      ZPR_RESERVED(30) ZPR_RESERVED(31) ZPR_RESERVED(32) ZPR_RESERVED(33)
#undef ZPR_RESERVED
          HRESULT LogHeader(BSTR text, bool first, bool second) override {
    // Recording and logging are switched separately, so a call can appear in the record while the
    // log file stays untouched, or the other way round.
    state().record("LogHeader", {com::utf8FromBstr(text), first ? "1" : "0", second ? "1" : "0"});
    state().log("==== " + com::utf8FromBstr(text));
    return S_OK;
  }
  HRESULT LogTerminator(BSTR text) override {
    state().record("LogTerminator", {com::utf8FromBstr(text)});
    state().log("---- " + com::utf8FromBstr(text));
    return S_OK;
  }

 private:
  template <class T>
  HRESULT get(T* out, T ServiceState::*field) {
    if (!out) return E_POINTER;
    std::lock_guard lock(state().mutex);
    *out = state().*field;
    return S_OK;
  }
  template <class T>
  HRESULT put(T v, T ServiceState::*field, const char* method) {
    // Recorded before the setting changes and under a lock of its own; the value is then stored
    // under a second one.
    if constexpr (std::is_same_v<T, bool>) state().record(method, {v ? "1" : "0"});
    else state().record(method, {std::to_string(v)});
    std::lock_guard lock(state().mutex);
    state().*field = v;
    return S_OK;
  }
  HRESULT getText(BSTR* out, std::string ServiceState::*field) {
    if (!out) return E_POINTER;
    std::lock_guard lock(state().mutex);
    *out = com::bstrFromUtf8(state().*field);
    return S_OK;
  }
  HRESULT putText(BSTR v, std::string ServiceState::*field, const char* method) {
    state().record(method, {com::utf8FromBstr(v)});
    std::lock_guard lock(state().mutex);
    state().*field = com::utf8FromBstr(v);
    return S_OK;
  }
};

// Makes a new object on each call and hands its only reference to the caller. The handler and the
// service both use it.
HRESULT productInformation(IComProductInformation** info) {
  if (!info) return E_POINTER;
  *info = com::makeObject<ProductInformation>().detach();
  return S_OK;
}

// Submitting and creating all lead to submit, which builds a message, links it into a tree and
// logs it. The two showing methods gather texts and ids and end in show. The object also serves as
// the factory for empty messages.
class Handler final : public ServiceObject<Handler, IComMessageHandler, IComMessageFactory> {
 public:
  HRESULT TearDown() override {
    state().record("TearDown", {});
    std::lock_guard lock(mutex_);
    initialised_ = false;
    // From here on submit refuses with E_UNEXPECTED until Initialize is called again. A handler
    // that was never initialised does accept messages.
    tornDown_ = true;
    return S_OK;
  }
  HRESULT Initialize(std::int32_t mainModule, std::int32_t subModule, BSTR moduleName) override {
    state().record("Initialize", {std::to_string(mainModule), std::to_string(subModule), com::utf8FromBstr(moduleName)});
    std::lock_guard lock(mutex_);
    // These values are used by NewMessage; submit takes module and name from its own arguments.
    module_ = mainModule;
    subModule_ = subModule;
    moduleName_ = com::utf8FromBstr(moduleName);
    initialised_ = true;
    tornDown_ = false;
    return S_OK;
  }
  HRESULT SubmitChild(std::int64_t code, std::int32_t severity, std::int32_t format, IComParameterList* parameters,
                      IComMessage* parent, std::int32_t mainModule, std::int32_t subModule, BSTR moduleName,
                      IComMessage** message) override {
    return submit(code, severity, format, parameters, parent, false, mainModule, subModule, moduleName, message);
  }
  HRESULT SubmitSibling(std::int64_t code, std::int32_t severity, std::int32_t format, IComParameterList* parameters,
                        IComMessage* neighbour, std::int32_t mainModule, std::int32_t subModule, BSTR moduleName,
                        IComMessage** message) override {
    return submit(code, severity, format, parameters, neighbour, true, mainModule, subModule, moduleName, message);
  }
  HRESULT CreateMessage(std::int64_t code, std::int32_t severity, std::int32_t format, IComParameterList* parameters,
                        IComMessage* parent, std::int32_t mainModule, std::int32_t subModule, BSTR moduleName,
                        IComMessage** message) override {
    // Runs exactly as SubmitChild does and is therefore recorded under that name.
    return submit(code, severity, format, parameters, parent, false, mainModule, subModule, moduleName, message);
  }
  HRESULT Reserved11() override { return com::E_NOTIMPL; }
  HRESULT ShowList(IComMessageList* messages, BSTR title, std::int32_t* result) override {
    // Only this library's own list is accepted, since items() is not part of the interface; null
    // is refused too.
    auto* list = dynamic_cast<MessageList*>(messages);
    if (!list) return E_INVALIDARG;
    ShownDialog d{com::utf8FromBstr(title), {}, {}, 0};
    // Works on a copy of the list, whose references keep the messages alive while their texts are
    // formed without the list's lock.
    for (auto& m : list->items()) {
      d.texts.push_back(m->text());
      d.ids.push_back(m->id());
    }
    return show(std::move(d), result);
  }
  HRESULT ShowOne(IComMessage* message, IComMessage* root, BSTR title, std::int32_t* result) override {
    Message* m = Message::from(message);
    if (!m) return E_INVALIDARG;
    ShownDialog d{com::utf8FromBstr(title), {m->text()}, {m->id()}, 0};
    // The root adds a second entry only when it is a different message, so a message passed as its
    // own root is shown once.
    if (Message* r = Message::from(root); r && r != m) {
      d.texts.push_back(r->text());
      d.ids.push_back(r->id());
    }
    return show(std::move(d), result);
  }
  HRESULT Reserved14() override { return com::E_NOTIMPL; }
  HRESULT Reserved15() override { return com::E_NOTIMPL; }
  HRESULT get_ProductInformation(IComProductInformation** info) override { return productInformation(info); }

  HRESULT NewMessage(IComMessage** message) override {
    if (!message) return E_POINTER;
    *message = nullptr;
    // The handler's lock is taken first and the state's inside it, when the message takes its id.
    // Code that holds the state's lock must not ask for this one, or two threads could block each
    // other.
    std::lock_guard lock(mutex_);
    auto m = Message::empty(module_, subModule_, moduleName_);
    if (!m->ok()) return com::E_OUTOFMEMORY;
    *message = static_cast<IComMessage*>(m.detach());
    return S_OK;
  }

 private:
  HRESULT submit(std::int64_t code, std::int32_t severity, std::int32_t format, IComParameterList* parameters,
                 IComMessage* relative, bool sibling, std::int32_t mainModule, std::int32_t subModule, BSTR moduleName,
                 IComMessage** message) {
    // Cleared first, so that each early return leaves null behind.
    if (message) *message = nullptr;
    Message::Content c{code, severity, format, mainModule, subModule, com::utf8FromBstr(moduleName), {}};
    auto* p = dynamic_cast<ParameterList*>(parameters);
    if (p) c.parameters = p->texts();
    Message* rel = Message::from(relative);
    // Recorded before the checks, so refused calls appear as well. A relative that is missing or
    // not recognised is recorded as id 0.
    state().record(sibling ? "SubmitSibling" : "SubmitChild",
                   {std::to_string(code), std::to_string(severity), std::to_string(format),
                    std::to_string(rel ? rel->id() : 0), std::to_string(mainModule), std::to_string(subModule),
                    c.moduleName},
                   c.parameters);
    {
      // Given up before the tree is touched, so this lock is not held together with the state's
      // here.
      std::lock_guard lock(mutex_);
      if (tornDown_) return E_UNEXPECTED;
    }
    if (severity < Trace || severity > Question) return E_INVALIDARG;
    // Null parameters and a null relative are allowed; what is refused is an object that is not of
    // this library's own classes.
    if ((parameters && !p) || (relative && !rel)) return E_INVALIDARG;
    // The content is moved away here, which is why later lines read it through m->content().
    auto m = com::makeObject<Message>(std::move(c));
    if (!m->ok()) return com::E_OUTOFMEMORY;  // every 16-bit id is in use
    {
      auto& s = state();
      // One lock covers reading the relative's parent and linking below it, so no other thread can
      // move the relative in between.
      std::lock_guard lock(s.mutex);
      if (rel && !sibling) {
        rel->adopt(m.get());
      } else if (rel) {
        // A sibling of a root: both go below a new empty parent, so that they form one tree.
        ComPtr<Message> parent(rel->parent());
        if (!parent) {
          parent = Message::empty(mainModule, subModule, m->content().moduleName);
          if (!parent->ok()) return com::E_OUTOFMEMORY;
          // The relative goes in first and the new message right after it, giving the children
          // rel, m. The local reference to the parent ends with this block, but the tree survives
          // because m is still held.
          parent->adopt(rel);
        }
        parent->adopt(m.get(), rel);
      }
    }
    // After the time stamp a line reads, for example, "warning 72.22 #5: The board 'X' is not
    // ready." It must be written before m is detached below.
    state().log(std::string(severityName(severity)) + " " + std::to_string(m->content().module) + "." +
                std::to_string(code) + " #" + std::to_string(m->id()) + ": " + m->text());
    // Without an out pointer the reference is dropped on return, and the message lives on only if
    // something else in its tree is held.
    if (message) *message = static_cast<IComMessage*>(m.detach());
    return S_OK;
  }
  // Opens no window: it stores what would be shown and answers with the value from
  // setDialogAnswer. A failure set by failDialogs is returned first, and that dialog is not
  // stored.
  HRESULT show(ShownDialog d, std::int32_t* result) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (com::FAILED(s.dialogFailure)) return s.dialogFailure;
    d.result = s.dialogAnswer;
    s.dialogs.push_back(d);
    if (result) *result = d.result;
    return S_OK;
  }

  std::mutex mutex_;
  bool initialised_ = false, tornDown_ = false;
  std::int32_t module_ = 0, subModule_ = 0;
  std::string moduleName_;
};

// Keeps no state of its own; start and end leave nothing but a log line, and the module numbers
// are not stored.
class Service final : public ServiceObject<Service, IComMessageService> {
 public:
  HRESULT Initialize(std::int32_t mainModule, std::int32_t subModule, BSTR moduleName) override {
    state().log("service start for module " + std::to_string(mainModule) + "." + std::to_string(subModule) + " " +
                com::utf8FromBstr(moduleName));
    return S_OK;
  }
  HRESULT get_ProductInformation(IComProductInformation** info) override { return productInformation(info); }
  HRESULT End() override {
    state().log("service end");
    return S_OK;
  }
};

template <class T>
class Factory final : public com::Object<Factory<T>, com::IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, com::REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return com::CLASS_E_NOAGGREGATION;
    // The temporary reference ends with this statement. If the interface is not offered, it was
    // the last one and the new object goes with it.
    return com::makeObject<T>()->QueryInterface(riid, out);
  }
  HRESULT LockServer(bool lock) override {
    lock ? com::lockModule() : com::unlockModule();
    return S_OK;
  }
};

// Objects made by a function.
class MadeBy final : public com::Object<MadeBy, com::IClassFactory> {
 public:
  explicit MadeBy(com::ComPtr<IUnknown> (*make)()) : make_(make) {}
  HRESULT CreateInstance(IUnknown* outer, com::REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return com::CLASS_E_NOAGGREGATION;
    // The function has to return an object, as its result is called at once.
    return make_()->QueryInterface(riid, out);
  }
  HRESULT LockServer(bool lock) override {
    lock ? com::lockModule() : com::unlockModule();
    return S_OK;
  }

 private:
  com::ComPtr<IUnknown> (*make_)();
};

void addMade(const com::CLSID& clsid, com::ComPtr<IUnknown> (*make)(), std::vector<com::DWORD>& cookies) {
  auto f = com::makeObject<MadeBy>(make);
  com::DWORD cookie = 0;
  // Only successful registrations leave a cookie, so revokeClassObjects handles just what was
  // really registered.
  if (com::CoRegisterClassObject(clsid, f.get(), com::CLSCTX_INPROC_SERVER, com::REGCLS_MULTIPLEUSE, &cookie) == S_OK)
    cookies.push_back(cookie);
}

// The cookies also serve as the mark that the classes are registered: registerClassObjects does
// nothing unless the vector is empty.
struct Registered {
  std::mutex mutex;
  std::vector<com::DWORD> cookies;
};
Registered& registered() {
  static Registered r;
  return r;
}

template <class T>
void add(const com::CLSID& clsid, std::vector<com::DWORD>& cookies) {
  // One class object per class id, made here from the type; addMade does the same for functions.
  auto f = com::makeObject<Factory<T>>();
  com::DWORD cookie = 0;
  if (com::CoRegisterClassObject(clsid, f.get(), com::CLSCTX_INPROC_SERVER, com::REGCLS_MULTIPLEUSE, &cookie) == S_OK)
    cookies.push_back(cookie);
}

}  // namespace

void registerClassObjects() {
  auto& r = registered();
  std::lock_guard lock(r.mutex);
  // Makes repeated calls harmless: the classes are not registered a second time.
  if (!r.cookies.empty()) return;
  add<Handler>(CLSID_MessageHandlerBase, r.cookies);
  add<Service>(CLSID_MessageService, r.cookies);
  add<ParameterList>(CLSID_ParameterListCollection, r.cookies);
  add<MessageList>(CLSID_MessageList, r.cookies);
  addMade(CLSID_MessageWrapper, &newMessageWrapper, r.cookies);
  addMade(CLSID_ContextInfo, &newContextInfo, r.cookies);
  addMade(CLSID_InstallContext, &newInstallContext, r.cookies);
}

void revokeClassObjects() {
  auto& r = registered();
  std::lock_guard lock(r.mutex);
  for (auto c : r.cookies) com::CoRevokeClassObject(c);
  // Emptying the vector lets registerClassObjects register everything anew.
  r.cookies.clear();
}

// There is nothing to start for these objects, so the call only tells null from an object.
HRESULT OleRun(com::IUnknown* object) { return object ? S_OK : E_INVALIDARG; }

// Applies to dialogs shown from now on; those already stored keep the result they were given.
void setDialogAnswer(std::int32_t result) {
  std::lock_guard lock(state().mutex);
  state().dialogAnswer = result;
}

// A success code such as S_OK ends the failing, because show tests the value with FAILED.
void failDialogs(HRESULT failure) {
  std::lock_guard lock(state().mutex);
  state().dialogFailure = failure;
}

// Clears the record when switching off as well as on, so serviceCalls has to be read before
// recording is turned off.
void recordServiceCalls(bool on) {
  std::lock_guard lock(state().mutex);
  state().recording = on;
  state().calls.clear();
}

std::vector<ServiceCall> serviceCalls() {
  std::lock_guard lock(state().mutex);
  return state().calls;
}

// Returns a copy made under the lock, so the caller can go through it while further dialogs are
// added.
std::vector<ShownDialog> shownDialogs() {
  std::lock_guard lock(state().mutex);
  return state().dialogs;
}

void clearShownDialogs() {
  std::lock_guard lock(state().mutex);
  state().dialogs.clear();
}

// Counts each Message object that exists, held from outside or not. Submitting a sibling to a root
// raises it by two: the message and the empty parent made for both.
long liveMessages() {
  std::lock_guard lock(state().mutex);
  return state().liveMessages;
}

}  // namespace zpr::msgsvc
