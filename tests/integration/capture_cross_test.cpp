// Data capture across processes: zadirera_3626 started as the demo starts it, on the stepped
// clock; this process is the host application. It assembles slot-1 capture programs, loads
// them with the master command 17 from its transfer block, where their buffers are too,
// writes `Model Root/Setpoint/Value` before each step from a table, and checks the records
// sample by sample: each holds the step's time stamp, `Model Root/Reference/Out1` (the
// setpoint of that step, the stimulus being off), `Timer Task 1/Task calls` and
// `currentTime` (both through the frame's pointers).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VTZephrunAP/hlib.hpp"
#include "capture_program.hpp"
#include "child_process.hpp"
#include "hlib_internal.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using capture::Buffer;
using capture::Program;
using capture::Sample;

constexpr std::uint32_t kSlot = 1;
constexpr std::uint32_t kCfgHostServices = 0x07FF0000u + 0x274u;
constexpr double kStep = 0.001;  // zadirera's step

// The host application's transfer block: program staging, the descriptor's output copy,
// the stream reader's position, and the buffer with guard bytes on both sides.
constexpr std::uint32_t kBlockBytes = 0x11000;
constexpr std::uint32_t kStaging = 0x0000;
constexpr std::uint32_t kOutput = 0x0400;
constexpr std::uint32_t kReaderWord = 0x0440;
constexpr std::uint32_t kGuard = 0x0800;
constexpr std::uint32_t kGuardBytes = 0x100;
constexpr std::uint32_t kBuffer = kGuard + kGuardBytes;
constexpr std::uint32_t kBufferMax = 0x10000;
constexpr std::uint32_t kGuardFill = 0xA5C3A5C3u;

