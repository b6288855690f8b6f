/* CAN channels: the channel object, the bit-timing search and its inverse, channel start,
 * settings and the channel-wide commands, all on master/slave channel 0. */
#include <stdlib.h>

#include "can3741_priv.h"

/* Turns a wanted baud rate into two bit-timing words, builds or refills the channel object of a
   slot and announces it to the module over queue 0. can_tp1_channel_init searches for the words
   and hands them to can_tp1_channel_init_advanced, which must succeed before can_tp1_channel_start
   or a channel command has an object to work on. The arrays here are indexed by slot and shared
   with message registration, which reads the claimed subinterrupts and narrows the id mask. */
uint8_t can_tp1_channel_started[16][2];
/* can_tp1_glob_mask keeps a 1 for each id bit in which the RX ids taken in by can_tp1_check_ident
   agree so far, and can_tp1_glob_id holds the AND of those ids. can_tp1_glob_no is 0 until the
   first one arrives. */
uint32_t can_tp1_glob_id[16][2], can_tp1_glob_no[16][2], can_tp1_glob_mask[16][2];
uint8_t can_tp1_subints[16][16];
static can_tp1_channel_struct *can_tp1_ch_map[16][2];

#define MAX_BAUD 1000000u

static uint32_t min_baud(uint32_t clock) { return clock == 36000000u ? 11250u : 10000u; }

/* Inverse of the search below: the prescaler is btr0's low 6 bits plus 64 times its high byte,
   plus 1. With clock 24000000, btr0 0x80 and btr1 0x6F it is 1, the segments are 16 and 7, and the
   result is 24000000 / (2 * 24) = 500000. */
uint32_t can_tp1_calculate_baudrate(uint32_t btr0, uint32_t btr1, uint32_t clock) {
  const uint32_t p = ((btr0 & 0x3Fu) | (btr0 >> 8) * 64u) + 1u;
  const uint32_t t1 = (btr1 & 0xFu) + 1u, t2 = ((btr1 >> 4) & 7u) + 1u;
  return clock / ((p * 2u) * (t1 + t2 + 1u));
}

static void mismatch_warning(uint32_t address, int channel, uint32_t actual) {
  int variant = 0, ordinal = 0;
  can_tp1_module_numbers(CAN3741_SLOT(address), &variant, &ordinal);
  msg_warning_printf(CAN_TP1_MSG_MODULE, 250,
                     "CAN_Tp%d_M%d: baudrate on channel %d doesn't match the desired baudrate. New baudrate = %d bit/s",
                     variant, ordinal, channel, (int)actual);
}

/* n is half the clock divided by the baud rate, rounded up, and has to be split into a prescaler p
   and t quanta per bit. Rounding up means the rate found is not above the wanted one. Both words
   are zero when 121 or 122 is returned. */
