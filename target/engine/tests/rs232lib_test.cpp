// The sequences' serial library on the board's on-board port, its far end the
// pseudo-terminal a terminal program opens: the argument checks with their exact errors,
// a configured port's bytes both ways through the UART, a refused write that leaves
// nothing queued, an overflow whose bytes reach the next read, and the port closed for the
// next sequence when a sequence that still holds it is removed.
#include <string>
#include <utility>
#include <vector>

#include "entry_fixture.hpp"
#include "pty_peer.hpp"
#include "vtser.h"
#include "vtzprmodelinterface.h"

namespace {

using namespace entry_test;
using rtktest::on_the_line;
using rtktest::PtyPeer;

// Python helper in every sequence: the outcome of a call as "ok", "ok <repr>" or
// "<exception type>: <text>"; and a main generator that sequences may replace.
const std::string kTry = "import rs232lib as r\n" + std::string(kOutcomeDef) +
                         "def MainGenerator():\n"
                         "    yield\n";

// Fixture around one shared engine. The tests open the port from Python as board 1, port 1 and
// look at the same channel from C++ with vtser_handle_get(0, 0), where null means closed. Each
// test must end with the port closed again, since the next one opens the same one.
class Rs232 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_engine(); }
  void SetUp() override { vtzpr_script_service_start(); }
  void TearDown() override {
    // The service stops before the sequences go, and the port is checked only after remove_all: a
    // test may finish with its handle still open, because removal is what has to close it.
    vtzpr_script_service_stop();
    remove_all();
    EXPECT_EQ(vtser_handle_get(0, 0), nullptr) << "a removed sequence left the port open";
  }
  // Model steps until `done` holds (bounded by the peer's wait), the board's clock moving
  // on with them: characters take their line time.
  template <typename F>
  static bool step_until(F done) {
    // Each poll takes one model step before asking `done`, so the sequence has had a turn by the
    // time the condition is read. `done` is called once per poll, so it may have side effects such
    // as draining the peer.
    return on_the_line([&] {
      model_step();
      return done();
    });
  }
};

