// The PTP version 1 slave clock against a master played by the test: datagrams built with
// the messages' encoders, host receive times chosen by the test, the tick given by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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
  // Nanoseconds, both added to host times. With offset 5 s and delay 40000, a Sync sent at host
  // time 100 s carries origin 105 s and is received at host time 100 s + 40000 ns.
  std::int64_t offset, delay;
  bool assist;
  Uuid uuid = kMaster;
  // Counts this master's Syncs. header() copies the current value, so a Follow_Up or Delay_Resp
  // built after a Sync carries that Sync's number.
  std::uint16_t sequence = 0;
  SyncBody data{};  // the grandmaster data its Syncs carry

  // The common header for a message of this master. It takes the current sequence, so sync() must
  // increment that before building one.
  Header header(std::uint8_t control) const {
    Header h;
    std::memcpy(h.subdomain, Subdomain, sizeof h.subdomain);
    h.source = uuid;
    h.sequenceId = sequence;
    h.control = control;
    // Sync and Delay_Req are the messages whose passage is timestamped. The others, management
    // queries included, go out as general messages.
    h.messageType = control == Sync || control == DelayReq ? EventMessage : GeneralMessage;
    return h;
  }
  // One Sync sent at host time `at` (and its Follow_Up): fed to the clock, which may answer
  // with a Delay_Req; that one is answered as the board would.
  void sync(SlaveClock& clock, std::int64_t at) {
    // Incremented first, so a new master's first Sync has number 1 and its Follow_Up can name the
    // same number.
    ++sequence;
    Header h = header(Sync);
    if (assist) h.flags = FlagAssist;
    SyncBody b = data;
    // With a Follow_Up to come, the Sync carries origin 0. A clock that used this value instead of
    // the Follow_Up's would miss the expected offset by far more than the tests tolerate.
    b.origin = Time::fromNs(assist ? 0 : at + offset);
    const auto m = encodeSync(h, b);
    // The receive time is on the host's clock and includes the path, while the origin above is on
    // the master's clock. The clock has to separate the two from several exchanges.
    auto request = clock.handle(m.data(), m.size(), Time::fromNs(at + delay));
    if (assist) {
      // The body names the Sync it completes by sequence and brings the origin that Sync left out.
      // A general message needs no receive time, hence the nullopt.
      const auto f = encodeFollowUp(header(FollowUp), FollowUpBody{sequence, Time::fromNs(at + offset)});
      EXPECT_FALSE(clock.handle(f.data(), f.size(), std::nullopt));
    }
    // Only some Syncs draw a Delay_Req, as the clock counts down between them. The others end here
    // and leave the path measurement as it was.
    if (!request) return;
    Header rh;
    ASSERT_TRUE(decodeHeader(request->data(), request->size(), rh));
    EXPECT_EQ(rh.control, DelayReq);
    EXPECT_EQ(request->size(), SyncLength);
    // The request leaves 1000 ns after the Sync arrived, still in host time.
    const std::int64_t sent = at + delay + 1000;
    // The send time is known only after handle() has returned the bytes, so it is reported
    // separately, and before the response that completes the exchange.
    clock.delayRequestSent(Time::fromNs(sent));
    DelayRespBody r;
    // The receipt is in the master's time. With offset 5 s and delay 40000, the Sync leg reads
    // 40000 ns - 5 s and this leg 40000 ns + 5 s. Half their sum is the path of 40000 ns, half the
    // difference gives the offset of -5 s.
    r.receipt = Time::fromNs(sent + delay + offset);
    // Source, port and sequence are echoed from the request. A response naming another port is
    // ignored, as the table of malformed datagrams checks.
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
    // The host time moves 2 s per Sync. Forty of them leave room for several delay exchanges and
    // for the measured offset to settle within the tolerance.
    for (int i = 0; i < 40; ++i, at += 2 * kSecond) master.sync(clock, at);
    EXPECT_EQ(clock.state(), State::Slave);
    // An ASSERT, because published.back() below needs at least one element.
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
  // One good Sync makes the clock a slave with a measured offset, so a datagram wrongly acted on
  // would show against these saved values.
  master.sync(clock, 10 * kSecond);
  const Time before = clock.offset();
  const std::uint64_t measured = clock.measurements();
  Header h = master.header(Sync);
  // Sequence 50 is clear of the 1 this master has used so far. The Follow_Ups in the table name 50
  // as well, and no accepted Sync has that number.
  h.sequenceId = 50;
  auto sync = encodeSync(h, SyncBody{});
  auto wrongVersion = sync;
  // The low byte of the big-endian version word. The rest of the datagram stays a valid Sync, so
  // the version alone must turn it away.
  wrongVersion[1] = 2;
  auto wrongSubdomain = sync;
  // Changes one character inside the subdomain name and leaves the length valid.
  wrongSubdomain[5] = 'X';
  Header followUp = master.header(FollowUp);
  Header resp = master.header(DelayResp);
  DelayRespBody other;
  // A port that is not the clock's own, so the response answers somebody else's request.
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
         // Encoded in full and then cut, so version and subdomain pass and the length is what
         // fails. The 51 zero bytes of the row above fail on the subdomain first and are not
         // counted.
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
      {"a short management message",
       [&] {
         ManagementBody q;
         q.target = hostUuid();
         q.key = KeyObtainIdentity;
         auto m = encodeManagement(master.header(Management), q);
         m.resize(59);
         return m;
       }(),
       1},
      {"management parameters past the datagram",
       [&] {
         ManagementBody q;
         q.target = hostUuid();
         q.key = KeyGetForeignDataSet;
         // The encoded message announces four parameter bytes. The cut to 62 below keeps the fixed
         // part but not all four, so reading by the announced length would run past the end.
         q.parameters = {0, 0, 0, 1};
         auto m = encodeManagement(master.header(Management), q);
         m.resize(62);
         return m;
       }(),
       1},
  };
  // One clock takes all rows in turn, so a row that left something behind would also upset the
  // rows after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t dropped = clock.dropped();
    // Every row gets a receive time, so a bad Sync cannot be passed over merely for lacking one.
    EXPECT_FALSE(clock.handle(c.bytes.data(), c.bytes.size(), Time::fromNs(11 * kSecond)));
    // The counter only accumulates, so each row looks at its own increase.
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
  // tick() takes the seconds gone by and they add up: 19 stays below the limit of 20, and one more
  // reaches it.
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
  // Fifteen rounds of 2 s make 30 s, past the limit of 20. The first clock gets a Sync before each
  // tick and so never has more than 2 s on its timer.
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
  // A state of 0 draws the same numbers as 0x12345987, a hundred times in a row, so a clock may
  // start from zero.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(VtNPtp::random(zero), VtNPtp::random(seeded));
  SlaveClock clock(nullptr);
  Master master{0, 1000, false};
  EXPECT_EQ(clock.delayReqCountdown(), 1) << "the first Delay_Req follows the first Sync";
  // No tick is given, so only Syncs can move the countdown. At no more than 29 Syncs a round, 500
  // of them pass through at least 17 rounds.
  for (int i = 0; i < 500; ++i) {
    master.sync(clock, (10 + 2 * i) * kSecond);
    // Read between Syncs, the countdown may already have run down to 1, which is therefore the
    // lower bound here.
    EXPECT_GE(clock.delayReqCountdown(), 1);
    EXPECT_LE(clock.delayReqCountdown(), 29);
  }
}

