/*
 * Loads, starts, stops and removes the data streams of one sequence and describes them to COM
 * clients. LoadStreams fetches a record per stream from the hardware, and AddStream passes it to a
 * new stream object, which obtains a streaming object and drives it through IDispatch alone.
 * FinalConstruct has to open the global control queue first, because LoadStreams looks that queue
 * up. Other calls can be served while a streaming call waits, so StartAll and StopAll share a busy
 * flag, and loops that call streams walk copies of the collection.
 */
#include "DataStreams.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "DataStreamingServer.hpp"
#include "EventFanOut.hpp"
#include "ServerModule.hpp"
#include "zpr/com/errorinfo.hpp"
#include "zpr/com/factory.hpp"

namespace zpr::manager {

using com::E_POINTER;
using com::FAILED;
using com::S_OK;

const com::InterfaceInfo& IRTDataStream::info() {
  using I = IRTDataStream;
  static const com::InterfaceInfo table{I::iid,
                                        "IRTDataStream",
                                        {
                                            com::propget<&I::get_Name>(1, "Name"),
                                            com::propget<&I::get_FileName>(2, "FileName"),
                                            com::propget<&I::get_SequenceName>(3, "SequenceName"),
                                        }};
  return table;
}

// Item has id 0, COM's default member, so a script can index the collection directly; _NewEnum has
// the reserved id that a For Each loop asks for.
const com::InterfaceInfo& IRTDataStreams::info() {
  using I = IRTDataStreams;
  static const com::InterfaceInfo table{I::iid,
                                        "IRTDataStreams",
                                        {
                                            com::member<&I::Item>(0, "Item"),
                                            com::propget<&I::get_Count>(1, "Count"),
                                            com::propget<&I::get__NewEnum>(com::DISPID_NEWENUM, "_NewEnum"),
                                        }};
  return table;
}

namespace {

// Dispatch ids of _RTDataStreaming.
constexpr com::DISPID kInit = 1, kStart = 2, kStop = 3, kFileName = 4, kName = 5;
constexpr int kDebuggingTries = 4;
// A streaming call waits for its answer; Stop waits up to 60 s for the replay thread there.
constexpr com::DWORD kStreamingCallTimeoutMs = 90000;

// A function-local static is built on first use, so setting a maker does not depend on the order
// in which the program's globals are initialised. An empty maker leaves the choice to the other
// branches of makeStreamingObject.
StreamingObjectMaker& maker() {
  static StreamingObjectMaker m;
  return m;
}

// Unpadded upper-case digits: E_OUTOFMEMORY gives 0x8007000E and S_FALSE gives 0x1.
std::string hexCode(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", unsigned(hr));
  return text;
}

// Padded lower-case digits: E_OUTOFMEMORY gives 0x8007000e and S_FALSE gives 0x00000001. The
// longest text is ten characters and its terminator, within the 16 bytes.
std::string hex8(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", unsigned(hr));
  return text;
}

// Debugging: whatever server COM finds for the class (one started under a debugger).
HRESULT activate(com::ComPtr<com::IDispatch>& out, const std::string& sequence) {
  // Each failed try submits warning 120 and yields, so a full failure leaves four warnings and
  // then error 119 with the code of the last try.
  HRESULT hr = com::E_FAIL;
  for (int attempt = 0; attempt < kDebuggingTries; ++attempt) {
    com::ComPtr<com::IUnknown> object;
    hr = com::CoCreateInstance(zprds::CLSID_DataStreaming, nullptr, com::CLSCTX_ALL, com::IUnknown::iid,
                               object.putVoid());
    if (!FAILED(hr)) {
      hr = object->QueryInterface(zprds::I_RTDataStreaming::iid, out.putVoid());
      // Plain IDispatch is enough, since call uses nothing but Invoke.
      if (FAILED(hr)) hr = object->QueryInterface(com::IDispatch::iid, out.putVoid());
      if (!FAILED(hr) && out) return S_OK;
      // A successful query that left no pointer counts as a failed try, so that S_OK is never
      // returned with an empty out.
      if (!FAILED(hr)) hr = com::E_NOINTERFACE;
    }
    ZPRSubmitWarning(120);
    std::this_thread::yield();
  }
  return ZPRCreateError(119, sequence, hexCode(hr));
}

}  // namespace

void setStreamingObjectMaker(StreamingObjectMaker m) { maker() = std::move(m); }

// ---- the stream --------------------------------------------------------------------------

VtCDataStream::~VtCDataStream() {
  // An invalidated stream was stopped when it was invalidated.
  if (validFlag()) StopStream();
  info_.clear();
  streaming_ = nullptr;
}

// Shared by the string getters. The caller owns the new BSTR and frees it with SysFreeString, as
// AddStream does.
HRESULT VtCDataStream::copy(const std::string& field, com::BSTR* out) {
  if (!out) return E_POINTER;
  *out = com::bstrFromUtf8(field);
  return S_OK;
}

HRESULT VtCDataStream::InterfaceSupportsErrorInfo(com::REFIID riid) {
  return riid == IRTDataStream::iid ? S_OK : com::S_FALSE;
}

// Makes one late-bound call on the streaming object. It returns E_POINTER when there is none, and
// fills description only when Invoke fails; a caller that passes no result has the returned value
// discarded.
HRESULT VtCDataStream::call(com::DISPID id, std::uint16_t flags, std::vector<com::Variant> args, com::VARIANT* result,
                            std::string& description) {
  description.clear();
  if (!streaming_) return E_POINTER;
  // Invoke takes the arguments last first.
  std::vector<com::VARIANT> reversed;
  // Init's board, type and record therefore go out as record, type, board. These entries are not
  // cleared here, because args still owns their contents and outlives the call.
  for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(static_cast<com::VARIANT&>(*it));
  com::DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, std::uint32_t(reversed.size()), 0};
  com::VARIANT ignored;
  com::VariantInit(&ignored);
  com::CallTimeout limit(kStreamingCallTimeoutMs);
  const HRESULT hr =
      streaming_->Invoke(id, com::IID_NULL, 0, flags, &params, result ? result : &ignored, nullptr, nullptr);
  com::VariantClear(&ignored);
  if (FAILED(hr)) description = com::utf8FromUtf16(com::takeErrorDetails(hr).description);
  return hr;
}

