// Events of the host interface manager: boards of a search that appear or vanish, and the
// events a board sends about itself. Each event client queues its events (the newest 1000);
// VtHIM_receiveEvent takes the oldest into a VtCHIMEventPacket.
//
// An event travels as a VtCObjectBuffer block: the size word, the chunk {0x12002800, 24,
// field 1, sequence number, field 2, field 3}, then the message record of VtCMessage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "VtErrorHandling/VtCMessage.h"
#include "VtHIMAp/VtHIMSRecords.h"

class VtCErrorListPool;

namespace VtNHIMEvents {
inline constexpr std::uint32_t ChunkTag = 0x12002800;
inline constexpr std::uint32_t ChunkLength = 24;
// Codes of the board-list watcher.
inline constexpr std::uint32_t BoardGone = 0x12700001;
inline constexpr std::uint32_t BoardAppeared = 0x12700002;
// Codes boards send about their application.
inline constexpr std::uint32_t ApplicationLoaded = 0x11E00002;
inline constexpr std::uint32_t ApplicationStopped = 0x11E00005;
inline constexpr std::uint32_t BoardWasReset = 0x11E00006;
// Longest event message a client takes from its FIFO.
inline constexpr std::uint32_t MaxMessage = 1024;
// Events a client keeps.
inline constexpr std::size_t QueueLimit = 1000;
}  // namespace VtNHIMEvents

class VTHIM_API VtCCnHIMEvent : public VtCMessage {
 public:
  VtCCnHIMEvent(unsigned long maxParameters, unsigned long poolSize, unsigned long* error);
  ~VtCCnHIMEvent() override;

  // Null when the bytes hold no well-formed event (see deSerializeEvent).
  static std::unique_ptr<VtCCnHIMEvent> fromBytes(const unsigned char* bytes, std::size_t length);

  // The block with the chunk in front; the caller frees it. size: its occupied bytes.
  unsigned char* serialize(unsigned long& size) override;
  using VtCMessage::serialize;
  // Reads the chunk of a block made by serialize; trusts the size word (own bytes only).
  long deSerialize(const unsigned char& rawBlock) override;
  using VtCMessage::deSerialize;
  // Reads the chunk from `length` readable bytes: 0, or -1 when the chunk is missing or a
  // chunk's length word does not move forward inside the data.
  long deSerializeEvent(const unsigned char* bytes, std::size_t length);

  std::uint32_t field1 = 0, field2 = 0, field3 = 0, sequence = 0;
};

class VtCHIMEventPacket;

// filter: an applied filter; kind 1 sub-kind 1 watches the boards of its search, sub-kind 2
// takes the events of its device's board. Results of VtNHIM::Result.
VTHIM_API int VtHIM_createEventClientHandle(VtCErrorListPool& errors, void* filter, void** handle);
VTHIM_API int VtHIM_deleteEventClientHandle(VtCErrorListPool& errors, void* handle);
// timeOutMs 0 looks once: 36 when nothing is queued.
VTHIM_API int VtHIM_receiveEvent(VtCErrorListPool& errors, void* handle, VtCHIMEventPacket& packet,
                                 std::uint32_t timeOutMs);
// 0, or 28 when a thread was never started or did not end.
VTHIM_API int VtHIM_stopBackgroundThreads();

class VTHIM_API VtCHIMEventPacket {
 public:
  explicit VtCHIMEventPacket(VtCErrorListPool& errors);
  // An empty packet: the other packet's event is not taken over.
  VtCHIMEventPacket(VtCErrorListPool& errors, const VtCHIMEventPacket& other);
  // One event has one owner.
  VtCHIMEventPacket(const VtCHIMEventPacket&) = delete;
  VtCHIMEventPacket& operator=(const VtCHIMEventPacket&) = delete;
  virtual ~VtCHIMEventPacket();

  // 1 field 1, 2 field 2, 3 the code's module part, 4 the code, 5 the sequence number,
  // 6 field 3; 7 (64-bit) the time stamp. -1 for other ids or an empty packet.
  int getParameter(VtCErrorListPool& errors, std::uint32_t id, std::uint32_t& value) const;
  int getParameter(VtCErrorListPool& errors, std::uint32_t id, std::uint64_t& value) const;
  // index from 1; -1 when there is no such parameter. A text stays valid while the packet
  // holds the event.
  int getAdditionalParameter(VtCErrorListPool& errors, unsigned long index, const char*& value) const;
  int getAdditionalParameter(VtCErrorListPool& errors, unsigned long index, long& value) const;
  int getAdditionalParameter(VtCErrorListPool& errors, unsigned long index, double& value) const;
  int getMaxAdditionalParameter(VtCErrorListPool& errors, std::uint32_t& value) const;

  bool empty() const { return !event_; }

 private:
  friend int VtHIM_receiveEvent(VtCErrorListPool&, void*, VtCHIMEventPacket&, std::uint32_t);
  int createEventData(VtCErrorListPool& errors, const unsigned char* bytes, std::size_t length);
  void deleteEventData();

  std::unique_ptr<VtCCnHIMEvent> event_;
};