// The process id in ZPR_ETS_INSTANCE gives test processes running side by side different values.
// It is set before VTETS_init is called.
TEST(PtpSlave, APublishedPairHasRateZeroFirstAndTheBoardTimeOfTheOffset) {
  ::setenv("ZPR_ETS_INSTANCE", (".ptp" + std::to_string(::getpid())).c_str(), 1);
  VtCErrorListPool pool(3, 20, 4, 300, 0);
  ASSERT_EQ(VTETS_init(pool), 0);
  std::uint32_t handle = 0;
  const std::uint32_t board = 0x0B00A8C0;
  ASSERT_EQ(VTETS_connectDevice(pool, board, &handle), 0);
  EXPECT_FALSE(publishTimePair(pool, board + 1, Time::fromNs(0))) << "no entry, nothing published";
  // The offset is host minus board, so -5 s publishes a board that is 5 s ahead of the host.
  ASSERT_TRUE(publishTimePair(pool, board, Time::fromNs(-5 * kSecond)));
  std::uint64_t host = 0, boardNs = 0;
  ASSERT_EQ(VTETS_getTimestamp(pool, handle, &host, &boardNs), 0);
  // The difference is taken unsigned and then read as signed, so it would also come out right for
  // a board behind the host.
  EXPECT_EQ(static_cast<std::int64_t>(boardNs - host), 5 * kSecond);
  VtETSTimestamp h{}, b{};
  // Starts at 1, so the 0.0 expected below must have been written by the call.
  double rate = 1;
  ASSERT_TRUE(VtCETSShmem::instance().getTimestamp(pool, handle, &h, &b, &rate));
  EXPECT_EQ(rate, 0.0) << "the first pair";
  // A second pair with an unchanged offset: neither clock gained on the other between the two, so
  // the rate stays 0.
  ASSERT_TRUE(publishTimePair(pool, board, Time::fromNs(-5 * kSecond)));
  ASSERT_TRUE(VtCETSShmem::instance().getTimestamp(pool, handle, &h, &b, &rate));
  EXPECT_EQ(rate, 0.0) << "the same offset: the clocks run alike";
  EXPECT_EQ(VTETS_disconnectDevice(pool, handle), 0);
  EXPECT_EQ(VTETS_deinit(pool), 0);
}

