// The VT6230 engine HIL board driver against its board model in a slot, on the stepped
// board clock: set-up with the revision step, the slave DSP's load and start, the
// semaphore-guarded exchange with the DSP stand-in, the speed check's cadence, and the
// scaling of the analog, bit and timing I/O. Fatal errors run with avoid-exit and are
// read from the exit value and the message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "conv3626.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "msg_capture.hpp"
#include "vt6230.h"
#include "vt6230_apu.h"
#include "vt6230_capture.h"
#include "vt6230_io.h"
#include "vtvcm.h"
#include "xpb.h"
#include "xpb_slots.h"
#include "zpr_sim.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6230.h"
#include "../../../sim/abi/zpr_vt6230_pins_abi.h"

namespace {

constexpr unsigned kSlot = 6;
// Slot times 16, so slot 6 gives 96, printed as 0x60 in the drivers' messages. The type is
// unsigned long to match the %lX in the message formats.
constexpr unsigned long kCode = kSlot * 16;

// Builds a slot identification with the board revision from bit 9 and the PAL revision from bit 1.
// Revision 5 with PAL 2 adds 0xA00 and 0x4 to the plain identification.
uint32_t id_with(unsigned rev, unsigned pal) { return VT6230_ID | rev << 9 | pal << 1; }

uint32_t base() { return xpb_fast_form_base(kSlot); }
// Gives a reference into the board model's own storage, so a test can plant a value or check one
// without going through a driver function. reg(), dsp() and sem() add their area's offset and
// inherit this.
uint32_t& word(uint32_t offset) { return *sim_vt6230_word(kSlot, offset); }
uint32_t& reg(uint32_t r) { return word(VT6230_REGS + r); }
// Takes a word index, whereas word() takes a byte offset, hence the factor 4. DSP word 20 lies 80
// bytes into the DSP memory.
uint32_t& dsp(uint32_t w) { return word(VT6230_DSP_MEMORY + 4 * w); }
uint32_t& sem(unsigned k) { return word(VT6230_DSP_SEMAPHORE(k)); }

// Returns the whole pending mask of the slot's interrupt unit; bit 0 is slave request 0, which the
// position interrupts of the angle unit raise.
uint32_t icu_pending(unsigned slot) {
  struct sim_xpb_icu_view v {};
  sim_xpb_icu_view(slot, &v);
  return v.pending;
}

// Fills a message format with the function name and the slot code. The format must take a string
// first and an unsigned long second, in that order; text beyond 199 characters is cut.
std::string text(const char* fmt, const char* name) {
  char buf[200];
  std::snprintf(buf, sizeof buf, fmt, name, kCode);
  return buf;
}

// Gives each test an emptied rack and its own message recorder. Tests that go through several
// boards call TearDown and SetUp by hand between them, which renews the slot but not msgs, so
// those loops clear the messages themselves where old ones could match.
class Vt6230 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override { xpb_test_empty_slots(); }
  void TearDown() override {
    // Slot and model are cleared separately: the first call takes the identification away, the
    // second removes the register model behind it.
    sim_xpb_slot_set(kSlot, SIM_XPB_EMPTY_ID, -1);
    sim_xpb_model_set(kSlot, nullptr, nullptr, nullptr);
  }
  // A board of the given revisions, initialised.
  void plug(unsigned rev = 5, unsigned pal = 2, bool init = true) {
    // The order matters: identification and model must be in place before the base table is built
    // from the slots, and the table before the driver is initialised. With init false the sequence
    // stops there, leaving a plugged board that the driver does not know yet.
    sim_xpb_slot_set(kSlot, id_with(rev, pal), VT6230_TYPE);
    ASSERT_EQ(sim_vt6230_set(kSlot), 0);
    xpb_build_basetbl();
    if (init) {
      vt6230_init(base());
      ASSERT_EQ(xpb_exit_val, 0);
      // Shifting binds tighter than the and, so this tests bit 6, the slot's initialised flag. The
      // ASSERT macros here leave only plug(), not the test that called it.
      ASSERT_TRUE(xpb_peripheral_init >> kSlot & 1u);
    }
  }
  ktest::MessageCapture msgs;
};

TEST_F(Vt6230, InitialisationSetsTheBoardUp) {
  plug();
  // Several modules may carry this identification, so the search goes on from the last hit until
  // the entry's user word is this board's base address. A null result ends the loop and is caught
  // by the assertion after it.
  const vcm_module_descriptor_struct* e = vcm_module_find(VT6230_VCM_ID, nullptr);
  while (e && e->user_word != base()) e = vcm_module_find(VT6230_VCM_ID, e);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(const_cast<const char*>(e->name), "VT6230 Engine HIL Board");
  EXPECT_EQ(vcm_module_status_get(e), 1u);
  EXPECT_EQ(reg(VT6230_REVISION), 0xA5000000u);
  for (unsigned k = 1; k <= 8; ++k) EXPECT_EQ(sem(k), VT6230_SEM_RELEASED) << k;
  for (uint32_t w = 0; w < 8; ++w) EXPECT_EQ(word(VT6230_CAN_SET + 4 * w), 0x10000u);
  // Defaults: board mode 1, wave form mode 1, DSP held in reset; DAC 0; 1 MOhm; 2.5 V.
  EXPECT_EQ(reg(VT6230_MODE), VT6230_MODE_BOARD | VT6230_MODE_DIGWFORM);
  for (uint32_t c = 1; c <= 12; ++c) EXPECT_EQ(reg(VT6230_DAC(c)), 0u);
  // The register's upper half holds 1 000 000 divided by the resistance, so 1 MOhm is stored as 1.
  for (uint32_t c = 1; c <= 6; ++c) EXPECT_EQ(reg(VT6230_RESISTANCE(c)), 1u << 16);
  EXPECT_EQ(reg(VT6230_THRESHOLD), 1023u << 20);
  vt6230_state* s = vt6230_pp[kSlot];
  ASSERT_NE(s, nullptr);
  // The call counter starts at its limit so that the very first speed check reads the DSP counters
  // instead of waiting for a thousand calls.
  EXPECT_EQ(s->speed_calls, 1000);
  // Clocks are 1.0 until a timing mode is set for the channel; after that they hold the prescaled
  // 20 MHz.
  EXPECT_EQ(s->out_clock[5], 1.0);
  EXPECT_EQ(s->in_clock[7], 1.0);

  // A second initialisation leaves board memory and state alone.
  word(VT6230_CRANK_TABLE(3)) = 0x1234;
  // Values are planted in the wave table, DSP memory, mode register and call counter. If the
  // second initialisation cleared or reloaded one of these areas, its marker would be gone.
  dsp(5) = 77;
  reg(VT6230_MODE) |= VT6230_MODE_DSP_RUN;
  s->speed_calls = 5;
  vt6230_init(base());
  EXPECT_EQ(word(VT6230_CRANK_TABLE(3)), 0x1234u);
  EXPECT_EQ(dsp(5), 77u);
  EXPECT_TRUE(reg(VT6230_MODE) & VT6230_MODE_DSP_RUN);
  EXPECT_EQ(s->speed_calls, 5);
  // The same address shows that the state record was kept and not allocated a second time.
  EXPECT_EQ(vt6230_pp[kSlot], s);
}

TEST_F(Vt6230, ExtendedModeFollowsBoardAndPalRevision) {
  struct Case {
    unsigned rev, pal;
    bool extended;
  };
  // Either revision alone is enough: board 4 with PAL 0 is extended, and so is board 2 with PAL 9.
  // The pair 3/3 against 3/2 marks the PAL limit at 3 for an older board.
  const Case cases[] = {{3, 3, true}, {3, 2, false}, {4, 0, true}, {2, 9, true}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rev) + "/" + std::to_string(c.pal));
    // Assigning the whole word also drops the initialised flag left by the previous round, so the
    // next initialisation does its full work, and it asks for the info messages checked below.
    xpb_peripheral_init = XPB_INIT_VERBOSE;
    msgs.clear();
    plug(c.rev, c.pal);
    EXPECT_EQ(vt6230_pp[kSlot]->extended, c.extended);
    EXPECT_EQ((reg(VT6230_EXTENDED) & VT6230_EXTENDED_ON) != 0, c.extended);
    char want[160];
    std::snprintf(want, sizeof want,
                  c.extended ? "vt6230_init(0x%02lX): Board supports extended mode! (Board-Rev.: %u PAL-Rev.: %u)"
                             : "vt6230_init(0x%02lX): Board does not support extended mode! Board-Vs.: %u PAL-Vs.: %u",
                  kCode, c.rev, c.pal);
    EXPECT_TRUE(msgs.contains(MSG_CLASS_INFO, 5, 0, want)) << want;
    EXPECT_TRUE(msgs.contains(MSG_CLASS_INFO, 5, 0, text("%s(0x%02lX): Board initialized.", "vt6230_init")));
    // Timing modes other than 0 need the extended board.
    xpb_exit_val = 0;
    vt6230_timing_out_mode_set(base(), 2, 1, 1);
    vt6230_timing_in_mode_set(base(), 3, 1, 2);
    // Both calls ask for a mode other than 0. On an extended board neither may raise the exit
    // value; on the others each reports error 106, checked by name in the loop that follows.
    EXPECT_EQ(xpb_exit_val, c.extended ? 0 : 1);
    for (const char* f : {"vt6230_timing_out_mode_set", "vt6230_timing_in_mode_set"})
      EXPECT_EQ(msgs.contains(MSG_CLASS_ERROR, 5, 106, text("%s(0x%02lX): VT6230 board rev. 4 or higher required!", f)),
                !c.extended)
          << f;
    // A fresh slot per round, since the revision is read from the identification when the board is
    // initialised.
    TearDown();
    SetUp();
  }
}

TEST_F(Vt6230, UninitialisedSlotIsReported) {
  plug(5, 2, false);
  using Setter = void (*)(uint32_t, uint32_t);
  // The four setters share one signature, so a table of names and pointers covers them; the name
  // is needed because the message starts with it.
  const std::pair<const char*, Setter> setters[] = {
      {"vt6230_mode_set", vt6230_mode_set},
      {"vt6230_digout_mode_set", vt6230_digout_mode_set},
      {"vt6230_digwform_mode_set", vt6230_digwform_mode_set},
      {"vt6230_apu_transformer_mode_set", vt6230_apu_transformer_mode_set}};
  for (const auto& [name, set] : setters) {
    SCOPED_TRACE(name);
    msgs.clear();
    // Cleared per setter, as the exit value stays at 1 once an error has set it and would hide a
    // setter that reports nothing.
    xpb_exit_val = 0;
    set(base(), 1);
    EXPECT_EQ(xpb_exit_val, 1);
    EXPECT_TRUE(msgs.contains(MSG_CLASS_ERROR, 5, -50, text("%s(0x%02lX): Board not initialized!", name)));
  }
  EXPECT_EQ(reg(VT6230_MODE), 0u);
  // A valid empty image: its single word is the byte count 0. The load must therefore be refused
  // for the missing initialisation and not for its contents.
  const uint32_t image[] = {0};
  xpb_exit_val = 0;
  vt6230_slave_dsp_appl_load(base(), image);
  EXPECT_EQ(xpb_exit_val, 1);
  EXPECT_EQ(reg(VT6230_MODE), 0u) << "the DSP stays as it was";
}

