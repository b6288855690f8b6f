/* VT6501 length interrupts on line 0: +0x24 bits 0-3 select channel ch - 1, +0x34 is the
 * selected channel's event count, +0x38 its interrupt length (0: no interrupt). The
 * channel is the cause number. Lengths saved at disable are kept per slot. */
#include "rtk_hook_internal.h"

/* Polls all 16 channels on each interrupt and dispatches those whose event count has reached their
   interrupt length. A channel is switched off by writing length 0, so disarm saves the old length
   in rtk6501_intlen and enable writes it back. COUNT and LENGTH always refer to the channel in
   SELECT, so each access depends on an earlier select_channel. */
#define SELECT 0x24u
#define COUNT 0x34u
#define LENGTH 0x38u

/* Saved interrupt lengths by slot and channel - 1; -1 means none was saved, and enable then leaves
   the length at 0. */
int32_t rtk6501_intlen[16][16] = {
    [0 ... 15] = {[0 ... 15] = -1},
};

/* Replaces only the low four bits and keeps the rest; channel 5 is written as 4. The caller must
   pass 1 to 16. */
static void select_channel(uint32_t base, int ch) {
  sim_reg_write32(base + SELECT, (sim_reg_read32(base + SELECT) & ~0xFu) | (uint32_t)(ch - 1));
}

static void store_length(unsigned slot, uint32_t base, int ch) {
  vt6501_slot_record *r = vt6501_pp[slot];
  int32_t length = vt6501_length_read(base, (uint32_t)(ch - 1));
  if (r) r->length[ch - 1] = length;
}

static void serve(int position, int idle) {
  unsigned slot, line;
  if (rtk_hook_bus_line(position, &slot, &line) != 0) return;
  uint32_t base = RTK_HOOK_REG_WINDOW(slot);
  int s = rtk_hook_linked(position);
  for (int ch = 1; ch <= 16; ++ch) {
    select_channel(base, ch);
    uint32_t length = sim_reg_read32(base + LENGTH);
    /* With length 8, a count of 7 is passed over and a count of 8 is served. Length 0 is tested
       first because any count would reach it. */
    if (length == 0 || sim_reg_read32(base + COUNT) < length) continue;
    store_length(slot, base, ch);
    /* The count restarts before the dispatch, while this channel is still the selected one. */
    sim_reg_write32(base + COUNT, 0);
    rtk_hook_dispatch(s, ch, idle);
  }
  rtk_hook_finish();
}

void rtk6501_lenint_hook(int position) { serve(position, 0); }
void rtk6501_lenint_idle_hook(int position) { serve(position, 1); }

static void disarm(unsigned slot, int ch) {
  uint32_t base = RTK_HOOK_REG_WINDOW(slot);
  select_channel(base, ch);
  uint32_t length = sim_reg_read32(base + LENGTH);
  /* A second disarm reads 0 here and must not overwrite the length saved by the first. */
  if (length != 0) {
    rtk6501_intlen[slot][ch - 1] = (int32_t)length;
    sim_reg_write32(base + LENGTH, 0);
  }
  store_length(slot, base, ch);
  sim_reg_write32(base + COUNT, 0);
}

static int channel_ok(int k) { return k >= 1 && k <= 16; }

int rtk6501_lenint_enable(int q, int s) {
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  if (!rtk_hook_enable_begin(q) || !channel_ok(k)) return 0;
  /* Selecting a channel and using its registers takes several accesses; the lock keeps the
     interrupt hook from selecting another channel in between. */
  torlib_int_lock_t l = torlib_int_lock();
  disarm(slot, k);
  /* The channel is still selected from disarm, which has also just saved any length the board
     held. */
  if (rtk6501_intlen[slot][k - 1] != -1)
    sim_reg_write32(RTK_HOOK_REG_WINDOW(slot) + LENGTH, (uint32_t)rtk6501_intlen[slot][k - 1]);
  torlib_int_unlock(l);
  return 0;
}

int rtk6501_lenint_disable(int q, int s) {
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  if (rtk_hook_disable_begin(q) && channel_ok(k)) {
    torlib_int_lock_t l = torlib_int_lock();
    disarm(slot, k);
    torlib_int_unlock(l);
  }
  rtk_hook_disable_done(q);
  return 0;
}

int rtk6501_lenint_init(int s, int k) {
  unsigned slot, line;
  if (rtk_hook_service_line(s, &slot, &line) == 0 && channel_ok(k)) disarm(slot, k);
  return rtk_hook_init_done(s, k);
}

rtk_hook_package *rtk6501_lenint_hook_package_get(rtk_hook_package *package) {
  return rtk_hook_fill(package, rtk6501_lenint_hook, rtk6501_lenint_idle_hook, rtk6501_lenint_enable,
                       rtk6501_lenint_disable, rtk6501_lenint_init);
}
