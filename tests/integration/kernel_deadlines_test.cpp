// The interval timer's deadline violations as a host process finds them in the board's
// event log: a periodic task of 1 ms on the board's stepped clock, whose second and fourth
// runs outlast the deadline 0.4 ms after their release, gives exactly two events 1045
// "DLV" with the task's id, 0.4 ms after those releases and two periods apart; the runs
// keep their period.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include "kernel_board.hpp"
#include "interval_probe.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Record {
  std::uint32_t sequence, ts_macro, ts_micro, code, data1, data2, sequence_end;
};

std::uint64_t stamp(std::uint32_t macro, std::uint32_t micro) { return std::uint64_t{macro} << 32 | micro; }

class KernelDeadlines : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-kdlv-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("ZPR_CLOCK", "stepped", 1);  // the board moves its own clock
  }
  void TearDown() override {
    zpr::BoardDirectory(runtime_ / "boards").list();  // a killed board's memory object goes too
    fs::remove_all(runtime_);
  }
  fs::path runtime_;
};

TEST_F(KernelDeadlines, HostFindsOneViolationPerSlowPeriodInTheEventLog) {
  kprobe::ProbeBoard board("deadlines", runtime_);
  ASSERT_TRUE(board.ready());
  for (int i = 0; i < 1000 && board.probe(4) != IPROBE_DONE; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(board.probe(4), IPROBE_DONE);
  const std::uint32_t task_id = board.probe(12);
  const std::uint64_t t0 = stamp(board.probe(16), board.probe(20));
  ASSERT_EQ(board.probe(24), IPROBE_RUNS);
  std::vector<std::uint64_t> runs;
  for (std::uint32_t k = 0; k < IPROBE_RUNS; ++k)
    runs.push_back(stamp(board.probe(28 + 8 * k), board.probe(32 + 8 * k)));

  // The information block names the host buffers and the active one.
  const zpr::BoardMemory& m = board.memory();
  const std::uint32_t info = board.probe(8);
  ASSERT_NE(info, 0u);
  const std::uint32_t records = m.read32(info + 4);
  ASSERT_EQ(records, 128u);
  const std::uint32_t buffer = m.read32(info + (m.read32(info + 40) ? 36 : 32));
  std::vector<Record> violations;
  for (std::uint32_t i = 0; i < records; ++i) {
    Record r;
    m.read(buffer + i * 28, std::as_writable_bytes(std::span<Record>(&r, 1)));
    if (r.sequence == r.sequence_end && r.code == 1045) violations.push_back(r);
  }
  std::sort(violations.begin(), violations.end(),
            [](const Record& a, const Record& b) { return a.sequence < b.sequence; });

  ASSERT_EQ(violations.size(), 2u);
  const std::uint32_t slow[] = {1, 3};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(violations[i].data1, 0u);
    EXPECT_EQ(violations[i].data2, task_id);
    const std::uint64_t at = stamp(violations[i].ts_macro, violations[i].ts_micro);
    const std::uint64_t want = t0 + (slow[i] + 1) * std::uint64_t{IPROBE_PERIOD_NS} + IPROBE_DEADLINE_NS;
    EXPECT_LE(at, want);
    EXPECT_LT(want - at, 40u);  // one count of timer B
    EXPECT_EQ(at - runs[slow[i]], IPROBE_DEADLINE_NS);
  }
  EXPECT_EQ(
      stamp(violations[1].ts_macro, violations[1].ts_micro) - stamp(violations[0].ts_macro, violations[0].ts_micro),
      2u * IPROBE_PERIOD_NS);
  for (size_t k = 1; k < runs.size(); ++k) EXPECT_EQ(runs[k] - runs[k - 1], IPROBE_PERIOD_NS) << k;
  EXPECT_EQ(board.stop(), 0);
}

}  // namespace
