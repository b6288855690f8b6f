/*
 * Keeps the host's view of a board's sequences in step with the engine. FinalConstruct opens two
 * message queues, initialises the engine if its status is 0 and walks the entries already there.
 * That walk and Create both bring a sequence in through AddSequence, which builds the object,
 * fires the added event and puts it into items_. Removal takes two stages: RemoveSequence
 * invalidates the object once the engine has taken the command, and the next Execute drops it from
 * items_. Execute also answers the host calls of the sequences. The two tool paths are shared by
 * the whole process and guarded by g_toolMutex.
 */
#include "Sequences.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_set>

#include "ClientFile.hpp"
#include "InputLimits.hpp"
#include "EventFanOut.hpp"
#include "ServerModule.hpp"
#include "ToolRunner.hpp"

namespace zpr::manager {

using com::E_POINTER;
using com::FAILED;
using com::S_OK;

// Clients that call through IDispatch use these numbers, so an id must keep its method. The table
// is a function-local static: it is built on the first call and the returned reference stays valid
// afterwards.
const com::InterfaceInfo& IRTSequences::info() {
  using I = IRTSequences;
  static const com::InterfaceInfo table{I::iid,
                                        "IRTSequences",
                                        {
                                            com::member<&I::Item>(0, "Item"),
                                            com::propget<&I::get_Count>(1, "Count"),
                                            com::propget<&I::get__NewEnum>(com::DISPID_NEWENUM, "_NewEnum"),
                                            com::member<&I::Create>(2, "Create"),
                                            com::member<&I::Remove>(3, "Remove"),
                                            com::member<&I::ContinueAll>(4, "ContinueAll"),
                                            com::member<&I::PauseAll>(5, "PauseAll"),
                                            com::member<&I::StartAll>(6, "StartAll"),
                                            com::member<&I::StopAll>(7, "StopAll"),
                                        }};
  return table;
}

// The ids 1 to 5 must match the numbers the FireOn methods pass to fire(); a mismatch would
// deliver an event to the wrong client method.
const com::InterfaceInfo& IRTSequencesEvents::info() {
  using I = IRTSequencesEvents;
  static const com::InterfaceInfo table{I::iid,
                                        "IRTSequencesEvents",
                                        {
                                            com::member<&I::OnException>(1, "OnException"),
                                            com::member<&I::OnStateChanged>(2, "OnStateChanged"),
                                            com::member<&I::OnOutput>(3, "OnOutput"),
                                            com::member<&I::OnSequenceRemoved>(4, "OnSequenceRemoved"),
                                            com::member<&I::OnSequenceAdded>(5, "OnSequenceAdded"),
                                        }};
  return table;
}

namespace {

// Guards both path strings below. The getters return copies made under the lock, so a caller never
// holds a reference into a string that a setter is changing.
std::mutex g_toolMutex;
std::string g_variableManager, g_libraryArchive;

// Registry entries the take-over walks at most: a damaged chain must not hold the server.
constexpr std::size_t kMaxWalk = 65536;

// The longest result, 0xFFFFFFFF, needs 11 bytes with its terminator and fits the buffer; 26 gives
// "0x1A".
std::string hexText(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// The path with its file name's extension (after the name's last '.') replaced; a name
// without one gets the extension appended. A '.' in a folder's name is not an extension.
std::string withExtension(const std::string& path, const char* extension) {
  // For "/a.b/prog" the last slash is at 4 and the last dot at 2, so the dot belongs to the folder
  // and ".trz" is appended: "/a.b/prog.trz". For "/a/v1.2.elf" only the last dot counts, giving
  // "/a/v1.2.trz".
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  const bool inName = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (inName ? path.substr(0, dot) : path) + extension;
}

// A copy of the archive that only this process can change: what is checked is what is sent.
class PrivateArchive {
 public:
  // The copy lives exactly as long as this object, so path() must not be used for reading after
  // it. The error code overload keeps a failed clean-up from throwing out of the destructor.
  ~PrivateArchive() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // 36 when the archive cannot be read (also: no regular file, or above the size bound) or
  // the copy cannot be made.
  HRESULT make(const std::string& archive) {
    std::string why;
    const int in = openClientFile(archive, kMaxArchiveBytes, why);
    if (in < 0) return failed(archive, why);
    // The result, including the errno text of a failure, is complete before close() runs and could
    // change errno.
    const HRESULT hr = copyFrom(in, archive);
    ::close(in);
    return hr;
  }
  // Names a complete copy only after make() has returned success; a failure halfway through the
  // copying leaves a partial file under this path.
  const std::string& path() const { return path_; }

 private:
  HRESULT copyFrom(int in, const std::string& archive) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp needs the six X characters at the end and overwrites them in place, so the pattern
    // must be a writable string. It creates the directory with access for the owner only.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zpr-archive-XXXXXX";
    errno = 0;
    if (!::mkdtemp(pattern.data())) return failed(archive, GetLastErrorText());
    // Set only once the directory exists, so the destructor has nothing to remove when mkdtemp
    // fails.
    dir_ = pattern;
    const std::size_t slash = archive.find_last_of('/');
    // The copy keeps the archive's own file name inside the new directory: "/x/lib.bcg" becomes
    // "lib.bcg" there. A path without a slash is used whole.
    path_ = dir_ + "/" + (slash == std::string::npos ? archive : archive.substr(slash + 1));
    // O_EXCL makes the open fail if the name already exists, and O_NOFOLLOW refuses a symbolic
    // link. O_CLOEXEC keeps the descriptor out of programs this process starts, such as the
    // variable manager.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failed(archive, GetLastErrorText());
    char buffer[65536];
    std::uint64_t total = 0;
    bool ok = true;
    std::string why;
    while (ok) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A read of 0 bytes is the normal end of the file; a negative result is a failure whose
        // reason is still in errno for the line after the loop.
        ok = n == 0;
        break;
      }
      // A file that grows while it is copied still stops at the bound.
      if ((total += std::uint64_t(n)) > kMaxArchiveBytes) {
        why = "it exceeds the limit of " + std::to_string(kMaxArchiveBytes) + " bytes";
        ok = false;
        break;
      }
      // write() may take less than it was given. With 65536 bytes read and 40000 accepted, the
      // next round writes the remaining 25536 from offset 40000.
      for (ssize_t done = 0; ok && done < n;) {
        const ssize_t w = ::write(fd, buffer + done, std::size_t(n - done));
        ok = w > 0;
        done += w > 0 ? w : 0;
      }
    }
    // Only a failed read or write arrives here without a reason; the size limit has already set
    // its own text, which errno must not replace.
    if (!ok && why.empty()) why = GetLastErrorText();
    // close() runs in either case, since it is the first operand. It can report a write error that
    // was delayed until now, which turns the copy into a failure, but an earlier reason is kept.
    if (::close(fd) != 0 && ok) {
      ok = false;
      why = GetLastErrorText();
    }
    return ok ? S_OK : failed(archive, why);
  }
  static HRESULT failed(const std::string& archive, const std::string& why) {
    ZPRTrace("The file '%s' can not be open! Failed with error %s", archive.c_str(), why.c_str());
    return ZPRCreateError(36, archive, why);
  }
  std::string dir_, path_;
};

}  // namespace

