// Data acquisition across processes: zadirera_3626 runs on the stepped clock in a process of
// its own. This process makes DAQ calls over the board's call pipe, and runs zprdaq as a
// third process that records `Timer Task 1/Task calls`, `currentTime` (both through the
// frame's pointers), `Model Root/Reference/Out1` and `Model Root/Plant/Out1` while this
// process writes the setpoint from a table before each step. Each record is checked against
// its step.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VTZephrunAP/vtrpc.hpp"
#include "hlib_internal.hpp"
#include "child_process.hpp"
#include "daq_client.hpp"
#include "stepped_board.hpp"
#include "vtp32/vtp32.h"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The setpoint before step k of a recording.
double table(int k) {
  if (k < 5) return 0.3;
  if (k < 10) return 0;
  if (k < 20) return 1;
  if (k < 30) return 0.3;
  return 3;
}

// Runs zprdaq with the four signals and the options while this process steps the board,
// writing the setpoint from the table before each step; its exit status (-1: it did not
// end), and the task-call count before the first step.
struct ZprdaqRun {
  int status = -1;
  double calls0 = 0;
  std::string log;
};

class DaqBoard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = fs::temp_directory_path() / ("zpr-daq-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
    board_ = std::make_unique<steppedboard::Board>(ZPR_ZADIRERA_IMAGE, runtime_, zpr::test::boardName("dq"));
    ASSERT_TRUE(board_->up()) << board_->log();
    sym_ = childproc::symbols(ZPR_ZADIRERA_IMAGE);
    for (const char* s :
         {"zadirera_Setpoint", "zadirera_Reference", "zadirera_PlantOutput", "pMbi_TIMERA_TCnt", "currentTime"})
      ASSERT_TRUE(sym_.count(s)) << s;
    client_ = std::make_unique<zprdaq::Client>();
    ASSERT_EQ(client_->connect(board_->name()), 0) << board_->log();
  }
  static void TearDownTestSuite() {
    client_.reset();
    board_.reset();
    fs::remove_all(runtime_);
  }
  void TearDown() override { board_->hold(false); }

  // The four signals by address, or by their paths in the model's TRZ image.
  static std::vector<std::string> by_address() {
    auto hex = [](std::uint32_t a) {
      char b[16];
      std::snprintf(b, sizeof b, "0x%x", a);
      return std::string(b);
    };
    return {"--signal", "calls=*" + hex(sym_.at("pMbi_TIMERA_TCnt")),
            "--signal", "t=*" + hex(sym_.at("currentTime")),
            "--signal", "ref=" + hex(sym_.at("zadirera_Reference")),
            "--signal", "plant=" + hex(sym_.at("zadirera_PlantOutput"))};
  }
  static std::vector<std::string> by_path() {
    return {"--trz",    ZPR_ZADIRERA_TRZ,
            "--signal", "calls=Timer Task 1/Task calls",
            "--signal", "t=currentTime",
            "--signal", "ref=Model Root/Reference/Out1",
            "--signal", "plant=Model Root/Plant/Out1"};
  }
  // own_end: as the README runs it, without --single-shot and --seconds (the capture's end
  // ends the run).
  static ZprdaqRun record(const std::vector<std::string>& options, const fs::path& file, bool paths = false,
                          bool own_end = false) {
    ZprdaqRun run;
    board_->hold(true);
    setpoint(table(0));
    const fs::path log = runtime_ / "zprdaq.log";
    std::vector<std::string> args = {ZPR_ZPRDAQ, "--samples"};
    if (!own_end) args.insert(args.end(), {"--single-shot", "--seconds", "600"});
    const auto signals = paths ? by_path() : by_address();
    args.insert(args.end(), signals.begin(), signals.end());
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {board_->name(), file.string()});
    const pid_t pid = childproc::spawn(args, {}, log);
    if (pid <= 0) return run;
    // Steps begin once the list is active.
    bool recording = false;
    for (auto until = Clock::now() + 120s; !recording && Clock::now() < until; std::this_thread::sleep_for(2ms))
      recording = childproc::slurp(log).find("zprdaq: recording") != std::string::npos;
    run.calls0 = board_->steps();
    auto ended = [&] {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) run.status = st;
      return run.status != -1;
    };
    for (int k = 0; recording && k < 200 && !ended(); ++k) {
      setpoint(table(k));
      if (!board_->stepOnce()) break;
    }
    for (auto until = Clock::now() + 60s; !ended() && Clock::now() < until;) std::this_thread::sleep_for(5ms);
    if (run.status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    board_->hold(false);
    run.log = childproc::slurp(log) + board_->log();
    return run;
  }

  static zprdaq::Handle server() {
    zprdaq::Handle s;
    EXPECT_EQ(client_->create(zprdaq::kServer, {}, s), 0);
    std::uint32_t out[3];
    EXPECT_EQ(client_->apply(s, out), 0);
    return s;
  }
  // A reply item that may take a while: the host's wait gives up sooner than the board's.
  static int patient(std::int32_t& r) {
    for (auto until = Clock::now() + 180s; Clock::now() < until;) {
      const int st = client_->receive("%d", &r);
      if (st != VTRPC_TIMEOUT) return st;
    }
    return VTRPC_TIMEOUT;
  }
  static void setpoint(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    board_->memory().write64(sym_.at("zadirera_Setpoint"), bits);
  }

  static inline fs::path runtime_;
  static inline std::unique_ptr<steppedboard::Board> board_;
  static inline std::map<std::string, std::uint32_t> sym_;
  static inline std::unique_ptr<zprdaq::Client> client_;
};

