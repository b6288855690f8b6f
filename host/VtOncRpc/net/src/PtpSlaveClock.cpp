/*
 * Turns a board's PTP datagrams into clock offsets for a publisher. handle() decodes and
 * dispatches: a Sync updates the table of foreign masters, may choose a parent, and is measured at
 * once or when its Follow_Up arrives. An accepted Sync can also yield a Delay_Req; the caller
 * sends it and reports the send time through delayRequestSent() before passing in the Delay_Resp,
 * because updateDelay() subtracts that time. The resulting one-way delay corrects later offsets.
 * tick() runs the timeout that forgets all masters. The members carry no lock, so calls on one
 * clock must not overlap.
 */
#include "PtpSlaveClock.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "VtOncRpc/VtETS.h"

namespace VtNPtp {

// Requests go out under this identity, and Delay_Resp and management targets are matched against
// it. Its last byte also seeds the countdown generator.
Uuid hostUuid() { return Uuid{{0x00, 0x0D, 0x41, 0x7A, 0x50, 0x52}}; }

namespace {

// A lower rank is better. The identifier need not be zero-terminated, so the compare stops at four
// characters; "GPS" must also match its terminating zero.
int identifierRank(const char (&id)[4]) {
  static const char* const kRanks[] = {"ATOM", "GPS", "NTP", "HAND", "INIT", "DFLT"};
  for (int i = 0; i < 6; ++i)
    if (std::strncmp(id, kRanks[i], 4) == 0) return i;
  // An unknown identifier ranks behind DFLT.
  return 6;
}

// Orders by the identity bytes, first byte most significant, and by port only when all six are
// equal.
bool identityBefore(const Uuid& a, std::uint16_t portA, const Uuid& b, std::uint16_t portB) {
  const int c = std::memcmp(a.bytes, b.bytes, sizeof a.bytes);
  return c != 0 ? c < 0 : portA < portB;
}

// Management parameters: big-endian fields at fixed offsets.
struct Parameters {
  // The bytes start as zero, so an answer only writes its nonzero fields. The setters do not check
  // bounds: n must cover the highest offset written.
  explicit Parameters(std::size_t n) : bytes(n) {}
  void u8(std::size_t at, std::uint8_t v) { bytes[at] = v; }
  void u16(std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(v);
  }
  void u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }
  void raw(std::size_t at, const void* p, std::size_t n) { std::memcpy(bytes.data() + at, p, n); }
  // Written as sign and magnitude, with the sign in the top bit of the nanoseconds word: -1.5 s
  // becomes seconds 1 and nanoseconds 500000000 | 0x80000000.
  void time(std::size_t at, const Time& t) {
    const bool negative = t.ns() < 0;
    const Time m = Time::fromNs(negative ? -t.ns() : t.ns());
    u32(at, static_cast<std::uint32_t>(m.seconds));
    u32(at + 4, static_cast<std::uint32_t>(m.nanoseconds) | (negative ? 0x80000000u : 0u));
  }
  std::vector<std::uint8_t> bytes;
};

}  // namespace

// A strict order: two equal entries are not better than each other, so decide() keeps the one
// found first.
bool betterMaster(const ForeignMaster& a, const ForeignMaster& b) {
  const SyncBody &x = a.sync, &y = b.sync;
  if (x.grandmaster == y.grandmaster && x.grandmasterPort == y.grandmasterPort) {
    if (x.stepsRemoved != y.stepsRemoved) return x.stepsRemoved < y.stepsRemoved;
    return identityBefore(a.source, a.port, b.source, b.port);
  }
  if (x.grandmasterPreferred != y.grandmasterPreferred) return x.grandmasterPreferred;
  if (x.grandmasterStratum != y.grandmasterStratum) return x.grandmasterStratum < y.grandmasterStratum;
  const int rankX = identifierRank(x.grandmasterIdentifier), rankY = identifierRank(y.grandmasterIdentifier);
  if (rankX != rankY) return rankX < rankY;
  if (x.grandmasterVariance != y.grandmasterVariance) return x.grandmasterVariance < y.grandmasterVariance;
  return identityBefore(x.grandmaster, x.grandmasterPort, y.grandmaster, y.grandmasterPort);
}

