// PTP version 1 across real sockets: zprnetboard's master in a board namespace, its clock
// the host's plus 5 s; zprdevaccsvc's time-stamp service in the host namespace runs the slave
// clock of every board a device handle is made for; this process reads the board's time as
// any host program does, from the time-stamp memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtHIMAp/VtHIMApi.h"
#include "VtOncRpc/VtETS.h"
#include "child_process.hpp"
#include "him_net.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kOffsetNs = 5000000000ll;
// How close a recovered offset comes: the host's scheduling delays enter every time pair,
// and on a loaded host they reach several milliseconds (7.8 ms seen at load 40).
constexpr double kWithinNs = 20e6;
// The masters of a test lie seconds apart: a lead this close to one is that one's.
constexpr std::int64_t kOfMasterNs = 100000000;
constexpr int kBoards = 7;  // the most one test runs at once

class Ptp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!himnet::canMakeNamespaces()) GTEST_SKIP() << "needs root: creates network and mount namespaces (ip netns)";
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = fs::temp_directory_path() / ("zpr-ptp-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("ZPR_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    ::setenv("ZPR_ETS_INSTANCE", (".ptp" + std::to_string(::getpid())).c_str(), 1);
    VtCErrorManager::getInstance();
    net_ = std::make_unique<himnet::HimNet>(kBoards);
    ASSERT_TRUE(net_->ok() && net_->enterHost()) << "the test network could not be made";
    service_ = net_->startInHost({ZPR_DEVACCSVC, "--stdin"});
    ASSERT_TRUE(service_.ready());
  }
  void TearDown() override {
    service_.stop();
    for (auto& b : boards_) b.stop();
    net_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void startBoard(int i, const std::string& knobs) {
    boards_[i].stop();
    boards_[i] = net_->startBoard(i, ZPR_NETBOARD,
                                  "--type 3626 --type-name VT3626 --id " + std::to_string(226 + i) + " --log " +
                                      (dir_ / ("board" + std::to_string(i) + ".log")).string() + " --ptp " +
                                      net_->hostAddress() + " --knob ptp-offset:5 " + knobs);
    ASSERT_TRUE(boards_[i].ready());
  }

  // A device handle of the board: the service connects the board's time stamps for it.
  void* device(int i) {
    VtCErrorListPool p(3, 20, 4, 300, 0);
    std::uint32_t size = 4, one = 1, zero = 0, at = address(i);
    for (int attempt = 0; attempt < 3; ++attempt) {
      void* filter = nullptr;
      EXPECT_EQ(VtHIM_createFilter(p, &filter, 1), 0);
      VtHIM_setFilterParameter(p, filter, 8, &size, &one);
      VtHIM_setFilterParameter(p, filter, 9, &size, &zero);
      VtHIM_setFilterParameter(p, filter, 6, &size, &at);
      EXPECT_EQ(VtHIM_applyFilter(p, filter), 0);
      VtHIMSDeviceInfo info{};
      std::uint32_t found = 1;
      const int r = VtHIM_getDeviceList(p, filter, &info, &found);
      VtHIM_deleteFilter(p, filter);
      void* d = nullptr;
      if (r == 0 && found == 1 && VtHIM_createDeviceHandle(p, &d, &info) == 0) return d;
    }
    ADD_FAILURE() << "the board did not answer";
    return nullptr;
  }

  std::uint32_t address(int i) const { return inet_addr(net_->boardAddress(i).c_str()); }

  // The board's time less the host's, once a pair is there (nothing within the wait: none).
  std::optional<std::int64_t> boardLead(int i, std::chrono::seconds wait) {
    VtCErrorListPool p(3, 20, 4, 300, 0);
    EXPECT_EQ(VTETS_initAP(p), 0);
    std::optional<std::int64_t> lead;
    for (auto until = Clock::now() + wait; !lead && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      std::uint32_t handle = 0;
      std::uint64_t board = 0;
      if (VTETS_getHandle(p, address(i), &handle) != 0) continue;
      const std::uint64_t host = VTETS_hostNow();
      if (VTETS_getCurrentTimestamp(p, handle, &board) == 0)
        lead = static_cast<std::int64_t>(board) - static_cast<std::int64_t>(host);
    }
    VTETS_deinitAP(p);
    return lead;
  }

  // The board's time less the host's in each of the first `count` pairs published.
  std::vector<std::int64_t> pairLeads(int i, std::size_t count, std::chrono::seconds wait) {
    VtCErrorListPool p(3, 20, 4, 300, 0);
    EXPECT_EQ(VTETS_initAP(p), 0);
    std::vector<std::int64_t> leads;
    std::uint64_t lastHost = 0;
    for (auto until = Clock::now() + wait; leads.size() < count && Clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      std::uint32_t handle = 0;
      std::uint64_t host = 0, board = 0;
      if (VTETS_getHandle(p, address(i), &handle) != 0 || VTETS_getTimestamp(p, handle, &host, &board) != 0) continue;
      if (host == lastHost) continue;
      lastHost = host;
      leads.push_back(static_cast<std::int64_t>(board) - static_cast<std::int64_t>(host));
    }
    VTETS_deinitAP(p);
    return leads;
  }

  // The board's time less the host's in the next pair published after the host time after
  // (ns), and that pair's host time; none within the wait.
  std::optional<std::pair<std::int64_t, std::uint64_t>> nextPair(int i, std::uint64_t after,
                                                                 std::chrono::seconds wait) {
    VtCErrorListPool p(3, 20, 4, 300, 0);
    EXPECT_EQ(VTETS_initAP(p), 0);
    std::optional<std::pair<std::int64_t, std::uint64_t>> pair;
    for (auto until = Clock::now() + wait; !pair && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      std::uint32_t handle = 0;
      std::uint64_t host = 0, board = 0;
      if (VTETS_getHandle(p, address(i), &handle) == 0 && VTETS_getTimestamp(p, handle, &host, &board) == 0 &&
          host > after)
        pair.emplace(static_cast<std::int64_t>(board) - static_cast<std::int64_t>(host), host);
    }
    VTETS_deinitAP(p);
    return pair;
  }

  // The board's time less the host's, and the host time, of a published pair.
  using Pair = std::pair<std::int64_t, std::uint64_t>;

  // The pairs boards 0 to n-1 publish after the host time after (ns), each board's in order,
  // watched together until enough holds for every board or the wait is over.
  std::vector<std::vector<Pair>> publishedPairs(std::size_t n, std::uint64_t after, std::chrono::seconds wait,
                                                const std::function<bool(std::size_t, const std::vector<Pair>&)>& enough) {
    VtCErrorListPool p(3, 20, 4, 300, 0);
    EXPECT_EQ(VTETS_initAP(p), 0);
    std::vector<std::vector<Pair>> pairs(n);
    std::vector<std::uint64_t> last(n, after);
    auto done = [&] {
      for (std::size_t i = 0; i < n; ++i)
        if (!enough(i, pairs[i])) return false;
      return true;
    };
    for (auto until = Clock::now() + wait; !done() && Clock::now() < until; std::this_thread::sleep_for(20ms))
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t handle = 0;
        std::uint64_t host = 0, board = 0;
        if (VTETS_getHandle(p, address(static_cast<int>(i)), &handle) != 0 ||
            VTETS_getTimestamp(p, handle, &host, &board) != 0 || host <= last[i])
          continue;
        last[i] = host;
        pairs[i].emplace_back(static_cast<std::int64_t>(board) - static_cast<std::int64_t>(host), host);
      }
    VTETS_deinitAP(p);
    return pairs;
  }

  fs::path dir_;
  std::unique_ptr<himnet::HimNet> net_;
  himnet::Child service_;
  std::array<himnet::Child, kBoards> boards_;
};