// Of two masters the clock follows the better by the data sets their Syncs carry, whichever
// it heard first; the offset it measures is then the better one's.
TEST(PtpSlave, OfTwoMastersTheBetterIsFollowed) {
  // The two differ only in the last byte, 3 against 5. `low` is always heard second, so it has to
  // win by comparison and not by coming first.
  const Uuid low{{0x00, 0x0D, 0x41, 0x00, 0x00, 0x03}}, high{{0x00, 0x0D, 0x41, 0x00, 0x00, 0x05}};
  auto grandmaster = [](const Uuid& u, std::uint8_t stratum, const char* id, std::int16_t variance, bool preferred) {
    SyncBody b;
    b.grandmaster = u;
    b.grandmasterStratum = stratum;
    // Copies exactly four characters without a terminator. Shorter identifiers are therefore
    // written with their padding, as in "NTP\0".
    std::memcpy(b.grandmasterIdentifier, id, 4);
    b.grandmasterVariance = variance;
    b.grandmasterPreferred = preferred;
    return b;
  };
  const Uuid shared{{0x00, 0x0D, 0x41, 0x00, 0x00, 0x09}};
  // Both data sets name the same grandmaster with equal properties, so only the steps removed, 1
  // against 2, or the sender can decide.
  SyncBody nearer = grandmaster(shared, 4, "DFLT", 0, false), farther = nearer;
  nearer.stepsRemoved = 1;
  farther.stepsRemoved = 2;
  const struct {
    const char* what;
    SyncBody first, second;  // heard first (from `high`), then (from `low`)
    // False where the first master has the better data set although its Uuid is the higher, so the
    // Uuid may count only when the rest is equal.
    bool secondWins;
  } cases[] = {
      {"the lower stratum", grandmaster(high, 4, "DFLT", 0, false), grandmaster(low, 2, "DFLT", 0, false), true},
      {"the preferred before the stratum", grandmaster(high, 4, "DFLT", 0, true), grandmaster(low, 1, "ATOM", 0, false),
       false},
      {"GPS before NTP", grandmaster(high, 3, "NTP\0", 0, false), grandmaster(low, 3, "GPS\0", 0, false), true},
      {"an identifier before an unknown one", grandmaster(high, 3, "HAND", 9, false),
       grandmaster(low, 3, "XYZW", 0, false), false},
      {"the lower variance", grandmaster(high, 3, "DFLT", 100, false), grandmaster(low, 3, "DFLT", -50, false), true},
      {"all alike: the lower grandmaster", grandmaster(high, 3, "DFLT", 0, false),
       grandmaster(low, 3, "DFLT", 0, false), true},
      {"one grandmaster: the fewer steps", farther, nearer, true},
      {"one grandmaster, as far: the lower sender", nearer, nearer, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlaveClock clock(nullptr);
    // The offsets of 1 s and 2 s show which master's time is being measured.
    Master a{1 * kSecond, 1000, false, high, 0, c.first}, b{2 * kSecond, 1000, false, low, 0, c.second};
    std::int64_t at = 10 * kSecond;
    a.sync(clock, at);
    EXPECT_EQ(clock.parent(), high) << "the only master heard is followed at once";
    // Both masters send in each round, 1 ms apart. The four ticks make 4 s in all, too little for
    // the Sync timer to run out.
    for (int i = 0; i < 4; ++i, at += 2 * kSecond) {
      a.sync(clock, at + 1000000);
      b.sync(clock, at + 2000000);
      clock.tick(1);
    }
    EXPECT_EQ(clock.state(), State::Slave);
    EXPECT_EQ(clock.parent(), c.secondWins ? low : high);
    // The expected values lie 1 s apart and the tolerance is 5 ms, so a mix of the two masters'
    // times would fail.
    EXPECT_NEAR(static_cast<double>(clock.offset().ns()), c.secondWins ? -2.0 * kSecond : -1.0 * kSecond, 5e6);
    EXPECT_EQ(clock.foreignMasters().size(), 2u);
  }
}

TEST(PtpSlave, TheForeignMasterTableHoldsFiveInRotationAndEmptiesWhenSyncsStop) {
  SlaveClock clock(nullptr);
  std::vector<Master> masters;
  // The masters differ only in the last byte of the Uuid, 1 to 7, which is what the slots are
  // checked by.
  for (std::uint8_t i = 1; i <= 7; ++i) masters.push_back(Master{kSecond, 1000, false, Uuid{{0, 0x0D, 0x41, 0, 1, i}}});
  // The first master is heard twice, so its slot counts 2 Syncs before the sixth master takes it
  // over.
  masters[0].sync(clock, 10 * kSecond);
  masters[0].sync(clock, 11 * kSecond);
  for (std::size_t i = 1; i < masters.size(); ++i) masters[i].sync(clock, (12 + i) * kSecond);
  // A reference to the clock's own table, so the checks after later Syncs see the current entries.
  const auto& table = clock.foreignMasters();
  ASSERT_EQ(table.size(), ForeignMasters);
  // The sixth and seventh took the first two slots in turn.
  const std::uint8_t held[] = {6, 7, 3, 4, 5};
  for (std::size_t i = 0; i < ForeignMasters; ++i) {
    EXPECT_EQ(table[i].source.bytes[5], held[i]) << "slot " << i;
    // A slot taken over starts counting anew: slot 0 must show 1 and not the evicted master's 2
    // plus one.
    EXPECT_EQ(table[i].syncs, 1u);
  }
  // This is the master with last byte 3, which kept slot 2 when the sixth and seventh came.
  masters[2].sync(clock, 30 * kSecond);
  EXPECT_EQ(table[2].syncs, 2u) << "a known master's entry is refreshed, not added";
  clock.tick(20);
  EXPECT_EQ(clock.state(), State::Listening);
  EXPECT_TRUE(clock.foreignMasters().empty());
  EXPECT_FALSE(clock.parent());
}

// Management queries to the clock's identity or to everyone are answered with the data set
// asked for; another clock's are not, and a setting it takes changes the clock.
TEST(PtpSlave, ManagementQueriesAreAnswered) {
  SlaveClock clock(nullptr);
  clock.setManufacturerIdentity("test bench");
  Master master{5 * kSecond, 1000, false};
  // Six Syncs, so the last sequence number and the foreign record's Sync count are both 6 in the
  // checks below.
  for (int i = 0; i < 6; ++i) master.sync(clock, (10 + 2 * i) * kSecond);
  const Uuid me = hostUuid(), everyone{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, other{{1, 2, 3, 4, 5, 6}};
  // Sends one query and collects the answer. The return value of handle() is for a Delay_Req and
  // stays empty here; a management answer is fetched with takeManagementAnswer().
  auto ask = [&](const Uuid& target, std::uint8_t key, std::vector<std::uint8_t> parameters = {}) {
    ManagementBody q;
    q.target = target;
    q.key = key;
    q.parameters = std::move(parameters);
    const auto m = encodeManagement(master.header(Management), q);
    EXPECT_FALSE(clock.handle(m.data(), m.size(), std::nullopt));
    return clock.takeManagementAnswer();
  };
  // Reads a big-endian 16-bit word: bytes 0x01, 0x02 give 0x0102.
  auto word16 = [](const ManagementBody& b, std::size_t at) { return b.parameters[at] << 8 | b.parameters[at + 1]; };
  const struct {
    const char* what;
    Uuid target;
    std::uint8_t key;
    std::vector<std::uint8_t> parameters;
    std::uint8_t answer;
    std::size_t length;
    std::function<void(const ManagementBody&)> check;
  } cases[] = {
      {"identity",
       me,
       KeyObtainIdentity,
       {},
       KeyClockIdentity,
       64,
       [&](const ManagementBody& b) {
         EXPECT_EQ(std::memcmp(b.parameters.data() + 4, me.bytes, 6), 0);
         EXPECT_EQ(word16(b, 14), 1);
         // Read up to the first zero byte, so this also checks that the text is terminated within
         // the field.
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.parameters.data() + 16)), "test bench");
         EXPECT_EQ(b.parameters[63], 0) << "zero-padded";
       }},
      {"identity to everyone", everyone, KeyObtainIdentity, {}, KeyClockIdentity, 64, nullptr},
      {"current data set",
       me,
       KeyGetCurrentDataSet,
       {},
       KeyCurrentDataSet,
       20,
       [&](const ManagementBody& b) {
         EXPECT_EQ(word16(b, 2), 1) << "one step from the grandmaster";
         const std::uint32_t seconds =
             std::uint32_t(b.parameters[4]) << 24 | b.parameters[5] << 16 | b.parameters[6] << 8 | b.parameters[7];
         // The offset is only near 5 s. A magnitude such as 4.9999 s has 4 in its whole seconds,
         // so both values are right.
         EXPECT_TRUE(seconds == 4 || seconds == 5) << seconds;
         EXPECT_NE(b.parameters[8] & 0x80, 0) << "negative: the board is ahead";
       }},
      {"parent data set",
       me,
       KeyGetParentDataSet,
       {},
       KeyParentDataSet,
       88,
       [&](const ManagementBody& b) {
         EXPECT_EQ(std::memcmp(b.parameters.data() + 4, kMaster.bytes, 6), 0);
         EXPECT_EQ(word16(b, 18), 6) << "the parent's last Sync";
       }},
      {"port data set",
       me,
       KeyGetPortDataSet,
       {},
       KeyPortDataSet,
       60,
       [&](const ManagementBody& b) { EXPECT_EQ(b.parameters[7], static_cast<std::uint8_t>(State::Slave)); }},
      {"default data set",
       me,
       KeyGetDefaultDataSet,
       {},
       KeyDefaultDataSet,
       76,
       [&](const ManagementBody& b) {
         EXPECT_EQ(b.parameters[19], 255) << "slave only";
         EXPECT_EQ(word16(b, 74), 5);
       }},
      {"global time data set", me, KeyGetGlobalTimeDataSet, {}, KeyGlobalTimeDataSet, 24, nullptr},
      {"foreign record 1",
       me,
       KeyGetForeignDataSet,
       {0, 0, 0, 1},
       KeyForeignDataSet,
       28,
       [&](const ManagementBody& b) {
         EXPECT_EQ(std::memcmp(b.parameters.data() + 12, kMaster.bytes, 6), 0);
         EXPECT_EQ(word16(b, 26), 6) << "its Syncs";
       }},
      {"a foreign record the table lacks", me, KeyGetForeignDataSet, {0, 0, 0, 2}, KeyNull, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = ask(c.target, c.key, c.parameters);
    // An ASSERT, because the answer is dereferenced right after.
    ASSERT_TRUE(answer);
    Header h;
    ManagementBody b;
    ASSERT_TRUE(decodeHeader(answer->data(), answer->size(), h));
    ASSERT_TRUE(decodeManagement(answer->data(), answer->size(), b));
    EXPECT_EQ(h.control, Management);
    EXPECT_EQ(h.source, me);
    EXPECT_EQ(b.target, kMaster) << "answered to the asker";
    EXPECT_EQ(b.key, c.answer);
    EXPECT_EQ(b.parameters.size(), c.length);
    // Rows with a null check are held only to the key and the length.
    if (c.check) c.check(b);
  }
  EXPECT_FALSE(ask(other, KeyObtainIdentity)) << "another clock's query";
  // An unknown key gets no answer at all, while a known key asking for a record the table lacks is
  // answered with KeyNull.
  EXPECT_FALSE(ask(me, KeyGetForeignDataSet + 100)) << "an unknown key";
  // Interval 0: the sync-receipt timer is 10 s from the next Sync on.
  EXPECT_FALSE(ask(me, KeySetSyncInterval, {0, 0, 0, 0}));
  // This Sync restarts the timer with the new interval. The 10 s tick that follows would not reach
  // the earlier limit of 20.
  master.sync(clock, 40 * kSecond);
  clock.tick(10);
  EXPECT_EQ(clock.state(), State::Listening);
  // Six Syncs at the start and one after the new interval; the management traffic measured
  // nothing.
  EXPECT_EQ(clock.measurements(), 7u);
}

}  // namespace
