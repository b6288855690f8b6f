/* VT6402 length interrupts on line 0, channels 1-8 (the cause number). Registers: +0x08
 * fill level of the channel the last command selected, +0x10 command (bits 0-6 clear once
 * taken), +0x20/+0x24 rising/falling edge enables, +0x28 read address, +0x3C interrupt
 * status (bits 0-7 pending, bits 16-23 kept on writes). Edges saved at disable are kept
 * per slot. */
#include "rtk_hook_internal.h"

#define FILL 0x08u
#define COMMAND 0x10u
#define RISE 0x20u
#define FALL 0x24u
#define READ_ADDRESS 0x28u
#define STATUS 0x3Cu

uint32_t rtk6402_rise_mask[16], rtk6402_fall_mask[16];

static uint32_t rd(uint32_t base, uint32_t reg) { return sim_reg_read32(base + reg); }
static void wr(uint32_t base, uint32_t reg, uint32_t v) { sim_reg_write32(base + reg, v); }

/* The Part's waits have no limit; a board that never takes a command would hold the
 * interrupt handler for good. 1 when taken. */
static int command(uint32_t base, uint32_t code) {
  wr(base, COMMAND, code);
  return rtk_hook_poll(base + COMMAND, 0x7Fu, 0);
}

static vt6402_channel_record *record_of(unsigned slot, int ch) { return vt6402_pp[slot * 8 + (unsigned)(ch - 1)]; }

static void store_length(unsigned slot, uint32_t base, int ch) {
  int32_t length = vt6402_length_sread(base, (uint32_t)(ch - 1));
  vt6402_channel_record *r = record_of(slot, ch);
  if (r) r->length = length;
}

/* One channel's service: 1 when it stays pending (its fill level is still at or above the
 * record's threshold), 0 when done, -1 when the board did not take a command. */
static int serve_channel(unsigned slot, uint32_t base, int ch) {
  wr(base, READ_ADDRESS, 0x2009u + 16u * (uint32_t)(ch - 1));
  if (!command(base, (uint32_t)ch + 7)) return -1;
  store_length(slot, base, ch);
  if (!command(base, (uint32_t)ch + 15)) return -1;
  const vt6402_channel_record *r = record_of(slot, ch);
  if (!r || r->threshold <= 0) return 0;
  if (!command(base, (uint32_t)ch + 7)) return -1;
  return (int32_t)(rd(base, FILL) & 0xFFu) >= r->threshold;
}

static void serve(int position, int idle) {
  unsigned slot, line;
  if (rtk_hook_bus_line(position, &slot, &line) != 0) return;
  uint32_t base = RTK_HOOK_REG_WINDOW(slot);
  int s = rtk_hook_linked(position);
  uint32_t status = rd(base, STATUS);
  wr(base, STATUS, status & 0x00FF00FFu);
  uint32_t pending = status & 0xFFu;
  for (int pass = 0; pending && pass < RTK_HOOK_PASSES; ++pass)
    for (int ch = 1; ch <= 8; ++ch) {
      uint32_t bit = 1u << (ch - 1);
      if (!(pending & bit)) continue;
      int stays = serve_channel(slot, base, ch);
      if (stays != 1) pending &= ~bit;
      if (stays >= 0) rtk_hook_dispatch(s, ch, idle);
    }
  rtk_hook_finish();
}

void rtk6402_lenint_hook(int position) { serve(position, 0); }
void rtk6402_lenint_idle_hook(int position) { serve(position, 1); }

static void disarm(unsigned slot, int ch) {
  uint32_t base = RTK_HOOK_REG_WINDOW(slot), bit = 1u << (ch - 1);
  uint32_t rise = rd(base, RISE), fall = rd(base, FALL);
  if ((rise | fall) & bit) {
    rtk6402_rise_mask[slot] = (rtk6402_rise_mask[slot] & ~bit) | (rise & bit) | (1u << (8 + ch - 1));
    rtk6402_fall_mask[slot] = (rtk6402_fall_mask[slot] & ~bit) | (fall & bit);
    wr(base, RISE, rise & ~bit);
    wr(base, FALL, fall & ~bit);
  }
  wr(base, STATUS, (rd(base, STATUS) & 0xFF0000u) | bit);
  if (!command(base, (uint32_t)ch + 7)) return;
  wr(base, READ_ADDRESS, 16u * (uint32_t)ch + 0x1FF9u);
  store_length(slot, base, ch);
  command(base, (uint32_t)ch + 15);
}

static int channel_ok(int k) { return k >= 1 && k <= 8; }

int rtk6402_lenint_enable(int q, int s) {
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  if (!rtk_hook_enable_begin(q) || !channel_ok(k)) return 0;
  uint32_t base = RTK_HOOK_REG_WINDOW(slot), bit = 1u << (k - 1);
  torlib_int_lock_t l = torlib_int_lock();
  disarm(slot, k);
  if (rtk6402_rise_mask[slot] & (1u << (8 + k - 1))) {
    wr(base, RISE, rd(base, RISE) | (rtk6402_rise_mask[slot] & bit));
    wr(base, FALL, rd(base, FALL) | (rtk6402_fall_mask[slot] & bit));
  }
  torlib_int_unlock(l);
  return 0;
}

int rtk6402_lenint_disable(int q, int s) {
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

int rtk6402_lenint_init(int s, int k) {
  unsigned slot, line;
  if (rtk_hook_service_line(s, &slot, &line) == 0 && channel_ok(k)) disarm(slot, k);
  return rtk_hook_init_done(s, k);
}

rtk_hook_package *rtk6402_lenint_hook_package_get(rtk_hook_package *package) {
  return rtk_hook_fill(package, rtk6402_lenint_hook, rtk6402_lenint_idle_hook, rtk6402_lenint_enable,
                       rtk6402_lenint_disable, rtk6402_lenint_init);
}
