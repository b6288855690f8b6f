// File transfer to boards: one FTP session per operation, serialized within the process.
#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "BoardFtpClient.h"
#include "BoardListing.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtErrorCodes.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"
#include "VtOncRpc/VtHIMNLAliveCounter.h"
#include "VtOncRpc/VtHIMNLFileTransfer.h"

using namespace VtNHIMNLFileTransfer;
using vtnet::ftp::BoardFtpClient;

namespace {

// Offers put, get, delete, make, remove and list operations on a board, each as a complete FTP
// session. A handle keeps the client, address and login between operations. Each operation builds
// a list of named steps, from open and login to close, and one runner executes it under a
// process-wide lock, stops at the first negative result and records it in the caller's error pool.
// A handle must be created first and deleted last; both the operations and the deletion wait for
// the same lock.
constexpr std::uint32_t kMemoryCode = VtNMessageCode::CommonErrorFlag | VtNMessageCode::MemoryAllocation;
constexpr std::uint32_t kNullPointerCode = VtNMessageCode::CommonErrorFlag | VtNMessageCode::NullPointer;
constexpr std::size_t kMaxListCommand = 255;

// Serializes every transfer of the process; created on first use and never destroyed.
void** fileTransferLock() {
  // Initialization of a function-local static runs once even when several threads arrive together.
  // The address of the pointer is returned because the mutex calls take it in that form.
  static void* lock = VtNRtosAbstraction::mutexInitializer();
  return &lock;
}

// Ownership of the file-transfer lock, waited for at most the given time.
class TransferLock {
 public:
  // A lock that could not be created counts as not owned, just like a wait that timed out, so
  // callers need to test only owned().
  explicit TransferLock(int waitMs)
      : owned_(*fileTransferLock() && VtNRtosAbstraction::lockMutex(fileTransferLock(), waitMs) == 0) {}
  ~TransferLock() {
    if (owned_) VtNRtosAbstraction::unlockMutex(fileTransferLock());
  }
  TransferLock(const TransferLock&) = delete;
  TransferLock& operator=(const TransferLock&) = delete;
  bool owned() const { return owned_; }

 private:
  bool owned_;
};

// Wipes the login text, password included, before its memory is released; explicit_bzero is used
// because a plain memset on a dying object may be optimized away.
struct Login {
  std::string text;
  ~Login() { explicit_bzero(text.data(), text.size()); }
};

}  // namespace

struct VtHIMNLSFTClientHandle {
  std::uint32_t aliveIndex = 0;
  std::unique_ptr<BoardFtpClient> ftp;
  std::string boardAddress;
  Login login;  // "user " name ':' password
  int lockWaitMs = 5000;
};

namespace {

// One named action of a session; a negative result from run means failure, and name becomes part
// of the recorded error.
struct Step {
  const char* name;
  std::function<int(BoardFtpClient&)> run;
  bool givesResult = false;  // the operation returns this step's result
};

// Runs the steps in order. A failing step is recorded with its name and result, and the
// connection is closed unless the step was the open or the close itself.
std::int32_t runSteps(VtCErrorListPool& pool, void* handle, const char* operation, const std::vector<Step>& steps) {
  auto* h = static_cast<VtHIMNLSFTClientHandle*>(handle);
  if (!h) {
    pool.setError(InvalidHandle, __LINE__, operation);
    return -1;
  }
  // Held until return, so the whole session, including the closing after a failure, finishes
  // before another operation can start. The client pointer is read only once the lock is owned.
  TransferLock lock(h->lockWaitMs);
  if (!lock.owned()) {
    pool.setError(CommandTimeout, __LINE__, operation);
    return -1;
  }
  if (!h->ftp) {
    pool.setError(InvalidHandle, __LINE__, operation);
    return -1;
  }
  std::int32_t result = 0;
  for (const Step& step : steps) {
    const int r = step.run(*h->ftp);
    if (r < 0) {
      // -552 is the server's negated reply 552, storage exceeded, and is reported as a full disk
      // only for an upload. Other failures combine name and result, for example "DoCD-550".
      if (r == -552 && std::strcmp(step.name, "DoPut") == 0) pool.setError(DiskFull, __LINE__, operation);
      else pool.setError(StepFailed, __LINE__, operation, "%s%i", step.name, r);
      // Without this the client would stay connected and the next DoOpen on the handle would be
      // refused with ConnectFailed. The result of this close is ignored, so the caller gets the
      // code of the step that failed.
      if (std::strcmp(step.name, "DoOpen") != 0 && std::strcmp(step.name, "DoClose") != 0) h->ftp->DoClose();
      return r;
    }
    // Keeps a transfer's byte count past the steps after it: DoPut returning 2048 and DoClose
    // returning 0 give 2048. If the close fails, its negative code is returned instead.
    if (step.givesResult) result = r;
  }
  // Reached only when every step succeeded, so a failed session does not update the alive counter.
  setAliveCounter(pool, VtHIMNL_tickCount(), h->aliveIndex);
  return result;
}

// Tolerates a null handle because the step lists are built before runSteps checks it.
Step openStep(const VtHIMNLSFTClientHandle* h) {
  const std::string address = h ? h->boardAddress : std::string();
  return {"DoOpen", [address](BoardFtpClient& c) { return c.DoOpen(address.c_str()); }};
}

// Captures the pointer and not the text, so no further copy of the password is made; h is
// dereferenced only when the step runs, after the null check in runSteps.
Step loginStep(const VtHIMNLSFTClientHandle* h) {
  return {"DoLogin", [h](BoardFtpClient& c) { return c.DoLogin(h->login.text.c_str()); }};
}

Step closeStep() {
  return {"DoClose", [](BoardFtpClient& c) { return c.DoClose(); }};
}

// Constructing a std::string from a null pointer is undefined, so null arguments become empty
// strings here.
std::string text(const char* s) { return s ? s : ""; }

}  // namespace