// Gets a streaming object from the test maker, the debugging activation or the streaming server,
// in that order of preference, then initialises it from info_ and reads back its names. It can run
// again for the same stream, which is why info_ is kept after the first success.
HRESULT VtCDataStream::makeStreamingObject() {
  streaming_ = nullptr;
  HRESULT hr = S_OK;
  if (maker()) {
    hr = maker()(streaming_);
    if (FAILED(hr)) return ZPRCreateError(119, sequenceName_, hexCode(hr));
  } else if (dataStreamDebugging()) {
    if (hr = activate(streaming_, sequenceName_); FAILED(hr)) return hr;
  } else {
    hr = VtCDataStreamingServer::instance().CreateStreamingObject(streaming_);
    if (FAILED(hr)) return ZPRCreateError(119, sequenceName_, hexCode(hr));
  }
  if (!streaming_) return ZPRCreateError(119, sequenceName_, hexCode(E_POINTER));

  VtCHardwareAccess* hw = hardware();
  com::Variant board, type;
  board.vt = com::VT_UI4;
  // Without hardware, both board index and connection type are sent as 0.
  board.ulVal = hw ? std::uint32_t(hw->boardIndex()) : 0u;
  type.vt = com::VT_UI4;
  type.ulVal = hw ? std::uint32_t(hw->connectionType()) : 0u;
  std::string description;
  hr = call(kInit, com::DISPATCH_METHOD, {board, type, com::Variant::bytes(info_)}, nullptr, description);
  com::Variant file, name;
  // Each step runs only if the one before it succeeded, so hr and description belong to the step
  // that failed.
  if (!FAILED(hr)) hr = call(kFileName, com::DISPATCH_PROPERTYGET, {}, &file, description);
  if (!FAILED(hr)) hr = call(kName, com::DISPATCH_PROPERTYGET, {}, &name, description);
  if (FAILED(hr)) {
    // A half-initialised object is dropped, so later starts and stops get E_POINTER instead of
    // reaching it.
    streaming_ = nullptr;
    return ZPRCreateError(104,
                          "ZPRSequence: '" + sequenceName_ + "', Error " + hex8(hr) + ", Description: " + description);
  }
  // The type is checked because bstrVal shares its storage with the other variant members; an
  // answer that is not a string gives an empty name.
  fileName_ = file.vt == com::VT_BSTR ? com::utf8FromBstr(file.bstrVal) : std::string();
  name_ = name.vt == com::VT_BSTR ? com::utf8FromBstr(name.bstrVal) : std::string();
  ZPRSubmitInfo(115, name_, fileName_);
  return S_OK;
}

