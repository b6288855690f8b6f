// The board's system manager (0x2004006 version 2, TCP): applications move through
// registered, downloaded, initialised, applied, running and stopped; an operation that takes
// time keeps the board busy for the number of queries the knob "busy:N" sets (procedure 9
// answers 2 meanwhile), then ends with its result. Every call is written to the log, with its
// first word and key, so that tests count what reached the board.
//
// Knobs: busy:N, sysman-dir:PATH (the remote directory handed out, default /apps),
// unload-803 (an unload ends with -1 and error 0x14A00803), unload-fail (-1 and another
// error), loadfile-refuse (procedure 15 answers -1), remote-name-break (procedure 15 hands
// out a remote name with a line break in it).
#include <map>
#include <string>
#include <vector>

#include "ApplCtlAP/VtSysManRecords.h"
#include "Board.h"

namespace netboard {
namespace {

using namespace VtNSysManRecords;

// The numbers are part of the protocol: information calls 0 and 11 send the state as it stands
// here, and procedure 11 compares its selector with it, so reordering them changes what the host
// reads.
enum State : std::uint32_t { Registered = 0, Downloaded = 1, Initialised = 2, Applied = 3, Running = 4, Stopped = 5 };
// Board selector of procedure 11 that lists every application; others list one state.
constexpr std::uint32_t kSelectAll = 4;

// A refusal carries one of these in its error list next to ResultFailed. The last two also come
// back later, through procedure 9, when an accepted unload or board start ends badly.
constexpr std::uint32_t kErrorWrongState = 0x14A00801;
constexpr std::uint32_t kErrorUnknownApplication = 0x14A00802;
constexpr std::uint32_t kErrorUnloadRemoved = 0x14A00803;
constexpr std::uint32_t kErrorOperationFailed = 0x14A00804;

// A parameter value copied out of the decoded call, so that it outlives the freeing of the
// arguments. The field that counts is the one kind names; text and texts are emptied when a value
// of another kind replaces them.
struct StoredValue {
  std::int32_t kind = 0;
  std::uint32_t number = 0;
  std::int64_t hyper = 0;
  std::string text;
  std::vector<std::string> texts;
};

// name is the last component of given, and directory is the remote directory at the time of the
// load. Host queries see name, while storedFile searches by given.
struct File {
  std::string name, directory, description;
  std::string given;  // the name the host asked for
  std::uint32_t type;
};

struct Application {
  State state = Registered;
  std::map<std::uint32_t, StoredValue> parameters;
  std::vector<File> files;
};

// The state behind all calls. busyLeft, lastResult and lastError belong to the board and not to
// one application, so a new accepted operation overwrites the outcome of the one before. Ids start
// at 1, which leaves 0 free to mean none in image and starting.
struct SystemManager {
  std::map<std::uint32_t, Application> applications;
  std::uint32_t nextId = 1;
  int busyLeft = 0;
  std::int32_t lastResult = 0;
  std::uint32_t lastError = 0;
  std::uint32_t image = 0;     // the application that is the board image (0: none)
  std::uint32_t starting = 0;  // the image application while its board process starts
} gSys;

std::string remoteDirectory() { return knobValue("sysman-dir", "/apps"); }

// The knob is read anew for each accepted operation; an empty value counts as 0, which means the
// first query already gets the result.
int busyCount() {
  const std::string v = knobValue("busy", "0");
  return v.empty() ? 0 : std::stoi(v);
}

// On failure the decode error has already been sent, so the caller must return without a reply of
// its own. The record has to be zeroed beforehand, because XDR allocates memory only where it
// finds a null pointer.
template <class Args>
bool getArgs(SVCXPRT* transport, bool_t (*routine)(XDR*, Args*), Args* args) {
  if (svc_getargs(transport, reinterpret_cast<xdrproc_t>(routine), reinterpret_cast<char*>(args))) return true;
  svcerr_decode(transport);
  return false;
}

// Releases what decoding allocated. Texts still needed afterwards must have been copied first.
template <class Args>
void freeArgs(SVCXPRT* transport, bool_t (*routine)(XDR*, Args*), Args* args) {
  svc_freeargs(transport, reinterpret_cast<xdrproc_t>(routine), reinterpret_cast<char*>(args));
}

// The result is encoded during this call, so pointers in it to a caller's local strings and
// vectors need to stay valid only until it returns.
template <class Result>
void reply(SVCXPRT* transport, bool_t (*routine)(XDR*, Result*), Result* result) {
  svc_sendreply(transport, reinterpret_cast<xdrproc_t>(routine), reinterpret_cast<char*>(result));
}

// errors stays a named local because r refers to its bytes until the reply is encoded.
void replyPlain(SVCXPRT* transport, std::int32_t result, std::uint32_t error) {
  ErrorBytes errors(error);
  VtSysManPlainResult r{result, errors.bytes};
  reply(transport, xdr_VtSysManPlainResult, &r);
}

// Handlers call this after decoding and before they judge the request, so refused calls are
// counted too, while a call that cannot be decoded leaves no line.
void logCall(std::uint32_t procedure, const VtSysManRequest& header, const std::string& rest) {
  writeLog("sysman " + std::to_string(procedure) + " first " + std::to_string(header.firstWord) + " key " +
           std::to_string(header.accessKey) + (rest.empty() ? "" : " " + rest));
}

// The states an operation may start from, and where it leaves the application.
struct Transition {
  Proc procedure;
  std::vector<State> from;
  State to;
};
// One row for each procedure. A running application must be stopped before a new download, and a
// stopped one may start again without init and apply. Unload has no row, since it removes the
// application instead of moving it.
const Transition kTransitions[] = {
    {ProcDownload, {Registered, Downloaded, Initialised, Applied, Stopped}, Downloaded},
    {ProcDownloadOnly, {Registered, Downloaded, Initialised, Applied, Stopped}, Downloaded},
    {ProcInit, {Downloaded, Stopped}, Initialised},
    {ProcApply, {Initialised}, Applied},
    {ProcStart, {Applied, Stopped}, Running},
    {ProcStop, {Running}, Stopped},
};

// A request that fails the checks is refused at once and leaves the stored outcome of the earlier
// operation alone. An accepted one is answered with 0 straight away; how it ended is learned only
// from the queries that busy() answers.
void operation(SVCXPRT* transport, Proc procedure) {
  VtSysManApplArgs a{};
  if (!getArgs(transport, xdr_VtSysManApplArgs, &a)) return;
  logCall(procedure, a.header, "appl " + std::to_string(a.application));
  auto app = gSys.applications.find(a.application);
  if (app == gSys.applications.end()) return replyPlain(transport, ResultFailed, kErrorUnknownApplication);

  // The application is gone after an unload even when a knob makes the outcome a failure, and the
  // call itself still answers 0. With both knobs set, unload-803 decides the error.
  if (procedure == ProcUnload) {
    if (app->second.state == Running) return replyPlain(transport, ResultFailed, kErrorWrongState);
    gSys.lastResult = knob("unload-803") || knob("unload-fail") ? ResultFailed : 0;
    gSys.lastError = knob("unload-803") ? kErrorUnloadRemoved : knob("unload-fail") ? kErrorOperationFailed : 0;
    gSys.applications.erase(app);
  } else {
    for (const Transition& t : kTransitions) {
      if (t.procedure != procedure) continue;
      bool allowed = false;
      for (State s : t.from) allowed |= s == app->second.state;
      if (!allowed) return replyPlain(transport, ResultFailed, kErrorWrongState);
      // The board image's application is the board process: it runs once its engine is up.
      if (a.application == gSys.image && ownsEngineBoard()) {
        if (t.to == Stopped) stopApplicationBoard();
        // The state stays as it was while the process comes up; busy() sets it to Running or
        // Stopped later. As no other row has this procedure, the continue in effect ends the
        // search.
        if (t.to == Running) {
          startApplicationBoard();
          gSys.starting = a.application;
          continue;
        }
      }
      app->second.state = t.to;
      if (t.to == Downloaded) {
        // Parameter 5 supplies the file name for the log. If the host has not set it, the logged
        // path ends with the slash.
        const auto& p = app->second.parameters;
        const auto name = p.find(5);
        writeLog("download appl " + std::to_string(a.application) + " file " + remoteDirectory() + "/" +
                 (name != p.end() ? name->second.text : std::string()));
      }
      // sendEvent works in this thread and goes before the reply, so the host can receive the
      // event while its call is still open, and a slow event service delays the answer.
      if (t.to == Downloaded) sendEvent(0x11E00002, a.application);
      if (t.to == Stopped) {
        writeLog("event 0x11E00005 appl " + std::to_string(a.application));
        sendEvent(0x11E00005, a.application);
      }
    }
    gSys.lastResult = 0;
    gSys.lastError = 0;
  }
  // Set for unloads and transitions alike, and only now that the request is accepted; a refusal
  // does not disturb a count still running.
  gSys.busyLeft = busyCount();
  replyPlain(transport, 0, 0);
}

// The application number in the query is only logged; the answer is about the last accepted
// operation, whichever application that was.
void busy(SVCXPRT* transport) {
  VtSysManApplArgs a{};
  if (!getArgs(transport, xdr_VtSysManApplArgs, &a)) return;
  logCall(ProcBusy, a.header, "appl " + std::to_string(a.application));
  // A starting board process is waited for first: a positive value means not yet, 0 means up, and
  // a negative one failed. Queries answered here do not use up busyLeft.
  if (gSys.starting) {
    const int started = applicationBoardStart();
    if (started > 0) return replyPlain(transport, ResultBusy, 0);
    // Looked up again by id, because an unload or a reset may have removed the application while
    // its process was starting.
    auto app = gSys.applications.find(gSys.starting);
    if (app != gSys.applications.end()) app->second.state = started == 0 ? Running : Stopped;
    gSys.lastResult = started == 0 ? 0 : ResultFailed;
    gSys.lastError = started == 0 ? 0 : kErrorOperationFailed;
    gSys.starting = 0;
  }
  // With busy:2 the first two queries find 2 and 1 left and answer busy; the third finds 0 and
  // gets the result. Later queries repeat that result until another operation is accepted.
  if (gSys.busyLeft > 0) {
    --gSys.busyLeft;
    return replyPlain(transport, ResultBusy, 0);
  }
  replyPlain(transport, gSys.lastResult, gSys.lastError);
}

// For the log only: the texts "a" and "b" become "a|b", null texts count as empty, and a kind not
// listed gives an empty string.
std::string describe(const VtSysManValue& v) {
  switch (v.kind) {
    case KindNumber: return std::to_string(v.number);
    case KindHyper: return std::to_string(v.hyper);
    case KindText: return v.text ? v.text : "";
    case KindTexts: {
      std::string out;
      for (std::uint32_t i = 0; i < v.textCount; ++i) out += std::string(i ? "|" : "") + (v.texts[i] ? v.texts[i] : "");
      return out;
    }
    default: return {};
  }
}

// Takes any parameter id in any state; a second value for the same id replaces the first. The
// arguments are freed on both ways out, after the last use of their texts.
void setParameter(SVCXPRT* transport) {
  VtSysManParameterArgs a{};
  if (!getArgs(transport, xdr_VtSysManParameterArgs, &a)) return;
  logCall(ProcSetParameter, a.header,
          "appl " + std::to_string(a.application) + " param " + std::to_string(a.parameterId) + " kind " +
              std::to_string(a.value.kind) + " value " + describe(a.value));
  auto app = gSys.applications.find(a.application);
  if (app == gSys.applications.end()) {
    freeArgs(transport, xdr_VtSysManParameterArgs, &a);
    return replyPlain(transport, ResultFailed, kErrorUnknownApplication);
  }
  StoredValue& s = app->second.parameters[a.parameterId];
  s.kind = a.value.kind;
  s.number = a.value.number;
  s.hyper = a.value.hyper;
  s.text = a.value.kind == KindText && a.value.text ? a.value.text : "";
  s.texts.clear();
  // The kind is tested in the loop condition so that textCount and texts are read only for a list
  // of texts.
  for (std::uint32_t i = 0; a.value.kind == KindTexts && i < a.value.textCount; ++i)
    s.texts.emplace_back(a.value.texts[i] ? a.value.texts[i] : "");
  freeArgs(transport, xdr_VtSysManParameterArgs, &a);
  replyPlain(transport, 0, 0);
}

// Answers from the state, the id or the stored parameters. For the parameter cases the information
// id is also the parameter id: what was set as parameter 7 is read back as information 7. A
// parameter never set reads as 0 or an empty text, without an error.
void information(SVCXPRT* transport) {
  VtSysManInfoArgs a{};
  if (!getArgs(transport, xdr_VtSysManInfoArgs, &a)) return;
  logCall(ProcGetInfo, a.header, "appl " + std::to_string(a.application) + " info " + std::to_string(a.informationId));
  VtSysManValueResult r{};
  std::string text;
  std::uint32_t error = 0;
  auto app = gSys.applications.find(a.application);
  const Application* known = app != gSys.applications.end() ? &app->second : nullptr;
  // Null both for an unknown application and for a parameter that was not set, so the cases below
  // need no check of their own.
  auto parameter = [&](std::uint32_t id) -> const StoredValue* {
    if (!known) return nullptr;
    auto p = known->parameters.find(id);
    return p != known->parameters.end() ? &p->second : nullptr;
  };
  switch (a.informationId) {
    case 0:
    case 11:
      r.value.kind = KindNumber;
      r.value.number = known ? static_cast<std::uint32_t>(known->state) : 0u;
      break;
    case 1:
      r.value.kind = KindNumber;
      r.value.number = a.application;
      break;
    case 3:
      r.value.kind = KindText;
      text = "appl" + std::to_string(a.application) + ".x";
      break;
    case 4:
      r.value.kind = KindText;
      text = remoteDirectory();
      break;
    case 7:
    case 12:
    case 16:
      r.value.kind = KindHyper;
      r.value.hyper = parameter(a.informationId) ? parameter(a.informationId)->hyper : 0;
      break;
    case 5:
    case 6:
    case 8:
    case 9:
    case 14:
    case 15:
      r.value.kind = KindText;
      text = parameter(a.informationId) ? parameter(a.informationId)->text : "";
      break;
    default: r.result = ResultFailed; error = kErrorOperationFailed;
  }
  // Comes after the switch so that an unknown application outranks an unknown information id.
  // Information 1 is exempt, as it merely returns the number asked with.
  if (!known && a.informationId != 1) {
    r.result = ResultFailed;
    error = kErrorUnknownApplication;
  }
  // Taken only once text has its final value, since an assignment may move its characters.
  r.value.text = const_cast<char*>(text.c_str());
  ErrorBytes errors(error);
  r.errorList = errors.bytes;
  reply(transport, xdr_VtSysManValueResult, &r);
}

// The application field of the request serves as the selector here: 5 lists the stopped
// applications, 4 lists all of them and not just the running ones. The map's order makes the ids
// ascend.
void listApplications(SVCXPRT* transport) {
  VtSysManApplArgs a{};
  if (!getArgs(transport, xdr_VtSysManApplArgs, &a)) return;
  logCall(ProcListApplications, a.header, "selector " + std::to_string(a.application));
  std::vector<std::uint32_t> ids;
  for (const auto& [id, app] : gSys.applications)
    if (a.application == kSelectAll || app.state == a.application) ids.push_back(id);
  VtSysManValueResult r{};
  r.value.kind = KindNumbers;
  r.value.numberCount = static_cast<std::uint32_t>(ids.size());
  r.value.numbers = ids.data();
  reply(transport, xdr_VtSysManValueResult, &r);
}

// The id is drawn before logging because the log line names it. The new application begins as
// Registered, without parameters or files.
void registerApplication(SVCXPRT* transport) {
  VtSysManRequest a{};
  if (!getArgs(transport, xdr_VtSysManRequest, &a)) return;
  const std::uint32_t id = gSys.nextId++;
  gSys.applications[id] = Application{};
  logCall(ProcRegister, a, "appl " + std::to_string(id));
  const std::string name = "appl" + std::to_string(id);
  VtSysManRegisterResult r{
      0, static_cast<std::int32_t>(id), const_cast<char*>(name.c_str()), const_cast<char*>("registered"), {0, nullptr}};
  reply(transport, xdr_VtSysManRegisterResult, &r);
}

// Mode and force are only logged. nextId keeps counting, so an id from before the reset is not
// handed to the next application. The event follows the reply, unlike those in operation().
void reset(SVCXPRT* transport) {
  VtSysManResetArgs a{};
  if (!getArgs(transport, xdr_VtSysManResetArgs, &a)) return;
  logCall(ProcReset, a.header, "mode " + std::to_string(a.mode) + " forced " + std::to_string(a.forced));
  gSys.applications.clear();
  writeLog("event 0x11E00006");
  replyPlain(transport, 0, 0);
  sendEvent(0x11E00006, 0);
}

// Records the file's names and type; no contents pass through here. A target of "/a/b/prog.x" is
// stored as "prog.x", and one without a slash is kept whole, because npos + 1 is 0.
void loadFile(SVCXPRT* transport) {
  VtSysManLoadFileArgs a{};
  if (!getArgs(transport, xdr_VtSysManLoadFileArgs, &a)) return;
  // A copy, as the name is still needed after the arguments are freed.
  const std::string target = a.targetName ? a.targetName : "";
  logCall(ProcLoadFile, a.header,
          "appl " + std::to_string(a.application) + " type " + std::to_string(a.fileType) + " local " +
              (a.localPath ? a.localPath : "") + " target " + target);
  auto app = gSys.applications.find(a.application);
  const bool refused = knob("loadfile-refuse") || app == gSys.applications.end();
  // The board keeps a file under its last name component: a host names its own path.
  const std::string stored = target.substr(target.find_last_of('/') + 1);
  if (!refused)
    app->second.files.push_back({stored, remoteDirectory(), a.description ? a.description : "", target, a.fileType});
  freeArgs(transport, xdr_VtSysManLoadFileArgs, &a);
  ErrorBytes errors(refused ? kErrorOperationFailed : 0);
  const std::string directory = remoteDirectory();
  // Only the name in the reply gets the line break; the stored record, and so the file list, keeps
  // the plain one.
  const std::string name = knob("remote-name-break") ? stored + "\r\nDELE x" : stored;
  VtSysManLoadFileResult r{refused ? ResultFailed : 0, const_cast<char*>(directory.c_str()), errors.bytes,
                           const_cast<char*>(refused ? "" : name.c_str())};
  reply(transport, xdr_VtSysManLoadFileResult, &r);
}

// The records point straight into the stored files, which must not change before the reply is
// encoded. An unknown application gives an empty list together with the error.
void listFiles(SVCXPRT* transport) {
  VtSysManApplArgs a{};
  if (!getArgs(transport, xdr_VtSysManApplArgs, &a)) return;
  logCall(ProcListFiles, a.header, "appl " + std::to_string(a.application));
  std::vector<VtSysManFileRecord> records;
  auto app = gSys.applications.find(a.application);
  if (app != gSys.applications.end())
    for (const File& f : app->second.files)
      records.push_back({const_cast<char*>(f.name.c_str()), const_cast<char*>(f.directory.c_str()),
                         const_cast<char*>(f.description.c_str()), f.type});
  const bool known = app != gSys.applications.end();
  ErrorBytes errors(known ? 0 : kErrorUnknownApplication);
  VtSysManFileListResult r{known ? 0 : ResultFailed, static_cast<std::int32_t>(records.size()),
                           static_cast<std::uint32_t>(records.size()), records.data(), errors.bytes};
  reply(transport, xdr_VtSysManFileListResult, &r);
}

// Handlers send their own replies, errors included. The seven procedures that share operation()
// are told apart there by number.
void dispatch(svc_req* request, SVCXPRT* transport) {
  switch (request->rq_proc) {
    case NULLPROC:
      svc_sendreply(transport, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
      return;
    case ProcRegister: return registerApplication(transport);
    case ProcSetParameter: return setParameter(transport);
    case ProcInit:
    case ProcDownloadOnly:
    case ProcUnload:
    case ProcStart:
    case ProcStop:
    case ProcApply:
    case ProcDownload: return operation(transport, static_cast<Proc>(request->rq_proc));
    case ProcBusy: return busy(transport);
    case ProcGetInfo: return information(transport);
    case ProcListApplications: return listApplications(transport);
    case ProcReset: return reset(transport);
    case ProcLoadFile: return loadFile(transport);
    case ProcListFiles: return listFiles(transport);
    default: svcerr_noproc(transport);
  }
}

}  // namespace

// Enters the board's own image as already running, without the usual steps, and marks it so that
// operation() ties its start and stop to the board process.
void addRunningApplication() {
  const std::uint32_t id = gSys.nextId++;
  gSys.applications[id].state = Running;
  gSys.image = id;
}

// Matches the full name the host gave, not the shortened one. If several files were loaded under
// it, the last match wins, by ascending application id and then load order; without a match the
// result is empty.
std::string storedFile(const std::string& given) {
  std::string found;
  for (const auto& [id, app] : gSys.applications)
    for (const File& f : app.files)
      if (f.given == given) found = f.directory + "/" + f.name;
  return found;
}

// Any earlier mapping is removed first, because the port mapper refuses a new port for a program
// and version it already lists.
bool registerSystemManager(SVCXPRT* tcp) {
  pmap_unset(Program, Version);
  return svc_register(tcp, Program, Version, dispatch, IPPROTO_TCP);
}

// Without this the port mapper would go on sending clients to a port that is no longer served.
void unregisterSystemManager() { pmap_unset(Program, Version); }

}  // namespace netboard