TEST_F(Vt6230, ModeSettersChangeOneBitEach) {
  plug();
  using Setter = void (*)(uint32_t, uint32_t);
  // Two of these bits are already set by initialisation, the other two are clear, so the table
  // covers setting and clearing from both starting states.
  const std::pair<Setter, uint32_t> rows[] = {{vt6230_mode_set, VT6230_MODE_BOARD},
                                              {vt6230_digout_mode_set, VT6230_MODE_DIGOUT},
                                              {vt6230_digwform_mode_set, VT6230_MODE_DIGWFORM},
                                              {vt6230_apu_transformer_mode_set, VT6230_MODE_TRANSFORMER}};
  for (const auto& [set, bit] : rows) {
    // Taken anew for each row as the reference for both checks. The last call of the round
    // restores the bit, so one row's changes do not reach the next.
    const uint32_t before = reg(VT6230_MODE);
    set(base(), 3);  // only bit 0 counts
    EXPECT_EQ(reg(VT6230_MODE), before | bit);
    set(base(), 2);
    // The value 2 has bit 0 clear, so it must switch the bit off although the argument is not
    // zero.
    EXPECT_EQ(reg(VT6230_MODE), before & ~bit);
    set(base(), before & bit ? 1 : 0);
  }
}

// ---- slave DSP ------------------------------------------------------------------------------

std::vector<uint32_t> image_of(const std::vector<uint32_t>& words) {
  // An image starts with its length in bytes, not words: three data words give 12 followed by the
  // three words. An empty list gives a single 0.
  std::vector<uint32_t> img{static_cast<uint32_t>(4 * words.size())};
  img.insert(img.end(), words.begin(), words.end());
  return img;
}

// Goes through the three outcomes of a load: the DSP answers (0), a word reads back wrong or the
// image is too long (103), or the DSP stays silent (104). Each case gets a new board, so memory
// left by one load cannot satisfy the checks of the next.
TEST_F(Vt6230, DspLoadCopiesVerifiesAndWaitsForTheApplication) {
  struct Case {
    const char* name;
    size_t words;
    int32_t bad_word;  // -1 none
    int32_t start;     // reads before the DSP answers, -1 never
    int code;          // 0, 103 or 104
    long offset;       // of a 103
  };
  const Case cases[] = {
      {"empty image", 0, -1, 3, 0, 0},
      {"small image", 40, -1, 0, 0, 0},
      {"largest image", VT6230_DSP_IMAGE_WORDS, -1, 5, 0, 0},
      {"mismatch at word 17", 40, 17, 3, 103, 17},
      {"mismatch at word 0", 40, 0, 3, 103, 0},
      {"oversize image", VT6230_DSP_IMAGE_WORDS + 1, -1, 3, 103, 16382},
      {"silent DSP", 8, -1, -1, 104, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plug();
    xpb_peripheral_init = xpb_peripheral_init | XPB_INIT_VERBOSE;
    // The model falsifies this one word when it is read back, which is what the driver's
    // verification has to find; -1 leaves the memory intact.
    sim_vt6230_dsp_bad_word(kSlot, c.bad_word);
    sim_vt6230_dsp_start_after(kSlot, c.start);
    std::vector<uint32_t> words(c.words);
    // Every word has its own value, so a copy shifted by one word or written twice to one place
    // fails the comparison.
    for (size_t i = 0; i < words.size(); ++i) words[i] = 0xC0DE0000u + static_cast<uint32_t>(i);
    const std::vector<uint32_t> img = image_of(words);
    sem(3) = 0x5555;  // must come back released
    // A marker in the word through which the DSP answers. Afterwards it tells the outcomes apart:
    // 0 when the application has started, the driver's start marker when the DSP is silent, and
    // still 0xEEEE when an oversize image is turned away.
    dsp(VT6230_DSP_ERROR) = 0xEEEE;
    msgs.clear();
    // The model's read counter is compared by difference, so reads made by initialisation do not
    // count.
    const uint64_t polls = sim_vt6230_sem_reads(kSlot, 8);
    vt6230_slave_dsp_appl_load(base(), img.data());
    // The driver keeps the caller's address and not a copy, and this holds for failed loads as
    // well. The image must therefore outlive any later use of that pointer.
    EXPECT_EQ(vt6230_appl_ptr, img.data());
    EXPECT_EQ(xpb_exit_val, c.code ? 1 : 0);
    if (c.code == 0) {
      EXPECT_TRUE(reg(VT6230_MODE) & VT6230_MODE_DSP_RUN);
      EXPECT_EQ(dsp(VT6230_DSP_ERROR), 0u) << "the application replaced the marker";
      // An ASSERT stops at the first wrong word; with the largest image a plain EXPECT could print
      // thousands of failures.
      for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(dsp(static_cast<uint32_t>(i)), words[i]) << i;
      // One poll per read of the error word the DSP needed before answering.
      EXPECT_EQ(sim_vt6230_sem_reads(kSlot, 8) - polls, static_cast<uint64_t>(c.start + 1));
      EXPECT_TRUE(msgs.contains(MSG_CLASS_INFO, 5, 0,
                                text("%s(0x%02lX): application loaded successfully.", "vt6230_slave_dsp_appl_load")));
    } else if (c.code == 103) {
      char want[120];
      std::snprintf(want, sizeof want, "vt6230_slave_dsp_appl_load(0x%02lX): Load error at offset #%ld!", kCode,
                    c.offset);
      EXPECT_TRUE(msgs.contains(MSG_CLASS_ERROR, 5, 103, want)) << want;
      // After a mismatch the DSP must stay in reset, as it would otherwise run a damaged program.
      EXPECT_FALSE(reg(VT6230_MODE) & VT6230_MODE_DSP_RUN);
      if (c.words > VT6230_DSP_IMAGE_WORDS) {
        // Refused before copying: no DSP word, nor the error word beyond, was written.
        EXPECT_EQ(dsp(0), 0u);
        // First and last word of the image area, both still 0 from the new board, show that not
        // even the part that would have fitted was copied.
        EXPECT_EQ(dsp(VT6230_DSP_IMAGE_WORDS - 1), 0u);
        EXPECT_EQ(dsp(VT6230_DSP_ERROR), 0xEEEEu);
      }
    } else {
      EXPECT_TRUE(msgs.contains(MSG_CLASS_ERROR, 5, 104,
                                text("%s(0x%02lX): slave-DSP is not responding!", "vt6230_slave_dsp_appl_load")));
      // The wait is limited by a number of polls, not by the clock, so the count is exact on the
      // stepped clock too.
      EXPECT_EQ(sim_vt6230_sem_reads(kSlot, 8) - polls, 666667u);
      EXPECT_EQ(dsp(VT6230_DSP_ERROR), VT6230_DSP_START_MARKER);
    }
    // Whatever the outcome, all eight semaphores end released, including number 3, which was given
    // a foreign value before the load.
    for (unsigned k = 1; k <= 8; ++k) EXPECT_EQ(sem(k), VT6230_SEM_RELEASED) << k;
    TearDown();
    SetUp();
  }
}

TEST_F(Vt6230, HeldSemaphoreStopsExchanges) {
  plug();
  // One attempt: a held semaphore gives 1, writes nothing and is released again.
  sim_vt6230_sem_hold(kSlot, 2, -1);
  // A known value in the target word: a write that ignored the semaphore would replace 0x11 by
  // 0x22 or by the block's first word.
  dsp(20) = 0x11;
  uint32_t v = 0;
  EXPECT_EQ(vt6230_slave_dsp_write(base(), 2, 20, 0x22), 1);
  EXPECT_EQ(vt6230_slave_dsp_read(base(), 2, 20, &v), 1);
  // The caller's variable is left untouched when the read fails, so a caller must look at the
  // result before using the value.
  EXPECT_EQ(v, 0u);
  const uint32_t block[3] = {1, 2, 3};
  EXPECT_EQ(vt6230_slave_dsp_block_write(base(), 2, 20, 3, block), 1);
  EXPECT_EQ(dsp(20), 0x11u);
  EXPECT_EQ(sem(2), VT6230_SEM_RELEASED);
  // Another semaphore is free.
  EXPECT_EQ(vt6230_slave_dsp_block_write(base(), 3, 20, 3, block), 0);
  // Reads through semaphore 5 what was written through semaphore 3. The semaphores guard an
  // exchange by agreement and do not divide the memory between them.
  uint32_t back[3] = {};
  EXPECT_EQ(vt6230_slave_dsp_block_read(base(), 5, 20, 3, back), 0);
  EXPECT_EQ(back[2], 3u);
  EXPECT_EQ(sem(3), VT6230_SEM_RELEASED);
  // Words outside the DSP memory and semaphores outside 1-8 are refused.
  EXPECT_EQ(vt6230_slave_dsp_write(base(), 3, VT6230_DSP_WORDS, 9), 1);
  // The block starts inside the memory but its third word would be the first one beyond it, so the
  // range check must use the end of the block and not just its start.
  EXPECT_EQ(vt6230_slave_dsp_block_write(base(), 3, VT6230_DSP_WORDS - 2, 3, block), 1);
  EXPECT_EQ(vt6230_slave_dsp_write(base(), 9, 20, 9), 1);
  EXPECT_EQ(sem(1), VT6230_SEM_RELEASED) << "nothing written past the DSP memory";

  // The global semaphore held: run-time calls give 1; the initialiser waits 10 000 reads.
  sim_vt6230_sem_hold(kSlot, 8, -1);
  EXPECT_EQ(vt6230_slave_dsp_signal_enable(base(), 0xFF), 1);
  EXPECT_EQ(vt6230_slave_dsp_channel_enable(base(), 1, 1), 1);
  EXPECT_EQ(vt6230_slave_dsp_knock_noise(base(), 1, 0.5), 1);
  EXPECT_EQ(vt6230_slave_dsp_error(base(), &v), 1);
  // Word 0 holds the enable mask that the signal and channel functions write, so a 0 here shows
  // that neither of them went ahead without the semaphore.
  EXPECT_EQ(dsp(0), 0u);
  const uint64_t before = sim_vt6230_sem_reads(kSlot, 8);
  // Start and width are not const because the knock initialiser limits them in place; p serves for
  // the parameters whose values do not matter here.
  double p[1] = {1}, start[1] = {10}, width[1] = {20};
  vt6230_slave_dsp_knock_init(base(), 1, p, p, p, start, width, nullptr);
  EXPECT_EQ(xpb_exit_val, 1);
  // The initialiser gives up after exactly this many reads. It may wait because it runs at set-up,
  // while the run-time functions above return 1 after a single attempt.
  EXPECT_EQ(sim_vt6230_sem_reads(kSlot, 8) - before, 10000u);
  EXPECT_TRUE(msgs.contains(MSG_CLASS_ERROR, 5, 104,
                            text("%s(0x%02lX): slave-DSP is not responding!", "vt6230_slave_dsp_knock_init")));
  EXPECT_EQ(sem(8), VT6230_SEM_RELEASED);
  xpb_exit_val = 0;
  vt6230_slave_dsp_wheel_init(base(), p, p, p, p);
  EXPECT_EQ(xpb_exit_val, 1);
  EXPECT_TRUE(msgs.contains(MSG_CLASS_ERROR, 5, 104,
                            text("%s(0x%02lX): slave-DSP is not responding!", "vt6230_slave_dsp_wheel_init")));
  // Held only for a while: the initialiser gets it within its reads.
  xpb_exit_val = 0;
  // Held for 500 reads, well below the limit of 10 000, so the same call now succeeds, also with a
  // null pointer for the optional words.
  sim_vt6230_sem_hold(kSlot, 8, 500);
  vt6230_slave_dsp_knock_init(base(), 1, p, p, p, start, width, nullptr);
  EXPECT_EQ(xpb_exit_val, 0);
  // Word 1 receives the number of knock channels, which confirms that the parameters were written
  // this time.
  EXPECT_EQ(dsp(1), 1u);
}

TEST_F(Vt6230, KnockAndWheelParametersAsTiFloats) {
  plug();
  const double p1[2] = {1.5, -2.0}, p2[2] = {0.25, 3.0}, p3[2] = {100.0, 0.0};
  // Out-of-range values on purpose: a start of 800 is limited to 719.99 and a width of -5 to 0,
  // while 400 becomes 359. The limited values are written back into these arrays, so the
  // comparisons further down use what the DSP received.
  double start[2] = {800.0, 30.0}, width[2] = {-5.0, 400.0};
  const uint32_t words[6] = {11, 12, 13, 21, 22, 23};
  // Enable bits left from earlier use; the initialiser must clear them so that no channel runs
  // with half-written parameters.
  dsp(0) = 0xFF;
  vt6230_slave_dsp_knock_init(base(), 2, p1, p2, p3, start, width, words);
  EXPECT_EQ(xpb_exit_val, 0);
  EXPECT_EQ(start[0], 719.99);
  EXPECT_EQ(width[0], 0.0);
  EXPECT_EQ(start[1], 30.0);
  EXPECT_EQ(width[1], 359.0);
  EXPECT_EQ(dsp(0), 0u);
  EXPECT_EQ(dsp(1), 2u);
  for (uint32_t k = 0; k < 2; ++k) {
    // A channel occupies eight words from word 6: five floats, then three plain words. Channel 1
    // has words 6 to 13 and channel 2 words 14 to 21.
    const uint32_t w = 6 + 8 * k;
    EXPECT_EQ(dsp(w), vt3626_conv32_ieee_to_ti(static_cast<float>(p1[k])));
    EXPECT_EQ(dsp(w + 1), vt3626_conv32_ieee_to_ti(static_cast<float>(p2[k])));
    EXPECT_EQ(dsp(w + 2), vt3626_conv32_ieee_to_ti(static_cast<float>(p3[k])));
    EXPECT_EQ(dsp(w + 3), vt3626_conv32_ieee_to_ti(static_cast<float>(start[k])));
    EXPECT_EQ(dsp(w + 4), vt3626_conv32_ieee_to_ti(static_cast<float>(width[k])));
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(dsp(w + 5 + i), words[3 * k + i]);
  }
  // The third parameter of channel 2 is 0.0. Zero has a bit pattern of its own in the TI format,
  // so it is checked against the constant and not just against the conversion.
  EXPECT_EQ(dsp(6 + 8 + 2), VT3626_TI_ZERO) << "zero";
  // The single-channel update applies the same limits: -3 becomes 0 and 1000 becomes 359. Its
  // channel number counts from 1, so 2 addresses the block at word 14.
  EXPECT_EQ(vt6230_slave_dsp_knock_update(base(), 2, 1, 1, 1, -3.0, 1000.0, words), 0);
  EXPECT_EQ(dsp(6 + 8 + 3), VT3626_TI_ZERO);
  EXPECT_EQ(dsp(6 + 8 + 4), vt3626_conv32_ieee_to_ti(359.0f));
  // The noise value of channel n goes to word n + 1, here channel 3 to word 4.
  EXPECT_EQ(vt6230_slave_dsp_knock_noise(base(), 3, 0.5), 0);
  EXPECT_EQ(dsp(4), vt3626_conv32_ieee_to_ti(0.5f));

  // Rows for the third word's arithmetic: 60 x 0.3 / (2 pi) is about 2.865, the negative pulse
  // count must be limited to 0, and the last one is 0 by itself.
  const double a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8}, pulses[4] = {60, 48, -10, 0}, factor[4] = {0.3, 2, 1, 1};
  vt6230_slave_dsp_wheel_init(base(), a, b, pulses, factor);
  for (uint32_t k = 0; k < 4; ++k) {
    // Four wheels take three words each from word 1, so wheel 4 starts at word 10. These words
    // overlap the ones used for knock parameters, as the meaning of the memory depends on the
    // loaded application.
    const uint32_t w = 1 + 3 * k;
    EXPECT_EQ(dsp(w), vt3626_conv32_ieee_to_ti(static_cast<float>(a[k])));
    EXPECT_EQ(dsp(w + 1), vt3626_conv32_ieee_to_ti(static_cast<float>(b[k])));
    // The constant is 1 / (2 pi), which turns pulses per revolution into pulses per radian. It is
    // computed in double and narrowed to float just before the conversion; a different order could
    // change the last bit.
    const double third = std::max(0.0, pulses[k] * factor[k] * 0.1591549430919);
    EXPECT_EQ(dsp(w + 2), vt3626_conv32_ieee_to_ti(static_cast<float>(third))) << k;
  }
  EXPECT_EQ(vt6230_slave_dsp_wheel_update(base(), 4, 9, 9, 10, 1), 0);
  EXPECT_EQ(dsp(10), vt3626_conv32_ieee_to_ti(9.0f));
  EXPECT_EQ(vt6230_slave_dsp_wheel_update(base(), 5, 9, 9, 10, 1), 1);
}

