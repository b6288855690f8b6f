// The PTP version 1 slave clock against a master played by the test: datagrams built with
// the messages' encoders, host receive times chosen by the test, the tick given by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PtpMessages.h"
#include "PtpSlaveClock.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtOncRpc/VtETS.h"

namespace {

using namespace VtNPtp;

constexpr std::int64_t kSecond = 1000000000ll;
const Uuid kMaster{{0x00, 0x0D, 0x41, 0x00, 0x00, 0x01}};

// A master whose clock is the host's plus `offset`, with a path of `delay` each way.
struct Master {
  std::int64_t offset, delay;
  bool assist;
  Uuid uuid = kMaster;
  std::uint16_t sequence = 0;

  Header header(std::uint8_t control) const {
    Header h;
    std::memcpy(h.subdomain, Subdomain, sizeof h.subdomain);
    h.source = uuid;
    h.sequenceId = sequence;
    h.control = control;
    h.messageType = control == Sync || control == DelayReq ? EventMessage : GeneralMessage;
    return h;
  }
  // One Sync sent at host time `at` (and its Follow_Up): fed to the clock, which may answer
  // with a Delay_Req; that one is answered as the board would.
  void sync(SlaveClock& clock, std::int64_t at) {
    ++sequence;
    Header h = header(Sync);
    if (assist) h.flags = FlagAssist;
    SyncBody b;
    b.origin = Time::fromNs(assist ? 0 : at + offset);
    const auto m = encodeSync(h, b);
    auto request = clock.handle(m.data(), m.size(), Time::fromNs(at + delay));
    if (assist) {
      const auto f = encodeFollowUp(header(FollowUp), FollowUpBody{sequence, Time::fromNs(at + offset)});
      EXPECT_FALSE(clock.handle(f.data(), f.size(), std::nullopt));
    }
    if (!request) return;
    Header rh;
    ASSERT_TRUE(decodeHeader(request->data(), request->size(), rh));
    EXPECT_EQ(rh.control, DelayReq);
    EXPECT_EQ(request->size(), SyncLength);
    const std::int64_t sent = at + delay + 1000;
    clock.delayRequestSent(Time::fromNs(sent));
    DelayRespBody r;
    r.receipt = Time::fromNs(sent + delay + offset);
    r.requestingSource = rh.source;
    r.requestingPortId = rh.portId;
    r.requestingSequenceId = rh.sequenceId;
    const auto resp = encodeDelayResp(header(DelayResp), r);
    EXPECT_FALSE(clock.handle(resp.data(), resp.size(), std::nullopt));
  }
};

TEST(PtpSlave, AnOffsetOfFiveSecondsIsRecoveredWithAndWithoutFollowUp) {
  for (bool assist : {false, true}) {
    SCOPED_TRACE(assist ? "with Follow_Up" : "Sync alone");
    std::vector<Time> published;
    SlaveClock clock([&](const Time& t) { published.push_back(t); });
    Master master{5 * kSecond, 40000, assist};
    std::int64_t at = 100 * kSecond;
    for (int i = 0; i < 40; ++i, at += 2 * kSecond) master.sync(clock, at);
    EXPECT_EQ(clock.state(), State::Slave);
    ASSERT_EQ(published.size(), 40u) << "one pair per Sync";
    // Board time = host time - offset: the offset is -5 s, the one-way delay learnt.
    EXPECT_NEAR(static_cast<double>(clock.offset().ns()), -5.0 * kSecond, 5e6) << "within 5 ms";
    EXPECT_NEAR(static_cast<double>(published.back().ns()), -5.0 * kSecond, 5e6);
    EXPECT_GT(clock.oneWayDelay().ns(), 0);
    EXPECT_EQ(clock.dropped(), 0u);
  }
}

TEST(PtpSlave, MalformedAndForeignDatagramsChangeNothingButShortOnesAreCounted) {
  SlaveClock clock(nullptr);
  Master master{kSecond, 1000, false};
  master.sync(clock, 10 * kSecond);
  const Time before = clock.offset();
  const std::uint64_t measured = clock.measurements();
  Header h = master.header(Sync);
  h.sequenceId = 50;
  auto sync = encodeSync(h, SyncBody{Time::fromNs(0), 1});
  auto wrongVersion = sync;
  wrongVersion[1] = 2;
  auto wrongSubdomain = sync;
  wrongSubdomain[5] = 'X';
  Header followUp = master.header(FollowUp);
  Header resp = master.header(DelayResp);
  DelayRespBody other;
  other.requestingSource = Uuid{{9, 9, 9, 9, 9, 9}};
  other.requestingPortId = 1;
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint64_t dropped;  // counted as short
  } cases[] = {
      {"39 bytes", std::vector<std::uint8_t>(sync.begin(), sync.begin() + 39), 1},
      {"a Sync of 123 bytes", std::vector<std::uint8_t>(sync.begin(), sync.begin() + 123), 1},
      {"a Follow_Up of 51 bytes", std::vector<std::uint8_t>(51, 0), 0},  // no subdomain: ignored first
      {"a short Follow_Up",
       [&] {
         auto f = encodeFollowUp(followUp, FollowUpBody{50, Time::fromNs(0)});
         f.resize(51);
         return f;
       }(),
       1},
      {"a short Delay_Resp",
       [&] {
         auto r = encodeDelayResp(resp, other);
         r.resize(59);
         return r;
       }(),
       1},
      {"version 2", wrongVersion, 0},
      {"another subdomain", wrongSubdomain, 0},
      {"a Delay_Resp to another port", encodeDelayResp(resp, other), 0},
      {"a Follow_Up nobody awaits", encodeFollowUp(followUp, FollowUpBody{50, Time::fromNs(0)}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t dropped = clock.dropped();
    EXPECT_FALSE(clock.handle(c.bytes.data(), c.bytes.size(), Time::fromNs(11 * kSecond)));
    EXPECT_EQ(clock.dropped() - dropped, c.dropped);
    EXPECT_EQ(clock.state(), State::Slave) << "no datagram faults the clock";
    EXPECT_EQ(clock.offset().ns(), before.ns());
    EXPECT_EQ(clock.measurements(), measured);
  }
  // The clock goes on measuring.
  master.sync(clock, 12 * kSecond);
  EXPECT_EQ(clock.measurements(), measured + 1);
}

TEST(PtpSlave, StoppedSyncsLeaveTheClockListeningUntilTheyResume) {
  int published = 0;
  SlaveClock clock([&](const Time&) { ++published; });
  Master master{kSecond, 1000, false};
  master.sync(clock, 10 * kSecond);
  EXPECT_EQ(published, 1);
  clock.tick(19);
  EXPECT_EQ(clock.state(), State::Slave) << "19 s without a Sync";
  clock.tick(1);
  EXPECT_EQ(clock.state(), State::Listening) << "20 s without a Sync (interval 1)";
  // A Sync of the same master brings it back and publishes again.
  master.sync(clock, 40 * kSecond);
  EXPECT_EQ(clock.state(), State::Slave);
  EXPECT_EQ(published, 2);
  // Each clock runs on its own timers: a silent neighbour does not touch a clock that hears.
  SlaveClock heard(nullptr), silent(nullptr);
  Master other{kSecond, 1000, false};
  for (int s = 0; s < 30; s += 2) {
    other.sync(heard, (50 + s) * kSecond);
    heard.tick(2);
    silent.tick(2);
  }
  EXPECT_EQ(heard.state(), State::Slave);
  EXPECT_EQ(silent.state(), State::Listening);
}

TEST(PtpSlave, TheDelayRequestCountdownStaysBetweenTwoAndTwentyNine) {
  std::int32_t zero = 0, seeded = 0x12345987;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(VtNPtp::random(zero), VtNPtp::random(seeded));
  SlaveClock clock(nullptr);
  Master master{0, 1000, false};
  EXPECT_EQ(clock.delayReqCountdown(), 1) << "the first Delay_Req follows the first Sync";
  for (int i = 0; i < 500; ++i) {
    master.sync(clock, (10 + 2 * i) * kSecond);
    EXPECT_GE(clock.delayReqCountdown(), 1);
    EXPECT_LE(clock.delayReqCountdown(), 29);
  }
}

TEST(PtpSlave, APublishedPairHasRateZeroFirstAndTheBoardTimeOfTheOffset) {
  ::setenv("ZPR_ETS_INSTANCE", (".ptp" + std::to_string(::getpid())).c_str(), 1);
  VtCErrorListPool pool(3, 20, 4, 300, 0);
  ASSERT_EQ(VTETS_init(pool), 0);
  std::uint32_t handle = 0;
  const std::uint32_t board = 0x0B00A8C0;
  ASSERT_EQ(VTETS_connectDevice(pool, board, &handle), 0);
  EXPECT_FALSE(publishTimePair(pool, board + 1, Time::fromNs(0))) << "no entry, nothing published";
  ASSERT_TRUE(publishTimePair(pool, board, Time::fromNs(-5 * kSecond)));
  std::uint64_t host = 0, boardNs = 0;
  ASSERT_EQ(VTETS_getTimestamp(pool, handle, &host, &boardNs), 0);
  EXPECT_EQ(static_cast<std::int64_t>(boardNs - host), 5 * kSecond);
  VtETSTimestamp h{}, b{};
  double rate = 1;
  ASSERT_TRUE(VtCETSShmem::instance().getTimestamp(pool, handle, &h, &b, &rate));
  EXPECT_EQ(rate, 0.0) << "the first pair";
  ASSERT_TRUE(publishTimePair(pool, board, Time::fromNs(-5 * kSecond)));
  ASSERT_TRUE(VtCETSShmem::instance().getTimestamp(pool, handle, &h, &b, &rate));
  EXPECT_EQ(rate, 0.0) << "the same offset: the clocks run alike";
  EXPECT_EQ(VTETS_disconnectDevice(pool, handle), 0);
  EXPECT_EQ(VTETS_deinit(pool), 0);
}

}  // namespace
