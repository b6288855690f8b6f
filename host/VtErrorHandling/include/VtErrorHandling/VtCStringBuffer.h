// Fixed character pool holding all strings of one record, one behind the other, so that
// filling a record never allocates.
#pragma once

#include <cstdint>
#include <memory>

#include "VtErrorHandlingApi.h"

class VTERR_API VtCStringBuffer {
 public:
  // Null when the slots or the pool cannot be allocated. Slot count at least 1, pool size at
  // least the slot count.
  static std::unique_ptr<VtCStringBuffer> create(unsigned long slotCount, unsigned long poolSize);
  virtual ~VtCStringBuffer();

  // Slot k's string, "" when empty or k is outside the slots.
  const char* get(unsigned long k) const;
  // Copies source into slot k; a string already there is removed first and the pool closed up,
  // so the new one goes behind all others. Cut at the pool's end; nothing when source is null.
  void set(unsigned long k, const char* source);
  bool isEmpty(unsigned long k) const;
  // Empties every slot; the whole pool becomes free.
  void clear();

  std::uint32_t slotCount() const { return slotCount_; }
  std::uint32_t poolSize() const { return poolSize_; }
  // Bytes of the pool in use, terminators included.
  std::uint32_t usedBytes() const { return nextFree_; }
  const char* pool() const { return pool_.get(); }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  VtCStringBuffer(std::uint32_t slotCount, std::uint32_t poolSize, std::unique_ptr<std::uint32_t[]> slots,
                  std::unique_ptr<char[]> pool);
  void remove(std::uint32_t k);

  std::uint32_t slotCount_;
  std::uint32_t poolSize_;
  std::unique_ptr<std::uint32_t[]> slots_;  // offsets into the pool, kEmpty when unset
  std::unique_ptr<char[]> pool_;
  std::uint32_t nextFree_ = 0;
};