TEST_F(DaqBoard, CallsAnswerOverThePipe) {
  const zprdaq::Handle s = server();
  {
    zprdaq::Client::Lock lock(*client_);
    ASSERT_TRUE(lock.held());
    // Ids 0 and 24 get no reply: the first reply read is the next call's.
    ASSERT_GE(client_->send(0, "%d%d", s.owner, s.object), 0);
    ASSERT_GE(client_->send(24, "%d%d%d", s.owner, s.object, 5), 0);
    ASSERT_GE(client_->send(21, "%d%d", s.owner, s.object), 0);
    std::int32_t r = 0;
    ASSERT_GE(client_->receive("%d", &r), 0);
    EXPECT_EQ(r, -450);
  }
  std::uint32_t macro = 0, micro = 0;
  EXPECT_EQ(client_->timeStamp(s, macro, micro), 0);
  EXPECT_EQ(client_->timeStamp({0, 1234}, macro, micro), -130);
  EXPECT_EQ(macro, 0u);
  EXPECT_EQ(client_->set32({0, 1234}, 0x06002002, 1), -130) << "no such object";

  // Calls 9 and 8: the setpoint written and read back, directly and with a bad size.
  const std::vector<std::uint32_t> d = {sym_.at("zadirera_Setpoint"), 8, 0, 0, 0, 0};
  const double v = 0.625;
  std::vector<std::uint8_t> bytes(8);
  std::memcpy(bytes.data(), &v, 8);
  EXPECT_EQ(client_->writeVariables(s, d, bytes), 8);
  std::vector<std::uint8_t> got;
  EXPECT_EQ(client_->readVariables(s, d, 8, got), 8);
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(client_->readVariables(s, d, 0x100000, got), -220) << "more than one reply carries";
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(client_->readVariables(s, d, 4, got), -1);
  setpoint(0);

  // A request whose items stop half-way: the board gives up on it and says so.
  {
    zprdaq::Client::Lock lock(*client_);
    ASSERT_GE(client_->send(10, "%d%d", s.owner, s.object), 0);
    std::int32_t r = 0;
    ASSERT_GE(patient(r), 0);
    EXPECT_EQ(r, -8003);
  }
  EXPECT_EQ(client_->simple(21, s), -450) << "the next call is served";
  EXPECT_EQ(client_->simple(2, s), 0);
}