TEST_F(Ptp, TheBoardsOffsetIsRecoveredWithAndWithoutFollowUp) {
  // Each on a board of its own, both at once.
  const char* const knobs[] = {"", "--knob ptp-follow-up"};
  constexpr std::size_t n = std::size(knobs);
  void* devices[n] = {};
  for (std::size_t i = 0; i < n; ++i) {
    startBoard(static_cast<int>(i), knobs[i]);
    devices[i] = device(static_cast<int>(i));
    ASSERT_NE(devices[i], nullptr) << knobs[i];
  }
  // Three pairs (one per Sync); their median, since on a busy machine one receive may be
  // read late.
  const auto published =
      publishedPairs(n, 0, 60s, [](std::size_t, const std::vector<Pair>& pairs) { return pairs.size() >= 3; });
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(*knobs[i] ? knobs[i] : "Sync alone");
    std::vector<std::int64_t> leads;
    for (const Pair& pair : published[i]) leads.push_back(pair.first);
    ASSERT_GE(leads.size(), 3u) << "time pairs published";
    leads.resize(3);
    std::sort(leads.begin(), leads.end());
    EXPECT_NEAR(static_cast<double>(leads[1]), static_cast<double>(kOffsetNs), kWithinNs) << "within 20 ms";
    const auto now = boardLead(static_cast<int>(i), 5s);
    ASSERT_TRUE(now);
    EXPECT_NEAR(static_cast<double>(*now), static_cast<double>(kOffsetNs), 50e6) << "the board's present time";
  }
  VtCErrorListPool p(3, 20, 4, 300, 0);
  for (void* d : devices) EXPECT_EQ(VtHIM_deleteDeviceHandle(p, d), 0);
}

