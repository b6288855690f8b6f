/* CAN module time: the module's count set to the application time, conversions between
 * seconds and counts, data packing into the module's 16-bit words, the alive signal. */
#include "can3741_priv.h"

/* Converts between seconds and a module count made of 31 bits and a separate overflow number, and
   packs data bytes into 16-bit words and back. Conversions to counts end in can_tp1_count_convert,
   and the slot-dependent ones take the length of one count from can_tp1_timerticks, which must be
   set beforehand. The alive part sends a reload value to the module once per slot and compares
   each counter reading with the one before. */
#define P31 2147483648.0

static uint32_t can_tp1_alive_count[16];
static uint8_t can_tp1_alive_init[16];

/* Truncates towards zero and saturates at both ends. A negative value goes through int32_t,
   because converting it straight to unsigned is undefined; -1.0 gives 0xFFFFFFFF. */
uint32_t can_tp1_count_convert(double q) {
  if (q >= 4294967296.0) return 0xFFFFFFFFu;
  if (q >= 0.0) return (uint32_t)q;
  if (q < -P31) return 0x80000000u;
  return (uint32_t)(int32_t)q;
}

static double tick(uint32_t address) { return can_tp1_timerticks[CAN3741_SLOT(address)]; }

void can_tp1_timecount_set(uint32_t address, double seconds) {
  const int slot = CAN3741_SLOT(address);
  const double t = tick(address);
  if (t <= 0.0) return;
  uint32_t l = vt3741_lock();
  /* With a tick of 1/3000000 s, 1000 s is 3000000000 counts, which makes overflow 1 and count
     about 852516352. */
  const uint32_t overflow = can_tp1_count_convert(seconds / (t * P31)) & 0xFFFFu;
  const uint32_t count = can_tp1_count_convert((seconds - overflow * P31 * t) / t);
  can3741_dpm_write(address, CAN3741_DPM_GO_ON, count & 0xFFFFu);
  can3741_dpm_write(address, CAN3741_DPM_TIME_HIGH, count >> 16);
  can3741_dpm_write(address, CAN3741_DPM_TIME_OVERFLOW, overflow);
  if (can_tp1_sender[slot]) vtsint_interrupt(can_tp1_sender[slot], 0);
  vt3741_unlock(l);
}

double can_tp1_tcount2tstamp(uint32_t address, uint32_t count, uint32_t overflow) {
  return ((double)overflow * P31 + (double)count) * tick(address);
}

uint32_t can_tp1_tstamp2tcount(uint32_t address, float seconds) {
  const float per_tick = (float)tick(address);
  if (per_tick <= 0.0f) return 0;
  const float q = seconds / per_tick;
  return can_tp1_count_convert((double)q);
}

uint32_t can_tp1_time2count(float seconds) { return can_tp1_count_convert((double)(seconds / 3.3333333e-7f)); }

double can_tp1_time_convert(uint32_t count, uint32_t overflow) {
  return ((double)overflow * P31 + (double)count) / 3000000.0;
}

void can_tp1_pack_block_8in16(const int *bytes, uint32_t *words, int count) {
  for (int i = 0; i < count; ++i) words[i] = (uint32_t)(bytes[2 * i] & 0xFF) | (uint32_t)(bytes[2 * i + 1] & 0xFF) << 8;
}

/* Changes words: for length 3, n is 2 and the mask 0x00FF removes the unused high byte of
   words[1]. The caller's bytes array must have room for 8 values, since the rest is filled with 0. */
void can_tp1_unpack_block_16in8(uint32_t *words, int *bytes, int len) {
  if (len > 8) len = 8;
  if (len < 0) len = 0;
  const int n = can_len_arr[len];
  /* Nothing to mask for length 0: no word belongs to it. */
  if (n > 0) {
    const uint32_t mask = 0xFFFFu >> ((2 * n - len) * 8);
    words[n - 1] &= mask;
  }
  for (int i = 0; i < n; ++i) {
    bytes[2 * i] = (int)(words[i] & 0xFFu);
    bytes[2 * i + 1] = (int)((words[i] >> 8) & 0xFFu);
  }
  for (int k = 2 * n; k < 8; ++k) bytes[k] = 0;
}

void can_tp1_alive_signal_enable(uint32_t address, double *period) {
  const int slot = CAN3741_SLOT(address);
  if (can_tp1_alive_init[slot]) return;
  /* Set before the checks, so only the first call for a slot has an effect; later ones leave the
     caller's period as it was. */
  can_tp1_alive_init[slot] = 1;
  if (*period < 0.0005) {
    can_tp1_error_handler(slot, 201, "can_tp1_alive_signal_enable");
    return;
  }
  if (*period > 0.699) {
    can_tp1_error_handler(slot, 202, "can_tp1_alive_signal_enable");
    return;
  }
  const uint32_t clock = can_tp1_cpu_freq[slot] ? can_tp1_cpu_freq[slot] : 24000000u;
  const uint32_t divider = clock == 64000000u ? 1024u : clock == 36000000u ? 512u : 256u;
  /* 0.1 s at 24 MHz is 9375 steps of 256 clocks, so reload is 56161. The upper limit of 0.699 s
     gives 65531 steps there, just within 16 bits. The caller's period is then set to the time
     these whole steps take. */
  const uint32_t reload = 65536u - (uint32_t)(*period * clock / divider);
  int rc = vtmcom_send(can_tp1_task_list[slot], 0, 88, 1, &reload);
  if (rc) {
    can_tp1_error_handler(slot, rc, "can_tp1_alive_signal_enable");
    return;
  }
  *period = (double)(65536u - reload) * divider / clock;
}

uint16_t can_tp1_alive_signal_read(uint32_t address, uint16_t *counter, uint16_t *difference) {
  const int slot = CAN3741_SLOT(address);
  const uint16_t now = (uint16_t)can3741_dpm_stable(address, CAN3741_DPM_ALIVE);
  /* The 16-bit subtraction survives a wrap: from 65530 to 4 it gives 10. */
  const uint16_t diff = (uint16_t)(now - can_tp1_alive_count[slot]);
  can_tp1_alive_count[slot] = now;
  if (counter) *counter = now;
  if (difference) *difference = diff;
  return diff;
}

/* Gives 1 when the counter stood still since the previous read and 0 when it moved. The read
   renews the stored counter, so it also starts the next interval for can_tp1_alive_signal_read. */
int can_tp1_alive(uint32_t address) { return can_tp1_alive_signal_read(address, NULL, NULL) == 0; }
