// Host calls: the call manager runs each request's client callback on a worker of its pool
// (each worker a single-threaded apartment, the client's sink marshalled to it), and the
// host-call share of the sequence collection's polling pass reads the requests from the
// engine's HostCalls pipe and writes every reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BoardObject.hpp"
#include "zpr/com/apartment.hpp"
#include "zpr/win32/thread_pool.hpp"

namespace zpr::manager {

// Reply statuses of the HostCalls pipe.
constexpr std::uint32_t kHostCallOk = 0, kHostCallNoClient = 33000, kHostCallFailed = 33001;
constexpr unsigned kHostCallWorkers = 10;

// One request's job: made on the main thread, executed on a worker, taken back on the
// main thread once finished. The finished flag is the hand-over: the worker stores it last
// (release) and the main thread reads the other fields only after seeing it (acquire).
class VtCHostPCCallBackHelper {
 public:
  VtCHostPCCallBackHelper(std::string sequenceName, std::int32_t id, std::uint32_t second,
                          std::vector<std::uint8_t> request, com::ComPtr<com::IStream> callback);
  ~VtCHostPCCallBackHelper();
  VtCHostPCCallBackHelper(const VtCHostPCCallBackHelper&) = delete;
  VtCHostPCCallBackHelper& operator=(const VtCHostPCCallBackHelper&) = delete;

  HRESULT ExecuteHostPCJob();
  bool IsFinished() const { return finished_.load(std::memory_order_acquire); }
  std::vector<std::uint8_t> GetResult() const { return result_; }
  // The error text; true when the job failed.
  bool GetError(std::string& text) const;
  std::int32_t id() const { return id_; }
  std::uint32_t second() const { return second_; }
  const std::string& sequenceName() const { return name_; }

 private:
  void finish(bool failed, std::string error);

  std::string name_;
  std::atomic<bool> finished_{false};
  bool failed_ = true;
  std::string error_;
  std::int32_t id_;
  std::uint32_t second_;  // the request's second word, returned in its reply
  std::vector<std::uint8_t> request_, result_;
  com::ComPtr<com::IStream> callback_;
};

class VtCCallManager {
 public:
  VtCCallManager() = default;
  virtual ~VtCCallManager();
  VtCCallManager(const VtCCallManager&) = delete;
  VtCCallManager& operator=(const VtCCallManager&) = delete;

  HRESULT Start(unsigned threads = kHostCallWorkers);
  // E_FAIL when the pool refuses it; error 77 when the sequence already has a job.
  HRESULT Submit(com::IDispatch* callback, const std::vector<std::uint8_t>& request, std::int32_t id,
                 std::uint32_t second, const std::string& name);
  // The finished job of the id, taken out of the manager; null while it runs or without one.
  std::shared_ptr<VtCHostPCCallBackHelper> TakeFinished(std::int32_t id);
  bool HasJob(std::int32_t id) const { return jobs_.count(id) != 0; }
  // The sequence left the collection: its job goes with it, so that no reply of it ever
  // reaches a later sequence on the same registry entry. A running callback ends on its own.
  void Drop(std::int32_t id);
  std::size_t jobCount() const { return jobs_.size(); }

 private:
  std::map<std::int32_t, std::shared_ptr<VtCHostPCCallBackHelper>> jobs_;
  std::unique_ptr<win32::ThreadPool> pool_;
};

// One sequence as the pass sees it: its id, name and the client sink connected to it (null
// without a client).
struct HostCallTarget {
  std::int32_t id;
  std::string name;
  com::ComPtr<com::IDispatch> sink;
};

// The host-call share of one polling pass, in the collection's order: read the requests,
// then serve each sequence of the collection in turn, then answer what is left.
class VtCHostCallPass {
 public:
  VtCHostCallPass(VtCHardwareAccess& hardware, VtCHostMessageQueue* hostCalls, VtCCallManager& calls);
  ~VtCHostCallPass();  // Finish() if not done
  VtCHostCallPass(const VtCHostCallPass&) = delete;
  VtCHostCallPass& operator=(const VtCHostCallPass&) = delete;

  HRESULT ReadRequests();
  HRESULT ServeSequence(const HostCallTarget& sequence);
  // Requests for ids without a sequence object get 33000.
  HRESULT Finish();

 private:
  struct Request {
    std::int32_t id;
    std::uint32_t second;
    std::vector<std::uint8_t> bytes;
    bool answered = false;
  };
  HRESULT reply(std::int32_t id, std::uint32_t status, std::uint32_t second, const std::vector<std::uint8_t>& bytes);
  HRESULT failed(const Request& r, const std::string& name, const std::string& text);

  VtCHardwareAccess& hardware_;
  VtCHostMessageQueue* queue_;
  VtCCallManager& calls_;
  std::vector<Request> requests_;  // in the order read
  bool finished_ = false;
  HRESULT result_ = com::S_OK;
};

// A 33001 reply's bytes: the text in UTF-8, as the engine decodes it.
inline std::vector<std::uint8_t> hostCallErrorBytes(const std::string& utf8) { return {utf8.begin(), utf8.end()}; }

}  // namespace zpr::manager