// The server's shared-memory requests: the host's request block in memory the host got
// from the board, handed over through the anchor the server's apply names.
TEST_F(DaqBoard, SharedMemoryRequestsAreAnsweredOnce) {
  zprdaq::Handle s;
  ASSERT_EQ(client_->create(zprdaq::kServer, {}, s), 0);
  ASSERT_EQ(client_->set32(s, 0x06002003, 64), 0);  // the request's data area
  std::uint32_t out[3];
  ASSERT_EQ(client_->apply(s, out), 0);
  const std::uint32_t anchor = out[1];
  const hlib_binding* hl = hlib_bound(HLIB_BUS);
  ASSERT_TRUE(hl && hl->alloc_memory);
  std::uint32_t block = 0;
  ASSERT_EQ(hl->alloc_memory(hl->host_app_index, static_cast<std::uint32_t>(client_->board()), 256, &block), 0);
  const zpr::BoardMemory& m = board_->memory();
  const std::uint32_t setpoint_at = sym_.at("zadirera_Setpoint");
  // One request: {answered, word, result, data}; the word holds the sequence number, the
  // variable count and, in bit 31, write.
  auto request = [&](std::uint32_t seq, std::uint32_t count, bool write, const std::vector<std::uint32_t>& area,
                     std::uint32_t size) {
    for (std::size_t i = 0; i < area.size(); ++i) m.write32(block + 12 + 4 * static_cast<std::uint32_t>(i), area[i]);
    m.write32(block + 8, 0x7777);
    m.write32(block + 4, seq | count << 16 | (write ? 0x80000000u : 0));
    m.write32(anchor + 4, size);
    m.storeRelease32(anchor + 8, block);
    for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(1ms))
      if (m.loadAcquire32(block) == seq) break;
    EXPECT_EQ(m.read32(block), seq) << "answered";
    EXPECT_EQ(m.read32(anchor), seq) << "the anchor's last sequence";
    EXPECT_EQ(m.read32(anchor + 8), 0u) << "the request handed back";
    return static_cast<std::int32_t>(m.read32(block + 8));
  };
  const double v = 2.5;
  std::uint32_t w[2];
  std::memcpy(w, &v, 8);
  EXPECT_EQ(request(1, 1, true, {setpoint_at, 8, 0, 0, 0, 0, w[0], w[1]}, 64), 8);
  EXPECT_EQ(m.read64(setpoint_at), (std::uint64_t{w[1]} << 32) | w[0]) << "written";
  EXPECT_EQ(request(2, 1, false, {setpoint_at, 8, 0, 0, 0, 0}, 64), 8);
  EXPECT_EQ(m.read32(block + 12), w[0]) << "read over the descriptors";
  EXPECT_EQ(request(3, 3, false, {}, 64), -220) << "three descriptors in 64 bytes";
  EXPECT_EQ(request(4, 1, false, {setpoint_at, 32, 0, 0, 0, 0}, 24), -220) << "the data beyond the area";
  setpoint(0);
  hl->free_memory(hl->host_app_index, static_cast<std::uint32_t>(client_->board()), block);
  EXPECT_EQ(client_->simple(2, s), 0);
}

// What zprdaq wrote: the data rows (task calls, time, reference, plant) and the events.
struct Csv {
  std::vector<std::vector<double>> rows;
  std::vector<std::string> events;
};
Csv read_csv(const fs::path& p) {
  Csv c;
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    if (line.rfind("#event", 0) == 0) {
      c.events.push_back(line);
      continue;
    }
    std::vector<double> row;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) row.push_back(std::stod(cell));
    c.rows.push_back(row);
  }
  return c;
}

