// Message module: the ring as published, overwrite and blocking modes, texts cut at the
// limit, the code word, hooks, the time prefix, formatting, the standard-error copy, and
// messages from interrupt context among background messages as a reader sees them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "init3626.h"
#include "int3626.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "msg_capture.hpp"
#include "msg_ring_reader.hpp"
#include "vtfmt.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "zpr_sim.h"

namespace {

using Reader = ktest::MessageRingReader<ktest::LocalMemory>;
// The ring lies in this process's own memory, so the readers in these tests and record() below
// look at the same bytes.
const ktest::LocalMemory local;

// Records start right behind the header and lie MSG_RECORD_SIZE bytes apart, hence the arithmetic
// on char pointers. The index is not checked and must stay below 64.
msg_record* record(uint32_t i) {
  return reinterpret_cast<msg_record*>(reinterpret_cast<char*>(msg_ring()) + sizeof(msg_ring_header) +
                                       i * MSG_RECORD_SIZE);
}
// Copies up to the first zero byte, so the record must hold a stored message: one untouched since
// boot is filled with 0xFF and has no terminator.
std::string text_of(uint32_t i) { return std::string(const_cast<const char*>(record(i)->text)); }

// Echo, hooks, mode and time prefix are settings of the whole process, so each test starts from
// the same known set, whatever the one before it left behind.
class Messages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override {
    msg_echo_set(0);
    msg_debug_hook_set(nullptr);
    msg_error_hook_set(nullptr);
    msg_mode_set(MSG_MODE_OVERWRITE);
    // Empties the records and restarts the counter, so the first message of a test gets counter 1
    // and lands in record 0. The fixed indices in the tests rely on this.
    msg_reset();
    msg_timestamp_mode_set(0);
    msg_timestamp_format_set(6, " ");
  }
  void TearDown() override {
    // A ring left in blocking mode would drop the messages of later suites in this process once it
    // is full.
    msg_mode_set(MSG_MODE_OVERWRITE);
    msg_echo_set(1);
  }
};

// Checks the state right after the boot, which messages of other tests would have changed, so it
// runs only in a process of its own, started by the test below.
TEST(MessageRing, DISABLED_Child) {
  ktest_boot();
  msg_ring_header* ring = msg_ring();
  ASSERT_NE(ring, nullptr);
  // The configuration word holds the ring's distance from VT3626_CFG_BASE, not an address.
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_MSG_RING_OFFSET), sim_ptr_to_board(ring) - VT3626_CFG_BASE);
  vcm_module_descriptor_struct* e = vcm_module_find(MSG_VCM_ID, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(const_cast<const char*>(e->name), "Message Module");
  // One byte each for major, minor, sub-version and type: 1, 4, 0 and 15.
  EXPECT_EQ(e->version_word, 0x0104000Fu);
  EXPECT_EQ(e->status, 1u);
  EXPECT_EQ(vcm_memory_ptr_get(e), ring);
  EXPECT_EQ(e->data_size, MSG_RING_SIZE);
  EXPECT_EQ(ring->mode, 1u);
  EXPECT_EQ(ring->record_count, 64u);
  EXPECT_EQ(ring->text_size, 404u);
  EXPECT_EQ(ring->message_counter, 0u);
  // ring + 1 is the first byte behind the header. The loop covers all 64 records word by word, and
  // ASSERT stops it at the first wrong word.
  const uint32_t* words = reinterpret_cast<const uint32_t*>(ring + 1);
  for (uint32_t i = 0; i < 64 * MSG_RECORD_SIZE / 4; ++i) ASSERT_EQ(words[i], 0xFFFFFFFFu) << i;
  // The ring's offset has been published by now, so another call must leave the ring where it is.
  msg_init();  // once
  EXPECT_EQ(msg_ring(), ring);
}

