// Alive counters: slot claims and releases, refreshes and alive checks, within one process
// and between processes sharing the table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AliveCounterTable.h"
#include "ChildProcess.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtOncRpc/VtHIMNLAliveCounter.h"

using vtnet::test::ChildProcess;

namespace {

// Checks a table of reference-counted slots, one per network address, that records the tick of the
// last exchange with each address. Every test attaches its pool to a table of its own, named from
// the process id and a serial number, so tests do not see each other's slots. The tests claim,
// refresh, query and return slots through the public calls and then read the shared slots
// directly. For the cases between processes, helper() starts a child on the same table, which
// takes commands and answers them as text lines.
class AliveCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    table = "vtnet.alive." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    ASSERT_TRUE(vtnet::alive::useTable(pool, table.c_str()));
  }
  // Indices are 1-based because 0 means no slot: index 1 is element 0 of the array. Index 0 must
  // not be passed, as the subtraction would wrap.
  const vtnet::alive::Slot& slot(std::uint32_t index) { return vtnet::alive::slots(pool)[index - 1]; }
  std::uint32_t usedSlots() {
    std::uint32_t used = 0;
    for (std::uint32_t i = 1; i <= VtNAliveCounter::SlotCount; ++i) used += slot(i).refCount > 0;
    return used;
  }
  std::unique_ptr<ChildProcess> helper() {
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{VTNET_ALIVE_HELPER, table});
    // The greeting is consumed here, so the next line a test reads is the answer to its own
    // command.
    EXPECT_EQ(child->readLine(), "ready");
    return child;
  }

  VtCErrorListPool pool{1, 20, 4, 300, 0};
  std::string table;
};

// inet_addr yields network byte order, the order the table stores; numeric addresses elsewhere
// therefore go through htonl.
std::uint32_t ip(const char* text) { return inet_addr(text); }

TEST_F(AliveCounters, SlotsAreSharedPerAddressAndFreedAtTheLastReturn) {
  const std::uint32_t a = createAliveCounterIndex(pool, ip("10.0.0.5"));
  const std::uint32_t b = createAliveCounterIndex(pool, ip("10.0.0.5"));
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(slot(a).refCount, 2u);
  EXPECT_NE(createAliveCounterIndex(pool, ip("10.0.0.6")), a);
  returnAliveCounterIndex(pool, a);
  // The first of two returns only lowers the count from 2 to 1, so the slot keeps its address.
  EXPECT_EQ(slot(a).address, ip("10.0.0.5"));
  returnAliveCounterIndex(pool, a);
  EXPECT_EQ(slot(a).address, 0u);
  EXPECT_EQ(slot(a).refCount, 0u);
  returnAliveCounterIndex(pool, a);  // a further return changes nothing
  EXPECT_EQ(slot(a).refCount, 0u);
  // The freed slot is the first free one again.
  EXPECT_EQ(createAliveCounterIndex(pool, ip("10.0.0.7")), a);
  EXPECT_EQ(createAliveCounterIndex(pool, 0), 0u);  // 0 marks free slots: never an address
  EXPECT_EQ(pool.getNumberOfUsedEntries(), 0u);
}

TEST_F(AliveCounters, FullTableAndIndexBounds) {
  for (std::uint32_t i = 0; i < VtNAliveCounter::SlotCount; ++i)
    ASSERT_EQ(createAliveCounterIndex(pool, htonl(0x0B000000u + i)), i + 1);
  EXPECT_EQ(createAliveCounterIndex(pool, htonl(0x0C000000u)), 0u);
  EXPECT_EQ(createAliveCounterIndex(pool, htonl(0x0B000000u)), 1u);  // an existing address still gains one
  // Indices just outside the valid range are ignored; the loop below would find the 77 if either
  // call had written to a slot.
  setAliveCounter(pool, 77, 0);
  setAliveCounter(pool, 77, VtNAliveCounter::SlotCount + 1);
  for (std::uint32_t i = 1; i <= VtNAliveCounter::SlotCount; ++i) ASSERT_EQ(slot(i).lastExchange, 0u);
  setAliveCounter(pool, 78, VtNAliveCounter::SlotCount);
  EXPECT_EQ(slot(VtNAliveCounter::SlotCount).lastExchange, 78u);
  returnAliveCounterIndex(pool, 0);
  returnAliveCounterIndex(pool, VtNAliveCounter::SlotCount + 1);
  // Slot 1 was claimed twice but counts once here, so the total is exactly the table size.
  EXPECT_EQ(usedSlots(), VtNAliveCounter::SlotCount);
}

