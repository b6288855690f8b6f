// The tool's registry reader, session and pickles, against the fake engine in this process.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "hostcalls.hpp"
#include "pickle.hpp"
#include "registry.hpp"
#include "session.hpp"

using namespace zpr::test;

namespace {

// Connects an EngineSession to a fake board in this process. GoogleTest builds a new fixture for
// each test, so no sequence or link carries over from one to the next.
class Session : public ::testing::Test {
 protected:
  Session() { privateRpcLock(); }
  void SetUp() override { ASSERT_EQ(session_.connect(board_name(), "zprtest"), 0); }
  std::string board_name() const { return name_; }

  zprrun::SequenceLink create(const std::string& script, const std::string& file) {
    // ASSERT macros cannot be used in a function that returns a value, so a failed creation is
    // recorded here and the test goes on with the link as it stands.
    zprrun::SequenceLink link;
    int engine = 1;
    EXPECT_EQ(session_.create(writeTestFile(file, script).string(), zprrun::pickleNone(), "", scPreComputation, 0, link,
                              engine),
              0);
    EXPECT_EQ(engine, 0);
    return link;
  }

  // The order of these members matters: board_ is built from name_, and session_ is destroyed
  // before the board it is connected to.
  std::string name_ = uniqueBoardName("zrs");
  FakeEngineBoard board_{name_};
  zprrun::EngineSession session_;
};

TEST_F(Session, TheRegistryLeadsToTheEnginesPipes) {
  const zprrun::EngineRegistry registry(board_.index(), HLIB_BUS);
  zprrun::RegistryEntry module;
  ASSERT_EQ(registry.engine(module), 0);
  EXPECT_EQ(module.name, "Zephrun Module");
  std::uint32_t record = 0;
  ASSERT_EQ(registry.globalControl(record), 0);
  // Bit 29 is masked on both sides, so two addresses that differ only there count as equal.
  EXPECT_EQ(record & ~zprrun::kBit29, board_.globalControl() & ~zprrun::kBit29);
  zprrun::SequenceEntry entry;
  // No sequence exists yet, so the lookup has to report that instead of returning an empty entry.
  EXPECT_EQ(registry.sequence(0x20C00000, entry), zprrun::REGISTRY_NOT_FOUND);

  zprrun::SequenceLink link = create("wait\n", "a.bcg");
  ASSERT_EQ(registry.sequence(link.id & ~zprrun::kBit29, entry), 0);  // bit 29 ignored
  EXPECT_EQ(entry.entry.name, "ZPRSequence_0");
  EXPECT_EQ(entry.control & ~zprrun::kBit29, *board_.scriptControl(link.id) & ~zprrun::kBit29);
  EXPECT_EQ(entry.output & ~zprrun::kBit29, *board_.standardOut(link.id) & ~zprrun::kBit29);
}

TEST_F(Session, AStaleLinkNeverReachesTheNextSequence) {
  // The test steps the sequences itself, after run and before output, so the expected text does
  // not depend on timing.
  board_.fake()->setManualSteps(true);
  zprrun::SequenceLink first = create("print from the first\n", "first.bcg");
  zprrun::SequenceLink kept;  // what a second holder of the first sequence still has
  kept.id = first.id;
  kept.name = first.name;
  VtZPRRPCClient other;
  // The old holder's handles are opened through a second client, because removing the sequence
  // closes the handles in first but must leave these attached.
  ASSERT_EQ(other.connect(nullptr, const_cast<char*>("other"), BUS), 0);
  ASSERT_EQ(other.vtzpr_pipe_open(&kept.control, board_.index(), *board_.scriptControl(first.id)), 0);
  ASSERT_EQ(other.vtzpr_pipe_open(&kept.output, board_.index(), *board_.standardOut(first.id)), 0);

  ASSERT_EQ(session_.remove(first), 0);
  rt_sequence_state state{};
  // remove has closed the link, so this stops at the open() test in check without reading the
  // registry.
  EXPECT_EQ(session_.state(first, state), zprrun::SESSION_STALE);

  zprrun::SequenceLink second = create("print from the second\n", "second.bcg");
  EXPECT_EQ(second.id, first.id);  // the entry and its pipes serve the new sequence
  EXPECT_EQ(second.name, "ZPRSequence_1");
  // The old holder's handles still attach to those pipes, but the entry's name gives it away.
  zprrun::EngineSession& s = session_;
  // This check finds the changed name and closes kept, which is why the run after it is refused by
  // the open() test alone.
  EXPECT_EQ(s.check(kept), zprrun::SESSION_STALE);
  EXPECT_FALSE(kept.open());
  EXPECT_EQ(s.run(kept, zprrun::pickleText("")), zprrun::SESSION_STALE);
  // Read before the second sequence is started, so 0 shows that the old holder's run did not reach
  // it.
  EXPECT_EQ(board_.fake()->sequences().at(0).runs, 0);

  ASSERT_EQ(s.run(second, zprrun::pickleText("")), 0);
  board_.fake()->stepSequences();
  std::vector<std::string> texts;
  ASSERT_EQ(s.output(second, texts), 0);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "from the second");
}