SlaveClock::SlaveClock(Publisher publish, std::int8_t syncInterval)
    : publish_(std::move(publish)),
      syncInterval_(syncInterval),
      random_(static_cast<std::int8_t>(hostUuid().bytes[5])) {
  restartSyncReceipt();
}

// Ten sync intervals in seconds, the interval being a log2: 1 gives 10 << 1 = 20 s. Intervals
// below one second count as one second, giving 10 s.
void SlaveClock::restartSyncReceipt() { syncReceiptLeft_ = 10 << (syncInterval_ < 0 ? 0 : syncInterval_); }

void SlaveClock::tick(unsigned seconds) {
  syncReceiptLeft_ -= static_cast<int>(seconds);
  if (syncReceiptLeft_ <= 0) {
    restartSyncReceipt();
    if (state_ == State::Listening || state_ == State::Passive || state_ == State::Uncalibrated ||
        state_ == State::Slave) {
      // No master heard from: forget them all, and publish nothing until Syncs come again.
      state_ = State::Listening;
      // offset_ and oneWay_ keep their last values; only what ties the clock to a master is
      // cleared.
      parent_.reset();
      parentSync_.reset();
      lastSync_.reset();
      awaitedFollowUp_.reset();
      delayReqOpen_.reset();
      foreign_.clear();
      nextSlot_ = 0;
      foreignChanged_ = false;
    }
  }
  // Each Sync with a receive time sets the mark, so a better master heard since the last tick
  // takes over here.
  if (foreignChanged_ &&
      (state_ == State::Listening || state_ == State::Passive || state_ == State::Slave || state_ == State::Master))
    decide();
}

void SlaveClock::recordForeignMaster(const Header& h, const SyncBody& b) {
  foreignChanged_ = true;
  for (ForeignMaster& m : foreign_)
    if (m.source == h.source && m.port == h.portId) {
      ++m.syncs;
      m.header = h;
      m.sync = b;
      return;
    }
  ForeignMaster added{h.source, h.portId, 1, h, b};
  if (foreign_.size() < ForeignMasters) {
    foreign_.push_back(added);
    return;
  }
  // The full table is overwritten in turn: the sixth master replaces slot 0, the seventh slot 1,
  // whichever of them is the parent.
  foreign_[nextSlot_] = added;
  nextSlot_ = (nextSlot_ + 1) % ForeignMasters;
}

// Slave only: the best foreign master becomes the parent; an empty table leaves all as is.
void SlaveClock::decide() {
  foreignChanged_ = false;
  if (foreign_.empty()) return;
  const ForeignMaster* best = &foreign_.front();
  for (const ForeignMaster& m : foreign_)
    if (betterMaster(m, *best)) best = &m;
  // Following again resets the sequence and request state, so it is done only when source or port
  // really changes.
  if (!parent_ || !(best->source == *parent_) || best->port != parentPort_) follow(*best);
  state_ = State::Slave;
}

void SlaveClock::follow(const ForeignMaster& m) {
  parent_ = m.source;
  parentPort_ = m.port;
  parentSync_ = m.sync;
  // Sequence numbers belong to one master. Kept, the old number could make the new master's Syncs
  // look stale, and an old Follow_Up or Delay_Resp could still match.
  lastSync_.reset();
  awaitedFollowUp_.reset();
  delayReqOpen_.reset();
}

std::optional<std::vector<std::uint8_t>> SlaveClock::takeManagementAnswer() {
  auto answer = std::move(managementAnswer_);
  // A moved-from optional still counts as holding a value, so without the reset the next call
  // would return an answer again.
  managementAnswer_.reset();
  return answer;
}

