// Standard output as a host reads it from a sequence's "Standard Out" pipe (message
// boundaries, the "~" cut, the longest message whole, one message per background pass,
// each sequence's output on its own pipe, nothing for a newer sequence on a reused
// entry, a full pipe), its copy in the message ring, and standard error as warnings.
#include "entry_fixture.hpp"
#include "vtzprmodelinterface.h"
#include "vtzprpythonmanager.h"
#include "vtzprstdout.h"
#include "vtzprsysmodule.h"
#include "vtzprvcm.h"

namespace {

using namespace entry_test;

class Output : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_engine(); }
  void SetUp() override {
    capture_messages();
    vtzpr_script_service_start();
  }
  void TearDown() override {
    vtzpr_script_service_stop();
    remove_all();
    vtzpr_vtmsg_loglevel = 0;
    for (int i = 0; i < 1000 && vtzpr_stdout_pending(); ++i) vtzpr_send_stdout();
  }
  // A sequence that runs `body` once in its first step.
  static Sequence once(const std::string& module, const std::string& body, int priority = 0) {
    Sequence s =
        create(module, "import sys\ndef MainGenerator():\n" + body + "    yield\n", scPreComputation, priority);
    EXPECT_EQ(s.import_result, 0);
    EXPECT_EQ(run(s.seq), 0);
    return s;
  }
  static void send_all() {
    for (int i = 0; i < 1000 && vtzpr_stdout_pending(); ++i) vtzpr_send_stdout();
  }
};

std::string quoted(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    out += "[";
    for (char c : s) out += c == '\0' ? std::string("\\0") : c == '\n' ? std::string("\\n") : std::string(1, c);
    out += "]";
  }
  return out;
}

TEST_F(Output, MessagesAsTheHostReceivesThem) {
  struct Case {
    const char* body;
    std::string expected;
  } cases[] = {
      {"    print('hello')\n", "[hello]"},
      {"    print('a', 'b', 3)\n", "[a b 3]"},
      // Only a write of exactly "\n" ends a message.
      {"    sys.stdout.write('one\\ntwo\\n')\n    sys.stdout.write('three')\n    print()\n", "[one\\ntwo\\nthree]"},
      {"    print('x', end='')\n    print('y', end='')\n", ""},
      {"    print()\n", "[\\0]"},
      {"    print('first')\n    print('second')\n", "[first][second]"},
      {"    print('é' * 3)\n", "[ééé]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Sequence s = once("Printer", c.body);
    mpipe_struct* host = host_stdout(s.seq);
    model_step();
    send_all();
    EXPECT_EQ(quoted(host_receive_all(host)), c.expected);
    remove(s.seq);
  }
}

// 4087 characters at most, then "~", and nothing more of that message: the longest
// message arrives whole, in one piece.
TEST_F(Output, LongMessagesAreCutAndTheLongestArrivesWhole) {
  std::string two_byte;
  for (int i = 0; i < 2043; ++i) two_byte += "é";
  struct Case {
    const char* text;
    const char* then;
    std::string expected;
  } cases[] = {
      {"'x' * 5000", "", std::string(4087, 'x') + "~"},
      {"'y' * 4087", "", std::string(4087, 'y')},
      {"'y' * 4087", "'more'", std::string(4087, 'y') + "~"},
      {"'z' * 4088", "'dropped'", std::string(4087, 'z') + "~"},
      {"'a' * 4000 + 'b' * 100", "", std::string(4000, 'a') + std::string(87, 'b') + "~"},
      // Never half a character: 2043 two-byte characters are 4086 bytes.
      {"'é' * 3000", "", two_byte + "~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " then " + c.then);
    std::string body = std::string("    text = ") + c.text + "\n    sys.stdout.write(text[:2000])\n" +
                       "    sys.stdout.write(text[2000:])\n";
    if (*c.then) body += std::string("    sys.stdout.write(") + c.then + ")\n";
    Sequence s = once("Long", body + "    print()\n");
    mpipe_struct* host = host_stdout(s.seq);
    model_step();
    send_all();
    std::vector<std::string> got = host_receive_all(host);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), c.expected.size());
    EXPECT_TRUE(got[0] == c.expected);
    remove(s.seq);
  }
}

TEST_F(Output, OneMessageEachBackgroundPass) {
  Sequence s = once("Two", "    print('one')\n    print('two')\n");
  mpipe_struct* host = host_stdout(s.seq);
  model_step();
  EXPECT_EQ(vtzpr_stdout_pending(), 2u);
  vtzpr_send_stdout();
  EXPECT_EQ(quoted(host_receive_all(host)), "[one]");
  vtzpr_send_stdout();
  EXPECT_EQ(quoted(host_receive_all(host)), "[two]");
  vtzpr_send_stdout();
  EXPECT_EQ(quoted(host_receive_all(host)), "");
}

// Two sequences writing in the same pass: each message holds only its own sequence's
// text and goes to its own pipe.
TEST_F(Output, EachSequenceCollectsItsOwnMessage) {
  Sequence a = once("Alpha", "    sys.stdout.write('a1 ')\n    yield\n    sys.stdout.write('a2')\n    print()\n", 1);
  Sequence b = once("Beta", "    print('b1')\n    yield\n    sys.stdout.write('b2')\n    print()\n", 2);
  mpipe_struct* ha = host_stdout(a.seq);
  mpipe_struct* hb = host_stdout(b.seq);
  model_step();
  model_step();
  send_all();
  EXPECT_EQ(quoted(host_receive_all(ha)), "[a1 a2]");
  EXPECT_EQ(quoted(host_receive_all(hb)), "[b1][b2]");
}

