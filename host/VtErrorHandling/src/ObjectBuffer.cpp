// Big-endian byte buffer with a self-describing size prefix.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "VtErrorHandling/VtCObjectBuffer.h"

namespace {

// Keeps a growing block of bytes whose first four hold its occupied size, prefix included, in
// big-endian order. Writes go in at writePos_ and reads run from readPos_ up to writePos_, both
// converting numbers by element size. A default buffer starts empty, while one built from a raw
// block starts full and ready to read. Positions inside count from the block's start; the public
// offsets leave out the prefix. Without storage, after a refused block, a failed allocation or
// getStartPointer, transfers return -1.
constexpr std::uint32_t kPrefix = 4;
constexpr std::uint32_t kInitialCapacity = 4096;
constexpr long kMinGrowth = 512;

std::uint32_t loadBe32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void storeBe32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

bool validElementSize(long e) { return e == 1 || e == 2 || e == 4 || e == 8; }

// Copies `size` bytes as units of `element` bytes, reversing each unit on a little-endian host.
// The conversion is its own inverse, so reading and writing share it.
void convertCopy(unsigned char* dst, const unsigned char* src, std::size_t size, long element) {
  if (element == 1 || std::endian::native == std::endian::big) {
    std::memcpy(dst, src, size);
    return;
  }
  const std::size_t unit = static_cast<std::size_t>(element);
  for (std::size_t off = 0; off + unit <= size; off += unit) {
    // With a unit of 4, the little-endian bytes 78 56 34 12 become 12 34 56 78. Source and
    // destination must not overlap.
    for (std::size_t b = 0; b < unit; ++b) dst[off + b] = src[off + unit - 1 - b];
  }
}

}  // namespace

// The storage comes from malloc, calloc or realloc, so delete[] would be the wrong release.
void VtCObjectBuffer::FreeDeleter::operator()(unsigned char* p) const { std::free(p); }

VtCObjectBuffer::VtCObjectBuffer() { initBuffer(-1); }

VtCObjectBuffer::VtCObjectBuffer(const unsigned char& rawBlock) {
  const unsigned char* raw = &rawBlock;
  std::uint32_t n = loadBe32(raw);
  if (n < kPrefix || n > MaxRawBlockSize) return;  // no storage: every transfer fails
  copyRaw(raw, n);
}

VtCObjectBuffer::VtCObjectBuffer(const unsigned char* rawBlock, std::size_t length) {
  if (!rawBlock || length < kPrefix) return;
  std::uint32_t n = loadBe32(rawBlock);
  if (n < kPrefix || n > length || n > MaxRawBlockSize) return;
  copyRaw(rawBlock, n);
}

// Copies the full capacity, so both positions stay valid in the copy. If malloc fails, the copy
// has no storage.
VtCObjectBuffer::VtCObjectBuffer(const VtCObjectBuffer& other)
    : capacity_(0), occupied_(other.occupied_), readPos_(0), writePos_(0) {
  if (other.data_) {
    data_.reset(static_cast<unsigned char*>(std::malloc(other.capacity_)));
    if (data_) {
      std::memcpy(data_.get(), other.data_.get(), other.capacity_);
      capacity_ = other.capacity_;
      readPos_ = other.readPos_;
      writePos_ = other.writePos_;
    }
  }
}

VtCObjectBuffer& VtCObjectBuffer::operator=(const VtCObjectBuffer& other) {
  if (this != &other) {
    // The copy is made before the old storage goes. If its allocation fails, this buffer ends up
    // without storage too.
    VtCObjectBuffer copy(other);
    data_ = std::move(copy.data_);
    capacity_ = copy.capacity_;
    occupied_ = copy.occupied_;
    readPos_ = copy.readPos_;
    writePos_ = copy.writePos_;
  }
  return *this;
}

VtCObjectBuffer::~VtCObjectBuffer() = default;

void VtCObjectBuffer::copyRaw(const unsigned char* raw, std::uint32_t n) {
  if (initBuffer(static_cast<long>(n)) != 0) return;
  std::memcpy(data_.get(), raw, n);
  storePrefix();
}

// A size of -1 asks for an empty buffer of the initial capacity. Another size marks the whole
// block as occupied with the write position at its end, as copyRaw needs; it must be at least 4,
// because the prefix is stored at once.
long VtCObjectBuffer::initBuffer(long size) {
  const std::uint32_t cap = size == -1 ? kInitialCapacity : static_cast<std::uint32_t>(size);
  // Zeroed storage: bytes skipped by a forward write offset must never carry old heap data.
  data_.reset(static_cast<unsigned char*>(std::calloc(cap, 1)));
  if (!data_) {
    capacity_ = 0;
    readPos_ = writePos_ = 0;
    return -1;
  }
  capacity_ = cap;
  occupied_ = size == -1 ? kPrefix : cap;
  readPos_ = kPrefix;
  writePos_ = size == -1 ? kPrefix : cap;
  storePrefix();
  return 0;
}

