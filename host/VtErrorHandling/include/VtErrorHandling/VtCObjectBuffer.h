// Growable byte buffer for serialized records. Multi-byte values are stored big-endian; the
// first four bytes of the storage always hold the occupied size (prefix included), so the
// storage is a self-describing raw block that another process can turn into a buffer again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "VtErrorHandlingApi.h"

class VTERR_API VtCObjectBuffer {
 public:
  // Largest raw block a buffer accepts from outside (prefix included).
  static constexpr std::uint32_t MaxRawBlockSize = 64u << 20;

  VtCObjectBuffer();
  // Copies a raw block of this library. The first word says how long it is; the word is
  // checked for sanity only, so use the form with the length for bytes from elsewhere.
  explicit VtCObjectBuffer(const unsigned char& rawBlock);
  // Copies a raw block of which `length` bytes are readable; refused (no storage) when the
  // first word is below 4 or above `length`.
  VtCObjectBuffer(const unsigned char* rawBlock, std::size_t length);
  VtCObjectBuffer(const VtCObjectBuffer& other);
  VtCObjectBuffer& operator=(const VtCObjectBuffer& other);
  virtual ~VtCObjectBuffer();

  void freeBuffer();
  // Appends size bytes with element size 1, 2, 4, 8 or -1 (the whole transfer one element).
  long writeBuffer(const void* source, unsigned int size, long elementSize);
  // Reads size bytes from the read position; never past the written bytes.
  long readBuffer(void* destination, unsigned int size, long elementSize);
  // Hands the storage to the caller (release it with free); the buffer has none afterwards.
  unsigned char* getStartPointer();

  long setReadOffset(unsigned long offset);
  unsigned long getReadOffset() const;
  long setWriteOffset(unsigned long offset);
  unsigned long getWriteOffset() const;
  unsigned long getFreeSize() const;
  unsigned long getOccupiedSize() const;
  unsigned long getSize() const;

  // Bytes between the read and the write position.
  unsigned long getReadableSize() const;
  bool hasStorage() const { return data_ != nullptr; }

 private:
  struct FreeDeleter {
    void operator()(unsigned char* p) const;
  };
  using Storage = std::unique_ptr<unsigned char, FreeDeleter>;

  long initBuffer(long size);
  long allocateBuffer(long need);
  void storePrefix();
  void copyRaw(const unsigned char* rawBlock, std::uint32_t n);

  Storage data_;
  std::uint32_t capacity_ = 0;
  std::uint32_t occupied_ = 4;
  // Positions as offsets from the storage start; they follow the storage when it moves.
  std::uint32_t readPos_ = 0;
  std::uint32_t writePos_ = 0;
};
