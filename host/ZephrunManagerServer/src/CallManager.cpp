/*
 * Carries host calls from sequences on the board to client callbacks and brings the answers back.
 * A pass reads the requests from the pipe and submits them to the call manager, a pool worker
 * invokes the client's sink, and the same or a later pass takes the finished job and writes its
 * reply. The manager's job map holds at most one job per sequence id and has no lock, so its
 * methods belong on one thread; the job itself is what worker and pass share. Within a pass,
 * ReadRequests comes first, ServeSequence next and Finish last.
 */
#include "CallManager.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "EventFanOut.hpp"
#include "ServerModule.hpp"
#include "zpr/com/errorinfo.hpp"

namespace zpr::manager {

using com::S_OK;

namespace {

long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// The cast to unsigned prints a negative HRESULT as eight digits, E_FAIL as 0x80004005; with the
// terminator that takes 11 of the 16 characters.
std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(hr));
  return text;
}

// The text of an error the adapter created (taken from the thread's error object).
std::string describe(HRESULT hr, const std::string& fallback) {
  RaiseComError(hr);
  std::string text = com::utf8FromUtf16(com::takeErrorDetails(hr).description);
  return text.empty() ? fallback : text;
}

std::string invalidResult(const std::string& name) {
  return "Execution of host call error for '" + name +
         "'. Invalid result type. Only pickle data allowed. Example: 'return buffer(cPickle.dumps(42))'";
}

}  // namespace

// ---- the job ----------------------------------------------------------------------------

VtCHostPCCallBackHelper::VtCHostPCCallBackHelper(std::string sequenceName, std::int32_t id, std::uint32_t second,
                                                 std::vector<std::uint8_t> request, com::ComPtr<com::IStream> callback)
    : name_(std::move(sequenceName)),
      id_(id),
      second_(second),
      request_(std::move(request)),
      callback_(std::move(callback)) {
  ZPRTrace("--------------->constructor of VtCHostPCCallBackHelper call");
}

VtCHostPCCallBackHelper::~VtCHostPCCallBackHelper() {
  ZPRTrace("<---------------destructor of VtCHostPCCallBackHelper call");
}

bool VtCHostPCCallBackHelper::GetError(std::string& text) const {
  text = error_;
  return failed_;
}

void VtCHostPCCallBackHelper::finish(bool failed, std::string error) {
  failed_ = failed;
  error_ = std::move(error);
  finished_.store(true, std::memory_order_release);  // the last write to the job
}