TEST_F(Vt6230, SignalAndChannelEnable) {
  plug();
  EXPECT_EQ(vt6230_slave_dsp_signal_enable(base(), 0xF0), 0);
  EXPECT_EQ(dsp(0), 0xF0u);
  // The rows build on each other, since the mask stays in word 0. From 0xF0, channel 1 on gives
  // 0xF1, channel 5 off clears bit 4 and gives 0xE1, and channel 2 with 3 gives 0xE3. Channel 8
  // was on already, and channel 32 adds the top bit.
  struct Case {
    int channel;
    uint32_t on, want;
  };
  // Only bit 0 of `on` counts: 2 clears the channel and leaves its neighbour alone.
  const Case cases[] = {{1, 1, 0xF1}, {5, 0, 0xE1},           {2, 2, 0xE1},
                        {2, 3, 0xE3}, {8, 0xFF, 0xE3 | 0x80}, {32, 1, 0x800000E3u | 0x80}};
  for (const Case& c : cases) {
    EXPECT_EQ(vt6230_slave_dsp_channel_enable(base(), c.channel, c.on), 0);
    EXPECT_EQ(dsp(0), c.want) << c.channel << " " << c.on;
  }
  // Channels run from 1 to 32. Without the check, 33 and 0 would ask for shifts by 32 and -1,
  // which C leaves undefined.
  EXPECT_EQ(vt6230_slave_dsp_channel_enable(base(), 33, 1), 1);
  EXPECT_EQ(vt6230_slave_dsp_channel_enable(base(), 0, 1), 1);
  uint32_t irq = 0x1234;
  vt6230_slave_dsp_interrupt_set(base(), &irq);
  EXPECT_EQ(dsp(VT6230_DSP_INTERRUPT), 0x1234u);
  uint32_t err = 0;
  dsp(VT6230_DSP_ERROR) = 0x77;
  EXPECT_EQ(vt6230_slave_dsp_error(base(), &err), 0);
  EXPECT_EQ(err, 0x77u);
}

TEST_F(Vt6230, SpeedCheckReadsEveryThousandthCall) {
  plug();
  // Negative values cannot come from a successful reading here, so they reveal an output that was
  // not written.
  double out[3] = {-1, -1, -1};
  // The arguments follow the order of the outputs, not of the memory: output 0 comes from counter
  // 2, output 1 from counter 3 and output 2 from counter 1.
  auto counters = [](uint32_t a, uint32_t b, uint32_t c) {
    dsp(VT6230_DSP_SPEED2) = a;
    dsp(VT6230_DSP_SPEED3) = b;
    dsp(VT6230_DSP_SPEED1) = c;
  };
  // The first call reads (c - 3) x 0.05 us into the outputs and clears the counters.
  counters(103, 23, 2003);
  vt6230_slave_dsp_speedchk(base(), out);
  EXPECT_DOUBLE_EQ(out[0], 5.0);
  EXPECT_DOUBLE_EQ(out[1], 1.0);
  EXPECT_DOUBLE_EQ(out[2], 100.0);
  EXPECT_EQ(dsp(VT6230_DSP_SPEED1) | dsp(VT6230_DSP_SPEED2) | dsp(VT6230_DSP_SPEED3), 0u);
  // The next 999 calls read nothing.
  counters(43, 43, 43);
  // The counters now hold 43, which would read as 2.0, so outputs still at their old values prove
  // that these calls did not reach the DSP memory.
  for (int i = 0; i < 999; ++i) vt6230_slave_dsp_speedchk(base(), out);
  EXPECT_DOUBLE_EQ(out[0], 5.0);
  EXPECT_EQ(dsp(VT6230_DSP_SPEED1), 43u);
  // The 1000th finds the semaphore held: nothing read; the following call tries again.
  sim_vt6230_sem_hold(kSlot, 8, 1);
  // A failed attempt must not start a new wait of a thousand calls, otherwise one busy moment
  // would cost a whole interval.
  vt6230_slave_dsp_speedchk(base(), out);
  EXPECT_DOUBLE_EQ(out[0], 5.0);
  EXPECT_EQ(dsp(VT6230_DSP_SPEED1), 43u);
  // One counter at 0: the first two outputs stay; the third is read.
  counters(0, 43, 43);
  // Counters 2 and 3 are judged together: with counter 2 at 0, output 1 stays at 1.0 although
  // counter 3 holds a usable 43. Counter 1 stands alone and gives (43 - 3) x 0.05 = 2.0.
  vt6230_slave_dsp_speedchk(base(), out);
  EXPECT_DOUBLE_EQ(out[0], 5.0);
  EXPECT_DOUBLE_EQ(out[1], 1.0);
  EXPECT_DOUBLE_EQ(out[2], 2.0);
}

