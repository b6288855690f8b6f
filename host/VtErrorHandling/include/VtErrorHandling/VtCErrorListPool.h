// Error lists: what nearly every host library operation reports into. A pool holds a fixed
// number of lists of preconstructed error records; one list is current and every operation
// acts on it. Pools serialize into the big-endian error-list record and merge from other
// pools or from such records.
//
// Note on counting: getErrorCount is the number of add calls since the last reset (write
// accesses), including errors that were not stored because the list was full or the error
// repeated the previous code. The stored errors are getNumberOfUsedEntries.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "VtCMessage.h"
#include "VtCObjectBuffer.h"
#include "VtErrorHandlingApi.h"
#include "VtPStack.h"

namespace VtNErrorManager {
// Non-zero: operator new with a pool reports a memory failure instead of allocating.
VTERR_API extern volatile std::uint32_t DebugSimulateMemoryOverflow;
}  // namespace VtNErrorManager

// One list: a fixed array of error records filled in order.
class VTERR_API VtCErrorList {
 public:
  VtCErrorList(std::uint32_t capacity, std::uint32_t maxParameters, std::uint32_t poolSize, std::uint32_t originNode);
  VtCErrorList(const VtCErrorList&) = delete;
  VtCErrorList& operator=(const VtCErrorList&) = delete;
  virtual ~VtCErrorList();

  // The add steps; each returns the write-access count. `arguments` may be null.
  std::uint32_t addError(std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                         va_list* arguments);
  std::uint32_t addErrorDirect(const char* conversionList, std::uint32_t mainModule, std::uint32_t subModule,
                               const char* displayTemplate, std::uint32_t code, std::uint32_t line,
                               const char* function, va_list* arguments);
  std::uint32_t addMessage(const VtCMessage& message);
  void reset();
  // Appends the other list's used entries while there is room; returns the write accesses.
  std::uint32_t merge(const VtCErrorList& source);
  // The list record as a raw block (caller frees it), or null; size grows by its length.
  unsigned char* serialize(unsigned long& size);
  // Reads a list record: entries stored, or -1.
  long deSerialize(const unsigned char& rawBlock);
  long deSerialize(const unsigned char* rawBlock, std::size_t length);
  void print(FILE* stream) const;

  std::uint32_t getWriteAccesses() const { return writeAccesses_; }
  std::uint32_t getCapacity() const { return capacity_; }
  std::uint32_t getUsedEntries() const { return usedEntries_; }
  // Entry n counted from 1; null beyond the used entries.
  const VtCError* getEntry(std::uint32_t n) const;
  std::uint32_t getApplicationId() const { return applicationId_; }
  void setApplicationId(std::uint32_t id) { applicationId_ = id; }
  std::uint32_t getOriginNodeId() const { return originNodeId_; }
  void setOriginNodeId(std::uint32_t node) { originNodeId_ = node; }
  bool hasEntries() const { return entries_ != nullptr; }
  // Releases what the last serialization left behind.
  void freeSerializedBuffer();

 private:
  class RecordSink;
  bool admits(std::uint32_t code);
  VtCError& next() { return *entries_[usedEntries_]; }
  void stamp(VtCError& entry, std::uint32_t code);

  std::uint32_t writeAccesses_ = 0;
  std::uint32_t capacity_;
  std::uint32_t usedEntries_ = 0;
  std::unique_ptr<std::unique_ptr<VtCError>[]> entries_;
  std::uint32_t applicationId_ = 0;
  std::uint32_t originNodeId_;
  std::unique_ptr<VtCObjectBuffer> serializationBuffer_;
};

class VtCErrorManager;

class VTERR_API VtCErrorListPool {
 public:
  // Writes 0x105C01 (allocation) or 0x105803 (a list not stored) to *error on failure only.
  VtCErrorListPool(std::uint32_t numberOfLists, std::uint32_t entriesPerList, std::uint32_t maxParameters,
                   std::uint32_t poolSize, std::uint32_t nodeId, std::uint32_t* error = nullptr);
  VtCErrorListPool(const VtCErrorListPool&) = delete;
  VtCErrorListPool& operator=(const VtCErrorListPool&) = delete;

