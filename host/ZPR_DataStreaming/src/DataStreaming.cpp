/*
 * Runs one data stream as a COM object: Init decodes the description and loads the source, Start
 * hands both to a replay thread, and Stop sets the state to stopped and waits for the thread to
 * end. Start needs a source from an earlier successful Init. The record and the source are shared
 * with the thread, so a thread that outlives the wait still has valid data. Failures are stored in
 * the record first and then reported as COM error information.
 */
#include "DataStreaming.hpp"

#include <chrono>

#include <zpr/com/apartment.hpp>

#include "StringTable.hpp"
#include "Trace.hpp"
#include "ZprPipe.hpp"

namespace zprds {

namespace {
using Clock = std::chrono::steady_clock;
long msSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}
}  // namespace


PipeMaker& VtCDataStreaming::pipeMaker() {
  // Returned by reference, so a caller can put another maker in place; StartThread asks it for a
  // new pipe for each thread.
  static PipeMaker maker = [] { return std::unique_ptr<StreamPipe>(new EnginePipe); };
  return maker;
}

ReplayThread::ReplayThread(std::shared_ptr<VtCDataStreamInfo> record, std::shared_ptr<VtCZPRPlugInBase> source,
                           std::unique_ptr<StreamPipe> pipe) {
  // The lambda captures shared pointers and never this, which lets the thread go on after the
  // ReplayThread object is gone.
  thread_ = std::thread([done = done_, code = code_, record = std::move(record), source = std::move(source),
                         pipe = std::move(pipe)]() mutable {
    (void)record;  // held for the source, which points at it
    *code = RunReplay(source.get(), std::move(pipe));
    // Set last, after the exit code is written: whoever sees running() turn false can then read
    // the final code.
    done->store(true);
  });
}

ReplayThread::~ReplayThread() {
  // A thread that outlived every wait keeps what it uses (shared) and is left to end.
  if (thread_.joinable()) {
    // Once the flag is set the thread has nothing left to do but return, so this join does not
    // block for long.
    if (done_->load()) thread_.join();
    else thread_.detach();
  }
}

VtCDataStreaming::VtCDataStreaming() : Dispatch(ModuleLock::Yes) {}

VtCDataStreaming::~VtCDataStreaming() {
  trace("Final release of data stream '%s' from sequence '%s'.", record_->name.c_str(), record_->sequence_name.c_str());
  // The wait comes before the releases. If it gives up, the reset below detaches the thread, and
  // dropping source_ gives up only this object's share.
  WaitForThread();
  thread_.reset();
  source_.reset();
  trace("FinalRelease() -- End.");
}

HRESULT VtCDataStreaming::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == I_RTDataStreaming::iid ? S_OK : S_FALSE;
}

HRESULT VtCDataStreaming::report(HRESULT code) {
  if (SUCCEEDED(code)) return code;
  ErrorText e = record_->lastError();
  if (code == 0) code = DISP_E_EXCEPTION;
  // Without a stored text there is nothing to describe, and the code goes back without error
  // information.
  if (e.text.empty()) return code;
  return reportError(code, e.text, kDataStreamingProgId, I_RTDataStreaming::iid);
}

HRESULT VtCDataStreaming::failWith(HRESULT code, const std::string& text) {
  return report(record_->setError(code, text));
}

HRESULT VtCDataStreaming::Init(std::uint32_t board, std::uint32_t type, SAFEARRAY* array) {
  record_->clearError();
  std::vector<std::uint8_t> bytes;
  VARTYPE vt = VT_EMPTY;
  // Anything but an array of one-byte elements leaves the vector empty, and Decode gets it in that
  // form.
  if (array && SUCCEEDED(SafeArrayGetVartype(array, &vt)) && (vt == VT_UI1 || vt == VT_I1) &&
      SafeArrayGetDim(array) >= 1) {
    std::int32_t lo = 0, hi = -1;
    void* data = nullptr;
    SafeArrayGetLBound(array, 1, &lo);
    SafeArrayGetUBound(array, 1, &hi);
    if (hi >= lo && SUCCEEDED(SafeArrayAccessData(array, &data))) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      // Both bounds are inclusive: 0 and 9 give 10 bytes. The difference is taken in 64 bits so
      // that extreme bounds cannot overflow.
      bytes.assign(p, p + (static_cast<std::int64_t>(hi) - lo + 1));
      SafeArrayUnaccessData(array);
    }
  }
  HRESULT hr = record_->Decode(static_cast<std::int32_t>(board), static_cast<std::int32_t>(type), bytes);
  if (FAILED(hr)) {
    trace("Failed to get data stream information of board '%d'.", static_cast<int>(board));
    return report(hr);
  }
  std::unique_ptr<VtCZPRPlugInBase> source;
  hr = CreatePlugIn(record_.get(), source);
  if (FAILED(hr)) {
    trace("Init plugin for data stream '%s' from sequence '%s' failed.", record_->name.c_str(),
          record_->sequence_name.c_str());
    return report(hr);
  }
  // Replaced only once the new source has loaded completely; a failed Init leaves the earlier
  // source here.
  source_ = std::move(source);
  return S_OK;
}

