// The error manager: master lists per thread, their chains, the generic list, settings,
// reports of the library landing in the right list, terminate-handler registration and the
// log file's name.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "VtErrorHandling/VtCErrorManager.h"
#include "VtErrorHandling/VtCException.h"
#include "WireBytes.h"

namespace {

// Tests in this binary that run in the same process share this one manager. A setting or a
// generic-list entry left behind by one test is visible to the next, so each test has to restore
// what it changes.
VtCErrorManager& manager() { return *VtCErrorManager::getInstance(); }

// The new pool becomes the master list of the calling thread. It has to be handed back with
// deleteErrorList on that same thread, because a call from another thread leaves it alone.
VtCErrorListPool* newList() { return manager().createErrorList(0, 3, 20, 4, 300); }

// Leaves the generic list empty for the next test.
void emptyGeneric() {
  // A fresh thread has no list of its own, so the lookup there yields the generic list even if the
  // caller still owns a pool. The join makes the reset complete before the test goes on.
  std::thread([] { manager().getMasterErrorList().reset(); }).join();
}

TEST(ErrorManager, MasterListsArePerThread) {
  emptyGeneric();
  VtCErrorListPool& generic = manager().getMasterErrorList();
  VtCErrorListPool* mine = newList();
  ASSERT_NE(mine, &generic);
  EXPECT_EQ(&manager().getMasterErrorList(), mine);
  VtCErrorListPool* seenByOther = nullptr;
  // The join comes before the comparison, so writing to the captured local needs no lock.
  std::thread([&] { seenByOther = &manager().getMasterErrorList(); }).join();
  EXPECT_EQ(seenByOther, &generic) << "a thread without a list of its own gets the generic list";
  manager().deleteErrorList(mine);
  EXPECT_EQ(&manager().getMasterErrorList(), &generic);
}

TEST(ErrorManager, CreationAndDeletionChains) {
  emptyGeneric();
  VtCErrorListPool& generic = manager().getMasterErrorList();
  VtCErrorListPool* first = newList();
  VtCErrorListPool* second = newList();
  EXPECT_EQ(&manager().getMasterErrorList(), second) << "the newest is the master";
  // The older pool is taken out from behind the newest one, which must not change the master.
  manager().deleteErrorList(first);
  EXPECT_EQ(&manager().getMasterErrorList(), second);
  manager().deleteErrorList(second);
  EXPECT_EQ(&manager().getMasterErrorList(), &generic) << "the chain is empty now";

  VtCErrorListPool* a = newList();
  VtCErrorListPool* b = newList();
  // This is the opposite order: deleting the newest pool has to bring the remaining older one back
  // as master.
  manager().deleteErrorList(b);
  EXPECT_EQ(&manager().getMasterErrorList(), a) << "back to the older one";
  manager().deleteErrorList(a);

  // Neither the generic list nor another thread's pool is deleted.
  VtCErrorListPool* foreign = nullptr;
  // The creating thread has ended after the join, but its pool still exists and belongs to no
  // living thread's chain.
  std::thread([&] { foreign = newList(); }).join();
  manager().deleteErrorList(foreign);
  manager().deleteErrorList(&generic);
  // Writing to the pool and reading the entry back shows that the call from this thread did not
  // free it.
  foreign->setError(0x12000001, 1, "still alive");
  EXPECT_EQ(foreign->getNumberOfUsedEntries(), 1u);
  std::thread([&] { manager().deleteErrorList(foreign); }).join();  // its own thread is gone: leaked
  // The test frees the pool itself. If one of the deleteErrorList calls above had freed it, this
  // would be a double delete.
  delete foreign;
  EXPECT_EQ(&manager().getMasterErrorList(), &generic);
}

TEST(ErrorManager, ErrorsBeforeAListAreShownAndAnnounced) {
  emptyGeneric();
  // The body runs in a new thread so that the early report finds no list and goes to the generic
  // one.
  std::thread([] {
    VtCErrorListPool& generic = manager().getMasterErrorList();
    generic.setError(0x12000001, 5, "early", "%d", 1);
    // The capture encloses only createErrorList, since creating the pool is what prints and
    // empties the generic list.
    testing::internal::CaptureStdout();
    VtCErrorListPool* pool = newList();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("0x12000001, time 0.000 sec., module 128/48, in early():5"), std::string::npos) << printed;
    EXPECT_EQ(generic.getErrorCount(), 0u) << "emptied after printing";
    // The new pool starts with one entry, written by createErrorList itself, which announces that
    // earlier errors existed. The early error is not copied into it.
    ASSERT_EQ(pool->getNumberOfUsedEntries(), 1u);
    EXPECT_EQ(pool->getError(1)->getErrorCode(), 0x100003u);
    EXPECT_STREQ(pool->getError(1)->getFunctionName(), "VtCErrorManager::createErrorList");
    manager().deleteErrorList(pool);
  }).join();
}

TEST(ErrorManager, LibraryReportsLandInTheMasterList) {
  emptyGeneric();
  VtCMessage m(4, 300, nullptr);
  unsigned long size = 0;
  Bytes raw = takeBlock(m.serialize(size));
  patch32(raw, 12, 2);  // version 2
  std::thread([&] {
    VtCMessage reader(4, 300, nullptr);
    // The wrong version is reported although the call returns 0, so only the list reveals it.
    EXPECT_EQ(reader.deSerialize(raw.data(), raw.size()), 0);
    VtCErrorListPool& generic = manager().getMasterErrorList();
    // A failing ASSERT leaves only this lambda, not the test. The reset below would then be
    // skipped.
    ASSERT_EQ(generic.getNumberOfUsedEntries(), 1u);
    EXPECT_EQ(generic.getError(1)->getErrorCode(), 0x101000u);
    generic.reset();
  }).join();
  // With a pool of its own, this thread repeats the same read, and the report must now land there
  // instead of in the generic list.
  VtCErrorListPool* mine = newList();
  VtCMessage reader(4, 300, nullptr);
  EXPECT_EQ(reader.deSerialize(raw.data(), raw.size()), 0);
  ASSERT_EQ(mine->getNumberOfUsedEntries(), 1u);
  const VtCError* e = mine->getError(1);
  EXPECT_STREQ(e->getFunctionName(), "VtCMessage::deSerialize");
  // Parameter 3 of the report carries the version found in the record, here the patched 2.
  long version = 0;
  e->getAdditionalParameter(3, version);
  EXPECT_EQ(version, 2);
  manager().deleteErrorList(mine);
}