std::int32_t VtHIMNL_createFTClientHandle(VtCErrorListPool& pool, const char* boardAddress, void** handle) {
  const char* const fn = "VtHIMNL_createFTClientHandle";
  fileTransferLock();
  if (!handle || !boardAddress) {
    pool.setError(kNullPointerCode, __LINE__, fn);
    return -1;
  }
  *handle = nullptr;
  const Settings settings = VtHIMNL_getFileTransferSettings();
  try {
    // Owned by the unique_ptr until release() below, so an allocation failure in between frees the
    // partly built handle. No connection is made here; each operation opens its own.
    auto h = std::make_unique<VtHIMNLSFTClientHandle>();
    BoardFtpClient::Limits limits;
    limits.replyMs = settings.replyMs;
    limits.connectMs = settings.connectMs;
    limits.dataMs = settings.dataMs;
    h->ftp = std::make_unique<BoardFtpClient>(settings.port, limits);
    h->boardAddress = boardAddress;
    h->login.text = "user " + settings.userName + ":" + settings.password;
    h->lockWaitMs = settings.lockWaitMs;
    in_addr address{};
    // Only a plain dotted IPv4 address gets a counter here; a host name or an address with an
    // "open " prefix leaves aliveIndex at 0.
    if (inet_pton(AF_INET, boardAddress, &address) == 1) h->aliveIndex = createAliveCounterIndex(pool, address.s_addr);
    *handle = h.release();
    return 0;
  } catch (const std::bad_alloc&) {
    pool.setError(kMemoryCode, __LINE__, fn);
    return -1;
  }
}

std::int32_t VtHIMNL_deleteFTClientHandle(VtCErrorListPool& pool, void* handle) {
  const char* const fn = "VtHIMNL_deleteFTClientHandle";
  auto* h = static_cast<VtHIMNLSFTClientHandle*>(handle);
  if (!h) {
    pool.setError(InvalidHandle, __LINE__, fn);
    return -1;
  }
  // Waits for a running operation to finish before the handle goes away. On a timeout nothing is
  // freed, so the handle remains usable and the deletion can be tried again.
  TransferLock lock(h->lockWaitMs);
  if (!lock.owned()) {
    pool.setError(CommandTimeout, __LINE__, fn);
    return -1;
  }
  returnAliveCounterIndex(pool, h->aliveIndex);
  delete h;
  return 0;
}

std::int32_t VtHIMNL_putFile(VtCErrorListPool& pool, std::uint32_t, void* handle, const char* localDirectory,
                             const char* fileName, const char* remoteDirectory, const char* remoteName,
                             VtHIMNLProgressCallback progress, int user) {
  auto* h = static_cast<VtHIMNLSFTClientHandle*>(handle);
  const std::string local = text(localDirectory), file = text(fileName), remoteDir = text(remoteDirectory);
  const std::string remote = remoteName ? remoteName : file;
  // The steps capture local strings by reference, which works because runSteps finishes before
  // they go out of scope. On success the result is DoPut's byte count.
  return runSteps(
      pool, handle, "VtHIMNL_putFile",
      {openStep(h),
       loginStep(h),
       {"DoBinary", [](BoardFtpClient& c) { return c.DoBinary(); }},
       {"DoLCD", [&](BoardFtpClient& c) { return c.DoLCD(local.c_str()); }},
       {"DoCD", [&](BoardFtpClient& c) { return c.DoCD(remoteDir.c_str()); }},
       {"DoPut", [&](BoardFtpClient& c) { return c.DoPut(file.c_str(), remote.c_str(), progress, user); }, true},
       closeStep()});
}