// An empty override selects the default below the Python tools folder. ConvertTRC asks for the
// path at each conversion, so a change applies to the next one, also for existing collections.
std::string variableManagerPath() {
  std::lock_guard lock(g_toolMutex);
  return g_variableManager.empty() ? GetPythonToolsPath() + "/variablemanager" : g_variableManager;
}

void setVariableManagerPath(const std::string& path) {
  std::lock_guard lock(g_toolMutex);
  g_variableManager = path;
}

std::string libraryArchivePath() {
  std::lock_guard lock(g_toolMutex);
  return g_libraryArchive.empty() ? GetPythonToolsPath() + "/stdlib.bcg" : g_libraryArchive;
}

void setLibraryArchivePath(const std::string& path) {
  std::lock_guard lock(g_toolMutex);
  g_libraryArchive = path;
}

// The library path is read once here. A later setLibraryArchivePath affects only collections
// constructed after it.
VtCSequences::VtCSequences()
    : events_(*this, IRTSequencesEvents::iid),
      files_(std::make_unique<VtCBcgFileManager>()),
      libraryPath_(libraryArchivePath()) {}

// Clients may still hold references to sequences when the collection goes. Each one loses its
// parent pointer first, so that it cannot reach back into a destroyed collection; the sinks are
// disconnected before that.
VtCSequences::~VtCSequences() {
  events_.unadviseAll();
  for (auto& e : items_)
    if (auto* s = objectOf(e)) s->SetParent(nullptr);
  items_.clear();
}

