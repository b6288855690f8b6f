/*
 * Translates PTP messages between wire bytes and structs, and holds the time conversion and a
 * small random generator. Each decoder checks the length first and returns false for a short
 * message before writing any output; then it reads fields at fixed offsets, with multi-byte
 * numbers in big-endian order. The body decoders skip the header, which decodeHeader reads
 * separately. The encoders start from a zero-filled buffer and write the header and then the body,
 * so bytes they do not set go out as zero.
 */
#include "PtpMessages.h"

#include <algorithm>
#include <cstring>

namespace VtNPtp {
namespace {

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened before the shift, since 0x80 or more shifted by 24 would not fit a signed
  // int.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// On the wire: unsigned seconds, and nanoseconds with the sign in the top bit.
Time getTime(const std::uint8_t* p) {
  const std::uint32_t s = get32(p), n = get32(p + 4);
  // The sign bit is masked off and applies to the whole time: seconds 1 with nanoseconds
  // 0x80000000 | 500000000 gives -1.5 s. The 64-bit product keeps large second counts from
  // overflowing.
  const std::int64_t magnitude = std::int64_t{s} * 1000000000ll + (n & 0x7FFFFFFFu);
  return Time::fromNs(n & 0x80000000u ? -magnitude : magnitude);
}
void putTime(std::uint8_t* p, const Time& t) {
  // Splits the time into size and sign, the reverse of getTime: -1.5 s is written as seconds 1 and
  // nanoseconds 0x9DCD6500. The top bit is free because nanoseconds stay below 1000000000.
  const bool negative = t.ns() < 0;
  const Time m = Time::fromNs(negative ? -t.ns() : t.ns());
  put32(p, static_cast<std::uint32_t>(m.seconds));
  put32(p + 4, static_cast<std::uint32_t>(m.nanoseconds) | (negative ? 0x80000000u : 0u));
}

// Needs a zeroed buffer, since byte 33 and those after the flags are not written here.
void putHeader(std::uint8_t* p, const Header& h) {
  put16(p, h.versionPtp);
  put16(p + 2, h.versionNetwork);
  std::memcpy(p + 4, h.subdomain, 16);
  p[20] = h.messageType;
  p[21] = h.technology;
  std::memcpy(p + 22, h.source.bytes, 6);
  put16(p + 28, h.portId);
  put16(p + 30, h.sequenceId);
  p[32] = h.control;
  put16(p + 34, h.flags);
}

}  // namespace

Time Time::fromNs(std::int64_t ns) {
  Time t;
  // Both parts carry the sign: -1500000000 becomes -1 s and -500000000 ns.
  t.seconds = ns / 1000000000ll;  // truncation keeps both parts of one sign
  t.nanoseconds = static_cast<std::int32_t>(ns % 1000000000ll);
  return t;
}

// Compares the whole array, so the bytes after the name's end must match too.
bool Header::fromDefaultSubdomain() const { return std::memcmp(subdomain, Subdomain, sizeof subdomain) == 0; }

bool decodeHeader(const std::uint8_t* p, std::size_t length, Header& h) {
  if (length < HeaderLength) return false;
  h.versionPtp = get16(p);
  h.versionNetwork = get16(p + 2);
  std::memcpy(h.subdomain, p + 4, 16);
  h.messageType = p[20];
  h.technology = p[21];
  std::memcpy(h.source.bytes, p + 22, 6);
  h.portId = get16(p + 28);
  h.sequenceId = get16(p + 30);
  h.control = p[32];
  h.flags = get16(p + 34);
  return true;
}

// Bytes between the fields, such as 48 to 52, are skipped without a check.
bool decodeSync(const std::uint8_t* p, std::size_t length, SyncBody& b) {
  if (length < SyncLength) return false;
  b.origin = getTime(p + 40);
  b.grandmasterTechnology = p[53];
  std::memcpy(b.grandmaster.bytes, p + 54, 6);
  b.grandmasterPort = get16(p + 60);
  b.grandmasterSequence = get16(p + 62);
  b.grandmasterStratum = p[67];
  std::memcpy(b.grandmasterIdentifier, p + 68, 4);
  // The cast restores the sign: 0xFFFF on the wire is -1.
  b.grandmasterVariance = static_cast<std::int16_t>(get16(p + 74));
  // Any non-zero byte counts as true, while encodeSync writes exactly 1.
  b.grandmasterPreferred = p[77] != 0;
  b.grandmasterBoundary = p[79] != 0;
  b.syncInterval = static_cast<std::int8_t>(p[83]);
  b.stepsRemoved = get16(p + 90);
  return true;
}

bool decodeFollowUp(const std::uint8_t* p, std::size_t length, FollowUpBody& b) {
  if (length < FollowUpLength) return false;
  b.associatedSequenceId = get16(p + 42);
  b.preciseOrigin = getTime(p + 44);
  return true;
}

bool decodeDelayResp(const std::uint8_t* p, std::size_t length, DelayRespBody& b) {
  if (length < DelayRespLength) return false;
  b.receipt = getTime(p + 40);
  // The requesting fields name the sender and sequence number of the request being answered, so a
  // receiver can tell whether the answer is its own.
  b.requestingTechnology = p[49];
  std::memcpy(b.requestingSource.bytes, p + 50, 6);
  b.requestingPortId = get16(p + 56);
  b.requestingSequenceId = get16(p + 58);
  return true;
}

// Uses the same offsets as decodeSync; a change to one has to be made in the other.
std::vector<std::uint8_t> encodeSync(const Header& h, const SyncBody& b) {
  std::vector<std::uint8_t> m(SyncLength);
  putHeader(m.data(), h);
  putTime(m.data() + 40, b.origin);
  m[53] = b.grandmasterTechnology;
  std::memcpy(m.data() + 54, b.grandmaster.bytes, 6);
  put16(m.data() + 60, b.grandmasterPort);
  put16(m.data() + 62, b.grandmasterSequence);
  m[67] = b.grandmasterStratum;
  std::memcpy(m.data() + 68, b.grandmasterIdentifier, 4);
  put16(m.data() + 74, static_cast<std::uint16_t>(b.grandmasterVariance));
  m[77] = b.grandmasterPreferred;
  m[79] = b.grandmasterBoundary;
  m[83] = static_cast<std::uint8_t>(b.syncInterval);
  put16(m.data() + 90, b.stepsRemoved);
  return m;
}

bool decodeManagement(const std::uint8_t* p, std::size_t length, ManagementBody& b) {
  if (length < ManagementLength) return false;
  // The first length check makes this read valid, and the second then covers the parameters it
  // announces. With 10 announced, the message needs ManagementLength + 10 bytes; further bytes are
  // ignored.
  const std::size_t parameters = get16(p + 58);
  if (length < ManagementLength + parameters) return false;
  b.targetTechnology = p[41];
  std::memcpy(b.target.bytes, p + 42, 6);
  b.targetPort = get16(p + 48);
  b.startingBoundaryHops = static_cast<std::int16_t>(get16(p + 50));
  b.boundaryHops = static_cast<std::int16_t>(get16(p + 52));
  b.key = p[55];
  // Copied, so the body stays valid after the receive buffer is reused.
  b.parameters.assign(p + ManagementLength, p + ManagementLength + parameters);
  return true;
}

std::vector<std::uint8_t> encodeManagement(const Header& h, const ManagementBody& b) {
  std::vector<std::uint8_t> m(ManagementLength + b.parameters.size());
  putHeader(m.data(), h);
  m[41] = b.targetTechnology;
  std::memcpy(m.data() + 42, b.target.bytes, 6);
  put16(m.data() + 48, b.targetPort);
  put16(m.data() + 50, static_cast<std::uint16_t>(b.startingBoundaryHops));
  put16(m.data() + 52, static_cast<std::uint16_t>(b.boundaryHops));
  m[55] = b.key;
  // The length field has 16 bits, so the parameters must not exceed 65535 bytes.
  put16(m.data() + 58, static_cast<std::uint16_t>(b.parameters.size()));
  std::copy(b.parameters.begin(), b.parameters.end(), m.begin() + ManagementLength);
  return m;
}

std::vector<std::uint8_t> encodeFollowUp(const Header& h, const FollowUpBody& b) {
  std::vector<std::uint8_t> m(FollowUpLength);
  putHeader(m.data(), h);
  put16(m.data() + 42, b.associatedSequenceId);
  putTime(m.data() + 44, b.preciseOrigin);
  return m;
}

std::vector<std::uint8_t> encodeDelayResp(const Header& h, const DelayRespBody& b) {
  std::vector<std::uint8_t> m(DelayRespLength);
  putHeader(m.data(), h);
  putTime(m.data() + 40, b.receipt);
  m[49] = b.requestingTechnology;
  std::memcpy(m.data() + 50, b.requestingSource.bytes, 6);
  put16(m.data() + 56, b.requestingPortId);
  put16(m.data() + 58, b.requestingSequenceId);
  return m;
}

std::int32_t random(std::int32_t& state) {
  // Zero would only ever produce zero again, so it is replaced by a fixed seed.
  if (state == 0) state = 0x12345987;
  // Multiplies by 16807 modulo 0x7FFFFFFF, split by Schrage's method so that no step overflows 32
  // bits. State 1 gives 16807; state 127773 gives -2836, which the correction below turns into
  // 2147480811.
  std::int32_t next = 16807 * (state % 127773) - 2836 * (state / 127773);
  if (next < 0) next += 0x7FFFFFFF;
  state = next;
  // The state keeps its full width, while the caller gets the low 15 bits, 0 to 32767.
  return state & 0x7FFF;
}

}  // namespace VtNPtp