std::int32_t VtHIMNL_getFile(VtCErrorListPool& pool, std::uint32_t, void* handle, const char* remoteDirectory,
                             const char* fileName, const char* localDirectory, const char* localName,
                             VtHIMNLProgressCallback progress, int user) {
  auto* h = static_cast<VtHIMNLSFTClientHandle*>(handle);
  const std::string remoteDir = text(remoteDirectory), file = text(fileName), local = text(localDirectory);
  const std::string localFile = localName ? localName : file;
  // The remote and local directories are set before DoGet, which receives only file names; its
  // byte count is the result.
  return runSteps(
      pool, handle, "VtHIMNL_getFile",
      {openStep(h),
       loginStep(h),
       {"DoBinary", [](BoardFtpClient& c) { return c.DoBinary(); }},
       {"DoCD", [&](BoardFtpClient& c) { return c.DoCD(remoteDir.c_str()); }},
       {"DoLCD", [&](BoardFtpClient& c) { return c.DoLCD(local.c_str()); }},
       {"DoGet", [&](BoardFtpClient& c) { return c.DoGet(file.c_str(), localFile.c_str(), progress, user); }, true},
       closeStep()});
}

namespace {

using RemoteAction = int (BoardFtpClient::*)(const char*);

// Shared session for actions that take one name in a remote directory. No step gives a result, so
// success returns 0. stepName is kept as a pointer and must stay valid during the call; it should
// match action, since errors are reported under it.
std::int32_t remoteAction(VtCErrorListPool& pool, void* handle, const char* operation, const char* stepName,
                          RemoteAction action, const char* remoteDirectory, const char* name) {
  auto* h = static_cast<VtHIMNLSFTClientHandle*>(handle);
  const std::string remoteDir = text(remoteDirectory), target = text(name);
  return runSteps(pool, handle, operation,
                  {openStep(h),
                   loginStep(h),
                   {"DoCD", [&](BoardFtpClient& c) { return c.DoCD(remoteDir.c_str()); }},
                   {stepName, [&](BoardFtpClient& c) { return (c.*action)(target.c_str()); }},
                   closeStep()});
}

}  // namespace

std::int32_t VtHIMNL_deleteFile(VtCErrorListPool& pool, std::uint32_t, void* handle, const char* remoteDirectory,
                                const char* name) {
  return remoteAction(pool, handle, "VtHIMNL_deleteFile", "DoDelete", &BoardFtpClient::DoDelete, remoteDirectory, name);
}

std::int32_t VtHIMNL_makeDir(VtCErrorListPool& pool, std::uint32_t, void* handle, const char* remoteDirectory,
                             const char* name) {
  return remoteAction(pool, handle, "VtHIMNL_makeDir", "DoMkDir", &BoardFtpClient::DoMkDir, remoteDirectory, name);
}

std::int32_t VtHIMNL_removeDir(VtCErrorListPool& pool, std::uint32_t, void* handle, const char* remoteDirectory,
                               const char* name) {
  return remoteAction(pool, handle, "VtHIMNL_removeDir", "DoRmDir", &BoardFtpClient::DoRmDir, remoteDirectory, name);
}

std::int32_t VtHIMNL_listDir(VtCErrorListPool& pool, std::uint32_t, void* handle, const char* path, char* out,
                             std::uint32_t* size) {
  auto* h = static_cast<VtHIMNLSFTClientHandle*>(handle);
  const std::string command = ("ls " + text(path)).substr(0, kMaxListCommand);
  std::vector<char> raw;
  std::uint32_t capacity = 0;
  // For a null out or size, the reformat step relies on DoList returning a negative code, because
  // it uses both without a check.
  const Step list{"DoList", [&](BoardFtpClient& c) {
                    if (!out) return c.DoList(command.c_str(), nullptr, size);
                    if (!size) return c.DoList(command.c_str(), out, nullptr);
                    // Saved first because *size serves both ways: capacity on entry, length of the
                    // raw listing after DoList. The reformat step needs both values.
                    capacity = *size;
                    // Turning the exception into -1 lets runSteps record the failure and close the
                    // connection; an exception passing through it would skip both.
                    try {
                      raw.assign(std::max<std::uint32_t>(capacity, 1), '\0');  // a buffer even for size 0
                    } catch (const std::bad_alloc&) { return -1; }
                    return c.DoList(command.c_str(), raw.data(), size);
                  }};
  // The board's listing becomes the host's form; it must fit the caller's buffer whole.
  const Step reformat{"reformatListing", [&](BoardFtpClient&) {
                        const std::string listing = vtnet::ftp::reformatListing(std::string(raw.data(), *size));
                        // The extra 1 is the terminating zero: a listing of 99 characters needs a
                        // capacity of 100. When it does not fit, out is left untouched and the
                        // operation fails with -1.
                        if (listing.size() + 1 > capacity) return -1;
                        std::memcpy(out, listing.c_str(), listing.size() + 1);
                        return 0;
                      }};
  // Reformatting is a step of its own, so its failure is recorded and the connection closed like
  // any other. Success returns 0, not a length.
  return runSteps(pool, handle, "VtHIMNL_listDir", {openStep(h), loginStep(h), list, reformat, closeStep()});
}