TEST(MessageRing, IsPublishedFilledAndRegistered) {
  ktest::ChildResult r = ktest::run_disabled_test("MessageRing.DISABLED_Child");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(Messages, OverwriteWrapsAndBlockingDropsButCounts) {
  // 65 messages for 64 records: number 65 goes to record (65 - 1) % 64 = 0 and replaces m1, while
  // record 1 still holds number 2.
  for (int i = 1; i <= 65; ++i) msg_printf(MSG_CLASS_INFO, 0, 5, i, "m%d", i);
  EXPECT_EQ(msg_ring()->message_counter, 65u);
  EXPECT_EQ(record(0)->counter_begin, 65u);
  EXPECT_EQ(record(0)->counter_end, 65u);
  EXPECT_EQ(text_of(0), "m65");
  EXPECT_EQ(record(1)->counter_begin, 2u);

  msg_reset();
  msg_mode_set(MSG_MODE_BLOCKING);
  // The first 64 messages fill the ring. Numbers 65 and 66 are dropped but still counted, so the
  // counter reads 66 while record 63 holds b64 and record 0 keeps b1.
  for (int i = 1; i <= 66; ++i) msg_printf(MSG_CLASS_INFO, 0, 5, i, "b%d", i);
  EXPECT_EQ(msg_ring()->message_counter, 66u);
  EXPECT_EQ(text_of(63), "b64");
  EXPECT_EQ(text_of(0), "b1");

  // Back to overwrite with the index at the end: the next message lands in record 0.
  msg_mode_set(MSG_MODE_OVERWRITE);
  // The dropped messages used up counters 65 and 66, so this one gets 67. From here on the record
  // no longer follows from the counter: (67 - 1) % 64 would be 2.
  msg_info_set(5, 0, "after");
  EXPECT_EQ(text_of(0), "after");
  EXPECT_EQ(record(0)->counter_begin, 67u);
}

TEST_F(Messages, ReaderFollowsTheNewestAcrossAReset) {
  Reader reader(local);
  ASSERT_TRUE(reader.attach());
  // Messages "old 0" to "old 69" leave the last 64 in the ring, so the oldest one still readable
  // is "old 6".
  for (int i = 0; i < 70; ++i) msg_printf(MSG_CLASS_INFO, 0, 5, i, "old %d", i);
  auto first = reader.poll();
  ASSERT_EQ(first.size(), 64u);  // six were overwritten before the first read
  EXPECT_EQ(reader.missed(), 6u);
  EXPECT_EQ(first.front().text, "old 6");
  msg_reset();
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(record(i)->counter_begin, 0xFFFFFFFFu);  // emptied
  msg_info_set(5, 1, "new one");
  msg_info_set(5, 2, "new two");
  // The counter restarted at 1, far below the 70 the reader has already seen. It has to notice the
  // restart, or it would take both new messages for old ones.
  auto second = reader.poll();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].text, "new one");
  EXPECT_EQ(second[1].text, "new two");
  EXPECT_EQ(second[1].counter, 2u);
}

TEST_F(Messages, TextsAreCutAtFourHundredCharacters) {
  struct Case {
    size_t length;
    size_t stored;
    bool tilde;
  };
  // The lengths lie on both sides of the limit: 400 characters still fit unchanged, and 401 is the
  // first length to be cut. The tilde takes the place of the 400th character, so 399 of the
  // original ones remain.
  for (Case c :
       {Case{0, 0, false}, Case{399, 399, false}, Case{400, 400, false}, Case{401, 400, true}, Case{2000, 400, true}}) {
    std::string text(c.length, 'q');
    msg_info_set(5, 0, text.c_str());
    // The counter already includes the message just stored, so the newest record is one behind it.
    // This holds only in overwrite mode with nothing dropped since the reset.
    uint32_t at = (msg_ring()->message_counter - 1) % 64;
    std::string got = text_of(at);
    ASSERT_EQ(got.size(), c.stored) << c.length;
    if (c.tilde) {
      EXPECT_EQ(got, std::string(399, 'q') + "~");
    } else {
      EXPECT_EQ(got, text);
    }
  }
}

