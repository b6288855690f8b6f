/*
 * Drives one engine sequence for the server: commands go out, and state, exceptions and printed
 * text come back, over the two pipes that FinalConstruct opens. Two paths share info_, the last
 * record read. Client calls such as Start and Pause send a command and leave info_ alone, while
 * the polling step Execute compares the live state with it, refreshes it on a difference and tells
 * the collection. FinalConstruct therefore has to run before the commands and reads, which look up
 * the pipes it opened. The connection point lives inside the sequence and shares its reference
 * count.
 */
#include "Sequence.hpp"

#include <cstdio>
#include <cstring>

#include "EventFanOut.hpp"
#include "InputLimits.hpp"
#include "Sequences.hpp"
#include "ServerModule.hpp"
#include "zpr/codepage.hpp"

namespace zpr::manager {

using com::E_POINTER;
using com::FAILED;
using com::S_OK;

const com::InterfaceInfo& IRTExecutionError::info() {
  using I = IRTExecutionError;
  // A function-local static is built on the first call, with thread-safe initialisation, and later
  // calls return the same table.
  static const com::InterfaceInfo table{I::iid,
                                        "IRTExecutionError",
                                        {
                                            com::propget<&I::get_Traceback>(1, "Traceback"),
                                            com::propget<&I::get_ExceptionType>(2, "ExceptionType"),
                                            com::propget<&I::get_ExceptionText>(3, "ExceptionText"),
                                        }};
  return table;
}

const com::InterfaceInfo& IRTSequence::info() {
  using I = IRTSequence;
  // The numbers run in the order in which IRTSequence declares its methods, so a new member goes
  // at the end of both without shifting the existing ones.
  static const com::InterfaceInfo table{I::iid,
                                        "IRTSequence",
                                        {
                                            com::propget<&I::get_FileName>(1, "FileName"),
                                            com::propget<&I::get_Id>(2, "Id"),
                                            com::propget<&I::get_ExecutionError>(3, "ExecutionError"),
                                            com::propget<&I::get_State>(4, "State"),
                                            com::propget<&I::get_Channel>(5, "Channel"),
                                            com::propget<&I::get_Name>(6, "Name"),
                                            com::member<&I::Continue>(7, "Continue"),
                                            com::member<&I::Pause>(8, "Pause"),
                                            com::member<&I::Start>(9, "Start"),
                                            com::member<&I::Stop>(10, "Stop"),
                                            com::propget<&I::get_Priority>(11, "Priority"),
                                            com::propget<&I::get_Description>(12, "Description"),
                                            com::member<&I::Close>(13, "Close"),
                                            com::propget<&I::get_DataStreams>(14, "DataStreams"),
                                        }};
  return table;
}

const com::InterfaceInfo& IRTSequenceEvents::info() {
  using I = IRTSequenceEvents;
  static const com::InterfaceInfo table{I::iid, "IRTSequenceEvents", {com::member<&I::OnHostCall>(1, "OnHostCall")}};
  return table;
}

std::string SequenceStateName(std::int32_t state) {
  static const char* const names[] = {"New", "Terminated", "Error", "Stopped", "Running", "Paused"};
  // The range test keeps an unknown engine value from indexing past the table: 4 gives "Running",
  // while 6 or -1 comes back as its digits.
  if (state >= 0 && state < 6) return names[state];
  return std::to_string(state);
}

// strnlen stops at the field's size, so a field filled to its last byte without a NUL gives
// exactly size characters.
std::string FieldText(const char* field, std::size_t size) { return AnsiText(field, ::strnlen(field, size)); }

// The first conversion is only a test for valid UTF-8, and its wide result is thrown away. Bytes
// that fail it go through the thread's code page to wide text and on to UTF-8: a lone 0xE9 under
// code page 1252 comes out as C3 A9. If either of those steps fails too, the raw bytes are
// returned.
std::string AnsiText(const char* bytes, std::size_t length) {
  const std::string ansi(bytes, length);
  std::wstring wide;
  // The board's interpreter writes its texts (output, exceptions, names) as UTF-8; read
  // through the code page, every multibyte character would come out as several.
  if (codepage::to_wide(65001, ansi, wide) == 0) return ansi;
  std::string utf8;
  if (codepage::to_wide(codepage::thread_code_page(), ansi, wide) != 0 || codepage::from_wide(65001, wide, utf8) != 0)
    return ansi;
  return utf8;
}

std::vector<std::uint8_t> ArgumentBytes(SAFEARRAY* arguments) {
  // The null test has to come first, as the others read the descriptor. A refused array gives the
  // same empty vector as one without elements, so a caller can't tell them apart.
  if (!arguments || (arguments->vt != com::VT_UI1 && arguments->vt != com::VT_I1) || arguments->cbElements != 1 ||
      com::SafeArrayGetDim(arguments) != 1 || !arguments->pvData)
    return {};
  return com::bytesOf(arguments);
}

// ---- the connection point ----------------------------------------------------------------

namespace {
constexpr const char* kOneClientText =
    "Client can not be connected. Other client is connected at the time. Only one Client can be connected "
    "simultaneously.";
}

// The point has its own identity: asking it for IUnknown gives the point and not the sequence. The
// container is reached through GetConnectionPointContainer.
HRESULT VtCSequenceEventPoint::QueryInterface(com::REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid != com::IUnknown::iid && riid != com::IConnectionPoint::iid) return com::E_NOINTERFACE;
  *out = static_cast<com::IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}