// What a master sends that a slave must not take, or must survive.
TEST_F(Ptp, MastersThatSendNothingUsableGiveNoPairAndAShortDatagramHarmsNothing) {
  const struct {
    const char* knobs;
    bool measured;
  } cases[] = {
      {"--knob ptp-silent", false},
      {"--knob ptp-version:2", false},
      {"--knob ptp-subdomain:_ALT1", false},
      {"--knob ptp-short", true},  // 39 bytes before every Sync
  };
  // Every case on a board of its own, all at once.
  constexpr std::size_t n = std::size(cases);
  void* devices[n] = {};
  for (std::size_t i = 0; i < n; ++i) {
    startBoard(static_cast<int>(i), cases[i].knobs);
    devices[i] = device(static_cast<int>(i));
    ASSERT_NE(devices[i], nullptr) << cases[i].knobs;
  }
  // Three pairs of each measured board; three Sync intervals of the others.
  const auto silentUntil = Clock::now() + 6s;
  const auto published = publishedPairs(n, 0, 60s, [&](std::size_t i, const std::vector<Pair>& pairs) {
    return cases[i].measured ? pairs.size() >= 3 : Clock::now() >= silentUntil;
  });
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].knobs);
    std::vector<std::int64_t> leads;
    for (const Pair& pair : published[i]) leads.push_back(pair.first);
    if (cases[i].measured) {
      ASSERT_GE(leads.size(), 3u) << "the clock goes on measuring";
      leads.resize(3);
      std::sort(leads.begin(), leads.end());
      EXPECT_NEAR(static_cast<double>(leads[1]), static_cast<double>(kOffsetNs), kWithinNs);
    } else {
      EXPECT_TRUE(leads.empty()) << "three Sync intervals without a pair";
      EXPECT_FALSE(boardLead(static_cast<int>(i), 1s)) << "three Sync intervals without a pair";
    }
  }
  VtCErrorListPool p(3, 20, 4, 300, 0);
  for (void* d : devices) EXPECT_EQ(VtHIM_deleteDeviceHandle(p, d), 0);
}

