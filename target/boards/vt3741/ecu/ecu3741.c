/* The ECU interface module: the set-up of its three kinds of sub-interrupt channel, data
 * words, and the ECU's connection and software version, each reported once per change. */
#include "ecu3741.h"

#include <math.h>

#include "can3741_msg.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtsint.h"
#include "vtsint_wb.h"
#include "zpr_vt3741_abi.h"

/* Rows of setup_done. SETUPS counts them and bounds the loop in ecu_tp1_slot_forget, so a new kind
   has to go before it. */
enum { SETUP_RECEIVER, SETUP_BB_RECEIVER, SETUP_SENDER, SETUP_WORD_RECEIVER, SETUPS };
/* CONN_UNSEEN must stay zero, the value the static array starts with. It is kept apart from
   CONN_LOST so that a first look that finds the ECU is silent while a first look that does not
   still warns. */
enum { CONN_UNSEEN, CONN_LOST, CONN_UP };
/* The order counts: ecu_tp1_version_check reports the revision only while the state is below
   VER_SEEN, so the states after it imply that the revision has been reported. */
enum { VER_NONE, VER_NOT_YET, VER_SEEN = 3, VER_WRONG_BUILD, VER_TOO_OLD };

static uint8_t setup_done[SETUPS][16];
static uint8_t connection[16];
/* Indexed by the low five bits of the interrupt line, unlike the two arrays above, which go by
   slot. */
static uint8_t version_state[32];
extern uint16_t vt3741_module_descriptor_table[16];
extern uint32_t can_tp1_debug_word;

static unsigned slot_of(uint32_t address) { return VT3741_MODULE_SLOT(address); }
/* The module address itself travels as the user pointer of the access callbacks; nothing here
   dereferences it. */
static void *user_of(uint32_t address) { return (void *)(uintptr_t)address; }

static void numbers(unsigned slot, int *variant, int *ordinal) {
  *variant = vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + slot];
  *ordinal = vt3741_get_current_module_number(ECU_TP1_MODULE_TYPE, (uint16_t)*variant, slot);
}

static void sint_write(void *user, uint32_t index, uint32_t bank, uint32_t value) {
  vt3741_dpm_write_fcn(user, index, bank, value);
}
static uint32_t sint_read(void *user, uint32_t index, uint32_t bank) { return vt3741_dpm_read_fcn(user, index, bank); }
static void block_read(void *user, uint32_t index, uint32_t count, uint16_t *dest, uint32_t unused) {
  vt3741_dpm_block_read_fcn(user, index, count, dest, unused);
}

/* The steps every set-up shares up to its line; the line, or -1 after a fatal report. */
static int setup_line(uint32_t address, int sender) {
  const unsigned slot = slot_of(address);
  const char *what = sender ? "sender" : "receiver";
  /* With neither bit set the value is no module address but the zero-based index that was asked
     for, hence the + 1 in the text: 4 is reported as "no 5." */
  if (!(address & (1u << 25 | 1u << 26))) {
    msg_error_printf(ECU_TP1_MSG_MODULE, sender ? 108 : 107,
                     "TP1 Subinterrupt %s init: no %d. ECU TP1 module available", what, (int)address + 1);
    /* vt3741_exit can be replaced by a function that returns, as the tests do, so the return below
       is needed to keep the set-up from going on. */
    vt3741_exit(1);
    return -1;
  }
  if (vt3741_IO_cfg_section[ZPR_VT3741_IO_TYPE + slot] != ECU_TP1_MODULE_TYPE ||
      vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + slot] != 1) {
    msg_error_printf(ECU_TP1_MSG_MODULE, sender ? 104 : 101, "TP1 Subinterrupt %s init: no such module at position %d",
                     what, (int)slot);
    vt3741_exit(1);
    return -1;
  }
  (void)ecu_tp1_check_connection(address);
  uint16_t line = 0;
  if (vt3741_get_hw_interrupt(address, ECU_TP1_MODULE_TYPE, 1, &line) != 0) {
    int variant, ordinal;
    numbers(slot, &variant, &ordinal);
    msg_error_printf(ECU_TP1_MSG_MODULE, sender ? 105 : 102,
                     "TP%d_M%d Subinterrupt %s init: no interrupt found at position %d", variant, ordinal, what,
                     (int)slot);
    vt3741_exit(1);
    return -1;
  }
  return line;
}

