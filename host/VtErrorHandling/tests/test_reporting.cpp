// Reports of the error manager: how each form fills its message, delivery by send mode, the
// queues and their draining, the pool's underflow, and the board-style message functions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "ManagerProbe.h"
#include "VtErrorHandling/VtHostMessages.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace {

constexpr std::uint32_t kQueue = VtCErrorManager::Queue;

// Keeps the manager's mode for the test and restores it.
struct SendMode {
  // The old mode is read in the initializer, before the body overwrites it.
  explicit SendMode(std::uint32_t mode) : previous(manager().getSendMode()) { manager().setSendMode(mode); }
  // Runs on an early return from a failed ASSERT as well, so a changed mode does not leak into the
  // next test.
  ~SendMode() { manager().setSendMode(previous); }
  std::uint32_t previous;
};

// Sends one report through each overload and then checks them by position, so the order of the
// sends and the q indices below belong together. What differs between the forms is where the
// module numbers and the display text come from: the arguments, the code or the format.
TEST(Reports, EachFormFillsItsMessage) {
  // The manager is shared by the tests, so leftovers from an earlier one would shift the indices.
  drainMessages();
  VtCErrorManager& em = manager();
  em.sendInfo(kQueue, 0x12000001, 5, "formD");
  // This code has a registered text and the next one has none; the otherwise equal calls show how
  // that changes the stored format.
  em.sendWarning(kQueue, 0x100001, 6, "formF", "%d items", 5);
  em.sendWarning(kQueue, 0x12000002, 7, "formF", "%d items", 5);
  em.sendInfo(kQueue, "code zero %s", "x");
  // Module numbers given by the caller replace those derived from the code, but only as a pair: in
  // the next call the second is 0, so both are looked up from 0x12000004 again.
  em.sendInfo(kQueue, 7, 9, "unused", 0x12000003, 8, "formG", "%d", 1);
  em.sendInfo(kQueue, 7, 0, "unused", 0x12000004, 8, "formG", "%d", 1);
  em.sendMessage(kQueue, 2, VtCMessage::Event, 0x12000005, 9, "event", "%s", "e");
  em.sendMessage(kQueue, 0, 0, "own %1", 1, VtCMessage::Log, 0x100001, 10, "asGiven", "%d", 3);
  const auto q = drainMessages();
  ASSERT_EQ(q.size(), 8u);

  EXPECT_EQ(q[0].type, 1u);
  EXPECT_EQ(q[0].displayTemplate, "") << "no registered text";
  EXPECT_EQ(q[0].conversionList, "");
  EXPECT_EQ(q[0].stamp, 100001u) << "no time-stamp callback";
  EXPECT_EQ(q[0].mainModule, 128u);
  // Module 0x120 is the fourth of the run that starts with 0x11D at 45, hence 48.
  EXPECT_EQ(q[0].subModule, 48u);
  EXPECT_EQ(q[0].line, 5u);
  EXPECT_EQ(q[0].function, "formD");

  EXPECT_EQ(q[1].type, 2u);
  EXPECT_EQ(q[1].displayTemplate, "Log file could not be created.");
  EXPECT_EQ(q[1].conversionList, "%d items") << "with a registered text the format is kept as it is";
  EXPECT_EQ(q[1].ints, std::vector<long>{5});
  // Without a registered text the format itself becomes the template: each conversion turns into a
  // numbered placeholder, and the conversions alone go into the list, so "%d items" splits into
  // "%1 items" and "%d".
  EXPECT_EQ(q[2].displayTemplate, "%1 items");
  EXPECT_EQ(q[2].conversionList, "%d");
  EXPECT_EQ(q[2].ints, std::vector<long>{5});

  EXPECT_EQ(q[3].code, 0u);
  EXPECT_EQ(q[3].mainModule, 128u);
  EXPECT_EQ(q[3].subModule, 1u) << "code 0 takes module 0's slot";
  EXPECT_EQ(q[3].displayTemplate, "code zero %1");
  EXPECT_EQ(q[3].strings, std::vector<std::string>{"x"});

  EXPECT_EQ(q[4].mainModule, 7u);
  EXPECT_EQ(q[4].subModule, 9u);
  EXPECT_EQ(q[5].mainModule, 128u) << "both numbers needed";

  EXPECT_EQ(q[6].type, 5u);
  EXPECT_EQ(q[6].displayMode, 2u);
  EXPECT_EQ(q[7].type, 0u);
  EXPECT_EQ(q[7].displayTemplate, "own %1") << "as given, no registered text";
  EXPECT_EQ(q[7].conversionList, "%d");
  EXPECT_EQ(q[7].mainModule, 128u);
  EXPECT_EQ(q[7].subModule, 2u);
}