TEST_F(Rs232, BadCallsRaiseTheirExactErrors) {
  const std::string src = std::string(kTry) +
                          "cases = [\n"
                          " ('board 2', outcome(r.OpenEx, r.ONBOARD, 2, 1)),\n"
                          " ('board 0', outcome(r.OpenEx, r.ONBOARD, 0, 1)),\n"
                          " ('port 2', outcome(r.OpenEx, r.ONBOARD, 1, 2)),\n"
                          " ('buffer 63', outcome(r.OpenEx, r.ONBOARD, 1, 1, 63)),\n"
                          " ('buffer 32769', outcome(r.OpenEx, r.ONBOARD, 1, 1, 32769)),\n"
                          " ('io board', outcome(r.OpenEx, r.VT6222, 1, 1)),\n"
                          "]\n"
                          "h = r.OpenEx(r.ONBOARD, 1, 1, -1)\n"
                          "cases += [\n"
                          " ('fields', 'ok %d %d %d %d' % (h._boardtype, h._boardindex, h._port, h._channel != 0)),\n"
                          " ('second open', outcome(r.OpenEx, r.ONBOARD, 1, 1)),\n"
                          " ('channels open', outcome(r._Channels)),\n"
                          " ('word 4', outcome(r.SetConfig, h, 9600, 4)),\n"
                          " ('word 9', outcome(r.SetConfig, h, 9600, 9)),\n"
                          " ('odd lower 5 1.5', outcome(r.SetConfig, h, 9600, 5, 'odd', 1.5)),\n"
                          " ('parity 11 chars', outcome(r.SetConfig, h, 9600, 8, 'SPACESPACES')),\n"
                          " ('parity word', outcome(r.SetConfig, h, 9600, 8, 'NONE')),\n"
                          " ('1.5 with 8', outcome(r.SetConfig, h, 9600, 8, 'NO', 1.5)),\n"
                          " ('2.0 with 5', outcome(r.SetConfig, h, 9600, 5, 'NO', 2.0)),\n"
                          " ('baud 1000', outcome(r.SetConfig, h, 1000)),\n"
                          " ('baud 110', outcome(r.SetConfig, h, 110)),\n"
                          " ('baud 230400', outcome(r.SetConfig, h, 230400)),\n"
                          " ('baud 1200', outcome(r.SetConfig, h, 1200)),\n"
                          " ('write 256', outcome(r.Write, h, 256)),\n"
                          " ('write -1', outcome(r.Write, h, -1)),\n"
                          " ('empty string', outcome(r.WriteString, h, '')),\n"
                          " ('wide string', outcome(r.WriteString, h, '\\u0100')),\n"
                          " ('read 0', outcome(r.Read, h, 0)),\n"
                          " ('purge rx only', outcome(r.PurgeComm, h, r.PURGE_RXCLEAR)),\n"
                          " ('purge both', outcome(r.PurgeComm, h, r.PURGE_RXCLEAR | r.PURGE_TXCLEAR)),\n"
                          " ('not a handle', outcome(r.Read, 5)),\n"
                          " ('close not a handle', outcome(r.Close, 5)),\n"
                          " ('new handle', outcome(r.Handle)),\n"
                          " ('close', outcome(r.Close, h)),\n"
                          " ('close again', outcome(r.Close, h)),\n"
                          " ('read closed', outcome(r.Read, h)),\n"
                          " ('config closed', outcome(r.SetConfig, h, 9600)),\n"
                          " ('channels free', outcome(r._Channels)),\n"
                          "]\n"
                          "def MainGenerator():\n"
                          "    global late\n"
                          "    late = outcome(r.OpenEx, r.ONBOARD, 1, 1)\n"
                          "    yield\n";
  Sequence s = create("rs232_checks", src);
  // A clean import is expected despite all the bad calls, because `outcome` turns each exception
  // into text instead of letting it end the import.
  ASSERT_EQ(s.import_result, 0);
  const std::string word = "ValueError: Word length out of range. Allowed values are 5, 6, 7 and 8.";
  const std::string parity = "ValueError: Invalid parity. Parity must be either NO_PARITY, ODD, EVEN, MARK or SPACE.";
  const std::string stop =
      "ValueError: Invalid stop-bit value. Allowed stop-bit values are: 1.0 (all word lengths), 1.5 (word length 5 "
      "only) or 2.0 (word length greater than 5 only).";
  const std::string baud = "ValueError: Baud rate invalid. See documentation for supported baud rates.";
  const std::string buffer = "ValueError: Invalid buffer size. For supported buffer sizes, see the documentation.";
  const std::string byte = "ValueError: Byte value out of range. Allowed values are 0 to 255.";
  // Same order as the rows in the Python source, since the two lists are compared by index. In
  // 'fields', port 1 shows up as `_port` 0 while the board index stays 1. The last flag in the
  // `_Channels` rows tells whether the port is free: False while `h` holds it, True after the
  // close.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"board 2", "ValueError: Board number invalid."},
      {"board 0", "ValueError: Board number invalid."},
      {"port 2", "ValueError: Controller number out of range."},
      {"buffer 63", buffer},
      {"buffer 32769", buffer},
      {"io board", "rs232libError: Unsupported board type. For supported board types, see the documentation."},
      {"fields", "ok 1 1 0 1"},
      {"second open", "rs232libError: Requested channel is busy. Close the channel first or choose another one."},
      {"channels open", "ok [('ONBOARD', 1, [(1, [(1, False)])])]"},
      {"word 4", word},
      {"word 9", word},
      {"odd lower 5 1.5", "ok"},
      {"parity 11 chars", parity},
      {"parity word", parity},
      {"1.5 with 8", stop},
      {"2.0 with 5", stop},
      {"baud 1000", baud},
      {"baud 110", baud},
      {"baud 230400", baud},
      {"baud 1200", "ok"},
      {"write 256", byte},
      {"write -1", byte},
      {"empty string", "rs232libError: Could not send data. Possible hardware failure."},
      {"wide string", "ValueError: Could not send data. String is invalid"},
      {"read 0", "ok"},
      {"purge rx only",
       "ValueError: Flag combination invalid. Due to hardware restrictions, only PURGE_RXCLEAR|PURGE_TXCLEAR is "
       "allowed and used by default."},
      {"purge both", "ok"},
      {"not a handle", "TypeError: Read() argument 1 must be rs232lib.Handle, not int"},
      {"close not a handle", "ValueError: Handle invalid"},
      {"new handle", "TypeError: cannot create 'rs232lib.Handle' instances"},
      {"close", "ok"},
      {"close again", "ok"},
      {"read closed", "rs232libError: Handle invalid"},
      {"config closed", "rs232libError: Handle invalid"},
      {"channels free", "ok [('ONBOARD', 1, [(1, [(1, True)])])]"},
  };
  PyObject* cases = PyObject_GetAttrString(s.seq->module, "cases");
  ASSERT_NE(cases, nullptr);
  // Must stop the test on a mismatch: PyList_GetItem returns null past the end, and the loop would
  // pass that on.
  ASSERT_EQ(PyList_Size(cases), Py_ssize_t(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    // Borrowed, like the tuple items below, so only `cases` itself is released after the loop.
    PyObject* c = PyList_GetItem(cases, Py_ssize_t(i));
    // The label is compared as well as the outcome, so a row added to just one of the lists shows
    // up as a shifted label.
    EXPECT_EQ(PyUnicode_AsUTF8(PyTuple_GetItem(c, 0)), expected[i].first);
    EXPECT_EQ(PyUnicode_AsUTF8(PyTuple_GetItem(c, 1)), expected[i].second) << expected[i].first;
  }
  Py_DECREF(cases);
  EXPECT_EQ(attr(s.seq, "__doc__"), "None");

  // Opening belongs to the import: from the main generator it is refused.
  ASSERT_EQ(run(s.seq), 0);
  // The generator's body runs in this step, not at import, so `late` exists only from here on. `h`
  // was closed during the import, so the refusal cannot be the busy-channel error.
  model_step();
  EXPECT_EQ(attr(s.seq, "late"), "rs232libError: This function must not be executed in the MainGenerator");
}

