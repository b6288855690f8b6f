// Host calls across the board boundary: zadirera_3626 runs on the stepped clock in a process
// of its own; this process is the host, on VtZPRRPCClient, and answers the sequences' calls
// through the engine's "HostCalls" pipe as a table says: results that extend or are appended
// to the result list, the host's errors and statuses as the sequence's exceptions, calls
// answered one after the other, loopback mode, a late reply over STOP and RUN, and a pipe
// too full for a request.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZprPickle/pickle.hpp"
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

class HostCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = fs::temp_directory_path() / ("zpr-hostcall-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
    // An engine-call mutex of this process's own: parallel test runs never wait on each other.
    setenv("ZPR_RPC_MUTEX", ("VTZephrunManagerServerRPC.test." + std::to_string(getpid())).c_str(), 1);
    board_ =
        std::make_unique<steppedboard::Board>(ZPR_ZADIRERA_IMAGE, runtime_, zpr::test::boardName("hc"));
    ASSERT_TRUE(board_->up()) << board_->log();
    session_ = std::make_unique<zprrun::EngineSession>();
    ASSERT_EQ(session_->connect(board_->name(), "hostcall-it"), 0);
    ASSERT_EQ(session_->init(ZPR_ZADIRERA_TRZ, ZPR_STDLIB), 0) << board_->log();
    channel_ = std::make_unique<zprrun::HostCallChannel>();
    ASSERT_EQ(session_->openHostCalls(*channel_), 0);
  }
  static void TearDownTestSuite() {
    channel_.reset();
    session_.reset();
    board_.reset();
    fs::remove_all(runtime_);
  }
  void TearDown() override {
    for (auto& link : links_) session_->remove(link);
    links_.clear();
  }

  // A sequence from the cases' archive, started with the argument.
  zprrun::SequenceLink& start(const Value& argument) {
    links_.emplace_back();
    zprrun::SequenceLink& link = links_.back();
    int engine = 1;
    EXPECT_EQ(session_->create(ZPR_HOSTCALL_BCG, dumps(None{}), "", scPreComputation, 0, link, engine), 0);
    EXPECT_EQ(engine, 0) << board_->log();
    EXPECT_EQ(session_->run(link, dumps(argument)), 0);
    return link;
  }
  static std::optional<zprrun::HostCallRequest> request(std::chrono::seconds limit = 60s) {
    zprrun::HostCallRequest r;
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
      const int st = channel_->next(r);
      if (st == 1) return r;
      EXPECT_EQ(st, 0);
    }
    return std::nullopt;
  }
  // Its state once it has ended, and all it printed.
  static int finish(zprrun::SequenceLink& link, std::string& printed) {
    return sequenceend::finish(*session_, link, printed);
  }
  static rt_sequence_exception exception(zprrun::SequenceLink& link) {
    rt_sequence_exception e{};
    EXPECT_EQ(session_->exception(link, e), 0);
    return e;
  }
  static std::uint32_t queued() {
    std::uint32_t used = 0, size = 0;
    EXPECT_EQ(channel_->pending(used, size), 0);
    return used;
  }

  static inline fs::path runtime_;
  static inline std::unique_ptr<steppedboard::Board> board_;
  static inline std::unique_ptr<zprrun::EngineSession> session_;
  static inline std::unique_ptr<zprrun::HostCallChannel> channel_;
  std::list<zprrun::SequenceLink> links_;  // references stay valid as it grows
};

