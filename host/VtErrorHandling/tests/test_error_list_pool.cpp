// Error lists and pools: adding, repeat suppression, rotation, merging, serialization (also
// between two processes) and the reporting allocation helpers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ReportCapture.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "WireBytes.h"

namespace {

// Frees a serialized record even when a fatal assertion leaves the test early. It has no copy
// protection, so a copy would free the block twice.
struct Block {
  unsigned char* p;
  explicit Block(unsigned char* raw) : p(raw) {}
  ~Block() { std::free(p); }
};

// Exposes the protected list switch.
class SwitchingPool : public VtCErrorListPool {
 public:
  using VtCErrorListPool::switchErrorList;
  using VtCErrorListPool::VtCErrorListPool;
};

// Zero lists, entries and parameters are asked for, and the pool still ends up with one list of
// one entry.
TEST(ErrorListPool, SmallestPoolHoldsOneError) {
  VtCErrorListPool pool(0, 0, 0, 300, 0);
  EXPECT_EQ(pool.getNumberOfLists(), 1u);
  EXPECT_EQ(pool.getNumberOfEntries(), 1u);
  pool.setError(0x12000001, 10, "f");
  // The code differs from the first, so it is the full list, not repeat suppression, that drops
  // this error; the older entry stays.
  pool.setError(0x12000002, 11, "g");
  EXPECT_EQ(pool.getNumberOfUsedEntries(), 1u);
  EXPECT_EQ(pool.getErrorCount(), 2u) << "counts write accesses, dropped ones included";
  EXPECT_EQ(pool.getError(1)->getErrorCode(), 0x12000001u);
}

// Only the immediately preceding code counts as a repeat: A, A, A stores one entry, while A, B, A
// stores three.
TEST(ErrorListPool, RepeatsOfTheLastCodeAreNotStored) {
  struct Case {
    std::vector<std::uint32_t> codes;
    std::uint32_t stored;
  } cases[] = {
      {{0x12000001, 0x12000001, 0x12000001}, 1},
      {{0x12000001, 0x12000002, 0x12000001}, 3},
      {{0, 0}, 2},  // code 0 is never suppressed
  };
  for (const Case& c : cases) {
    VtCErrorListPool pool(3, 20, 4, 300, 0);
    for (std::uint32_t code : c.codes) {
      // The overload without a code records code 0, which is how the third case gets its two
      // zeros.
      if (code) pool.setError(code, 1, "f", "%d", 1);
      else pool.setError("user %d", 1);
    }
    EXPECT_EQ(pool.getNumberOfUsedEntries(), c.stored);
    // Suppressed repeats are counted too: the first case stores 1 entry but counts 3.
    EXPECT_EQ(pool.getErrorCount(), c.codes.size());
  }
}

TEST(ErrorListPool, GettersAndTheFourAdds) {
  VtCErrorListPool pool(3, 20, 4, 300, 5);
  // Entries are numbered from 1, so index 0 yields null even in a filled pool; here index 1 is
  // null as well because nothing was added.
  EXPECT_EQ(pool.getError(0), nullptr);
  EXPECT_EQ(pool.getError(1), nullptr);
  EXPECT_EQ(pool.getLastError(), nullptr);

  // The format is split in two: the conversions are joined into one list, and the text keeps
  // numbered placeholders. %4.1f thus moves to the list and leaves %3 behind.
  pool.setError(0x12000003, 20, "convert", "Board %d: file '%s' at %4.1f", 3, "a.trc", 2.5);
  const VtCError* e = pool.getError(1);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->getErrorString(), "%d%s%4.1f");
  EXPECT_STREQ(e->getHostErrorString(), "Board %1: file '%2' at %3");
  EXPECT_STREQ(e->getFunctionName(), "convert");
  EXPECT_EQ(e->getLineNumber(), 20u);
  EXPECT_EQ(e->getOriginNode(), 5u);
  EXPECT_EQ(e->getTimeStamp(), 1010u) << "no time-stamp callback";
  EXPECT_EQ(e->getMessageType(), 3u);
  EXPECT_EQ(e->getMainModuleNumber(), 128u);
  EXPECT_EQ(e->getSubModuleNumber(), 48u) << "registry slot of module 0x120";
  long v = 0;
  e->getAdditionalParameter(1, v);
  EXPECT_EQ(v, 3);

  // The registered text wins over the format's text, but the conversion list still comes from the
  // call, since it describes the values passed.
  pool.setError(0x100001, 21, "registered", "%d", 9);
  EXPECT_STREQ(pool.getError(2)->getHostErrorString(), "Log file could not be created.")
      << "a registered text replaces the template";
  EXPECT_STREQ(pool.getError(2)->getErrorString(), "%d");