TEST_F(Messages, CodeWordCarriesClassDialogAndModule) {
  struct Case {
    int message_class, dialog, module;
    uint32_t code;
  };
  // Read the code by its hex digits: in 0x11002C87 the second digit 1 is the class, the third
  // digit 0 the dialog, and 2C is module 44. An error with dialog 2 from module 5 gives 0x13200587
  // in the same way.
  const Case cases[] = {
      {MSG_CLASS_ERROR, 2, 5, 0x13200587u},
      {MSG_CLASS_ERROR, MSG_DIALOG_DEFAULT, 5, 0x13200587u},  // errors default to dialog 2
      {MSG_CLASS_INFO, MSG_DIALOG_DEFAULT, 44, 0x11002C87u},
      {MSG_CLASS_WARNING, 0, 29, 0x12001D87u},
      {MSG_CLASS_LOG, 2, 0, 0x10200087u},
  };
  for (const Case& c : cases) {
    msg_set(c.message_class, c.dialog, c.module, -8201, "x");
    uint32_t at = (msg_ring()->message_counter - 1) % 64;
    EXPECT_EQ(record(at)->code, c.code) << c.message_class << " " << c.dialog << " " << c.module;
    // The record keeps the number as an unsigned word, so the cast is needed to get the negative
    // value back.
    EXPECT_EQ(static_cast<int32_t>(record(at)->number), -8201);
  }
  // Only the dialog digit changes against the info case above: 0x11002C87 becomes 0x11202C87.
  msg_default_dialog_set(MSG_CLASS_INFO, 2);
  msg_info_set(44, 0, "x");
  EXPECT_EQ(record((msg_ring()->message_counter - 1) % 64)->code, 0x11202C87u);
  // SetUp does not restore the default dialogs, so the test has to do it.
  msg_default_dialog_set(MSG_CLASS_INFO, 0);

  ktest::MessageCapture capture;
  // A wrong class is only reported here and the call returns, whereas a wrong dialog in the same
  // function ends the application, as BadPreset shows.
  msg_default_dialog_set(7, 2);  // reported, nothing changed
  EXPECT_TRUE(
      capture.contains(MSG_CLASS_ERROR, 5, 17, "msg_default_dialog_set(): Invalid message class specification!"));
}

// The code words above show classes 0 to 3, so 4 is the first value beyond them.
TEST(MessageFatal, DISABLED_BadClass) {
  ktest_boot();
  msg_set(4, 0, 1, 2, "x");
}
// Dialog 1 lies between the accepted values 0 and 2, so a plain check against an upper limit would
// let it through.
TEST(MessageFatal, DISABLED_BadDialog) {
  ktest_boot();
  msg_set(1, 1, 1, 2, "x");
}
TEST(MessageFatal, DISABLED_BadPreset) {
  ktest_boot();
  msg_default_dialog_set(1, 0xFFFF);
}

// Each wrong call ends its process, so each one needs a child of its own.
TEST(MessageFatal, InvalidSpecificationsEndTheApplication) {
  struct Case {
    const char* test;
    const char* report;
  };
  for (Case c : {Case{"BadClass", "error (5, 19): Message Module: Invalid message class specification!"},
                 Case{"BadDialog", "error (5, 18): Message Module: Invalid dialog specification!"},
                 Case{"BadPreset", "error (5, 16): msg_default_dialog_set(): Invalid default dialog specification!"}}) {
    ktest::ChildResult r = ktest::run_disabled_test(std::string("MessageFatal.DISABLED_") + c.test);
    EXPECT_EQ(r.exit_code, 1) << c.test;
    // The exit code is not enough, since a child whose test merely failed also exits with 1. The
    // text shows that the expected check ended it.
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
  }
}

// Returning 0 tells the module not to store the message.
int keep_debug(int, int, int, int, const char*) { return 0; }
int errors_seen;
// Packs both arguments into one number so that a single comparison checks them: module 7 and
// number 33 give 7033.
int drop_errors(int module, int number) {
  errors_seen = module * 1000 + number;
  return 0;
}

TEST_F(Messages, HooksDecideWhatIsStored) {
  msg_debug_hook_set(keep_debug);
  msg_info_set(5, 0, "hidden");
  // A message refused by a hook is not even counted, unlike one dropped in blocking mode.
  EXPECT_EQ(msg_ring()->message_counter, 0u);
  msg_debug_hook_set(nullptr);

  // The setter returns the hook that is now installed.
  EXPECT_EQ(msg_error_hook_set(drop_errors), drop_errors);
  msg_error_set(7, 33, "dropped");
  EXPECT_EQ(errors_seen, 7033);
  EXPECT_EQ(msg_ring()->message_counter, 0u);
  // The error hook is still set, but it is asked about errors only, so the warning gets through.
  msg_warning_set(7, 34, "kept");
  EXPECT_EQ(msg_ring()->message_counter, 1u);
  EXPECT_EQ(text_of(0), "kept");
  msg_error_hook_set(nullptr);

  // Stored with the hook removed, this error sets the last number and module, which
  // msg_error_clear() puts back to 0 together.
  msg_error_set(7, 35, "stored");
  EXPECT_EQ(msg_last_error_number(), 35);
  EXPECT_EQ(msg_last_error_submodule(), 7);
  msg_error_clear();
  EXPECT_EQ(msg_last_error_number(), 0);
  EXPECT_EQ(msg_last_error_submodule(), 0);
}

