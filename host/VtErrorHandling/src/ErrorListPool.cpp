// The error list pool: a current list, spare lists for switching, and the pool operations.
#include <new>

#include "VtErrorHandling/VtCErrorListPool.h"

namespace {
// Directs errors to one current list out of a set created together, and moves to a spare list on
// request. The setError variants end in one of two list calls: convertingAdd for formats that
// still need converting, or the direct setErrorInt for ready conversion lists. Both store the
// list's write-access total in errorCount_, which therefore counts attempts rather than stored
// entries. lists_ owns the lists, while the stacks and currentList_ hold plain pointers into it.
// The operations test currentList_ first, so a pool without one does nothing or returns zero or
// null.
constexpr std::uint32_t kPoolAllocationFailed = 0x105C01;
constexpr std::uint32_t kListNotStored = 0x105803;
}  // namespace

VtCErrorListPool::VtCErrorListPool(std::uint32_t numberOfLists, std::uint32_t entriesPerList,
                                   std::uint32_t maxParameters, std::uint32_t poolSize, std::uint32_t nodeId,
                                   std::uint32_t* error)
    : numberOfLists_(numberOfLists == 0 ? 1 : numberOfLists), nodeId_(nodeId) {
  // The error pointer is optional, and it is written only on failure, so the caller must
  // initialize the variable.
  auto fail = [error](std::uint32_t code) {
    if (error) *error = code;
  };
  spareLists_.reset(new (std::nothrow) VtPStack<VtCErrorList*>(static_cast<long>(numberOfLists_)));
  retiredLists_.reset(new (std::nothrow) VtPStack<VtCErrorList*>(static_cast<long>(numberOfLists_)));
  if (!spareLists_ || !retiredLists_) {
    fail(kPoolAllocationFailed);
    return;
  }
  for (std::uint32_t i = 0; i < numberOfLists_; ++i) {
    std::unique_ptr<VtCErrorList> list(new (std::nothrow)
                                           VtCErrorList(entriesPerList, maxParameters, poolSize, nodeId_));
    if (!list) {
      fail(kPoolAllocationFailed);
      return;
    }
    // Taken before the move, because list is empty once lists_ owns the object.
    VtCErrorList* raw = list.get();
    lists_.push_back(std::move(list));
    // The last list becomes the current one and the others become spares: with three lists, 0 and
    // 1 are pushed and 2 is current.
    if (i + 1 < numberOfLists_) {
      if (spareLists_->push(raw) < 0) {
        fail(kListNotStored);
        return;
      }
    } else {
      currentList_ = raw;
    }
  }
}

VtCErrorListPool::~VtCErrorListPool() = default;

const VtCError* VtCErrorListPool::getLastError() const {
  // Entries count from 1, so the used count is also the number of the newest entry; an empty list
  // asks for 0 and gets null.
  return currentList_ ? currentList_->getEntry(currentList_->getUsedEntries()) : nullptr;
}

const VtCError* VtCErrorListPool::getError(std::uint32_t n) const {
  return currentList_ ? currentList_->getEntry(n) : nullptr;
}

std::uint32_t VtCErrorListPool::getErrorCount() const { return errorCount_; }
std::uint32_t VtCErrorListPool::getNumberOfEntries() const { return currentList_ ? currentList_->getCapacity() : 0; }
std::uint32_t VtCErrorListPool::getNumberOfUsedEntries() const {
  return currentList_ ? currentList_->getUsedEntries() : 0;
}
std::uint32_t VtCErrorListPool::getApplicationId() const { return currentList_ ? currentList_->getApplicationId() : 0; }
void VtCErrorListPool::setApplicationId(std::uint32_t id) {
  if (currentList_) currentList_->setApplicationId(id);
}

void VtCErrorListPool::convertingAdd(std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                                     va_list* arguments) {
  if (currentList_) errorCount_ = currentList_->addError(code, line, function, format, arguments);
}

void VtCErrorListPool::setErrorInt(const char* format, va_list arguments) {
  va_list copy;
  // Where va_list is an array type, the parameter is really a pointer and its address has the
  // wrong type. The local copy is a true va_list whose address can be passed on.
  va_copy(copy, arguments);
  // Code 0 is exempt from the repeat check, so several messages without a code can follow one
  // another.
  convertingAdd(0, 0, "", format, &copy);
  va_end(copy);
}