// The stand-in's counters run on the board clock while the DSP runs: each counts its share
// of the time since the last check at 20 MHz, so a check reports that time's busy share.
TEST_F(Vt6230, SpeedCountersCountBoardTime) {
  plug();
  // The mode is changed through the driver's register write, not through reg(), so that the model
  // sees the access and starts counting.
  vt6230_reg_write(base(), VT6230_MODE, reg(VT6230_MODE) | 1u << 28);  // the DSP runs
  double out[3] = {-1, -1, -1};
  vt6230_slave_dsp_speedchk(base(), out);     // clears what initialisation left
  const double shares[3] = {0.5, 0.25, 1.0};  // counters 1-3: words 0x3FFB-0x3FFD
  for (unsigned k = 1; k <= 3; ++k) sim_vt6230_dsp_busy(kSlot, k, shares[k - 1]);
  // Uses up the 999 calls between two readings while the board clock stands still. The next call
  // reads, and the time it sees is just the millisecond added in between.
  for (int i = 0; i < 999; ++i) vt6230_slave_dsp_speedchk(base(), out);
  // One millisecond is 20 000 counts at 20 MHz. A share of 0.25 gives 5000 counts and (5000 - 3) x
  // 0.05 = 249.85 us, the expected output 0.
  sim_clock_advance(sim_tsc_hz() / 1000);  // 1 ms
  vt6230_slave_dsp_speedchk(base(), out);
  // (c - 3) x 0.05 us; outputs 0-2 come from words 0x3FFC, 0x3FFD, 0x3FFB.
  EXPECT_NEAR(out[0], 250.0 - 0.15, 0.05 + 1e-9);
  EXPECT_NEAR(out[1], 1000.0 - 0.15, 0.05 + 1e-9);
  EXPECT_NEAR(out[2], 500.0 - 0.15, 0.05 + 1e-9);
  // Held in reset the DSP counts nothing: the next check finds 0 and leaves the outputs.
  vt6230_reg_write(base(), VT6230_MODE, reg(VT6230_MODE) & ~(1u << 28));
  // Puts the markers back, as a stopped DSP must leave the outputs alone rather than set them to
  // 0.
  for (double& o : out) o = -1;
  for (int i = 0; i < 999; ++i) vt6230_slave_dsp_speedchk(base(), out);
  sim_clock_advance(sim_tsc_hz() / 1000);
  vt6230_slave_dsp_speedchk(base(), out);
  EXPECT_EQ(std::vector<double>(out, out + 3), std::vector<double>(3, -1.0));
}

// ---- analog, bit and timing I/O ---------------------------------------------------------------

TEST_F(Vt6230, AnalogOutputScaling) {
  plug();
  struct Dac {
    double value;
    uint32_t want;
  };
  // As hexadecimal, 1.0 gives 0xFFF00002 and 0.5 gives 0x80000002, which is 4095 and 2048 in bits
  // 20-31. Negative values and NaN must end at 0, since converting them to an unsigned number is
  // undefined.
  const Dac dacs[] = {{1.0, 4293918722u}, {-0.5, 0}, {0.5, 2147483650u}, {0.0, 0}, {NAN, 0}};
  for (const Dac& d : dacs) {
    vt6230_dac_out(base(), 12, d.value);
    EXPECT_EQ(reg(VT6230_DAC(12)), d.want) << d.value;
  }
  vt6230_dac_out(base(), 13, 0.5);
  EXPECT_EQ(reg(VT6230_DAC(13)), 0u) << "no channel 13";
  struct Res {
    double ohms;
    uint32_t want;
  };
  // The code is 1 000 000 / ohms: 1000 Ohm gives 1000. For 10 Ohm it would be 100 000, which does
  // not fit in 16 bits, so it is limited to 65531; a negative resistance takes the same limit.
  const Res res[] = {{10.0, 65531u << 16}, {1000.0, 1000u << 16}, {1e6, 1u << 16}, {-1.0, 65531u << 16}};
  for (const Res& r : res) {
    vt6230_resistance_out(base(), 6, r.ohms);
    EXPECT_EQ(reg(VT6230_RESISTANCE(6)), r.want) << r.ohms;
  }
  struct Thr {
    double volts;
    uint32_t want;
  };
  // The rows fit a range from 1 V to 7 V over 4095 codes: (2.5 - 1) / 6 x 4095 = 1023.75, cut to
  // 1023. Voltages outside the range stop at its ends, so 0 V gives 0 and 9 V gives 4095.
  const Thr thr[] = {{2.5, 1023u << 20}, {9.0, 4095u << 20}, {0.0, 0}, {1.0, 0}, {7.0, 4095u << 20}};
  for (const Thr& t : thr) {
    vt6230_digin_threshold_set(base(), t.volts);
    EXPECT_EQ(reg(VT6230_THRESHOLD), t.want) << t.volts;
  }
}

TEST_F(Vt6230, AdcReadsAfterTheConversion) {
  plug();
  // Channel c: odd in bits 0-11, even in bits 16-27 of word (c - 1) / 2.
  for (uint32_t i = 0; i < 8; ++i) reg(0xC0 + 4 * i) = (0x100u * (2 * i + 2)) << 16 | 0x100u * (2 * i + 1);
  sim_vt6230_adc_busy_reads(kSlot, 3);
  vt6230_adc_start(base(), 2);
  // The start register takes the number of channel groups less one. A group is four channels, so
  // two groups cover channels 1 to 8.
  EXPECT_EQ(reg(VT6230_ADC_START), 1u);
  const uint64_t reads = sim_vt6230_adc_status_reads(kSlot);
  double v = -1;
  vt6230_adc_single_in(base(), 4, &v);
  EXPECT_EQ(sim_vt6230_adc_status_reads(kSlot) - reads, 4u) << "three busy reads, then the value";
  EXPECT_DOUBLE_EQ(v, 0x400 / 4096.0);
  double fast[16] = {};
  vt6230_adc_block_in_fast(base(), fast);
  for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(fast[i], 0x100 * (i + 1) / 4096.0) << i;
  // Two groups were converted, so the fast read fills eight values and leaves the rest of the
  // array as it was.
  EXPECT_EQ(fast[8], 0.0);
  // The list is out of order on purpose: the highest channel decides how many groups are
  // converted, while the results come back in the order of the list.
  const int list[3] = {9, 2, 5};
  vt6230_adc_block_init(base(), 3, list);
  vt6230_adc_block_start(base());
  EXPECT_EQ(reg(VT6230_ADC_START), 2u) << "channels up to 9 need three groups";
  double block[3] = {};
  vt6230_adc_block_in(base(), block);
  EXPECT_DOUBLE_EQ(block[0], 0x900 / 4096.0);
  EXPECT_DOUBLE_EQ(block[1], 0x200 / 4096.0);
  EXPECT_DOUBLE_EQ(block[2], 0x500 / 4096.0);

  // A conversion that never ends: the read goes on after 100 us of board time, warned once.
  sim_vt6230_adc_busy_reads(kSlot, 1 << 30);
  // The stepped clock stands still by itself, so without this increment the driver's time limit
  // would not be reached and the read would loop on.
  sim_clock_set_read_increment(1000);  // 1 us per clock read
  vt6230_adc_start(base(), 1);
  const double t0 = static_cast<double>(sim_tsc_read()) / static_cast<double>(sim_tsc_hz());
  vt6230_adc_single_in(base(), 1, &v);
  const double t1 = static_cast<double>(sim_tsc_read()) / static_cast<double>(sim_tsc_hz());
  // A second read that also runs into the limit, needed to show that the warning is not repeated.
  // It lies after the second time stamp and so does not count in the measured duration.
  vt6230_adc_single_in(base(), 1, &v);
  // The increment belongs to the simulation and not to this board, so it has to be reset here or
  // later tests would see time passing by itself.
  sim_clock_set_read_increment(0);
  EXPECT_GE(t1 - t0, 100e-6);
  EXPECT_LT(t1 - t0, 120e-6);
  EXPECT_DOUBLE_EQ(v, 0x100 / 4096.0);
  int warnings = 0;
  for (const auto& m : msgs.messages()) warnings += m.number == 105;
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(msgs.contains(MSG_CLASS_WARNING, 5, 105,
                            text("%s(0x%02lX): ADC conversion does not end!", "vt6230_adc_single_in")));
}

TEST_F(Vt6230, BitIo) {
  plug();
  sim_vt6230_bit_inputs(kSlot, 0xA5C3);
  uint32_t in = 0;
  vt6230_bit_io_in(base(), &in);
  EXPECT_EQ(in, 0xA5C3u);
  vt6230_bit_io_out(base(), 0x00F0);
  vt6230_bit_io_set(base(), 0x0003);
  vt6230_bit_io_clear(base(), 0x0010);
  // 0xF0 with 0x03 set gives 0xF3, and clearing 0x10 leaves 0xE3. Setting and clearing must keep
  // the other bits, which a plain write of the argument would not do.
  EXPECT_EQ(reg(VT6230_BIT_IO) & 0xFFFFu, 0x00E3u);
}