int can_tp1_baudrate_calculate(uint32_t address, int channel, uint32_t baud, uint32_t *btr0, uint32_t *btr1,
                               int quiet) {
  const int slot = CAN3741_SLOT(address);
  const uint32_t clock = can_tp1_cpu_freq[slot] ? can_tp1_cpu_freq[slot] : 24000000u;
  *btr0 = *btr1 = 0;
  /* A rate the callers' range refuses would divide by zero or never end the search. */
  if (baud < min_baud(clock) || baud > MAX_BAUD) return baud < min_baud(clock) ? 121 : 122;
  const uint32_t half = clock / 2u, pmax = clock == 64000000u ? 1024u : 64u;
  uint32_t n = (half + baud - 1u) / baud, p = 1, t = 0;
  if (n >= 6 && n <= 25) {
    t = n;
  } else {
    /* Here n needs a divisor d from 6 to 25, tried from 25 down, whose quotient fits the
       prescaler; otherwise n grows and the rate drops a little. For 10000 baud at 24 MHz n is
       1200, so d is 25 and p is 48. */
    for (;; ++n) {
      uint32_t d = 25;
      while (d >= 6 && n % d) --d;
      if (d >= 6 && n / d <= pmax) {
        t = d;
        p = n / d;
        break;
      }
    }
  }
  const uint32_t low = (p - 1u) & 0x3Fu, high = ((p - 1u) >> 6) << 8;
  uint32_t cand0[4], cand1[4], count = 0;
  int stopped = 0;
  for (uint32_t t2 = 2; t2 <= 8 && !stopped; ++t2) {
    const int t1 = (int)t - 1 - (int)t2;
    if (t1 < 3 || t1 > 16) continue;
    uint32_t here = 0;
    for (uint32_t sjw = 1; sjw <= 4; ++sjw) {
      if (sjw > t2 || (int)sjw >= t1) continue;
      if (count) {
        stopped = 1; /* a later TSEG2 with candidates ends the search */
        break;
      }
      cand0[here] = (((sjw - 1u) << 6) + low) | high;
      cand1[here] = ((t2 - 1u) << 4) + (uint32_t)t1 - 1u;
      ++here;
    }
    if (!stopped) count += here;
  }
  if (count) {
    /* If a second TSEG2 value stopped the search, SJW comes from pick; otherwise it is 1. At
       500000 baud and 24 MHz t is 24 and the first fitting split is t1 16 and t2 7 with 4
       candidates, so k is 2 and the words are 0x80 and 0x6F. */
    static const uint32_t pick[4] = {0, 1, 1, 2};
    const uint32_t k = stopped ? pick[count - 1] : 0;
    *btr0 = cand0[k] & 0xFFFFu;
    *btr1 = cand1[k] & 0xFFFFu;
  }
  const uint32_t actual = half / n;
  if (actual != baud && !quiet) mismatch_warning(address, channel, actual);
  return 0;
}

can_tp1_channel_struct *can_tp1_channel_init(uint32_t address, int channel, uint32_t baud, int mask_format,
                                             int status_subint) {
  const int slot = CAN3741_SLOT(address);
  const uint32_t clock = can_tp1_cpu_freq[slot];
  int rc = baud < min_baud(clock) ? 121 : baud > MAX_BAUD ? 122 : 0;
  uint32_t b0 = 0, b1 = 0;
  if (!rc) rc = can_tp1_baudrate_calculate(address, channel, baud, &b0, &b1, 0);
  if (rc) {
    can_tp1_error_handler(slot, rc, "can_tp1_channel_init");
    return NULL;
  }
  return can_tp1_channel_init_advanced(address, channel, b0, b1, mask_format, status_subint);
}

/* Releases the lock before reporting, because the error handler takes it itself and ends the
   application on fatal codes. */
static can_tp1_channel_struct *init_fail(int slot, int code, uint32_t lock) {
  vt3741_unlock(lock);
  can_tp1_error_handler(slot, code, "can_tp1_channel_init_advanced");
  return NULL;
}

/* A second call for the same channel refills the existing object, so pointers handed out earlier
   stay valid. The started flag is reset only when the object is first made. */
can_tp1_channel_struct *can_tp1_channel_init_advanced(uint32_t address, int channel, uint32_t btr0, uint32_t btr1,
                                                      int mask_format, int status_subint) {
  const int slot = CAN3741_SLOT(address);
  uint32_t l = vt3741_lock();
  if (channel != 0 && channel != 1) return init_fail(slot, 123, l);
  can_tp1_channel_struct *ch = can_tp1_ch_map[slot][channel];
  if (!ch) {
    if (!(ch = calloc(1, sizeof *ch))) return init_fail(slot, 101, l);
    can_tp1_ch_map[slot][channel] = ch;
    can_tp1_channel_started[slot][channel] = 0;
  }
  if (status_subint < -1 || status_subint > 14) return init_fail(slot, 141, l);
  /* Claims the subinterrupt for channel status; can_tp1_check_subint then answers 142 to a message
     that asks for it. */
  if (status_subint >= 0) can_tp1_subints[slot][status_subint] = 1;
  can_tp1_glob_id[slot][channel] = 0;
  can_tp1_glob_no[slot][channel] = 0;
  can_tp1_glob_mask[slot][channel] = 0xFFFFFFFFu;
  if (mask_format != 0 && mask_format != 4) return init_fail(slot, 140, l);
  *ch = (can_tp1_channel_struct){.address = address,
                                 .slot = (uint32_t)slot,
                                 .entry_index = -1,
                                 .channel = (uint32_t)channel,
                                 .btr0 = btr0,
                                 .btr1 = btr1,
                                 .clock = can_tp1_cpu_freq[slot],
                                 .mask_format = (uint32_t)mask_format,
                                 .status_subint = status_subint};
  /* The clock travels as two 16-bit halves, low half first, and a status_subint of -1 goes out as
     0xFFFF. */
  const uint32_t w[7] = {ch->clock & 0xFFFFu, ch->clock >> 16,      btr0, btr1, (uint32_t)status_subint & 0xFFFFu,
                         (uint32_t)channel,   (uint32_t)mask_format};
  int rc = vtmcom_send(can_tp1_task_list[slot], 0, 60, 7, w);
  if (!rc) rc = vtmcom_slave_acknowledge_check(can_tp1_task_list[slot], 0);
  if (!rc && status_subint != -1) {
    const uint32_t c = (uint32_t)channel;
    rc = vtmcom_send(can_tp1_task_list[slot], 0, 68, 1, &c);
  }
  if (rc) return init_fail(slot, rc, l);
  vt3741_unlock(l);
  return ch;
}