HRESULT VtCSequences::InterfaceSupportsErrorInfo(com::REFIID riid) {
  return riid == IRTSequences::iid ? S_OK : com::S_FALSE;
}

// Enumeration is not offered, and the out pointer is cleared so that a caller does not read a
// stale value. Clients get the event source by its interface id through FindConnectionPoint.
HRESULT VtCSequences::EnumConnectionPoints(void** out) {
  if (out) *out = nullptr;
  return com::E_NOTIMPL;
}

HRESULT VtCSequences::FindConnectionPoint(com::REFIID riid, com::IConnectionPoint** out) {
  return com::findConnectionPoint({&events_}, riid, out);
}

// The steps depend on each other: the queues must be open before the engine can be initialised
// through the global control queue, and the engine must be running before its entries are walked.
// An error in any step but the walk fails the creation.
HRESULT VtCSequences::FinalConstruct() {
  const std::string board = GetName();
  ZPRSubmitInfo(8, board);
  if (HRESULT hr = IsValid(true); FAILED(hr)) return hr;
  calls_.Start(kHostCallWorkers);
  // Reserves room ahead so that adding sequences seldom has to move the vector; this is no upper
  // limit.
  items_.reserve(6000);
  for (std::int32_t vcm : {kVcmGlobalControl, kVcmHostCalls}) {
    VtCHostMessageQueue* queue = nullptr;
    if (HRESULT hr = OpenHostMessageQueue(board, std::uint32_t(id()), vcm, &queue); FAILED(hr)) return hr;
    if (!queue) return E_POINTER;
  }
  vcm_module_descriptor_struct engine{};
  if (HRESULT hr = hardware()->ReadEntry(std::uint32_t(id()), engine); FAILED(hr)) return hr;
  // Status 0: the engine has not been initialised since the application started.
  if (engine.status == 0) {
    std::string trz;
    if (HRESULT hr = MakeTRZ(trz); FAILED(hr)) return hr;
    ZPRSubmitInfo(41, board, "TRZ file '" + trz + "' and '" + libraryPath_ + "' file");
    // The TRZ file must have been made by MakeTRZ just above, because the engine gets its path
    // here together with the library archive. Whatever the engine's own error is, the caller
    // receives error 40.
    if (FAILED(hardware()->InitializeEngine(FindQueue(kVcmGlobalControl)->handle(), trz, libraryPath_)))
      return ZPRCreateError(40);
    ZPRSubmitInfo(42, board);
  }
  // The sequences already on the board; a walk that cannot go on ends, the creation does not.
  vcm_module_descriptor_struct entry{};
  std::uint32_t child = kNoEntry;
  std::unordered_set<std::uint32_t> seen;
  HRESULT walk = hardware()->FirstChild(std::uint32_t(id()), entry, child);
  // The set of visited ids stops a chain that loops: with 5, 8, 5 the second insert of 5 reports a
  // duplicate and the walk ends. The end marker is tested first, so it is never inserted.
  while (!FAILED(walk) && child != kNoEntry && seen.size() < kMaxWalk && seen.insert(child).second) {
    // Entries of other kinds are passed over. The first sequence that cannot be added ends the
    // walk, and those added before it stay in the collection.
    if (entry.module_id == kVcmSequence && FAILED(AddSequence(child, nullptr))) break;
    std::uint32_t next = kNoEntry;
    walk = hardware()->NextSibling(child, entry, next);
    child = next;
  }
  return CreateBoardObject(board, id(), hardware(), variables_);
}

