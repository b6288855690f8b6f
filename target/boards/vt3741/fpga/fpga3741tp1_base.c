/* The FPGA module's bring-up, identities, error watch, autoboot, reset and interrupts. */
#include <string.h>

#include "background.h"
#include "fpga3741_priv.h"
#include "vtsint3615.h"
#include "vtvcm.h"

/* Brings an FPGA module into use and watches its health afterwards. fpga_tp1_init checks the
   address, the loaded application, the onboard errors, the framework against the piggy-back and
   the application ID, then attaches the interrupt receiver and marks the slot in FpgaTp1InitDone.
   The first module to pass the error check also hooks the background watch, which serves the
   marked slots of all modules through one shared call counter. Failures go through FPGA_FAIL, and
   the return after it keeps later steps from running should vt3741_exit come back. */
uint16_t FpgaTp1InitDone[16];
uint32_t fpga_tp1_periodic_error_detect_init;
static uint32_t watch_calls;

#define CTRL_POLLS 0xFFFFFu
#define DONE_WAIT_S 1.0
#define RESET_WAIT_S 1.0
#define ERROR_FATAL 0xEu /* bits 1-3: voltage and test interface */

/* Joins the two time base words, tb[1] being the upper half, into one 64-bit count. */
uint64_t fpga_tp1_ticks(void) {
  uint32_t tb[2];
  vt3741_timebase_read(tb);
  return (uint64_t)tb[1] << 32 | tb[0];
}

/* The difference is taken in unsigned 64-bit ticks before the conversion to double, so no
   precision is lost to a large absolute count. */
double fpga_tp1_seconds_since(uint64_t start) { return (double)(fpga_tp1_ticks() - start) * vt3741_decr_prd; }

void fpga_tp1_busy_wait(double seconds) {
  const uint64_t start = fpga_tp1_ticks();
  while (fpga_tp1_seconds_since(start) < seconds) {}
}

/* Needs one of the two address bits in 0x06000000 set before the slot number is taken from it,
   then compares the type in the low byte of its configuration word and the variant in the whole
   word. */
int fpga_tp1_is_module(uint32_t address) {
  if (!(address & 0x06000000u)) return 0;
  const unsigned slot = VT3741_MODULE_SLOT(address);
  const uint16_t *io = vt3741_IO_cfg_section;
  return (io[ZPR_VT3741_IO_TYPE + slot] & 0xFFu) == FPGA3741_TYPE &&
         io[ZPR_VT3741_IO_VARIANT + slot] == FPGA3741_VARIANT;
}

/* The name's bytes 0xA2 and 0xE6 belong to it as the host reads it. */
static const char vcm_name[] = "FPGA Type \xA2 Module \xE6 ";