HRESULT VtCDataStream::InitStream(const std::string& sequenceName, const std::vector<std::uint8_t>& info) {
  ZPRTrace("\tInit new data stream. ZPRSequence %s ...", sequenceName.c_str());
  sequenceName_ = sequenceName;
  // Reset must come before info_ is assigned, because it clears info_; the other way round, Init
  // would receive an empty record. On a new stream its stop merely returns E_POINTER, which is
  // ignored.
  Reset();
  info_ = info;
  const HRESULT hr = makeStreamingObject();
  ZPRTrace("\tInit new data stream finish. ZPRSequence %s ...", sequenceName.c_str());
  return hr;
}

// Starts the stream, with a single recovery when the streaming object's process has gone. If the
// start on the replacement object fails too, error 106 is reported with that second failure's code
// and description.
HRESULT VtCDataStream::StartStream() {
  if (!streaming_) return E_POINTER;
  std::string description;
  HRESULT hr = call(kStart, com::DISPATCH_METHOD, {}, nullptr, description);
  if (sinkIsGone(hr)) {
    // Its process has ended: a new streaming object of a new process gets the same record.
    ZPRTrace("\tZPR DataStream '%s': the streaming object is gone (%s), made anew.", name_.c_str(),
             hexCode(hr).c_str());
    if (HRESULT made = makeStreamingObject(); FAILED(made)) return made;
    hr = call(kStart, com::DISPATCH_METHOD, {}, nullptr, description);
  }
  if (FAILED(hr))
    return ZPRCreateError(106, "ZPRSequence: '" + sequenceName_ + "', DataStream: '" + name_ + "', Error " + hex8(hr) +
                                   ", Description: " + description);
  ZPRSubmitInfo(116, name_);
  return S_OK;
}

// Keeps the streaming object, so the stream can be started again. Unlike StartStream it makes no
// replacement for an object that is gone; the failure is reported as error 105.
HRESULT VtCDataStream::StopStream() {
  if (!streaming_) return E_POINTER;
  std::string description;
  const HRESULT hr = call(kStop, com::DISPATCH_METHOD, {}, nullptr, description);
  if (FAILED(hr))
    return ZPRCreateError(105, "ZPRSequence: '" + sequenceName_ + "', DataStream: '" + name_ + "', Error " + hex8(hr) +
                                   ", Description: " + description);
  ZPRSubmitInfo(117, name_);
  return S_OK;
}

// The result of the stop is ignored, so a failing stop cannot hold up a new initialisation. The
// old streaming object stays until makeStreamingObject replaces it.
void VtCDataStream::Reset() {
  StopStream();
  info_.clear();
}

// ---- the collection ----------------------------------------------------------------------

