// Writer and reader of error-list records.
#include "ErrorListRecord.h"

#include <cstring>
#include <vector>

#include "ErrorServices.h"
#include "VtErrorHandling/VtErrorCodes.h"

namespace vterr::detail {
namespace {

// Converts an error list to and from its binary record: eight header words, the entry records,
// then three trailer words. The writer appends all of it to one buffer and fills in the total
// length at the end. The reader walks the same layout, subtracting each part from the bytes still
// due, and hands entries one by one to an ErrorListRecordSink. Inconsistencies end the read with
// -1, and entries the sink has already taken are not withdrawn.
constexpr const char* kWriter = "VtCErrorList::serialize";
constexpr const char* kReader = "VtCErrorList::deSerialize";
constexpr std::uint32_t kInvalidValue =
    ListClassId | VtNMessageCode::CommonErrorFlag | VtNMessageCode::InvalidParameter;
constexpr std::uint32_t kNoMemory = ListClassId | VtNMessageCode::CommonErrorFlag | VtNMessageCode::MemoryAllocation;
constexpr std::uint32_t kMessageHeader = 8;  // class id and length of an entry record
constexpr std::int64_t kTrailerBytes = 12;

// Keeps only the low 32 bits of a pointer, enough for the %08X fields of the reports but not for
// getting the pointer back.
unsigned int addressWord(const void* p) { return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(p)); }

bool put32(VtCObjectBuffer& b, std::uint32_t v) { return b.writeBuffer(&v, 4, 4) >= 0; }
bool get32(VtCObjectBuffer& b, std::uint32_t& v) { return b.readBuffer(&v, 4, 4) == 0; }

// Writes the high byte first whatever the host's byte order, matching how readErrorListRecord
// decodes the leading word.
void storeBe32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

long readRecord(VtCObjectBuffer& buffer, const void* blockAddress, ErrorListRecordSink& sink) {
  const unsigned int address = addressWord(blockAddress);
  std::uint32_t classId = 0, length = 0;
  if (!get32(buffer, classId)) return -1;
  if (classId != ListClassId) {
    reportError(ListClassId + 1, __LINE__, kReader, "%08X%08X%08X", address, ListClassId, classId);
    return -1;
  }
  if (!get32(buffer, length)) return -1;
  if (length < kMessageHeader) {  // would leave a negative number of bytes to come
    reportError(kInvalidValue, __LINE__, kReader, "%s%u", "record length", length);
    return -1;
  }
  // Signed and 64 bits wide, so a record too short for its header goes negative instead of
  // wrapping. A length of 20 gives 12, then -12 after the header, which no later check accepts.
  std::int64_t remaining = std::int64_t{length} - 8;

  std::uint32_t version = 0;
  if (!get32(buffer, version)) return -1;
  if (version != ListVersion) {
    reportError(ListClassId + 2, __LINE__, kReader, "%08X%08X%08X", address, ListVersion, version);
    return -1;
  }
  std::uint32_t headerSize = 0, origin = 0, application = 0, count = 0, entryClass = 0;
  if (!get32(buffer, headerSize) || !get32(buffer, origin) || !get32(buffer, application)) return -1;
  sink.setOrigin(origin, application);
  if (!get32(buffer, count) || !get32(buffer, entryClass)) return -1;
  if (headerSize != ListHeaderSize) {
    reportError(ListClassId + 3, __LINE__, kReader, "%08X%d", address, static_cast<int>(headerSize - ListHeaderSize));
    return -1;
  }
  // Six words of 4 bytes have been read since the length: version, header size, origin,
  // application, count and entry class.
  remaining -= 24;

  long stored = 0;
  std::vector<unsigned char> block;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t entryId = 0, entryLength = 0;
    if (!get32(buffer, entryId)) return -1;
    if (entryId != entryClass) {
      reportError(ListClassId + 4, __LINE__, kReader, "%d%08X%08X%08X", static_cast<int>(i), address, entryClass,
                  entryId);
      return -1;
    }
    if (!get32(buffer, entryLength)) return -1;
    if (entryLength < kMessageHeader) {
      reportError(kInvalidValue, __LINE__, kReader, "%s%u", "entry length", entryLength);
      return -1;
    }
    const std::uint32_t body = entryLength - kMessageHeader;
    // The length must fit both what the record still claims and what the buffer really holds.
    // Checking before the resize keeps a false length from causing a huge allocation.
    if (entryLength > remaining || body > buffer.getReadableSize()) return -1;
    // The entry as a raw block of its own: prefix, class id, length, rest of the record.
    block.resize(std::size_t{entryLength} + 4);
    // The prefix counts itself: a 50-byte entry becomes a 54-byte block with 42 body bytes from
    // offset 12. The sum cannot overflow, because the entry already fits in a record that is at
    // least 32 bytes longer.
    storeBe32(block.data(), entryLength + 4);
    storeBe32(block.data() + 4, entryId);
    storeBe32(block.data() + 8, entryLength);
    if (body && buffer.readBuffer(block.data() + 12, body, 1) != 0) return -1;
    remaining -= entryLength;
    sink.countWriteAccess();
    // An entry the sink declines does not end the loop, since the rest must still be read to reach
    // the trailer.
    if (sink.storeEntry(block.data(), block.size())) ++stored;
  }

