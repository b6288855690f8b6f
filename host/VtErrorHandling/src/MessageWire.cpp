// Big-endian wire form of one message record (class 0x101000) and its reader.
#include <bit>
#include <cstring>
#include <string>

#include "ErrorServices.h"
#include "VtErrorHandling/VtCMessage.h"
#include "VtErrorHandling/VtErrorCodes.h"

namespace {

// Turns one message into a big-endian record and back, with VtCObjectBuffer doing the byte order
// and the bounds checks. serialize works out the record length first, because it stands ahead of
// the data, then writes the fields in a fixed order that readRecord repeats. The deSerialize
// overloads all end in readRecord; those taking a raw block first check its size prefix and copy
// it into a buffer of their own. A failed read ends with -1, while a differing version, header
// size or total length is reported and reading goes on.
constexpr const char* kReader = "VtCMessage::deSerialize";
constexpr std::uint32_t kFixedStrings = 3;
// Class id and length, four bytes each: the least a chunk length can cover.
constexpr std::uint32_t kChunkHeader = 8;
constexpr std::uint32_t kRecordCode = VtNErrorLibCodes::MessageRecord;
// With the common-error flag the text comes from the common table, whose entry here has two place
// holders; hence the name and value passed with each report.
constexpr std::uint32_t kInvalidValue =
    kRecordCode | VtNMessageCode::CommonErrorFlag | VtNMessageCode::InvalidParameter;
constexpr std::uint32_t kNoMemory = kRecordCode | VtNMessageCode::CommonErrorFlag | VtNMessageCode::MemoryAllocation;

// Reports name buffers by address; the 32-bit descriptor keeps its low half.
unsigned int addressWord(const void* p) { return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(p)); }

// writeBuffer returns the byte count or -1, unlike readBuffer, which returns 0 for success. The
// element size equals the value size, so the whole value is byte-swapped as one unit.
bool put32(VtCObjectBuffer& b, std::uint32_t v) { return b.writeBuffer(&v, 4, 4) >= 0; }
bool put64(VtCObjectBuffer& b, std::uint64_t v) { return b.writeBuffer(&v, 8, 8) >= 0; }
// The stored length counts the closing zero: "abc" goes out as 4 and four bytes, an empty string
// as 1 and one zero byte.
bool putString(VtCObjectBuffer& b, const char* s) {
  const auto len = static_cast<std::uint32_t>(std::strlen(s)) + 1;
  return put32(b, len) && b.writeBuffer(s, len, 1) >= 0;
}

bool get32(VtCObjectBuffer& b, std::uint32_t& v) { return b.readBuffer(&v, 4, 4) == 0; }
bool get64(VtCObjectBuffer& b, std::uint64_t& v) { return b.readBuffer(&v, 8, 8) == 0; }

// A length-prefixed string; its text ends at the first zero byte, at most `length` bytes.
bool getString(VtCObjectBuffer& b, std::string& text, std::uint32_t& length) {
  // Checked before the resize, so a false length cannot ask for more memory than the buffer has
  // bytes left.
  if (!get32(b, length) || length > b.getReadableSize()) return false;
  text.resize(length);
  if (length && b.readBuffer(text.data(), length, 1) != 0) return false;
  text.resize(strnlen(text.data(), length));
  return true;
}

}  // namespace