// The point is a member of the sequence, so a client's reference to it must keep the whole
// sequence alive; a count of its own would let the owner be destroyed under the client.
com::ULONG VtCSequenceEventPoint::AddRef() { return owner_.AddRef(); }
com::ULONG VtCSequenceEventPoint::Release() { return owner_.Release(); }

HRESULT VtCSequenceEventPoint::GetConnectionInterface(com::IID* iid) {
  if (!iid) return E_POINTER;
  *iid = IRTSequenceEvents::iid;
  return S_OK;
}

HRESULT VtCSequenceEventPoint::GetConnectionPointContainer(com::IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  return owner_.QueryInterface(com::IConnectionPointContainer::iid, reinterpret_cast<void**>(out));
}

// Works in three steps: free a slot whose client is gone, check the new sink, then take the slot.
// A null sink gives E_POINTER, one with neither interface CONNECT_E_CANNOTCONNECT, and a slot
// still held CONNECT_E_ADVISELIMIT. The cookie stays 0 on each of these failures.
HRESULT VtCSequenceEventPoint::Advise(com::IUnknown* sink, com::DWORD* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  // A slot held by a client that has gone is given up first.
  if (sink_) {
    if (auto d = sink_.query<IDispatch>()) {
      // Lives to the end of this block, so that it covers the probing call below.
      com::CallTimeout limit(kSinkCallTimeoutMs);
      std::uint32_t count = 0;
      // The count itself is not used; the call is made only to see whether the client still
      // answers.
      if (sinkIsGone(d->GetTypeInfoCount(&count))) {
        sink_.reset();
        ZPRSubmitWarning(96);
      }
    }
  }
  HRESULT hr = S_OK;
  com::ComPtr<com::IUnknown> probe;
  if (!sink) {
    hr = E_POINTER;
  } else if (FAILED(sink->QueryInterface(IRTSequenceEvents::iid, probe.putVoid())) &&
             FAILED(sink->QueryInterface(IDispatch::iid, probe.putVoid()))) {
    // A sink across the bus is a dispatch proxy: events reach it through Invoke.
    hr = com::CONNECT_E_CANNOTCONNECT;
  } else if (sink_) {
    hr = com::CONNECT_E_ADVISELIMIT;
  } else {
    sink_ = probe;
    *cookie = 1;
  }
  if (FAILED(hr)) {
    ZPRTrace("%s", kOneClientText);
    com::reportError(hr, std::string_view(kOneClientText), com::toString(CLSID_Sequence), IRTSequenceEvents::iid);
  }
  return hr;
}

