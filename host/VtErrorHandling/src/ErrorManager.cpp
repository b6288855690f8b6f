// The error manager: construction, master-list chains, settings, terminate handlers.
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "VtErrorHandling/VtCErrorManager.h"
#include "VtErrorHandling/VtCException.h"
#include "VtErrorHandling/VtCSafeErrorListPool.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace {

constexpr std::uint32_t kNoMemory = 0x100000 | 0x401;
constexpr std::uint32_t kLogPathFailed = 0x100000 + 1;
constexpr std::uint32_t kMessagePoolFailed = 0x100000 + 2;
constexpr std::uint32_t kGenericHadErrors = 0x100000 + 3;
constexpr std::uint32_t kMutexFailed = 0x100000 | 0x402;
constexpr std::uint32_t kMessageParameters = 4;
constexpr std::uint32_t kMessagePool = 300;

// The calling thread's newest master list; older ones hang off its linked pool. Kept per
// thread, so no table indexed by thread ids is needed and lookups never race with a save.
thread_local VtCErrorListPool* tMasterChain = nullptr;

std::once_flag gManagerOnce;
std::unique_ptr<VtCErrorManager>& managerSlot() {
  static std::unique_ptr<VtCErrorManager> manager;
  return manager;
}

}  // namespace

VtCErrorManager* VtCErrorManager::getInstance(std::uint32_t* error, std::uint32_t numberOfMessages) {
  // Built once even when several threads ask at once.
  std::call_once(gManagerOnce, [&] { managerSlot().reset(new VtCErrorManager(error, numberOfMessages)); });
  return managerSlot().get();
}

bool VtCErrorManager::registerMessages(const VtResText* table) { return registerModuleTexts(table); }
bool VtCErrorManager::unregisterMessages(const VtResText* table) { return unregisterModuleTexts(table); }

VtCSafeErrorListPool& VtCErrorManager::getGenericErrorList() {
  static VtCSafeErrorListPool generic(3, 20, kMessageParameters, kMessagePool, 0);
  return generic;
}

VtCException& VtCErrorManager::getExceptionInstance() {
  static VtCException exception(kMessageParameters, kMessagePool, nullptr);
  return exception;
}

VtCErrorManager::VtCErrorManager(std::uint32_t* error, std::uint32_t numberOfMessages)
    : numberOfMessages_(numberOfMessages == 0 ? 1 : numberOfMessages) {
  auto fail = [error](std::uint32_t code) {
    if (error) *error = code;
  };
  // The log file: in the current directory, named after the process and its id.
  char name[256] = {};
  getProcessName(name, 255);
  logDirectory_ = "./";
  char path[291];
  const int n =
      std::snprintf(path, sizeof path, "%sError_%s_%i.log", logDirectory_.c_str(), name, static_cast<int>(getpid()));
  if (n < 0 || n >= static_cast<int>(sizeof path)) fail(kLogPathFailed);
  else logPath_ = path;

  freeMessages_.reset(new (std::nothrow) VtPStack<VtCMessage*>(static_cast<long>(numberOfMessages_)));
  toBeSentMessages_.reset(new (std::nothrow) VtPStack<VtCMessage*>(static_cast<long>(numberOfMessages_)));
  if (!freeMessages_ || !toBeSentMessages_) {
    fail(kNoMemory);
    return;
  }
  for (std::uint32_t i = 0; i < numberOfMessages_; ++i) {
    std::unique_ptr<VtCMessage> m(new (std::nothrow) VtCMessage(kMessageParameters, kMessagePool, nullptr));
    if (!m) {
      fail(kNoMemory);
      return;
    }
    if (freeMessages_->push(m.get()) <= 0) {
      fail(kMessagePoolFailed);
      return;
    }
    messages_.push_back(std::move(m));
  }
  if (initMutex() != 0) {
    fail(kMutexFailed);
    return;
  }
  getGenericErrorList();
  getExceptionInstance();
  toBeSentErrorLists_.reset(new (std::nothrow) VtCErrorListPool(3, 20, kMessageParameters, kMessagePool, 0));
  VtNRtosAbstraction::initCond(&messageManagerEvent_);
  registerMessages(&errorLibraryTexts());
}

VtCErrorManager::~VtCErrorManager() {
  if (auto callback = messageManagerCallback_.load()) callback();
  // An empty log (nothing was ever written) is not left behind.
  if (logFile_) {
    const bool empty = std::ftell(logFile_) == 0;
    closeLogFile();
    if (empty) std::remove(logPath_.c_str());
  }
  // Master lists belong to the libraries that created them: they are not freed here.
  if (messageManagerEvent_) VtNRtosAbstraction::deleteCond(&messageManagerEvent_);
  destroyMutex();
}