// Returns the caller's own buffer, or null on failure. A write that fails midway leaves the
// earlier fields in the buffer and size unset. The message itself may change too, as an empty host
// text and a zero origin node are filled in.
VtCObjectBuffer* VtCMessage::serialize(VtCObjectBuffer* buffer, unsigned long& size) {
  if (!buffer || !isComplete()) return nullptr;
  // The receiver gets the text even when it has not registered the module's table.
  if (type_ != Event && *getHostErrorString() == '\0') setHostErrorString(lookupMessageText(code_));
  if (originNode_ == 0) originNode_ = vterr::detail::managerNodeId();

  // Taken after the host text is filled in, so that the record carries the looked-up text.
  const char* fixed[kFixedStrings] = {getErrorString(), getFunctionName(), getHostErrorString()};
  // Fixed part: fourteen 4-byte fields and the 8-byte time stamp make 64, the prefixes of the
  // three fixed strings 12, the three parameter counts 12. With empty strings and no parameters
  // the record is 88 + 3 = 91 bytes. A new field must be added here as well as in the writes.
  std::uint64_t length = 88;
  for (const char* s : fixed) length += std::strlen(s) + 1;
  // String parameters are numbered from 1, unlike the ints_ and floats_ arrays below.
  for (std::uint32_t i = 1; i <= stringCount_; ++i) {
    const char* s = "";
    getAdditionalParameter(i, s);
    length += 4 + std::strlen(s) + 1;
  }
  length += 4ull * intCount_ + 8ull * floatCount_;
  // The length field on the wire has 32 bits; the sum is kept in 64 so that this test sees an
  // overflow.
  if (length > 0xFFFFFFFFull) return nullptr;

  // The order is the wire format and must match readRecord. The chain stops at the first failed
  // write.
  bool ok = put32(*buffer, RecordClassId) && put32(*buffer, static_cast<std::uint32_t>(length)) &&
            put32(*buffer, RecordVersion) && put32(*buffer, RecordHeaderSize) && put32(*buffer, originNode_) &&
            put32(*buffer, type_) && put32(*buffer, line_) && put64(*buffer, timeStamp_) && put32(*buffer, code_) &&
            put32(*buffer, displayMode_) && put32(*buffer, mainModule_) && put32(*buffer, subModule_) &&
            put32(*buffer, maxParameters_) && put32(*buffer, strings_->poolSize()) && put32(*buffer, kFixedStrings);
  for (const char* s : fixed) ok = ok && putString(*buffer, s);
  ok = ok && put32(*buffer, stringCount_);
  for (std::uint32_t i = 1; ok && i <= stringCount_; ++i) {
    const char* s = "";
    getAdditionalParameter(i, s);
    ok = putString(*buffer, s);
  }
  ok = ok && put32(*buffer, intCount_);
  for (std::uint32_t i = 0; ok && i < intCount_; ++i) ok = buffer->writeBuffer(&ints_[i], 4, 4) >= 0;
  ok = ok && put32(*buffer, floatCount_);
  for (std::uint32_t i = 0; ok && i < floatCount_; ++i) ok = buffer->writeBuffer(&floats_[i], 8, 8) >= 0;
  if (!ok) return nullptr;
  size = static_cast<unsigned long>(length);
  return buffer;
}

// The block passes to the caller, who must release it with free(). It starts with the buffer's
// 4-byte prefix, which size does not count.
unsigned char* VtCMessage::serialize(unsigned long& size) {
  VtCObjectBuffer work;
  unsigned long length = 0;
  if (!serialize(&work, length)) return nullptr;
  size = length;
  return work.getStartPointer();
}

// Reads from the buffer's current position and moves it on, so records lying one after another can
// be read by repeated calls.
long VtCMessage::deSerialize(VtCObjectBuffer& buffer) { return readRecord(buffer, &buffer); }

// The block must be at least as long as its first four bytes say, as that many bytes are copied
// from it.
long VtCMessage::deSerialize(const unsigned char& rawBlock) {
  const unsigned char* raw = &rawBlock;
  const std::uint32_t n =
      (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) | (std::uint32_t{raw[2]} << 8) | raw[3];
  if (n < 4 || n > VtCObjectBuffer::MaxRawBlockSize) {
    vterr::detail::reportError(kInvalidValue, __LINE__, kReader, "%s%u", "raw block size", n);
    return -1;
  }
  VtCObjectBuffer work(rawBlock);
  // The size has passed the same limits that the constructor applies, so missing storage here
  // means that the allocation failed.
  if (!work.hasStorage()) {
    vterr::detail::reportError(kNoMemory, __LINE__, kReader, "");
    return -1;
  }
  return readRecord(work, raw);
}

long VtCMessage::deSerialize(const unsigned char* rawBlock, std::size_t length) {
  if (!rawBlock || length < 4) {
    vterr::detail::reportError(kInvalidValue, __LINE__, kReader, "%s%u", "raw block size",
                               static_cast<unsigned int>(length));
    return -1;
  }
  const std::uint32_t n = (std::uint32_t{rawBlock[0]} << 24) | (std::uint32_t{rawBlock[1]} << 16) |
                          (std::uint32_t{rawBlock[2]} << 8) | rawBlock[3];
  // The prefix may be smaller than length; bytes behind it are ignored.
  if (n < 4 || n > length || n > VtCObjectBuffer::MaxRawBlockSize) {
    vterr::detail::reportError(kInvalidValue, __LINE__, kReader, "%s%u", "raw block size", n);
    return -1;
  }
  VtCObjectBuffer work(rawBlock, length);
  if (!work.hasStorage()) {
    vterr::detail::reportError(kNoMemory, __LINE__, kReader, "");
    return -1;
  }
  return readRecord(work, rawBlock);
}

