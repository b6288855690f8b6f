// Wire form of an error list (class 0x102000): a header, the used entries as message records,
// and a fixed trailer. The list class supplies its entries and takes the ones read back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VtErrorHandling/VtCMessage.h"
#include "VtErrorHandling/VtCObjectBuffer.h"
#include "VtErrorHandling/VtErrorHandlingApi.h"

namespace vterr::detail {

inline constexpr std::uint32_t ListClassId = 0x102000;
inline constexpr std::uint32_t ListVersion = 1;
inline constexpr std::uint32_t ListHeaderSize = 20;
inline constexpr std::uint32_t ListTrailer[3] = {0xAAAABBBB, 0xCCCCDDDD, 0xEEEEFFFF};

// Appends a list record with `count` entries to `buffer` (normally a fresh one). A null entry
// is reported (0x102000 + 0, naming the list) and fails the write. recordLength receives the
// record's length (without the buffer's prefix).
VTERR_API bool writeErrorListRecord(VtCObjectBuffer& buffer, std::uint32_t originNode, std::uint32_t applicationId,
                                    VtCMessage* const* entries, std::uint32_t count, const void* listAddress,
                                    unsigned long& recordLength);

// Receives what a list record holds.
class VTERR_API ErrorListRecordSink {
 public:
  virtual ~ErrorListRecordSink();
  virtual void setOrigin(std::uint32_t originNode, std::uint32_t applicationId) = 0;
  // One entry's raw message block; true when it was stored (false when the list is full or
  // the entry could not be read).
  virtual bool storeEntry(const unsigned char* rawBlock, std::size_t length) = 0;
  // Called once for every entry record met, stored or not.
  virtual void countWriteAccess() = 0;
};

// Reads a list record from a raw block of which `length` bytes are readable. Returns the
// number of entries stored, or -1 at the first inconsistency (reported as 0x102000 + 1..6, or
// as an invalid value for lengths no record can have).
VTERR_API long readErrorListRecord(const unsigned char* rawBlock, std::size_t length, ErrorListRecordSink& sink);
// The same for a block of this library whose first word is trusted for its length.
VTERR_API long readErrorListRecord(const unsigned char& rawBlock, ErrorListRecordSink& sink);

}  // namespace vterr::detail