// A check answers 1 only when the recorded tick differs from the one this process saw at its last
// check, so asking consumes the news.
TEST_F(AliveCounters, AliveOnceForEachNewExchange) {
  EXPECT_EQ(VtHIMNL_isAlive(pool, ip("10.0.0.9")), 0u);  // no slot
  const std::uint32_t index = createAliveCounterIndex(pool, ip("10.0.0.9"));
  EXPECT_EQ(VtHIMNL_isAlive(pool, ip("10.0.0.9")), 0u);  // no exchange yet
  setAliveCounter(pool, 5000, index);
  EXPECT_EQ(VtHIMNL_isAlive(pool, ip("10.0.0.9")), 1u);
  EXPECT_EQ(VtHIMNL_isAlive(pool, ip("10.0.0.9")), 0u);
  setAliveCounter(pool, 5000, index);  // the same tick is no news
  EXPECT_EQ(VtHIMNL_isAlive(pool, ip("10.0.0.9")), 0u);
  setAliveCounter(pool, 5001, index);
  EXPECT_EQ(VtHIMNL_isAlive(pool, ip("10.0.0.9")), 1u);
  EXPECT_EQ(slot(index).lastCheck, 5001u);
  // A slot claimed anew starts without news, whatever was seen of its predecessor.
  returnAliveCounterIndex(pool, index);
  EXPECT_EQ(createAliveCounterIndex(pool, ip("10.0.0.9")), index);
  // The previous holder's tick 5001 must not show up as an exchange of the new claim.
  EXPECT_EQ(VtHIMNL_isAlive(pool, ip("10.0.0.9")), 0u);
}

TEST_F(AliveCounters, TickCountIsMilliseconds) {
  const std::uint32_t a = VtHIMNL_tickCount();
  ::usleep(20000);
  const std::uint32_t b = VtHIMNL_tickCount();
  // The unsigned difference stays right even if the tick wraps between the readings. The upper
  // bound leaves room for a busy machine yet rejects microseconds, where 20 ms would read as
  // 20000.
  EXPECT_GE(b - a, 15u);
  EXPECT_LT(b - a, 5000u);
}

// Two processes claim at once: every address ends up in exactly one slot, and both see the
// same index for the addresses they share.
TEST_F(AliveCounters, TwoProcessesClaimWithoutARace) {
  // Both children are up before the first claim is sent, so that their claims can overlap.
  auto first = helper();
  auto second = helper();
  first->send("claim " + std::to_string(0x0A010000u) + " 700");
  second->send("claim " + std::to_string(0x0A020000u) + " 700");
  first->send("claim " + std::to_string(0x0A030000u) + " 400");
  second->send("claim " + std::to_string(0x0A030000u) + " 400");
  const auto indices = [](const std::string& line) {
    std::vector<std::uint32_t> out;
    std::istringstream in(line);
    for (std::uint32_t v; in >> v;) out.push_back(v);
    return out;
  };
  // Each claim is answered by one line of indices, read in the order sent: the private range, then
  // the shared one.
  const auto ownFirst = indices(first->readLine()), ownSecond = indices(second->readLine());
  const auto sharedFirst = indices(first->readLine()), sharedSecond = indices(second->readLine());
  ASSERT_EQ(ownFirst.size(), 700u);
  ASSERT_EQ(ownSecond.size(), 700u);
  ASSERT_EQ(sharedFirst.size(), 400u);
  EXPECT_EQ(sharedFirst, sharedSecond);
  std::set<std::uint32_t> all(ownFirst.begin(), ownFirst.end());
  all.insert(ownSecond.begin(), ownSecond.end());
  all.insert(sharedFirst.begin(), sharedFirst.end());
  // 700 + 700 + 400 distinct slots; the shared range counts once because both processes got the
  // same indices. A 0 among them would be a refused claim.
  EXPECT_EQ(all.size(), 1800u);
  EXPECT_EQ(all.count(0), 0u);
  std::map<std::uint32_t, std::uint32_t> owner;  // address -> slots holding it
  for (std::uint32_t i = 1; i <= VtNAliveCounter::SlotCount; ++i)
    if (slot(i).refCount > 0) ++owner[slot(i).address];
  EXPECT_EQ(owner.size(), 1800u);
  // Two processes that each took a free slot for the same address would show up here as a count of
  // 2.
  for (const auto& [address, slots] : owner) EXPECT_EQ(slots, 1u) << std::hex << ntohl(address);
  for (std::uint32_t i = 0; i < 400; ++i) {
    EXPECT_EQ(slot(sharedFirst[i]).refCount, 2u);
    EXPECT_EQ(slot(sharedFirst[i]).address, htonl(0x0A030000u + i));
  }
}

// Each process learns about an exchange once, however many other processes asked before it.
TEST_F(AliveCounters, EachProcessIsAnsweredAboutItsOwnLastQuestion) {
  // Kept in host byte order because the child is sent the plain number; direct calls convert it.
  const std::uint32_t address = 0x0A0000FEu;
  const std::uint32_t index = createAliveCounterIndex(pool, htonl(address));
  auto other = helper();
  const std::string ask = "alive " + std::to_string(address);
  setAliveCounter(pool, 5000, index);
  other->send(ask);
  EXPECT_EQ(other->readLine(), "1");
  // The other process asked first, yet the news is still there for this one: what was last seen is
  // remembered per process, not once for the whole table.
  EXPECT_EQ(VtHIMNL_isAlive(pool, htonl(address)), 1u);
  other->send(ask);
  EXPECT_EQ(other->readLine(), "0");
  EXPECT_EQ(VtHIMNL_isAlive(pool, htonl(address)), 0u);
  other->send("set 6000 " + std::to_string(index));  // a refresh from the other process
  EXPECT_EQ(other->readLine(), "ok");
  EXPECT_EQ(VtHIMNL_isAlive(pool, htonl(address)), 1u);
  other->send(ask);
  EXPECT_EQ(other->readLine(), "1");
}

}  // namespace