std::uint64_t fixedStamp() { return 4242; }

// The callback and node number are reset before the queue is drained, so finding 4242 and 3 shows
// that both were fixed when the report was sent. Resetting ahead of the ASSERT also keeps them
// from reaching other tests.
TEST(Reports, StampAndOrigin) {
  drainMessages();
  manager().setTimeStampCallback(&fixedStamp);
  manager().setMyNodeId(3);
  manager().sendInfo(kQueue, 0x12000001, 1, "f");
  manager().setTimeStampCallback(nullptr);
  manager().setMyNodeId(0);
  const auto q = drainMessages();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].stamp, 4242u);
  EXPECT_EQ(q[0].originNode, 3u);
}

TEST(Delivery, QueueDrainsNineteenAtATime) {
  drainMessages();
  for (int i = 0; i < 25; ++i) manager().sendInfo(kQueue, 0x12000001u + static_cast<std::uint32_t>(i), 1, "q");
  EXPECT_EQ(manager().getNumberOfMessages(), 25u);
  VtCErrorListPool target(1, 20, 4, 300, 0);
  manager().getToBeSentMessages(target);
  // One call hands over at most 19 messages here although the target has 20 entries; the other 25
  // - 19 = 6 stay queued, so a caller has to repeat the call to empty the queue.
  EXPECT_EQ(target.getNumberOfUsedEntries(), 19u);
  EXPECT_EQ(manager().getNumberOfMessages(), 6u);
  EXPECT_EQ(drainMessages().size(), 6u);
}

// The manager has 32 messages. Of the 40 reports, 31 are queued, the 32nd message carries the
// warning instead of its report, and 9 reports are lost.
TEST(Delivery, AFullPoolTurnsTheLastMessageIntoTheUnderflowWarning) {
  drainMessages();
  for (int i = 0; i < 40; ++i) manager().sendInfo(kQueue, 0x12000001u + static_cast<std::uint32_t>(i), 1, "q");
  EXPECT_EQ(manager().getNumberOfMessages(), 32u) << "31 reports and the warning; the rest were lost";
  const auto q = drainMessages();
  ASSERT_EQ(q.size(), 32u);
  std::size_t warnings = 0;
  for (const QueuedMessage& m : q) {
    if (m.code != 0x100000u) continue;
    ++warnings;
    EXPECT_EQ(m.type, 2u);
    EXPECT_EQ(m.function, "VtCErrorManager::setMessage");
    // The warning's parameter is the number of messages in use, which fills %1 of the registered
    // text for 0x100000.
    EXPECT_EQ(m.ints, std::vector<long>{32});
  }
  EXPECT_EQ(warnings, 1u);
  // Drained messages are back in the pool: console reports go out again, one after the other.
  testing::internal::CaptureStdout();
  // 100 reports are about three times what the pool holds, so they can all appear only if each
  // gives its message back after printing.
  for (int i = 0; i < 100; ++i) manager().sendInfo(VtCErrorManager::Console, 0x12000001, 1, "again");
  const std::string out = testing::internal::GetCapturedStdout();
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = out.find("INFO , 0x12000001", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 100u);
}

TEST(Delivery, ErrorListsQueueAndDrain) {
  VtCErrorListPool empty(3, 20, 4, 300, 0);
  empty.setError("dropped");
  empty.reset();
  // A list without errors is not queued at all.
  manager().sendErrorList(empty, kQueue);
  EXPECT_EQ(manager().getNumberOfErrorListEntries(), 0u);

  VtCErrorListPool pool(3, 20, 4, 300, 0);
  pool.setError(0x12000001, 1, "a");
  pool.setError(0x12000002, 2, "b");
  manager().sendErrorList(pool, kQueue);
  EXPECT_EQ(pool.getErrorCount(), 0u) << "the delivered pool is reset";
  // The count is of errors, not lists: one list was sent and it adds two.
  EXPECT_EQ(manager().getNumberOfErrorListEntries(), 2u);
  VtCErrorListPool target(3, 20, 4, 300, 0);
  manager().getToBeSentErrorLists(target);
  EXPECT_EQ(target.getNumberOfUsedEntries(), 2u);
  // Errors in a pool are numbered from 1, so this is the second one, and the order of reporting is
  // kept.
  EXPECT_EQ(target.getError(2)->getErrorCode(), 0x12000002u);
  EXPECT_EQ(manager().getNumberOfErrorListEntries(), 0u);
  VtCErrorListPool* queued = nullptr;
  // The pointer form yields a list even when no entries are waiting, so a non-null result does not
  // mean there is something to send.
  manager().getToBeSentErrorLists(&queued);
  EXPECT_NE(queued, nullptr);
}