// The first board's clock in the list silent: the second, on timers of its own, goes on
// measuring past the first's sync-receipt time-out (20 s).
TEST_F(Ptp, ASilentFirstBoardLeavesTheSecondMeasuring) {
  startBoard(0, "--knob ptp-silent");
  startBoard(1, "");
  void* first = device(0);
  void* second = device(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(pairLeads(1, 1, 60s).size(), 1u) << "the second board measured";
  // The three pairs published once the first clock's time-out is past.
  std::uint64_t after = VTETS_hostNow() + 22000000000ull;
  std::vector<std::int64_t> leads;
  for (int k = 0; k < 3; ++k) {
    const auto pair = nextPair(1, after, 60s);
    ASSERT_TRUE(pair) << "pairs after the first clock's time-out";
    after = pair->second;
    leads.push_back(pair->first);
  }
  std::sort(leads.begin(), leads.end());
  EXPECT_NEAR(static_cast<double>(leads[1]), static_cast<double>(kOffsetNs), kWithinNs);
  EXPECT_FALSE(boardLead(0, 1s)) << "the silent board has no pair";
  VtCErrorListPool p(3, 20, 4, 300, 0);
  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, first), 0);
  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, second), 0);
}

// Two masters on one board, the second of a better stratum and 2 s further ahead: the slave
// follows the second once it has heard both, whichever came first; and it answers the
// board's management identity query to everyone.
TEST_F(Ptp, OfTwoMastersOnABoardTheBetterIsFollowedAndAnIdentityQueryIsAnswered) {
  startBoard(0, "--knob ptp-second-master:7 --knob ptp-ask-identity");
  void* d = device(0);
  ASSERT_NE(d, nullptr);
  const std::int64_t better = kOffsetNs + 2000000000ll;
  std::vector<std::int64_t> leads;
  // The first pair may still be the first master's; the decision comes within a tick.
  for (auto until = Clock::now() + 60s; Clock::now() < until;) {
    leads = pairLeads(0, 3, 30s);
    ASSERT_EQ(leads.size(), 3u) << "time pairs published";
    if (std::abs(leads.back() - better) < 100000000) break;
  }
  leads = pairLeads(0, 3, 30s);
  ASSERT_EQ(leads.size(), 3u);
  std::sort(leads.begin(), leads.end());
  // Which master is followed; how closely a followed master is tracked is the first test's.
  EXPECT_NEAR(static_cast<double>(leads[1]), static_cast<double>(better), kOfMasterNs) << "the better master's time";
  const fs::path log = dir_ / "board0.log";
  bool answered = false;
  for (auto until = Clock::now() + 30s; !answered && Clock::now() < until; std::this_thread::sleep_for(50ms))
    answered = childproc::slurp(log).find("ptp identity Zephrun time-stamp service\n") != std::string::npos;
  EXPECT_TRUE(answered) << childproc::slurp(log);
  VtCErrorListPool p(3, 20, 4, 300, 0);
  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, d), 0);
}