TEST_F(Rs232, AConfiguredPortSendsItsLineAndEchoesWhatArrives) {
  // Opened before the sequence is created, because the greeting is already written during the
  // import.
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  // The generator skips the read and the write when no bytes wait, so it never passes an empty
  // string to WriteString, which would raise. `huge` stays None until a read with the oversized
  // count has returned data, then holds the type's name.
  const std::string src = std::string(kTry) +
                          "h = r.OpenEx(r.ONBOARD, 1, 1)\n"
                          "r.SetConfig(h, 9600, 8, r.NO_PARITY, 1.0)\n"
                          "r.WriteString(h, 'hello from the board\\n')\n"
                          "huge = None\n"
                          "def MainGenerator():\n"
                          "    global huge\n"
                          "    while True:\n"
                          "        n = r.GetNumInBytes(h)\n"
                          "        data = r.Read(h, 10**9) if n else None\n"  // capped at the buffer size
                          "        if data:\n"
                          "            huge = type(data).__name__\n"
                          "            r.WriteString(h, data)\n"
                          "        yield\n";
  Sequence s = create("rs232_echo", src);
  ASSERT_EQ(s.import_result, 0) << attr(s.seq, "h");
  // 20 characters and the newline. They arrive before the main generator is started, so sending
  // needs no step of the sequence.
  EXPECT_EQ(peer.receive(21), "hello from the board\n");
  ASSERT_EQ(run(s.seq), 0);
  // 13 bytes, among them a control character and two above 0x7f: a text conversion or a 7-bit path
  // anywhere on the way would change them.
  std::string text = "ping \x01\xff\x80 pong";
  std::string back;
  ASSERT_TRUE(peer.send(text));
  // The echo may come back in pieces over several steps, so it is collected. With >= rather than
  // ==, surplus bytes end the wait and then fail the comparison below.
  EXPECT_TRUE(step_until([&] {
    back += peer.drain();
    return back.size() >= text.size();
  }));
  EXPECT_EQ(back, text);
  // Read returned bytes, which the generator handed to WriteString unchanged.
  EXPECT_EQ(attr(s.seq, "huge"), "bytes");
}

