// Data streams across the board boundary: zadirera_3626 on the stepped clock in a process of
// its own; this process is the host's streaming side on VtZPRRPCClient. It reads a stream's
// description (commands 9 and 10), opens the stream's pipe at the address given there, feeds
// packets before RUN, and then, one model step at a time, reads the model's two inputs from
// board memory; the reports come back on the same pipe. Bad input ends the sequence with the
// reason in its exception record while the board serves on.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VTZephrunAP/vtrpc.hpp"
#include "ZprPickle/pickle.hpp"
#include "child_process.hpp"
#include "sequence_end.hpp"
#include "session.hpp"
#include "stepped_board.hpp"
#include "vtp32/vtp32.h"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace zprpickle;
using Clock = std::chrono::steady_clock;

constexpr double kStep = 0.001;
constexpr std::uint32_t kFirst = 2, kMiddle = 1, kLast = 3, kError = 0xFFFFFFFFu;

double setpointAt(int i) { return 1.0 + 0.01 * i; }
double disturbanceAt(int i) { return -0.001 * i; }

// A packet of `count` samples from sample `first` on: header, then (time, setpoint,
// disturbance) per sample; `payload` other than -1 is written as the payload word instead.
// Sample i carries the values of sample i + `shift`.
std::vector<std::uint8_t> packet(std::uint32_t kind, std::uint32_t index, std::uint32_t cycle, int first, int count,
                                 std::int64_t payload = -1, int shift = 0) {
  std::vector<std::uint8_t> p(20 + 24 * static_cast<std::size_t>(count));
  const std::uint32_t words[5] = {
      kind, index, payload < 0 ? 24u * static_cast<std::uint32_t>(count) : static_cast<std::uint32_t>(payload), 1,
      cycle};
  std::memcpy(p.data(), words, sizeof words);
  for (int k = 0; k < count; ++k) {
    const int i = first + k;
    const double sample[3] = {i * kStep, setpointAt(i + shift), disturbanceAt(i + shift)};
    std::memcpy(p.data() + 20 + 24 * k, sample, sizeof sample);
  }
  return p;
}

std::vector<std::uint8_t> errorFrame(const std::string& text) {
  std::vector<std::uint8_t> p(20 + text.size() + 1, 0);
  const std::uint32_t words[5] = {kError, 0, static_cast<std::uint32_t>(text.size() + 1), 0, 0};
  std::memcpy(p.data(), words, sizeof words);
  std::memcpy(p.data() + 20, text.data(), text.size());
  return p;
}

class DataStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = fs::temp_directory_path() / ("zpr-datastream-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
    // An engine-call mutex of this process's own: parallel test runs never wait on each other.
    setenv("ZPR_RPC_MUTEX", ("VTZephrunManagerServerRPC.test." + std::to_string(getpid())).c_str(), 1);
    const auto sym = childproc::symbols(ZPR_ZADIRERA_IMAGE);
    ASSERT_TRUE(sym.count("zadirera_Setpoint") && sym.count("zadirera_Disturbance"));
    setpoint_ = sym.at("zadirera_Setpoint");
    disturbance_ = sym.at("zadirera_Disturbance");
    board_ =
        std::make_unique<steppedboard::Board>(ZPR_ZADIRERA_IMAGE, runtime_, zpr::test::boardName("ds"));
    ASSERT_TRUE(board_->up()) << board_->log();
    session_ = std::make_unique<zprrun::EngineSession>();
    ASSERT_EQ(session_->connect(board_->name(), "datastream-it"), 0);
    ASSERT_EQ(session_->init(ZPR_ZADIRERA_TRZ, ZPR_STDLIB), 0) << board_->log();
  }
  static void TearDownTestSuite() {
    session_.reset();
    board_.reset();
    fs::remove_all(runtime_);
  }
  void TearDown() override {
    board_->hold(false);
    for (auto& p : pipes_) session_->client().vtzpr_pipe_close(&p);
    for (auto& link : links_) session_->remove(link);
  }

  // A sequence with one stream, its description read and its pipe opened.
  struct Stream {
    zprrun::SequenceLink* link;
    vtzpr_handle* pipe;
    Value description;
  };
  Stream create(const char* archive = ZPR_DATASTREAM_BCG) {
    links_.emplace_back();
    zprrun::SequenceLink& link = links_.back();
    int engine = 1;
    EXPECT_EQ(session_->create(archive, dumps(None{}), "", scPreComputation, 0, link, engine), 0);
    EXPECT_EQ(engine, 0) << board_->log();
    int count = -1;
    EXPECT_EQ(session_->dataStreams(link, count), 0);
    EXPECT_EQ(count, 1);
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(session_->dataStreamInfo(link, 0, bytes), 0);
    Stream s{&link, nullptr, loads(bytes)};
    const auto& a = s.description.as<Tuple>().items.at(0).as<Tuple>().items;
    pipes_.emplace_back();
    EXPECT_EQ(session_->openPipe(static_cast<std::uint32_t>(a.at(3).as<std::int64_t>()), pipes_.back()), 0);
    s.pipe = &pipes_.back();
    return s;
  }
  void feed(const Stream& s, std::vector<std::uint8_t> p) {
    ASSERT_EQ(session_->client().vtzpr_pipe_send(s.pipe, p.data(), static_cast<unsigned>(p.size())),
              static_cast<int>(p.size()));
  }
  std::optional<std::pair<std::int32_t, std::uint32_t>> report(const Stream& s, std::chrono::seconds limit = 30s) {
    unsigned char buf[192];
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
      const int n = session_->client().vtzpr_pipe_receive(s.pipe, buf, sizeof buf);
      if (n == 8) {
        std::int32_t code;
        std::uint32_t value;
        std::memcpy(&code, buf, 4);
        std::memcpy(&value, buf + 4, 4);
        return std::pair{code, value};
      }
      EXPECT_EQ(n, MQUEUE_EMPTY_OR_FULL);
    }
    return std::nullopt;
  }
  static int finish(zprrun::SequenceLink& link, std::string& printed) {
    return sequenceend::finish(*session_, link, printed);
  }
  static double input(std::uint32_t address) {
    const std::uint64_t bits = board_->memory().read64(address);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }

  static inline fs::path runtime_;
  static inline std::unique_ptr<steppedboard::Board> board_;
  static inline std::unique_ptr<zprrun::EngineSession> session_;
  static inline std::uint32_t setpoint_ = 0, disturbance_ = 0;
  std::list<zprrun::SequenceLink> links_;
  std::list<vtzpr_handle> pipes_;
};

TEST_F(DataStreams, TheFedSamplesReachTheModelOnePerStepAndAgainFromTheStore) {
  Stream s = create();
  // ((name, data file, sequence file, pipe record, 0, 0, 0, host-to-board bytes),
  //  (data type, downsampling, names, step size, epsilon))
  const auto& a = s.description.as<Tuple>().items.at(0).as<Tuple>().items;
  const auto& b = s.description.as<Tuple>().items.at(1).as<Tuple>().items;
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[1], Value("recorded.mat"));
  EXPECT_NE(a[2].as<std::string>().find("datastream_replay"), std::string::npos);
  EXPECT_EQ(a[7], Value(35200));  // 8 x B, B = 100 x 44
  EXPECT_EQ(b[0], Value(4));
  EXPECT_EQ(b[2], Value(List{Value("time"), Value("setpoint"), Value("disturbance")}));
  EXPECT_EQ(b[3], Value(kStep));

  // 80 packets of 5 samples: more than the 30 % of the queue that ends the prefill at once.
  constexpr int kPackets = 80, kPer = 5, kSamples = kPackets * kPer;
  for (int p = 0; p < kPackets; ++p)
    feed(s, packet(p == 0 ? kFirst : p == kPackets - 1 ? kLast : kMiddle, p, 0, p * kPer, kPer));
  board_->hold(true);  // the model stands still until this test steps it
  ASSERT_EQ(session_->run(*s.link, dumps("twice")), 0) << board_->log();

  // Step by step: the inputs are the samples in order, then the same again from the store.
  auto playsThrough = [&](const char* which) {
    SCOPED_TRACE(which);
    int off = 0;
    for (int i = 0; i < kSamples; ++i) {
      ASSERT_TRUE(board_->stepOnce());
      const double sp = input(setpoint_), d = input(disturbance_);
      if (sp != setpointAt(i) || d != disturbanceAt(i)) {
        if (off++ < 5) ADD_FAILURE() << "step " << i << ": " << sp << ", " << d;
      }
    }
    EXPECT_EQ(off, 0);
  };
  playsThrough("first replay");
  auto first = report(s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::pair<std::int32_t, std::uint32_t>{0, 0}));  // at Replay()
  playsThrough("replay from the store");
  auto stop = report(s), again = report(s);
  ASSERT_TRUE(stop && again);
  EXPECT_EQ(*stop, (std::pair<std::int32_t, std::uint32_t>{-1, 0}));             // the iterator's end
  EXPECT_EQ(*again, (std::pair<std::int32_t, std::uint32_t>{kPackets - 1, 1}));  // all 80 stored, cycle 1
  board_->hold(false);
  std::string printed;
  EXPECT_EQ(finish(*s.link, printed), sesTerminated) << printed;
  EXPECT_NE(printed.find("second replay ended"), std::string::npos) << printed;
  auto last = report(s);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (std::pair<std::int32_t, std::uint32_t>{-1, 0}));
}

