#include "PtpSlaveClock.h"

#include <cstdlib>
#include <cstring>

#include "VtOncRpc/VtETS.h"

namespace VtNPtp {

Uuid hostUuid() { return Uuid{{0x00, 0x0D, 0x41, 0x7A, 0x50, 0x52}}; }

SlaveClock::SlaveClock(Publisher publish, std::int8_t syncInterval)
    : publish_(std::move(publish)),
      syncInterval_(syncInterval),
      random_(static_cast<std::int8_t>(hostUuid().bytes[5])) {
  restartSyncReceipt();
}

void SlaveClock::restartSyncReceipt() { syncReceiptLeft_ = 10 << (syncInterval_ < 0 ? 0 : syncInterval_); }

void SlaveClock::tick(unsigned seconds) {
  syncReceiptLeft_ -= static_cast<int>(seconds);
  if (syncReceiptLeft_ > 0) return;
  restartSyncReceipt();
  if (state_ == State::Listening || state_ == State::Passive || state_ == State::Uncalibrated ||
      state_ == State::Slave) {
    // No master heard from: forget it, and publish nothing until Syncs come again.
    state_ = State::Listening;
    parent_.reset();
    lastSync_.reset();
    awaitedFollowUp_.reset();
    delayReqOpen_.reset();
  }
}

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
    default: return std::nullopt;  // Delay_Req of other slaves, management
  }
  ++dropped_;
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> SlaveClock::onSync(const Header& h, const SyncBody& b, const Time& receipt) {
  if (state_ == State::Listening || !parent_) {
    // The best (here the only) master heard: a slave-only clock follows it.
    parent_ = h.source;
    parentPort_ = h.portId;
    lastSync_.reset();
    state_ = State::Slave;
  }
  if (!(h.source == *parent_) || h.portId != parentPort_) return std::nullopt;
  if (lastSync_ && static_cast<std::int16_t>(h.sequenceId - *lastSync_) <= 0) return std::nullopt;
  lastSync_ = h.sequenceId;
  syncReceipt_ = receipt;
  if (h.flags & FlagAssist) awaitedFollowUp_ = h.sequenceId;
  else measure(b.origin);
  restartSyncReceipt();
  if (--countdown_ > 0) return std::nullopt;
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
  delayReqOpen_ = h.sequenceId;
  return encodeSync(h, b);
}

void SlaveClock::measure(const Time& origin) {
  masterToSlave_ = syncReceipt_ - origin;
  const Time raw = masterToSlave_ - oneWay_;
  if (raw.seconds != 0) {
    offsetPrevious_ = 0;
    offset_ = raw;
  } else {
    const std::int64_t ns = raw.nanoseconds;
    offset_ = Time::fromNs(ns / 2 + offsetPrevious_ / 2);
    offsetPrevious_ = ns;
  }
  ++measured_;
  if (publish_) publish_(offset_);
}

void SlaveClock::updateDelay(const Time& boardReceipt) {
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
  int s = 6;
  while (s > 0 && (std::llabs(delayFiltered_) >> (31 - s)) != 0) --s;
  delayExponent_ = std::min(delayExponent_ + 1, 1 << s);
  const std::int64_t e = delayExponent_;
  delayFiltered_ = (e - 1) * delayFiltered_ / e + (ns / 2 + delayPrevious_ / 2) / e;
  delayPrevious_ = ns;
  oneWay_ = Time::fromNs(delayFiltered_);
}

}  // namespace VtNPtp
