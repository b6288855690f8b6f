// The sequences' CAN message library over model memory published in the variable
// description, with a stand-in for the model's multi-message block on a loopback bus:
// the constructors' and attributes' exact errors and the bytes they store, the data
// packing, slot lending (exhaustion, re-registering, another controller's channel), a
// frame sent and received over model steps, and the slots of a removed sequence given back.
#include "canmm_fixture.hpp"
#include "vtzprcanmmbaselib.h"

namespace {

using namespace canmm_test;

// Every sequence: the outcomes, and a registered message on controller CanA.
const std::string kPrelude = std::string("import canmmbaselib as c\n") + kOutcome +
                             "ctl = c.controller('CanA')\n"
                             "ch = c.channel(ctl)\n"
                             "def new_message(channel=ch):\n"
                             "    m = c.message(channel)\n"
                             "    m.TX = c.messagetx(channel)\n"
                             "    m.RX = c.messagerx(channel)\n"
                             "    return m\n"
                             "def MainGenerator():\n"
                             "    yield\n";

// No message is successfully registered here, so an index reads -1, the value of c.undefined, and
// the registration errors appear without a slot being lent. An argument of the wrong type gives a
// TypeError, while an unregistered message gets as far as the canmmerror. The 'keyword' case
// builds on this: the registration error shows that Message= was accepted as an argument name.
TEST_F(CanMm, ConstructorsAndModuleRaiseTheirExactErrors) {
  const std::string src = std::string(kPrelude) +
                          "cases = [\n"
                          " ('constants', 'ok %r' % ((c.__version__, c.undefined, c.ftSTD, c.ftEXT, c.__doc__),)),\n"
                          " ('names', 'ok ' + ctl.Name + ' ' + repr(ctl._Channels)),\n"
                          " ('no name', outcome(c.controller)),\n"
                          " ('empty name', outcome(c.controller, '')),\n"
                          " ('unknown', outcome(c.controller, 'Nowhere')),\n"
                          " ('rx missing', outcome(c.controller, 'Half')),\n"
                          " ('long name', outcome(c.controller, 'x' * 1100)),\n"
                          " ('name type', outcome(c.controller, 5)),\n"
                          " ('channel of int', outcome(c.channel, 5)),\n"
                          " ('message of ctl', outcome(c.message, ctl)),\n"
                          " ('tx of ctl', outcome(c.messagetx, ctl)),\n"
                          " ('rx of int', outcome(c.messagerx, 1)),\n"
                          " ('register int', outcome(ch._RegisterMessage, 1)),\n"
                          " ('transmit ch', outcome(ch._TransmitMessage, ch)),\n"
                          " ('keyword', outcome(lambda: ch._ReceiveMessage(Message=c.message(ch)))),\n"
                          " ('no tx', outcome(ch._RegisterMessage, c.message(ch))),\n"
                          " ('unregister never', outcome(c.message(ch).UnRegister)),\n"
                          " ('unregister index', outcome(ch._UnRegisterMessage, c.message(ch))),\n"
                          " ('index', 'ok %d' % c.message(ch)._Index),\n"
                          " ('tx unregistered', get(c.messagetx(ch), 'Data')),\n"
                          " ('id unregistered', put(c.message(ch), 'ID', 1)),\n"
                          " ('subclass', outcome(lambda: type('M', (c.message,), {})(ch)._Index)),\n"
                          " ('channel again', outcome(lambda: c.channel(ctl).__init__(c.controller('CanB')))),\n"
                          "]\n";
  Sequence s = create("canmm_checks", src);
  // The refused calls are turned into text by outcome, get and put, so the import itself must
  // still succeed.
  ASSERT_EQ(s.import_result, 0) << attr(s.seq, "cases");
  // Shared by three cases that need a record in different ways: a receive through the channel, a
  // read of a TX attribute and a write of the ID.
  const std::string unregistered =
      "canmmerror: Invalid message object. The message is not registered on the channel (ID)";
  // A missing name and an empty one are refused alike. An unknown name gets further, to the
  // variable lookup, which fails on the TX entry for 'Nowhere' but only on the RX entry for
  // 'Half'.
  const std::string no_name = "canmmerror: Error in initializing trc variable. The controller name was not found.";
  // The lookup errors end in four dots: expect_cases strips the last three and compares the rest
  // as a prefix, so the full stop after found is still checked. Note the two unregister cases: the
  // message's own UnRegister accepts index -1 quietly, while the channel's _UnRegisterMessage
  // raises for it.
  expect_cases(
      s.seq,
      {
          {"constants", "ok (1, -1, 0, 1, '')"},
          {"names", "ok CanA {}"},
          {"no name", no_name},
          {"empty name", no_name},
          {"unknown", "VariableManagerError: No information for variable 'Nowhere/RT/ZPRTXStartAddress' found...."},
          {"rx missing", "VariableManagerError: No information for variable 'Half/RT/ZPRRXStartAddress' found...."},
          {"long name", "canmmerror: Error in initializing trc variable. The controller name is too long."},
          {"name type", "TypeError: Expected string, found int"},
          {"channel of int", "TypeError: Expected a CANMM controller object."},
          {"message of ctl", "TypeError: Expected a CANMM channel object."},
          {"tx of ctl", "TypeError: Expected a CANMM channel object."},
          {"rx of int", "TypeError: Expected a CANMM channel object."},
          {"register int", "TypeError: Expected a CANMM message object."},
          {"transmit ch", "TypeError: Expected a CANMM message object."},
          {"keyword", unregistered},
          {"no tx", "canmmerror: The message has no TX or RX object to attach its records to."},
          {"unregister never", "ok"},
          {"unregister index", "canmmerror: The message index is invalid."},
          {"index", "ok -1"},
          {"tx unregistered", unregistered},
          {"id unregistered", unregistered},
          {"subclass", "ok -1"},
          {"channel again", "ok"},
      });
}

// One message in slot 0 takes the whole list of writes in order, so an entry starts from what the
// accepted ones before it left. A refused write must change nothing: with ID 0x1FFFFFFF stored,
// going back to standard format fails and Format still reads 1. Once the ID is 0x1A5, which fits
// in 11 bits, the change to standard succeeds and the ID reads 421.
TEST_F(CanMm, AttributesStoreTheirBytesOrRaiseTheirExactErrors) {
  // DLC -1 and 2**32 fail in the conversion to an unsigned 32-bit number, before the check for
  // 0..8, hence OverflowError and not ValueError. True is accepted because bool is a subclass of
  // int. The assignment after the list stores 3, so that the length found in the record can be
  // neither the initial 8 nor a leftover of the cases.
  const std::string src = std::string(kPrelude) +
                          "m = new_message()\n"
                          "ch._RegisterMessage(m)\n"
                          "cases = [\n"
                          " ('index', 'ok %d' % m._Index),\n"
                          " ('registered dlc', get(m, 'DLC')),\n"
                          " ('dlc 0', put(m, 'DLC', 0)),\n"
                          " ('dlc 9', put(m, 'DLC', 9)),\n"
                          " ('dlc -1', put(m, 'DLC', -1)),\n"
                          " ('dlc float', put(m, 'DLC', 1.0)),\n"
                          " ('dlc 2**32', put(m, 'DLC', 2**32)),\n"
                          " ('dlc True', put(m, 'DLC', True)),\n"
                          " ('id 0x7FF', put(m, 'ID', 0x7FF)),\n"
                          " ('id 0x800 std', put(m, 'ID', 0x800)),\n"
                          " ('format 2', put(m, 'Format', 2)),\n"
                          " ('format ext', put(m, 'Format', c.ftEXT)),\n"
                          " ('id 0x800 ext', put(m, 'ID', 0x800)),\n"
                          " ('id max ext', put(m, 'ID', 0x1FFFFFFF)),\n"
                          " ('id 2**29 ext', put(m, 'ID', 0x20000000)),\n"
                          " ('back to std', put(m, 'Format', c.ftSTD)),\n"
                          " ('format kept', get(m, 'Format')),\n"
                          " ('id 0x1A5', put(m, 'ID', 0x1A5)),\n"
                          " ('format std', put(m, 'Format', c.ftSTD)),\n"
                          " ('id read', get(m, 'ID')),\n"
                          " ('name 255', put(m, 'Name', 'n' * 255)),\n"
                          " ('name 256', put(m, 'Name', 'x' * 256)),\n"
                          " ('name int', put(m, 'Name', 5)),\n"
                          " ('name read', 'ok %d' % len(m.Name)),\n"
                          " ('counter', put(m.TX, 'Counter', 0xFFFFFFFF)),\n"
                          " ('counter read', get(m.TX, 'Counter')),\n"
                          " ('rx counter', put(m.RX, 'Counter', 1)),\n"
                          " ('delay', put(m.TX, 'DelayTime', 0.25)),\n"
                          " ('delay str', put(m.TX, 'DelayTime', 'x')),\n"
                          " ('ready', get(m.TX, 'IsReady')),\n"
                          "]\n"
                          "m.DLC = 3\n";
  Sequence s = create("canmm_attributes", src);
  ASSERT_EQ(s.import_result, 0) << attr(s.seq, "cases");
  const std::string dlc = "ValueError: DLC value '9' is invalid. The valid DLC value is 0..8";
  // The text for the name of 256 characters is built in full and has no closing dots, so it is
  // compared whole. 'name read' gives 255 because the refused name did not replace the one before
  // it.
  expect_cases(
      s.seq,
      {
          {"index", "ok 0"},
          {"registered dlc", "ok 8"},
          {"dlc 0", "ok"},
          {"dlc 9", dlc},
          {"dlc -1", "OverflowError: can't convert negative value to unsigned int"},
          {"dlc float", "TypeError: Expected int or long, found float"},
          {"dlc 2**32", "OverflowError: Python int too large to convert to an unsigned 32-bit value"},
          {"dlc True", "ok"},
          {"id 0x7FF", "ok"},
          {"id 0x800 std",
           "ValueError: ID value '2048' is invalid. The valid Identifier value of standard frame format "
           "is 0..0x7FF"},
          {"format 2", "ValueError: Format value '2' is invalid. The valid Identifier format value is ftSTD or ftEXT"},
          {"format ext", "ok"},
          {"id 0x800 ext", "ok"},
          {"id max ext", "ok"},
          {"id 2**29 ext",
           "ValueError: ID value '536870912' is invalid. The valid Identifier value of extended frame "
           "format is 0..0x1FFFFFFF"},
          {"back to std",
           "ValueError: ID value '536870911' is invalid. The valid Identifier value of standard frame "
           "format is 0..0x7FF"},
          {"format kept", "ok 1"},
          {"id 0x1A5", "ok"},
          {"format std", "ok"},
          {"id read", "ok 421"},
          {"name 255", "ok"},
          {"name 256", "TypeError: The length of the message name '" + std::string(256, 'x') +
                           "' is invalid. A message name can have 256 characters as a maximum"},
          {"name int", "TypeError: Expected string, found int"},
          {"name read", "ok 255"},
          {"counter", "ok"},
          {"counter read", "ok 4294967295"},
          {"rx counter", "AttributeError: attribute 'Counter' of 'canmmbaselib.messagerx' objects is not writable"},
          {"delay", "ok"},
          {"delay str", "TypeError: must be real number, not str"},
          {"ready", "ok True"},
      });
  // What the model's block reads in slot 0's transmit record.
  const uint8_t* t = tx_record(0);
  // Byte 38 marks the slot as lent, byte 32 is the length and byte 33 the format; the words at 40
  // and 104 are the identifier and the transmit counter. canmm_loopback_step uses the same
  // offsets, so the two must change together.
  EXPECT_EQ(t[38], 1);
  EXPECT_EQ(t[32], 3);
  EXPECT_EQ(t[33], 0);
  EXPECT_EQ(word(t, 40), 0x1A5u);
  EXPECT_EQ(word(t, 104), 0xFFFFFFFFu);
  double delay;
  // Offset 68 is not a multiple of 8, so the double is copied out and not read through a cast
  // pointer. 0.25 is exact in binary, which allows the exact comparison below, and finding it
  // there shows that the refused string left the value alone.
  std::memcpy(&delay, t + 68, 8);
  EXPECT_EQ(delay, 0.25);
  // Registering one message lends one slot; its neighbour must stay free.
  EXPECT_EQ(tx_record(1)[38], 0);
}

// Data byte 0 is the most significant byte of the value, masked to the length; a length
// the model wrote above 8 reads and writes the 8 data words only.
TEST_F(CanMm, DataPacksByteZeroFirstWithinTheLength) {
  // For each case the value is written through the library, the raw record is compared, and the
  // value is read back. The record is prepared by hand and no model step runs, so nothing but the
  // library changes it between the preparation and the checks.
  struct Case {
    // Goes straight into byte 32 of the record, because the DLC attribute refuses lengths above 8.
    int dlc;
    // A Python expression, pasted as text into the assignment, so that negative and very large
    // values need no common C++ type.
    const char* value;
    // The eight 32-bit data words expected in the record; each carries one data byte in its low
    // bits.
    std::vector<uint32_t> words;
    // What str() gives for the value read back, after masking: 0x123456 at length 2 keeps 0x3456,
    // which is 13398.
    const char* read;
  };
  // The order matters: the -1 case fills all eight words with 255, so the length 3 case after it
  // must clear words 3 to 7. There -2 is masked to 24 bits, 0xFFFFFE, which gives 255, 255, 254
  // and reads back as 16777214. Length 200 has to behave like 8.
  const std::vector<Case> cases = {
      {2, "0x1234", {0x12, 0x34, 0, 0, 0, 0, 0, 0}, "4660"},
      {2, "0x123456", {0x34, 0x56, 0, 0, 0, 0, 0, 0}, "13398"},
      {0, "0xFF", {0, 0, 0, 0, 0, 0, 0, 0}, "0"},
      {8, "0x0102030405060708", {1, 2, 3, 4, 5, 6, 7, 8}, "72623859790382856"},
      {8, "-1", {255, 255, 255, 255, 255, 255, 255, 255}, "18446744073709551615"},
      {3, "-2", {255, 255, 254, 0, 0, 0, 0, 0}, "16777214"},
      {8, "2**64 - 1", {255, 255, 255, 255, 255, 255, 255, 255}, "18446744073709551615"},
      {200, "0x1122334455667788", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, "1234605616436508552"},
  };
  // The registration lends slot 0, so the transmit record changed by hand below is the one behind
  // m.TX.
  Sequence s = create("canmm_data", std::string(kPrelude) + "m = new_message()\nch._RegisterMessage(m)\n");
  ASSERT_EQ(s.import_result, 0);
  uint8_t* t = tx_record(0);
  for (const Case& c : cases) {
    t[32] = uint8_t(c.dlc);               // as the model's block may leave it
    std::memset(t + 33, 0xA5, 112 - 33);  // flags and what follows must stay
    // The copy is taken before byte 38 is put right, so it needs the same correction two lines
    // below.
    std::vector<uint8_t> tail(t + 33, t + 112);
    // The fill has overwritten the lent flag. It goes back to 1, as for any registered message,
    // here and at index 5 of the copy, which starts at byte 33.
    t[38] = 1;
    tail[38 - 33] = 1;
    std::string code = "m.TX.Data = " + std::string(c.value) + "\nread = str(m.TX.Data)\n";
    // The module's dictionary serves as both globals and locals, so the code finds m, and the name
    // read becomes a module attribute that attr can fetch afterwards.
    ASSERT_EQ(PyRun_String(code.c_str(), Py_file_input, PyModule_GetDict(s.seq->module),
                           PyModule_GetDict(s.seq->module)) != nullptr,
              true)
        << zpy_test::take_error();
    // The comparison covers all four bytes of a word, so stray bits above the data byte would
    // show, and words beyond the length must be 0.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(word(t, 4 * k), c.words[size_t(k)]) << c.value << " word " << k;
    // A write that followed length 200 would put word 8 at byte 32 and run on through the flags
    // and the identifier; the comparison of bytes 33 to 111 would reveal it.
    EXPECT_EQ(std::vector<uint8_t>(t + 33, t + 112), tail) << c.value;
    EXPECT_EQ(attr(s.seq, "read"), c.read) << c.value;
  }
  // A received record with the same length above 8.
  uint8_t* r = rx_record(0);
  // SetUp cleared this record, so setting the first byte of each word makes the words 0xA0 to 0xA7
  // on a little-endian machine.
  r[32] = 200;
  for (int k = 0; k < 8; ++k) r[4 * k] = uint8_t(0xA0 + k);
  std::memset(r + 32 + 1, 0xEE, 8);  // not data: must not be read
  // Py_eval_input makes the call return the value of the expression; with Py_file_input, as used
  // above, it would return None.
  PyObject* v =
      PyRun_String("m.RX.Data", Py_eval_input, PyModule_GetDict(s.seq->module), PyModule_GetDict(s.seq->module));
  ASSERT_NE(v, nullptr) << zpy_test::take_error();
  // Word 0 supplies the most significant byte, 0xA0, and word 7 the least significant, 0xA7.
  EXPECT_EQ(PyLong_AsUnsignedLongLong(v), 0xA0A1A2A3A4A5A6A7ull);
  Py_DECREF(v);
  // One above the largest unsigned 64-bit value, one below the smallest signed one, and a float.
  // The cases above accept -1 and 2**64 - 1.
  for (const char* bad : {"2**64", "-2**63 - 1", "1.5"}) {
    std::string code = "m.TX.Data = " + std::string(bad);
    // A null result means that the assignment raised.
    EXPECT_EQ(
        PyRun_String(code.c_str(), Py_file_input, PyModule_GetDict(s.seq->module), PyModule_GetDict(s.seq->module)),
        nullptr)
        << bad;
    // Only the presence of an error is checked, not its text.
    EXPECT_NE(zpy_test::take_error(), "") << bad;
  }
}

// Two slots on CanA, three on CanB: a third registration on CanA fails with its text; an
// unregister frees the slot for the next one; registering again keeps the slot; a message
// unregistered through another controller's channel frees its own slot only.
TEST_F(CanMm, SlotsAreLentOnceAndGivenBackToTheirOwnController) {
  // CanA lends 0 to a1 and 1 to a2, so a3 fails and keeps index -1, while b1 gets 0 on CanB.
  // Releasing a2 through chb must free slot 1 of CanA, which a3 then takes. Registering a3 on chb
  // moves it: b1 still holds slot 0 there, so a3 gets slot 1 of CanB, and its former slot goes to
  // a2.
  const std::string src = std::string(kPrelude) +
                          "chb = c.channel(c.controller('CanB'))\n"
                          "a1, a2, a3 = new_message(), new_message(), new_message()\n"
                          "b1 = new_message(chb)\n"
                          "cases = [\n"
                          " ('a1', outcome(ch._RegisterMessage, a1)),\n"
                          " ('a2', outcome(lambda: ch._RegisterMessage(Message=a2))),\n"
                          " ('a3', outcome(ch._RegisterMessage, a3)),\n"
                          " ('b1', outcome(chb._RegisterMessage, b1)),\n"
                          " ('indices', 'ok %d %d %d %d' % (a1._Index, a2._Index, a3._Index, b1._Index)),\n"
                          " ('a1 again', outcome(ch._RegisterMessage, a1)),\n"
                          " ('a1 index', 'ok %d' % a1._Index),\n"
                          " ('a2 through chb', outcome(chb._UnRegisterMessage, a2)),\n"
                          " ('a2 twice', outcome(ch._UnRegisterMessage, a2)),\n"
                          " ('a2 records', get(a2.TX, 'Data')),\n"
                          " ('a3 now', outcome(ch._RegisterMessage, a3)),\n"
                          " ('a3 index', 'ok %d' % a3._Index),\n"
                          " ('a3 to chb', outcome(chb._RegisterMessage, a3)),\n"
                          " ('a3 moved', 'ok %d' % a3._Index),\n"
                          " ('a2 back', outcome(ch._RegisterMessage, a2)),\n"
                          " ('a2 index', 'ok %d' % a2._Index),\n"
                          " ('transmit', outcome(ch._TransmitMessage, a1)),\n"
                          " ('receive', outcome(ch._ReceiveMessage, a1)),\n"
                          " ('not ready', get(a1.TX, 'IsReady')),\n"
                          " ('own unregister', outcome(b1.UnRegister)),\n"
                          " ('transmit b1', outcome(chb._TransmitMessage, b1)),\n"
                          "]\n";
  Sequence s = create("canmm_slots", src);
  ASSERT_EQ(s.import_result, 0) << attr(s.seq, "cases");
  const std::string unregistered =
      "canmmerror: Invalid message object. The message is not registered on the channel (ID)";
  // a3 has index 1 before and after its move, so the number alone does not show that the
  // controller changed. The proof is that a2 can register on CanA again and gets 1, and that the
  // CanB records checked below agree.
  expect_cases(s.seq, {
                          {"a1", "ok"},
                          {"a2", "ok"},
                          {"a3",
                           "canmmerror: No free message found.\nYou must define more messages in the canmm model "
                           "configuration.\nAlternatively, you can release messages that were used."},
                          {"b1", "ok"},
                          {"indices", "ok 0 1 -1 0"},
                          {"a1 again", "ok"},
                          {"a1 index", "ok 0"},
                          {"a2 through chb", "ok"},
                          {"a2 twice", "canmmerror: The message index is invalid."},
                          {"a2 records", unregistered},
                          {"a3 now", "ok"},
                          {"a3 index", "ok 1"},
                          {"a3 to chb", "ok"},
                          {"a3 moved", "ok 1"},
                          {"a2 back", "ok"},
                          {"a2 index", "ok 1"},
                          {"transmit", "ok"},
                          {"receive", "ok"},
                          {"not ready", "ok False"},
                          {"own unregister", "ok"},
                          {"transmit b1", unregistered},
                      });
  // CanA: a1 in 0 with its request raised, a2 in 1; CanB: b1's slot free, a3 in 1.
  EXPECT_EQ(tx_record(0)[38], 1);
  // Byte 35 is the request and byte 36 stays set until the block has dealt with the frame. No
  // model step runs in this test, so neither is cleared, which fits IsReady reading False.
  EXPECT_EQ(tx_record(0)[35], 1);
  EXPECT_EQ(tx_record(0)[36], 1);
  EXPECT_EQ(tx_record(1)[38], 1);
  // b1 gave up slot 0 of CanB with its own UnRegister, after a3 had been placed in slot 1.
  EXPECT_EQ(canmm_b_tx[0 * CANMM_RECORD + 38], 0);
  EXPECT_EQ(canmm_b_tx[1 * CANMM_RECORD + 38], 1);
  EXPECT_EQ(canmm_b_tx[2 * CANMM_RECORD + 38], 0);
}

// A frame sent by one message reaches the other message waiting for its identifier over
// model steps: the sender is not ready until the block ran, the receiver's counter and
// time stamp move, and DLC reads the received length only once a new time stamp is there.
TEST_F(CanMm, AFrameTravelsThroughTheModelsBlockBetweenTwoMessages) {
  // rx starts with DLC 5 and tx sends length 3. Before the block runs rx.DLC reads 5, and after
  // the first frame 3. Writing 7 then holds, because no newer time stamp has come since; the
  // second frame brings one, and the DLC reads 3 again. The frame reaches rx because both slots
  // are lent with identifier 0x123 and the same format.
  const std::string src =
      std::string(kPrelude) +
      "tx, rx = new_message(), new_message()\n"
      "for m in (tx, rx):\n"
      "    ch._RegisterMessage(m)\n"
      "    m.ID = 0x123\n"
      "tx.DLC = 3\n"
      "tx.TX.Data = 0xA1B2C3\n"
      "rx.DLC = 5\n"
      "log = []\n"
      "def MainGenerator():\n"
      "    ch._TransmitMessage(tx)\n"
      "    log.append('sent ready=%s dlc=%d' % (tx.TX.IsReady, rx.DLC))\n"
      "    yield\n"
      "    ch._ReceiveMessage(rx)\n"
      "    r = rx.RX\n"
      "    log.append('ready=%s n=%d t=%.2f d=%.2f data=%x dlc=%d st=%d txn=%d' % (tx.TX.IsReady,\n"
      "               r.Counter, r.TimeStamp, r.DeltaTime, r.Data, rx.DLC, r.Status, tx.TX.Counter))\n"
      "    rx.DLC = 7\n"
      "    log.append('set dlc=%d' % rx.DLC)\n"
      "    yield\n"
      "    ch._TransmitMessage(tx)\n"
      "    yield\n"
      "    r = rx.RX\n"
      "    log.append('n=%d t=%.2f d=%.2f dlc=%d' % (r.Counter, r.TimeStamp, r.DeltaTime, rx.DLC))\n"
      "    yield\n";
  Sequence s = create("canmm_road", src);
  ASSERT_EQ(s.import_result, 0) << attr(s.seq, "log");
  ASSERT_EQ(run(s.seq), 0);
  // The start must not be 0: the cleared receive record already has time stamp 0, so a first frame
  // at time 0 would bring no new stamp.
  model_time = 1.0;
  for (int i = 0; i < 6; ++i) step();
  // The first DeltaTime is 1.00 because the block subtracts the earlier stamp, still 0, from 1.00.
  // The second frame passes the block two steps later, at 1.02, which gives 0.02.
  EXPECT_EQ(attr(s.seq, "log"),
            "['sent ready=False dlc=5', 'ready=True n=1 t=1.00 d=1.00 data=a1b2c3 dlc=3 st=1 txn=1', 'set dlc=7', "
            "'n=2 t=1.02 d=0.02 dlc=3']");
}

// The slots of a sequence's messages come back when it is removed, even for messages
// held in a reference cycle that the collector never frees; the next sequence gets them.
TEST_F(CanMm, ARemovedSequencesSlotsAreGivenBack) {
  // The Python subclass lets an instance hold the attribute me, which refers to the instance
  // itself, so its reference count cannot fall to zero by itself. The controller is put into its
  // own _Channels for the same effect. Only the TX objects go into ms, for the check after the
  // removal.
  const std::string holding = std::string(kPrelude) +
                              "class Msg(c.message):\n"
                              "    pass\n"
                              "ms = []\n"
                              "for i in range(2):\n"
                              "    m = Msg(ch)\n"
                              "    m.TX, m.RX = c.messagetx(ch), c.messagerx(ch)\n"
                              "    m.me = m\n"
                              "    ch._RegisterMessage(m)\n"
                              "    ms.append(m.TX)\n"
                              "ctl._Channels['all'] = ctl\n";
  Sequence first = create("canmm_holder", holding);
  ASSERT_EQ(first.import_result, 0) << attr(first.seq, "ms");
  // Both slots of CanA are lent before the removal, so the zeros found afterwards come from the
  // removal.
  EXPECT_EQ(tx_record(0)[38], 1);
  EXPECT_EQ(tx_record(1)[38], 1);
  PyObject* ms = PyObject_GetAttrString(first.seq->module, "ms");
  ASSERT_NE(ms, nullptr);
  // PyList_GetItem returns a borrowed reference. The test takes one of its own so that the TX
  // object outlives both the list and the sequence.
  PyObject* tx = Py_NewRef(PyList_GetItem(ms, 0));
  Py_DECREF(ms);
  remove(first.seq);
  // Freed by the removal, although the messages still refer to themselves.
  EXPECT_EQ(tx_record(0)[38], 0);
  EXPECT_EQ(tx_record(1)[38], 0);
  // A transmit object kept alive elsewhere no longer reaches the record.
  PyObject* data = PyObject_GetAttrString(tx, "Data");
  // Null means that reading the attribute raised; the text checked next is the one for an
  // unregistered message.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(zpy_test::take_error(),
            "canmmerror: Invalid message object. The message is not registered on the channel (ID)");
  // data is null when the test passes, which Py_DECREF would not accept, and the expectation above
  // does not stop the test when it fails.
  Py_XDECREF(data);
  Py_DECREF(tx);

  // CanA has just two slots, so this import succeeds only if both came back; a slot still lent
  // would make the second registration raise.
  Sequence next = create("canmm_next", std::string(kPrelude) +
                                           "ms = [new_message(), new_message()]\n"
                                           "for m in ms:\n"
                                           "    ch._RegisterMessage(m)\n"
                                           "idx = [m._Index for m in ms]\n");
  ASSERT_EQ(next.import_result, 0);
  // The indices begin at 0 again, in the order of registration.
  EXPECT_EQ(attr(next.seq, "idx"), "[0, 1]");
}

}  // namespace