// Two masters at the board's address, the first 5 s and the second 7 s ahead of the host,
// stating what the host's best-master decision compares. Whichever the host heard first,
// it ends up following the one the decision picks, and only that one; its parent data set,
// asked by the board, names that master and its grandmaster.
TEST_F(Ptp, OfTwoMastersAcrossTheNetworkTheDecisionPicksWhichOneIsFollowed) {
  constexpr std::int64_t kSecondNs = kOffsetNs + 2000000000ll;
  const std::string first = "000D41003626", second = "000D41003627";
  const struct {
    const char* knobs;
    bool secondPicked;
    const char* grandmaster;  // when not the picked master itself
  } cases[] = {
      {"--knob ptp-second-stratum:6", false, nullptr},                      // the lower stratum
      {"--knob ptp-stratum:1 --knob ptp-second-preferred", true, nullptr},  // preferred before stratum
      {"--knob ptp-second-stratum:4 --knob ptp-identifier:NTP --knob ptp-second-identifier:GPS", true, nullptr},
      // A known identifier before an unknown one.
      {"--knob ptp-second-stratum:4 --knob ptp-identifier:HAND --knob ptp-second-identifier:XYZ", false, nullptr},
      {"--knob ptp-second-stratum:4 --knob ptp-variance:-100 --knob ptp-second-variance:-200", true, nullptr},
      // All else equal, the lower grandmaster identity: the second's is above the first's.
      {"--knob ptp-second-stratum:4 --knob ptp-second-uuid:000D410036FF", false, nullptr},
      // One grandmaster behind both: the fewer steps removed, though the first is the lower
      // sender and states the better stratum.
      {"--knob ptp-grandmaster:000D41000100 --knob ptp-steps:2 --knob ptp-stratum:1 "
       "--knob ptp-second-grandmaster:000D41000100 --knob ptp-second-steps:1",
       true, "000D41000100"},
  };
  auto near = [](std::int64_t lead, std::int64_t want, std::int64_t within) {
    return std::llabs(lead - want) < within;
  };
  // Every case on a board of its own, all at once: each board address has a slave clock of
  // its own in the service.
  static_assert(std::size(cases) <= kBoards);
  constexpr std::size_t n = std::size(cases);
  auto followedOf = [&](std::size_t i) { return cases[i].secondPicked ? kSecondNs : kOffsetNs; };
  const std::uint64_t start = VTETS_hostNow();
  void* devices[n] = {};
  for (std::size_t i = 0; i < n; ++i) {
    startBoard(static_cast<int>(i), std::string("--knob ptp-second-master:7 --knob ptp-query-parent ") + cases[i].knobs);
    devices[i] = device(static_cast<int>(i));
    ASSERT_NE(devices[i], nullptr) << cases[i].knobs;
  }
  // The master heard first is measured until the decision over both at the next tick: the
  // first of a board's first four pairs that is the picked master's (4: none is; kNotYet:
  // fewer than four so far, none of them).
  constexpr std::size_t kNotYet = std::string::npos;
  auto reachedAt = [&](std::size_t i, const std::vector<Pair>& pairs) {
    for (std::size_t k = 0; k < pairs.size() && k < 4; ++k)
      if (near(pairs[k].first, followedOf(i), kOfMasterNs)) return k;
    return pairs.size() >= 4 ? std::size_t{4} : kNotYet;
  };
  // Each board's pairs up to the three after the decision.
  const auto published = publishedPairs(n, start, 120s, [&](std::size_t i, const std::vector<Pair>& pairs) {
    const std::size_t k = reachedAt(i, pairs);
    return k != kNotYet && (k == 4 || pairs.size() >= k + 4);
  });
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.knobs);
    const std::int64_t followed = followedOf(i), other = c.secondPicked ? kOffsetNs : kSecondNs;
    const std::vector<Pair>& pairs = published[i];
    const std::size_t k = reachedAt(i, pairs);
    ASSERT_NE(k, kNotYet) << "time pairs published";
    ASSERT_LT(k, 4u) << "the picked master was never followed";
    ASSERT_GE(pairs.size(), k + 4) << "time pairs published";
    std::vector<std::int64_t> leads;
    for (std::size_t j = k + 1; j < k + 4; ++j) {
      EXPECT_FALSE(near(pairs[j].first, other, 1000000000)) << "a pair of the other master after the decision";
      leads.push_back(pairs[j].first);
    }
    std::sort(leads.begin(), leads.end());
    EXPECT_NEAR(static_cast<double>(leads[1]), static_cast<double>(followed), kWithinNs) << "within 20 ms";
    const std::string picked = c.secondPicked ? second : first;
    const std::string want = "ptp parent uuid=" + picked + " grandmaster=" + (c.grandmaster ? c.grandmaster : picked);
    // Answers from before the decision may name the other; the last one must name the pick.
    const fs::path log = dir_ / ("board" + std::to_string(i) + ".log");
    std::string last;
    for (auto until = Clock::now() + 30s; last.rfind(want, 0) != 0 && Clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      const std::string text = childproc::slurp(log);
      const std::size_t at = text.rfind("ptp parent ");
      if (at != std::string::npos) last = text.substr(at, text.find('\n', at) - at);
    }
    EXPECT_EQ(last.substr(0, want.size()), want) << childproc::slurp(log);
  }
  VtCErrorListPool p(3, 20, 4, 300, 0);
  for (void* d : devices) EXPECT_EQ(VtHIM_deleteDeviceHandle(p, d), 0);
}