// CPython itself is the judge: the loaded value must have the expected repr, and dumping it again
// with protocol 2 must give the same bytes.
TEST(Pickle, CPythonReadsThem) {
  // Nine characters but eleven bytes in UTF-8, so a length counted in characters would fail here.
  const std::string text = "Gr\xc3\xbc\xc3\x9f dich";
  for (const auto& [bytes, want] :
       {std::pair{zprrun::pickleText(text), "'" + text + "'"}, std::pair{zprrun::pickleText(""), std::string("''")},
        std::pair{zprrun::pickleNone(), std::string("None")}}) {
    std::string hex;
    // Hex digits pass through the shell's and Python's quoting unchanged, which raw pickle bytes
    // would not.
    for (std::uint8_t b : bytes) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", b);
      hex += h;
    }
    const std::string cmd = "/usr/bin/python3.11 -c \"import pickle,sys; v=pickle.loads(bytes.fromhex('" + hex +
                            "')); sys.stdout.buffer.write(repr(v).encode()); "
                            "assert pickle.dumps(v, 2) == bytes.fromhex('" +
                            hex + "')\"";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[256] = {};
    const std::size_t n = std::fread(out, 1, sizeof out - 1, p);
    // A failed load or assert makes Python exit with a nonzero status, so this covers the
    // comparison of the bytes as well.
    EXPECT_EQ(::pclose(p), 0) << cmd;
    EXPECT_EQ(std::string(out, n), want);
  }
}

}  // namespace

namespace {

// What CPython writes for t = (); 40 times t = (t, t): 203 bytes, 2^41 places when read out.
std::vector<std::uint8_t> sharedTuples() {
  std::vector<std::uint8_t> b = {0x80, 0x02, ')', ')', 0x86, 'q', 0};
  // Each step pushes tuple k again beside the copy left on the stack, joins the two and stores the
  // pair as k + 1. Five more bytes thus double the unfolded value; the sum is 7 + 39 * 5 + 1 =
  // 203.
  for (std::uint8_t k = 0; k < 39; ++k) b.insert(b.end(), {'h', k, 0x86, 'q', static_cast<std::uint8_t>(k + 1)});
  b.push_back('.');
  return b;
}

// --host-calls: the built-in handler's answers.
TEST(HostCalls, BuiltinHandler) {
  using namespace zprpickle;
  struct Row {
    Value request;
    std::uint32_t status;
    std::string reply;  // repr of the result, or the error text
  };
  const Row rows[] = {
      {tuple({"add", 2, 3}), zprrun::HOSTCALL_OK, "5"},
      {tuple({"add", 2, 0.5}), zprrun::HOSTCALL_OK, "2.5"},
      {tuple({"echo", 1, "x", List{Value(2)}}), zprrun::HOSTCALL_OK, "(1, 'x', [2])"},
      {tuple({"echo"}), zprrun::HOSTCALL_OK, "()"},
      {tuple({"launch", 1}), zprrun::HOSTCALL_HOST_EXCEPTION, "unknown host function 'launch'"},
      {tuple({"add", "a", 1}), zprrun::HOSTCALL_HOST_EXCEPTION, "add takes two numbers, not ('a', 1)"},
      {tuple({"add", std::int64_t{INT64_MAX}, 1}), zprrun::HOSTCALL_HOST_EXCEPTION, "add: the sum is beyond 64 bits"},
      {List{Value("add")}, zprrun::HOSTCALL_HOST_EXCEPTION,
       "a host call names its function first: (name, arguments ...)"},
  };
  for (const Row& row : rows) {
    const zprrun::HostCallReply r = zprrun::builtinHostCall(dumps(row.request));
    EXPECT_EQ(r.status, row.status) << repr(row.request);
    // A successful reply is a pickle and has to be loaded before comparing, while an error reply
    // is plain text.
    const std::string got =
        r.status == zprrun::HOSTCALL_OK ? repr(loads(r.bytes)) : std::string(r.bytes.begin(), r.bytes.end());
    EXPECT_EQ(got, row.reply) << repr(row.request);
  }
  // The opcode c names a global by module and name; here the bytes end after the module. The
  // handler has to answer with an error reply.
  const zprrun::HostCallReply refused = zprrun::builtinHostCall({0x80, 0x02, 'c', 'o', 's', '\n'});
  EXPECT_EQ(refused.status, zprrun::HOSTCALL_HOST_EXCEPTION);
  // Only 203 bytes long, so a limit on the request's length would not catch it; the unfolded size
  // has to be what counts.
  const zprrun::HostCallReply large = zprrun::builtinHostCall(sharedTuples());
  EXPECT_EQ(large.status, zprrun::HOSTCALL_HOST_EXCEPTION);
  EXPECT_NE(std::string(large.bytes.begin(), large.bytes.end()).find("larger than the codec accepts"),
            std::string::npos);
  EXPECT_EQ(zprrun::noHostScript().status, zprrun::HOSTCALL_NO_SCRIPT);
}

}  // namespace