TEST_F(Rs232, ARefusedWriteQueuesNothingAndAnOverflowLosesNoByte) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  // With a 64-byte buffer, 100 bytes cannot be queued and 'short' can. Writing it straight after
  // the refusal shows that the port still works and that nothing was queued ahead of it.
  const std::string src = std::string(kTry) +
                          "h = r.OpenEx(r.ONBOARD, 1, 1, 64)\n"
                          "r.SetConfig(h, 115200)\n"
                          "too_long = outcome(r.WriteString, h, b'x' * 100)\n"
                          "r.WriteString(h, b'short')\n"
                          "def take(n):\n"
                          "    return outcome(r.Read, h, n)\n";
  Sequence s = create("rs232_overflow", src);
  ASSERT_EQ(s.import_result, 0);
  EXPECT_EQ(attr(s.seq, "too_long"),
            "rs232libError: Transmit buffer overflow. Increase your buffer size or reduce baud rate.");
  // Had part of the refused write been queued, 'x' characters would come first here.
  EXPECT_EQ(peer.receive(5), "short");
  for (int i = 0; i < 20; ++i) rtktest::line_time_passes();  // some 230 character times
  usleep(20000);
  EXPECT_EQ(peer.drain(), "");  // none of the refused write

  // 100 bytes into a FIFO that holds 63: the oldest go, and the read says so.
  std::string sent;
  // The pattern runs from 'A' to 'r' and repeats after 50 bytes, so the last byte sent, at index
  // 99, is 'r'.
  for (int i = 0; i < 100; ++i) sent += char('A' + i % 50);
  ASSERT_TRUE(peer.send(sent));
  vtser_channel_struct* c = vtser_handle_get(0, 0);
  ASSERT_NE(c, nullptr);
  // The overflow status alone is not enough: it is set while later bytes are still on the line.
  // The newest stored byte must also be the last one sent. The other 'r', at index 49, comes
  // before the FIFO is full, so it cannot satisfy both. Masking with size - 1 wraps a write index
  // of 0 to the last slot.
  ASSERT_TRUE(on_the_line([&] {
    const vtfifo_struct* f = c->rx_fifo;
    return f->status == VTFIFO_OVERFLOW && f->buffer[(f->write_index - 1) & (f->size - 1)] == uint8_t(sent.back());
  }));
  PyObject* take = PyObject_GetAttrString(s.seq->module, "take");
  ASSERT_NE(take, nullptr);
  // Calls `take` directly, without a model step. The text is copied into `out` before `v` is
  // released, because PyUnicode_AsUTF8 points into the object.
  auto call = [&](int n) {
    PyObject* v = PyObject_CallFunction(take, "i", n);
    std::string out = v ? PyUnicode_AsUTF8(v) : "?";
    Py_XDECREF(v);
    return out;
  };
  // This read raises instead of returning its 40 bytes, so they must be kept for the next call.
  EXPECT_EQ(call(40),
            "rs232libError: Receive buffer overflow. Increase your buffer size, reduce baud rate or fetch "
            "data more frequently.");
  // The 40 taken come first, then the rest: the 63 newest bytes, none lost.
  const std::string tail = sent.substr(sent.size() - 63);
  // Python builds the expected repr, so quoting and escapes match what `outcome` produces. The
  // tail starts at index 100 - 63 = 37, the letter 'f'.
  PyObject* bytes = PyBytes_FromStringAndSize(tail.data(), Py_ssize_t(tail.size()));
  PyObject* r = PyObject_Repr(bytes);
  // 64 is one more than is left, so this returns everything: the 40 bytes held back and the 23
  // still in the FIFO.
  EXPECT_EQ(call(64), "ok " + std::string(PyUnicode_AsUTF8(r)));
  Py_DECREF(r);
  Py_DECREF(bytes);
  // Nothing remains, and the overflow is not reported a second time.
  EXPECT_EQ(call(1), "ok");
  Py_DECREF(take);
}

TEST_F(Rs232, ARemovedSequencesPortIsClosedForTheNext) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  // The handle outlives the sequence in another module, so it is never deallocated.
  Sequence a = create("rs232_keeper", std::string(kTry) + "r._kept = r.OpenEx(r.ONBOARD, 1, 1)\n");
  ASSERT_EQ(a.import_result, 0);
  ASSERT_NE(vtser_handle_get(0, 0), nullptr);
  // `r._kept` still refers to the handle, so the port can only be closed by the removal itself,
  // not by the handle's deallocation.
  remove(a.seq);
  EXPECT_EQ(vtser_handle_get(0, 0), nullptr);

  // The old handle is tried while the same port is open again under `h`: it must stay invalid and
  // not reach the new owner's channel. `del` then drops its last known reference with `h` still
  // open, which must not disturb the new owner.
  Sequence b = create("rs232_next", std::string(kTry) +
                                        "h = r.OpenEx(r.ONBOARD, 1, 1)\n"
                                        "r.SetConfig(h, 19200)\n"
                                        "r.WriteString(h, b'second owner')\n"
                                        "stale = outcome(r.Read, r._kept)\n"
                                        "del r._kept\n");
  ASSERT_EQ(b.import_result, 0);
  EXPECT_EQ(attr(b.seq, "stale"), "rs232libError: Handle invalid");
  // All 12 bytes are expected even though the old handle was dropped right after they were
  // written.
  EXPECT_EQ(peer.receive(12), "second owner");
}

}  // namespace