/* Last step of each set-up: a null channel is fatal and leaves the descriptor table entry as it
   was. */
static void setup_done_report(uint32_t address, int sender, int line, int ok) {
  const unsigned slot = slot_of(address);
  int variant, ordinal;
  numbers(slot, &variant, &ordinal);
  const char *what = sender ? "sender" : "receiver";
  if (!ok) {
    msg_error_printf(ECU_TP1_MSG_MODULE, sender ? 106 : 103, "TP%d_M%d Subinterrupt %s init: memory allocation error",
                     variant, ordinal, what);
    vt3741_exit(1);
    return;
  }
  /* The later calls get from slot to line through this entry, so they depend on a set-up having
     come this far. */
  vt3741_module_descriptor_table[slot] = (uint16_t)line;
  /* Success is reported only with bit 0 of the debug word set; the failures above are reported
     regardless. */
  if (can_tp1_debug_word & 1u)
    msg_info_printf(ECU_TP1_MSG_MODULE, sender ? 102 : 101,
                    "TP%d_M%d Subinterrupt %s init: subinterrupt %s initialized", variant, ordinal, what, what);
}

/* Both bit-flag receivers share this body; which selects the setup_done row and, further down, the
   mode. As the rows differ, one kind having run does not hold back the other on the same slot. */
static void receiver_init(int which, uint32_t address, uint32_t count, uint32_t flag_index, uint32_t ack_index) {
  const unsigned slot = slot_of(address);
  if (setup_done[which][slot]) return;
  setup_done[which][slot] = 1; /* before the checks: a failed first call is not repeated */
  const int line = setup_line(address, 0);
  if (line < 0) return;
  VtIntDescriptor *d = vt3741_get_int_descriptor_ptr((uint16_t)line);
  /* A line serves one form of receiver at a time: this drops the word-based one, and
     ecu_tp1_subint_init drops the bit-flag one in turn. */
  if (d) d->word_receiver = NULL;
  /* The "bb" receiver takes the flags as they stand: nothing raised before counts. */
  vtsint_receiver_struct *r =
      vtsint_define_int_receiver_fcn(count, flag_index, ack_index, ECU_TP1_TRIGGER, user_of(address), 16, sint_write,
                                     sint_read, which == SETUP_BB_RECEIVER ? VTSINT_MODE_KEEP : VTSINT_MODE_CLEAR);
  if (r && d) d->receiver = r;
  setup_done_report(address, 0, line, r != NULL);
}

void ecu_tp1_sint_receiver_init(uint32_t address, uint32_t count, uint32_t flag_index, uint32_t ack_index) {
  receiver_init(SETUP_RECEIVER, address, count, flag_index, ack_index);
}
void ecu_tp1_sint_bb_receiver_init(uint32_t address, uint32_t count, uint32_t flag_index, uint32_t ack_index) {
  receiver_init(SETUP_BB_RECEIVER, address, count, flag_index, ack_index);
}

/* Touches neither receiver field of the descriptor, so a sender can share the line with either
   form of receiver, whichever is set up first. */
void ecu_tp1_sint_sender_init(uint32_t address, uint32_t count, uint32_t flag_index, uint32_t ack_index) {
  const unsigned slot = slot_of(address);
  if (setup_done[SETUP_SENDER][slot]) return;
  setup_done[SETUP_SENDER][slot] = 1;
  const int line = setup_line(address, 1);
  if (line < 0) return;
  vtsint_sender_struct *s = vtsint_define_int_sender_fcn(count, flag_index, ack_index, ECU_TP1_TRIGGER,
                                                         user_of(address), 16, sint_write, sint_read, 0);
  VtIntDescriptor *d = vt3741_get_int_descriptor_ptr((uint16_t)line);
  if (s && d) d->sender = s;
  setup_done_report(address, 1, line, s != NULL);
}