TEST_F(DaqBoard, ZprdaqRecordsTheStepsItsConditionsSelect) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    int first, last;  // steps of the table
  };
  const Row rows[] = {
      {"edge", {"--start", "s2 0.5 rise", "--duration", "10"}, 10, 20},
      {"level", {"--start", "s2 2 >=", "--duration", "10"}, 30, 40},
      {"window", {"--start", "s2 0.1 > s2 0.5 < and", "--duration", "10"}, 0, 10},
      {"two stages", {"--start", "s2 0.5 rise | s2 0.1 > s2 0.5 < and", "--duration", "10"}, 20, 30},
      {"20 before", {"--start", "s2 2 >=", "--start-delay", "-20", "--duration", "10"}, 10, 40},
      {"5 after", {"--start", "s2 2 >=", "--start-delay", "5", "--duration", "10"}, 35, 40},
      {"stop by condition", {"--stop", "s2 2 >="}, 0, 30},
      {"stop by duration", {"--duration", "10"}, 0, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path csv = runtime_ / "rec.csv";
    const ZprdaqRun run = record(row.options, csv);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.log;
    const double calls0 = run.calls0;
    const Csv got = read_csv(csv);
    ASSERT_EQ(got.rows.size(), static_cast<std::size_t>(row.last - row.first + 1)) << run.log;
    for (std::size_t i = 0; i < got.rows.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& r = got.rows[i];
      ASSERT_EQ(r.size(), 6u);
      const int k = static_cast<int>(r[2] - calls0) - 1;  // task calls count the step in progress
      EXPECT_EQ(k, row.first + static_cast<int>(i));
      EXPECT_NEAR(r[3], (r[2] - 1) * 0.001, 1e-9) << "currentTime of that step";
      EXPECT_EQ(r[4], table(k)) << "the setpoint written before that step";
    }
  }
}

// A capture whose start condition never holds records nothing: the file is written, empty,
// and the status tells the run from one that recorded what it was asked to.
TEST_F(DaqBoard, ACaptureThatRecordedNothingFails) {
  const fs::path csv = runtime_ / "none.csv";
  const ZprdaqRun run = record({"--start", "s2 1000 >=", "--duration", "10", "--seconds", "1"}, csv);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.log;
  EXPECT_EQ(WEXITSTATUS(run.status), 4) << run.log;
  EXPECT_NE(run.log.find("zprdaq: 0 records, "), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("zprdaq: nothing was recorded"), std::string::npos) << run.log;
  EXPECT_TRUE(read_csv(csv).rows.empty());
}

// Without --seconds or --records, a capture that ends by its duration or its stop condition
// ends the run: zprdaq deactivates the list then, not after its default ten seconds.
TEST_F(DaqBoard, ZprdaqEndsWhenItsCaptureIsComplete) {
  const std::vector<std::string> ends[] = {{"--start", "s2 0.5 rise", "--duration", "10"}, {"--stop", "s2 2 >="}};
  for (const auto& options : ends) {
    SCOPED_TRACE(options[0]);
    const fs::path csv = runtime_ / "own.csv";
    const ZprdaqRun run = record(options, csv, false, true);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.log;
    EXPECT_NE(run.log.find("zprdaq: the capture is complete"), std::string::npos) << run.log;
    EXPECT_EQ(read_csv(csv).rows.size(), options[0] == "--stop" ? 31u : 11u) << run.log;
  }
}

// A pointer signal whose pointer is the setpoint's high word points off board memory (or is
// null): it records zeros, in the capture and in the start condition that reads it, and the
// board lives on.
TEST_F(DaqBoard, ASignalOffBoardMemoryRecordsZeros) {
  char wild[64];
  std::snprintf(wild, sizeof wild, "p=*0x%x:u32", sym_.at("zadirera_Setpoint") + 4);
  const fs::path csv = runtime_ / "wild.csv";
  const ZprdaqRun run = record({"--signal", wild, "--start", "s4 0 ==", "--duration", "10"}, csv);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.log;
  const Csv got = read_csv(csv);
  ASSERT_EQ(got.rows.size(), 11u) << run.log;
  for (std::size_t i = 0; i < got.rows.size(); ++i) {
    ASSERT_EQ(got.rows[i].size(), 7u);
    EXPECT_EQ(got.rows[i][6], 0) << i;
    EXPECT_EQ(got.rows[i][2] - run.calls0 - 1, static_cast<double>(i)) << "recording from the first step";
  }
  EXPECT_TRUE(board_->stepOnce()) << board_->log();
}