  // Without values the %1 of the registered text stays unexpanded in the stored string.
  pool.setError(0x100000, 22, "codeOnly");
  EXPECT_STREQ(pool.getError(3)->getHostErrorString(),
               "Message cannot be sent due to a message buffer underflow. All %1 message(s) already in use.");
  // An unregistered code without a format leaves the text empty, yet the error is still stored as
  // entry 4.
  pool.setError(0x12000009, 23, "noText");
  EXPECT_STREQ(pool.getError(4)->getHostErrorString(), "");

  // This overload takes main and sub module numbers and the text straight from the caller, so the
  // numbered placeholder is already in its stored form.
  pool.setError(7, 8, "own text %1", 0x12000010, 24, "direct", "%s", "x");
  EXPECT_STREQ(pool.getError(5)->getHostErrorString(), "own text %1");
  EXPECT_STREQ(pool.getError(5)->getErrorString(), "%s");
  EXPECT_EQ(pool.getError(5)->getMainModuleNumber(), 7u);
  EXPECT_EQ(pool.getError(5)->getSubModuleNumber(), 8u);
  // A sub module of 0 makes the pair incomplete, and the empty text falls back to the registered
  // one.
  pool.setError(7, 0, "", 0x100002, 25, "direct", "");
  EXPECT_EQ(pool.getError(6)->getMainModuleNumber(), 128u) << "both numbers needed, else the registry";
  EXPECT_STREQ(pool.getError(6)->getHostErrorString(), "Message buffer could not be created.");

  pool.setError("user %s", "text");
  EXPECT_EQ(pool.getLastError()->getErrorCode(), 0u);
  EXPECT_STREQ(pool.getLastError()->getFunctionName(), "");
  // Seven adds with no two equal codes in a row, so the count matches the number of entries.
  EXPECT_EQ(pool.getErrorCount(), 7u);

  pool.reset();
  EXPECT_EQ(pool.getErrorCount(), 0u);
  EXPECT_EQ(pool.getNumberOfUsedEntries(), 0u);
  // Passes only if getError(1) is null, meaning that reset took the entries out of reach.
  EXPECT_STREQ(pool.getError(1) ? "still there" : "", "");
}

TEST(ErrorListPool, SwitchingRetiresListsThenEmpties) {
  SwitchingPool pool(3, 4, 4, 300, 0);
  pool.setError(0x12000001, 1, "a");
  // Kept across the switch to show that a retired list is neither freed nor overwritten while
  // fresh lists remain.
  const VtCError* first = pool.getError(1);
  pool.switchErrorList();
  EXPECT_EQ(pool.getNumberOfUsedEntries(), 0u);
  EXPECT_EQ(pool.getErrorCount(), 0u);
  EXPECT_EQ(first->getErrorCode(), 0x12000001u) << "the retired list keeps its entries";
  pool.setError(0x12000002, 1, "b");
  pool.switchErrorList();
  pool.setError(0x12000003, 1, "c");
  // Two switches have used up lists one and two, so this entry lies in the third and last list.
  const VtCError* third = pool.getError(1);
  pool.switchErrorList();  // no fresh list left: the current one is emptied
  EXPECT_EQ(pool.getNumberOfUsedEntries(), 0u);
  EXPECT_EQ(pool.getError(1), nullptr);
  pool.setError(0x12000004, 1, "d");
  // Comparing addresses proves that the entry object itself is reused. A pointer held across such
  // a switch therefore ends up showing the new error.
  EXPECT_EQ(pool.getError(1), third) << "the same list, reused";
}

