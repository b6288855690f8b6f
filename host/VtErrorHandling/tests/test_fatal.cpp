// Fatal reports end the process: terminate handlers run newest first, the exit status is 1,
// the exception record is never queued, and a fatal report that cannot get the manager's lock
// still ends the process. Each case runs in a fresh process of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "ManagerProbe.h"
#include "VtErrorHandling/VtCException.h"

namespace {

void handlerA() { std::fputs("A", stderr); }
void handlerB() { std::fputs("B", stderr); }
void handlerC() { std::fputs("C", stderr); }
// Prints the queue length at the moment the terminate handlers run, which is the last chance to
// look at it before the process ends.
void reportQueue() { std::fprintf(stderr, "queued=%u", manager().getNumberOfMessages()); }

TEST(FatalDeathTest, HandlersRunNewestFirstAndTheProcessEndsWithOne) {
  // In this style gtest starts the binary again for the child instead of only forking, so the
  // manager, its handlers and its queue begin unused.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        VtCErrorListPool* pool = manager().createErrorList(0, 3, 20, 4, 300);
        manager().registerTerminateHandler(*pool, &handlerA);
        manager().registerTerminateHandler(*pool, &handlerB);
        manager().registerTerminateHandler(*pool, &handlerC);
        manager().throwException(0x12000001, 1, "fatal", "%d", 5);
      },
      testing::ExitedWithCode(1), "^CBA$");
}

// The console report goes to standard output but EXPECT_EXIT matches stderr, so the child first
// points descriptor 1 at descriptor 2. The pattern accepts any source line number, so moving code
// does not break it.
TEST(FatalDeathTest, TerminateHandlingReportsTheExceptionOnTheConsole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        VtCException::callTerminateHandling();
      },
      testing::ExitedWithCode(1),
      "EXCEPTION , 0x00105000, time 0\\.001 sec\\., in VtCException::callTerminateHandling\\(\\):[0-9]+\n"
      "An unexpected run-time exception occurred\\. Process will be terminated\\.");
}

// The report asks for the queue as its target, yet the handler must still count 0 messages.
TEST(FatalDeathTest, TheExceptionIsNeverQueued) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        VtCErrorListPool* pool = manager().createErrorList(0, 3, 20, 4, 300);
        manager().registerTerminateHandler(*pool, &reportQueue);
        manager().throwException(VtCErrorManager::Queue, 0x12000001, 1, "queued?");
      },
      testing::ExitedWithCode(1), "^queued=0$");
}

// The pipe is filled in non-blocking mode until a write fails, then made blocking again, so the
// detached thread sticks in its console write. The 200 ms sleep gives it time to get there. With a
// lock timeout of 50, the fatal report must give up waiting, run handler A and exit with 1;
// otherwise the child would hang. The pool and the handler are set up before the lock is taken.
TEST(FatalDeathTest, EndsTheProcessEvenWhenTheLockIsHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Standard output into a full pipe: a console report blocks while it holds the lock.
        int fds[2];
        if (pipe(fds) != 0) std::_Exit(3);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        char fill[4096] = {};
        while (write(fds[1], fill, sizeof fill) > 0) {}
        fcntl(fds[1], F_SETFL, 0);
        dup2(fds[1], 1);
        VtCErrorListPool* pool = manager().createErrorList(0, 3, 20, 4, 300);
        manager().registerTerminateHandler(*pool, &handlerA);
        std::thread([] { manager().sendInfo(VtCErrorManager::Console, 0x12000001, 1, "blocked"); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        VtNErrorManager::setLockTimeout(50);
        manager().throwException(0x12000002, 2, "fatal");
      },
      testing::ExitedWithCode(1), "^A$");
}

// getInstance must be the first use of the manager in the process, since later arguments are
// ignored. The sent message is lost, and the queue yields only the warning 0x100000 with the value
// 1. The second round expects 1 again, not 2, so the loss counter has to start afresh after a
// drain.
TEST(FatalDeathTest, APoolOfOneMessageOnlyCarriesUnderflowWarnings) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        VtCErrorManager::getInstance(nullptr, 1);
        bool ok = true;
        for (int i = 0; i < 2; ++i) {
          manager().sendInfo(VtCErrorManager::Queue, 0x12000001, 1, "lost");
          const auto q = drainMessages();
          ok = ok && q.size() == 1 && q[0].code == 0x100000 && q[0].ints == std::vector<long>{1};
        }
        std::fputs(ok ? "ok" : "wrong", stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^ok$");
}

}  // namespace