long VtCObjectBuffer::allocateBuffer(long need) {
  if (!data_ || need < 0) return -1;
  // Grows by the whole need, whatever is still free: from 4096, a need of 100 gives 4608 and one
  // of 1000 gives 5096.
  const long growth = std::max(need, kMinGrowth);
  // Subtracting from the maximum avoids the wrap that adding to capacity_ could cause.
  if (static_cast<unsigned long>(growth) > std::numeric_limits<std::uint32_t>::max() - capacity_) return -1;
  const std::uint32_t newCap = capacity_ + static_cast<std::uint32_t>(growth);
  auto* grown = static_cast<unsigned char*>(std::realloc(data_.get(), newCap));
  if (!grown) return -1;  // the old storage stays valid
  (void)data_.release();
  // realloc has already disposed of the old block, so the pointer is released first; reset alone
  // would free it a second time.
  data_.reset(grown);
  std::memset(grown + capacity_, 0, newCap - capacity_);
  capacity_ = newCap;
  return growth;
}

void VtCObjectBuffer::freeBuffer() {
  data_.reset();
  capacity_ = 0;
  readPos_ = writePos_ = 0;
}

void VtCObjectBuffer::storePrefix() { storeBe32(data_.get(), occupied_); }

// Returns the bytes written or -1. An element size of -1 treats the source as one unit, so size
// must then be 1, 2, 4 or 8.
long VtCObjectBuffer::writeBuffer(const void* source, unsigned int size, long elementSize) {
  if (!data_ || (!source && size != 0)) return -1;
  if (elementSize == -1) elementSize = static_cast<long>(size);
  else if (static_cast<long>(size) < elementSize) return -1;
  // 12 bytes in units of 4 pass, 10 do not.
  if (!validElementSize(elementSize) || size % static_cast<unsigned long>(elementSize) != 0) return -1;
  if (capacity_ - writePos_ < size && allocateBuffer(static_cast<long>(size)) < 0) return -1;
  convertCopy(data_.get() + writePos_, static_cast<const unsigned char*>(source), size, elementSize);
  writePos_ += size;
  // After setWriteOffset has moved back, a write may end inside older data; the occupied size must
  // not shrink then.
  occupied_ = std::max(occupied_, writePos_);
  storePrefix();
  return static_cast<long>(size);
}

// Transfers the full size or nothing: on -1 the destination and the position are unchanged.
long VtCObjectBuffer::readBuffer(void* destination, unsigned int size, long elementSize) {
  if (!data_ || readPos_ < kPrefix || readPos_ > writePos_) return -1;
  // Compare lengths, not pointers: a huge size must not wrap the check.
  if (size > writePos_ - readPos_) return -1;
  if (elementSize == -1) elementSize = static_cast<long>(size);
  if (!validElementSize(elementSize) || size % static_cast<unsigned long>(elementSize) != 0) return -1;
  if (!destination) return -1;
  convertCopy(static_cast<unsigned char*>(destination), data_.get() + readPos_, size, elementSize);
  readPos_ += size;
  return 0;
}

// The caller now owns the block and must free() it; this buffer is left without storage.
unsigned char* VtCObjectBuffer::getStartPointer() {
  unsigned char* p = data_.release();
  capacity_ = 0;
  readPos_ = writePos_ = 0;
  return p;
}

long VtCObjectBuffer::setReadOffset(unsigned long offset) {
  // The limit is the capacity, not the written data. A position past writePos_ is accepted here
  // and refused by the next readBuffer.
  if (!data_ || offset > capacity_ - kPrefix) return -1;
  readPos_ = static_cast<std::uint32_t>(offset + kPrefix);
  return 0;
}

// Moving back also hides the later bytes from readBuffer. Moving forward leaves the occupied size
// as it is until the next write.
long VtCObjectBuffer::setWriteOffset(unsigned long offset) {
  if (!data_ || offset > capacity_ - kPrefix) return -1;
  writePos_ = static_cast<std::uint32_t>(offset + kPrefix);
  return 0;
}

unsigned long VtCObjectBuffer::getReadOffset() const { return data_ ? readPos_ - kPrefix : 0; }
unsigned long VtCObjectBuffer::getWriteOffset() const { return data_ ? writePos_ - kPrefix : 0; }
unsigned long VtCObjectBuffer::getFreeSize() const { return data_ ? capacity_ - writePos_ : 0; }
// Counts the prefix, so an empty default buffer gives 4 while its write offset is 0.
unsigned long VtCObjectBuffer::getOccupiedSize() const { return occupied_; }
unsigned long VtCObjectBuffer::getSize() const { return capacity_; }

unsigned long VtCObjectBuffer::getReadableSize() const {
  // The comparison keeps the unsigned difference from wrapping when the read position lies past
  // the write position.
  return data_ && writePos_ > readPos_ ? writePos_ - readPos_ : 0;
}
