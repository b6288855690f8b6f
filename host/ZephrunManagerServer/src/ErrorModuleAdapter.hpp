// The server's client of the message service: announcements, traces and warnings go to the
// service under module 72; errors are created there and their English text is kept under a
// fresh HRESULT until a COM method publishes it as the thread's error information.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "zpr/msgsvc/msgsvc.hpp"

namespace zpr::manager {

using com::HRESULT;
using Text = std::optional<std::string>;

class VTCErrorModuleAdapter {
 public:
  // Unpublished texts kept at most; the oldest goes first.
  static constexpr std::size_t kMaxKeptTexts = 4096;

  VTCErrorModuleAdapter() = default;
  ~VTCErrorModuleAdapter();
  VTCErrorModuleAdapter(const VTCErrorModuleAdapter&) = delete;
  VTCErrorModuleAdapter& operator=(const VTCErrorModuleAdapter&) = delete;

  HRESULT Initialize(std::int32_t module, std::int32_t subModule, std::int32_t flags, const std::string& version,
                     const std::string& productName);
  HRESULT SubmitInfo(std::int32_t id, const Text& text1 = {}, const Text& text2 = {});
  HRESULT SubmitTrace(std::int32_t id, const Text& text1 = {}, const Text& text2 = {});
  HRESULT SubmitWarning(std::int32_t id, const Text& text1 = {}, const Text& text2 = {});
  // The new HRESULT (0x8004xxxx) or a failure code.
  HRESULT CreateError(std::int32_t id, const Text& text1 = {}, const Text& text2 = {});
  HRESULT CreateHlibError(std::int32_t id, const Text& text1 = {}, const Text& text2 = {});
  HRESULT SetErrorInfoFor(HRESULT hr);

  std::size_t keptTexts() const;

 private:
  HRESULT submit(std::int32_t id, std::int32_t severity, const Text& text1, const Text& text2);
  HRESULT create(msgsvc::IComMessageHandler* handler, std::int32_t module, std::int32_t subModule, std::int32_t id,
                 const Text& text1, const Text& text2);
  com::ComPtr<msgsvc::IComParameterList> parameters(const Text& text1, const Text& text2);

  mutable std::mutex mutex_;  // the texts and the counter: host-call workers create errors too
  std::unordered_map<HRESULT, std::string> texts_;
  std::deque<HRESULT> order_;
  com::ComPtr<msgsvc::IComMessageHandler> moduleMessages_;
  com::ComPtr<msgsvc::IComMessageHandler> plainMessages_;
  com::ComPtr<msgsvc::IComMessageService> service_;
  std::int32_t module_ = 0, subModule_ = 0;
  std::string version_;
};

// The process's adapter (null when there is none). The server sets it at start and clears
// it at exit; everything else reaches it through the forwarders below.
void setErrorModuleAdapter(std::unique_ptr<VTCErrorModuleAdapter> adapter);
VTCErrorModuleAdapter* errorModuleAdapter();

HRESULT ZPRSubmitInfo(std::int32_t id, const Text& text1 = {}, const Text& text2 = {});
HRESULT ZPRSubmitWarning(std::int32_t id, const Text& text1 = {}, const Text& text2 = {});
HRESULT ZPRCreateError(std::int32_t id, const Text& text1 = {}, const Text& text2 = {});
HRESULT ZPRCreateHlibError(std::int32_t id, const Text& text1 = {}, const Text& text2 = {});

// Publishes the text of hr as the thread's COM error information; returns hr.
HRESULT RaiseComError(HRESULT hr);

// What a board object tells about the application that holds its board locked.
class LockOwnerSource {
 public:
  virtual HRESULT GetLockOwner(std::string& name, std::int32_t& index) = 0;

 protected:
  ~LockOwnerSource() = default;
};

// Turns a status of the engine host API, the board-access library or the host communication
// layer into an error of module 72 (or module 0) and returns its HRESULT.
HRESULT MapResultToError(std::int32_t code, const Text& text1 = {}, const Text& text2 = {},
                         LockOwnerSource* object = nullptr);

}  // namespace zpr::manager
