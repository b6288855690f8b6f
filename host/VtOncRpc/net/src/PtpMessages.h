// PTP version 1 (IEEE 1588, first edition) as the time-stamp service's slave clocks speak
// it: the time representation, the common header and the four messages a slave reads or
// sends, big-endian at fixed offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VtNPtp {

inline constexpr std::uint16_t EventPort = 9929;
inline constexpr std::uint16_t GeneralPort = 9930;
inline constexpr std::size_t MessageMax = 300;
inline constexpr std::size_t HeaderLength = 40;
inline constexpr std::size_t SyncLength = 124;  // also Delay_Req
inline constexpr std::size_t FollowUpLength = 52;
inline constexpr std::size_t DelayRespLength = 60;
inline constexpr std::uint16_t FlagAssist = 0x0008;  // a Follow_Up carries the precise time
inline constexpr char Subdomain[16] = "_DFLT";

enum Control : std::uint8_t { Sync = 0, DelayReq = 1, FollowUp = 2, DelayResp = 3, Management = 4 };
enum MessageType : std::uint8_t { EventMessage = 1, GeneralMessage = 2 };

// Signed seconds and nanoseconds of the same sign, |nanoseconds| < 10^9.
struct Time {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
  static Time fromNs(std::int64_t ns);
  std::int64_t ns() const { return seconds * 1000000000ll + nanoseconds; }
  friend Time operator-(const Time& a, const Time& b) { return fromNs(a.ns() - b.ns()); }
  friend Time operator+(const Time& a, const Time& b) { return fromNs(a.ns() + b.ns()); }
};

struct Uuid {
  std::uint8_t bytes[6] = {};
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct Header {
  std::uint16_t versionPtp = 1, versionNetwork = 1;
  char subdomain[16] = {};
  std::uint8_t messageType = EventMessage;
  std::uint8_t technology = 1;  // Ethernet
  Uuid source;
  std::uint16_t portId = 1, sequenceId = 0;
  std::uint8_t control = Sync;
  std::uint16_t flags = 0;
  bool fromDefaultSubdomain() const;
};

// Sync and Delay_Req: the origin time and the sync interval (log2 seconds) of the sender.
struct SyncBody {
  Time origin;
  std::int8_t syncInterval = 1;
};

struct FollowUpBody {
  std::uint16_t associatedSequenceId = 0;
  Time preciseOrigin;
};

struct DelayRespBody {
  Time receipt;
  std::uint8_t requestingTechnology = 1;
  Uuid requestingSource;
  std::uint16_t requestingPortId = 0, requestingSequenceId = 0;
};

// Decoders check the length first; false when the datagram is too short for the record.
bool decodeHeader(const std::uint8_t* data, std::size_t length, Header& h);
bool decodeSync(const std::uint8_t* data, std::size_t length, SyncBody& b);
bool decodeFollowUp(const std::uint8_t* data, std::size_t length, FollowUpBody& b);
bool decodeDelayResp(const std::uint8_t* data, std::size_t length, DelayRespBody& b);

std::vector<std::uint8_t> encodeSync(const Header& h, const SyncBody& b);  // and Delay_Req
std::vector<std::uint8_t> encodeFollowUp(const Header& h, const FollowUpBody& b);
std::vector<std::uint8_t> encodeDelayResp(const Header& h, const DelayRespBody& b);

// The minimal standard generator (Park and Miller) on state; the new state's low 15 bits.
std::int32_t random(std::int32_t& state);

}  // namespace VtNPtp