// Builds at most one answer and leaves it in managementAnswer_, where a later one replaces an
// answer not yet taken. Cases that break must have filled p, which is dereferenced at the end;
// cases that return give no answer.
void SlaveClock::onManagement(const Header& h, const ManagementBody& b) {
  const Uuid everyone{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  if (!(b.target == hostUuid()) && !(b.target == everyone)) return;
  const Uuid me = hostUuid();
  std::optional<Parameters> p;
  std::uint8_t key = KeyNull;
  switch (b.key) {
    case KeyObtainIdentity: {
      key = KeyClockIdentity;
      p.emplace(64);
      p->u8(3, 1);
      p->raw(4, me.bytes, 6);
      p->u16(14, 1);
      p->raw(16, manufacturer_.data(), std::min<std::size_t>(manufacturer_.size(), 48));
      break;
    }
    case KeyGetDefaultDataSet: {
      key = KeyDefaultDataSet;
      p.emplace(76);
      p->u8(3, 1);
      p->raw(4, me.bytes, 6);
      p->u16(14, 1);
      p->u8(19, 255);  // a slave-only clock
      p->raw(20, "DFLT", 4);
      p->u8(31, 1);  // takes Follow_Up
      p->u8(39, 1);  // initializable
      p->u8(51, static_cast<std::uint8_t>(syncInterval_));
      p->raw(52, Subdomain, 16);
      p->u16(70, 1);
      p->u16(74, ForeignMasters);
      break;
    }
    case KeyGetCurrentDataSet: {
      key = KeyCurrentDataSet;
      p.emplace(20);
      // This clock is one step further from the grandmaster than its parent; 0 means no parent
      // Sync is held.
      p->u16(2, parentSync_ ? static_cast<std::uint16_t>(parentSync_->stepsRemoved + 1) : 0);
      p->time(4, offset_);
      p->time(12, oneWay_);
      break;
    }
    case KeyGetParentDataSet: {
      key = KeyParentDataSet;
      p.emplace(88);
      // Without a parent the answer names this clock as its own parent and reports the SyncBody
      // defaults, such as stratum 4 and DFLT.
      const SyncBody gm = parentSync_.value_or(SyncBody{});
      p->u8(3, 1);
      p->raw(4, (parent_ ? *parent_ : me).bytes, 6);
      p->u16(14, parent_ ? parentPort_ : 1);
      p->u16(18, lastSync_.value_or(0));
      p->u8(51, gm.grandmasterTechnology);
      p->raw(52, gm.grandmaster.bytes, 6);
      p->u16(62, gm.grandmasterPort);
      p->u8(67, gm.grandmasterStratum);
      p->raw(68, gm.grandmasterIdentifier, 4);
      p->u16(74, static_cast<std::uint16_t>(gm.grandmasterVariance));
      p->u8(79, gm.grandmasterPreferred);
      p->u8(83, gm.grandmasterBoundary);
      p->u16(86, gm.grandmasterSequence);
      break;
    }
    case KeyGetPortDataSet: {
      key = KeyPortDataSet;
      p.emplace(60);
      p->u16(2, 1);
      // The enum's position goes on the wire: Listening is 3, Slave is 8. Reordering State would
      // change the answer.
      p->u8(7, static_cast<std::uint8_t>(state_));
      p->u16(10, lastSync_.value_or(0));
      p->u16(14, generalSequence_);
      p->u8(19, 1);
      p->raw(20, me.bytes, 6);
      p->u16(30, 1);
      p->u16(54, EventPort);
      p->u16(58, GeneralPort);
      break;
    }
    case KeyGetGlobalTimeDataSet: {
      key = KeyGlobalTimeDataSet;
      p.emplace(24);
      p->time(0, Time::fromNs(static_cast<std::int64_t>(VTETS_hostNow())));
      break;
    }
    case KeyGetForeignDataSet: {
      // The record asked for, counted from 1; one the table does not hold has no answer data.
      const std::size_t record =
          b.parameters.size() >= 4 ? (std::size_t{b.parameters[2]} << 8 | b.parameters[3]) : std::size_t{1};
      // With three masters held, record 0 or 4 is answered with KeyNull and no parameters.
      if (record < 1 || record > foreign_.size()) {
        p.emplace(0);
        break;
      }
      key = KeyForeignDataSet;
      const ForeignMaster& m = foreign_[record - 1];
      p.emplace(28);
      p->u16(2, 1);
      p->u16(6, static_cast<std::uint16_t>(record));
      p->u8(11, m.header.technology);
      p->raw(12, m.source.bytes, 6);
      p->u16(22, m.port);
      // The count has 32 bits but the field 16, so it stays at 65535 instead of wrapping.
      p->u16(26, static_cast<std::uint16_t>(std::min<std::uint32_t>(m.syncs, 0xFFFF)));
      break;
    }
    case KeySetSyncInterval:
      if (b.parameters.size() >= 4) {
        syncInterval_ = static_cast<std::int8_t>(b.parameters[3]);
        restartSyncReceipt();
      }
      return;
    default: return;  // settings this clock does not take
  }
  Header r;
  std::memcpy(r.subdomain, Subdomain, sizeof r.subdomain);
  r.messageType = GeneralMessage;
  r.source = me;
  r.sequenceId = ++generalSequence_;
  r.control = Management;
  ManagementBody m;
  m.targetTechnology = h.technology;
  m.target = h.source;
  m.targetPort = h.portId;
  m.startingBoundaryHops = b.startingBoundaryHops;
  m.key = key;
  m.parameters = std::move(p->bytes);
  managementAnswer_ = encodeManagement(r, m);
}

// Breaking out of the switch counts the datagram as dropped; returning does not. Another version,
// subdomain or control is ignored uncounted. Only a Sync can give the caller something to send.
std::optional<std::vector<std::uint8_t>> SlaveClock::handle(const std::uint8_t* data, std::size_t length,
                                                            std::optional<Time> receipt) {
  Header h;
  if (!decodeHeader(data, length, h)) {
    ++dropped_;
    return std::nullopt;
  }
  if (h.versionPtp != 1 || !h.fromDefaultSubdomain()) return std::nullopt;
  switch (h.control) {
    case Sync: {
      SyncBody b;
      if (!decodeSync(data, length, b)) break;
      if (!receipt) return std::nullopt;  // a Sync only counts with its receive time
      return onSync(h, b, *receipt);
    }
    case FollowUp: {
      FollowUpBody b;
      if (!decodeFollowUp(data, length, b)) break;
      // An empty awaitedFollowUp_ equals no number. Clearing it on a match keeps a repeated
      // Follow_Up from being measured twice.
      if (parent_ && h.source == *parent_ && awaitedFollowUp_ == b.associatedSequenceId) {
        awaitedFollowUp_.reset();
        measure(b.preciseOrigin);
      }
      return std::nullopt;
    }
    case DelayResp: {
      DelayRespBody b;
      if (!decodeDelayResp(data, length, b)) break;
      // Only the answer to this port's own last request.
      if (parent_ && h.source == *parent_ && b.requestingSource == hostUuid() && b.requestingPortId == 1 &&
          delayReqOpen_ == b.requestingSequenceId) {
        delayReqOpen_.reset();
        updateDelay(b.receipt);
      }
      return std::nullopt;
    }
    case Management: {
      ManagementBody b;
      if (!decodeManagement(data, length, b)) break;
      onManagement(h, b);
      return std::nullopt;
    }
    default: return std::nullopt;  // Delay_Req of other slaves
  }
  ++dropped_;
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> SlaveClock::onSync(const Header& h, const SyncBody& b, const Time& receipt) {
  recordForeignMaster(h, b);
  // Without a parent the best master heard so far is followed at once; a better one that
  // comes later is taken at the next tick's decision.
  if (state_ == State::Listening || !parent_) decide();
  if (!parent_ || !(h.source == *parent_) || h.portId != parentPort_) return std::nullopt;
  // Taken before the sequence check, so even a repeated Sync refreshes the parent's data set.
  parentSync_ = b;
  // The signed 16-bit difference survives wrap-around: 0 after 65535 gives 1 and is accepted,
  // while a duplicate gives 0 and is ignored. Ignored Syncs do not restart the receipt timer.
  if (lastSync_ && static_cast<std::int16_t>(h.sequenceId - *lastSync_) <= 0) return std::nullopt;
  lastSync_ = h.sequenceId;
  // Stored because a Follow_Up brings only the origin time; measure() pairs it with this receipt.
  syncReceipt_ = receipt;
  if (h.flags & FlagAssist) awaitedFollowUp_ = h.sequenceId;
  else measure(b.origin);
  restartSyncReceipt();
  if (--countdown_ > 0) return std::nullopt;
  // The generator yields 0 to 32767, so the next request comes 2 to 29 accepted Syncs later.
  countdown_ = 2 + random(random_) % 28;
  return delayRequest();
}

std::vector<std::uint8_t> SlaveClock::delayRequest() {
  Header h;
  std::memcpy(h.subdomain, Subdomain, sizeof h.subdomain);
  h.messageType = EventMessage;
  h.source = hostUuid();
  h.sequenceId = ++delayReqSequence_;
  h.control = DelayReq;
  SyncBody b;
  b.origin = Time::fromNs(static_cast<std::int64_t>(VTETS_hostNow()));
  b.syncInterval = syncInterval_;
  // Only the newest request stays open; a late answer to an earlier one no longer matches.
  delayReqOpen_ = h.sequenceId;
  return encodeSync(h, b);
}

// Receipt minus origin holds both the clock offset and the travel time, so the known one-way delay
// is taken off. It is still zero until the first Delay_Resp.
void SlaveClock::measure(const Time& origin) {
  masterToSlave_ = syncReceipt_ - origin;
  const Time raw = masterToSlave_ - oneWay_;
  // An offset of a second or more is taken over unfiltered, and the filter starts again from zero.
  if (raw.seconds != 0) {
    offsetPrevious_ = 0;
    offset_ = raw;
  } else {
    const std::int64_t ns = raw.nanoseconds;
    // The mean of this raw offset and the one before: 300 ns after 100 ns gives 150 + 50 = 200 ns.
    offset_ = Time::fromNs(ns / 2 + offsetPrevious_ / 2);
    offsetPrevious_ = ns;
  }
  ++measured_;
  if (publish_) publish_(offset_);
}

void SlaveClock::updateDelay(const Time& boardReceipt) {
  // Board time minus host time, so the offset enters with the opposite sign to masterToSlave_ and
  // cancels in the sum, leaving twice the mean delay.
  const Time slaveToMaster = boardReceipt - delayReqSent_;
  // The sum's seconds and nanoseconds are halved each.
  const Time sum = masterToSlave_ + slaveToMaster;
  const Time delay = Time::fromNs(sum.seconds / 2 * 1000000000ll + sum.nanoseconds / 2);
  if (delay.seconds != 0) {
    delayExponent_ = 0;
    delayPrevious_ = 0;
    delayFiltered_ = 0;
    oneWay_ = delay;
    return;
  }
  const std::int64_t ns = delay.nanoseconds;
  // Finds the largest s up to 6 with |delayFiltered_| < 2^(31-s), which keeps the product below
  // under 2^31. At 40 ms, a shift by 25 leaves 1, so s drops to 5 and the divisor is capped at 32.
  int s = 6;
  while (s > 0 && (std::llabs(delayFiltered_) >> (31 - s)) != 0) --s;
  delayExponent_ = std::min(delayExponent_ + 1, 1 << s);
  const std::int64_t e = delayExponent_;
  // A running average whose divisor grows by one per sample up to the cap. With a steady 200 ns,
  // the first sample gives 100 / 1 = 100, the second 100 / 2 + 200 / 2 = 150.
  delayFiltered_ = (e - 1) * delayFiltered_ / e + (ns / 2 + delayPrevious_ / 2) / e;
  delayPrevious_ = ns;
  oneWay_ = Time::fromNs(delayFiltered_);
}

}  // namespace VtNPtp
