// The sequence-facing CAN classes of zprlib over the CAN message library, on the same
// model memory and stand-in block: what a construction stores in the slot's records or
// why it fails (and then gives the slot back), sending while a frame still waits,
// and receptions counted and waited for over model steps.
#include "canmm_fixture.hpp"

namespace {

using namespace canmm_test;

// Adds nothing to CanMm except a suite name of its own. Its tests still begin with zeroed records
// and end with the check that no slot is lent once the sequences are removed, so a test may leave
// messages registered.
class CanClasses : public CanMm {};

// Both sources begin with this, so ctl is on CanA, which has two slots. The MainGenerator that
// yields once is a placeholder: the second test defines the name again further down, and Python
// keeps the later definition.
const std::string kPrelude = std::string("from zprlib import can\nimport canmmbaselib as c\n") + kOutcome +
                             "ctl = can.Controller('CanA')\n"
                             "def MainGenerator():\n"
                             "    yield\n";

// The list is evaluated during import, from top to bottom, and the slot cases depend on what the
// earlier ones left. While a holds slot 0, only slot 1 is free for the constructions that fail.
// 'second' then gets index 1, 'third' finds both slots taken, and a.UnRegister frees slot 0 for
// 'slot again'. That message is a temporary, so its slot is free again when keep is constructed.
TEST_F(CanClasses, ConstructionRegistersWithItsSettingsOrGivesTheSlotBack) {
  const std::string src =
      kPrelude +
      "a = ctl.Message(0x123, DLC=3, Name='out')\n"
      "chb = can.Controller('CanB').Channel()\n"
      "b = can.Message(chb, 0x1ABCDE, can.ftEXT)\n"
      "sec = []\n"
      "kept = []\n"
      // The exception and its frames kept: the slot must come back all the same.
      "def held(f, *a):\n"
      "    try:\n"
      "        f(*a)\n"
      "    except ValueError as e:\n"
      "        kept.append(e)\n"
      "    return 'ok %d' % len(kept)\n"
      "cases = [\n"
      " ('types', 'ok %s' % all(isinstance(o, t) for o, t in ((ctl, c.controller), (a, c.message),\n"
      "      (a.TX, c.messagetx), (a.RX, c.messagerx), (chb, c.channel), (a.TX, can.MessageTX)))),\n"
      " ('one channel', 'ok %s' % (ctl.Channel() is a.TX.Channel is a.RX.Channel is ctl.Channel())),\n"
      " ('a', 'ok %r' % a),\n"
      " ('b', 'ok %r' % b),\n"
      " ('std 0x800', outcome(ctl.Message, 0x800)),\n"
      " ('dlc 9', outcome(ctl.Message, 0x10, can.ftSTD, 9)),\n"
      " ('format 2', outcome(ctl.Message, 0x10, 2)),\n"
      " ('held', held(ctl.Message, 0x800)),\n"
      " ('name 256', outcome(lambda: ctl.Message(0x10, Name='x' * 256))),\n"
      " ('second', outcome(lambda: sec.append(ctl.Channel().Message(0x7FF)) or sec[0]._Index)),\n"
      " ('third', outcome(ctl.Message, 0x11)),\n"
      " ('not a channel', outcome(can.Message, 5, 0x10)),\n"
      " ('unknown', outcome(can.Controller, 'Nowhere')),\n"
      " ('unregister', outcome(a.UnRegister)),\n"
      " ('after', 'ok %r' % a),\n"
      " ('send after', outcome(a.Send, 1)),\n"
      " ('slot again', outcome(lambda: ctl.Message(0x456)._Index)),\n"
      "]\n"
      "keep = ctl.Message(0x321, can.ftEXT, 0)\n";
  Sequence s = create("canmm_classes", src);
  // A refused call inside outcome ends up as text in cases, so a nonzero result here means that
  // something else in the source raised.
  ASSERT_EQ(s.import_result, 0) << attr(s.seq, "cases");
  const std::string unregistered =
      "canmmerror: Invalid message object. The message is not registered on the channel (ID)";
  // An expected text that ends in three dots is compared as a prefix: 'name 256' is matched up to
  // the first x of the name, and 'unknown' up to the word found.
  expect_cases(s.seq, {
                          {"types", "ok True"},
                          {"one channel", "ok True"},
                          {"a", "ok <zprlib.can.Message 'out' ID 0x123 std DLC 3 slot 0>"},
                          {"b", "ok <zprlib.can.Message '' ID 0x1ABCDE ext DLC 8 slot 0>"},
                          {"std 0x800",
                           "ValueError: ID value '2048' is invalid. The valid Identifier value of standard frame "
                           "format is 0..0x7FF"},
                          {"dlc 9", "ValueError: DLC value '9' is invalid. The valid DLC value is 0..8"},
                          {"format 2",
                           "ValueError: Format value '2' is invalid. The valid Identifier format value is ftSTD or "
                           "ftEXT"},
                          {"held", "ok 1"},
                          {"name 256", "TypeError: The length of the message name 'x..."},
                          {"second", "ok 1"},
                          {"third",
                           "canmmerror: No free message found.\nYou must define more messages in the canmm model "
                           "configuration.\nAlternatively, you can release messages that were used."},
                          {"not a channel", "TypeError: Expected a CANMM channel object."},
                          {"unknown",
                           "VariableManagerError: No information for variable 'Nowhere/RT/ZPRTXStartAddress' found..."},
                          {"unregister", "ok"},
                          {"after", "ok <zprlib.can.Message 'out', not registered>"},
                          {"send after", unregistered},
                          {"slot again", "ok 0"},
                      });
  // The failed constructions gave their slot back ("second" found slot 1 free), and the
  // last message took slot 0 once "a" and the message of "slot again" let it go.
  const uint8_t* t = tx_record(0);
  // Slot 0 now belongs to keep. Its length 0 was asked for and differs from the 8 that b got
  // without a DLC, and its format is extended although 0x321 would fit in 11 bits.
  EXPECT_EQ(t[38], 1);
  EXPECT_EQ(t[32], 0);
  EXPECT_EQ(t[33], 1);
  EXPECT_EQ(word(t, 40), 0x321u);
  // sec still holds its message, so slot 1 stays lent, with the highest standard identifier, one
  // below the refused 0x800.
  EXPECT_EQ(tx_record(1)[38], 1);
  EXPECT_EQ(word(tx_record(1), 40), 0x7FFu);
  const uint8_t* tb = canmm_b_tx;
  EXPECT_EQ(tb[38], 1);
  EXPECT_EQ(tb[33], 1);
  EXPECT_EQ(word(tb, 40), 0x1ABCDEu);
}

// Over model steps: a send while the previous frame waits is refused and leaves its data;
// receptions are counted once each; the waits end on their condition or their steps.
TEST_F(CanClasses, SendsReceivesAndWaitsOverModelSteps) {
  // Both messages use 0x123 in standard format because the loopback block delivers a frame to the
  // other lent slots with the same identifier and format, not to its sender. The refused second
  // Send must leave 0xA1B2 with length 2 for inp to read. The last two frames go out with no
  // Receive between them, so the final Receive returns 2 while the record holds only the later
  // data, 3.
  const std::string src = kPrelude +
                          "out = ctl.Message(0x123, DLC=2)\n"
                          "inp = ctl.Message(0x123)\n"
                          "log = []\n"
                          "def note(what):\n"
                          "    log.append('%s ready=%s pending=%d' % (what, out.IsReady, inp.Pending()))\n"
                          "def MainGenerator():\n"
                          "    log.append('send %s' % out.Send(0xA1B2))\n"
                          "    log.append('again %s' % out.Send(0x0102, 1))\n"
                          "    note('asked')\n"
                          "    got = yield from out.WaitReady()\n"
                          "    note('waited %s' % got)\n"
                          "    log.append('receive %d data=%x dlc=%d' % (inp.Receive(), inp.RX.Data, inp.DLC))\n"
                          "    log.append('receive %d' % inp.Receive())\n"
                          "    got = yield from inp.WaitReceive(3)\n"
                          "    note('timed out %s' % got)\n"
                          "    out.Send(0x0102, 1)\n"
                          "    yield out.WaitReady()\n"
                          "    out.Send(0x03)\n"
                          "    yield inp.WaitReceive()\n"
                          "    yield out.WaitReady()\n"
                          "    log.append('receive %d data=%x' % (inp.Receive(), inp.RX.Data))\n"
                          "    yield\n";
  Sequence s = create("canmm_classes_road", src);
  ASSERT_EQ(s.import_result, 0) << attr(s.seq, "log");
  ASSERT_EQ(run(s.seq), 0);
  model_time = 1.0;
  // The steps must outlast all the waits, including WaitReceive(3), which runs out without a
  // frame. A wait that did not end would leave the log short.
  for (int i = 0; i < 16; ++i) step();
  EXPECT_EQ(attr(s.seq, "log"),
            "['send True', 'again False', 'asked ready=False pending=0', 'waited True ready=True pending=1', "
            "'receive 1 data=a1b2 dlc=2', 'receive 0', 'timed out 0 ready=True pending=0', 'receive 2 data=3']");
}

}  // namespace