// Every way out finishes the job, so that its sequence is always answered: a sink that
// cannot be reached here, an array that cannot be built and a client gone during the call
// fail it with a text.
HRESULT VtCHostPCCallBackHelper::ExecuteHostPCJob() {
  ZPRTrace("-> ThId[%ld] VtCHostPCCallBackHelper::ExecuteHostPCJob start. The VCM address: '0x%X', ZPRSequence: '%s'",
           threadId(), unsigned(id_), name_.c_str());
  com::ComPtr<com::IDispatch> sink;
  // CoGetInterfaceAndReleaseStream releases the stream itself, so the job gives up its pointer
  // with detach; keeping it would release the stream twice. A job can therefore run once: a second
  // run would find no callback and fail with E_POINTER.
  HRESULT hr = callback_ ? com::CoGetInterfaceAndReleaseStream(callback_.detach(), com::IDispatch::iid, sink.putVoid())
                         : com::E_POINTER;
  std::string error;
  bool failed = true;
  if (com::FAILED(hr) || !sink) {
    // Success without a sink is turned into a failure code, so the text and the return value both
    // show an error.
    if (!com::FAILED(hr)) hr = com::E_NOINTERFACE;
    error = "The client callback of the host call for '" + name_ + "' cannot be reached (" + hex(hr) + ").";
  } else {
    com::Variant argument = com::Variant::bytes(request_);
    if (!argument.parray) {
      hr = com::E_OUTOFMEMORY;
      error = "The request of the host call for '" + name_ + "' cannot be passed on (" + hex(hr) + ").";
    } else {
      com::DISPPARAMS params{&argument, nullptr, 1, 0};
      com::Variant result;
      com::EXCEPINFO excep{};
      std::uint32_t argErr = 0;
      // The sink is called by the fixed dispatch id 1 with one positional argument, the request as
      // a byte array; no member name is looked up.
      hr = sink->Invoke(1, com::IID_NULL, com::LOCALE_EVENTS, com::DISPATCH_METHOD, &params, &result, &excep, &argErr);
      // Removing the array flag leaves the element type: 0x2011, an array of VT_UI1, becomes 0x11.
      // Signed and unsigned bytes are both accepted below.
      const com::VARTYPE element = com::VARTYPE(result.vt & ~com::VT_ARRAY);
      if (com::FAILED(hr)) {
        if (excep.bstrDescription) error = com::utf8FromBstr(excep.bstrDescription);
        // A proxy may leave the description in the thread's error object instead.
        if (error.empty()) error = com::utf8FromUtf16(com::takeErrorDetails(hr).description);
        // A client gone during its call (a bus proxy reports it as an exception of that
        // code): the bus's own words name neither the sequence nor the client, so the text
        // says both and keeps them after it.
        const HRESULT code = hr == com::DISP_E_EXCEPTION ? HRESULT(excep.scode) : hr;
        // A client that is gone gets the text with the sequence's name, followed by any
        // description. For other failures the client's own description stands alone, and the
        // general text is used when there is none.
        if (sinkIsGone(code))
          error = "The client callback of the host call for '" + name_ + "' failed (" + hex(code) +
                  "): the client is gone." + (error.empty() ? "" : " " + error);
        else if (error.empty())
          error = "The client callback of the host call for '" + name_ + "' failed (" + hex(hr) + ").";
      } else if ((result.vt & com::VT_ARRAY) && (element == com::VT_UI1 || element == com::VT_I1) && result.parray &&
                 result.parray->cbElements == 1) {
        void* data = nullptr;
        if (com::SafeArrayAccessData(result.parray, &data) == S_OK) {
          const auto* p = static_cast<const std::uint8_t*>(data);
          // Copied while the array is locked, since result frees it at the end of this block. An
          // empty array is a valid answer and gives a successful job with no bytes.
          result_.assign(p, p + result.parray->rgsabound[0].cElements);
          com::SafeArrayUnaccessData(result.parray);
          failed = false;
        } else {
          error = invalidResult(name_);
        }
      } else {
        error = invalidResult(name_);
      }
      com::clearExcepInfo(&excep);
    }
  }
  ZPRTrace(
      "<- ThId[%ld] VtCHostPCCallBackHelper::ExecuteHostPCJob Execute finish. VCM address: '0x%X', ZPRSequence: "
      "'%s'. Error '%s'",
      threadId(), unsigned(id_), name_.c_str(), error.c_str());
  // Comes after the trace because error is moved away here. From this call on the main thread may
  // take the job and read result_.
  finish(failed, std::move(error));
  // This code reports how the call went, not whether the job succeeded: a callback that returns
  // the wrong type gives a success code here and a failed job. The reply is therefore chosen by
  // GetError.
  return hr;
}

// ---- the manager --------------------------------------------------------------------------

VtCCallManager::~VtCCallManager() {
  ZPRTrace("Shutdown thread pool of call manager...");
  // No wait: this runs on the main thread (a board going), and a callback may wait for its
  // client or for this very thread. Jobs not started go; one running ends on its own, its
  // job kept by its worker, and its sink goes back to its apartment.
  if (pool_) pool_->shutdown(std::chrono::milliseconds(0));
  pool_.reset();
  jobs_.clear();
  ZPRTrace("Call manager thread pool destroy");
}

HRESULT VtCCallManager::Start(unsigned threads) {
  // A second Start keeps the existing pool and ignores its thread count. Without any Start, Submit
  // fails with E_FAIL.
  if (pool_) return S_OK;
  pool_ = std::make_unique<win32::ThreadPool>(
      threads,
      [] {
        // Unmarshalling the sink needs COM on the worker's own thread, so it is set up when the
        // worker begins and undone on that same thread when it ends.
        com::CoInitialize(nullptr);
        ZPRTrace("[%ld] VtCCallThreadWorker::Initialize(%d)", threadId(), 0);
      },
      [] {
        com::CoUninitialize();
        ZPRTrace("[%ld] VtCCallThreadWorke::Terminate", threadId());
      });
  return S_OK;
}

