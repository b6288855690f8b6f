// The thread-safe error list pool: every operation that changes or reads entries runs under a
// recursive mutex of its own, waiting at most the library's lock timeout; a wait that times
// out makes the operation a no-op. The error manager's generic list is one.
#pragma once

#include "VtCErrorListPool.h"

class VTERR_API VtCSafeErrorListPool : public VtCErrorListPool {
 public:
  // Writes 0x102C02 to *error when the mutex cannot be created; the base's failures are not
  // reported here.
  VtCSafeErrorListPool(std::uint32_t numberOfLists, std::uint32_t entriesPerList, std::uint32_t maxParameters,
                       std::uint32_t poolSize, std::uint32_t nodeId, std::uint32_t* error = nullptr);

  const VtCError* getLastError() const override;
  const VtCError* getError(std::uint32_t n) const override;
  void setApplicationId(std::uint32_t id) override;
  void setError(std::uint32_t mainModule, std::uint32_t subModule, const char* text, std::uint32_t code,
                std::uint32_t line, const char* function, const char* format, ...) override;
  // Unlike the plain pool, the format is stored as it is as the conversion list (no display
  // template): a direct add.
  void setError(std::uint32_t code, std::uint32_t line, const char* function, const char* format, ...) override;
  void setError(std::uint32_t code, std::uint32_t line, const char* function) override;
  void setError(const char* format, ...) override;
  void setErrorV(std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                 va_list arguments) override;
  void reset() override;
  unsigned char* serialize(unsigned long& size) override;
  VtCErrorListPool& operator+=(const VtCErrorListPool& other) override;
  VtCErrorListPool& operator+=(const unsigned char& rawBlock) override;
  // Takes the lock and keeps it: pair with getErrorCountUnlock. 0 (nothing held) on time-out.
  std::uint32_t getErrorCountLock() const override;
  std::uint32_t getErrorCountUnlock() const override;
  ~VtCSafeErrorListPool() override;

  long lock() const override;
  long unlock() const override;
  void print(FILE* stream) const override;
  void switchErrorList() override;

 private:
  int initMutex();
  int destroyMutex();
  mutable void* mutex_ = nullptr;
};
