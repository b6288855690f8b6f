// One PTP version 1 slave clock of the time-stamp service: the host's view of one board's
// clock. It only listens and measures: it never becomes master and never adjusts the host's
// clock; every offset it measures is handed to its publisher.
//
// The clock is fed datagrams that came from its board's address (with the host time of
// their receipt for the event port) and whole seconds of the tick. Its timers are its own:
// a clock never runs on another clock's timers. A datagram too short for its record is
// dropped and counted; it leaves the clock in the state it was in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PtpMessages.h"

class VtCErrorListPool;

namespace VtNPtp {

enum class State { Initializing, Faulty, Disabled, Listening, PreMaster, Master, Passive, Uncalibrated, Slave };

// The port identity of every clock of the host.
Uuid hostUuid();

// A master whose Syncs reached the clock, with the last of them.
struct ForeignMaster {
  Uuid source;
  std::uint16_t port = 0;
  std::uint32_t syncs = 0;
  Header header;
  SyncBody sync;
};
inline constexpr std::size_t ForeignMasters = 5;

// Whether a is the better master by the data sets its Syncs carry: of one grandmaster the
// fewer steps, then the lower sender; of two, the preferred, the lower stratum, the better
// clock identifier (ATOM, GPS, NTP, HAND, INIT, DFLT), the lower variance, the lower
// grandmaster identity.
bool betterMaster(const ForeignMaster& a, const ForeignMaster& b);

class SlaveClock {
 public:
  // offset: board time = host time - offset.
  using Publisher = std::function<void(const Time& offset)>;
  explicit SlaveClock(Publisher publish, std::int8_t syncInterval = 1);

  // A datagram from the board; receipt: the host time right after its receive (event port),
  // or nothing (general port). The Delay_Req to send, when one is due now.
  std::optional<std::vector<std::uint8_t>> handle(const std::uint8_t* data, std::size_t length,
                                                  std::optional<Time> receipt);
  // The host time right after the Delay_Req went out.
  void delayRequestSent(const Time& sent) { delayReqSent_ = sent; }
  // Seconds of the tick that passed: the sync-receipt timer runs down on them, and a
  // changed foreign-master table is decided on.
  void tick(unsigned seconds);
  // The answer to a management message handle() took, for the board's general port.
  std::optional<std::vector<std::uint8_t>> takeManagementAnswer();
  // The text of the identity answer's manufacturer field (48 bytes, zero-padded).
  void setManufacturerIdentity(const std::string& text) { manufacturer_ = text; }

  State state() const { return state_; }
  Time offset() const { return offset_; }
  Time oneWayDelay() const { return oneWay_; }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t measurements() const { return measured_; }
  // Syncs until the next Delay_Req.
  int delayReqCountdown() const { return countdown_; }
  const std::vector<ForeignMaster>& foreignMasters() const { return foreign_; }
  // The master followed, when there is one.
  std::optional<Uuid> parent() const { return parent_; }

 private:
  void restartSyncReceipt();
  void measure(const Time& origin);
  void updateDelay(const Time& boardReceipt);
  std::optional<std::vector<std::uint8_t>> onSync(const Header& h, const SyncBody& b, const Time& receipt);
  std::vector<std::uint8_t> delayRequest();
  void recordForeignMaster(const Header& h, const SyncBody& b);
  void decide();
  void follow(const ForeignMaster& m);
  void onManagement(const Header& h, const ManagementBody& b);

  Publisher publish_;
  std::int8_t syncInterval_;
  State state_ = State::Slave;
  int syncReceiptLeft_ = 0;
  std::optional<Uuid> parent_;
  std::uint16_t parentPort_ = 0;
  std::optional<std::uint16_t> lastSync_;
  std::optional<std::uint16_t> awaitedFollowUp_;
  Time syncReceipt_, masterToSlave_, offset_, oneWay_;
  std::int64_t offsetPrevious_ = 0, delayPrevious_ = 0;
  std::int64_t delayFiltered_ = 0;
  int delayExponent_ = 0;
  int countdown_ = 1;  // the first Delay_Req follows the first accepted Sync
  std::uint16_t delayReqSequence_ = 0;
  std::optional<std::uint16_t> delayReqOpen_;
  Time delayReqSent_;
  std::int32_t random_;
  std::uint64_t dropped_ = 0, measured_ = 0;
  std::vector<ForeignMaster> foreign_;
  std::size_t nextSlot_ = 0;  // the slot a new master takes once the table is full
  bool foreignChanged_ = false;
  std::optional<SyncBody> parentSync_;  // the followed master's last Sync
  std::uint16_t generalSequence_ = 0;
  std::string manufacturer_ = "Zephrun time-stamp service";
  std::optional<std::vector<std::uint8_t>> managementAnswer_;
};

// Publishes the pair of the measurement into the board's time-stamp entry (by its address):
// host now, board now by the offset, and the rate against the previous pair (0 for the
// first). False when the board has no entry.
bool publishTimePair(VtCErrorListPool& pool, std::uint32_t address, const Time& offset);

}  // namespace VtNPtp