// Derives the TRZ path from the application's path on the board, so "/a/prog.elf" leads to
// "/a/prog.trz". On a failed conversion trzPath is already set and must not be taken as proof that
// the file exists.
HRESULT VtCSequences::MakeTRZ(std::string& trzPath) {
  std::string path, stamp, third, fourth;
  if (HRESULT hr = hardware()->GetApplicationInfo(path, stamp, third, fourth); FAILED(hr)) return hr;
  trzPath = withExtension(path, ".trz");
  return ConvertTRC(trzPath);
}

std::string VtCSequences::ModelNotRunning() {
  // The model is looked up once per collection. The flag is set only after the application's path
  // could be read, so a failed read is tried again on the next call, while a search that found no
  // model is not repeated.
  if (!modelLooked_) {
    std::string path, stamp, third, fourth;
    if (FAILED(hardware()->GetApplicationInfo(path, stamp, third, fourth))) return {};
    modelLooked_ = true;
    model_ = ModelState::find(withExtension(path, ".trz"));
  }
  return model_ ? model_->notRunning(*hardware(), GetName()) : std::string();
}

HRESULT VtCSequences::ConvertTRC(const std::string& trzPath) {
  ZPRSubmitInfo(39, trzPath);
  const std::string trc = withExtension(trzPath, ".trc");
  ZPRSubmitInfo(44, trzPath, trc);
  {
    std::string why;
    // Opened only to find out whether the file can be read, so that a missing description is
    // reported as error 36 with its reason and not as a failure of the tool. The largest 64-bit
    // value as bound means that size does not matter here.
    const int fd = openClientFile(trc, std::uint64_t(-1), why);
    if (fd < 0) {
      ZPRTrace("The file '%s' can not be open! Failed with error %s", trc.c_str(), why.c_str());
      return ZPRCreateError(36, trc, why);
    }
    ::close(fd);
  }
  std::string out, err;
  std::int32_t code = 0;
  // One argument for the path: blanks and quotes in it reach the tool as they are.
  if (FAILED(RunExternalTool(variableManagerPath(), {"-g", trc}, true, out, err, code))) {
    char text[64];
    std::snprintf(text, sizeof text, "Code: %i,\nText: ", int(code));
    // Error 43 carries the tool's exit code and its output, which is the only place where the
    // client sees why the conversion failed.
    return ZPRCreateError(43, trzPath, std::string(text) + out);
  }
  ZPRSubmitInfo(45, trzPath, trc);
  return S_OK;
}

// The entry for COM clients. Lengths are tested on the BSTRs before any conversion, so an
// oversized text is refused without being copied; the UTF-8 overload then does the work.
HRESULT VtCSequences::Create(BSTR archive, SAFEARRAY* arguments, std::int32_t channel, std::int32_t priority,
                             std::int32_t options, BSTR description, IRTSequence** sequence) {
  if (sequence) *sequence = nullptr;
  if (com::SysStringLen(archive) > kMaxPathText)
    return refuseLongText("archive path", com::SysStringLen(archive), kMaxPathText);
  if (com::SysStringLen(description) > kMaxDescriptionText)
    return refuseLongText("sequence description", com::SysStringLen(description), kMaxDescriptionText);
  if (HRESULT hr = refuseLongArguments(arguments); FAILED(hr)) return hr;
  return Create(com::utf8FromBstr(archive), arguments, channel, priority, options, com::utf8FromBstr(description),
                sequence);
}