  // Just the trailer may be left. One 50-byte entry makes a record of 32 + 50 + 12 = 94 bytes, and
  // 94 - 8 - 24 - 50 leaves 12.
  if (remaining != kTrailerBytes) {
    reportError(ListClassId + 5, __LINE__, kReader, "%08X%d%d", address, static_cast<int>(kTrailerBytes),
                static_cast<int>(remaining));
    return -1;
  }
  for (std::uint32_t expected : ListTrailer) {
    std::uint32_t word = 0;
    if (!get32(buffer, word)) return -1;
    if (word != expected) {
      reportError(ListClassId + 6, __LINE__, kReader, "%08X", address);
      return -1;
    }
  }
  return stored;
}

}  // namespace

ErrorListRecordSink::~ErrorListRecordSink() = default;

bool writeErrorListRecord(VtCObjectBuffer& buffer, std::uint32_t originNode, std::uint32_t applicationId,
                          VtCMessage* const* entries, std::uint32_t count, const void* listAddress,
                          unsigned long& recordLength) {
  const unsigned long start = buffer.getWriteOffset();
  // The second word is a zero placeholder for the length, which is unknown until the entries are
  // written.
  bool ok = put32(buffer, ListClassId) && put32(buffer, 0) && put32(buffer, ListVersion) &&
            put32(buffer, ListHeaderSize) && put32(buffer, originNode) && put32(buffer, applicationId) &&
            put32(buffer, count) && put32(buffer, VtCMessage::RecordClassId);
  for (std::uint32_t i = 0; ok && i < count; ++i) {
    if (!entries || !entries[i]) {
      reportError(ListClassId + 0, __LINE__, kWriter, "%d%08X", static_cast<int>(i + 1), addressWord(listAddress));
      return false;
    }
    unsigned long entrySize = 0;
    ok = entries[i]->serialize(&buffer, entrySize) != nullptr;
  }
  for (std::uint32_t word : ListTrailer) ok = ok && put32(buffer, word);
  if (!ok) return false;
  const unsigned long end = buffer.getWriteOffset();
  const unsigned long length = end - start;
  if (length > 0xFFFFFFFFul) return false;
  // Goes back to the word after the class id to fill in the length, then returns to the end so
  // that later writes do not overwrite the record.
  ok = buffer.setWriteOffset(start + 4) == 0 && put32(buffer, static_cast<std::uint32_t>(length)) &&
       buffer.setWriteOffset(end) == 0;
  if (!ok) return false;
  recordLength = length;
  return true;
}

long readErrorListRecord(const unsigned char* rawBlock, std::size_t length, ErrorListRecordSink& sink) {
  if (!rawBlock || length < 4) {
    reportError(kInvalidValue, __LINE__, kReader, "%s%u", "raw block size", static_cast<unsigned int>(length));
    return -1;
  }
  VtCObjectBuffer work(rawBlock, length);
  if (!work.hasStorage()) {
    // Works out why the buffer has no storage: a prefix outside the allowed range is reported as
    // an invalid value, otherwise memory ran out.
    const std::uint32_t n = (std::uint32_t{rawBlock[0]} << 24) | (std::uint32_t{rawBlock[1]} << 16) |
                            (std::uint32_t{rawBlock[2]} << 8) | rawBlock[3];
    if (n < 4 || n > length || n > VtCObjectBuffer::MaxRawBlockSize)
      reportError(kInvalidValue, __LINE__, kReader, "%s%u", "raw block size", n);
    else reportError(kNoMemory, __LINE__, kReader, "");
    return -1;
  }
  return readRecord(work, rawBlock, sink);
}

// The reference must name the first byte of a complete block, since its leading word is the only
// source for the length. Bytes 00 00 00 62 mean 98: a 94-byte record plus the prefix.
long readErrorListRecord(const unsigned char& rawBlock, ErrorListRecordSink& sink) {
  const unsigned char* raw = &rawBlock;
  const std::uint32_t n =
      (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) | (std::uint32_t{raw[2]} << 8) | raw[3];
  return readErrorListRecord(raw, n, sink);
}

}  // namespace vterr::detail
