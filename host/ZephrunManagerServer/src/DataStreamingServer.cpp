#include "DataStreamingServer.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "ErrorModuleAdapter.hpp"
#include "MatLibWrapper.hpp"
#include "ServerModule.hpp"
#include "zpr/com/apartment.hpp"
#include "zpr/com/bus.hpp"

extern char** environ;

namespace zpr::manager {

using namespace com;

namespace {

// The one-shot hand-over object of one start.
class HandOverObject : public Dispatch<HandOverObject, zprds::IRTStreamingHandOver> {
 public:
  explicit HandOverObject(VtCDataStreamingServer& server) : server_(server) {}
  const std::shared_ptr<bool>& doneFlag() const { return done_; }
  // Calls are served on this thread only while it waits, after the spawn set the id.
  void expect(pid_t pid) { expected_ = pid; }
  HRESULT HandOver(std::int32_t code, IDispatch* factory) override {
    ZPRTrace("VtCDataStreamingServerWnd::OnCopyData Copy Date...");
    if (*done_ || code != zprds::kHandOverCode) return E_FAIL;
    // Only the process this start made may hand over; anybody else changes nothing.
    const std::uint32_t caller = callerProcessId();
    if (caller == 0 || static_cast<pid_t>(caller) != expected_) {
      ZPRTrace("Hand-over from process %u refused: the started program is %d.", caller, static_cast<int>(expected_));
      return E_ACCESSDENIED;
    }
    *done_ = true;
    if (!factory) return E_FAIL;  // a failed attempt
    server_.SetClassFactory(factory);
    return S_OK;
  }
  bool done() const { return *done_; }

 private:
  std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
  VtCDataStreamingServer& server_;
  pid_t expected_ = 0;
};

std::string besideManager() {
  const std::string own = modulePath();
  if (own.empty()) return {};
  return (std::filesystem::path(own).parent_path() / "ZephrunDataStreaming").string();
}

unsigned long freshToken() {
  static std::mt19937 random{std::random_device{}()};
  return std::uniform_int_distribution<unsigned long>(1, 0x7FFFFFFF)(random);
}

HRESULT error128(const std::string& program, const std::string& why) {
  const HRESULT h = ZPRCreateError(128, program, why);
  return FAILED(h) ? h : E_FAIL;
}

// The program loads its MAT-file libraries first and ends when none are registered.
std::string missingMatLibraries() {
  if (!zprds::MatLibWrapper().FindMatlab().empty()) return {};
  return "no MAT-file library installation is registered: HKLM\\SOFTWARE\\MathWorks\\MATLAB\\<release> needs a "
         "MATLABROOT value naming the directory that holds bin/win32/libmat.so and bin/win32/Matlab.exe.version "
         "(a build registers its own with zprmatroot)";
}

}  // namespace

VtCDataStreamingServer::VtCDataStreamingServer(std::string program)
    : program_(program.empty() ? besideManager() : std::move(program)) {}

VtCDataStreamingServer::~VtCDataStreamingServer() {
  factory_ = nullptr;
  reap();
}

VtCDataStreamingServer& VtCDataStreamingServer::instance() {
  static VtCDataStreamingServer server;
  return server;
}

void VtCDataStreamingServer::Shutdown() {
  factory_ = nullptr;
  reap();
}

void VtCDataStreamingServer::SetClassFactory(IDispatch* factory) {
  if (factory) factory_ = ComPtr<IDispatch>(factory);
}

bool VtCDataStreamingServer::childAlive() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  pid_ = 0;  // ended (and reaped) or not ours
  return false;
}

void VtCDataStreamingServer::reap() {
  if (pid_ > 0) waitpid(pid_, nullptr, WNOHANG);
}

HRESULT VtCDataStreamingServer::EnsureRunning() {
  exited_early_ = false;
  if (starting_) {
    // A call served while a start waits for its hand-over: it meets that start, serving
    // this thread meanwhile, rather than starting a second program whose factory the first
    // start's could replace.
    const auto done = starting_;
    while (!*done && !factory_ && childAlive() && std::chrono::steady_clock::now() < startDeadline_)
      MsgWaitForMultipleObjects(0, nullptr, 20);
    if (factory_ && childAlive()) return S_OK;
    return error128(program_, "the start under way gave no class factory");
  }
  if (childAlive() && factory_) return S_OK;
  factory_ = nullptr;
  if (program_.empty()) return error128(program_, GetLastErrorText());

  const unsigned long token = freshToken();
  const std::string name = zprds::handOverBusName(token);
  auto handOver = makeObject<HandOverObject>(*this);
  HRESULT h = publishObject(name, handOver->identity());
  if (FAILED(h)) return error128(program_, "the hand-over could not be published");

  const std::string tokenText = std::to_string(token);
  std::string program = program_, w = "/w";
  char* argv[] = {program.data(), w.data(), const_cast<char*>(tokenText.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program_.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    withdrawObject(name);
    return error128(program_, std::to_string(rc) + ": " + std::strerror(rc));
  }
  ++spawns_;
  pid_ = pid;
  handOver->expect(pid);
  bool exited = false;
  // Bounded: the hand-over, the child's end or the limit, serving calls meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(handOverWaitMs);
  starting_ = handOver->doneFlag();
  startDeadline_ = until;
  while (!handOver->done() && std::chrono::steady_clock::now() < until) {
    MsgWaitForMultipleObjects(0, nullptr, 20);
    if (!handOver->done() && !childAlive()) {
      exited = true;
      break;
    }
  }
  starting_ = nullptr;
  withdrawObject(name);
  if (factory_) return S_OK;
  if (!exited && childAlive()) {
    // It never handed over in time: it is not waited for again.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  } else {
    exited_early_ = true;
  }
  ZPRTrace("can not start %s: no class factory was handed over.", program_.c_str());
  return E_FAIL;
}

HRESULT VtCDataStreamingServer::CreateStreamingObject(ComPtr<IDispatch>& out) {
  out = nullptr;
  HRESULT h = E_FAIL;
  int early = 0;
  for (int n = 19; n >= 0; --n) {
    h = EnsureRunning();
    if (FAILED(h)) {
      ZPRTrace("can not start %s . %d", program_.c_str(), n);
      if (exited_early_ && ++early >= kEarlyExitLimit) {
        const std::string missing = missingMatLibraries();
        return error128(program_, missing.empty() ? "the program ended before it handed over its class factory"
                                                  : "the program ended before it handed over its class factory; " +
                                                        missing);
      }
      continue;
    }
    VARIANT result;
    VariantInit(&result);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // A call served during this one may replace the kept factory.
    const ComPtr<IDispatch> factory = factory_;
    h = factory->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
    if (SUCCEEDED(h) && result.vt == VT_DISPATCH && result.pdispVal) {
      out = ComPtr<IDispatch>::adopt(result.pdispVal);
      return S_OK;
    }
    VariantClear(&result);
    if (SUCCEEDED(h)) h = E_FAIL;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ZPRTrace("%s is not running correctly or will be shutdown. %d", program_.c_str(), n);
    // The factory of a process that ended or stops is not asked again.
    if (!childAlive()) factory_ = nullptr;
  }
  return h;
}

}  // namespace zpr::manager