HRESULT VtCSequenceEventPoint::Unadvise(com::DWORD cookie) {
  // Advise hands out no cookie but 1, and a second Unadvise finds the slot empty and fails here.
  if (cookie != 1 || !sink_) return com::CONNECT_E_NOCONNECTION;
  auto dropped = std::move(sink_);  // released after the slot is free: a release may call back
  return S_OK;
}

HRESULT VtCSequenceEventPoint::EnumConnections(void** out) {
  if (out) *out = nullptr;
  return com::E_NOTIMPL;
}

// ---- the sequence ------------------------------------------------------------------------

VtCSequence::VtCSequence() : events_(*this) {}

VtCSequence::~VtCSequence() {
  // The streams are stopped while streams_ still holds them; after the next line there would be
  // nothing left to stop.
  StopDataStreams(true);
  streams_ = nullptr;
  parent_ = nullptr;
  output_.clear();
  events_.release();
}

std::string VtCSequence::GetName() { return FieldText(info_.name, sizeof info_.name); }

void VtCSequence::SetArchivePaths(std::string clientPath, std::string sentPath) {
  clientPath_ = std::move(clientPath);
  sentPath_ = std::move(sentPath);
}

HRESULT VtCSequence::InterfaceSupportsErrorInfo(com::REFIID riid) {
  return riid == IRTSequence::iid ? S_OK : com::S_FALSE;
}

HRESULT VtCSequence::EnumConnectionPoints(void** out) {
  if (out) *out = nullptr;
  return com::E_NOTIMPL;
}

HRESULT VtCSequence::FindConnectionPoint(com::REFIID riid, com::IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid != IRTSequenceEvents::iid) return com::CONNECT_E_NOCONNECTION;
  // This counts on the sequence itself, so the caller's later Release of the point balances it
  // there.
  events_.AddRef();
  *out = &events_;
  return S_OK;
}

// A pipe that can't be opened or a record that can't be read does not fail construction; only the
// data streams do. GetName reads info_, which is still zeroed when the pipes are opened, so they
// get an empty name and the streams get the real one once ReadInfo has succeeded.
HRESULT VtCSequence::FinalConstruct() {
  const std::uint32_t entry = std::uint32_t(id());
  VtCHostMessageQueue* queue = nullptr;
  if (!FAILED(OpenHostMessageQueue(GetName(), entry, kVcmScriptControl, &queue)) &&
      !FAILED(OpenHostMessageQueue(GetName(), entry, kVcmStandardOut, &queue))) {
    // With 0 (New) stored, a sequence that is already Running differs at the first Execute and its
    // change is reported; one that really is New causes no event.
    if (!FAILED(ReadInfo(info_))) info_.state = 0;  // the first polling step reports the real state
  }
  if (HRESULT hr = CreateBoardObject(GetName(), id(), hardware(), streams_); FAILED(hr)) return hr;
  return streams_->LoadStreams(GetName(), std::uint32_t(id()));
}

void VtCSequence::DetachAll() {
  // The order matters: streams stop and detach before Detach lets go of the sequence's own
  // connection to the board.
  StopDataStreams(true);
  if (streams_) streams_->DetachAll();
  Detach();
}

HRESULT VtCSequence::StartDataStreams() { return streams_ ? streams_->StartAll() : S_OK; }

void VtCSequence::StopDataStreams(bool invalidate) {
  if (streams_) streams_->StopAll(invalidate);
}

HRESULT VtCSequence::ReadState(rt_sequence_state& state) {
  VtCHostMessageQueue* control = FindQueue(kVcmScriptControl);
  if (!control) return E_POINTER;
  if (HRESULT hr = IsValid(true); FAILED(hr)) return hr;
  return RaiseComError(hardware()->SequenceState(control->handle(), state));
}

HRESULT VtCSequence::ReadInfo(rt_sequence_info& info) {
  VtCHostMessageQueue* control = FindQueue(kVcmScriptControl);
  if (!control) return E_POINTER;
  if (HRESULT hr = IsValid(true); FAILED(hr)) return hr;
  // Read into a local first, because Execute passes info_ itself: a failed read must leave the old
  // record whole so that the next step still sees the difference.
  rt_sequence_info read{};
  const HRESULT hr = hardware()->SequenceInfo(control->handle(), read);
  if (!FAILED(hr)) info = read;
  return RaiseComError(hr);
}