HRESULT VtCCallManager::Submit(com::IDispatch* callback, const std::vector<std::uint8_t>& request, std::int32_t id,
                               std::uint32_t second, const std::string& name) {
  if (jobs_.count(id)) return ZPRCreateError(77, name);
  if (!callback) return com::E_POINTER;
  com::ComPtr<com::IStream> stream;
  // Marshalling happens on the calling thread, where the callback pointer may be used; the worker
  // gets the stream and never the raw pointer.
  const HRESULT hr = com::CoMarshalInterThreadInterfaceInStream(com::IDispatch::iid, callback, stream.put());
  if (com::FAILED(hr)) return hr;
  auto job = std::make_shared<VtCHostPCCallBackHelper>(name, id, second, request, std::move(stream));
  jobs_[id] = job;
  // The lambda holds its own reference to the job, so Drop or the manager's destructor can remove
  // the map entry while the worker is still using the job.
  const bool queued = pool_ && pool_->submit([job] {
    ZPRTrace("[%ld] VtCCallThreadWorker::Execute(request=0x%X, pvParam=%d, pOverlapped=%d", threadId(),
             unsigned(job->id()), 0, 0);
    if (const HRESULT r = job->ExecuteHostPCJob(); com::FAILED(r))
      ZPRTrace("[%ld] VtCCallThreadWorker::Execute Error: 0x%X", threadId(), unsigned(r));
    ZPRTrace("[%ld] VtCCallThreadWorker::Execute finish.", threadId());
  });
  // A refused job must leave the map again, or HasJob would stay true and later host calls of this
  // sequence would be turned down with error 77.
  if (!queued) {
    jobs_.erase(id);
    return com::E_FAIL;
  }
  return S_OK;
}

std::shared_ptr<VtCHostPCCallBackHelper> VtCCallManager::TakeFinished(std::int32_t id) {
  auto it = jobs_.find(id);
  // The flag is tested before any other part of the job is read; a running job stays in the map
  // for a later pass.
  if (it == jobs_.end() || !it->second->IsFinished()) return nullptr;
  auto job = std::move(it->second);
  jobs_.erase(it);
  return job;
}

void VtCCallManager::Drop(std::int32_t id) { jobs_.erase(id); }

// ---- the pass ----------------------------------------------------------------------------

VtCHostCallPass::VtCHostCallPass(VtCHardwareAccess& hardware, VtCHostMessageQueue* hostCalls, VtCCallManager& calls)
    : hardware_(hardware), queue_(hostCalls), calls_(calls) {}

VtCHostCallPass::~VtCHostCallPass() {
  // A pass left early, for instance after a failed read, still answers the requests it holds.
  if (!finished_) Finish();
}

HRESULT VtCHostCallPass::reply(std::int32_t id, std::uint32_t status, std::uint32_t second,
                               const std::vector<std::uint8_t>& bytes) {
  // byte_array_t takes a pointer to writable bytes, so the const input is copied; the copy has to
  // live until SendArguments returns.
  std::vector<std::uint8_t> copy(bytes);
  const int st = hardware_.SendArguments(queue_->handle(), "%u%u%u%r", std::uint32_t(id), status, second,
                                         byte_array_t{static_cast<std::uint32_t>(copy.size()), copy.data()});
  // A failed send stays in result_, which ServeSequence and Finish return; a later reply that
  // succeeds does not clear it.
  if (st != 0) return result_ = MapResultToError(st, hardware_.name());
  return S_OK;
}

HRESULT VtCHostCallPass::failed(const Request& r, const std::string& name, const std::string& text) {
  ZPRCreateError(81, name, text);
  ZPRTrace("ERROR! Execution of host call for '%s' throw the exception '%s'", name.c_str(), text.c_str());
  // A call that was refused or went wrong is answered with 33001 and the text, so its sequence is
  // not left without a reply.
  return reply(r.id, kHostCallFailed, r.second, hostCallErrorBytes(text));
}

