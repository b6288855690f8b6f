// Waiting on several socket FIFO ends: the one-shot wait and the multi-handle, over real
// loopback connections.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FifoEnds.h"
#include "ThreadInPoll.h"
#include "VtOncRpc/VtSocketFifoMulti.h"

using namespace vtnet::test;
using namespace VtNSocketFifo;
using Clock = std::chrono::steady_clock;

namespace {

// Bound for things that must happen at all; generous, so that a loaded machine still passes.
constexpr auto kEventually = std::chrono::seconds(10);

class SocketFifoMulti : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so the tests can use multi without
  // checking it.
  void SetUp() override { ASSERT_EQ(VtSocketFifoCreateMultiHandle(pool, &multi), 0); }
  void TearDown() override {
    // A test may delete the handle itself, which sets multi to null. A second delete would then
    // return NullHandle and fail the expectation, so it is skipped.
    if (multi) { EXPECT_EQ(VtSocketFifoDeleteMultiHandle(pool, &multi), 0); }
  }

  // A server end in automatic mode and a client end connected to it.
  struct Pair {
    FifoEnd server;
    FifoEnd client;
  };
  // The server end comes first because the client needs its port. Waiting for the connection
  // before returning lets a test send from the server end at once. A failed wait is recorded, but
  // the pair is still handed out.
  std::unique_ptr<Pair> pair() {
    FifoEnd s = server(pool);
    FifoEnd c = client(pool, s.port());
    EXPECT_TRUE(s.waitConnected());
    return std::make_unique<Pair>(Pair{std::move(s), std::move(c)});
  }

  // The expected result counts four bytes beyond the text, so "first" must return 9. An ASSERT in
  // this void helper ends only the helper; the calling test goes on.
  void send(const FifoEnd& end, const std::string& text) {
    std::uint32_t sent = 0;
    ASSERT_EQ(VtSocketFifoSend(pool, end.get(), reinterpret_cast<const std::uint8_t*>(text.data()),
                               static_cast<std::uint32_t>(text.size()), &sent),
              static_cast<std::int32_t>(text.size() + 4));
  }

  // Yields the text behind the four leading bytes. A result below 4 comes back as a string such as
  // "<-22>", so a test can expect an error code or see it in the failed comparison. The buffer
  // leaves room for texts of up to 252 bytes.
  std::string receive(const FifoEnd& end) {
    std::uint8_t buffer[256];
    std::uint32_t received = 0;
    const std::int32_t r = VtSocketFifoRecvTimeOut(pool, end.get(), buffer, sizeof buffer, &received, 5000000);
    if (r < 4) return "<" + std::to_string(r) + ">";
    return std::string(reinterpret_cast<const char*>(buffer) + 4, received - 4);
  }

  // Selects until the end is reported ready or the bound passes.
  bool becomesReady(VtSocketFifoSHandle* end, std::uint32_t mode = WaitReadable) {
    // The wait is cut into limited selects because a single one may time out, or may end through a
    // wake-up or another member. The bound is checked only between selects, so the last one can
    // run past it.
    const auto stop = Clock::now() + kEventually;
    while (Clock::now() < stop) {
      const VtFifoSocketMultiReturn r = VtSocketFifoSelect(pool, multi, 200000, mode);
      // Result 0 alone says only that the select ended without a timeout or error; the state check
      // ties it to this particular end.
      if (r.result == 0 && VtSocketFifoCheckHandleState(pool, multi, end) == 1) return true;
    }
    return false;
  }