// A plugged model has its pins page; the inputs come from it only while a host marks it
// in use, otherwise from the registers, as on a board nobody stands at. Outputs reach the
// page either way.
TEST_F(Vt6230, InputsComeFromThePinsOnlyWhileInUse) {
  plug();
  zpr_vt6230_pins* pins = sim_vt6230_pins(kSlot);
  ASSERT_NE(pins, nullptr);
  EXPECT_EQ(pins->magic, ZPR_VT6230_PINS_MAGIC);
  EXPECT_EQ(pins->in_use, 0u) << "plugged with nobody at the pins";
  // Initialisation leaves the input clock at 1.0. The expected 1 ms needs it at 20 MHz: 5000 + 15
  // 000 counts / 20 MHz.
  vt6230_timing_in_mode_set(base(), 1, 1, 0);
  reg(VT6230_ADC_RESULT(1)) = 0x200u << 16 | 0x100u;
  sim_vt6230_bit_inputs(kSlot, 0x00FF);
  reg(VT6230_TIMING_IN(1)) = 5000u << 16 | 15000u;  // 1 ms, a quarter high
  // Pins and registers get different values for each input, so every reading shows which of the
  // two it came from.
  pins->adc[0] = 0x800;
  pins->adc[1] = 0x400;
  pins->bits_in = 0xA500;
  pins->in_period[0] = 0.5e-3;
  pins->in_duty[0] = 0.5;
  struct Case {
    uint32_t in_use;
    double adc1, adc2;
    uint32_t bits;
    double period, duty;
  };
  // The last row repeats the first. It passes only if the register values survived the time in
  // use, so the pins must not simply be copied over them for good.
  const Case cases[] = {
      {0, 0x100 / 4096.0, 0x200 / 4096.0, 0x00FF, 1e-3, 0.25},
      {1, 0x800 / 4096.0, 0x400 / 4096.0, 0xA500, 0.5e-3, 0.5},
      {0, 0x100 / 4096.0, 0x200 / 4096.0, 0x00FF, 1e-3, 0.25},  // the host has left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_use);
    pins->in_use = c.in_use;
    // A conversion is started per row because the source of the results is decided anew after
    // in_use has changed.
    vt6230_adc_start(base(), 1);
    double fast[16] = {};
    vt6230_adc_block_in_fast(base(), fast);
    EXPECT_DOUBLE_EQ(fast[0], c.adc1);
    EXPECT_DOUBLE_EQ(fast[1], c.adc2);
    uint32_t bits = 0;
    vt6230_bit_io_in(base(), &bits);
    EXPECT_EQ(bits, c.bits);
    double period = 0, duty = 0;
    vt6230_pwm_in(base(), 1, &period, &duty);
    EXPECT_NEAR(period, c.period, 1 / 20e6) << "to one count";
    EXPECT_NEAR(duty, c.duty, 1e-3);
    vt6230_dac_out(base(), 3, c.adc1);
    EXPECT_EQ(pins->dac[2], reg(VT6230_DAC(3)));
    // Guards the comparison before it, which would also hold if both sides were still 0.
    EXPECT_NE(pins->dac[2], 0u);
  }
}

TEST_F(Vt6230, TimingPrescalersAndExtendedBits) {
  plug();
  // Each channel its own nibble and extended bit; mode 0 clears the bit again.
  for (int c = 1; c <= 6; ++c) vt6230_timing_out_mode_set(base(), c, c + 1, 1);
  for (int c = 1; c <= 8; ++c) vt6230_timing_in_mode_set(base(), c, 17 - c, 2);
  EXPECT_EQ(reg(VT6230_OUT_PRESCALER), 0x654321u);
  EXPECT_EQ(reg(VT6230_IN_PRESCALER), 0x89ABCDEFu);
  // Output channels 1-6 have bits 22-27 and input channels 1-8 bits 14-21; the enable bit of the
  // extended mode must survive these changes.
  EXPECT_EQ(reg(VT6230_EXTENDED), VT6230_EXTENDED_ON | 0x3Fu << 22 | 0xFFu << 14);
  vt6230_state* s = vt6230_pp[kSlot];
  // Prescaler p divides the 20 MHz by 2 to the power p - 1. Output 3 has prescaler 4, hence 8;
  // input 1 has 16, hence 32768.
  EXPECT_EQ(s->out_clock[2], 20e6 / 8);
  EXPECT_EQ(s->in_clock[0], 20e6 / 32768);
  vt6230_timing_out_mode_set(base(), 3, 1, 0);
  vt6230_timing_in_mode_set(base(), 8, 1, 0);
  // Output 3 is bit 2 of its group and input 8 is bit 7, so one bit goes from each group and the
  // neighbours stay.
  EXPECT_EQ(reg(VT6230_EXTENDED), VT6230_EXTENDED_ON | (0x3Fu & ~4u) << 22 | 0x7Fu << 14);
  EXPECT_EQ(reg(VT6230_OUT_PRESCALER), 0x654021u);
  EXPECT_EQ(s->out_clock[2], 20e6 / 8) << "mode 0 keeps the clock";
  EXPECT_EQ(xpb_exit_val, 0);
}

TEST_F(Vt6230, PwmAndFrequencyScaling) {
  plug();
  vt6230_timing_out_mode_set(base(), 1, 1, 1);
  struct Pwm {
    double period, duty;
    int prescaler;
    uint32_t want;
  };
  // High counts go in the upper half, low counts in the lower. At 20 MHz, 1 ms with duty 0.25 is
  // 20 000 counts, split into 5000 and 15 000. Each half is limited to 0xFFFF by itself, so 10 ms
  // at 0.1 keeps a correct high time of 20 000 beside a saturated low time.
  const Pwm pwms[] = {
      {1e-3, 0.25, 1, 5000u << 16 | 15000u},    {1e-3, 0.25, 2, 2500u << 16 | 7500u},
      {10e-3, 0.5, 1, 0xFFFFu << 16 | 0xFFFFu},                                     // 100 000 / 2 each: saturated
      {10e-3, 0.1, 1, 20000u << 16 | 0xFFFFu},  {1e-3, 1.5, 1, 30000u << 16 | 0u},  // high beyond the period: low 0
      {5e-3, 1.0, 1, 0xFFFFu << 16 | 0u},
  };
  for (const Pwm& p : pwms) {
    vt6230_timing_out_mode_set(base(), 1, p.prescaler, 1);
    vt6230_pwm_out(base(), 1, p.period, p.duty);
    EXPECT_EQ(reg(VT6230_TIMING_OUT(1)), p.want) << p.period << " " << p.duty;
  }
  // Frequency out: 100 Hz and 10 Hz fit the counter; 5 Hz does not, and the mode decides.
  struct D2f {
    int mode;
    double hz;
    uint32_t level;
    uint32_t want;
  };
  // The count is 20 MHz divided by the frequency. At 5 Hz it would be 4 000 000, too large, and
  // the output is held at a fixed level instead: mode 1 writes bit 31, mode 2 bit 30, and mode 3
  // picks one of them from the present level. A frequency of 0 takes the same path without a
  // division.
  const D2f d2fs[] = {
      {1, 100.0, 0, 200000},    {1, 10.0, 0, 2000000},    {1, 5.0, 0, 0x80000000u}, {2, 5.0, 0, 0x40000000u},
      {3, 5.0, 0, 0x80000000u}, {3, 5.0, 1, 0x40000000u}, {1, 0.0, 0, 0x80000000u},
  };
  for (const D2f& d : d2fs) {
    SCOPED_TRACE(std::to_string(d.mode) + " " + std::to_string(d.hz));
    vt6230_timing_out_mode_set(base(), 4, 1, d.mode);
    // The level of output n is bit 7 + n of the register, here bit 11 for output 4.
    reg(VT6230_LEVELS) = d.level << (7 + 4);
    reg(VT6230_TIMING_OUT(4)) = 0x1234;
    reg(VT6230_OUT_PRESCALER) &= ~0xF000u;
    vt6230_d2f(base(), 4, d.hz);
    EXPECT_EQ(reg(VT6230_TIMING_OUT(4)), d.want);
    EXPECT_EQ(reg(VT6230_OUT_PRESCALER) & 0xF000u, 0u);
  }
  // Mode 3 writes the stored prescaler again; mode 0 writes nothing.
  vt6230_timing_out_mode_set(base(), 4, 3, 3);
  // Clears the nibble behind the driver's back, so that a 2 found there afterwards must have come
  // from the stored prescaler 3.
  reg(VT6230_OUT_PRESCALER) &= ~0xF000u;
  vt6230_d2f(base(), 4, 1.0);
  EXPECT_EQ(reg(VT6230_OUT_PRESCALER) & 0xF000u, 0x2000u);
  vt6230_timing_out_mode_set(base(), 5, 1, 1);
  vt6230_timing_out_mode_set(base(), 5, 1, 0);  // keeps the 20 MHz clock
  // A value that no calculation here produces, so an unchanged register shows that mode 0 did not
  // write.
  reg(VT6230_TIMING_OUT(5)) = 0x1234;
  vt6230_d2f(base(), 5, 5.0);
  EXPECT_EQ(reg(VT6230_TIMING_OUT(5)), 0x1234u);

  // Measurements: period and duty from the two counts; frequency from the period count.
  vt6230_timing_in_mode_set(base(), 2, 2, 1);
  struct In {
    uint32_t w;
    double period, duty, hz;
  };
  // Prescaler 2 gives 10 MHz. The first word has 5000 high and 15 000 low counts, so 20 000 counts
  // make 2 ms. The third has 256 high and 16 low, a duty of 256/272. An empty word must give zeros
  // and not a division by zero.
  const In ins[] = {
      {5000u << 16 | 15000u, 40000 / 20e6, 0.25, 0.0},  // bits 24-31 set: no frequency
      {0, 0.0, 0.0, 0.0},
      {0x01000010u, 0x110 * 2 / 20e6, 256.0 / 0x110, 0.0},
      {2000, 4000 / 20e6, 0.0, 10e6 / 2000},
  };
  for (const In& c : ins) {
    SCOPED_TRACE(c.w);
    reg(VT6230_TIMING_IN(2)) = c.w;
    double period = -1, duty = -1, hz = -1;
    vt6230_pwm_in(base(), 2, &period, &duty);
    // Reads the same word as one period count instead of two halves: 2000 counts at 10 MHz are
    // 5000 Hz, while a word with something in bits 24-31 counts as no valid frequency.
    vt6230_f2d(base(), 2, &hz);
    EXPECT_NEAR(period, c.period, 1 / 20e6) << "to one count";
    EXPECT_NEAR(duty, c.duty, 1e-3);
    EXPECT_DOUBLE_EQ(hz, c.hz);
  }
}

// ---- angle unit -------------------------------------------------------------------------------

