/* VT6442: conversions that touch no board (bit timing, data packing, slave time) and the
 * board's error handler with its texts. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "int3626.h"
#include "vt6442.h"
#include "vtmsg.h"
#include "xpb.h"

/* Converts bit timing, byte arrays and slave times by plain arithmetic, and gives the board's
   errors one common way out. The two baud rate functions share a register layout, one evaluating
   the bit fields and the other searching for values to put in them. The error handler looks a code
   up in the text table, prints it under the interrupt lock and then, for most codes, ends the
   process unless exits are being avoided. */
const uint32_t can_len_arr[9] = {0, 1, 1, 1, 1, 2, 2, 2, 2};
float vt6442_timerticks = 8.0e-8f;

#define TICKS_PER_HIGH 2147483648.0 /* the low part counts 31 bits */
#define REV_FAST_WINDOW 7u
#define REV_MAX_SECONDS 40.0

double vt6442_time_convert(uint32_t lo, uint32_t hi) {
  /* hi counts wraps of the low part: hi 1 with lo 5 is 2147483653 ticks. */
  return ((double)hi * TICKS_PER_HIGH + (double)lo) * VT6442_TICK;
}

/* In 64 bits: callers that need the 32-bit word check the range themselves, so a long time
 * is refused there instead of wrapping here. */
int64_t vt6442_time2count(unsigned slot, double seconds) {
  /* Testing the slot first keeps the revision lookup in range. Above revision 7, 60 s is cut to 40
     s. */
  if (slot < VT6442_SLOTS && vt6442_revision[slot] > REV_FAST_WINDOW && seconds > REV_MAX_SECONDS)
    seconds = REV_MAX_SECONDS;
  return (int64_t)(seconds / VT6442_TICK);
}

double vt6442_calculate_baudrate(uint32_t btr0, uint32_t btr1, double clock) {
  const double k = clock <= 10000000.0 ? 1.0 : 2.0;
  /* With btr0 0x01 and btr1 0x1C at 16 MHz this is 16000000 / (2 * 2 * 16) = 250000. The added
     constants keep the divisor above zero for any register value. */
  return clock / (k * (double)((btr0 & 0x3Fu) + 1u) * (double)(((btr1 >> 4) & 7u) + (btr1 & 0xFu) + 3u));
}

static uint32_t largest_divisor(uint32_t n, uint32_t limit) {
  for (uint32_t d = limit < n ? limit : n; d > 1; --d)
    if (n % d == 0) return d;
  return 1;
}

int vt6442_baudrate_calculate_inv(uint32_t baud, uint32_t *clock_out, uint32_t *btr0_out, uint32_t *btr1_out) {
  if (baud == 0) return 120;
  int32_t n = (int32_t)(8000000u / baud + 1u);
  uint32_t c, b;
  /* n is split into a prescaler b of 1 to 64 and c steps of 6 to 25, and is lowered until that
     works. At 275000 baud, n starts at 29, which is prime and gives c = 1, so 28 with c = 14 and b
     = 2 is taken. */
  for (;;) {
    if (--n < 6) return 120;
    c = largest_divisor((uint32_t)n, 25);
    b = (uint32_t)n / c;
    if (b >= 1 && b <= 64 && c >= 6) break;
  }
  /* Capping e at 16 lets e - 1 fit the low four bits of btr1, and c - e - 2 then stays within the
     three bits above. */
  const uint32_t e = c > 20 ? 16 : c <= 7 ? c - 3 : c - 4;
  uint32_t g = c - e;
  while (g > 1 && !(g - 1 <= 4 && g - 1 < e)) --g;
  /* The clock follows the n that was found, so lowering n does not shift the rate. 500000 baud
     gives n = 16, clock 16000000, btr0 0x80 and btr1 0x2B. */
  if (clock_out) *clock_out = 2u * baud * (uint32_t)n;
  if (btr0_out) *btr0_out = (b - 1) + (g - 2) * 64u;
  if (btr1_out) *btr1_out = ((c - e - 2) << 4) + (e - 1);
  return 0;
}

void vt6442_pack_block_8in32(const int32_t *bytes, uint32_t *words, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t w = 0;
    /* The mask stops a negative input from spilling into other bytes. 0x11, 0x22, 0x33, 0x44
       become 0x44332211. */
    for (uint32_t k = 0; k < 4; ++k) w |= ((uint32_t)bytes[4 * i + k] & 0xFFu) << (8 * k);
    words[i] = w;
  }
}

void vt6442_unpack_block_32in8(const uint32_t *words, int32_t *bytes, uint32_t length) {
  for (int k = 0; k < 8; ++k) bytes[k] = 0;
  if (length == 0) return;
  if (length > 8) length = 8;
  /* A full word skips the mask because shifting a 32-bit value by 32 is undefined. Length 3 masks
     with 0xFFFFFF, so the fourth byte stays 0. */
  const uint32_t first = length >= 4 ? words[0] : words[0] & ((1u << (8 * length)) - 1u);
  for (int k = 0; k < 4; ++k) bytes[k] = (int32_t)((first >> (8 * k)) & 0xFFu);
  if (length <= 4) return;
  const uint32_t rest = length - 4;
  const uint32_t second = rest >= 4 ? words[1] : words[1] & ((1u << (8 * rest)) - 1u);
  for (int k = 0; k < 4; ++k) bytes[4 + k] = (int32_t)((second >> (8 * k)) & 0xFFu);
}