TEST(ErrorListPool, SerializeAndMergeRecords) {
  VtCErrorListPool source(3, 20, 4, 300, 6);
  // An arbitrary start value, there to show that serialize leaves size alone when it returns null.
  unsigned long size = 17;
  EXPECT_EQ(source.serialize(size), nullptr) << "nothing to serialize";
  EXPECT_EQ(size, 17u);
  source.setApplicationId(44);
  source.setError(0x12000001, 1, "a", "%d", 1);
  source.setError(0x12000002, 2, "b", "%s", "two");
  source.setError(0x12000003, 3, "c");
  size = 0;
  Block raw(source.serialize(size));
  ASSERT_NE(raw.p, nullptr);
  // The record opens with its total length as a big-endian word, which must equal the size handed
  // back.
  EXPECT_EQ(size, read32(Bytes(raw.p, raw.p + 4), 0));

  VtCErrorListPool big(3, 20, 4, 300, 0);
  big.setError(0x12000009, 9, "earlier");
  // Only the first byte is passed by reference, so the length has to come from the record's own
  // size word.
  big += *raw.p;
  EXPECT_EQ(big.getNumberOfUsedEntries(), 4u);
  EXPECT_EQ(big.getErrorCount(), 4u) << "one add plus three stored";
  EXPECT_EQ(big.getApplicationId(), 44u);
  EXPECT_EQ(big.getNodeId(), 6u) << "origin node taken over from the record";
  const char* s = nullptr;
  // Entry 1 is the earlier error and the record's three follow as 2 to 4, so entry 3 is the one
  // that carries "two".
  big.getError(3)->getAdditionalParameter(1, s);
  EXPECT_STREQ(s, "two");

  VtCErrorListPool small(1, 2, 4, 300, 0);
  // The return value is the number of entries stored: 2 of the 3 in the record, as the list has
  // room for two.
  EXPECT_EQ(small.deSerialize(*raw.p), 2) << "stores what fits";
  EXPECT_EQ(small.getNumberOfUsedEntries(), 2u);
  EXPECT_EQ(small.getErrorCount(), 2u);

  // A bad trailer: -1, entries read before it stay, the error count does not change.
  const std::uint32_t n = read32(Bytes(raw.p, raw.p + 4), 0);
  // Flips one bit of the last byte, leaving the entries in front intact. It changes raw in place,
  // so the good reads must come before it.
  raw.p[n - 1] ^= 1;
  // Created only now, so that the list of codes holds just the report of the failing read.
  ReportCapture reports;
  VtCErrorListPool damaged(1, 20, 4, 300, 0);
  EXPECT_EQ(damaged.deSerialize(*raw.p), -1);
  EXPECT_EQ(damaged.getNumberOfUsedEntries(), 3u);
  EXPECT_EQ(damaged.getErrorCount(), 0u);
  EXPECT_EQ(reports.codes(), (std::vector<std::uint32_t>{0x102006}));
}

TEST(ErrorListPool, MergeFillsParametersAndLeavesRepeatsAlone) {
  VtCErrorListPool source(1, 4, 4, 300, 0);
  // This code equals the last one already in dest, so the merge must drop it; the next code
  // differs and is stored.
  source.setError(0x12000001, 1, "a", "%d", 5);
  source.setError(0x12000002, 2, "b", "%s", "from source");
  VtCErrorListPool dest(1, 4, 4, 300, 3);
  dest.setError(0x12000001, 9, "earlier", "%s", "kept");
  dest += source;
  ASSERT_EQ(dest.getNumberOfUsedEntries(), 2u) << "the repeat of the last code is not stored";
  const VtCError* earlier = dest.getError(1);
  EXPECT_STREQ(earlier->getFunctionName(), "earlier");
  EXPECT_EQ(earlier->getStringParameterCount(), 1u) << "and the earlier entry is not written over";
  const VtCError* merged = dest.getError(2);
  EXPECT_STREQ(merged->getFunctionName(), "b");
  // Merging from a pool object stamps the destination's own node 3 on the entry, not the source's
  // 0.
  EXPECT_EQ(merged->getOriginNode(), 3u);
  // The source passed a single string, but the merged entry is filled up to the pool's four
  // parameters of each kind; the added strings read as empty.
  EXPECT_EQ(merged->getStringParameterCount(), 4u);
  EXPECT_EQ(merged->getIntegerParameterCount(), 4u);
  EXPECT_EQ(merged->getFloatParameterCount(), 4u);
  const char* s = nullptr;
  merged->getAdditionalParameter(1, s);
  EXPECT_STREQ(s, "from source");
  merged->getAdditionalParameter(2, s);
  EXPECT_STREQ(s, "");
  // One add of its own plus two merged errors, the dropped repeat included.
  EXPECT_EQ(dest.getErrorCount(), 3u);
}

