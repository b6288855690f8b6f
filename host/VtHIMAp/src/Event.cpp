// The event record and the packet that hands one event to the caller (see VtHIMEvents.h).
#include <cstring>
#include <new>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCObjectBuffer.h"
#include "VtHIMAp/VtHIMEvents.h"

using namespace VtNHIMEvents;

namespace {

// Turns an event into a byte block and back, and gives the caller a packet that owns one such
// event. serialize writes a chunk with the four fields ahead of the message's own record;
// fromBytes reads the block twice, with the message's reader and then here, walking the chunks by
// their big-endian words. A packet gets its event through createEventData, and without one its
// getters return -1. VtHIM_receiveEvent joins both halves: it serializes a queued event and has
// the packet parse the bytes.
std::uint32_t bigEndianWord(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

VtCCnHIMEvent::VtCCnHIMEvent(unsigned long maxParameters, unsigned long poolSize, unsigned long* error)
    : VtCMessage(maxParameters, poolSize, error) {
  setMessageType(Event);
}

VtCCnHIMEvent::~VtCCnHIMEvent() = default;

std::unique_ptr<VtCCnHIMEvent> VtCCnHIMEvent::fromBytes(const unsigned char* bytes, std::size_t length) {
  std::unique_ptr<VtCCnHIMEvent> event(new (std::nothrow) VtCCnHIMEvent(1, 1, nullptr));
  if (!event) return nullptr;
  // The message's own reader passes over the chunk; then the chunk itself.
  if (event->VtCMessage::deSerialize(bytes, length) != 0) return nullptr;
  if (event->deSerializeEvent(bytes, length) != 0) return nullptr;
  return event;
}

unsigned char* VtCCnHIMEvent::serialize(unsigned long& size) {
  VtCObjectBuffer buffer;
  // The chunk stands first, at offset 0, so its length is also the offset where the next chunk
  // begins, which is how deSerializeEvent reads the second word.
  const std::uint32_t chunk[6] = {ChunkTag, ChunkLength, field1, sequence, field2, field3};
  if (buffer.writeBuffer(chunk, sizeof chunk, 4) < 0) return nullptr;
  unsigned long recordSize = 0;
  if (!VtCMessage::serialize(&buffer, recordSize)) return nullptr;
  size = buffer.getOccupiedSize();
  // size is written on success only, and VtHIM_receiveEvent releases the returned block with
  // std::free.
  return buffer.getStartPointer();
}

long VtCCnHIMEvent::deSerialize(const unsigned char& rawBlock) {
  // No length comes with the reference, so the block must hold the four bytes of its size word and
  // as many in all as that word says.
  const std::uint32_t size = bigEndianWord(&rawBlock);
  if (size < 4 || size > VtCObjectBuffer::MaxRawBlockSize) return -1;
  return deSerializeEvent(&rawBlock, size);
}

long VtCCnHIMEvent::deSerializeEvent(const unsigned char* bytes, std::size_t length) {
  field1 = field2 = field3 = sequence = 0;
  if (!bytes || length < 4) return -1;
  // The size word counts itself: a total of 100 leaves end at 96, measured from data. Input after
  // total is ignored.
  const std::size_t total = bigEndianWord(bytes);
  if (total < 4 || total > length) return -1;
  const unsigned char* data = bytes + 4;
  const std::size_t end = total - 4;
  // Chunk lengths are offsets behind the size word; each must lead forward and stay inside,
  // or a crafted block would loop here or read beyond the data.
  std::size_t at = 0;
  while (at + 8 <= end) {
    const std::uint32_t tag = bigEndianWord(data + at), next = bigEndianWord(data + at + 4);
    if (tag == ChunkTag) {
      if (next < ChunkLength || at + ChunkLength > end) return -1;
      field1 = bigEndianWord(data + at + 8);
      sequence = bigEndianWord(data + at + 12);
      field2 = bigEndianWord(data + at + 16);
      field3 = bigEndianWord(data + at + 20);
      return 0;
    }
    if (next <= at || next > end) return -1;
    at = next;
  }
  return -1;
}

VtCHIMEventPacket::VtCHIMEventPacket(VtCErrorListPool&) {}

// The other packet's event is not taken over; the new packet starts without one.
VtCHIMEventPacket::VtCHIMEventPacket(VtCErrorListPool&, const VtCHIMEventPacket&) {}

VtCHIMEventPacket::~VtCHIMEventPacket() { deleteEventData(); }

int VtCHIMEventPacket::getParameter(VtCErrorListPool&, std::uint32_t id, std::uint32_t& value) const {
  if (!event_) return -1;
  switch (id) {
    case 1: value = event_->field1; return 0;
    case 2: value = event_->field2; return 0;
    // Keeps the upper 12 bits of the code, so 0x12345678 gives 0x12300000, while id 4 gives it
    // whole.
    case 3: value = event_->getErrorCode() & 0xFFF00000u; return 0;
    case 4: value = event_->getErrorCode(); return 0;
    case 5: value = event_->sequence; return 0;
    case 6: value = event_->field3; return 0;
    default: return -1;
  }
}

int VtCHIMEventPacket::getParameter(VtCErrorListPool&, std::uint32_t id, std::uint64_t& value) const {
  if (!event_ || id != 7) return -1;
  value = event_->getTimeStamp();
  return 0;
}

int VtCHIMEventPacket::getAdditionalParameter(VtCErrorListPool&, unsigned long index, const char*& value) const {
  return event_ ? static_cast<int>(event_->getAdditionalParameter(index, value)) : -1;
}

int VtCHIMEventPacket::getAdditionalParameter(VtCErrorListPool&, unsigned long index, long& value) const {
  return event_ ? static_cast<int>(event_->getAdditionalParameter(index, value)) : -1;
}

int VtCHIMEventPacket::getAdditionalParameter(VtCErrorListPool&, unsigned long index, double& value) const {
  return event_ ? static_cast<int>(event_->getAdditionalParameter(index, value)) : -1;
}

int VtCHIMEventPacket::getMaxAdditionalParameter(VtCErrorListPool&, std::uint32_t& value) const {
  if (!event_) return -1;
  value = event_->getMaxAdditionalParamters();
  return 0;
}

int VtCHIMEventPacket::createEventData(VtCErrorListPool&, const unsigned char* bytes, std::size_t length) {
  if (!bytes) return -1;
  // The old event goes before the new bytes are read, so a block that fails to parse leaves the
  // packet empty; null bytes leave the old event in place.
  deleteEventData();
  event_ = VtCCnHIMEvent::fromBytes(bytes, length);
  return event_ ? 0 : -1;
}

void VtCHIMEventPacket::deleteEventData() { event_.reset(); }