// The order is check, create, refresh. A failure before CreateChecked leaves the board and the
// collection untouched; after it, the sequence may exist although the call fails.
HRESULT VtCSequences::Create(const std::string& archive, SAFEARRAY* arguments, std::int32_t channel,
                             std::int32_t priority, std::int32_t options, const std::string& description,
                             IRTSequence** sequence) {
  if (sequence) *sequence = nullptr;
  if (HRESULT hr = IsValid(true); FAILED(hr)) return RaiseComError(hr);
  const std::string board = GetName();
  char text[2048];
  // The text is cut at 2047 characters if the values are longer. It serves the log and error 63
  // only; the engine gets the original values.
  std::snprintf(text, sizeof text, "filename: '%s', Sequence channel: %d, priority: %d, options: %d, description%s",
                archive.c_str(), int(channel), int(priority), int(options), description.c_str());
  ZPRSubmitInfo(9, board, std::string(text));
  if (HRESULT hr = CheckBcgExtension(archive); FAILED(hr)) return RaiseComError(hr);
  // The archive is checked and sent from one private copy: a file changed between the two
  // cannot slip past the checks.
  PrivateArchive copy;
  if (HRESULT hr = copy.make(archive); FAILED(hr)) return RaiseComError(hr);
  // The check reads the private copy, while the client's own path is handed along as well.
  if (HRESULT hr = CheckArchive(files_.get(), copy.path(), archive); FAILED(hr)) return RaiseComError(hr);
  // Without an out pointer the archive is only checked (and the variables refreshed).
  if (VtCHostMessageQueue* control = FindQueue(kVcmGlobalControl); sequence && control)
    if (HRESULT hr = CreateChecked(archive, copy.path(), arguments, channel, priority, options, description, text,
                                   *control, sequence);
        FAILED(hr))
      return hr;
  // The variables the new sequence registered.
  if (variables_) {
    // When the refresh fails the client gets an error and no pointer, so the reference meant for
    // it is given back. The sequence itself stays on the board and in the collection.
    if (HRESULT hr = variables_->RefreshVariables(); FAILED(hr)) {
      if (sequence && *sequence) {
        (*sequence)->Release();  // the collection keeps it
        *sequence = nullptr;
      }
      return RaiseComError(hr);
    }
  }
  return S_OK;
}

// Needs a non-null sequence pointer, which Create tests before calling. Errors leave here already
// raised, so Create returns them unchanged.
HRESULT VtCSequences::CreateChecked(const std::string& archive, const std::string& checked, SAFEARRAY* arguments,
                                    std::int32_t channel, std::int32_t priority, std::int32_t options,
                                    const std::string& description, const std::string& text,
                                    VtCHostMessageQueue& control, IRTSequence** sequence) {
  std::vector<std::uint8_t> bytes = ArgumentBytes(arguments);
  // Preset to the "no entry" value, so a call that returns without assigning an id counts as
  // having created nothing. The id, not the result code, decides whether a sequence exists.
  unsigned long id = kNoEntry;
  // The byte array only points into the local vector, which must therefore stay alive and
  // unchanged during the call. Without arguments it is a null pointer with length 0.
  const HRESULT created = hardware()->CreateSequence(
      control.handle(), checked, byte_array_t{std::uint32_t(bytes.size()), bytes.empty() ? nullptr : bytes.data()},
      static_cast<rt_sequence_channel>(channel), priority, description, unsigned(options), id);
  if (std::uint32_t(id) == kNoEntry) {
    if (FAILED(created)) return RaiseComError(created);
    return RaiseComError(ZPRCreateError(63, GetName(), text));
  }
  if (HRESULT hr = AddSequence(std::uint32_t(id), sequence); FAILED(hr)) return RaiseComError(hr);
  // A borrowed pointer: the reference belongs to *sequence, and made adds none of its own. It must
  // not be used after a Release unless the collection still holds the object.
  auto* made = dynamic_cast<VtCSequence*>(*sequence);
  if (made) made->SetArchivePaths(archive, checked);
  if (FAILED(created)) {
    // The sequence exists but importing its module failed: the client gets the traceback.
    rt_sequence_exception exception{};
    if (made) made->ReadException(exception);
    // The parts are joined as a Python traceback ends: a type "ValueError" and a value "bad" give
    // the last line "ValueError: bad". Each field is read with its array size as the limit.
    const std::string traceback = "\nZPR Traceback:\n" + FieldText(exception.traceback, sizeof exception.traceback) +
                                  FieldText(exception.type, sizeof exception.type) + ": " +
                                  FieldText(exception.value, sizeof exception.value);
    const std::string source = com::toString(CLSID_Sequences);
    // A failing call hands out nothing; the collection keeps the sequence.
    (*sequence)->Release();
    *sequence = nullptr;
    return com::reportError(com::E_FAIL, std::string_view(traceback), std::string_view(source), CLSID_Sequences);
  }
  return S_OK;
}

