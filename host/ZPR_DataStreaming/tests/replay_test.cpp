// The replay thread against a scripted engine: the frames it writes, in order, for each
// way the engine and the pipe can behave.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>

#include "StringTable.hpp"
#include "ZprPipe.hpp"
#include "fake_pipe.hpp"

namespace {

using namespace zprds;
using namespace zprds_test;

// With two values a frame is 20 + 8 * 2 = 36 bytes. The pipe sizes below are multiples of it, some
// with a few bytes more or less, to set how many frames the ring holds.
constexpr std::uint32_t kValues = 2;
constexpr std::uint32_t kFrame = 20 + 8 * kValues;

// Data frames i..j-1 of n samples with the given identifier.
std::vector<std::string> run(std::uint32_t from, std::uint32_t to, std::uint32_t n, std::uint32_t id = 0) {
  std::vector<std::string> out;
  for (std::uint32_t i = from; i < to; ++i) {
    // The position word is 2 for the first frame, 1 in the middle, 3 for the last and 4 for an
    // only one. With n = 8, sample 0 gives 2, samples 1 to 6 give 1 and sample 7 gives 3; a resend
    // starting at sample 5 therefore begins with 1.
    std::uint32_t pos = (i == 0 && n != 1) ? 2 : n == 1 ? 4 : i == n - 1 ? 3 : 1;
    out.push_back(std::to_string(pos) + ":" + std::to_string(i) + ":" + std::to_string(id));
  }
  return out;
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Matches what FakeEngine::take records for a frame whose first word is the error mark.
std::vector<std::string> errorFrame(const std::string& text) { return {"E:" + text}; }

// One scripted run and what it must leave behind. The two scripts are consumed call by call, so
// their entries depend on how often and in what order the replay looks at the pipe.
struct Case {
  const char* what;
  std::uint32_t samples;
  // The ring holds the whole frames that fit: 4 * 36 + 35 = 179 bytes still make four slots, and
  // 35 bytes make none, which is refused with text 123.
  std::uint32_t pipe_size;
  // When these run out, nothing is waiting, and the fake engine stops the stream once it is
  // finished. Without that stop the replay would go on listening for reports.
  std::vector<Received> receives;
  // When these run out, all frames offered are taken.
  std::vector<int> sendvs;
  std::vector<std::string> frames;
  // Shows how frames were grouped. With six samples, four slots and the results 3 and 0, the calls
  // offer 4, then the one left over, that one again, and at last the remaining 2.
  std::vector<unsigned long> sendv_counts;  // empty: not checked
  // Stopped except after a failed receive or send, which leaves the stream failed.
  std::int32_t end_state;
  // The stop messages 109 and 110 go to the engine as error frames and leave this text alone.
  std::string error;  // the stream's last error text ("" none)
  bool stop_while_counting = false;
};

// Report 5 with identifier 7 after eight samples resends 5, 6 and 7 in one call of three frames,
// starting at slot 5 mod 4 = 1, and they carry the new identifier. Report -2 goes back to sample 0
// instead.
TEST(Replay, GoldenFrames) {
  const std::string name = "speed";
  const Case cases[] = {
      {"one sample: one only-frame", 1, 4 * kFrame, {}, {}, run(0, 1, 1), {1}, kStopped, ""},
      {"N = 8, R = 4: two whole rings", 8, 4 * kFrame, {}, {}, run(0, 8, 8), {4, 4}, kStopped, ""},
      {"N = 10, R = 4: the rest at the last",
       10,
       4 * kFrame + kFrame - 1,
       {},
       {},
       run(0, 10, 10),
       {4, 4, 2},
       kStopped,
       ""},
      {"pipe full twice, then room", 8, 4 * kFrame, {}, {-7001, -7001}, run(0, 8, 8), {4, 4, 4, 4}, kStopped, ""},
      {"part of a ring taken, then none", 6, 4 * kFrame, {}, {3, 0}, run(0, 6, 6), {4, 1, 1, 2}, kStopped, ""},
      {"report 5 after the finish resends from slot 1",
       8,
       4 * kFrame,
       {nothing(), nothing(), nothing(), report(5, 7, true)},
       {},
       run(0, 8, 8) + run(5, 8, 8, 7),
       {4, 4, 3},
       kStopped,
       ""},
      {"identifier of a report during a flush",
       8,
       4 * kFrame,
       {nothing(), report(3, 4)},
       {},
       run(0, 4, 8) + run(4, 8, 8, 4),
       {4, 4},
       kStopped,
       ""},
      {"-2 with s + n < R starts again from sample 0",
       2,
       4 * kFrame,
       {nothing(), nothing(), nothing(), report(-2, 2, true)},
       {},
       run(0, 2, 2) + run(0, 2, 2, 2),
       {2, 2},
       kStopped,
       ""},
      {"-2 after whole rings starts again from sample 0",
       8,
       4 * kFrame,
       {nothing(), nothing(), report(-2, 3, true)},
       {},
       run(0, 8, 8) + run(0, 8, 8, 3),
       {4, 4, 4, 4},
       kStopped,
       ""},
      {"-1 during a flush: finished, nothing more sent",
       10,
       4 * kFrame,
       {report(0, 0), report(-1, 9)},
       {},
       {},
       {},
       kStopped,
       formatText(125, name.c_str())},
      {"-1 ahead of the start report (an earlier replay's, before and in a flush): ignored",
       10,
       4 * kFrame,
       {report(-1, 9), report(-1, 9)},
       {},
       run(0, 10, 10),
       {4, 4, 2},
       kStopped,
       ""},
      {"stop mid-send: 109 once",
       10,
       4 * kFrame,
       {nothing(), nothing(), stopNow()},
       {},
       run(0, 4, 10) + errorFrame(formatText(109, name.c_str())),
       {4},
       kStopped,
       ""},
      {"stop before the first frame: 110", 4, 4 * kFrame, {}, {}, errorFrame(formatText(110)), {}, kStopped, "", true},
      {"receive error: 108, failed, nothing sent",
       4,
       4 * kFrame,
       {failure(-7005)},
       {},
       {},
       {},
       kFailed,
       formatText(108, -7005, name.c_str())},
      {"send error: 108, failed", 4, 4 * kFrame, {}, {-7010}, {}, {4}, kFailed, formatText(108, -7010, name.c_str())},
      {"pipe smaller than a frame: 123",
       4,
       kFrame - 1,
       {},
       {},
       errorFrame(formatText(110)),
       {},
       kStopped,
       formatText(123)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VtCDataStreamInfo record;
    record.name = name;
    record.pipe_address = 0x2000;
    record.pipe_size = c.pipe_size;
    FakeSource source(&record, c.samples, kValues);
    // Stops the stream while the replay asks for the sample count, that is, before a frame has
    // gone out.
    if (c.stop_while_counting) source.on_count = [&] { record.setState(kStopped); };
    FakeEngine engine;
    engine.record = &record;
    engine.receives.assign(c.receives.begin(), c.receives.end());
    engine.sendvs.assign(c.sendvs.begin(), c.sendvs.end());
    // Runs on the test's own thread and returns when the replay has ended, so the checks below
    // need no waiting or locking. The engine outlives the pipe that refers to it.
    RunReplay(&source, std::make_unique<FakePipe>(engine));
    EXPECT_EQ(engine.frames, c.frames);
    if (!c.sendv_counts.empty()) { EXPECT_EQ(engine.sendv_counts, c.sendv_counts); }
    EXPECT_EQ(record.state(), c.end_state);
    EXPECT_EQ(record.lastError().text, c.error);
    // Whatever ended the replay, the pipe and the connection are closed and the source's count of
    // connections is back at zero.
    EXPECT_FALSE(engine.opened);
    EXPECT_FALSE(engine.connected);
    EXPECT_EQ(source.connected.load(), 0u);
    // Every data frame carries its own sample.
    std::size_t d = 0;
    // Error frames have no entry in payloads, so d counts data frames apart from the loop. The
    // index is the number after the first colon, where stoul stops at the next one; index 5 must
    // carry 50 and 51.
    for (const std::string& f : engine.frames) {
      if (f.rfind("E:", 0) == 0) continue;
      std::uint32_t index = std::stoul(f.substr(f.find(':') + 1));
      ASSERT_LT(d, engine.payloads.size());
      EXPECT_EQ(engine.payloads[d++], (std::vector<double>{index * 10.0, index * 10.0 + 1}));
    }
  }
}

TEST(Replay, SwappedBoardsGetEveryWordAndValueReversed) {
  VtCDataStreamInfo record;
  record.name = "s";
  record.pipe_address = 0x2000;
  record.pipe_size = 4 * kFrame;
  FakeSource source(&record, 2, kValues);
  FakeEngine engine;
  engine.record = &record;
  engine.swap = true;
  RunReplay(&source, std::make_unique<FakePipe>(engine));
  // The fake engine swaps words and values back before recording them, so the decoded frames look
  // the same as on an unswapped board; the raw bytes below show the order on the wire.
  ASSERT_EQ(engine.frames, run(0, 2, 2));
  EXPECT_EQ(engine.payloads[1], (std::vector<double>{10.0, 11.0}));
  // Word 0 of the first frame is 2 in the other byte order.
  const std::uint8_t first[4] = {0, 0, 0, 2};
  EXPECT_TRUE(std::equal(first, first + 4, engine.raw[0].begin()));
  // The word at byte 8 is the payload length, two values of 8 bytes.
  const std::uint8_t payload_word[4] = {0, 0, 0, 16};
  EXPECT_TRUE(std::equal(payload_word, payload_word + 4, engine.raw[0].begin() + 8));
}

// Failures before the replay proper leave the stream stopped, not failed as a broken receive or
// send does, and no error frame reaches the engine.
TEST(Replay, ConnectionAndPipeFailures) {
  struct PipeCase {
    const char* what;
    int connect_rc, open_rc;
    std::uint32_t address;
    std::string error;
    bool sent_anything;
  } cases[] = {
      {"connect fails: 131", -8233, 0, 0x2000, formatText(131, -8233), false},
      {"open fails: 113", 0, -7004, 0x2000, formatText(113, -7004), false},
      {"no pipe address: 112, the open still tried", 0, 0, 0, formatText(112), false},
  };
  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.what);
    VtCDataStreamInfo record;
    record.name = "s";
    record.pipe_address = c.address;
    record.pipe_size = 4 * kFrame;
    FakeSource source(&record, 2, kValues);
    FakeEngine engine;
    engine.record = &record;
    engine.connect_rc = c.connect_rc;
    engine.open_rc = c.open_rc;
    RunReplay(&source, std::make_unique<FakePipe>(engine));
    EXPECT_EQ(record.lastError().text, c.error);
    EXPECT_TRUE(engine.frames.empty());
    EXPECT_EQ(record.state(), kStopped);
    // Also holds where the connection succeeded and opening the pipe failed, so that path has to
    // disconnect.
    EXPECT_FALSE(engine.connected);
  }
}

TEST(Replay, NetworkBoardsAreReachedByTheirDottedAddress) {
  VtCDataStreamInfo record;
  record.name = "s";
  record.pipe_address = 0x2000;
  record.pipe_size = 4 * kFrame;
  record.connection_type = HLIB_QLNET;
  in_addr a{};
  inet_pton(AF_INET, "10.1.2.3", &a);
  // The board number holds the IPv4 address as inet_pton leaves it, in network byte order;
  // converting it to host order here would turn the dotted text around on a little-endian machine.
  record.board = static_cast<std::int32_t>(a.s_addr);
  FakeSource source(&record, 1, kValues);
  FakeEngine engine;
  engine.record = &record;
  RunReplay(&source, std::make_unique<FakePipe>(engine));
  EXPECT_EQ(engine.host, "10.1.2.3");
  // The same board number must now be ignored: a bus connection passes a null host.
  record.connection_type = HLIB_BUS;
  RunReplay(&source, std::make_unique<FakePipe>(engine));
  EXPECT_TRUE(engine.host_null);
}

}  // namespace