  virtual const VtCError* getLastError() const;
  virtual const VtCError* getError(std::uint32_t n) const;
  virtual std::uint32_t getErrorCount() const;
  virtual std::uint32_t getNumberOfEntries() const;
  virtual std::uint32_t getNumberOfUsedEntries() const;
  virtual std::uint32_t getApplicationId() const;
  virtual void setApplicationId(std::uint32_t id);
  // Direct add: the format is the conversion list, the text the display template (empty:
  // the code's registered text), module numbers as given when both are non-zero.
  virtual void setError(std::uint32_t mainModule, std::uint32_t subModule, const char* text, std::uint32_t code,
                        std::uint32_t line, const char* function, const char* format, ...);
  // Converting add: the format is split into conversion list and display template.
  virtual void setError(std::uint32_t code, std::uint32_t line, const char* function, const char* format, ...);
  // The code's registered text, no parameters.
  virtual void setError(std::uint32_t code, std::uint32_t line, const char* function);
  virtual void setError(const char* format, ...);
  virtual void reset();
  virtual unsigned char* serialize(unsigned long& size);
  virtual long deSerialize(const unsigned char& rawBlock);
  virtual VtCErrorListPool& operator+=(const VtCErrorListPool& other);
  virtual VtCErrorListPool& operator+=(const unsigned char& rawBlock);
  virtual std::uint32_t getErrorCountLock() const;
  virtual std::uint32_t getErrorCountUnlock() const;
  virtual ~VtCErrorListPool();

  // Forms taking an argument list, for reporters that forward their own variadic arguments.
  virtual void setErrorV(std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                         va_list arguments);
  // Reads a record of which `length` bytes are readable: entries stored, or -1.
  virtual long deSerialize(const unsigned char* rawBlock, std::size_t length);

  void setNodeId(std::uint32_t nodeId);
  std::uint32_t getNodeId();
  void freeSerializedBuffer();
  std::uint32_t getNumberOfLists() const { return numberOfLists_; }

 protected:
  virtual long lock() const;
  virtual long unlock() const;
  virtual void print(FILE* stream) const;
  virtual void switchErrorList();

  void setErrorInt(const char* format, va_list arguments);
  void setErrorInt(std::uint32_t code, std::uint32_t line, const char* function, const char* format, va_list* arguments,
                   std::uint32_t mainModule, std::uint32_t subModule, const char* text);
  VtCErrorListPool* getLinkedErrorListPool() const { return linkedPool_; }
  void setLinkedErrorListPool(VtCErrorListPool* pool) { linkedPool_ = pool; }
  VtCErrorList* current() const { return currentList_; }

  // Plain add steps without the pool's lock, for subclasses that take it themselves.
  void convertingAdd(std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                     va_list* arguments);
  std::uint32_t errorCount_ = 0;

 private:
  friend class VtCErrorManager;
  std::uint32_t numberOfLists_;
  std::uint32_t nodeId_;
  std::vector<std::unique_ptr<VtCErrorList>> lists_;  // owns every list
  std::unique_ptr<VtPStack<VtCErrorList*>> spareLists_;
  std::unique_ptr<VtPStack<VtCErrorList*>> retiredLists_;
  VtCErrorList* currentList_ = nullptr;
  VtCErrorListPool* linkedPool_ = nullptr;
};

// Allocation that reports into a pool instead of throwing.
VTERR_API void* operator new(std::size_t size, VtCErrorListPool& pool) noexcept;
VTERR_API void* operator new[](std::size_t size, VtCErrorListPool& pool) noexcept;
VTERR_API void operator delete(void* block, VtCErrorListPool& pool) noexcept;
VTERR_API void operator delete[](void* block, VtCErrorListPool& pool) noexcept;
