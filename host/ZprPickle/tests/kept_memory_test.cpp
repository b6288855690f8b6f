// A decode of a large dict after another one's value is freed: how many pages the process
// faults in for it, with malloc's own policy and with the freed blocks kept.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "ZprPickle/kept_memory.hpp"
#include "ZprPickle/pickle.hpp"

namespace {

using namespace zprpickle;

long minorFaults() {
  struct rusage u {};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// Faults taken by the second of two decodes of the pickle.
long faultsOfARepeatedDecode(const std::vector<std::uint8_t>& pickle) {
  { const Value first = loads(pickle); }
  const long before = minorFaults();
  const Value second = loads(pickle);
  EXPECT_EQ(second.as<Dict>().size(), 1000000u);
  return minorFaults() - before;
}

TEST(KeptMemory, ARepeatedLargeDecodeReusesTheMemoryOfTheOneBefore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator has its own policy";
#endif
  Dict d;
  for (std::int64_t i = 0; i < 1000000; ++i) d.emplace_back(Value(i * 7919), Value(None{}));
  const auto pickle = dumps(Value(std::move(d)));
  // 48 MB of dict items, above malloc's largest own mmap threshold: fresh pages each time.
  EXPECT_GT(faultsOfARepeatedDecode(pickle), 10000);
  ASSERT_TRUE(keepFreedBlocks());
  EXPECT_LT(faultsOfARepeatedDecode(pickle), 1000);
}

}  // namespace
