// One gapless character pool shared by all string slots of a record.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "VtErrorHandling/VtCStringBuffer.h"

// Returns null when a size does not fit or memory runs out. At least one slot is made, and the
// pool gets at least one byte per slot: 10 slots with size 4 give a pool of 10. A nonzero pool
// size also keeps poolSize_ - 1 in set() from wrapping.
std::unique_ptr<VtCStringBuffer> VtCStringBuffer::create(unsigned long slotCount, unsigned long poolSize) {
  constexpr unsigned long kMax = std::numeric_limits<std::uint32_t>::max() - 1;
  if (slotCount > kMax || poolSize > kMax) return nullptr;
  const auto slots32 = static_cast<std::uint32_t>(std::max(slotCount, 1ul));
  const auto pool32 = static_cast<std::uint32_t>(std::max<unsigned long>(poolSize, slots32));
  std::unique_ptr<std::uint32_t[]> slots(new (std::nothrow) std::uint32_t[slots32]);
  std::unique_ptr<char[]> pool(new (std::nothrow) char[pool32]());
  if (!slots || !pool) return nullptr;
  std::fill_n(slots.get(), slots32, kEmpty);
  return std::unique_ptr<VtCStringBuffer>(new (std::nothrow)
                                              VtCStringBuffer(slots32, pool32, std::move(slots), std::move(pool)));
}

VtCStringBuffer::VtCStringBuffer(std::uint32_t slotCount, std::uint32_t poolSize,
                                 std::unique_ptr<std::uint32_t[]> slots, std::unique_ptr<char[]> pool)
    : slotCount_(slotCount), poolSize_(poolSize), slots_(std::move(slots)), pool_(std::move(pool)) {}

VtCStringBuffer::~VtCStringBuffer() = default;

// The result points into the pool, so a later set() or clear() can move or erase the text behind
// it.
const char* VtCStringBuffer::get(unsigned long k) const {
  if (k >= slotCount_ || slots_[k] == kEmpty) return "";
  return pool_.get() + slots_[k];
}

// A stored "" occupies one byte and counts as not empty, although get() returns "" in both cases.
bool VtCStringBuffer::isEmpty(unsigned long k) const { return k >= slotCount_ || slots_[k] == kEmpty; }

// The slot must be in use. With "ab" at 0, "cde" at 3 and "f" at 7, removing "cde" gives a gap of
// 4: "f" moves to 3, its slot follows, and nextFree_ drops from 9 to 5.
void VtCStringBuffer::remove(std::uint32_t k) {
  const std::uint32_t at = slots_[k];
  const std::uint32_t gap = static_cast<std::uint32_t>(std::strlen(pool_.get() + at)) + 1;
  // Close up the pool behind the removed string; the strings keep their order.
  std::memmove(pool_.get() + at, pool_.get() + at + gap, poolSize_ - at - gap);
  std::memset(pool_.get() + poolSize_ - gap, 0, gap);
  for (std::uint32_t i = 0; i < slotCount_; ++i)
    if (slots_[i] != kEmpty && slots_[i] > at) slots_[i] -= gap;
  nextFree_ -= gap;
  slots_[k] = kEmpty;
}

void VtCStringBuffer::set(unsigned long k, const char* source) {
  if (k >= slotCount_ || !source) return;
  const auto slot = static_cast<std::uint32_t>(k);
  // A source inside the pool would move when the pool closes up: copy it out first.
  std::string inside;
  if (source >= pool_.get() && source < pool_.get() + poolSize_) {
    inside = source;
    source = inside.c_str();
  }
  // Done before the room is measured, so the old text's space can be reused; if nothing fits, the
  // old value is gone all the same.
  if (slots_[slot] != kEmpty) remove(slot);
  const std::uint32_t last = poolSize_ - 1;  // always a terminator
  if (nextFree_ >= last) return;             // full: the slot reads as ""
  // Longer text is cut without notice. An empty pool of 8 has room for 7 characters, and the
  // terminator takes the last byte.
  const std::size_t room = last - nextFree_;
  const std::size_t n = strnlen(source, room);
  std::memcpy(pool_.get() + nextFree_, source, n);
  pool_[nextFree_ + n] = '\0';
  slots_[slot] = nextFree_;
  nextFree_ += static_cast<std::uint32_t>(n) + 1;
}

void VtCStringBuffer::clear() {
  std::fill_n(slots_.get(), slotCount_, kEmpty);
  std::memset(pool_.get(), 0, poolSize_);
  nextFree_ = 0;
}