// A constant clock lets the test compare the time stamp exactly.
std::uint64_t fixedStamp() { return 4242; }

TEST(ErrorManager, Settings) {
  VtCErrorManager& em = manager();
  // The mode belongs to the shared manager, so it is saved here and put back after the check.
  const std::uint32_t mode = em.getSendMode();
  em.setSendMode(6);
  em.setSendMode(0);
  EXPECT_EQ(em.getSendMode(), 6u) << "0 is ignored";
  em.setSendMode(mode);
  em.setMyNodeId(9);
  VtCErrorListPool* pool = newList();
  // The callback is installed around a single report. The stamp is read after its removal, so 4242
  // must have been stored when the error was set.
  em.setTimeStampCallback(&fixedStamp);
  pool->setError(0x12000001, 1, "f");
  em.setTimeStampCallback(nullptr);
  EXPECT_EQ(pool->getError(1)->getOriginNode(), 9u);
  EXPECT_EQ(pool->getError(1)->getTimeStamp(), 4242u);
  em.setMyNodeId(0);
  em.deleteErrorList(pool);
  EXPECT_EQ(VtCErrorManager::getInstance(nullptr, 1), &em) << "later arguments are ignored";
}

void noop() {}

// The first 32 registrations succeed without a report. The 33rd and the null handler both give
// 0x105003, which is kept as one entry with a count of 2. The child leaves through _Exit, so no
// exit handlers run, and its status carries the result to the parent.
TEST(ErrorManager, TerminateHandlerRegistration) {
  // Registrations fill the process's handler stack: run them in a child of their own.
  EXPECT_EXIT(
      {
        VtCErrorListPool* pool = newList();
        for (int i = 0; i < 32; ++i) manager().registerTerminateHandler(*pool, &noop);
        const bool clean = pool->getNumberOfUsedEntries() == 0;
        manager().registerTerminateHandler(*pool, &noop);
        manager().registerTerminateHandler(*pool, nullptr);
        const bool full = pool->getNumberOfUsedEntries() == 1 && pool->getErrorCount() == 2 &&
                          pool->getError(1)->getErrorCode() == 0x105003;
        std::_Exit(clean && full ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The handlers write to stderr because that is the stream EXPECT_EXIT matches.
void handlerA() { std::fputs("A", stderr); }
void handlerB() { std::fputs("B", stderr); }
void handlerC() { std::fputs("C", stderr); }

// Here a plain std::exit starts the handlers, with no fatal report involved. The anchored pattern
// also fails if a handler runs twice or anything else is printed to stderr.
TEST(ErrorManager, HandlersRunNewestFirstAtUnload) {
  EXPECT_EXIT(
      {
        VtCErrorListPool* pool = newList();
        manager().registerTerminateHandler(*pool, &handlerA);
        manager().registerTerminateHandler(*pool, &handlerB);
        manager().registerTerminateHandler(*pool, &handlerC);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^CBA$");
}

// The log file is named after the start-up title of the process.
TEST(ErrorManager, LogFileNameFromTheStartupTitle) {
  // The test runs its own binary again with this variable set. That second process takes this
  // branch, prints its path and ends before it could start children itself.
  if (const char* out = std::getenv("ERRLIB_PRINT_LOG_PATH")) {
    (void)out;
    std::printf("LOGPATH=%s\n", manager().getLogFilePath());
    // _Exit does not flush stdio buffers, so without this the line would be lost in the pipe.
    std::fflush(stdout);
    std::_Exit(0);
  }
  // In the second case the dot in the directory name ends the result, giving "ver2" and not
  // "tool". In the last one the leading "./" does no harm, and "python3.11" is cut to "python3".
  struct Case {
    const char* title;
    const char* name;
  } cases[] = {
      {"C:\\work\\tool.exe", "tool"},
      {"C:\\apps\\ver2.0\\tool.exe", "ver2"},
      {"/opt/zephrun/bin/zprtool", "zprtool"},
      {"./bin/python3.11", "python3"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
      dup2(fds[1], 1);
      setenv("ERRLIB_PRINT_LOG_PATH", "1", 1);
      // The program to run comes from /proc/self/exe, while the title is passed as argv[0]. The
      // title can therefore be a path that does not exist. The filter limits the child to this
      // test.
      execl("/proc/self/exe", c.title, "--gtest_filter=ErrorManager.LogFileNameFromTheStartupTitle",
            static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit avoids flushing stdio buffers copied from the parent.
      _exit(127);
    }
    // The parent must close its write end, or read would never see the end of the pipe and the
    // loop below would hang.
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(r));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // exec keeps the process id, so the value from fork is the one in the name: for id 1234 and
    // "tool" the path is ./Error_tool_1234.log. The text is searched for because gtest prints its
    // own lines to the same stream.
    const std::string expected = std::string("LOGPATH=./Error_") + c.name + "_" + std::to_string(child) + ".log\n";
    EXPECT_NE(out.find(expected), std::string::npos) << c.title << ": " << out;
  }
}

}  // namespace
