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
inline constexpr std::size_t ManagementLength = 60;  // without its parameters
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

// Sync and Delay_Req: the origin time, the sender's grandmaster as the best-master decision
// compares it, and the sync interval (log2 seconds) of the sender.
struct SyncBody {
  Time origin;
  std::uint8_t grandmasterTechnology = 1;
  Uuid grandmaster;
  std::uint16_t grandmasterPort = 0, grandmasterSequence = 0;
  std::uint8_t grandmasterStratum = 4;
  char grandmasterIdentifier[4] = {'D', 'F', 'L', 'T'};
  std::int16_t grandmasterVariance = 0;
  bool grandmasterPreferred = false, grandmasterBoundary = false;
  std::int8_t syncInterval = 1;
  std::uint16_t stepsRemoved = 0;
};

// Management: the target port and the key; the parameters follow as they are.
enum ManagementKey : std::uint8_t {
  KeyNull = 0,
  KeyObtainIdentity = 1,
  KeyClockIdentity = 2,
  KeyGetDefaultDataSet = 7,
  KeyDefaultDataSet = 8,
  KeyGetCurrentDataSet = 10,
  KeyCurrentDataSet = 11,
  KeyGetParentDataSet = 12,
  KeyParentDataSet = 13,
  KeyGetPortDataSet = 14,
  KeyPortDataSet = 15,
  KeyGetGlobalTimeDataSet = 16,
  KeyGlobalTimeDataSet = 17,
  KeyGetForeignDataSet = 20,
  KeyForeignDataSet = 21,
  KeySetSyncInterval = 22,
};
struct ManagementBody {
  std::uint8_t targetTechnology = 1;
  Uuid target;
  std::uint16_t targetPort = 0;
  std::int16_t startingBoundaryHops = 0, boundaryHops = 0;
  std::uint8_t key = KeyNull;
  std::vector<std::uint8_t> parameters;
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
// Also false when the parameter length runs past the datagram.
bool decodeManagement(const std::uint8_t* data, std::size_t length, ManagementBody& b);

std::vector<std::uint8_t> encodeSync(const Header& h, const SyncBody& b);  // and Delay_Req
std::vector<std::uint8_t> encodeFollowUp(const Header& h, const FollowUpBody& b);
std::vector<std::uint8_t> encodeDelayResp(const Header& h, const DelayRespBody& b);
std::vector<std::uint8_t> encodeManagement(const Header& h, const ManagementBody& b);

// The minimal standard generator (Park and Miller) on state; the new state's low 15 bits.
std::int32_t random(std::int32_t& state);

}  // namespace VtNPtp