// Used for new sequences and for those found on the board. If the object cannot be created,
// nothing is fired or added. With an out pointer the caller receives a reference of its own from
// QueryInterface and must release it.
HRESULT VtCSequences::AddSequence(std::uint32_t id, IRTSequence** out) {
  if (out) *out = nullptr;
  const std::string idText = hexText(id);
  ZPRSubmitInfo(25, idText, GetName());
  com::ComPtr<VtCSequence> sequence;
  if (HRESULT hr = CreateBoardObject(GetName(), std::int32_t(id), hardware(), sequence); FAILED(hr)) return hr;
  // The client hears of it before Count counts it.
  FireOnSequenceAdded(sequence.get());
  Add(sequence.get());
  sequence->SetParent(this);
  ZPRSubmitInfo(50, sequence->GetName(), idText);
  if (out) return sequence->QueryInterface(IRTSequence::iid, reinterpret_cast<void**>(out));
  return S_OK;
}

HRESULT VtCSequences::Remove(std::int32_t index) { return RemoveSequence(com::Variant::i4(index)); }

// A key that matches nothing is no error and returns S_OK. The object is invalidated and the event
// fired only after the engine has accepted the command; if it refuses, the sequence stays valid
// and the client gets the error.
HRESULT VtCSequences::RemoveSequence(const com::VARIANT& key) {
  if (queues().empty()) return E_POINTER;
  if (HRESULT hr = IsValid(true); FAILED(hr)) return hr;
  Element element = GetItem(key);
  VtCSequence* sequence = objectOf(element);
  if (!sequence) return S_OK;
  // Taken before the command, because the log lines and the removed event still need the name
  // after the object has been invalidated.
  const std::string name = sequence->GetName();
  ZPRSubmitInfo(55, name, GetName());
  HRESULT hr = S_OK;
  VtCHostMessageQueue* control = FindQueue(kVcmGlobalControl);
  if (sequence->id() != -1 && control) {
    hr = RaiseComError(hardware()->SendCommand(control->handle(), RT_GL_COMMAND_REMOVE, "%d", int(sequence->id())));
    if (!FAILED(hr)) {
      sequence->Invalidate();  // Count drops now; the next polling pass drops it from the vector
      FireOnSequenceRemoved(name);
      ZPRSubmitInfo(56, name, GetName());
    }
  }
  return hr;
}

// Sends one command for the whole engine: 2 starts, 3 stops, 4 pauses and 5 continues. Without any
// open queue there is nothing to command and the call succeeds, unlike RemoveSequence, which then
// returns E_POINTER.
HRESULT VtCSequences::GlobalCommand(int command) {
  if (queues().empty()) return S_OK;
  if (HRESULT hr = IsValid(true); FAILED(hr)) return RaiseComError(hr);
  HRESULT hr = S_OK;
  if (VtCHostMessageQueue* control = FindQueue(kVcmGlobalControl))
    hr = hardware()->SendCommand(control->handle(), command, "");
  return RaiseComError(hr);
}

HRESULT VtCSequences::StartAll() {
  // Works on a copy, so a change to items_ during a call into a sequence cannot invalidate the
  // iteration.
  const std::vector<Element> sequences = items_;
  // Sequences already removed but not yet dropped from the vector are skipped. The first stream
  // that cannot start ends the call before command 2 goes out, so the engine does not start
  // without its streams.
  for (const auto& e : sequences)
    if (auto* s = objectOf(e); s && s->validFlag())
      if (HRESULT hr = s->StartDataStreams(); FAILED(hr)) return RaiseComError(hr);
  return GlobalCommand(2);
}

// The streams are stopped even if the global command failed, and for invalid sequences too; the
// caller still receives the result of the command.
HRESULT VtCSequences::StopAll() {
  const HRESULT hr = GlobalCommand(3);
  const std::vector<Element> sequences = items_;
  for (const auto& e : sequences)
    if (auto* s = objectOf(e)) s->StopDataStreams(false);
  return hr;
}

// The out pointer is cleared before the first test that can fail, so the client never sees an old
// value. On success it owns the reference that QueryInterface adds.
HRESULT VtCSequences::GetVariables(IDispatch** variables) {
  if (!variables) return E_POINTER;
  *variables = nullptr;
  if (HRESULT hr = IsValid(true); FAILED(hr)) return hr;
  if (!variables_) return E_POINTER;
  return variables_->QueryInterface(IRTVariables::iid, reinterpret_cast<void**>(variables));
}