// Reads while the pipe holds bytes: a receive on an empty pipe would wait for its time-out.
HRESULT VtCHostCallPass::ReadRequests() {
  // Without an open pipe no request is stored, so Finish has nothing to send through a null queue.
  if (!queue_ || !queue_->handle()) return S_OK;
  for (;;) {
    mpipe_properties properties{};
    if (HRESULT hr = hardware_.PipeProperties(*queue_->handle(), properties); com::FAILED(hr)) return result_ = hr;
    if (properties.in_queue.used == 0) return S_OK;
    std::uint32_t id = 0xFFFFFFFFu, second = 0;
    byte_array_t bytes{0, nullptr};
    const int st = hardware_.ReceiveArguments(queue_->handle(), "%u%u%r", &id, &second, &bytes);
    // The received block is released with free at the end of each turn, also when the receive
    // fails; the request therefore keeps its own copy of the bytes.
    std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(bytes.bytes, &std::free);
    // Requests read before the failure stay in requests_ and are still answered by the rest of the
    // pass.
    if (st != 0) return result_ = MapResultToError(st, hardware_.name());
    if (bytes.length == 0) return S_OK;  // an empty request block ends the reading
    Request r{std::int32_t(id), second, {}};
    if (bytes.bytes) r.bytes.assign(bytes.bytes, bytes.bytes + bytes.length);
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", id);
    ZPRSubmitInfo(83, std::string(text));
    ZPRTrace("----> The host call must be execute for ZPRSequence with VCM address: 0x%X", id);
    requests_.push_back(std::move(r));
  }
}

HRESULT VtCHostCallPass::ServeSequence(const HostCallTarget& sequence) {
  if (!queue_) return S_OK;
  bool first = true;
  for (Request& r : requests_) {
    if (r.id != sequence.id || r.answered) continue;
    // Marked before the outcome is known, so Finish does not answer the request again; a submitted
    // one gets its reply through its job.
    r.answered = true;
    // HasJob catches a call left from an earlier pass, and first catches a second request in this
    // one. If sequence 7 has two requests waiting and a client connected, the first is submitted
    // and the second gets 33001 with the text of error 77.
    if (!first || calls_.HasJob(sequence.id)) {
      // The sequence's earlier call is still out: this one is refused, and told so.
      failed(r, sequence.name,
             describe(ZPRCreateError(77, sequence.name), "A host call of '" + sequence.name + "' is still running."));
      continue;
    }
    first = false;
    ZPRTrace("----> Starting execution of host call for '%s'", sequence.name.c_str());
    // Without a client no job is made; the request is answered at once with 33000 and no bytes.
    if (!sequence.sink) {
      ZPRCreateError(26, sequence.name);
      reply(r.id, kHostCallNoClient, r.second, {});
      ZPRTrace("ERROR! The host call for '%s' can not be executed because the client not be connected for execution",
               sequence.name.c_str());
      continue;
    }
    ZPRSubmitInfo(79, sequence.name);
    if (HRESULT hr = calls_.Submit(sequence.sink.get(), r.bytes, r.id, r.second, sequence.name); com::FAILED(hr))
      failed(r, sequence.name, "The host call for '" + sequence.name + "' cannot be started (" + hex(hr) + ").");
  }
  // Looked up after the loop, so a job submitted above that is already done can be answered in
  // this same pass.
  if (auto job = calls_.TakeFinished(sequence.id)) {
    std::string error;
    // The request may have been read by an earlier pass whose list is gone, so its id and second
    // word are rebuilt from the job for the reply.
    Request r{job->id(), job->second(), {}};
    if (job->GetError(error)) {
      failed(r, sequence.name, error);
    } else {
      ZPRTrace("The host call result's are available for '%s'. The result will be send to processor board.",
               sequence.name.c_str());
      ZPRSubmitInfo(85, sequence.name);
      reply(r.id, kHostCallOk, r.second, job->GetResult());
    }
    ZPRTrace("Execution of host call for '%s' finish", sequence.name.c_str());
    ZPRSubmitInfo(80, sequence.name);
  }
  return result_;
}

HRESULT VtCHostCallPass::Finish() {
  // Set first, so the destructor does not run Finish again.
  finished_ = true;
  for (Request& r : requests_) {
    if (r.answered) continue;
    r.answered = true;
    // A failed reply does not end the loop; the remaining requests are still tried and the error
    // is returned at the end.
    reply(r.id, kHostCallNoClient, r.second, {});
  }
  requests_.clear();
  return result_;
}

}  // namespace zpr::manager