HRESULT VtCDataStreaming::Start() {
  const std::int32_t s = record_->state();
  if (s == kRunning || s == kFinished) return S_OK;
  // Refused: a Start that reaches us while Stop pumps messages, and a Start without data.
  if (stopping_) return failWith(E_FAIL, formatText(115));
  if (!source_) return failWith(E_FAIL, formatText(132));
  // The state may already say stopped or failed while the old thread is still ending. It has to be
  // gone first, or two threads would work for the same stream.
  WaitForThread();
  if (threadRunning()) return failWith(E_FAIL, formatText(115));
  return StartThread();
}

HRESULT VtCDataStreaming::StartThread() {
  if (thread_) {
    trace("FAILURE: existing m_hDataStreamThreadHandle");
    thread_.reset();
  }
  record_->clearError();
  try {
    thread_ = std::make_unique<ReplayThread>(record_, source_, pipeMaker()());
  } catch (const std::exception&) { return failWith(E_FAIL, formatText(116)); }
  ++threads_started_;
  HRESULT hr = S_OK;
  // For this connection type Start returns only when the source reports a connection, polled every
  // millisecond for at most 5 seconds.
  if (record_->connection_type == HLIB_QLNET) {
    const auto start = Clock::now();
    while (!source_->connected.load()) {
      if (msSince(start) >= 5000) {
        hr = failWith(E_FAIL, formatText(132));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    trace("DataStream '%s' init time: %ld msec", record_->name.c_str(), msSince(start));
  }
  return hr;
}

HRESULT VtCDataStreaming::Stop() {
  trace("---> COM Interface STOP called. Stop data stream '%s' from sequence '%s', State: '%d'.", record_->name.c_str(),
        record_->sequence_name.c_str(), record_->state());
  const std::int32_t s = record_->state();
  if (s == kRunning || s == kFinished) {
    record_->setState(kStopped);
    WaitForThread();
  }
  return S_OK;
}

HRESULT VtCDataStreaming::WaitForThread() {
  if (!thread_) return S_OK;
  const auto start = Clock::now();
  // modalWait pumps messages, so a call to this same object can arrive in the middle of the loop;
  // the flag lets Start recognise that. With the defaults the loop lasts up to 1200 passes of 50
  // ms, about one minute.
  stopping_ = true;
  // Other streams' calls are served meanwhile; a Start among them is refused (above).
  for (int pass = 0; pass < passes && thread_->running(); ++pass) {
    // Repeated in each pass, so that a state written by someone else in the meantime does not
    // cancel the stop.
    record_->setState(kStopped);
    modalWait([] { return false; }, static_cast<DWORD>(passMs));
  }
  stopping_ = false;
  if (thread_->running()) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "The thread was not closed after wait '%ld' msec. data stream '%s' from sequence '%s', State: '%d'.",
                  msSince(start), record_->name.c_str(), record_->sequence_name.c_str(), record_->state());
    traceAlways(text);
    // thread_ is kept here, so threadRunning() stays true and a later Start waits again before it
    // may replace the thread.
    return S_OK;
  }
  if (thread_->exitCode() != 0) trace("Thread exit code: 0x%x", static_cast<unsigned>(thread_->exitCode()));
  trace("The thread was closed after wait '%ld' msec. data stream '%s' from sequence '%s', State: '%d'.",
        msSince(start), record_->name.c_str(), record_->sequence_name.c_str(), record_->state());
  thread_.reset();
  return S_OK;
}

HRESULT VtCDataStreaming::get_FileName(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = bstrFromUtf8(record_->file_name);
  // A null BSTR is a valid empty string, so it counts as out of memory only when there was text to
  // convert.
  return *pVal || record_->file_name.empty() ? S_OK : E_OUTOFMEMORY;
}

HRESULT VtCDataStreaming::get_Name(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = bstrFromUtf8(record_->name);
  return *pVal || record_->name.empty() ? S_OK : E_OUTOFMEMORY;
}

HRESULT VtCDataStreaming::get_State(std::uint32_t* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = static_cast<std::uint32_t>(record_->state());
  return S_OK;
}

}  // namespace zprds