HRESULT VtCSequence::ReadException(rt_sequence_exception& exception) {
  VtCHostMessageQueue* control = FindQueue(kVcmScriptControl);
  if (!control) return E_POINTER;
  if (HRESULT hr = IsValid(true); FAILED(hr)) return hr;
  return RaiseComError(hardware()->LastException(control->handle(), exception));
}

HRESULT VtCSequence::get_FileName(BSTR* name) {
  if (!name) return E_POINTER;
  std::string file = FieldText(info_.file_name, sizeof info_.file_name);
  // The swap needs an exact match with the path that was sent. If the engine names another file,
  // that name is shown; an empty sentPath_ means no archive was set.
  if (!sentPath_.empty() && file == sentPath_) file = clientPath_;
  *name = com::bstrFromUtf8(file);
  return S_OK;
}

HRESULT VtCSequence::get_Id(std::int32_t* value) {
  if (!value) return E_POINTER;
  if (HRESULT hr = IsValid(true); FAILED(hr)) return hr;
  *value = id();
  return S_OK;
}

HRESULT VtCSequence::get_State(std::int32_t* state) {
  if (!state) return E_POINTER;
  // The live state is returned but not stored in info_; storing it would hide the change from
  // Execute and its event would be lost.
  rt_sequence_state now{};
  if (HRESULT hr = ReadState(now); FAILED(hr)) return hr;
  *state = now;
  return S_OK;
}

HRESULT VtCSequence::get_Channel(std::int32_t* channel) {
  // Answered from info_ without asking the engine, so the value is as old as the last successful
  // ReadInfo.
  if (!channel) return E_POINTER;
  *channel = info_.channel;
  return S_OK;
}

HRESULT VtCSequence::get_Name(BSTR* name) {
  if (!name) return E_POINTER;
  *name = com::bstrFromUtf8(GetName());
  return S_OK;
}

HRESULT VtCSequence::get_Priority(std::int32_t* priority) {
  if (!priority) return E_POINTER;
  *priority = info_.priority;
  return S_OK;
}

HRESULT VtCSequence::get_Description(BSTR* description) {
  if (!description) return E_POINTER;
  *description = com::bstrFromUtf8(FieldText(info_.description, sizeof info_.description));
  return S_OK;
}

HRESULT VtCSequence::get_DataStreams(IDispatch** streams) {
  if (!streams) return E_POINTER;
  *streams = nullptr;
  if (HRESULT hr = IsValid(true); FAILED(hr)) return hr;
  if (!streams_) return E_POINTER;
  return streams_->QueryInterface(IRTDataStreams::iid, reinterpret_cast<void**>(streams));
}

// Outside the Error state there is no exception to hand out: S_OK and a null object.
HRESULT VtCSequence::get_ExecutionError(IRTExecutionError** error) {
  if (!error) return E_POINTER;
  *error = nullptr;
  if (HRESULT hr = IsValid(true); FAILED(hr)) return hr;
  // A separate record is used here, again so that the polling step still finds the change in
  // info_.
  rt_sequence_info now{};
  if (HRESULT hr = ReadInfo(now); FAILED(hr) || now.state != sesError) return FAILED(hr) ? hr : S_OK;
  rt_sequence_exception exception{};
  if (HRESULT hr = ReadException(exception); FAILED(hr)) return hr;
  // The object holds copies of the three texts, so it stays usable after the sequence has run
  // again or gone. The local pointer drops its reference on return, leaving the caller's from
  // QueryInterface.
  auto object = com::ComPtr<VtCExecutionError>::adopt(new (std::nothrow) VtCExecutionError(
      FieldText(exception.traceback, sizeof exception.traceback), FieldText(exception.type, sizeof exception.type),
      FieldText(exception.value, sizeof exception.value)));
  if (!object) return E_POINTER;
  return object->QueryInterface(IRTExecutionError::iid, reinterpret_cast<void**>(error));
}