TEST_F(DaqBoard, TheMatFileByPathHoldsWhatTheCsvByAddressDoes) {
  const fs::path csv = runtime_ / "same.csv", mat = runtime_ / "same.mat";
  const std::vector<std::string> options = {"--duration", "10"};
  const ZprdaqRun a = record(options, csv);
  ASSERT_TRUE(WIFEXITED(a.status) && WEXITSTATUS(a.status) == 0) << a.log;
  const ZprdaqRun b = record(options, mat, true);  // the signals by path this time
  ASSERT_TRUE(WIFEXITED(b.status) && WEXITSTATUS(b.status) == 0) << b.log;
  // scipy's view of the file, one line a record: each signal, then the stamp's two words.
  const fs::path out = runtime_ / "scipy.txt";
  const std::string script =
      "import scipy.io, sys\n"
      "m = scipy.io.loadmat(sys.argv[1])\n"
      "for i in range(m['calls'].shape[0]):\n"
      "    print(' '.join(repr(float(m[n][i, 0])) for n in ('calls', 't', 'ref', 'plant')),\n"
      "          int(m['stamp'][i, 0]), int(m['stamp'][i, 1]))\n";
  const pid_t pid = childproc::spawn({"/usr/bin/python3", "-c", script, mat.string()}, {}, out);
  ASSERT_GT(pid, 0);
  int st = 0;
  waitpid(pid, &st, 0);
  const std::string text = childproc::slurp(out);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text;
  std::vector<std::vector<double>> seen;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::stringstream ls(line);
    std::vector<double> row;
    for (double v; ls >> v;) row.push_back(v);
    seen.push_back(row);
  }
  const Csv want = read_csv(csv);
  ASSERT_EQ(seen.size(), want.rows.size()) << text;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(seen[i].size(), 6u) << text;
    const std::vector<double>& w = want.rows[i];
    // The same steps of two recordings: the counts and times differ by the steps between.
    EXPECT_EQ(seen[i][0] - b.calls0, w[2] - a.calls0);
    EXPECT_NEAR(seen[i][1] - w[3], (b.calls0 - a.calls0) * 0.001, 1e-9);
    EXPECT_EQ(seen[i][2], w[4]) << "the same setpoint";
  }
}

TEST(Zprdaq, SignalsByPathThatCannotBeRecordedAreRefused) {
  struct Row {
    std::vector<std::string> args;
    const char* says;
  };
  const Row rows[] = {
      {{"--signal", "x=Model Root/Plant/Nothing"}, "no variable Model Root/Plant/Nothing"},
      {{"--signal", "Model Root/Plant"}, "no variable Model Root/Plant"},
      {{"--signal", "x=Model Root/Plant/Out1/x"}, "no variable Model Root/Plant/Out1/x"},
      {{"--signal", "Model Root/Plant/Out1", "--trz", "/nonexistent.trz"}, "cannot read /nonexistent.trz"},
  };
  const fs::path log = fs::temp_directory_path() / ("zprdaq-refused-" + std::to_string(getpid()) + ".log");
  for (const Row& row : rows) {
    std::vector<std::string> args = {ZPR_ZPRDAQ, "--trz", ZPR_ZADIRERA_TRZ};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.insert(args.end(), {"no-board", "x.csv"});
    const pid_t pid = childproc::spawn(args, {}, log);
    ASSERT_GT(pid, 0);
    int st = 0;
    waitpid(pid, &st, 0);
    const std::string said = childproc::slurp(log);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << said;
    EXPECT_NE(said.find(row.says), std::string::npos) << said;
  }
  fs::remove(log);
}

