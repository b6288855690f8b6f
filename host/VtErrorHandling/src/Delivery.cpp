// Delivery of reports and error lists: console, the HTML log file and the queues that a
// message manager drains.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "VtErrorHandling/VtCErrorManager.h"
#include "VtErrorHandling/VtCException.h"
#include "VtErrorHandling/VtCSafeErrorListPool.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace {

// Upper bound of messages moved by one getToBeSentMessages call; the rest stay queued for the next
// call.
constexpr unsigned kDrainLimit = 19;

constexpr const char* kLogHeader =
    "<html><META http-equiv='refresh' content='20' ><body><p><table>\n"
    "<tr bgcolor='silver'>\n<td><b>Type</b></td>\n<td><b>Origin Node</b></td>\n<td><b>Error Code</b></td>\n"
    "<td><b>Function / Line</b></td>\n<td><b>Timestamp (sec.)</b></td>\n"
    "<td><b>QUILL or Torlib Module No.</b></td>\n<td><b>Message</b></td></tr>\n";

// Releases the blocks returned by serialize with std::free, on every path out of the scope.
struct FreeBlock {
  void operator()(unsigned char* p) const { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, FreeBlock>;

}  // namespace

// Opens on first use and keeps the stream for later reports. Opening truncates, so a reopen after
// closeLogFile starts a fresh file with a new table header.
bool VtCErrorManager::openLogFile() {
  if (logFile_) return true;
  if (logPath_.empty()) return false;
  // Never through a planted link: the name is fixed and guessable.
  const int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  logFile_ = fdopen(fd, "w");
  // Until fdopen succeeds the descriptor is still owned here and must be closed; afterwards fclose
  // on the stream closes it.
  if (!logFile_) {
    ::close(fd);
    return false;
  }
  std::fputs(kLogHeader, logFile_);
  return true;
}

bool VtCErrorManager::closeLogFile() {
  if (!logFile_) return false;
  std::fclose(logFile_);
  logFile_ = nullptr;
  return true;
}

void VtCErrorManager::printNotWritable() {
  // Drops as many characters as the directory has, giving the bare file name. The length check
  // keeps substr from throwing when the path is shorter than the directory.
  const std::string name = logPath_.substr(logDirectory_.size() <= logPath_.size() ? logDirectory_.size() : 0);
  std::printf("%s%s not writable.\n", logDirectory_.c_str(), name.c_str());
  std::fflush(stdout);
}

// Takes the message over: it ends up in the queue or, reset, back in the free pool, so the caller
// must not use it afterwards. The exception instance is the exception and stays as it is. A mode
// of 0 selects the manager's send mode.
void VtCErrorManager::send(VtCMessage* message, std::uint32_t mode) {
  if (!message || !freeMessages_ || !toBeSentMessages_) return;
  const std::uint32_t effective = mode ? mode : getSendMode();
  if ((effective & Console) && lock() == 0) {
    message->print(stdout);
    unlock();
  }
  if ((effective & LogFile) && lock() == 0) {
    if (openLogFile()) {
      message->print(logFile_);
      std::fflush(logFile_);
    } else {
      printNotWritable();
    }
    unlock();
  }
  if (message == &getExceptionInstance()) return;  // not from the pool
  if ((effective & Queue) && message->getMessageType() != VtCMessage::Exception) {
    // A result of 0 (full) or -1 (lock not obtained) falls through to the recycling below. Once
    // pushed, the message belongs to the queue and may be drained at once, so it is not touched
    // again.
    if (toBeSentMessages_->push(message) > 0) {
      if (messageManagerRunning_.load()) VtNRtosAbstraction::condSignal(&messageManagerEvent_);
      return;
    }
    // Not queued: it goes back to the pool rather than being lost to it.
  }
  message->reset();
  freeMessages_->push(message);
}

void VtCErrorManager::send(VtCErrorListPool& pool, std::uint32_t mode) {
  const std::uint32_t effective = mode ? mode : getSendMode();
  if ((effective & Console) && lock() == 0) {
    pool.print(stdout);
    std::fflush(stdout);
    unlock();
  }
  if ((effective & LogFile) && lock() == 0) {
    if (openLogFile()) {
      pool.print(logFile_);
      std::fflush(logFile_);
    } else {
      printNotWritable();
    }
    unlock();
  }
  if ((effective & Queue) && toBeSentErrorLists_) {
    unsigned long size = 0;
    // Serialized before toBeSentMutex_ is taken, which keeps that mutex from being held during the
    // work on the source pool.
    Block record(pool.serialize(size));
    {
      std::lock_guard<std::mutex> guard(toBeSentMutex_);
      toBeSentErrorLists_->switchErrorList();
      // The reference to the block's first byte selects the raw-block overload, which appends the
      // serialized entries.
      if (record) *toBeSentErrorLists_ += *record;
    }
    if (messageManagerRunning_.load()) VtNRtosAbstraction::condSignal(&messageManagerEvent_);
  }
  // The pool is emptied whichever channels were selected, so the same entries are not reported
  // twice.
  pool.reset();
}

void VtCErrorManager::sendErrorList(VtCErrorListPool& pool, std::uint32_t mode) {
  VtCSafeErrorListPool& generic = getGenericErrorList();
  const bool isGeneric = &pool == &generic;
  // Holds the generic list's lock over both the count check and the send, so other threads cannot
  // add entries between printing and reset. The mutex is recursive, so the list's own locking
  // inside send still succeeds.
  if (isGeneric && generic.lock() != 0) return;
  if (pool.getNumberOfUsedEntries() > 0) send(pool, mode);
  if (isGeneric) generic.unlock();
}

void VtCErrorManager::setMessageManagerCallback(void (*callback)()) { messageManagerCallback_.store(callback); }
void VtCErrorManager::setMessageManagerThreadState(bool running) { messageManagerRunning_.store(running); }
// Returns the address of the handle variable, the form in which the operating-system layer expects
// mutexes and conditions.
void** VtCErrorManager::getMessageManagerMutex() { return &messageManagerMutex_; }
void** VtCErrorManager::getMessageManagerCond() { return &messageManagerEvent_; }

std::uint32_t VtCErrorManager::getNumberOfMessages() const {
  return toBeSentMessages_ ? static_cast<std::uint32_t>(toBeSentMessages_->getCount()) : 0;
}

std::uint32_t VtCErrorManager::getNumberOfErrorListEntries() const {
  if (!toBeSentErrorLists_) return 0;
  std::lock_guard<std::mutex> guard(toBeSentMutex_);
  return toBeSentErrorLists_->getNumberOfUsedEntries();
}

void VtCErrorManager::getToBeSentMessages(VtCErrorListPool& target) {
  if (!toBeSentMessages_ || !freeMessages_) return;
  const std::uint32_t node = getMyNodeId();
  // The count is read without the stack's lock, so another thread may empty the queue before the
  // pop; a pop result of 0 below covers that.
  for (unsigned i = 0; i < kDrainLimit && toBeSentMessages_->getCount() > 0; ++i) {
    VtCErrorList carrier(20, 4, 300, node);
    VtCMessage* m = nullptr;
    const long popped = toBeSentMessages_->pop(m);
    if (popped < 0) {
      std::printf("ERROR: popElement returned -1\n");
      return;
    }
    if (popped == 0 || !m) return;
    // Origin node 0 counts as unset and is replaced by this node's id; an id already present is
    // kept.
    if (m->getOriginNode() == 0) m->setOriginNode(node);
    carrier.addMessage(*m);
    carrier.setOriginNodeId(node);
    unsigned long size = 0;
    Block record(carrier.serialize(size));
    if (record) target += *record;
    // Reset only after the carrier has been serialized and appended, then returned for reuse by
    // later reports.
    m->reset();
    freeMessages_->push(m);
  }
}

void VtCErrorManager::getToBeSentErrorLists(VtCErrorListPool& target) {
  if (!toBeSentErrorLists_) return;
  Block record;
  {
    // Serializing and resetting under one guard keeps an entry queued in between from being erased
    // unread. Appending to the target happens after the mutex is released.
    std::lock_guard<std::mutex> guard(toBeSentMutex_);
    unsigned long size = 0;
    record.reset(toBeSentErrorLists_->serialize(size));
    toBeSentErrorLists_->reset();
  }
  if (record) target += *record;
}

void VtCErrorManager::getToBeSentErrorLists(VtCErrorListPool** target) {
  // Lends the pointer only; the manager keeps ownership, so the caller must not delete it.
  if (target) *target = toBeSentErrorLists_.get();
}