std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(HostCalls, RepliesAsTheSequenceSeesThem) {
  struct Row {
    const char* name;
    std::uint32_t status;
    std::vector<std::uint8_t> reply;
    int state;
    const char* seen;  // in its output, or in its exception record (type, then value)
    const char* detail;
  };
  const Row rows[] = {
      {"pair", 0, dumps(tuple({3, 4})), sesTerminated, "result [0, 3, 4]", ""},
      {"list", 0, dumps(List{Value(3), Value(4)}), sesTerminated, "result [0, [3, 4]]", ""},
      {"raises", zprrun::HOSTCALL_HOST_EXCEPTION, text("ZeroDivisionError: host says \xc3\xbc \xff"), sesError,
       "HostException", "ZeroDivisionError: host says \xc3\xbc \xef\xbf\xbd"},
      {"unserved", zprrun::HOSTCALL_NO_SCRIPT, {}, sesError, "RuntimeError", "no host script connected (33000)"},
      {"seven", 7, {}, sesError, "HostException", "status 7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zprrun::SequenceLink& link = start(row.name);
    auto r = request();
    ASSERT_TRUE(r) << board_->log();
    EXPECT_EQ(r->sequence & ~0x20000000u, link.id & ~0x20000000u);
    EXPECT_NE(r->call, 0u);
    EXPECT_EQ(loads(r->pickle), Value(tuple({row.name})));
    ASSERT_EQ(channel_->answer(*r, {row.status, row.reply}), 0);
    std::string printed;
    EXPECT_EQ(finish(link, printed), row.state) << printed;
    if (row.state == sesTerminated) {
      EXPECT_NE(printed.find(row.seen), std::string::npos) << printed;
    } else {
      const rt_sequence_exception e = exception(link);
      EXPECT_NE(std::string(e.type).find(row.seen), std::string::npos) << e.type;
      EXPECT_NE(std::string(e.value).find(row.detail), std::string::npos) << e.value;
    }
  }
}

TEST_F(HostCalls, TheResultListComesFirstAndTheRestMayBeEmpty) {
  zprrun::SequenceLink& link = start("types");
  auto r = request();
  ASSERT_TRUE(r);
  EXPECT_EQ(loads(r->pickle), Value(Tuple{}));
  ASSERT_EQ(channel_->answer(*r, {0, dumps(Tuple{})}), 0);
  std::string printed;
  EXPECT_EQ(finish(link, printed), sesTerminated) << printed;
  for (const char* line : {"TypeError:A Hostcall must contain at least one argument for the return values.",
                           "TypeError: The first argument of the hostcall must be a list", "result []"})
    EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
}

TEST_F(HostCalls, ArgumentsThatCanNeverFitThePipeAreRefusedAtCreation) {
  zprrun::SequenceLink& link = start("never");
  std::string printed;
  EXPECT_EQ(finish(link, printed), sesError);
  const rt_sequence_exception e = exception(link);
  EXPECT_NE(std::string(e.type).find("ValueError"), std::string::npos) << e.type;
  EXPECT_NE(std::string(e.value).find("can never fit"), std::string::npos) << e.value;
  EXPECT_EQ(queued(), 0u);
}

TEST_F(HostCalls, TwoCallsOfOneStepReachTheHostOneAfterTheOther) {
  zprrun::SequenceLink& link = start("two");
  auto first = request();
  ASSERT_TRUE(first);
  EXPECT_EQ(loads(first->pickle), Value(tuple({"first"})));
  // The second waits for the first's delivery, however many steps pass.
  ASSERT_TRUE(board_->advance(200));
  EXPECT_EQ(queued(), 0u);
  ASSERT_EQ(channel_->answer(*first, {0, dumps("A")}), 0);
  auto second = request();
  ASSERT_TRUE(second);
  EXPECT_EQ(loads(second->pickle), Value(tuple({"second"})));
  EXPECT_NE(second->call, first->call);
  ASSERT_EQ(channel_->answer(*second, {0, dumps("B")}), 0);
  std::string printed;
  EXPECT_EQ(finish(link, printed), sesTerminated);
  EXPECT_NE(printed.find("result ['A'] ['B']"), std::string::npos) << printed;
}

TEST_F(HostCalls, LoopbackModePutsNothingOnThePipe) {
  zprrun::SequenceLink& link = start("loopback");
  std::string printed;
  EXPECT_EQ(finish(link, printed), sesTerminated);
  EXPECT_NE(printed.find("result [1, 2]"), std::string::npos) << printed;
  EXPECT_EQ(queued(), 0u);
}

TEST_F(HostCalls, AReplyHeldBackOverStopAndRunIsDropped) {
  zprrun::SequenceLink& link = start("held");
  auto stale = request();
  ASSERT_TRUE(stale);
  ASSERT_EQ(session_->command(link, RT_SEQ_COMMAND_STOP), 0);
  ASSERT_EQ(session_->run(link, dumps("held")), 0);
  auto fresh = request();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->call, stale->call);
  // The late reply comes first: it must not land on the new call.
  ASSERT_EQ(channel_->answer(*stale, {0, dumps("stale")}), 0);
  ASSERT_EQ(channel_->answer(*fresh, {0, dumps("fresh")}), 0);
  std::string printed;
  EXPECT_EQ(finish(link, printed), sesTerminated);
  EXPECT_NE(printed.find("result [0, 'fresh']"), std::string::npos) << printed;
}

TEST_F(HostCalls, AFullPipeCarriesNoPartOfARequest) {
  std::uint32_t used = 0, end = 0;
  ASSERT_EQ(channel_->pending(used, end), 0);
  ASSERT_EQ(used, 0u);
  const std::uint32_t capacity = end - 32;  // the queue's header comes first
  // Three 8-byte items (two words and the pickle's length) and the pickle ("x" * n,),
  // n + 13 bytes at protocol 2, padded: 40 bytes stay free.
  const std::int64_t n = std::int64_t{capacity} - 40 - 24 - 4 - 13;
  zprrun::SequenceLink& big = start(tuple({"fill", n}));
  // Its items go into the queue one after the other: waited for until all are there.
  for (auto until = Clock::now() + 60s; queued() != capacity - 40 && Clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(queued(), capacity - 40) << "the first request's size";
  // The second call's request needs more than 40 bytes: it waits, and none of it is sent.
  zprrun::SequenceLink& small = start("small");
  ASSERT_TRUE(board_->advance(100));
  EXPECT_EQ(queued(), capacity - 40);
  auto first = request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pickle.size(), static_cast<std::size_t>(n + 13));
  auto second = request();
  ASSERT_TRUE(second);
  EXPECT_EQ(loads(second->pickle), Value(tuple({"small"})));
  ASSERT_EQ(channel_->answer(*first, {0, dumps(1)}), 0);
  ASSERT_EQ(channel_->answer(*second, {0, dumps(2)}), 0);
  std::string printed;
  EXPECT_EQ(finish(big, printed), sesTerminated);
  EXPECT_EQ(finish(small, printed), sesTerminated);
  EXPECT_NE(printed.find("result [1]"), std::string::npos) << printed;
  EXPECT_NE(printed.find("result [0, 2]"), std::string::npos) << printed;
}

}  // namespace