  VtCErrorListPool pool{1, 20, 4, 300, 0};
  VtSSocketFIFOMulti* multi = nullptr;
};

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST_F(SocketFifoMulti, OneShotWaitReportsReadyEndsAndKeepsTheirFlags) {
  auto a = pair();
  auto b = pair();
  // A server end in manual mode is readable while a peer connects.
  FifoEnd listening = server(pool, {{ManualConnection, FlagManual}});
  int extra[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, extra), 0);
  Fd extraRead(extra[0]), extraWrite(extra[1]);

  // The null entry in the middle must be passed over without ending the scan: it gets -1 as its
  // watched socket, while the entry behind it still gets a real one.
  VtFifoSocketMulti elements[4] = {{a->client.get()}, {nullptr}, {b->client.get()}, {listening.get()}};
  send(a->server, "first");
  // The limit 0 means no limit, so this call returns only because "first" is on its way to a's
  // client.
  VtFifoSocketMultiReturn r = VtSocketFifoWaitForMultiMsg(pool, elements, 4, extraRead.get(), 0);
  EXPECT_EQ(r.result, 0);
  EXPECT_FALSE(r.wakeUp);
  EXPECT_EQ(r.readyCount, 1u);
  EXPECT_TRUE(elements[0].ready);
  EXPECT_FALSE(elements[2].ready);
  // A connected end is watched through its data socket, the manual server end through its
  // listening socket, since that is where a new peer shows up.
  EXPECT_EQ(elements[0].watchedSocket, a->client->dataSocket.get());
  EXPECT_EQ(elements[1].watchedSocket, -1);
  EXPECT_EQ(elements[3].watchedSocket, listening->listenSocket.get());
  // Emptying a's client here matters for the second part: from now on its ready flag can only be a
  // leftover of the first wait.
  EXPECT_EQ(receive(a->client), "first");

  // Nothing of a is waiting now, yet its flag stays; b, the connecting peer and the extra
  // socket are found.
  send(b->server, "second");
  Fd peer = connectLoopback(listening.port());
  ASSERT_TRUE(sendText(extraWrite.get(), "x"));
  const auto stop = Clock::now() + kEventually;
  // The data for b and the new peer arrive independently, so one wait may find only the first of
  // them. Flags set in an earlier round stay set, which makes repeating the call harmless.
  do {
    r = VtSocketFifoWaitForMultiMsg(pool, elements, 4, extraRead.get(), 0);
  } while (r.readyCount < 2 && Clock::now() < stop);
  EXPECT_EQ(r.result, 0);
  EXPECT_TRUE(r.wakeUp);
  // Only b's client and the listening end count. The extra socket is reported through wakeUp
  // instead, and a's leftover flag adds nothing, so three flags are set while the count is 2.
  EXPECT_EQ(r.readyCount, 2u);
  EXPECT_TRUE(elements[0].ready);
  EXPECT_TRUE(elements[2].ready);
  EXPECT_TRUE(elements[3].ready);
  EXPECT_EQ(receive(b->client), "second");
}

TEST_F(SocketFifoMulti, OneShotWaitTimeLimits) {
  auto a = pair();
  VtFifoSocketMulti element{a->client.get()};
  // The limit is in microseconds and the bound is the same time in milliseconds: 50000 goes with
  // 50.0. Only a lower bound is checked, since a loaded machine may return late.
  struct Case {
    std::uint32_t limit;
    double atLeastMs;
  } cases[] = {{1000, 1.0}, {50000, 50.0}};
  for (const Case& c : cases) {
    const auto start = Clock::now();
    const VtFifoSocketMultiReturn r = VtSocketFifoWaitForMultiMsg(pool, &element, 1, 0, c.limit);
    const double took = msSince(start);
    EXPECT_EQ(r.result, TimeOut) << c.limit;
    EXPECT_GE(took, c.atLeastMs) << c.limit;
    EXPECT_FALSE(element.ready);
    std::printf("limit %u us: -21 after %.3f ms\n", c.limit, took);
  }
  // 0 waits without limit: the data that comes later ends it. The clock starts before the
  // sender does, so that the sender's 150 ms all lie inside what is measured.
  const auto start = Clock::now();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    send(a->server, "late");
  });
  const VtFifoSocketMultiReturn r = VtSocketFifoWaitForMultiMsg(pool, &element, 1, 0, 0);
  // The thread must be joined before it goes out of scope, because destroying a joinable
  // std::thread terminates the program.
  later.join();
  EXPECT_EQ(r.result, 0);
  EXPECT_GE(msSince(start), 150.0);
  EXPECT_TRUE(element.ready);
}