// While the message manager counts as running, queueing a report must wake a thread waiting on its
// condition. The waiter stores the wait's result, where 0 means it was woken, and -1 marks that it
// has not returned yet.
TEST(Delivery, QueueingPulsesARunningMessageManager) {
  drainMessages();
  manager().setMessageManagerThreadState(true);
  std::atomic<long> woke{-1};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    // Set before the wait begins, so it only tells that the thread has started, not that it is
    // already waiting.
    waiting = true;
    woke = VtNRtosAbstraction::condWait(manager().getMessageManagerCond(), manager().getMessageManagerMutex(), 5000);
  });
  while (!waiting) std::this_thread::yield();
  // A pulse with nobody waiting yet is lost: keep queueing until the waiter is released.
  for (int i = 0; i < 1000 && woke.load() == -1; ++i) {
    manager().sendInfo(kQueue, 0x12000001u + static_cast<std::uint32_t>(i % 7), 1, "pulse");
    // Emptied in each round, as up to 1000 reports would otherwise exhaust the 32 messages.
    drainMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiter.join();
  manager().setMessageManagerThreadState(false);
  EXPECT_EQ(woke.load(), 0);
  drainMessages();
}

TEST(Delivery, SendModeTable) {
  // The log file goes to the current directory: use a scratch one.
  const auto dir = std::filesystem::temp_directory_path() / ("errlib-log-" + std::to_string(getpid()));
  // The process id in the name keeps test runs going on at the same time out of each other's log
  // file.
  std::filesystem::create_directories(dir);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  drainMessages();
  const std::string log = manager().getLogFilePath();
  // A log file that does not exist yet counts as size 0, so the first logged report shows up as
  // growth too.
  auto logSize = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(log, ec);
    return ec ? 0u : static_cast<unsigned>(n);
  };
  // The mode is a set of bits: 1 queues, 2 prints to the console and 4 writes the log file. A
  // report's own mode replaces the manager's rather than adding to it, so {1, 2} queues without
  // printing; only mode 0 falls back to the manager's, so {0, 6} prints and logs.
  struct Case {
    std::uint32_t mode, managerMode;
    bool console, logged, queued;
  } cases[] = {
      {2, 2, true, false, false}, {4, 2, false, true, false}, {6, 2, true, true, false}, {1, 2, false, false, true},
      {7, 2, true, true, true},   {0, 1, false, false, true}, {0, 6, true, true, false},
  };
  for (const Case& c : cases) {
    SendMode mode(c.managerMode);
    const unsigned before = logSize();
    testing::internal::CaptureStdout();
    manager().sendInfo(c.mode, 0x12000001, 1, "modes");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("INFO , 0x12000001") != std::string::npos, c.console) << c.mode << "/" << c.managerMode;
    EXPECT_EQ(logSize() > before, c.logged) << c.mode << "/" << c.managerMode;
    EXPECT_EQ(drainMessages().size(), c.queued ? 1u : 0u) << c.mode << "/" << c.managerMode;
  }
  // Leaves the scratch directory before removing it, so that the process keeps a valid current
  // directory.
  ASSERT_EQ(chdir("/"), 0);
  std::filesystem::remove_all(dir);
}