// Real time at the demo's 1 kHz: a minute of four signals. Every step that ran while the list
// was active is in the file once and in order, and nothing was lost on the board (zprdaq
// ends with 3 when the list's status shows overwritten or dropped records).
TEST(DaqRealTime, AMinuteAtOneKilohertzArrivesWhole) {
  const fs::path runtime = fs::temp_directory_path() / ("zpr-daq-rt-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  const std::string name = zpr::test::boardName("dr");
  const std::vector<std::string> env = {"ZPR_RUNTIME_DIR=" + runtime.string(),
                                        std::string(VTP32_PATH_ENV) + "=" + ZPR_HLIB_DIR};
  const auto sym = childproc::symbols(ZPR_ZADIRERA_IMAGE);
  // The model starts paused (simState written into the image before it runs), so that a
  // busy machine cannot stop it by an overrun before its overrun handling is set below.
  char paused[64];
  std::snprintf(paused, sizeof paused, "ZPR_IMAGE_WORDS=0x%x=1", unsigned(sym.at("simState")));
  std::vector<std::string> board_env = env;
  board_env.push_back("ZPR_BOARD=" + name);
  board_env.push_back(paused);
  const pid_t board = childproc::spawn({ZPR_ZADIRERA_IMAGE}, board_env, runtime / "board.log");
  ASSERT_GT(board, 0);
  std::optional<zpr::BoardMemory> mem;
  const zpr::BoardDirectory dir(runtime / "boards");
  for (auto until = Clock::now() + 60s; !mem && Clock::now() < until; std::this_thread::sleep_for(5ms))
    if (auto e = dir.find(name)) mem.emplace(zpr::BoardMemory::open(*e));
  bool up = false;
  for (auto until = Clock::now() + 60s; mem && !up && Clock::now() < until; std::this_thread::sleep_for(5ms))
    up = mem->read32(sym.at("pMbi_TIMERA_TState")) != 0;
  EXPECT_TRUE(up) << childproc::slurp(runtime / "board.log");
  // A late release on a busy machine is counted, not the end of the model (the frame's own
  // handling stops it).
  const std::uint32_t otype = mem ? mem->read32(sym.at("pMbi_TIMERA_OType")) : 0;
  if (otype) mem->write32(otype, 0);
  if (mem) mem->write32(sym.at("simState"), 2);  // RUN
  if (up) {
    auto hex = [](std::uint32_t a) {
      char b[16];
      std::snprintf(b, sizeof b, "0x%x", a);
      return std::string(b);
    };
    const fs::path csv = runtime / "minute.csv", log = runtime / "zprdaq.log";
    const pid_t rec = childproc::spawn(
        {ZPR_ZPRDAQ, "--seconds", "60", "--signal", "calls=*" + hex(sym.at("pMbi_TIMERA_TCnt")), "--signal",
         "t=*" + hex(sym.at("currentTime")), "--signal", "ref=" + hex(sym.at("zadirera_Reference")), "--signal",
         "plant=" + hex(sym.at("zadirera_PlantOutput")), name, csv.string()},
        env, log);
    // No ASSERT from here on: a failure must still reach the board's clean-up below.
    EXPECT_GT(rec, 0);
    int st = 0;
    if (rec > 0) waitpid(rec, &st, 0);
    EXPECT_TRUE(rec > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << childproc::slurp(log);
    const Csv got = read_csv(csv);
    EXPECT_GT(got.rows.size(), 1000u) << childproc::slurp(log);
    if (got.rows.size() > 1000u) {
      std::size_t gaps = 0;
      for (std::size_t i = 1; i < got.rows.size(); ++i) gaps += got.rows[i][2] != got.rows[i - 1][2] + 1;
      EXPECT_EQ(gaps, 0u) << "each step once, in order";
      EXPECT_NEAR(got.rows.back()[3] - got.rows.front()[3], (got.rows.size() - 1) * 0.001, 1e-6);
    }
  }
  if (mem) mem->requestStop(20s);
  kill(board, SIGKILL);
  waitpid(board, nullptr, 0);
  mem.reset();
  (void)dir.list();  // drops the dead board's entry and object
  fs::remove_all(runtime);
}

}  // namespace