double deg(double d) { return d * M_PI / 180.0; }

TEST_F(Vt6230, WaveTablesAndSelection) {
  plug();
  std::vector<int32_t> samples(VT6230_STEPS);
  // Runs through the full signed 8-bit range, -128 to 127, and repeats every 256 steps; the last
  // step, 8191, therefore holds 127.
  for (int i = 0; i < VT6230_STEPS; ++i) samples[i] = (i % 256) - 128;
  samples[0] = -1;
  samples[1] = 127;
  samples[2] = 0x1234500 | 5;  // only the low 8 bits count
  vt6230_crank_table_load(base(), 3, samples.data());
  EXPECT_EQ(xpb_exit_val, 0);
  EXPECT_EQ(vt6230_wavetbl_data, samples.data());
  // Samples are stored with 128 added, in bits 24-31: -1 becomes 0x7F, 127 becomes 0xFF and 5
  // becomes 0x85.
  EXPECT_EQ(word(VT6230_CRANK_TABLE(3)), 0x7F000000u);
  EXPECT_EQ(word(VT6230_CRANK_TABLE(3) + 4), 0xFF000000u);
  EXPECT_EQ(word(VT6230_CRANK_TABLE(3) + 8), 0x85000000u);
  EXPECT_EQ(word(VT6230_CRANK_TABLE(3) + 4 * 8191), 0xFF000000u);  // sample 127
  // Step 1 is used because it is 0xFF in the loaded table, so a load into the wrong table would
  // show here.
  EXPECT_EQ(word(VT6230_CRANK_TABLE(2) + 4), 0u) << "another table";
  vt6230_cam_table_load(base(), 2, 8, samples.data());
  EXPECT_EQ(word(VT6230_CAM2_TABLE(8) + 4), 0xFF000000u);
  EXPECT_EQ(word(VT6230_CAM1_TABLE(8) + 4), 0u);
  vt6230_cam_table_load(base(), 1, 1, samples.data());
  EXPECT_EQ(word(VT6230_CAM1_TABLE(1)), 0x7F000000u);

  const uint32_t mode = reg(VT6230_MODE);
  vt6230_crank_table_select(base(), 3);
  vt6230_cam_table_select(base(), 1, 8);
  vt6230_cam_table_select(base(), 2, 2);
  vt6230_cam_table_select(base(), 3, 5);
  // Table numbers are stored less one: crank 3 as 2 from bit 4, cam 1's table 8 as 7 from bit 7,
  // cam 2's table 2 as 1 from bit 10. The request for a cam 3 must change nothing.
  EXPECT_EQ(reg(VT6230_MODE), mode | 2u << 4 | 7u << 7 | 1u << 10);

  // Cam phases: pi is step 2047 (cam 2 in bits 19-31), read back on the board's scale.
  vt6230_cam_phase_write(base(), 2, M_PI);
  vt6230_cam_phase_write(base(), 1, deg(90));
  // A cycle is 4 pi over 8192 steps. The board's scale uses 3.141592654, slightly more than pi, so
  // pi comes out just below 2048 and is cut to 2047.
  EXPECT_EQ(reg(VT6230_CAM_PHASE) >> 19, 2047u);
  EXPECT_EQ(reg(VT6230_CAM_PHASE) >> 3 & 0x1FFFu, 1023u);
  double rad = 0;
  vt6230_cam_phase_read(base(), 2, &rad);
  EXPECT_DOUBLE_EQ(rad, 2047 * 4.0 * 3.141592654 * 0.0001220703125);

  vt6230_apu_velocity_write(base(), 100.0);
  // The factor is about 10.6807 per rad/s, so 100 gives 1068.07, cut to 1068 in the upper half.
  EXPECT_EQ(reg(VT6230_APU_VELOCITY), 1068u << 16);
  vt6230_crank_output_ampl_set(base(), 50);
  EXPECT_EQ(reg(VT6230_CRANK_AMPL), 4095u << 20);
  vt6230_cam_output_ampl_set(base(), 2, 10);
  EXPECT_EQ(reg(VT6230_CAM2_AMPL), 1023u << 20);
  vt6230_apu_position_write(base(), 1.0);
  // 1.0 rad is 651.9 steps. The position is cut to 651, whereas the interrupt positions further
  // down round the same angle to 652.
  EXPECT_EQ(reg(VT6230_APU_POSITION), 651u << 19);
  vt6230_apu_position_read(base(), &rad);
  EXPECT_DOUBLE_EQ(rad, 651 * 4.0 * 3.141592654 / 8192.0);
}

TEST_F(Vt6230, EventWindowsAndPositions) {
  plug(3, 2);  // not extended
  // Looks at one bit of one table word; each of the 8192 steps has a word, and each window or
  // position channel has a bit in it.
  auto bit_at = [](uint32_t table, uint32_t bit, int i) { return (word(table + 4 * i) >> bit & 1u) != 0; };
  struct Win {
    int window;
    double start, end;
    std::vector<std::pair<int, int>> on;  // step ranges [a, b]
  };
  // The start is rounded to a step and the end step is left out: 20 degrees is step 227.6, so a
  // window ending there stops at 227 and one starting there begins at 228. A start behind the end
  // wraps over step 0, equal angles give an empty window, and 0 to 720 degrees covers the cycle.
  const Win wins[] = {
      {1, deg(700), deg(20), {{7964, 8191}, {0, 227}}},
      {9, deg(20), deg(700), {{228, 7963}}},
      {14, deg(100), deg(100), {}},
      {8, 0.0, deg(720), {{0, 8191}}},
  };
  for (const Win& w : wins) {
    SCOPED_TRACE(w.window);
    vt6230_event_window_set(base(), w.window, w.start, w.end);
    EXPECT_EQ(xpb_exit_val, 0);
    const uint32_t table = w.window <= 8 ? VT6230_WINDOW_TABLE_LOW : VT6230_WINDOW_TABLE_HIGH;
    // Windows 1-8 use bits 24-31 of the low table; from window 9 on the count starts again at bit
    // 24 of the high table.
    const uint32_t bit = w.window <= 8 ? w.window + 23 : w.window + 15;
    // Mismatches are summed and checked once, so a wrong window gives one failure and not up to
    // 8192.
    int mismatches = 0;
    for (int i = 0; i < VT6230_STEPS; ++i) {
      bool want = false;
      for (const auto& [a, b] : w.on) want |= a <= i && i <= b;
      mismatches += bit_at(table, bit, i) != want;
    }
    EXPECT_EQ(mismatches, 0);
  }
  // Window 1 kept its bits while window 9 (other table) and 8 were written.
  EXPECT_TRUE(bit_at(VT6230_WINDOW_TABLE_LOW, 24, 0));
  EXPECT_FALSE(bit_at(VT6230_WINDOW_TABLE_LOW, 24, 228));
  // Window 15 needs the extended board, and this one has revisions 3 and 2.
  vt6230_event_window_set(base(), 15, 0, 1);
  EXPECT_EQ(xpb_exit_val, 1);
  EXPECT_TRUE(msgs.contains(MSG_CLASS_ERROR, 5, 106,
                            text("%s(0x%02lX): VT6230 board rev. 4 or higher required!", "vt6230_event_window_set")));
  xpb_exit_val = 0;

  // Positions: each angle sets its step and the next one, in any order of the list.
  struct Pos {
    std::vector<double> angles;
    std::vector<int> steps;
  };
  // Angles round to the nearest step: 1.0 rad is 651.9, so steps 652 and 653. The third row rounds
  // to 8191, whose next step is 0 again. The empty list must also remove what the row before had
  // set.
  const Pos poss[] = {
      {{1.0, 2.0}, {652, 653, 1304, 1305}},
      {{2.0, 1.0}, {652, 653, 1304, 1305}},
      {{VT6230_CYCLE_RAD - 0.0008}, {0, 8191}},
      {{1.0, 1.0016}, {652, 653, 654}},  // one step apart
      {{}, {}},
  };
  for (const Pos& p : poss) {
    SCOPED_TRACE(p.angles.size() ? p.angles[0] : -1.0);
    word(VT6230_POSITION_TABLE + 4 * 4000) = 1u << 31 | 1u << 25;  // another channel's bit stays
    vt6230_int_position_set(base(), 3, static_cast<int>(p.angles.size()), p.angles.data());
    EXPECT_EQ(xpb_exit_val, 0);
    std::vector<int> got;
    // Steps are collected in ascending order, so the expected lists are sorted whatever the order
    // of the angles.
    for (int i = 0; i < VT6230_STEPS; ++i)
      if (bit_at(VT6230_POSITION_TABLE, 26, i)) got.push_back(i);
    EXPECT_EQ(got, p.steps);
    EXPECT_EQ(word(VT6230_POSITION_TABLE + 4 * 4000), 1u << 31 | 1u << 25);
  }
}