void fpga_tp1_init(uint32_t address, const uint32_t expected_id[2]) {
  /* The address and the slot's module are checked before the slot's flag: an address
   * table entry of a module that is not fitted holds a small index, whose slot may be
   * another module's. */
  if (!(address & 0x06000000u)) {
    msg_error_printf(FPGA_TP1_MSG_MODULE, 0, "ModuleAddr invalid!");
    vt3741_exit(1);
    return;
  }
  if (!fpga_tp1_is_module(address)) {
    msg_error_printf(FPGA_TP1_MSG_MODULE, 0, "FPGA TP1 MODULE NOT FOUND!");
    vt3741_exit(1);
    return;
  }
  const unsigned slot = VT3741_MODULE_SLOT(address);
  /* A repeated call for a slot already up ends here, so expected_id is compared on the first
     successful bring-up and not again. */
  if (FpgaTp1InitDone[slot] == 1) return;
  const int number = fpga_module_number(address);
  vcm_module_descriptor_struct *entry = vcm_module_register(FPGA_TP1_VCM_ID, vcm_module_find(FPGA_TP1_VCM_PARENT, NULL),
                                                            vcm_name, 1, 1, 0, 15, 0, 0, address + 1u, 0);
  /* Tested before the wait for DONE, so an empty FPGA is reported as such at once instead of as a
     module that does not respond after a second. */
  if (fpga_rd(address, FPGA3741_STATUS) & FPGA3741_ST_NO_APPL) {
    FPGA_FAIL(302, "fpga_tp1_init (Module %d): No FPGA application loaded.", number);
    return;
  }
  const uint64_t start = fpga_tp1_ticks();
  while (!(fpga_rd(address, FPGA3741_STATUS) & FPGA3741_ST_DONE)) {
    if (fpga_tp1_seconds_since(start) > DONE_WAIT_S) {
      FPGA_FAIL(301, "fpga_tp1_program (Module %d): FPGA module type 1 is not responding! Hardware reset failed.",
                number);
      return;
    }
  }
  /* A CRC error (bit 0) is logged by the detection but is not part of ERROR_FATAL, so it does not
     stop the bring-up here. */
  if (fpga_tp1_detect_onboard_errors(address) & ERROR_FATAL) {
    FPGA_FAIL(336,
              "fpga_tp1_init (Module %d): Fatal hardware error on the FPGA module type 1! See logfile for details.",
              number);
    return;
  }
  /* One hook serves all modules, so it is installed once. Hooking it before the remaining checks
     is harmless, as the watch skips slots whose flag is not yet set. */
  if (!fpga_tp1_periodic_error_detect_init) {
    torlib_background_hook(fpga_tp1_evaluate_onboard_errors);
    fpga_tp1_periodic_error_detect_init = 1;
  }
  uint32_t fw_family, fw_rev, fw_sub, pb_family, pb_rev, pb_sub;
  fpga_tp1_get_fw_id(address, &fw_family, &fw_rev, &fw_sub);
  fpga_tp1_get_pb_id(address, &pb_family, &pb_rev, &pb_sub);
  /* Family and revision must agree between the loaded framework and the piggy-back; the
     sub-revisions are read but not compared. */
  if (fw_family != pb_family) {
    FPGA_FAIL(304,
              "fpga_tp1_init (Module %d): Piggy-back family 0x%02lX is not matching FPGA module type 1 FPGA framework "
              "family 0x%02lX!",
              number, (unsigned long)pb_family, (unsigned long)fw_family);
    return;
  }
  if (fw_rev != pb_rev) {
    FPGA_FAIL(305,
              "fpga_tp1_init (Module %d): Piggy-back revision 0x%02lX is not matching FPGA module type 1 FPGA "
              "framework revision 0x%02lX!",
              number, (unsigned long)pb_rev, (unsigned long)fw_rev);
    return;
  }
  uint32_t id[2];
  fpga_tp1_get_appl_id(address, id);
  /* Both words are in {low, high} order, while the message prints the high word first to show one
     64-bit number. */
  if (id[0] != expected_id[0] || id[1] != expected_id[1]) {
    FPGA_FAIL(306,
              "fpga_tp1_init (Module %d): FPGA application ID 0x%08lX%08lX expected by processor application does not "
              "match ID 0x%08lX%08lX of running FPGA application!",
              number, (unsigned long)expected_id[1], (unsigned long)expected_id[0], (unsigned long)id[1],
              (unsigned long)id[0]);
    return;
  }
  fpga_tp1_init_receiver(address, FPGA3741_SINT_WORD_INDEX);
  vcm_module_status_set(entry, 1);
  /* Set last: the flag both lets later calls return early and puts the slot under the error watch,
     so it must stand for a completed bring-up. */
  FpgaTp1InitDone[slot] = 1;
}

static void sint_write(void *user, uint32_t base, uint32_t index, uint32_t value) {
  vt3741_dpm_write_fcn(user, base, index, value);
}
static uint32_t sint_read(void *user, uint32_t base, uint32_t index) { return vt3741_dpm_read_fcn(user, base, index); }

/* Creates a sub-interrupt receiver that reaches the module's flag words through the two access
   wrappers above, then attaches it to the descriptor of the module's hardware interrupt line. The
   module address travels as the user pointer. */
void fpga_tp1_init_receiver(uint32_t address, uint32_t flag_word_index) {
  const int number = fpga_module_number(address);
  vtsint_receiver_struct *r =
      vtsint_define_int_receiver_function(8, flag_word_index, 0, flag_word_index, (void *)(uintptr_t)address, 16,
                                          sint_write, sint_read, VTSINT_MODE_CLEAR, VTSINT_ACK_FPGA);
  if (!r) {
    FPGA_FAIL(334, "fpga_tp1_init_receiver (Module %d): Sub-interrupt receiver allocation error", number);
    return;
  }
  uint16_t line = 0;
  VtIntDescriptor *d = NULL;
  /* The line number is filled in by the first call, so the descriptor lookup must stay behind the
     || and run on success alone. */
  if (vt3741_get_hw_interrupt_by_index(address, 1, &line) != 0 || !(d = vt3741_get_int_descriptor_ptr(line))) {
    FPGA_FAIL(335, "fpga_tp1_init_receiver (Module %d): Hardware Interrupt line not found", number);
    return;
  }
  d->receiver = r;
}

void fpga_tp1_rst(uint32_t address) {
  fpga_wr(address, FPGA3741_RESET, FPGA3741_RESET_ASSERT);
  /* Holds the reset asserted for a full second. Nothing waits after the release; fpga_tp1_init
     polls for DONE itself. */
  fpga_tp1_busy_wait(RESET_WAIT_S);
  fpga_wr(address, FPGA3741_RESET, FPGA3741_RESET_RELEASE);
}