static int one_word(can_tp1_channel_struct *ch, uint32_t command) {
  if (!ch) return 152;
  return vtmcom_send(can_tp1_task_list[ch->slot], 0, command, 1, &ch->channel);
}

int can_tp1_channel_txqueue_clear(can_tp1_channel_struct *ch) { return one_word(ch, 93); }
int can_tp1_channel_BOff_go(can_tp1_channel_struct *ch) { return one_word(ch, 46); }
int can_tp1_channel_BOff_return(can_tp1_channel_struct *ch) { return one_word(ch, 47); }
int can_tp1_channel_all_sleep(can_tp1_channel_struct *ch) { return one_word(ch, 36); }
int can_tp1_channel_all_wakeup(can_tp1_channel_struct *ch) { return one_word(ch, 37); }

void can_tp1_channel_start(can_tp1_channel_struct *ch, int mode) {
  if (!ch) {
    can_tp1_error_handler(0, 152, "can_tp1_channel_start");
    return;
  }
  int rc;
  /* A channel already started only gets its transmit queue emptied. The flag is set after a
     successful send of command 80. */
  if (can_tp1_channel_started[ch->slot][ch->channel]) {
    rc = can_tp1_channel_txqueue_clear(ch);
  } else {
    const uint32_t w[2] = {ch->channel, mode == -1 ? 0u : (uint32_t)mode};
    rc = vtmcom_send(can_tp1_task_list[ch->slot], 0, 80, 2, w);
    if (!rc) can_tp1_channel_started[ch->slot][ch->channel] = 1;
  }
  if (rc) can_tp1_error_handler((int)ch->slot, rc, "can_tp1_channel_start");
}

int can_tp1_channel_set(can_tp1_channel_struct *ch, int kind, uint32_t value) {
  if (!ch) return 161;
  if (kind == 38 || kind == 39) {
    const uint32_t w[3] = {ch->channel, value & 0xFFFFu, value >> 16};
    return vtmcom_send(can_tp1_task_list[ch->slot], 0, (uint32_t)kind, 3, w);
  }
  if (kind != 92) return 160;
  if (value < min_baud(ch->clock)) return 121;
  if (value > MAX_BAUD) return 122;
  uint32_t b0, b1;
  if (can_tp1_baudrate_calculate(ch->address, (int)ch->channel, value, &b0, &b1, 1)) return 159;
  const uint32_t actual = can_tp1_calculate_baudrate(b0, b1, ch->clock);
  /* can_tp1_baudrate_calculate ran quietly, so the warning depends on this 1 percent band: for
     500000 it stays silent from 495000 to 505000. */
  if (actual < value - value / 100 || actual > value + value / 100)
    mismatch_warning(ch->address, (int)ch->channel, actual);
  ch->btr0 = b0;
  ch->btr1 = b1;
  const uint32_t w[3] = {ch->channel, b0, b1};
  return vtmcom_send(can_tp1_task_list[ch->slot], 0, 92, 3, w);
}