void ecu_tp1_subint_init(uint32_t address, uint32_t count, uint32_t base_index) {
  const unsigned slot = slot_of(address);
  if (setup_done[SETUP_WORD_RECEIVER][slot]) return;
  setup_done[SETUP_WORD_RECEIVER][slot] = 1;
  const int line = setup_line(address, 0);
  if (line < 0) return;
  VtIntDescriptor *d = vt3741_get_int_descriptor_ptr((uint16_t)line);
  if (d) d->receiver = NULL;
  vtsint_wb_receiver_struct *r = vtsint_wb_define_receiver(user_of(address), count, base_index, ECU_TP1_TRIGGER,
                                                           sint_write, sint_read, block_read);
  if (r && d) d->word_receiver = r;
  setup_done_report(address, 0, line, r != NULL);
}

/* Goes from slot to line to descriptor. Callers check both the result and the channel field they
   need, since a line may have only one direction set up. */
static VtIntDescriptor *descriptor(uint32_t address) {
  return vt3741_get_int_descriptor_ptr(vt3741_module_descriptor_table[slot_of(address)]);
}

/* Gives -1 without a sender, otherwise the result of vtsint_interrupt: 0 when raised, nonzero
   while the previous raise of the same number is still unacknowledged. */
int ecu_tp1_sint_interrupt(uint32_t address, uint32_t number) {
  VtIntDescriptor *d = descriptor(address);
  return d && d->sender ? vtsint_interrupt(d->sender, number) : -1;
}

void ecu_tp1_end_of_sint_set(uint32_t address, uint32_t number) {
  VtIntDescriptor *d = descriptor(address);
  if (d && d->word_receiver) vtsint_wb_end_of_sint_set(d->word_receiver, number);
}

void ecu_tp1_end_of_int_set(uint32_t address) { vt3741_dpm_write_fcn(user_of(address), ECU_TP1_TRIGGER, 0, 0); }

/* Values outside a signed word are held at its ends rather than wrapped. */
void ecu_tp1_write(uint32_t address, uint32_t count, const double *values, const uint32_t *indices) {
  for (uint32_t k = 0; k < count; ++k) {
    /* Fractions go toward zero before the range is checked: 12.9 becomes 12 and -1.7 becomes -1,
       stored as 0xFFFF. */
    double v = trunc(values[k]);
    /* Written as a negated test so that NaN, for which every comparison is false, lands here too
       and is sent as 0. The limits must come before the cast, because converting an out-of-range
       double to int16_t is undefined. */
    if (!(v >= -32768.0)) v = isnan(v) ? 0.0 : -32768.0;
    if (v > 32767.0) v = 32767.0;
    vt3741_dpm_write_fcn(user_of(address), indices[k], 0, (uint16_t)(int16_t)v);
  }
}

/* Words come back unsigned, so this does not mirror ecu_tp1_write for negative values: a -1
   written there reads as 65535 here. */
void ecu_tp1_read(uint32_t address, uint32_t count, double *values, const uint32_t *indices) {
  for (uint32_t k = 0; k < count; ++k)
    values[k] = (double)(vt3741_dpm_read_fcn(user_of(address), indices[k], 0) & 0xFFFFu);
}

/* Returns 1 when connected, 0 when not. Messages and bit 1 of the host's flag word follow changes
   of the stored state, so repeated calls with the same status are silent. */
int ecu_tp1_check_connection(uint32_t address) {
  const unsigned slot = slot_of(address);
  int variant, ordinal;
  numbers(slot, &variant, &ordinal);
  uint16_t *flag = &vt3741_cfg_section->io_module_flag[slot];
  if (!(vt3741_dpm_read_fcn(user_of(address), ECU_TP1_STATUS, 0) & 1u)) {
    /* CONN_UNSEEN passes this test as well, so a module without an ECU at the first look is warned
       about once. */
    if (connection[slot] != CONN_LOST) {
      msg_warning_printf(ECU_TP1_MSG_MODULE, 104, "TP%d_M%d ECU connection check: No connection to ECU!", variant,
                         ordinal);
      connection[slot] = CONN_LOST;
      *flag &= (uint16_t)~2u;
    }
    return 0;
  }
  if (connection[slot] == CONN_LOST)
    msg_info_printf(ECU_TP1_MSG_MODULE, 104, "TP%d_M%d ECU connection check: Connection to ECU established!", variant,
                    ordinal);
  /* Connected from the first look on: the host sees it too. */
  if (connection[slot] != CONN_UP) *flag |= 2u;
  /* Set only after both tests above, which still need the previous state. */
  connection[slot] = CONN_UP;
  return 1;
}