/* Reads until the masked bits equal want, giving 0, or -1 after 0xFFFFF (1048575) reads. The limit
   is a count, so its duration depends on the access speed. */
static int ctrl_poll(uint32_t address, uint16_t mask, uint16_t want) {
  for (uint32_t k = 0; k < CTRL_POLLS; ++k)
    if ((fpga_rd(address, FPGA3741_CTRL_STATUS) & mask) == want) return 0;
  return -1;
}

/* Runs one controller command: unlock, wait until not busy, load command and value, start, wait
   for done. The start must follow the command and value it acts on. If the first wait runs out,
   the command is skipped and both timeouts share one message. */
static void autoboot(uint32_t address, uint16_t value, const char *who) {
  fpga_wr(address, FPGA3741_CTRL_KEY, FPGA3741_CTRL_UNLOCK);
  int rc = ctrl_poll(address, FPGA3741_CTRL_BUSY, 0);
  if (rc == 0) {
    fpga_wr(address, FPGA3741_CTRL_COMMAND, FPGA3741_CTRL_SET_AUTOBOOT);
    fpga_wr(address, FPGA3741_CTRL_VALUE, value);
    fpga_wr(address, FPGA3741_CTRL_START, 1);
    rc = ctrl_poll(address, FPGA3741_CTRL_DONE_MASK, FPGA3741_CTRL_DONE);
  }
  if (rc != 0) FPGA_FAIL(307, "%s: Fatal hardware error on the FPGA module type 1! See logfile for details.", who);
}

void fpga_tp1_enable_autoboot(uint32_t address) { autoboot(address, FPGA3741_AUTOBOOT_ON, "fpga_tp1_enable_autoboot"); }
void fpga_tp1_disable_autoboot(uint32_t address) {
  autoboot(address, FPGA3741_AUTOBOOT_OFF, "fpga_tp1_disable_autoboot");
}

/* Builds an error word from three registers and logs a summary line plus one line for each bit
   set. It ends nothing itself; the callers mask the result with ERROR_FATAL and decide. */
uint32_t fpga_tp1_detect_onboard_errors(uint32_t address) {
  const uint32_t volt = fpga_rd(address, FPGA3741_VOLTAGE);
  const uint32_t status = fpga_rd(address, FPGA3741_STATUS);
  const uint32_t test_if = fpga_rd(address, FPGA3741_TEST_IF);
  const uint32_t trip = FPGA3741_VOLT_OVERCURRENT | FPGA3741_VOLT_MISSING;
  uint32_t e = 0;
  if (status & FPGA3741_ST_CRC_ERROR) e |= 0x1u;
  /* Both trip bits must be set for 0x2, whereas 0x4 needs the missing bit clear, so the two are
     not reported together. */
  if ((volt & trip) == trip) e |= 0x2u;
  if ((volt & FPGA3741_VOLT_RAIL) && !(volt & FPGA3741_VOLT_MISSING)) e |= 0x4u;
  if (test_if & 1u) e |= 0x8u;
  if (!e) return 0;
  const unsigned long w = e;
  msg_info_printf(FPGA_TP1_MSG_MODULE, 0, "FPGA_TP1 firmware error(s) 0x%01lX detected!", w);
  if (e & 0x1u)
    msg_info_printf(FPGA_TP1_MSG_MODULE, 0, "FPGA_TP1 firmware error 0x%01lX! CRC-Error while programming FPGA.", 1ul);
  if (e & 0x2u)
    msg_info_printf(FPGA_TP1_MSG_MODULE, 0,
                    "FPGA_TP1 firmware error 0x%01lX! Overvoltage or overcurrent fault on PB module.", 2ul);
  if (e & 0x4u)
    msg_info_printf(FPGA_TP1_MSG_MODULE, 0, "FPGA_TP1 firmware error 0x%01lX! Incorrect voltage on PB module. 0x%X",
                    4ul, (unsigned)volt);
  if (e & 0x8u)
    msg_info_printf(FPGA_TP1_MSG_MODULE, 0,
                    "FPGA_TP1 firmware error 0x%01lX! Error while using interface for automated test.", 8ul);
  return e;
}