// Fields go straight into the message, so after -1 it can hold a mix of old and new values.
long VtCMessage::readRecord(VtCObjectBuffer& buffer, const void* blockAddress) {
  using vterr::detail::reportError;
  const unsigned int address = addressWord(blockAddress);

  // Skip foreign chunks (for example event data put in front of the message).
  std::uint32_t classId = 0, recordLength = 0;
  unsigned long recordStart = 0;
  for (;;) {
    // Renewed for each chunk, so the length check at the end counts from the record and not from
    // the chunks before it.
    recordStart = buffer.getReadOffset();
    // Also the way out when the data holds no message record.
    if (!get32(buffer, classId) || !get32(buffer, recordLength)) return -1;
    if (classId == RecordClassId) break;
    if (recordLength < kChunkHeader) {
      // A chunk must at least hold its own header, or the scan would never move on.
      reportError(kInvalidValue, __LINE__, kReader, "%s%u", "chunk length", recordLength);
      return -1;
    }
    // A chunk length includes its own header: one of 20 bytes at offset 0 puts the next at 20,
    // although 8 bytes are already read.
    const unsigned long next = recordStart + recordLength;
    if (next <= buffer.getWriteOffset()) buffer.setReadOffset(next);
  }

  std::uint32_t version = 0, headerSize = 0;
  if (!get32(buffer, version)) return -1;
  if (version != RecordVersion)
    reportError(kRecordCode + 0, __LINE__, kReader, "%08X%08X%08x", address, RecordVersion, version);

  std::uint32_t maxParameters = 0, poolSize = 0;
  if (!get32(buffer, headerSize) || !get32(buffer, originNode_) || !get32(buffer, type_) || !get32(buffer, line_) ||
      !get64(buffer, timeStamp_) || !get32(buffer, code_) || !get32(buffer, displayMode_) ||
      !get32(buffer, mainModule_) || !get32(buffer, subModule_) || !get32(buffer, maxParameters) ||
      !get32(buffer, poolSize))
    return -1;
  if (headerSize != RecordHeaderSize)
    reportError(kRecordCode + 1, __LINE__, kReader, "%08X%d%d", address, static_cast<int>(headerSize),
                static_cast<int>(RecordHeaderSize));

  // Sizes from outside decide allocations: bound them.
  if (maxParameters > MaxWireParameters) {
    reportError(kInvalidValue, __LINE__, kReader, "%s%u", "maximum parameters", maxParameters);
    return -1;
  }
  if (poolSize > MaxWirePoolSize) {
    reportError(kInvalidValue, __LINE__, kReader, "%s%u", "string pool size", poolSize);
    return -1;
  }
  // The storage takes the sender's limits, and has to be set up before the strings and parameters
  // below are added.
  if (!allocateStorage(maxParameters, poolSize)) {
    reportError(kRecordCode + 2, __LINE__, kReader, "%08X", address);
    return -1;
  }

  std::string text;
  std::uint32_t count = 0, length = 0;
  if (!get32(buffer, count)) return -1;
  // The count needs no limit of its own: each string takes at least four bytes, so a false count
  // ends in a failed read.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!getString(buffer, text, length)) return -1;
    switch (i) {
      case 0: setErrorString(text.c_str()); break;
      case 1: setFunctionName(text.c_str()); break;
      case 2: setHostErrorString(text.c_str()); break;
      // Surplus strings are consumed and reported, which keeps the position right for the
      // parameters that follow.
      default: reportError(kRecordCode + 3, __LINE__, kReader, "%08X%d", address, static_cast<int>(i)); break;
    }
  }
  if (!get32(buffer, count)) return -1;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!getString(buffer, text, length)) return -1;
    addAdditionalParameter(text.c_str());
  }
  if (!get32(buffer, count)) return -1;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::int32_t v = 0;
    if (buffer.readBuffer(&v, 4, 4) != 0) return -1;
    // The cast picks the overload for integers; the parameter's type decides which list it joins.
    addAdditionalParameter(static_cast<long>(v));
  }
  if (!get32(buffer, count)) return -1;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t bits = 0;
    if (!get64(buffer, bits)) return -1;
    addAdditionalParameter(std::bit_cast<double>(bits));
  }

  const unsigned long consumed = buffer.getReadOffset() - recordStart;
  // A difference is reported, yet the message counts as read and the result stays 0.
  if (consumed != recordLength)
    reportError(kRecordCode + 4, __LINE__, kReader, "%08X%d%d", address, static_cast<int>(recordLength),
                static_cast<int>(consumed));
  return 0;
}