int vt6442_check_version(uint32_t firmware) {
  const uint32_t major = (firmware >> 11) & 0x1Fu, minor = (firmware >> 7) & 0xFu;
  /* Only firmware words with bit 0 set are checked. 2.9 gives 2 * 256 + 9 * 16 = 0x290 and passes,
     2.8 gives 0x280 and returns 109. */
  return (firmware & 1u) && major * 256u + minor * 16u < 0x290u ? 109 : 0;
}

/* ---- error handler ------------------------------------------------------------------------ */

struct error_text {
  /* code is looked up, number is printed: code 8 is reported as 107. */
  int code, number;
  const char *text;
};

static const struct error_text texts[] = {
    {1, 101, "memory: Allocation error on master."},
    {101, 101, "memory: Allocation error on master."},
    {2, 102, "queue: Illegal communication queue."},
    {3, 103, "index: Illegal function index."},
    {4, 104, "queue: Master to slave overflow."},
    {8, 107, "slave: Memory allocation error."},
    {9, 108, "queue: Slave to master overflow."},
    {105, 105, "subint: Init failed by master."},
    {109, 109, "slave: Wrong firmware version."},
    {120, 120, "baudrate: Illegal. "},
    {121, 121, "baudrate: Too low (min. 10 kBaud)!"},
    {122, 122, "baudrate: Too high (max. 1 MBaud)!"},
    {123, 123, "channel: Use range 0..3 !"},
    {124, 124, "Frequency < 5 MHz!"},
    {125, 125, "Frequency > 16 MHz!"},
    {126, 126, "Execute transc. select function first!"},
    {127, 127, "baudrate: Too high for the tranceiver."},
    {140, 140, "format: Wrong format."},
    {141, 141, "subint: Use range 0..30 !"},
    {142, 142, "subint: Used for busoff!"},
    {143, 143, "id: Illegal id or id conflict."},
    {144, 144, "Too much messages (max. 200)!"},
    {145, 145, "starttime: Too high (max. 420s)!"},
    {146, 146, "rep. time: Too high (max. 100s)!"},
    {147, 147, "rep. time: Too low!"},
    {148, 148, "timeout: Too high (max. 100s)!"},
    {149, 149, "timeout: Too low!"},
    {150, 150, "No RM mailbox free (max. 10)!"},
    {151, 151, "RQTX message wasn't registered!"},
    {152, 152, "canCh: The CAN channel wasn't initialized."},
    {153, 153, "TX queue: Not initialized!"},
    {154, 154, "TX message is not registered!"},
    {155, 155, "Not a TX message!"},
};

static const struct error_text *find(int code) {
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i)
    if (texts[i].code == code) return &texts[i];
  return NULL;
}

const char *vt6442_error_text(int code, uint32_t base) {
  if (code == 0) return NULL;
  /* Code 7 has no table row because its text depends on the board's I/O error state. */
  if (code == 7)
    return vt6442_ioerror_state_get(base) ? "I/O-error on one board on the XPB bus." : "slave: Not responding.";
  const struct error_text *t = find(code);
  return t ? t->text : "Unknown error!";
}

void vt6442_can_error_handler(int slot, int code, const char *function) {
  if (code == 0) return;
  torlib_int_lock_t l = torlib_int_lock();
  const uint32_t base = xpb_fast_form_base((unsigned)slot);
  const struct error_text *t = find(code);
  if (code == 7) {
    const int io = vt6442_ioerror_state_get(base);
    msg_error_printf(VT6442_MODULE, io ? 202 : 106, "%s(%d,..)%s", function, slot,
                     io ? "I/O-error on one board on the XPB bus." : "slave: Not responding.");
  } else if (!t) {
    msg_error_printf(VT6442_MODULE, code, "Unknown error!");
  } else {
    msg_error_printf(VT6442_MODULE, t->number, "%s(%d,..)%s", function, slot, t->text);
    if (code == 109) {
      msg_error_printf(VT6442_MODULE, 109, "Firmware rev. %d.%d or higher required.", 2, 9);
      msg_error_printf(VT6442_MODULE, 109, "Refer to <VANTOR_ROOT>\\VT6442\\Firmware\\VT3626_VT6442_FW%d_%d_x_Prg.txt.",
                       2, 9);
    }
  }
  torlib_int_unlock(l);
  /* These three codes are printed but never end the process, so callers must handle the failure
     themselves. */
  if (code >= 153 && code <= 155) return;
  /* A caller that asked the bus to avoid exits gets the exit value instead. */
  if (xpb_avoid_exit) {
    xpb_exit_val = 1;
    return;
  }
  exit(1);
}