void fpga_tp1_evaluate_onboard_errors(void) {
  /* With a period of 1000, calls 1 to 999 return here; the 1000th resets the counter and does the
     check, which keeps the background load low. */
  if (++watch_calls < FPGA_TP1_ERROR_WATCH_PERIOD) return;
  watch_calls = 0;
  /* The flags are per slot while fpga_tp1_address_table counts modules in slot order:
   * the slot's own module address is the one to watch. */
  for (unsigned slot = 0; slot < 16; ++slot) {
    if (FpgaTp1InitDone[slot] != 1) continue;
    const uint32_t e = fpga_tp1_detect_onboard_errors(vt3741_slot_module_address(slot)) & ERROR_FATAL;
    if (!e) continue;
    msg_info_printf(0, 0, "ERRORSTATE: %X", (unsigned)e);
    FPGA_FAIL(307,
              "fpga_tp1_evaluate_onboard_errors: Fatal hardware error on the FPGA module type 1! See logfile for "
              "details.");
    return;
  }
}

uint32_t fpga_tp1_error_watch_calls(void) { return watch_calls; }

void fpga_tp1_get_board_rev(uint32_t address, uint32_t *revision, uint32_t *second) {
  const uint16_t v = fpga_rd(address, FPGA3741_BOARD_REV);
  *revision = v & 0xFu;
  *second = (v >> 8) & 0x1Fu;
}

void fpga_tp1_get_fw_id(uint32_t address, uint32_t *family, uint32_t *revision, uint32_t *sub_revision) {
  /* The family is 14 bits wide: 0x01120304 gives family 0x112, revision 3 and sub-revision 4.
     fpga_tp1_get_pb_id uses the same widths, so that fpga_tp1_init can compare the two directly. */
  const uint32_t v = fpga_rd32(address, FPGA3741_FW_ID);
  *family = (v >> 16) & 0x3FFFu;
  *revision = (v >> 8) & 0xFFu;
  *sub_revision = v & 0xFFu;
}

void fpga_tp1_get_pb_id(uint32_t address, uint32_t *family, uint32_t *revision, uint32_t *sub_revision) {
  *family = fpga_rd(address, FPGA3741_PB_FAMILY) & 0x3FFFu;
  const uint16_t r = fpga_rd(address, FPGA3741_PB_REVISION);
  *revision = (r >> 8) & 0xFFu;
  *sub_revision = r & 0xFFu;
}

void fpga_tp1_get_appl_id(uint32_t address, uint32_t id[2]) {
  id[0] = fpga_rd32(address, FPGA3741_APPL_ID_LOW);
  id[1] = fpga_rd32(address, FPGA3741_APPL_ID_HIGH);
}

/* Unpacks four characters from each name register, lowest byte first: 0x44434241 gives "ABCD".
   Four times FPGA3741_NAME_REGS must not exceed the 256 bytes of text. */
void fpga_tp1_get_appl_id_string(uint32_t address, char text[256]) {
  for (unsigned k = 0; k < FPGA3741_NAME_REGS; ++k) {
    const uint32_t w = fpga_rd32(address, FPGA3741_NAME + FPGA3741_STRIDE * k);
    for (unsigned b = 0; b < 4; ++b) text[4 * k + b] = (char)(w >> (8 * b));
  }
  /* Ends the string even when the registers fill the whole buffer, at the cost of the last
     character. */
  text[255] = 0;
}

/* Source i owns mask bit 2i + 1, so sources 0x5 (0 and 2) give 0x22. Source bits above 7 are
   ignored. */
static uint32_t mask_bits(uint32_t sources) {
  uint32_t m = 0;
  for (unsigned i = 0; i < 8; ++i)
    if (sources >> i & 1u) m |= 1u << (2 * i + 1);
  return m;
}

void fpga_tp1_enable_int(uint32_t address, uint32_t sources) {
  const uint32_t mask = fpga_rd32(address, FPGA3741_INT_MASK);
  fpga_wr32(address, FPGA3741_INT_ENABLE, 1);
  /* Adds to the mask read above, so sources enabled earlier stay enabled. */
  fpga_wr32(address, FPGA3741_INT_MASK, mask | mask_bits(sources));
}

void fpga_tp1_disable_int(uint32_t address, uint32_t sources) {
  const uint32_t mask = fpga_rd32(address, FPGA3741_INT_MASK) & ~mask_bits(sources);
  fpga_wr32(address, FPGA3741_INT_MASK, mask);
  /* The module-wide enable is dropped once the mask reads back as zero; until then other sources
     still need it. */
  if (fpga_rd32(address, FPGA3741_INT_MASK) == 0) fpga_wr32(address, FPGA3741_INT_ENABLE, 0);
}

void fpga_tp1_ack_int(uint32_t address) { (void)address; }
void fpga_tp1_read_int(uint32_t address) { (void)address; }
int fpga_tp1_pending_int(uint32_t address) {
  (void)address;
  return 0;
}