TEST_F(Vt6230, RunningApuRefusesTableWriters) {
  plug();
  // Written before the start, while it is still allowed, so that the position has a value other
  // than 0 to compare with later.
  vt6230_apu_position_write(base(), 0.5);
  vt6230_apu_start(base());
  EXPECT_TRUE(reg(VT6230_MODE) & VT6230_MODE_APU_RUN);
  const uint32_t position = reg(VT6230_APU_POSITION);
  std::vector<int32_t> samples(VT6230_STEPS, 5);
  const double angles[1] = {1.0};
  struct Writer {
    const char* name;
    std::function<void()> call;
  };
  const Writer writers[] = {
      {"vt6230_apu_position_write", [] { vt6230_apu_position_write(base(), 2.0); }},
      {"vt6230_crank_table_load", [&] { vt6230_crank_table_load(base(), 1, samples.data()); }},
      {"vt6230_cam_table_load", [&] { vt6230_cam_table_load(base(), 2, 1, samples.data()); }},
      {"vt6230_event_window_set", [] { vt6230_event_window_set(base(), 1, 0.0, 1.0); }},
      {"vt6230_int_position_set", [&] { vt6230_int_position_set(base(), 1, 1, angles); }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    // The exit value is reset for each writer, so that every one of them has to report the error
    // itself.
    xpb_exit_val = 0;
    w.call();
    EXPECT_EQ(xpb_exit_val, 1);
    EXPECT_TRUE(msgs.contains(MSG_CLASS_ERROR, 5, 102, text("%s(0x%02lX): No access while APU is running!", w.name)));
  }
  // Each refused call would have left a trace: the position would have moved, and the entries read
  // below, all in the tables' used range, would no longer be 0.
  EXPECT_EQ(reg(VT6230_APU_POSITION), position);
  EXPECT_EQ(word(VT6230_CRANK_TABLE(1)), 0u);
  EXPECT_EQ(word(VT6230_CAM2_TABLE(1)), 0u);
  EXPECT_EQ(word(VT6230_WINDOW_TABLE_LOW), 0u);
  EXPECT_EQ(word(VT6230_POSITION_TABLE + 4 * 652), 0u);
  vt6230_apu_stop(base());
  EXPECT_FALSE(reg(VT6230_MODE) & VT6230_MODE_APU_RUN);
  xpb_exit_val = 0;
  // The same load as before is accepted once the unit is stopped, and sample 5 arrives as 0x85.
  // The refusal thus depends on the run bit and leaves nothing behind.
  vt6230_crank_table_load(base(), 1, samples.data());
  EXPECT_EQ(xpb_exit_val, 0);
  EXPECT_EQ(word(VT6230_CRANK_TABLE(1)), 0x85000000u);
}

// ---- pulse capture ------------------------------------------------------------------------------

// An event word of channel index k (0-7).
uint32_t ev(unsigned k, bool start, uint32_t value, bool both = false) {
  // Channel index in the low bits, flags above it, and the measured value on top. Without the
  // start flag the word is a falling edge.
  return k | (both ? VT6230_EVENT_BOTH : 0u) | (start ? VT6230_EVENT_START : 0u) | value << VT6230_EVENT_VALUE_SHIFT;
}
// The word with which the board closes a cycle for a channel; its value can serve as the end of a
// pulse still open. The default is the largest 18-bit number.
uint32_t end_of_cycle(unsigned k, uint32_t value = 262143) {
  return k | VT6230_EVENT_END_OF_CYCLE | value << VT6230_EVENT_VALUE_SHIFT;
}

void push(unsigned fifo, const std::vector<uint32_t>& words) {
  // The assertion ends only this helper, so a test goes on after a failed push but is marked as
  // failed.
  for (uint32_t w : words) ASSERT_EQ(sim_vt6230_fifo_push(kSlot, fifo, w), 0);
}

TEST_F(Vt6230, CaptureKeepsTheLastCompletedCycle) {
  plug();
  constexpr double u = VT6230_ANGLE_UNIT;
  // The count tells how many edges the cycle had, even beyond the limit, while the two lists hold
  // just limit entries. An entry without an edge is -1 count, which scales to -u.
  struct Case {
    const char* name;
    int type, limit;
    unsigned fifo;  // 0 ignition, 1 injection
    unsigned k;
    std::vector<uint32_t> words;
    int32_t count;
    std::vector<double> start, end;
  };
  // With a pulse still open at the end of the cycle, the standard types leave its end at -u and
  // the others take the value of the closing word. The scale of that end depends on the type:
  // angle units, 1 us or 4 us per count. With both edges counted, two pulses give 4.
  const Case cases[] = {
      {"three pulses, limit 2",
       0,
       2,
       0,
       0,
       {ev(0, true, 100), ev(0, false, 200), ev(0, true, 300), ev(0, false, 400), ev(0, true, 500), ev(0, false, 600),
        end_of_cycle(0)},
       3,
       {100 * u, 300 * u},
       {200 * u, 400 * u}},
      {"open pulse, standard", 0, 2, 0, 1, {ev(1, true, 100), end_of_cycle(1, 5000)}, 1, {100 * u, -u}, {-u, -u}},
      {"open pulse, extended", 2, 2, 0, 1, {ev(1, true, 100), end_of_cycle(1, 5000)}, 1, {100 * u, -u}, {5000 * u, -u}},
      {"open pulse, aux 2 in time", 4, 1, 0, 7, {ev(7, true, 100), end_of_cycle(7, 5000)}, 1, {100 * u}, {5000e-6}},
      {"open injection pulse", 1, 1, 1, 3, {ev(3, true, 10), end_of_cycle(3, 70)}, 1, {10 * u}, {70 * 4e-6}},
      {"two cycles",
       0,
       2,
       1,
       4,
       {ev(4, true, 10), ev(4, false, 20), ev(4, true, 30), ev(4, false, 40), end_of_cycle(4), ev(4, true, 50),
        ev(4, false, 60), end_of_cycle(4)},
       1,
       {50 * u, -u},
       {60 * u, -u}},
      {"both edges count",
       0,
       1,
       0,
       2,
       {ev(2, true, 10, true), ev(2, false, 20, true), ev(2, true, 30, true), ev(2, false, 40, true), end_of_cycle(2)},
       4,
       {10 * u},
       {20 * u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is set through the function that belongs to the channel: ignition 1-6, then the two
    // auxiliary inputs as 7 and 8 of the same FIFO, or the injection FIFO with its own.
    if (c.fifo == 1) vt6230_inj_capture_mode_set(base(), 0, c.type, c.limit);
    else if (c.k < 6) vt6230_ign_capture_mode_set(base(), 0, c.type, c.limit);
    else if (c.k == 6) vt6230_aux1_capture_mode_set(base(), 0, c.type, c.limit);
    else vt6230_aux2_capture_mode_set(base(), 0, c.type, c.limit);
    push(c.fifo, c.words);
    int32_t count = -5;
    // Filled with 99, which none of the cases expects, so an entry the driver skipped cannot pass
    // for -u.
    std::vector<double> start(c.limit, 99), end(c.limit, 99);
    if (c.fifo == 1) vt6230_injection_capture_read(base(), static_cast<int>(c.k + 1), &count, start.data(), end.data());
    else vt6230_ignition_capture_read(base(), static_cast<int>(c.k + 1), &count, start.data(), end.data());
    EXPECT_EQ(count, c.count);
    for (int i = 0; i < c.limit; ++i) {
      EXPECT_DOUBLE_EQ(start[i], c.start[i]) << i;
      EXPECT_DOUBLE_EQ(end[i], c.end[i]) << i;
    }
    EXPECT_EQ(sim_vt6230_fifo_count(kSlot, c.fifo), 0u);
  }
}

TEST_F(Vt6230, FifoViewAndDrainLimits) {
  plug();
  // 40 edges of ignition 3: the channel keeps the latest 32 and reports the overflow.
  std::vector<uint32_t> words;
  // Even numbers are starts and odd ones ends, and the value is the number itself, so a value
  // tells which edge was kept.
  for (uint32_t i = 0; i < 40; ++i) words.push_back(ev(2, i % 2 == 0, i));
  push(0, words);
  int32_t edges[40], count = 0;
  double values[40];
  // The result has three meanings in this test: -1 after lost edges, 1 when more are waiting, 0
  // when the channel is empty. Of the 40 edges the first 8 are dropped, so the list begins with
  // number 8, a start.
  EXPECT_EQ(vt6230_ignition_fifo_read(base(), 3, 40, edges, values, &count), -1);
  EXPECT_EQ(count, 32);
  EXPECT_DOUBLE_EQ(values[0], 8 * VT6230_ANGLE_UNIT);
  EXPECT_EQ(edges[0], 1);
  EXPECT_DOUBLE_EQ(values[31], 39 * VT6230_ANGLE_UNIT);
  EXPECT_EQ(edges[31], 0);
  // Fewer than asked for: the rest stays for the next read.
  push(0, {ev(2, true, 1), ev(2, false, 2), ev(2, true, 3)});
  EXPECT_EQ(vt6230_ignition_fifo_read(base(), 3, 2, edges, values, &count), 1);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(vt6230_ignition_fifo_read(base(), 3, 10, edges, values, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_DOUBLE_EQ(values[0], 3 * VT6230_ANGLE_UNIT);

  // A board FIFO longer than a ring: one read takes 127 events, the rest waits on the board.
  vt6230_inj_capture_mode_set(base(), 0, 0, 8);
  words.clear();
  // 200 events hold 100 starts. The channel takes 127 in the first read and 73 in the second, so
  // none may be lost in between.
  for (uint32_t i = 0; i < 200; ++i) words.push_back(ev(5, i % 2 == 0, i));
  push(1, words);
  int32_t n = 0;
  double start[8], end[8];
  vt6230_injection_capture_read(base(), 6, &n, start, end);
  EXPECT_EQ(sim_vt6230_fifo_count(kSlot, 1), 200u - 127u);
  vt6230_injection_capture_read(base(), 6, &n, start, end);
  EXPECT_EQ(sim_vt6230_fifo_count(kSlot, 1), 0u);
  // Until this word arrives the cycle is not complete, so the two reads before it drain events
  // without having a result to check.
  push(1, {end_of_cycle(5)});
  vt6230_injection_capture_read(base(), 6, &n, start, end);
  EXPECT_EQ(n, 100) << "every start of the cycle counted";
  // The eighth start is event 14 and its end is event 15, as starts lie on even numbers.
  EXPECT_DOUBLE_EQ(start[7], 14 * VT6230_ANGLE_UNIT);
  EXPECT_DOUBLE_EQ(end[7], 15 * VT6230_ANGLE_UNIT);
}

TEST_F(Vt6230, CaptureModesAndOutputStates) {
  plug(3, 2);  // not extended
  vt6230_ign_capture_mode_set(base(), 1, 1, 3);
  EXPECT_TRUE(reg(VT6230_MODE) & 1u << 14);
  EXPECT_TRUE(reg(VT6230_MODE) & 1u << 15);
  // Type 2 belongs to the extended variants, which this older board lacks; the injection function
  // must refuse it in the same way.
  vt6230_aux1_capture_mode_set(base(), 0, 2, 3);
  EXPECT_EQ(xpb_exit_val, 1);
  EXPECT_TRUE(
      msgs.contains(MSG_CLASS_ERROR, 5, 106,
                    text("%s(0x%02lX): VT6230 board rev. 4 or higher required!", "vt6230_aux1_capture_mode_set")));
  xpb_exit_val = 0;
  vt6230_inj_capture_mode_set(base(), 0, 2, 1);
  EXPECT_EQ(xpb_exit_val, 1);
  xpb_exit_val = 0;
  // Swaps the old board for an extended one within the test, as the remaining types need it.
  TearDown();
  SetUp();
  plug();
  vt6230_aux2_capture_mode_set(base(), 1, 4, 2);
  EXPECT_EQ(reg(VT6230_CAPTURE), 1u << 6 | 1u << 9 | 1u << 2);
  EXPECT_TRUE(reg(VT6230_MODE) & 1u << 17);
  EXPECT_FALSE(reg(VT6230_MODE) & 1u << 19) << "the standard variant only for types 0 and 1";
  vt6230_aux2_capture_mode_set(base(), 0, 3, 2);
  // Switching the mode off clears bit 2 here and bit 17 of the mode register, but keeps the two
  // bits that types 3 and 4 have in common.
  EXPECT_EQ(reg(VT6230_CAPTURE), 1u << 6 | 1u << 9);
  EXPECT_FALSE(reg(VT6230_MODE) & 1u << 17);
  vt6230_inj_capture_mode_set(base(), 1, 2, 1);
  EXPECT_EQ(reg(VT6230_CAPTURE), 1u << 6 | 1u << 9 | 1u << 3);
  EXPECT_TRUE(reg(VT6230_MODE) & 1u << 21);
  EXPECT_TRUE(reg(VT6230_MODE) & 1u << 20);

  sim_vt6230_output_states(kSlot, 0xA5, 0x51);
  reg(VT6230_LEVELS) = 0x80;
  // Channel 9 does not exist and must read 0. Bit 7 of 0x51 is 0, yet injection 8 is expected as 1
  // because its bit is set in the level register.
  const int channels[4] = {1, 2, 8, 9};
  int32_t states[4] = {};
  vt6230_ignition_status_read(base(), channels, 4, states);
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((std::vector<int32_t>{states, states + 4}), (std::vector<int32_t>{1, 0, 1, 0}));
  vt6230_injection_status_read(base(), channels, 4, states);
  EXPECT_EQ((std::vector<int32_t>{states, states + 4}), (std::vector<int32_t>{1, 0, 1, 0}));
}

// The angle unit moving on the stepped clock: one step every 4 us, each step's samples,
// window bits and position interrupts as the tables say, then around to step 0 again.
TEST_F(Vt6230, ApuPlaysTablesWindowsAndPositionsOverACycle) {
  plug();
  std::vector<int32_t> crank(VT6230_STEPS), cam(VT6230_STEPS);
  for (int i = 0; i < VT6230_STEPS; ++i) {
    // Neighbouring steps differ by 37 (modulo 256), so a table read one step too early or too late
    // cannot match.
    crank[i] = (i * 37) % 256 - 128;
    cam[i] = i < 4096 ? 100 : -100;
  }
  vt6230_crank_table_load(base(), 2, crank.data());
  vt6230_crank_table_select(base(), 2);
  vt6230_cam_table_load(base(), 1, 5, cam.data());
  vt6230_cam_table_select(base(), 1, 5);
  vt6230_event_window_set(base(), 1, deg(700), deg(20));
  vt6230_event_window_set(base(), 9, deg(90), deg(180));
  const double angles[2] = {2.0, 1.0};
  vt6230_int_position_set(base(), 2, 2, angles);
  ASSERT_EQ(xpb_exit_val, 0);
  // The inverse of the driver's velocity factor, chosen to make the register exactly 4096. The
  // following assertion matters because the value is cut, and 4095 would let the steps drift away
  // from the 4 us grid.
  vt6230_apu_velocity_write(base(), 4096 / 10.680707429487132);
  ASSERT_EQ(reg(VT6230_APU_VELOCITY), 4096u << 16);  // 1/4 step per microsecond
  vt6230_apu_position_write(base(), 0.0);
  vt6230_apu_start(base());
  // Multiplied before dividing, as a whole number of ticks per microsecond cannot be assumed.
  const uint64_t step_ticks = 4 * sim_tsc_hz() / 1000000;
  int bad_sample = 0, bad_window = 0, bad_position = 0, bad_step = 0, requests = 0;
  // One round more than there are steps, so the last one checks the return to step 0.
  for (int i = 0; i <= VT6230_STEPS; ++i) {
    const int k = i % VT6230_STEPS;
    struct sim_vt6230_apu_view v {};
    ASSERT_EQ(sim_vt6230_apu_view(kSlot, &v), 0);
    bad_step += v.step != static_cast<uint32_t>(k);
    bad_sample += v.crank != crank[k] || v.cam1 != cam[k];
    // The windows on the step scale: 700 to 20 degrees wraps and is 7964 to 227, and 90 to 180
    // degrees is 1024 to 2047, the end step excluded.
    const bool w1 = k >= 7964 || k <= 227, w9 = k >= 1024 && k <= 2047;
    bad_window += v.windows != ((w1 ? 1u : 0u) | (w9 ? 1u << 8 : 0u));
    const bool at_position = k == 652 || k == 653 || k == 1304 || k == 1305;
    // Sampled before the position bits are taken in the next statement, since taking them is what
    // lets the request end; the total of 4 requires it to be gone by the next step.
    requests += (icu_pending(kSlot) & 1u) != 0;
    // Position channel 2 is bit 1, hence 2. The steps are those of 1.0 and 2.0 rad with their
    // successors.
    bad_position += sim_vt6230_position_take(kSlot) != (at_position ? 2u : 0u);
    sim_clock_advance(step_ticks);
  }
  EXPECT_EQ(bad_step, 0);
  EXPECT_EQ(bad_sample, 0);
  EXPECT_EQ(bad_window, 0);
  EXPECT_EQ(bad_position, 0);
  EXPECT_EQ(requests, 4) << "slave request 0 at each position step";
  double rad = 0;
  vt6230_apu_position_read(base(), &rad);
  // The loop advanced the clock 8193 times, one more than a cycle, so the angle now stands at step
  // 1.
  EXPECT_NEAR(rad, 4 * 3.141592654 / 8192, 1e-12);
  // Stopped, the angle stays where it is.
  vt6230_apu_stop(base());
  sim_clock_advance(100 * step_ticks);
  struct sim_vt6230_apu_view v {};
  sim_vt6230_apu_view(kSlot, &v);
  EXPECT_EQ(v.step, 1u);
}

// A cam's phase delays its wave: at step k the cam plays its table's entry k - phase, each
// cam by its own phase, across the end of the cycle too.
TEST_F(Vt6230, CamPhaseShiftsTheCamSamples) {
  plug();
  std::vector<int32_t> cam1(VT6230_STEPS), cam2(VT6230_STEPS);
  for (int i = 0; i < VT6230_STEPS; ++i) {
    // Different periods, 251 and 241, make the two waves distinct, so swapped cams or phases would
    // show. Both stay within the signed 8-bit range.
    cam1[i] = i % 251 - 125;
    cam2[i] = 120 - i % 241;
  }
  vt6230_cam_table_load(base(), 1, 1, cam1.data());
  vt6230_cam_table_select(base(), 1, 1);
  vt6230_cam_table_load(base(), 2, 3, cam2.data());
  vt6230_cam_table_select(base(), 2, 3);
  vt6230_cam_phase_write(base(), 1, 3.141592653589793);  // 2047 steps
  vt6230_cam_phase_write(base(), 2, 0.5);                // 325 steps
  ASSERT_EQ(xpb_exit_val, 0);
  struct Case {
    uint32_t step;
    // Step minus phase, with 8192 added when negative: at step 0 cam 1 plays 8192 - 2047 = 6145.
    // Steps 324 and 325 lie on both sides of the point where cam 2 goes from its last entry to its
    // first.
    int want1, want2;  // table entries played
  } cases[] = {
      {2047, 0, 2047 - 325},          {2048, 1, 2048 - 325},       {0, 8192 - 2047, 8192 - 325},
      {324, 8192 - 2047 + 324, 8191}, {325, 8192 - 2047 + 325, 0}, {8191, 8191 - 2047, 8191 - 325},
  };
  for (const auto& c : cases) {
    // The step goes straight into the register from bit 19, which avoids the rounding that an
    // angle in radians would bring.
    vt6230_reg_write(base(), VT6230_APU_POSITION, c.step << 19);
    struct sim_vt6230_apu_view v {};
    ASSERT_EQ(sim_vt6230_apu_view(kSlot, &v), 0);
    ASSERT_EQ(v.step, c.step);
    EXPECT_EQ(v.cam1, cam1[c.want1]) << "step " << c.step;
    EXPECT_EQ(v.cam2, cam2[c.want2]) << "step " << c.step;
  }
}

// ---- without avoid-exit the application ends --------------------------------------------------

TEST(Vt6230Exit, DISABLED_Child) {
  ktest_boot();
  for (unsigned s = 0; s < 16; ++s) sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
  // With this at 0 an error really ends the process, which is why this part runs in a child and
  // not in the test program itself.
  xpb_avoid_exit = 0;
  xpb_peripheral_init = 0;
  // The variable has to be set by the parent test, as a string cannot be made from a null pointer;
  // the disabled name keeps ordinary runs from coming here without it.
  const std::string what = std::getenv("VT6230_CASE");
  // Revision 3 with PAL 2 is below both limits for the extended mode, so the timing call must fail
  // on it.
  const unsigned rev = what == "old board" ? 3 : 5;
  sim_xpb_slot_set(kSlot, id_with(rev, 2), VT6230_TYPE);
  ASSERT_EQ(sim_vt6230_set(kSlot), 0);
  xpb_build_basetbl();
  if (what != "uninitialised") vt6230_init(base());
  std::fprintf(stderr, "initialised\n");
  std::vector<int32_t> samples(VT6230_STEPS, 0);
  if (what == "uninitialised") vt6230_mode_set(base(), 1);
  if (what == "old board") vt6230_timing_out_mode_set(base(), 1, 1, 2);
  if (what == "apu running") {
    vt6230_apu_start(base());
    vt6230_crank_table_load(base(), 1, samples.data());
  }
  // Reached only if the failing call came back; the parent looks for this word to be absent.
  std::fprintf(stderr, "returned\n");
}

TEST(Vt6230Exit, FatalErrorsEndTheApplication) {
  struct Case {
    const char* name;
    std::string line;
  };
  // The lines are written out in full, with class, number and slot code 0x60 for slot 6, instead
  // of being built by the helper the other tests use.
  const Case cases[] = {
      {"uninitialised", "error (5, -50): vt6230_mode_set(0x60): Board not initialized!"},
      {"old board", "error (5, 106): vt6230_timing_out_mode_set(0x60): VT6230 board rev. 4 or higher required!"},
      {"apu running", "error (5, 102): vt6230_crank_table_load(0x60): No access while APU is running!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in the parent's environment, overwriting the previous case, and inherited by the child
    // started next.
    setenv("VT6230_CASE", c.name, 1);
    ktest::ChildResult r = ktest::run_disabled_test("Vt6230Exit.DISABLED_Child");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    // Exit code 1 alone would also fit a failed assertion in the child, so the message must be
    // there and the text after the call must not.
    EXPECT_EQ(r.err.find("returned"), std::string::npos) << r.err;
  }
}

}  // namespace