// The child sends a serialized pool through a pipe and the parent rebuilds it. Test assertions in
// the child would not reach the parent, so the child reports failure by its exit status.
TEST(ErrorListPool, RoundTripBetweenTwoProcesses) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    VtCErrorListPool pool(3, 20, 4, 300, 12);
    pool.setApplicationId(3);
    pool.setError(0x12000001, 100, "childFunction", "value %d of %s at %5.2f", -4, "board", 1.25);
    pool.setError(0x101000, 101, "VtCMessage::deSerialize", "%08X%08X%08x", 0xABCDu, 1, 2);
    unsigned long size = 0;
    unsigned char* raw = pool.serialize(size);
    // _exit skips exit handlers and stdio flushing, which would otherwise run in the child on
    // state copied from the test process.
    if (!raw) _exit(2);
    std::size_t done = 0;
    while (done < size) {
      // write may accept only part of the data, so the loop goes on from the bytes already taken.
      const ssize_t w = write(fds[1], raw + done, size - done);
      if (w <= 0) _exit(3);
      done += static_cast<std::size_t>(w);
    }
    _exit(0);
  }
  // The parent must close its copy of the write end, or the read loop below would never see end of
  // file.
  close(fds[1]);
  Bytes received;
  unsigned char buf[512];
  // Reads to the end before waiting for the child; the other way round, a record larger than the
  // pipe's capacity would block both processes.
  for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) received.insert(received.end(), buf, buf + r);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  VtCErrorListPool pool(3, 20, 4, 300, 0);
  ASSERT_EQ(pool.deSerialize(received.data(), received.size()), 2);
  EXPECT_EQ(pool.getNodeId(), 12u);
  EXPECT_EQ(pool.getApplicationId(), 3u);
  const VtCError* e = pool.getError(1);
  EXPECT_STREQ(e->getFunctionName(), "childFunction");
  EXPECT_STREQ(e->getHostErrorString(), "value %1 of %2 at %3");
  double d = 0;
  // Parameters are numbered per type: 1.25 is the third value of the format but the first
  // floating-point one.
  e->getAdditionalParameter(1, d);
  EXPECT_EQ(d, 1.25);
  EXPECT_STREQ(pool.getError(2)->getHostErrorString(),
               "Could not deserialize message from buffer at %1: Version mismatch: should be %2, is %3");
  // One byte is held back, so the given length falls short of the record's size word and the read
  // is refused.
  EXPECT_EQ(pool.deSerialize(received.data(), received.size() - 1), -1) << "shorter than it says";
}

TEST(PoolAllocation, ReportsInsteadOfThrowing) {
  VtCErrorListPool pool(1, 4, 4, 300, 0);
  int* ok = new (pool) int(5);
  ASSERT_NE(ok, nullptr);
  // A delete expression would not pick this overload, so it is called by name. No destructor is
  // skipped, as int has none.
  operator delete(ok, pool);
  // A second pool keeps the array report apart, so each pool holds exactly one entry after the
  // failures.
  VtCErrorListPool arrays(1, 4, 4, 300, 0);
  VtNErrorManager::DebugSimulateMemoryOverflow = 1;
  int* none = new (pool) int(5);
  int* noArray = new (arrays) int[4];
  // The switch is global, so it is turned off before the assertions; a fatal one would otherwise
  // leave it on for later tests.
  VtNErrorManager::DebugSimulateMemoryOverflow = 0;
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(noArray, nullptr);
  ASSERT_EQ(pool.getNumberOfUsedEntries(), 1u);
  EXPECT_EQ(pool.getError(1)->getErrorCode(), 0x100401u);
  EXPECT_STREQ(pool.getError(1)->getFunctionName(), "operator new");
  EXPECT_STREQ(pool.getError(1)->getHostErrorString(),
               "Memory allocation failed. Probably not enough memory available for requested operation.");
  ASSERT_EQ(arrays.getNumberOfUsedEntries(), 1u);
  EXPECT_STREQ(arrays.getError(1)->getFunctionName(), "operator new[]");
  // Deleting null is reported too: the pool gains an error whose first string names the offending
  // parameter.
  operator delete(nullptr, pool);
  EXPECT_EQ(pool.getLastError()->getErrorCode(), 0x100400u);
  const char* s = nullptr;
  pool.getLastError()->getAdditionalParameter(1, s);
  EXPECT_STREQ(s, "void* pRawMemory");
}

TEST(PointerStack, PushPopResults) {
  VtPStack<int*> stack(0);
  // A requested capacity of 0 is raised to 1, so one push succeeds and the second is refused.
  EXPECT_EQ(stack.getCapacity(), 1);
  int a = 1, b = 2;
  int* out = nullptr;
  EXPECT_EQ(stack.pop(out), 0);
  EXPECT_EQ(stack.push(&a), 1);
  EXPECT_EQ(stack.push(&b), 0) << "full";
  // pop returns the number of pointers held before the call: 0 when empty, 1 here, and 2 for the
  // stack of three below.
  EXPECT_EQ(stack.pop(out), 1);
  EXPECT_EQ(out, &a);
  VtPStack<int*> three(3);
  three.push(&a);
  three.push(&b);
  EXPECT_EQ(three.pop(out), 2);
  // The last pointer pushed comes out first, although one slot of the three was never used.
  EXPECT_EQ(out, &b);
}

}  // namespace