// One-sample packets fill the store to its nine buffers' worth: 9 x 4400 / 44 = 900. A
// transfer of exactly that many is repeated wholly from the store, the host sending nothing.
TEST_F(DataStreams, NineHundredOneSamplePacketsRepeatFromAFullStore) {
  Stream s = create();
  constexpr int kPackets = 900, kAhead = 300;
  int sent = 0;
  auto sendNext = [&] {
    feed(s, packet(sent == 0 ? kFirst : sent == kPackets - 1 ? kLast : kMiddle, sent, 0, sent, 1));
    ++sent;
  };
  while (sent < kAhead) sendNext();
  board_->hold(true);
  ASSERT_EQ(session_->run(*s.link, dumps("twice")), 0) << board_->log();
  auto playsThrough = [&](const char* which, bool feeding) {
    SCOPED_TRACE(which);
    int off = 0;
    for (int i = 0; i < kPackets; ++i) {
      ASSERT_TRUE(board_->stepOnce());
      if (input(setpoint_) != setpointAt(i) && off++ < 5) ADD_FAILURE() << "step " << i << ": " << input(setpoint_);
      if (feeding && sent < kPackets) sendNext();
    }
    EXPECT_EQ(off, 0);
  };
  playsThrough("first replay", true);
  auto first = report(s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::pair<std::int32_t, std::uint32_t>{0, 0}));
  playsThrough("replay from the store", false);
  auto stop = report(s), again = report(s);
  ASSERT_TRUE(stop && again);
  EXPECT_EQ(*again, (std::pair<std::int32_t, std::uint32_t>{kPackets - 1, 1}));  // all 900 stored, cycle 1
  board_->hold(false);
  std::string printed;
  EXPECT_EQ(finish(*s.link, printed), sesTerminated) << printed;
  EXPECT_NE(printed.find("second replay ended"), std::string::npos) << printed;
}

// The stimulus library's SignalValue over a real stream: one value per step, the sample
// the replay wrote, and the next segment of its SegmentSignal right after the stream ends.
TEST_F(DataStreams, ASignalValueSegmentYieldsTheReplayedSamples) {
  Stream s = create(ZPR_SIGNALVALUE_BCG);
  constexpr int kPackets = 80, kPer = 5, kSamples = kPackets * kPer;
  for (int p = 0; p < kPackets; ++p)
    feed(s, packet(p == 0 ? kFirst : p == kPackets - 1 ? kLast : kMiddle, p, 0, p * kPer, kPer));
  board_->hold(true);
  ASSERT_EQ(session_->run(*s.link, dumps(None{})), 0) << board_->log();
  int off = 0;
  for (int i = 0; i < kSamples; ++i) {
    ASSERT_TRUE(board_->stepOnce());
    if (input(setpoint_) != setpointAt(i) && off++ < 5) ADD_FAILURE() << "step " << i << ": " << input(setpoint_);
  }
  EXPECT_EQ(off, 0);
  board_->hold(false);
  std::string printed;
  EXPECT_EQ(finish(*s.link, printed), sesTerminated) << printed;
  EXPECT_NE(printed.find("signal: 400 stream values, 0 off, then [-1.0, -1.0]"), std::string::npos) << printed;
}