class Capture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = fs::temp_directory_path() / ("zpr-capture-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
    name_ = zpr::test::boardName("cx");
    board_ =
        childproc::spawn({ZPR_ZADIRERA_IMAGE}, {"ZPR_BOARD=" + name_, "ZPR_CLOCK=stepped"}, runtime_ / "board.log");
    ASSERT_GT(board_, 0);
    zpr::BoardDirectory dir(runtime_ / "boards");
    for (int i = 0; i < 2000 && !mem_; ++i) {
      if (auto e = dir.find(name_)) {
        shm_ = e->shm;
        mem_.emplace(zpr::BoardMemory::open(*e));
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    ASSERT_TRUE(mem_) << log();
    sym_ = childproc::symbols(ZPR_ZADIRERA_IMAGE);
    for (const char* s : {"zadirera_Setpoint", "zadirera_Reference", "pMbi_TIMERA_TCnt", "currentTime"})
      ASSERT_TRUE(sym_.count(s)) << s;
    // Slot 1 takes programs once the frame has served it at its start-up.
    bool served = false;
    for (int i = 0; i < 4000 && !served; ++i) {
      const std::uint32_t hs = mem_->read32(kCfgHostServices);
      served = hs && (mem_->loadAcquire32(hs) & (1u << kSlot));
      if (!served) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(served) << log();

    ASSERT_EQ(load_hlib("zprcapture", HLIB_BUS), 0);
    bound_ = hlib_bound(HLIB_BUS);
    ASSERT_TRUE(bound_);
    std::uint32_t index = 0;
    ASSERT_EQ(bound_->board_by_name(bound_->host_app_index, name_.c_str(), &index), 0);
    index_ = index;
    ASSERT_EQ(bound_->alloc_memory(bound_->host_app_index, index_, kBlockBytes, &block_), 0);
  }

  static void TearDownTestSuite() {
    if (bound_ && block_) bound_->free_memory(bound_->host_app_index, index_, block_);
    if (bound_) unload_hlib(HLIB_BUS);
    bound_ = nullptr;
    if (mem_ && board_ > 0) {
      EXPECT_EQ(mem_->requestStop(20s), zpr::StopResult::Acknowledged);
      int status = 0;
      waitpid(board_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
      board_ = -1;
    }
    mem_.reset();
    if (board_ > 0) {
      kill(board_, SIGKILL);
      waitpid(board_, nullptr, 0);
    }
    // A board that did not end by itself leaves its memory object behind.
    if (!shm_.empty()) shm_unlink(shm_.c_str());
    fs::remove_all(runtime_);
  }

  void SetUp() override { ASSERT_TRUE(bound_ && block_) << "no host application on the board\n" << log(); }
  void TearDown() override {
    if (bound_ && block_) {
      EXPECT_EQ(command({30, 0, 0, 0, static_cast<std::uint32_t>(bound_->host_app_index), kSlot}), 0);
    }
  }

  static std::string log() { return childproc::slurp(runtime_ / "board.log"); }

  // One command of the board's queue, waited for through the host application's
  // acknowledge word: 0, or the layer's code of the board's refusal.
  static int command(const hlib_command& c) {
    if (int st = LockHLIB4Mutex(); st != 0) return st;
    int st = hlib_get_anchors(static_cast<int>(index_), HLIB_BUS);
    if (st == 0) st = bound_->lock_board(bound_->host_app_index, index_);
    if (st == 0) {
      hlib_append_command(c);
      st = hlib_flush_commands(static_cast<int>(index_), HLIB_BUS);
      bound_->unlock_board(bound_->host_app_index, index_);
    }
    UnLockHLIB4Mutex();
    return st;
  }

  // Words of the transfer block, in transfers of at most the library's block size.
  static void write(std::uint32_t offset, const std::vector<std::uint32_t>& words) {
    for (std::uint32_t i = 0; i < words.size(); i += VTP32_MAX_WORDS) {
      const auto n = std::min<std::uint32_t>(VTP32_MAX_WORDS, static_cast<std::uint32_t>(words.size()) - i);
      ASSERT_EQ(bound_->write_block(bound_->host_app_index, index_, block_ + offset + 4 * i, n, words.data() + i), 0);
    }
  }
  static std::vector<std::uint32_t> read(std::uint32_t offset, std::uint32_t words) {
    std::vector<std::uint32_t> v(words);
    for (std::uint32_t i = 0; i < words; i += VTP32_MAX_WORDS) {
      const auto n = std::min<std::uint32_t>(VTP32_MAX_WORDS, words - i);
      EXPECT_EQ(bound_->read_block(bound_->host_app_index, index_, block_ + offset + 4 * i, n, v.data() + i), 0);
    }
    return v;
  }

  // The program into slot 1, from the staging area of the transfer block.
  static void load(const std::vector<std::uint32_t>& words) {
    write(kStaging, words);
    const hlib_command add{17,
                           0,
                           block_ + kStaging,
                           static_cast<std::uint32_t>(4 * words.size()),
                           static_cast<std::uint32_t>(bound_->host_app_index),
                           kSlot};
    ASSERT_EQ(command(add), 0);
  }

  // A buffer of `bytes` at the block's buffer area, guards and buffer filled with a pattern.
  static capture::Layout layout(std::uint32_t bytes, std::uint32_t sample_size = 0) {
    write(kGuard, std::vector<std::uint32_t>((2 * kGuardBytes + kBufferMax) / 4, kGuardFill));
    write(kOutput, std::vector<std::uint32_t>(capture::kDescriptorWords, 0));
    return {block_ + kBuffer, block_ + kBuffer + bytes, block_ + kOutput, sample_size};
  }
  static std::vector<std::uint32_t> descriptor() { return read(kOutput, capture::kDescriptorWords); }

  // The setpoint the model reads in the next step.
  static void setpoint(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    mem_->write64(sym_.at("zadirera_Setpoint"), bits);
  }
  static void steps(std::uint32_t n) {
    auto r = mem_->waitRun(mem_->startRun(ZPR_RUN_STEPS, n), 60s);
    ASSERT_TRUE(r) << log();
    ASSERT_EQ(r->status, ZPR_RUN_ENDED);
    ASSERT_EQ(r->steps, n);
  }
  // One step per value of the table, each value written before its step.
  static void run(const std::vector<double>& table) {
    for (double v : table) {
      setpoint(v);
      steps(1);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  static Program program(Buffer kind) { return Program(kind); }
  // Every record: the stamp, the reference, then the run count and the model time.
  static Program& captureSignals(Program& p) {
    return p.capture(true, {sym_.at("zadirera_Reference")},
                     {{sym_.at("pMbi_TIMERA_TCnt"), 0}, {sym_.at("currentTime"), 0}});
  }

  static inline fs::path runtime_;
  static inline std::string name_, shm_;
  static inline pid_t board_ = -1;
  static inline std::optional<zpr::BoardMemory> mem_;
  static inline std::map<std::string, std::uint32_t> sym_;
  static inline const hlib_binding* bound_ = nullptr;
  static inline std::uint32_t index_ = 0, block_ = 0;
};

std::uint64_t stampOf(const Sample& s) { return (std::uint64_t{s.stamp[0]} << 32) | s.stamp[1]; }

// Records of consecutive steps: run counts one apart, model times one step apart, stamps
// one period apart, and the reference of each the table's value of its step.
void expectConsecutive(const std::vector<Sample>& got, const std::vector<double>& table, std::size_t first_step) {
  ASSERT_FALSE(got.empty());
  const std::uint64_t period = got.size() > 1 ? stampOf(got[1]) - stampOf(got[0]) : 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "sample " << i << ", step " << first_step + i);
    EXPECT_EQ(got[i].values[0], table[first_step + i]);
    EXPECT_EQ(got[i].values[1], got[0].values[1] + static_cast<double>(i));
    EXPECT_NEAR(got[i].values[2], got[0].values[2] + kStep * static_cast<double>(i), 1e-9);
    EXPECT_EQ(stampOf(got[i]) - stampOf(got[0]), period * i);
  }
  EXPECT_GT(period, 0u);
}

// Distinct values below `level` up to step `at`, above it from there on.
std::vector<double> crossingAt(std::size_t at, std::size_t steps, double level) {
  std::vector<double> t(steps);
  for (std::size_t i = 0; i < steps; ++i) t[i] = (i < at ? level - 4.0 : level + 1.0) + 0.001 * static_cast<double>(i);
  return t;
}

std::vector<Sample> samples(const std::vector<std::uint32_t>& buffer, std::uint32_t size, std::uint32_t from,
                            std::uint32_t count, std::uint32_t records) {
  std::vector<Sample> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(capture::sampleAt(buffer, ((from + i) % records) * size));
  return out;
}

TEST_F(Capture, LinearBufferTakesExactlyItsRecordsFromTheFirstStep) {
  Program p = program(Buffer::Linear);
  captureSignals(p);
  const std::uint32_t size = p.recordSize(), records = 40;
  ASSERT_EQ(size, 32u);
  load(p.finish(layout(records * size)));
  const auto table = crossingAt(1000, 60, 0.0);
  run(table);
  if (HasFatalFailure()) return;

  const auto d = descriptor();
  EXPECT_EQ(d[capture::kFinished], 1u);
  EXPECT_EQ(d[capture::kWrite], block_ + kBuffer + records * size);
  EXPECT_EQ(d[capture::kSampleCount], records);
  const auto buffer = read(kBuffer, records * size / 4);
  expectConsecutive(samples(buffer, size, 0, records, records), table, 0);
  // Nothing after the last record.
  EXPECT_EQ(read(kBuffer + records * size, kGuardBytes / 4), std::vector<std::uint32_t>(kGuardBytes / 4, kGuardFill));
}

TEST_F(Capture, RingWithPreAndPostTriggerHoldsTheStepsAroundTheCrossing) {
  constexpr std::uint32_t pre = 20, post = 30, records = pre + post;
  constexpr std::size_t crossing = 73;  // past the untested samples, and the ring wraps
  constexpr double level = 5.0;
  Program p = program(Buffer::Ring);
  p.preTriggerRise(pre, post, level, sym_.at("zadirera_Reference"));
  captureSignals(p);
  const std::uint32_t size = p.recordSize();
  load(p.finish(layout(records * size)));
  const auto table = crossingAt(crossing, crossing + 60, level);
  run(table);
  if (HasFatalFailure()) return;

  const auto d = descriptor();
  EXPECT_EQ(d[capture::kFinished], 1u);
  EXPECT_EQ(d[capture::kTriggerState], 0u);
  EXPECT_EQ(d[capture::kSampleCount], crossing + post);  // none after the post-trigger part
  const std::uint32_t at = (d[capture::kTriggerPosition] - (block_ + kBuffer));
  ASSERT_EQ(at % size, 0u);
  ASSERT_LT(at, records * size);
  const auto buffer = read(kBuffer, records * size / 4);
  const auto got = samples(buffer, size, at / size + records - pre, records, records);
  expectConsecutive(got, table, crossing - pre);
  // The trigger's sample and its time.
  EXPECT_EQ(got[pre].values[0], table[crossing]);
  EXPECT_EQ(got[pre].stamp[0], d[capture::kTriggerTime]);
  EXPECT_EQ(got[pre].stamp[1], d[capture::kTriggerTime + 1]);
  EXPECT_LT(got[pre - 1].values[0], level);
}

TEST_F(Capture, PostTriggerDelayStartsTheCaptureFiveStepsAfterTheCrossing) {
  constexpr std::size_t crossing = 30;
  constexpr std::uint32_t delay = 5, records = 20;
  constexpr double level = 2.0;
  Program p = program(Buffer::Linear);
  p.postTriggerRise(level, sym_.at("zadirera_Reference"), delay);
  captureSignals(p);
  const std::uint32_t size = p.recordSize();
  load(p.finish(layout(records * size)));
  const auto table = crossingAt(crossing, crossing + delay + records + 10, level);
  run(table);
  if (HasFatalFailure()) return;

  const auto d = descriptor();
  EXPECT_EQ(d[capture::kFinished], 1u);
  EXPECT_EQ(d[capture::kTriggerState], 0u);
  EXPECT_EQ(d[capture::kSampleCount], records);
  const auto got = samples(read(kBuffer, records * size / 4), size, 0, records, records);
  expectConsecutive(got, table, crossing + delay);
  // The trigger's time is the crossing step's: five periods before the first record.
  const std::uint64_t period = stampOf(got[1]) - stampOf(got[0]);
  const std::uint64_t fired = (std::uint64_t{d[capture::kTriggerTime]} << 32) | d[capture::kTriggerTime + 1];
  EXPECT_EQ(stampOf(got[0]) - fired, delay * period);
}

// The board runs batches of steps smaller than the buffer while this process reads what is
// there and hands its position back through a word of the transfer block, which the
// program loads into the descriptor's read position at every run.
TEST_F(Capture, StreamReadDuringAHundredThousandStepsGivesEverySampleOnceInOrder) {
  constexpr std::uint32_t total = 100000, batch = 1000;
  Program p = program(Buffer::Stream);
  p.load(capture::kRead, block_ + kReaderWord);
  captureSignals(p);
  const std::uint32_t size = p.recordSize(), records = kBufferMax / size;
  static_assert(batch < kBufferMax / 32);
  const capture::Layout l = layout(records * size);
  write(kReaderWord, {l.start});
  setpoint(3.25);
  load(p.finish(l));

  std::uint32_t r = l.start, seen = 0, read_during_runs = 0;
  double next_run_count = 0;
  auto drain = [&] {
    const auto d = descriptor();
    ASSERT_EQ(d[capture::kFinished], 0u) << "the stream overflowed after " << seen << " samples";
    const std::uint32_t from = r;
    const auto at = capture::streamRecords(l.start, l.end, size, r, d[capture::kWrite]);
    if (at.empty()) return;
    const auto buffer = read(kBuffer, records * size / 4);
    for (std::uint32_t off : at) {
      const Sample s = capture::sampleAt(buffer, off);
      if (seen == 0) next_run_count = s.values[1];
      ASSERT_EQ(s.values[1], next_run_count) << "sample " << seen << " at " << off << " (read from " << from << ")";
      ASSERT_EQ(s.values[0], 3.25);
      next_run_count += 1;
      ++seen;
    }
    write(kReaderWord, {r});
  };
  // A reader that looks before the board's first copy of the descriptor finds nothing.
  drain();
  if (HasFatalFailure()) return;
  ASSERT_EQ(seen, 0u);
  for (std::uint32_t done = 0; done < total; done += batch) {
    const std::uint32_t id = mem_->startRun(ZPR_RUN_STEPS, batch);
    std::optional<zpr::RunResult> ended;
    while (!(ended = mem_->waitRun(id, 1ms))) {
      ASSERT_FALSE(mem_->ownerGone()) << log();
      const std::uint32_t before = seen;
      drain();
      if (HasFatalFailure()) return;
      read_during_runs += seen > before;
    }
    ASSERT_EQ(ended->status, ZPR_RUN_ENDED);
    drain();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(seen, total);
  EXPECT_EQ(descriptor()[capture::kSampleCount], total);
  RecordProperty("reads_during_runs", std::to_string(read_during_runs));
}

TEST_F(Capture, TooSmallSampleSizeWritesNothing) {
  Program p = program(Buffer::Linear);
  captureSignals(p);
  const std::uint32_t records = 8;
  load(p.finish(layout(records * 16, 16)));  // the record is 32 bytes
  run(std::vector<double>(10, 1.5));
  if (HasFatalFailure()) return;
  const auto d = descriptor();
  EXPECT_EQ(d[capture::kFinished], 1u);
  EXPECT_EQ(d[capture::kWrite], block_ + kBuffer);
  EXPECT_EQ(d[capture::kSampleCount], 0u);
  EXPECT_EQ(read(kGuard, (2 * kGuardBytes + kBufferMax) / 4),
            std::vector<std::uint32_t>((2 * kGuardBytes + kBufferMax) / 4, kGuardFill));
}

}  // namespace