VtCDataStreams::~VtCDataStreams() { RemoveAll(); }

HRESULT VtCDataStreams::InterfaceSupportsErrorInfo(com::REFIID riid) {
  return riid == IRTDataStreams::iid ? S_OK : com::S_FALSE;
}

// Opens the global control queue on the engine module under this collection's name. A call that
// succeeds but yields no queue still fails construction with E_POINTER.
HRESULT VtCDataStreams::FinalConstruct() {
  VtCHardwareAccess* hw = hardware();
  if (!hw) return E_POINTER;
  std::uint32_t engine = 0;
  if (HRESULT hr = hw->FindEngineModule(engine); FAILED(hr)) return hr;
  VtCHostMessageQueue* queue = nullptr;
  if (HRESULT hr = OpenHostMessageQueue(GetName(), engine, kVcmGlobalControl, &queue); FAILED(hr)) return hr;
  return queue ? S_OK : E_POINTER;
}

// Stores the sequence handle before the loop because AddStream creates its objects with it. A
// count of 0 is a success with no streams; at the first failure the loop ends, and streams already
// added stay in the collection.
HRESULT VtCDataStreams::LoadStreams(const std::string& sequenceName, std::uint32_t sequenceHandle) {
  sequenceName_ = sequenceName;
  sequenceHandle_ = sequenceHandle;
  VtCHostMessageQueue* control = FindQueue(kVcmGlobalControl);
  if (!control || !hardware()) return E_POINTER;
  int count = 0;
  if (HRESULT hr = hardware()->NumberOfDataStreams(control->handle(), sequenceHandle, count); FAILED(hr)) return hr;
  if (count != 0) ZPRSubmitInfo(113, sequenceName);
  ZPRTrace("ZPR DataStream count '%d'", count);
  for (int index = 0; index < count; ++index) {
    byte_array_t info{0, nullptr};
    HRESULT hr = hardware()->DataStreamInfo(control->handle(), sequenceHandle, index, info);
    if (!FAILED(hr)) {
      // A null buffer counts as length 0 whatever length says, giving an empty record.
      std::vector<std::uint8_t> bytes(info.bytes, info.bytes + (info.bytes ? info.length : 0));
      com::ComPtr<IRTDataStream> stream;
      hr = AddStream(sequenceName, bytes, stream.put());
    }
    // Freed before hr is tested, so the buffer is released on the failing path as well; the stream
    // works from the copy in bytes.
    std::free(info.bytes);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Creates a stream and adds it to the collection only after InitStream has succeeded, so a stream
// that could not be initialised is never listed. On success out carries a reference of its own,
// which the caller releases.
HRESULT VtCDataStreams::AddStream(const std::string& sequenceName, const std::vector<std::uint8_t>& info,
                                  IRTDataStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ZPRTrace("\tZPR add new data stream. ZPRSequence %s ...", sequenceName.c_str());
  com::ComPtr<VtCDataStream> stream;
  HRESULT hr = CreateBoardObject(GetName(), std::int32_t(sequenceHandle_), hardware(), stream);
  if (!FAILED(hr)) hr = stream->InitStream(sequenceName, info);
  if (!FAILED(hr)) {
    com::BSTR name = nullptr, file = nullptr, sequence = nullptr;
    stream->get_Name(&name);
    stream->get_FileName(&file);
    stream->get_SequenceName(&sequence);
    ZPRTrace("\tZPR DataStream Name:         '%s'", com::utf8FromBstr(name).c_str());
    ZPRTrace("\tZPR DataStream FileName:     '%s'", com::utf8FromBstr(file).c_str());
    ZPRTrace("\tZPR DataStream SequenceName: '%s'", com::utf8FromBstr(sequence).c_str());
    com::SysFreeString(name);
    com::SysFreeString(file);
    com::SysFreeString(sequence);
    Add(stream.get());
    hr = stream->QueryInterface(IRTDataStream::iid, reinterpret_cast<void**>(out));
  }
  stream = nullptr;
  ZPRTrace("\tZPR add new data stream finish. ZPRSequence %s ...", sequenceName.c_str());
  return hr;
}

namespace {
// Clears the flag on every way out, including StartAll's early return. It writes false rather than
// the earlier value, so scopes must not nest: both users test busy_ before making one.
struct BusyScope {
  explicit BusyScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~BusyScope() { flag_ = false; }
  bool& flag_;
};
}  // namespace

// Starts the streams in collection order and returns at the first failure: if the second of three
// fails, the first keeps running and the third is not tried. An empty collection gives S_OK.
HRESULT VtCDataStreams::StartAll() {
  ZPRTrace("\tZPR Start all data streams of ZPRSequence %s...", sequenceName_.c_str());
  if (busy_)
    return ZPRCreateError(106, "ZPRSequence: '" + sequenceName_ +
                                   "', Description: its data streams are being started or stopped; try again.");
  BusyScope scope(busy_);
  if (!items_.empty()) ZPRSubmitInfo(112, sequenceName_);
  HRESULT hr = S_OK;
  // The copy keeps the iteration valid, and the streams referenced, if a call served during a
  // start changes items_.
  const std::vector<Element> streams = items_;
  for (const auto& e : streams) {
    VtCDataStream* stream = objectOf(e);
    if (!stream) continue;
    if (hr = stream->StartStream(); FAILED(hr)) return hr;
  }
  return hr;
}

void VtCDataStreams::StopAll(bool invalidate) {
  ZPRTrace("\tZPR Stop all data streams of ZPRSequence %s ...", sequenceName_.c_str());
  if (busy_) {
    // Inside a start or stop of the same streams: only what that leaves undone is done.
    if (invalidate)
      for (const auto& e : items_)
        if (VtCDataStream* stream = objectOf(e)) stream->Invalidate();
    return;
  }
  BusyScope scope(busy_);
  if (!items_.empty()) ZPRSubmitInfo(114, sequenceName_);
  // The streams valid now: a call served meanwhile may clear flags.
  std::vector<com::ComPtr<VtCDataStream>> valid;
  for (const auto& e : items_)
    if (VtCDataStream* stream = objectOf(e); stream && stream->validFlag()) valid.emplace_back(stream);
  for (const auto& stream : valid) {
    // The result is ignored, unlike in StartAll, so one failing stream does not keep the rest from
    // being stopped.
    stream->StopStream();
    // Invalidating comes after the stop; RemoveAll and the stream's destructor stop only valid
    // streams, so they will not stop this one again.
    if (invalidate) stream->Invalidate();
  }
}

void VtCDataStreams::DetachAll() {
  const std::vector<Element> streams = items_;  // held: the removal may drop the last reference
  RemoveAll();
  // A client may still hold streams that have left the collection, so each is detached through the
  // copy, and the collection itself comes last.
  for (const auto& e : streams)
    if (VtCDataStream* stream = objectOf(e)) stream->Detach();
  Detach();
}

// Stops and invalidates each stream, then erases them. Failed stops are ignored, and a stream that
// is already invalid is not stopped again, so the destructor can run this after DetachAll has.
void VtCDataStreams::RemoveAll() {
  ZPRTrace("\tZPR remove all data streams of ZPRSequence %s ...", sequenceName_.c_str());
  const std::vector<Element> streams = items_;
  for (const auto& e : streams) {
    VtCDataStream* stream = objectOf(e);
    if (!stream) continue;
    if (stream->validFlag()) stream->StopStream();
    stream->Invalidate();
  }
  // This erases only elements whose validity check fails, so it has to follow the loop that
  // invalidates them.
  RemoveInvalidObjects();
  ZPRTrace("\tZPR remove all data streams of ZPRSequence %s finish.", sequenceName_.c_str());
}

}  // namespace zpr::manager