// The same sequence run again takes the host's new transfer, fed from sample 0 before the
// run, and not what the board stored of the first: also when the first run's replay is
// still referenced at its end and goes only once the second run has begun.
TEST_F(DataStreams, ARunAgainReplaysTheNewTransferFromItsFirstSample) {
  const struct {
    const char* what;
    const char* argument;
  } cases[] = {{"the replay gone at the run's end", nullptr}, {"the replay kept past the run's end", "keep"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stream s = create();
    constexpr int kPackets = 80, kPer = 5, kSamples = kPackets * kPer;
    for (int shift : {0, 1000}) {
      SCOPED_TRACE(shift == 0 ? "first run" : "second run");
      for (int p = 0; p < kPackets; ++p)
        feed(s, packet(p == 0 ? kFirst : p == kPackets - 1 ? kLast : kMiddle, p, 0, p * kPer, kPer, -1, shift));
      board_->hold(true);
      ASSERT_EQ(session_->run(*s.link, c.argument ? dumps(c.argument) : dumps(None{})), 0) << board_->log();
      int off = 0;
      for (int i = 0; i < kSamples; ++i) {
        ASSERT_TRUE(board_->stepOnce());
        if ((input(setpoint_) != setpointAt(i + shift) || input(disturbance_) != disturbanceAt(i + shift)) && off++ < 5)
          ADD_FAILURE() << "step " << i << ": " << input(setpoint_) << ", " << input(disturbance_);
      }
      EXPECT_EQ(off, 0);
      // The first report is this run's start: the prefilled transfer plays, not the store,
      // and no stop of the earlier replay comes ahead of it.
      auto at = report(s);
      ASSERT_TRUE(at);
      EXPECT_EQ(at->first, 0);
      board_->hold(false);
      std::string printed;
      EXPECT_EQ(finish(*s.link, printed), sesTerminated) << printed;
      EXPECT_NE(printed.find("replay ended"), std::string::npos) << printed;
      EXPECT_EQ(printed.find("Inconsistent"), std::string::npos) << printed;
      // The iterator's end, whenever it comes (a kept one sends none).
      int stops = 0;
      while (auto r = report(s, 2s)) {
        EXPECT_EQ(r->first, -1);
        ++stops;
      }
      EXPECT_EQ(stops, c.argument ? 0 : 1);
    }
  }
}

// The global START fills the streams of every new sequence first, as RUN does.
TEST_F(DataStreams, StartFillsTheStreamsBeforeTheSequencesRun) {
  Stream s = create();
  constexpr int kPackets = 80, kPer = 5;
  for (int p = 0; p < kPackets; ++p)
    feed(s, packet(p == 0 ? kFirst : p == kPackets - 1 ? kLast : kMiddle, p, 0, p * kPer, kPer));
  board_->hold(true);
  ASSERT_EQ(session_->globalCommand(RT_GL_COMMAND_START), 0) << board_->log();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(board_->stepOnce());
    EXPECT_EQ(input(setpoint_), setpointAt(i)) << "step " << i;
  }
  board_->hold(false);
  std::string printed;
  EXPECT_EQ(finish(*s.link, printed), sesTerminated) << printed;
  EXPECT_NE(printed.find("replay ended"), std::string::npos) << printed;
}

TEST_F(DataStreams, WhatTheModuleRefuses) {
  links_.emplace_back();
  zprrun::SequenceLink& link = links_.back();
  int engine = 1;
  ASSERT_EQ(session_->create(ZPR_DATASTREAM_CHECKS_BCG, dumps(None{}), "", scPreComputation, 0, link, engine), 0);
  ASSERT_EQ(engine, 0) << board_->log();
  int count = -1;
  ASSERT_EQ(session_->dataStreams(link, count), 0);
  EXPECT_EQ(count, 0);  // the one stream made went again
  ASSERT_EQ(session_->run(link, dumps(None{})), 0);
  std::string printed;
  EXPECT_EQ(finish(link, printed), sesTerminated) << printed;
  for (const char* line :
       {"level: DataStreamError: The buffer level (1.50) is invalid. The limits of the buffer level are 0.1 and 1.0.",
        "epsilon: DataStreamError: The value '0.30' for Epsilon is invalid. The limits for Epsilon are 0.0 and 0.25.",
        "data type: DataStreamError: The data type is not supported.",
        "name of 256: DataStreamError: The data file name is limited to 256 characters.",
        "not a map: TypeError: The argument is not of 'VariableMap' type.",
        "not a variable: TypeError: The argument is not of 'variable' or 'dynamicvariable' type.", "name of 255: made",
        "map in use: DataStreamError: The variable map must be completed before it is used in the data stream "
        "constructor.",
        "after the import: DataStreamError: The object must be created during the sequence init phase."})
    EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
}