HRESULT VtCSequence::command(int number, const char* stateName) {
  if (HRESULT hr = IsValid(true); FAILED(hr)) return RaiseComError(hr);
  ZPRSubmitInfo(58, GetName(), std::string(stateName));
  HRESULT hr = S_OK;
  if (VtCHostMessageQueue* control = FindQueue(kVcmScriptControl))
    hr = hardware()->SendCommand(control->handle(), number, "");
  // Runs even when the send failed. Passing false keeps the streams valid, so Execute does not
  // remove them and a later Start can use them again.
  if (number == RT_SEQ_COMMAND_STOP) StopDataStreams(false);
  return RaiseComError(hr);
}

HRESULT VtCSequence::Continue() { return command(RT_SEQ_COMMAND_CONTINUE, "Running"); }
HRESULT VtCSequence::Pause() { return command(RT_SEQ_COMMAND_PAUSE, "Paused"); }
HRESULT VtCSequence::Stop() { return command(RT_SEQ_COMMAND_STOP, "Stopped"); }

// Whether the sequence is paused is judged by info_, the state the polling step last recorded, not
// by a fresh read.
HRESULT VtCSequence::Start(SAFEARRAY* arguments) {
  // Checked before anything changes, so that a refused call does not stop a paused sequence.
  if (HRESULT hr = refuseLongArguments(arguments); FAILED(hr)) return hr;
  // A paused sequence is stopped first, so that it runs again from its beginning.
  if (info_.state == sesPaused)
    if (HRESULT hr = static_cast<IRTSequence*>(this)->Stop(); FAILED(hr)) return hr;
  if (HRESULT hr = IsValid(true); FAILED(hr)) return RaiseComError(hr);
  // A sequence started on a model that does not run would sit in Running.
  if (parent_)
    if (const std::string why = parent_->ModelNotRunning(); !why.empty()) return RaiseComError(ZPRCreateError(49, why));
  // The streams must be running before the run command goes out; if they fail to start, the
  // command is not sent.
  if (HRESULT hr = StartDataStreams(); FAILED(hr)) return RaiseComError(hr);
  // Asked again because the sequence may have become invalid while its streams were starting.
  if (HRESULT hr = IsValid(true); FAILED(hr)) return RaiseComError(hr);
  ZPRSubmitInfo(58, GetName(), std::string("Running"));
  HRESULT hr = S_OK;
  if (VtCHostMessageQueue* control = FindQueue(kVcmScriptControl)) {
    std::vector<std::uint8_t> bytes = ArgumentBytes(arguments);
    // The argument only points into bytes, which must therefore outlive the call. No arguments are
    // sent as length 0 with a null pointer.
    hr = hardware()->SendCommand(control->handle(), RT_SEQ_COMMAND_RUN, "%r",
                                 byte_array_t{std::uint32_t(bytes.size()), bytes.empty() ? nullptr : bytes.data()});
  }
  return RaiseComError(hr);
}

HRESULT VtCSequence::Close() {
  // Comes before the validity test, so the streams are stopped even if the sequence can no longer
  // be used.
  StopDataStreams(true);
  if (HRESULT hr = IsValid(true); FAILED(hr)) return hr;
  if (!parent_) return S_OK;
  com::Variant key = com::Variant::str(GetName());
  return RaiseComError(parent_->RemoveSequence(key));
}

