// The locked error list pool.
#include "VtErrorHandling/VtCSafeErrorListPool.h"

#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace {
constexpr std::uint32_t kMutexInitFailed = 0x102C02;

// Holds the pool's lock for one operation.
class Locked {
 public:
  // held_ is false when the wait timed out or there is no mutex. The operations below test it and
  // do nothing in that case rather than work on the lists unlocked.
  explicit Locked(const VtCSafeErrorListPool& pool) : pool_(pool), held_(pool.lock() == 0) {}
  ~Locked() {
    // Only a lock that was obtained is given back; an unlock without one could release a level
    // that an outer call of the same thread still holds.
    if (held_) pool_.unlock();
  }
  explicit operator bool() const { return held_; }

 private:
  const VtCSafeErrorListPool& pool_;
  bool held_;
};
}  // namespace

// The base gets a null error pointer, so only a mutex failure is written here. On success *error
// stays untouched, and the caller must preset it to tell the cases apart.
VtCSafeErrorListPool::VtCSafeErrorListPool(std::uint32_t numberOfLists, std::uint32_t entriesPerList,
                                           std::uint32_t maxParameters, std::uint32_t poolSize, std::uint32_t nodeId,
                                           std::uint32_t* error)
    : VtCErrorListPool(numberOfLists, entriesPerList, maxParameters, poolSize, nodeId, nullptr) {
  if (initMutex() != 0 && error) *error = kMutexInitFailed;
}

// This body runs before the base destructor, which therefore works without a mutex; no other
// thread may still use the pool.
VtCSafeErrorListPool::~VtCSafeErrorListPool() { destroyMutex(); }

int VtCSafeErrorListPool::initMutex() { return VtNRtosAbstraction::initMutex(&mutex_, nullptr) == 0 ? 0 : -1; }
int VtCSafeErrorListPool::destroyMutex() { return mutex_ && VtNRtosAbstraction::deleteMutex(&mutex_) == 0 ? 0 : -1; }

// The timeout is read on each call, so a change applies from the next lock on. The mutex is
// recursive: a thread that holds it may call the other methods.
long VtCSafeErrorListPool::lock() const {
  return mutex_ && VtNRtosAbstraction::lockMutex(&mutex_, VtNErrorManager::getLockTimeout()) == 0 ? 0 : -1;
}
long VtCSafeErrorListPool::unlock() const { return mutex_ && VtNRtosAbstraction::unlockMutex(&mutex_) == 0 ? 0 : -1; }

// The lock covers the lookup only; the entry is read after its release. Null can also mean that
// the lock was not obtained.
const VtCError* VtCSafeErrorListPool::getLastError() const {
  Locked l(*this);
  return l ? VtCErrorListPool::getLastError() : nullptr;
}

const VtCError* VtCSafeErrorListPool::getError(std::uint32_t n) const {
  Locked l(*this);
  return l ? VtCErrorListPool::getError(n) : nullptr;
}

void VtCSafeErrorListPool::setApplicationId(std::uint32_t id) {
  if (Locked l{*this}) VtCErrorListPool::setApplicationId(id);
}

void VtCSafeErrorListPool::setError(std::uint32_t mainModule, std::uint32_t subModule, const char* text,
                                    std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                                    ...) {
  Locked l(*this);
  if (!l) return;
  va_list args;
  va_start(args, format);
  setErrorInt(code, line, function, format, &args, mainModule, subModule, text);
  va_end(args);
}

// No lock here, because setErrorV takes it.
void VtCSafeErrorListPool::setError(std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                                    ...) {
  va_list args;
  va_start(args, format);
  setErrorV(code, line, function, format, args);
  va_end(args);
}

void VtCSafeErrorListPool::setErrorV(std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                                     va_list arguments) {
  Locked l(*this);
  if (!l) return;
  va_list copy;
  // As a parameter a va_list may have decayed to a pointer, so its address need not be a va_list*.
  // The copy has the right type and leaves the caller's list unread.
  va_copy(copy, arguments);
  setErrorInt(code, line, function, format, &copy, 0, 0, nullptr);
  va_end(copy);
}

void VtCSafeErrorListPool::setError(std::uint32_t code, std::uint32_t line, const char* function) {
  // The guard declared in the condition lives to the end of the if statement, so the base call
  // runs under the lock.
  if (Locked l{*this}) VtCErrorListPool::setError(code, line, function);
}

void VtCSafeErrorListPool::setError(const char* format, ...) {
  Locked l(*this);
  if (!l) return;
  va_list args;
  va_start(args, format);
  setErrorInt(0, 0, "", format, &args, 0, 0, nullptr);
  va_end(args);
}

void VtCSafeErrorListPool::reset() {
  if (Locked l{*this}) VtCErrorListPool::reset();
}

// If the lock fails, the result is null and size is not written.
unsigned char* VtCSafeErrorListPool::serialize(unsigned long& size) {
  Locked l(*this);
  return l ? VtCErrorListPool::serialize(size) : nullptr;
}

// This method locks only this pool, not the other one.
VtCErrorListPool& VtCSafeErrorListPool::operator+=(const VtCErrorListPool& other) {
  if (Locked l{*this}) VtCErrorListPool::operator+=(other);
  return *this;
}

VtCErrorListPool& VtCSafeErrorListPool::operator+=(const unsigned char& rawBlock) {
  if (Locked l{*this}) VtCErrorListPool::operator+=(rawBlock);
  return *this;
}

// On success the lock stays held, so the caller can walk the entries undisturbed and must finish
// with getErrorCountUnlock(). A result of 0 means an empty list or a failed lock.
std::uint32_t VtCSafeErrorListPool::getErrorCountLock() const { return lock() == 0 ? errorCount_ : 0; }

std::uint32_t VtCSafeErrorListPool::getErrorCountUnlock() const {
  // Read before unlocking, so the count belongs to the locked period.
  const std::uint32_t count = errorCount_;
  unlock();
  return count;
}

void VtCSafeErrorListPool::print(FILE* stream) const {
  if (Locked l{*this}) VtCErrorListPool::print(stream);
}

void VtCSafeErrorListPool::switchErrorList() {
  if (Locked l{*this}) VtCErrorListPool::switchErrorList();
}