/* Returns 0 when the software fits, 1 when no version is available yet, 3 when it is too old and 4
   when it is built for another target. The build is tested first, so 4 wins when both faults
   apply. The result is worked out anew on each call; only the messages depend on the state. */
int ecu_tp1_version_check(uint32_t address) {
  const unsigned slot = slot_of(address);
  const uint16_t line = vt3741_module_descriptor_table[slot];
  VtIntDescriptor *d = vt3741_get_int_descriptor_ptr(line);
  vtsint_wb_receiver_struct *r = d ? d->word_receiver : NULL;
  int variant, ordinal;
  numbers(slot, &variant, &ordinal);
  uint8_t *state = &version_state[line & 31u];
  /* The version words are read only once the partner is active. If it goes inactive after a
     revision was seen, the result is 1 again but without a message, as the state is no longer
     VER_NONE. */
  if (!r || !r->partner_active) {
    if (*state == VER_NONE) {
      msg_warning_printf(ECU_TP1_MSG_MODULE, 101, "TP%d_M%d ECU version check: ECU SW Vs. not yet available!", variant,
                         ordinal);
      *state = VER_NOT_YET;
    }
    return 1;
  }
  void *u = user_of(address);
  const uint32_t flags = vt3741_dpm_read_fcn(u, r->base, 2);
  /* Bank 1 holds the high byte and bank 0 the low one. The major number sits in bits 11 and up,
     the minor in 7 to 10, the last number in 3 to 6 and the letter code in 1 and 2: 1.15.b3 is
     0x0F9A. */
  const uint32_t v = (vt3741_dpm_read_fcn(u, r->base, 1) & 0xFFu) << 8 | (vt3741_dpm_read_fcn(u, r->base, 0) & 0xFFu);
  if (*state < VER_SEEN) {
    /* Codes 0 and 3 have no letter and take the shorter text below. */
    static const char letters[4] = {0, 'b', 'a', 0};
    const char letter = letters[(v >> 1) & 3u];
    if (letter)
      msg_info_printf(ECU_TP1_MSG_MODULE, 103, "TP%d_M%d ECU version check: ECU Travan Kit rev. %d.%d.%c%d detected.",
                      variant, ordinal, (int)(v >> 11), (int)(v >> 7) & 15, letter, (int)(v >> 3) & 15);
    else
      msg_info_printf(ECU_TP1_MSG_MODULE, 103, "TP%d_M%d ECU version check: ECU Travan Kit rev. %d.%d.%d detected.",
                      variant, ordinal, (int)(v >> 11), (int)(v >> 7) & 15, (int)(v >> 3) & 15);
    *state = VER_SEEN;
  }
  if (!(flags & 4u)) {
    if (*state != VER_WRONG_BUILD)
      msg_warning_printf(ECU_TP1_MSG_MODULE, 102,
                         "TP%d_M%d ECU version check: ECU software is not compiled for VT3741!", variant, ordinal);
    *state = VER_WRONG_BUILD;
    return 4;
  }
  /* The mask leaves major and minor only, and 0x1000 is 2 << 11, revision 2.0. For 1.15.b3 it
     leaves 0x0F80, which is below and so too old. */
  if ((v & 0xFF80u) < 0x1000u) {
    if (*state != VER_TOO_OLD)
      msg_warning_printf(ECU_TP1_MSG_MODULE, 103,
                         "TP%d_M%d ECU version check: ECU software rev. %d.%d or higher required!", variant, ordinal, 2,
                         0);
    *state = VER_TOO_OLD;
    return 3;
  }
  return 0;
}

/* Leaves the descriptor table entry and the channels in the line's descriptor alone; the entry is
   needed here to find the version state, and the next set-up replaces the channels. */
void ecu_tp1_slot_forget(uint32_t address) {
  const unsigned slot = slot_of(address);
  for (int k = 0; k < SETUPS; ++k) setup_done[k][slot] = 0;
  connection[slot] = CONN_UNSEEN;
  const uint16_t line = vt3741_module_descriptor_table[slot];
  version_state[line & 31u] = VER_NONE;
}