HRESULT VtCSequence::Execute() {
  if (!parent_) return S_OK;
  // Compared with S_OK rather than tested with FAILED, so a success code other than S_OK also ends
  // the step.
  if (HRESULT hr = IsValid(false); hr != S_OK) return hr;
  // Streams an Error invalidated go, so that a later start does not replay them.
  if (streams_) streams_->RemoveInvalidObjects();
  rt_sequence_state state{};
  HRESULT hr = ReadState(state);
  if (FAILED(hr)) return hr;
  // With Running (4) recorded and Terminated (1) read, the record is refreshed, the streams stop
  // and the event is fired, in that order. If the refresh fails, info_ keeps 4 and the next step
  // tries again.
  if (std::uint32_t(state) != info_.state) {
    if (hr = ReadInfo(info_); FAILED(hr)) return hr;
    // The sequence may have moved on since its state was read: what is told and done follows
    // the state the record took, so that an Error the info read saw first still brings its
    // exception (the next step finds no change to act on).
    state = rt_sequence_state(info_.state);
    // Stopped before the change is told: a client that starts the sequence again on the
    // event must not meet the stop still under way (its calls are served while it waits).
    if (state != sesRunning && state != sesPaused) StopDataStreams(state == sesError);
    parent_->FireOnStateChanged(this, std::int32_t(info_.state));
    if (state == sesError) {
      rt_sequence_exception exception{};
      // When this read fails there is no exception event, and no second attempt follows, as info_
      // already holds Error.
      if (!FAILED(ReadException(exception))) {
        const std::string text = "\nZPR Traceback:\n" + FieldText(exception.traceback, sizeof exception.traceback) +
                                 "\n" + FieldText(exception.type, sizeof exception.type) + ": " +
                                 FieldText(exception.value, sizeof exception.value);
        ZPRCreateError(54, GetName(), text);
        parent_->FireOnException(this);
      }
    }
    if (state == sesTerminated) ZPRSubmitInfo(58, GetName(), std::string("Terminated"));
    // The engine stops its sequences when the model stops: the reason goes with the change.
    if (state == sesStopped)
      if (const std::string why = parent_->ModelNotRunning(); !why.empty())
        ZPRCreateError(49, "The sequence '" + GetName() + "' was stopped. " + why);
  }
  // Without clients the step ends before reading, so printed text is left in the pipe.
  if (parent_->clientCount() == 0) return hr;
  for (const auto& queue : queues()) {
    if (queue->vcmId() != kVcmStandardOut) continue;
    output_.clear();
    // At most 100 reads a step, so a sequence that prints without pause can't hold up the polling;
    // what remains is read in the next step.
    for (int call = 0; call < 100; ++call) {
      const std::size_t before = output_.size();
      hr = ReadOutput(*queue, output_);
      // ReadOutput adds one text or none, so an unchanged size means there is nothing more to take
      // now.
      if (FAILED(hr) || output_.size() == before) break;
    }
    // Texts collected before a failed read are still delivered; the failure is returned
    // afterwards.
    for (const std::string& text : output_) parent_->FireOnOutput(this, text);
    output_.clear();
  }
  return hr;
}

// Returns S_OK both with a text and without one, so the caller has to look at the list to see
// whether something came.
HRESULT VtCSequence::ReadOutput(VtCHostMessageQueue& queue, std::vector<std::string>& texts) {
  if (queue.vcmId() != kVcmStandardOut) return S_OK;
  const std::uint32_t size = queue.GetReceiveSize();
  if (size == 0) return S_OK;
  std::vector<char> buffer(size);
  const int got = queue.Receive(buffer.data(), size);
  if (got > 0) {
    // The length is capped at the buffer's size, so a larger result from Receive can't make
    // AnsiText read past its end.
    texts.push_back(AnsiText(buffer.data(), std::size_t(got) < size ? std::size_t(got) : size));
    return S_OK;
  }
  // The longest 32-bit value, -2147483648, takes 11 characters and a NUL, which fits.
  char code[16];
  std::snprintf(code, sizeof code, "%d", got);
  switch (got) {
    case 0:
    case -7001: return S_OK;
    // This code and the next are only warned about: S_OK without a text ends the read loop in
    // Execute but not the polling, whereas -7004 and unlisted codes come back as errors.
    case -7002: ZPRSubmitWarning(29, std::string(code)); return S_OK;
    case -7003: ZPRSubmitWarning(34, std::string(code)); return S_OK;
    case -7004: return ZPRCreateError(35);
    default: {
      char pipe[16];
      std::snprintf(pipe, sizeof pipe, "0x%X", queue.pipeAddress());
      return MapResultToError(got, GetName(), std::string(pipe));
    }
  }
}

}  // namespace zpr::manager