// Board-style message functions: type, display mode and where the message goes.
TEST(HostMessages, ClassDialogAndTarget) {
  drainMessages();
  SendMode queue(kQueue);
  // Receives the errors reported by msg_error_set and msg_error_printf; the messages sent in the
  // loop must leave it empty.
  VtCErrorListPool* mine = manager().createErrorList(0, 3, 20, 4, 300);
  // The first argument of msg_printf and msg_set selects the type: 7 becomes 0, while 1, 2 and 3
  // stay as they are. The second selects the display mode: 0 becomes 1, 2 stays 2, and 1 and
  // 0xFFFF become 0.
  struct Case {
    void (*call)();
    std::uint32_t type, displayMode;
    const char* function;
  } cases[] = {
      {[] { msg_printf(7, 0, 5, 17, "log %d", 1); }, 0, 1, "msg_printf"},
      {[] { msg_printf(3, 0xFFFF, 5, 17, "error %d", 1); }, 3, 0, "msg_printf"},
      {[] { msg_printf(1, 2, 5, 17, "info"); }, 1, 2, "msg_printf"},
      {[] { msg_set(2, 1, 5, 17, "warning"); }, 2, 0, "msg_set"},
      {[] { msg_info_printf(5, 17, "info %s", "x"); }, 1, 0, "msg_info_printf"},
      {[] { msg_warning_printf(5, 17, "warning"); }, 2, 0, "msg_warning_printf"},
      {[] { msg_info_set(5, 17, "info"); }, 1, 0, "msg_info_set"},
      {[] { msg_warning_set(5, 17, "warning"); }, 2, 0, "msg_warning_set"},
  };
  for (const Case& c : cases) {
    c.call();
    const auto q = drainMessages();
    ASSERT_EQ(q.size(), 1u) << c.function;
    EXPECT_EQ(q[0].code, 0x100800u);
    EXPECT_EQ(q[0].type, c.type) << c.function;
    EXPECT_EQ(q[0].displayMode, c.displayMode) << c.function;
    EXPECT_EQ(q[0].function, c.function);
    // The caller's text is formatted first and travels as one string after the two numbers; the
    // template puts it in front of them through %3.
    EXPECT_EQ(q[0].displayTemplate, "%3 (Torlib SubModule %1 MessageID %2)");
    EXPECT_EQ(q[0].conversionList, "%i%i%s");
    EXPECT_EQ(q[0].ints, (std::vector<long>{5, 17}));
    EXPECT_EQ(q[0].mainModule, 128u);
    EXPECT_EQ(q[0].subModule, 2u);
  }
  EXPECT_EQ(mine->getNumberOfUsedEntries(), 0u) << "sent messages do not land in the list";

  msg_error_set(4, 12, "set text");
  msg_error_printf(4, 13, "printed %d", 7);
  EXPECT_EQ(manager().getNumberOfMessages(), 0u) << "errors are not sent";
  ASSERT_EQ(mine->getNumberOfUsedEntries(), 1u) << "same code in a row: the repeat is counted, not stored";
  EXPECT_EQ(mine->getErrorCount(), 2u);
  // The stored entry keeps the data of the first report, 12 and "set text"; the repeat with 13
  // only raised the count.
  const QueuedMessage e = snapshot(*mine->getError(1));
  EXPECT_EQ(e.code, 0x100800u);
  EXPECT_EQ(e.type, 3u);
  EXPECT_EQ(e.function, "msg_error_set");
  EXPECT_EQ(e.ints, (std::vector<long>{4, 12}));
  EXPECT_EQ(e.strings, std::vector<std::string>{"set text"});
  // The list was made by the manager, so it is given back to the manager and not deleted directly.
  manager().deleteErrorList(mine);
}

TEST(HostMessages, FormattedLengthAndTruncation) {
  drainMessages();
  SendMode queue(kQueue);
  EXPECT_EQ(msg_info_printf(1, 2, "%d-%s", 5, "abc"), std::snprintf(nullptr, 0, "%d-%s", 5, "abc"));
  const std::string big(2000, 'x');
  EXPECT_EQ(msg_info_printf(1, 2, "%s", big.c_str()), -1);
  // The limit lies between these two calls: 1023 characters are returned as a length, 1024 as -1.
  EXPECT_EQ(msg_printf(1, 0, 1, 2, "%s", std::string(1023, 'y').c_str()), 1023);
  EXPECT_EQ(msg_printf(1, 0, 1, 2, "%s", std::string(1024, 'y').c_str()), -1);
  const auto q = drainMessages();
  // The two calls that returned -1 queued their message as well, so -1 means a shortened text and
  // not an unsent one.
  ASSERT_EQ(q.size(), 4u);
  // The text is cut where the message's 300-byte pool ends.
  for (const QueuedMessage& m : q) ASSERT_EQ(m.strings.size(), 1u);
  // Comparing with a run of x of the same length shows that the cut text holds nothing but the
  // caller's characters.
  EXPECT_EQ(q[1].strings[0], std::string(q[1].strings[0].size(), 'x'));
  EXPECT_GT(q[1].strings[0].size(), 200u);
  EXPECT_LT(q[1].strings[0].size(), 300u);
}

}  // namespace