// The better of two masters falls silent: the slave keeps it until its sync-receipt time-out
// (20 s), publishing nothing of the other meanwhile, then follows the one still sending.
TEST_F(Ptp, WhenTheFollowedMasterFallsSilentTheOtherIsFollowedAfterTheTimeOut) {
  startBoard(0, "--knob ptp-second-master:7 --knob ptp-second-silent-after:16");
  void* d = device(0);
  ASSERT_NE(d, nullptr);
  const std::int64_t better = kOffsetNs + 2000000000ll;
  auto near = [](std::int64_t lead, std::int64_t want) { return std::llabs(lead - want) < kOfMasterNs; };
  // Every pair until the first of the other master's after the better one was followed.
  std::vector<std::pair<std::int64_t, Clock::time_point>> pairs;
  std::optional<Clock::time_point> lastOfBetter;
  VtCErrorListPool p(3, 20, 4, 300, 0);
  ASSERT_EQ(VTETS_initAP(p), 0);
  std::uint64_t lastHost = 0;
  for (auto until = Clock::now() + 120s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    std::uint32_t handle = 0;
    std::uint64_t host = 0, board = 0;
    if (VTETS_getHandle(p, address(0), &handle) != 0 || VTETS_getTimestamp(p, handle, &host, &board) != 0) continue;
    if (host == lastHost) continue;
    lastHost = host;
    const std::int64_t lead = static_cast<std::int64_t>(board) - static_cast<std::int64_t>(host);
    pairs.emplace_back(lead, Clock::now());
    if (near(lead, better)) lastOfBetter = Clock::now();
    else if (lastOfBetter && near(lead, kOffsetNs)) break;
  }
  VTETS_deinitAP(p);
  ASSERT_TRUE(lastOfBetter) << "the better master was followed";
  ASSERT_FALSE(pairs.empty());
  ASSERT_TRUE(near(pairs.back().first, kOffsetNs)) << "the other master is followed at last";
  EXPECT_GE(pairs.back().second - *lastOfBetter, 18s) << "kept until the sync-receipt time-out";
  // From the better master's first pair on, nothing of the other's until the time-out.
  auto k = std::find_if(pairs.begin(), pairs.end(), [&](const auto& e) { return near(e.first, better); });
  for (; k + 1 < pairs.end(); ++k) EXPECT_TRUE(near(k->first, better)) << "board - host = " << k->first << " ns";
  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, d), 0);
}

// An identity query for the host's clock is answered like one for every clock; one for
// another clock is not.
TEST_F(Ptp, AnIdentityQueryIsAnsweredOnlyWhenItIsForTheHostsClock) {
  const struct {
    const char* target;
    bool answered;
  } cases[] = {{"000D417A5052", true}, {"000D417A5053", false}, {"FFFFFFFFFFFF", true}};
  // Every case on a board of its own (its own log of answers), all at once.
  constexpr std::size_t n = std::size(cases);
  void* devices[n] = {};
  for (std::size_t i = 0; i < n; ++i) {
    startBoard(static_cast<int>(i), std::string("--knob ptp-ask-identity --knob ptp-ask-target:") + cases[i].target);
    devices[i] = device(static_cast<int>(i));
    ASSERT_NE(devices[i], nullptr) << cases[i].target;
  }
  // A query goes with every Sync; three Syncs the slave measured are plenty.
  const auto published =
      publishedPairs(n, 0, 60s, [](std::size_t, const std::vector<Pair>& pairs) { return pairs.size() >= 3; });
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.target);
    ASSERT_GE(published[i].size(), 3u) << "the clock measured";
    const fs::path log = dir_ / ("board" + std::to_string(i) + ".log");
    bool answered = false;
    for (auto until = Clock::now() + (c.answered ? 30s : 4s); !answered && Clock::now() < until;
         std::this_thread::sleep_for(50ms))
      answered = childproc::slurp(log).find("ptp identity ") != std::string::npos;
    EXPECT_EQ(answered, c.answered);
  }
  VtCErrorListPool p(3, 20, 4, 300, 0);
  for (void* d : devices) EXPECT_EQ(VtHIM_deleteDeviceHandle(p, d), 0);
}

}  // namespace