TEST_F(Messages, TimePrefixShowsHoursMinutesAndSeconds) {
  ts_reset();
  // Counted from the reset just before, 3725.5 s are 1 hour, 2 minutes and 5.5 seconds.
  sim_clock_advance(3725500000000ull);  // 3725.5 s
  msg_timestamp_mode_set(1);
  // The returned length is that of "x7" alone, without the prefix.
  EXPECT_EQ(msg_info_printf(5, 0, "x%d", 7), 2);
  EXPECT_EQ(text_of(0), "01:02:05.500000 x7");
  // The separator is cut to three characters, as the texts below show, and the call still returns
  // 1.
  EXPECT_EQ(msg_timestamp_format_set(0, "::::"), 1);
  msg_info_set(5, 0, "plain");  // a finished text gets no prefix
  msg_info_printf(5, 0, "y");
  EXPECT_EQ(text_of(1), "plain");
  EXPECT_EQ(text_of(2), "01:02:06:::y");  // 5.5 s to no decimals
  // Twelve decimals are refused with 0 and six are used instead. The null separator leaves ":::"
  // in place.
  EXPECT_EQ(msg_timestamp_format_set(12, nullptr), 0);
  msg_info_printf(5, 0, "z");
  EXPECT_EQ(text_of(3), "01:02:05.500000:::z");
  // A result of 0 does not mean that nothing changed: the new separator is taken although the
  // decimals are refused.
  EXPECT_EQ(msg_timestamp_format_set(-1, "-"), 0);  // no negative decimals either
  msg_info_printf(5, 0, "w");
  EXPECT_EQ(text_of(4), "01:02:05.500000-w");
  EXPECT_EQ(msg_timestamp_mode_set(0), 1);

  ts_reset();
  sim_clock_advance(7000000000ull);
  msg_timestamp_mode_set(1);
  // With no decimals the point is left out too.
  msg_timestamp_format_set(0, " ");
  msg_info_printf(5, 0, "v");
  EXPECT_EQ(text_of(5), "00:00:07 v");
}

TEST_F(Messages, FormattedTextsAndTheirLengths) {
  // %5x pads beef to five places and %-4s pads ab to four, which makes 24 characters in all. The
  // result is the length of the text.
  EXPECT_EQ(msg_warning_printf(29, 4, "%s=%d (%.2f) %5x|%-4s|", "n", -12, 2.5, 0xbeefu, "ab"), 24);
  EXPECT_EQ(text_of(0), "n=-12 (2.50)  beef|ab  |");
  EXPECT_EQ(record(0)->number, 4u);
  // Longer than the formatting buffer: cut at its end, then to the record.
  EXPECT_EQ(msg_error_printf(5, 1, "%2000s", "end"), 1023);
  // The result 1023 is the length in the formatting buffer, not in the record. The 1997 blanks of
  // padding come first, so "end" is already lost there.
  EXPECT_EQ(text_of(1), std::string(399, ' ') + "~");
}

TEST_F(Messages, EveryStoredMessageIsCopiedToStandardError) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // If nothing was copied, the read below returns at once instead of hanging the test.
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  // Keeps the real standard error so that it can be put back. No check that could leave the test
  // may stand between here and the restoring dup2.
  int saved = dup(2);
  dup2(p[1], 2);
  msg_echo_set(1);
  msg_warning_set(5, 3, "hello");
  msg_debug_hook_set(keep_debug);
  msg_info_set(5, 4, "not stored, not copied");
  msg_debug_hook_set(nullptr);
  msg_echo_set(0);
  msg_info_set(5, 5, "quiet");
  dup2(saved, 2);
  close(saved);
  close(p[1]);
  char buf[512];
  // The whole content is compared, so neither the message refused by the hook nor the one sent
  // with the copy switched off may have left a trace.
  ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "warning (5, 3): hello\n");
}