// A removed sequence's waiting and half-written messages go with it: its entry and pipe
// are given to the next sequence, which must not receive them.
TEST_F(Output, OutputOfARemovedSequenceNeverReachesTheEntrysNextOwner) {
  Sequence old = once("Old", "    print('old complete')\n    sys.stdout.write('old half')\n");
  model_step();
  EXPECT_EQ(vtzpr_stdout_pending(), 1u);
  EXPECT_EQ(vtzpr_stdout_collecting(), 1u);
  void* entry = old.seq->vcm_entry;
  remove(old.seq);

  // Withdrawn entries are given out oldest first: sequences are made until one gets it.
  Sequence next;
  for (int i = 0; i < 100 && next.seq == nullptr; ++i) {
    Sequence made = once("Next", "    print('next')\n");
    if (made.seq->vcm_entry == entry) next = made;
  }
  ASSERT_NE(next.seq, nullptr);
  mpipe_struct* host = host_stdout(next.seq);
  model_step();
  send_all();
  EXPECT_EQ(quoted(host_receive_all(host)), "[next]");
  EXPECT_EQ(vtzpr_stdout_collecting(), 0u);
}

// A full pipe keeps the message for the next pass; nothing is lost once the host reads.
TEST_F(Output, AFullPipeDelaysTheMessage) {
  Sequence s = once("Flood", "    for i in range(3):\n        print(str(i) * 1500)\n");
  mpipe_struct* host = host_stdout(s.seq);
  model_step();
  for (int i = 0; i < 5; ++i) vtzpr_send_stdout();
  EXPECT_EQ(vtzpr_stdout_pending(), 1u);  // two of 1500 bytes fill the 4096-byte queue
  std::vector<std::string> got = host_receive_all(host);
  send_all();
  for (const std::string& m : host_receive_all(host)) got.push_back(m);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], std::string(1500, char('0' + i)));
}

TEST_F(Output, WithALogLevelTheTextAlsoGoesToTheMessageRing) {
  Sequence s = once("Logged",
                    "    import vtzprsysmodule\n    vtzprsysmodule._SetLogViewLevel(1)\n"
                    "    sys.stdout.write('line one\\n' + 'L' * 900)\n    print()\n");
  mpipe_struct* host = host_stdout(s.seq);
  model_step();
  take_messages();
  send_all();
  EXPECT_EQ(host_receive_all(host).size(), 1u);
  std::vector<std::string> infos;
  for (const Message& m : take_messages())
    if (m.cls == VTZPR_MSG_INFO && m.module == 44 && m.number == 0) infos.push_back(m.text);
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(infos[0], "line one");
  EXPECT_EQ(infos[1], std::string(400, 'L'));
  EXPECT_EQ(infos[2], std::string(400, 'L'));
  EXPECT_EQ(infos[3], std::string(100, 'L'));
}

TEST_F(Output, InvalidWritesAreRefused) {
  EXPECT_EQ(zpy_test::eval("__import__('sys').stdout.write('no sequence runs')"), "False");
  once("Bad", "    import builtins\n    builtins.R = (sys.stdout.write(42), sys.stderr.write(b'x'))\n");
  model_step();
  EXPECT_EQ(zpy_test::eval("R"), "(False, False)");
  int stdout_refusals = 0, stderr_refusals = 0;
  for (const Message& m : take_messages()) {
    stdout_refusals += m.cls == VTZPR_MSG_WARNING && m.text == "(torlib_stdout_write) Invalid Input.";
    stderr_refusals += m.cls == VTZPR_MSG_WARNING && m.text == "(torlib_stderr_write) Invalid Input.";
  }
  EXPECT_EQ(stdout_refusals, 2);
  EXPECT_EQ(stderr_refusals, 1);
  EXPECT_EQ(vtzpr_stdout_pending(), 0u);
}

std::vector<std::string> warnings_of_44(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const Message& m : ms)
    if (m.cls == VTZPR_MSG_WARNING && m.module == 44 && m.number == 0) out.push_back(m.text);
  return out;
}

TEST_F(Output, StandardErrorBecomesWarningsLineByLine) {
  struct Case {
    const char* code;
    std::vector<std::string> warnings;
  } cases[] = {
      {"sys.stderr.write('a\\nb')", {"a", "b"}},
      {"sys.stderr.write('partial ')\nsys.stderr.write('line')", {}},
      {"sys.stderr.write('\\n')", {"partial line"}},
      {"sys.stderr.write('x' * 450 + '\\n')", {std::string(400, 'x'), std::string(50, 'x')}},
      {"print('to stderr', file=sys.stderr)", {"to stderr"}},
  };
  ASSERT_EQ(zpy_test::run("import sys"), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    take_messages();
    EXPECT_EQ(zpy_test::run(c.code), "");
    EXPECT_EQ(warnings_of_44(take_messages()), c.warnings);
  }
  // A line beyond the buffer: 4094 characters and "~", the rest of the line dropped.
  EXPECT_EQ(zpy_test::run("sys.stderr.write('w' * 5000)\nsys.stderr.write('dropped')\nsys.stderr.write('\\n')"), "");
  std::string joined;
  for (const std::string& w : warnings_of_44(take_messages())) joined += w;
  EXPECT_EQ(joined, std::string(4094, 'w') + "~");
  // The interpreter's own error reports arrive here.
  EXPECT_EQ(zpy_test::run("try:\n    1 / 0\nexcept ZeroDivisionError:\n    sys.excepthook(*sys.exc_info())"), "");
  std::vector<std::string> report = warnings_of_44(take_messages());
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.front(), "Traceback (most recent call last):");
  EXPECT_EQ(report.back(), "ZeroDivisionError: division by zero");
}

}  // namespace