// Here format is already a conversion list such as "%s%u" and is stored unconverted; the display
// text comes from text.
void VtCErrorListPool::setErrorInt(std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                                   va_list* arguments, std::uint32_t mainModule, std::uint32_t subModule,
                                   const char* text) {
  if (currentList_)
    errorCount_ = currentList_->addErrorDirect(format, mainModule, subModule, text, code, line, function, arguments);
}

void VtCErrorListPool::setError(std::uint32_t mainModule, std::uint32_t subModule, const char* text, std::uint32_t code,
                                std::uint32_t line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  setErrorInt(code, line, function, format, &args, mainModule, subModule, text);
  va_end(args);
}

void VtCErrorListPool::setError(std::uint32_t code, std::uint32_t line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  setErrorV(code, line, function, format, args);
  va_end(args);
}

void VtCErrorListPool::setErrorV(std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                                 va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
  convertingAdd(code, line, function, format, &copy);
  va_end(copy);
}

void VtCErrorListPool::setError(std::uint32_t code, std::uint32_t line, const char* function) {
  // The empty text makes the list use the one registered for the code, and the two zeros make it
  // look up the module numbers.
  setErrorInt(code, line, function, "", nullptr, 0, 0, "");
}

void VtCErrorListPool::setError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  setErrorInt(format, args);
  va_end(args);
}

void VtCErrorListPool::reset() {
  if (currentList_ && currentList_->getUsedEntries() > 0) currentList_->reset();
  errorCount_ = 0;
}

unsigned char* VtCErrorListPool::serialize(unsigned long& size) {
  if (!currentList_) {
    size = 0;
    return nullptr;
  }
  return currentList_->serialize(size);
}

long VtCErrorListPool::deSerialize(const unsigned char& rawBlock) {
  if (!currentList_) return 0;
  const long stored = currentList_->deSerialize(rawBlock);
  // A negative result reports failure and must stay out of the sum: -1 cast to unsigned would
  // lower the count by one.
  if (stored >= 0) errorCount_ += static_cast<std::uint32_t>(stored);
  return stored;
}

long VtCErrorListPool::deSerialize(const unsigned char* rawBlock, std::size_t length) {
  if (!currentList_) return 0;
  const long stored = currentList_->deSerialize(rawBlock, length);
  if (stored >= 0) errorCount_ += static_cast<std::uint32_t>(stored);
  return stored;
}

VtCErrorListPool& VtCErrorListPool::operator+=(const VtCErrorListPool& other) {
  // Merging a pool into itself is excluded, since the list would grow while it is being read.
  if (currentList_ && other.currentList_ && &other != this) errorCount_ = currentList_->merge(*other.currentList_);
  return *this;
}

VtCErrorListPool& VtCErrorListPool::operator+=(const unsigned char& rawBlock) {
  if (currentList_) deSerialize(rawBlock);
  return *this;
}

std::uint32_t VtCErrorListPool::getErrorCountLock() const { return errorCount_; }
std::uint32_t VtCErrorListPool::getErrorCountUnlock() const { return errorCount_; }
// This class takes no lock itself: both calls just return 0, and the two count getters above read
// the plain member.
long VtCErrorListPool::lock() const { return 0; }
long VtCErrorListPool::unlock() const { return 0; }

void VtCErrorListPool::print(FILE* stream) const {
  if (currentList_) currentList_->print(stream);
}

// Moves to a spare list and keeps the old one's entries in retiredLists_. Once no spare is left,
// the current list is emptied in place: with three lists, two switches preserve entries and the
// third clears them.
void VtCErrorListPool::switchErrorList() {
  if (!currentList_) return;
  VtCErrorList* fresh = nullptr;
  if (spareLists_ && spareLists_->pop(fresh) > 0 && fresh) {
    retiredLists_->push(currentList_);
    currentList_ = fresh;
  } else {
    currentList_->reset();
  }
  errorCount_ = 0;
}

void VtCErrorListPool::setNodeId(std::uint32_t nodeId) {
  nodeId_ = nodeId;
  if (currentList_) currentList_->setOriginNodeId(nodeId);
}

std::uint32_t VtCErrorListPool::getNodeId() {
  if (!currentList_) return 0;
  // Reading a record can replace the list's origin node, so the pool's copy is refreshed from the
  // list here.
  nodeId_ = currentList_->getOriginNodeId();
  return nodeId_;
}

void VtCErrorListPool::freeSerializedBuffer() {
  // Only the current list's buffer is released, so call this before switching away from the list
  // that was serialized.
  if (currentList_) currentList_->freeSerializedBuffer();
}