void VtCSequences::DetachVariables() {
  if (variables_) variables_->DetachAll();
}

void VtCSequences::DetachAll() {
  DetachVariables();
  for (const auto& e : items_)
    if (auto* s = objectOf(e)) s->DetachAll();
  Detach();
}

// One polling pass. Invalid sequences leave before the copy is made, so they are not polled again.
// Host-call requests are read once for the board, then each sequence has its calls served before
// its own Execute runs.
HRESULT VtCSequences::Execute() {
  // Compares with S_OK and not with FAILED, so a success code such as S_FALSE also ends the pass
  // here.
  if (HRESULT hr = IsValid(false); hr != S_OK) return hr;
  RemoveInvalidObjects();
  HRESULT result = S_OK;
  // A copy: a sequence's events must not change the vector under the loop.
  const std::vector<Element> sequences = items_;
  VtCHostCallPass hostCalls(*hardware(), FindQueue(kVcmHostCalls), calls_);
  if (HRESULT hr = hostCalls.ReadRequests(); FAILED(hr)) result = hr;
  for (const auto& e : sequences) {
    auto* s = objectOf(e);
    if (!s) continue;
    // The sink stays null when no client is connected to this sequence; the target is still passed
    // on, so the pass can deal with its requests.
    HostCallTarget target{s->id(), s->GetName(), nullptr};
    if (auto sink = s->connectedSink()) sink->QueryInterface(IDispatch::iid, target.sink.putVoid());
    if (HRESULT hr = hostCalls.ServeSequence(target); FAILED(hr)) result = hr;
    result = s->Execute();
  }
  // Requests of ids without a sequence object are answered too.
  if (HRESULT hr = hostCalls.Finish(); FAILED(hr)) result = hr;
  return result;
}

HRESULT VtCSequences::OnItemRemoved(IRTSequence* item) {
  if (auto* s = dynamic_cast<VtCSequence*>(item)) calls_.Drop(s->id());
  return S_OK;
}

// The common way out for the events. The callback only writes a trace when a sink turns out to be
// gone; the result does not depend on it. The timeout limits how long a client that hangs can hold
// up the server.
HRESULT VtCSequences::fire(com::DISPID id, std::vector<com::Variant> args) {
  return fireToSinks(events_, id, std::move(args), kSinkCallTimeoutMs, [](com::DWORD, HRESULT hr, const com::VARIANT&) {
    if (sinkIsGone(hr))
      ZPRTrace(
          "The event object handle of Sequences is already invalid. The object will be removed "
          "from collection. You must call OBJ.close() method before destroy the event object.");
  });
}

HRESULT VtCSequences::FireOnException(VtCSequence* sequence) {
  std::vector<com::Variant> args;
  args.push_back(com::Variant::dispatch(static_cast<IRTSequence*>(sequence)));
  return fire(1, std::move(args));
}

HRESULT VtCSequences::FireOnStateChanged(VtCSequence* sequence, std::int32_t state) {
  std::vector<com::Variant> args;
  args.push_back(com::Variant::dispatch(static_cast<IRTSequence*>(sequence)));
  args.push_back(com::Variant::i4(state));
  return fire(2, std::move(args));
}

HRESULT VtCSequences::FireOnOutput(VtCSequence* sequence, const std::string& text) {
  std::vector<com::Variant> args;
  args.push_back(com::Variant::dispatch(static_cast<IRTSequence*>(sequence)));
  args.push_back(com::Variant::str(text));
  return fire(3, std::move(args));
}

// Passes the name and not the object, since the sequence has been invalidated by the time this
// fires.
HRESULT VtCSequences::FireOnSequenceRemoved(const std::string& name) {
  std::vector<com::Variant> args;
  args.push_back(com::Variant::str(name));
  return fire(4, std::move(args));
}

HRESULT VtCSequences::FireOnSequenceAdded(IRTSequence* sequence) {
  std::vector<com::Variant> args;
  args.push_back(com::Variant::dispatch(sequence));
  return fire(5, std::move(args));
}

}  // namespace zpr::manager