// Background and interrupt handlers write at once; a reader thread sees whole records
// only, in counter order.
std::atomic<uint32_t> irq_messages;
// The count n serves as message number, as part of the text and, modulo 97, as the length of the
// filling. A reader can thus recompute the whole message from n: n = 100 ends in three letters i.
void reporting_handler() {
  uint32_t n = irq_messages.fetch_add(1);
  msg_printf(MSG_CLASS_WARNING, 0, 23, static_cast<int>(n), "irq %u %s", n, std::string(n % 97, 'i').c_str());
}

// Takes n from the text, rebuilds the message its sender must have written and compares it all. A
// background message has at most 300 filling letters, so it stays below the 400 character limit
// and is never cut.
bool well_formed(const ktest::RingMessage& m) {
  unsigned n = 0;
  char kind[4] = {};
  // The width 3 keeps the word and its terminator within the four bytes of kind.
  if (sscanf(m.text.c_str(), "%3s %u", kind, &n) != 2) return false;
  std::string prefix = std::string(kind) + " " + std::to_string(n) + " ";
  char fill = kind[0] == 'i' ? 'i' : 'b';
  unsigned len = kind[0] == 'i' ? n % 97 : n % 301;
  // Number and module come from other fields of the record than the text, so a record mixed from
  // two messages shows up here.
  if (m.number != static_cast<int>(n) || m.module != (kind[0] == 'i' ? 23 : 5)) return false;
  return m.text == prefix + std::string(len, fill);
}

TEST_F(Messages, InterruptMessagesAmongBackgroundMessagesArriveWhole) {
  vt3626_set_interrupt_vector(VT3626_INT_HOST, reporting_handler, 1);
  vt3626_enable_hardware_int(VT3626_INT_HOST);
  irq_messages = 0;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> read_count{0}, bad{0}, out_of_order{0};
  std::thread reader_thread([&] {
    Reader reader(local);
    while (!reader.attach()) std::this_thread::yield();
    // Counters start at 1 after the reset in SetUp, so 0 lies below the first one.
    uint32_t last = 0;
    while (!stop.load()) {
      for (const auto& m : reader.poll()) {
        if (!well_formed(m)) bad++;
        // Equal counters count as an error too, which catches a message delivered twice. Gaps are
        // allowed, since the writers may overtake the reader.
        if (m.counter <= last) out_of_order++;
        last = m.counter;
        read_count++;
      }
    }
  });
  std::thread device([&] {
    while (!stop.load()) {
      // The next interrupt is raised only after the flag of this one has cleared. The wait also
      // watches stop, or the thread could hang at the end and never be joined.
      sim_intc_raise(VT3626_INT_HOST);
      while (!stop.load() && vt3626_get_interrupt_flag(VT3626_INT_HOST)) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(30));
    }
  });
  // At least 20000 background messages, and on until enough interrupt messages have come
  // between them: their share in a fixed count depends on the machine's load.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (unsigned i = 0; i < 20000 || ((irq_messages.load() <= 100u || read_count.load() <= 1000u) &&
                                     std::chrono::steady_clock::now() < deadline);
       ++i)
    msg_printf(MSG_CLASS_INFO, 0, 5, static_cast<int>(i), "bgr %u %s", i, std::string(i % 301, 'b').c_str());
  // Both threads loop until they see this, so it must come before the joins.
  stop = true;
  device.join();
  reader_thread.join();
  vt3626_disable_hardware_int(VT3626_INT_HOST);
  // The device may have raised a last interrupt that was not taken; its flag must not carry over
  // into later tests.
  vt3626_reset_interrupt_flag(VT3626_INT_HOST);
  EXPECT_GT(irq_messages.load(), 100u);
  EXPECT_GT(read_count.load(), 1000u);
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(out_of_order.load(), 0u);
  // With all writers finished, no record may be left half written, which would show as two
  // different counters.
  for (uint32_t i = 0; i < 64; ++i) { EXPECT_EQ(record(i)->counter_begin, record(i)->counter_end); }
}

}  // namespace