TEST_F(SocketFifoMulti, NullArgumentsAreRefusedAndRecorded) {
  FifoEnd end = server(pool, {}, false);
  VtSSocketFIFOMulti* none = nullptr;
  // The calls run while the array is initialised, in the order written, so all their errors are
  // already in the pool when the loop compares the results.
  struct Case {
    const char* name;
    std::int32_t result;
  } cases[] = {
      {"wait", VtSocketFifoWaitForMultiMsg(pool, nullptr, 3, 0, 1000).result},
      {"create", VtSocketFifoCreateMultiHandle(pool, nullptr)},
      {"add null multi", VtSocketFifoMultiAddHandle(pool, nullptr, end.get())},
      {"add null end", VtSocketFifoMultiAddHandle(pool, multi, nullptr)},
      {"remove null multi", VtSocketFifoMultiRemoveHandle(pool, nullptr, end.get())},
      {"remove null end", VtSocketFifoMultiRemoveHandle(pool, multi, nullptr)},
      {"check null multi", VtSocketFifoCheckHandleState(pool, nullptr, end.get())},
      {"check null end", VtSocketFifoCheckHandleState(pool, multi, nullptr)},
      {"delete null", VtSocketFifoDeleteMultiHandle(pool, nullptr)},
      {"delete pointer to null", VtSocketFifoDeleteMultiHandle(pool, &none)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, NullHandle) << c.name;
  // Each refused call must leave exactly one record: ten cases, ten errors.
  EXPECT_EQ(pool.getErrorCount(), std::size(cases));
  EXPECT_EQ(lastCode(pool), 0x400u);
  // The select refuses a null multi-handle without recording anything.
  EXPECT_EQ(VtSocketFifoSelect(pool, nullptr, 1000, WaitReadable).result, NullHandle);
  EXPECT_EQ(pool.getErrorCount(), std::size(cases));
}

TEST_F(SocketFifoMulti, SelectReportsOnlyMembersWithData) {
  auto a = pair();
  auto b = pair();
  ASSERT_EQ(VtSocketFifoMultiAddHandle(pool, multi, a->client.get()), 0);
  ASSERT_EQ(VtSocketFifoMultiAddHandle(pool, multi, b->client.get()), 0);
  send(b->server, "to b");
  VtFifoSocketMultiReturn r = VtSocketFifoSelect(pool, multi, 0, WaitReadable);
  EXPECT_EQ(r.result, 0);
  EXPECT_FALSE(r.wakeUp);
  // Unlike the one-shot wait, the select leaves readyCount at 0 even though b is ready. Callers
  // must ask for each member with VtSocketFifoCheckHandleState.
  EXPECT_EQ(r.readyCount, 0u);
  EXPECT_EQ(VtSocketFifoCheckHandleState(pool, multi, a->client.get()), 0);
  EXPECT_EQ(VtSocketFifoCheckHandleState(pool, multi, b->client.get()), 1);
  EXPECT_EQ(receive(b->client), "to b");
  // Nothing waits: a limited select times out and reports nobody.
  r = VtSocketFifoSelect(pool, multi, 20000, WaitReadable);
  EXPECT_EQ(r.result, TimeOut);
  // A select that times out clears the state of the one before, whereas the flags of the one-shot
  // wait stay set.
  EXPECT_EQ(VtSocketFifoCheckHandleState(pool, multi, b->client.get()), 0);

  // A removed member is no longer watched, the other still is.
  ASSERT_EQ(VtSocketFifoMultiRemoveHandle(pool, multi, a->client.get()), 0);
  // The data is sent after the removal and left unread, so the timeout below shows that a's socket
  // is really no longer watched.
  send(a->server, "to a");
  EXPECT_EQ(VtSocketFifoSelect(pool, multi, 50000, WaitReadable).result, TimeOut);
  EXPECT_EQ(VtSocketFifoCheckHandleState(pool, multi, a->client.get()), 0);
  send(b->server, "to b again");
  EXPECT_TRUE(becomesReady(b->client.get()));

  // A peer that goes away makes its member readable; the receive then tells the loss.
  b->server.close();
  EXPECT_TRUE(becomesReady(b->client.get()));
  // Text sent before the close is still delivered; only the next receive reports the loss, as -22.
  EXPECT_EQ(receive(b->client), "to b again");
  EXPECT_EQ(receive(b->client), "<-22>");
}

TEST_F(SocketFifoMulti, SelectForWritability) {
  auto a = pair();
  ASSERT_EQ(VtSocketFifoMultiAddHandle(pool, multi, a->client.get()), 0);
  // An idle connection has room to send, so it is writable without any traffic.
  EXPECT_TRUE(becomesReady(a->client.get(), WaitWritable));
  // Readability of the same idle member is not reported.
  EXPECT_EQ(VtSocketFifoSelect(pool, multi, 20000, WaitReadable).result, TimeOut);
}

// The member set changes while another thread waits without limit: the wait returns with the
// wake-up, the next one watches the new set.
TEST_F(SocketFifoMulti, MembershipChangeEndsAWaitWithoutLimit) {
  auto a = pair();
  auto b = pair();
  ASSERT_EQ(VtSocketFifoMultiAddHandle(pool, multi, a->client.get()), 0);
  // Runs one change against a select that is already blocked in another thread, and checks that
  // this select returns 0 with wakeUp set.
  auto waitThroughChange = [&](const char* name, auto change) {
    // Without this, a wake-up still pending from an earlier change could end the unlimited select
    // before the new change is made.
    VtSocketFifoSelect(pool, multi, 1000, WaitReadable);  // takes up the last change
    std::atomic<pid_t> tid{0};
    auto waiter = std::async(std::launch::async, [&] {
      // The id is published just before the select, so that the main thread can watch this thread
      // until it is blocked in poll. Zero means it has not started yet.
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      return VtSocketFifoSelect(pool, multi, 0, WaitReadable);
    });
    const auto stop = Clock::now() + kEventually;
    while ((tid == 0 || !inPoll(tid)) && Clock::now() < stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(inPoll(tid)) << name;
    const auto changed = Clock::now();
    change();
    ASSERT_EQ(waiter.wait_for(kEventually), std::future_status::ready) << name;
    const VtFifoSocketMultiReturn r = waiter.get();
    std::printf("%s: the blocked select returned %.3f ms after the change\n", name, msSince(changed));
    EXPECT_EQ(r.result, 0) << name;
    EXPECT_TRUE(r.wakeUp) << name;
  };
  // The data is queued before b becomes a member, so no later arrival can announce it: the select
  // after the add has to find it by watching the new set.
  send(b->server, "queued for b");
  waitThroughChange("add", [&] { ASSERT_EQ(VtSocketFifoMultiAddHandle(pool, multi, b->client.get()), 0); });
  EXPECT_TRUE(becomesReady(b->client.get()));
  EXPECT_EQ(receive(b->client), "queued for b");
  waitThroughChange("remove a member",
                    [&] { ASSERT_EQ(VtSocketFifoMultiRemoveHandle(pool, multi, b->client.get()), 0); });
  // b is already out of the set. Removing it again still succeeds and still wakes the waiter.
  waitThroughChange("remove a non-member",
                    [&] { ASSERT_EQ(VtSocketFifoMultiRemoveHandle(pool, multi, b->client.get()), 0); });
  send(b->server, "not watched");
  EXPECT_EQ(VtSocketFifoSelect(pool, multi, 20000, WaitReadable).result, TimeOut);
}

TEST_F(SocketFifoMulti, MemberWaitingForItsPeerIsLookedAtAgainUntilConnected) {
  FifoEnd s = server(pool);
  ASSERT_EQ(VtSocketFifoMultiAddHandle(pool, multi, s.get()), 0);
  // A member without a peer ends even an unlimited select with TimeOut after at least 100 ms, so
  // the caller has to select again. The second round shows that this repeats.
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    const VtFifoSocketMultiReturn r = VtSocketFifoSelect(pool, multi, 0, WaitReadable);
    const double took = msSince(start);
    EXPECT_EQ(r.result, TimeOut);
    EXPECT_GE(took, 100.0);
    std::printf("peerless member: -21 after %.3f ms\n", took);
  }
  FifoEnd c = client(pool, s.port());
  ASSERT_TRUE(s.waitConnected());
  send(c, "hello server");
  EXPECT_TRUE(becomesReady(s.get()));
  EXPECT_EQ(receive(s), "hello server");
}

TEST_F(SocketFifoMulti, HundredMembersAndNoMore) {
  std::vector<FifoEnd> ends;
  // Creates one end more than the multi-handle holds, so that the last one can be refused.
  for (std::uint32_t i = 0; i <= kMultiMembers; ++i) ends.push_back(server(pool, {}, false));
  for (std::uint32_t i = 0; i < kMultiMembers; ++i)
    ASSERT_EQ(VtSocketFifoMultiAddHandle(pool, multi, ends[i].get()), 0) << i;
  EXPECT_EQ(VtSocketFifoMultiAddHandle(pool, multi, ends[kMultiMembers].get()), MultiFull);
  EXPECT_EQ(multi->memberCount, kMultiMembers);
  // A removal makes room; the last member moved into the hole is still a member.
  ASSERT_EQ(VtSocketFifoMultiRemoveHandle(pool, multi, ends[0].get()), 0);
  // Removal does not keep the order: the last member takes over slot 0. The extra end then fills
  // the freed place, and ends[0] finds the set full again.
  EXPECT_EQ(multi->members[0].fifo, ends[kMultiMembers - 1].get());
  EXPECT_EQ(VtSocketFifoMultiAddHandle(pool, multi, ends[kMultiMembers].get()), 0);
  EXPECT_EQ(VtSocketFifoMultiAddHandle(pool, multi, ends[0].get()), MultiFull);

  // A connected member among the peerless ones is still watched.
  ASSERT_EQ(VtSocketFifoMultiRemoveHandle(pool, multi, ends[1].get()), 0);
  auto a = pair();
  ASSERT_EQ(VtSocketFifoMultiAddHandle(pool, multi, a->client.get()), 0);
  send(a->server, "among many");
  EXPECT_TRUE(becomesReady(a->client.get()));
}

TEST_F(SocketFifoMulti, ChangesWhileSelectingInALoop) {
  auto a = pair();
  auto b = pair();
  ASSERT_EQ(VtSocketFifoMultiAddHandle(pool, multi, a->client.get()), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> wakeUps{0};
  std::thread selector([&] {
    // The selector has an error pool of its own because the main thread uses the fixture's pool at
    // the same time.
    VtCErrorListPool own{1, 20, 4, 300, 0};
    while (!stop) {
      if (VtSocketFifoSelect(own, multi, 0, WaitReadable).wakeUp) ++wakeUps;
    }
  });
  // Each round leaves the set as it was, so a's client must be the only member at the end, however
  // the changes interleave with the selects.
  for (int i = 0; i < 200; ++i) {
    VtSocketFifoMultiAddHandle(pool, multi, b->client.get());
    VtSocketFifoMultiRemoveHandle(pool, multi, b->client.get());
  }
  stop = true;
  // The selector never receives this text, so a's client stays readable. Whichever select is
  // running or comes next returns, and the loop then sees stop.
  send(a->server, "still watched");  // ends the last wait
  selector.join();
  // The number is only printed, not checked, since how many changes meet a waiting select depends
  // on the timing.
  std::printf("%d of 400 changes woke the selector\n", wakeUps.load());
  EXPECT_EQ(multi->memberCount, 1u);
  EXPECT_TRUE(becomesReady(a->client.get()));
  EXPECT_EQ(receive(a->client), "still watched");
}

TEST_F(SocketFifoMulti, DeleteClearsTheCallersPointerAndLeavesTheMembers) {
  auto a = pair();
  ASSERT_EQ(VtSocketFifoMultiAddHandle(pool, multi, a->client.get()), 0);
  // The multi-handle is deleted while a's client is still a member; the exchange below shows that
  // the end and its connection survive.
  ASSERT_EQ(VtSocketFifoDeleteMultiHandle(pool, &multi), 0);
  EXPECT_EQ(multi, nullptr);
  send(a->server, "after delete");
  EXPECT_EQ(receive(a->client), "after delete");
}

}  // namespace
