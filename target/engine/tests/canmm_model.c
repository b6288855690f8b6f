/* Model memory of the CAN library tests: two controllers' record arrays and slot counts,
 * and a stand-in for the model's multi-message block on a loopback bus: each requested
 * frame is received by every lent slot of the same controller that waits for its
 * identifier and format. */
#include "canmm_model.h"

#include <string.h>

uint8_t canmm_a_tx[CANMM_A_SLOTS * CANMM_RECORD], canmm_a_rx[CANMM_A_SLOTS * CANMM_RECORD];
uint8_t canmm_a_count = CANMM_A_SLOTS;
uint8_t canmm_b_tx[CANMM_B_SLOTS * CANMM_RECORD], canmm_b_rx[CANMM_B_SLOTS * CANMM_RECORD];
uint8_t canmm_b_count = CANMM_B_SLOTS;

static uint32_t u32(const uint8_t *r, int at) {
  uint32_t v;
  memcpy(&v, r + at, 4);
  return v;
}
static void set_u32(uint8_t *r, int at, uint32_t v) { memcpy(r + at, &v, 4); }
static double f64(const uint8_t *r, int at) {
  double v;
  memcpy(&v, r + at, 8);
  return v;
}
static void set_f64(uint8_t *r, int at, double v) { memcpy(r + at, &v, 8); }

void canmm_loopback_step(uint8_t *tx, uint8_t *rx, int slots, double now) {
  for (int i = 0; i < slots; ++i) {
    uint8_t *t = tx + i * CANMM_RECORD;
    if (!t[38] || !t[35]) continue;
    t[35] = 0;
    set_u32(t, 104, u32(t, 104) + 1);
    for (int j = 0; j < slots; ++j) {
      uint8_t *wait = tx + j * CANMM_RECORD, *r = rx + j * CANMM_RECORD;
      if (j == i || !wait[38] || u32(wait, 40) != u32(t, 40) || wait[33] != t[33]) continue;
      memcpy(r, t, 32);
      r[32] = t[32];
      r[33] = t[33];
      set_u32(r, 40, u32(t, 40));
      set_f64(r, 52, now - f64(r, 60));
      set_f64(r, 60, now);
      r[84] = 1;
      set_u32(r, 108, u32(r, 108) + 1);
    }
    t[36] = 0;
  }
}