// Steps missed while the sequence is paused shift the replay by exactly their number: the
// sample after the pause is applied in the first step after CONTINUE.
TEST_F(DataStreams, APauseShiftsTheReplayByTheStepsItMissed) {
  Stream s = create();
  constexpr int kPackets = 80, kPer = 5;
  for (int p = 0; p < kPackets; ++p)
    feed(s, packet(p == 0 ? kFirst : p == kPackets - 1 ? kLast : kMiddle, p, 0, p * kPer, kPer));
  board_->hold(true);
  ASSERT_EQ(session_->run(*s.link, dumps(None{})), 0) << board_->log();
  std::vector<double> seen;
  auto step = [&] {
    ASSERT_TRUE(board_->stepOnce());
    seen.push_back(input(setpoint_));
  };
  for (int i = 0; i < 50; ++i) step();
  ASSERT_EQ(session_->command(*s.link, RT_SEQ_COMMAND_PAUSE), 0);
  for (int i = 0; i < 10; ++i) step();
  ASSERT_EQ(session_->command(*s.link, RT_SEQ_COMMAND_CONTINUE), 0);
  for (int i = 0; i < 20; ++i) step();
  board_->hold(false);
  ASSERT_EQ(seen.size(), 80u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], setpointAt(i)) << "step " << i;
  for (int i = 50; i < 60; ++i) EXPECT_EQ(seen[i], setpointAt(49)) << "paused, step " << i;
  for (int i = 60; i < 80; ++i) EXPECT_EQ(seen[i], setpointAt(i - 10)) << "step " << i;
  ASSERT_EQ(session_->command(*s.link, RT_SEQ_COMMAND_STOP), 0);
}

TEST_F(DataStreams, BadInputEndsTheSequenceWithItsReasonAndTheBoardServesOn) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bad;  // after three good packets; empty: nothing more comes
    const char* reason;
  };
  const Row rows[] = {
      {"index gap", packet(kMiddle, 4, 0, 15, 5), "Inconsistent data stream, counter failed."},
      {"error frame", errorFrame("recorded.mat: no such file"), "Message from host PC: 'recorded.mat: no such file'."},
      {"no data", {}, "No data in receive buffer of data stream"},
      {"lying payload word", packet(kMiddle, 3, 0, 15, 5, 24 * 9), "announces 216 payload bytes but carries 120"},
      {"packet larger than the buffer", packet(kMiddle, 3, 0, 15, 200), "No data in receive buffer of data stream"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Stream s = create();
    for (int p = 0; p < 3; ++p) feed(s, packet(p == 0 ? kFirst : kMiddle, p, 0, p * 5, 5));
    if (!row.bad.empty()) feed(s, row.bad);
    ASSERT_EQ(session_->run(*s.link, dumps(None{})), 0) << board_->log();
    std::string printed;
    ASSERT_EQ(finish(*s.link, printed), sesError) << printed;
    rt_sequence_exception e{};
    ASSERT_EQ(session_->exception(*s.link, e), 0);
    EXPECT_NE(std::string(e.type).find("DataStreamError"), std::string::npos) << e.type;
    EXPECT_NE(std::string(e.value).find(row.reason), std::string::npos) << e.value;
  }
}

// The host's wait for the reply is measured on a clock 30 times slower than real time: the
// board needs 20 000 steps for its 20 seconds, which a loaded machine may not take within
// the host's 10 seconds.
struct PatientHost {
  PatientHost() {
    const auto t0 = Clock::now();
    vtrpc_set_clock(
        {[t0] { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count() / 30; }, {}});
  }
  ~PatientHost() { vtrpc_set_clock({}); }
};

TEST_F(DataStreams, APrefillWithoutPacketsTimesOutAndRunIsRefused) {
  Stream s = create();
  const double before = board_->steps();
  {
    PatientHost patient;
    ASSERT_EQ(session_->run(*s.link, dumps(None{})), -8215) << board_->log();
  }
  EXPECT_GE(board_->steps() - before, 20.0 / kStep);  // 20 s of board time
  rt_sequence_exception e{};
  ASSERT_EQ(session_->exception(*s.link, e), 0);
  EXPECT_NE(std::string(e.value).find("Could not fill the data streaming buffer (timeout)."), std::string::npos)
      << e.value;
  rt_sequence_state state{};
  ASSERT_EQ(session_->state(*s.link, state), 0);
  EXPECT_NE(state, sesRunning);
}

}  // namespace