int VtCErrorManager::initMutex() { return VtNRtosAbstraction::initMutex(&mutex_, nullptr) == 0 ? 0 : -1; }
int VtCErrorManager::destroyMutex() { return mutex_ && VtNRtosAbstraction::deleteMutex(&mutex_) == 0 ? 0 : -1; }
long VtCErrorManager::lock() const {
  return mutex_ && VtNRtosAbstraction::lockMutex(&mutex_, VtNErrorManager::getLockTimeout()) == 0 ? 0 : -1;
}
long VtCErrorManager::unlock() const { return mutex_ && VtNRtosAbstraction::unlockMutex(&mutex_) == 0 ? 0 : -1; }

bool VtCErrorManager::getProcessName(char* buffer, unsigned long size) {
  if (!buffer || size == 0) return false;
  const char* title = program_invocation_name;
  if (!title || !*title) return false;
  std::strncpy(buffer, title, size - 1);
  buffer[size - 1] = '\0';
  // Cut at the first '.' of the title; dots of leading "./" and "../" belong to the path.
  char* dot = std::strchr(buffer, '.');
  while (dot && (dot[1] == '/' || (dot[1] == '.' && dot[2] == '/'))) dot = std::strchr(dot + 2, '.');
  if (dot) *dot = '\0';
  // Then keep what follows the last separator. Linux executables mostly have no extension:
  // without a '.' the result is false, but the name still loses its directories, so that the
  // log file never lands in (or fails for) a directory named after the program's path.
  const char* slash = std::strrchr(buffer, '/');
  const char* backslash = std::strrchr(buffer, '\\');
  const char* sep = slash > backslash ? slash : backslash;
  if (sep) std::memmove(buffer, sep + 1, std::strlen(sep + 1) + 1);
  return dot != nullptr;
}

VtCErrorListPool* VtCErrorManager::createErrorList(std::uint32_t applicationId, std::uint32_t numberOfLists,
                                                   std::uint32_t entriesPerList, std::uint32_t maxParameters,
                                                   std::uint32_t poolSize) {
  const char* function = "VtCErrorManager::createErrorList";
  VtCSafeErrorListPool& generic = getGenericErrorList();
  auto* pool = new (std::nothrow)
      VtCErrorListPool(numberOfLists, entriesPerList, maxParameters, poolSize, getMyNodeId(), nullptr);
  if (!pool) {
    sendWarning(kNoMemory, __LINE__, function);
    if (generic.getErrorCount() != 0) {
      sendErrorList(generic, 0);
      if (generic.lock() == 0) {
        if (VtCErrorList* list = generic.current())
          generic.errorCount_ = list->addErrorDirect("", 0, 0, "", kGenericHadErrors, __LINE__, function, nullptr);
        generic.unlock();
      }
    }
    return &generic;
  }
  if (generic.getErrorCount() != 0) {
    // Errors reported before the caller had a list of its own: show them, and tell the caller.
    sendErrorList(generic, 0);
    pool->setError(kGenericHadErrors, __LINE__, function);
  }
  pool->setApplicationId(applicationId);
  saveMasterErrorList(pool);
  return pool;
}

void VtCErrorManager::saveMasterErrorList(VtCErrorListPool* pool) {
  if (!pool) return;
  pool->setLinkedErrorListPool(tMasterChain);
  tMasterChain = pool;
}

VtCErrorListPool& VtCErrorManager::getMasterErrorList() const {
  return tMasterChain ? *tMasterChain : getGenericErrorList();
}

void VtCErrorManager::deleteErrorList(VtCErrorListPool* pool) {
  if (!pool || pool == &getGenericErrorList()) return;
  if (tMasterChain == pool) {
    tMasterChain = pool->getLinkedErrorListPool();
    delete pool;
    return;
  }
  for (VtCErrorListPool* p = tMasterChain; p; p = p->getLinkedErrorListPool()) {
    if (p->getLinkedErrorListPool() == pool) {
      p->setLinkedErrorListPool(pool->getLinkedErrorListPool());
      delete pool;
      return;
    }
  }
}

void VtCErrorManager::setMasterErrorList(VtCErrorListPool*, int) {}
void VtCErrorManager::clearMasterErrorList(int) {}

void VtCErrorManager::setMyNodeId(std::uint32_t node) { nodeId_.store(node); }
std::uint32_t VtCErrorManager::getMyNodeId() const { return nodeId_.load(); }

void VtCErrorManager::setTimeStampCallback(std::uint64_t (*callback)()) { timeStampCallback_.store(callback); }

std::uint64_t VtCErrorManager::timeStamp(std::uint64_t fallback) const {
  auto callback = timeStampCallback_.load();
  return callback ? callback() : fallback;
}

void VtCErrorManager::setSendMode(std::uint32_t mode) {
  if (mode != 0) sendMode_.store(mode);
}
std::uint32_t VtCErrorManager::getSendMode() const { return sendMode_.load(); }

void VtCErrorManager::registerTerminateHandler(VtCErrorListPool& errors, void (*handler)()) const {
  getExceptionInstance().registerTerminateHandler(errors, handler);
}

void VtCErrorManager::restoreTerminateHandling(VtCErrorListPool&) const { getExceptionInstance(); }
