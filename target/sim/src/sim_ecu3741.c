/* The ECU interface module: its dual-port memory alone (zpr_sim_ecu3741.h). */
#include <stdlib.h>
#include <string.h>

#include "zpr_sim_ecu3741.h"
#include "zpr_sim_modwin3741.h"

/* Gives each slot an array of 16-bit words, allocated on first use and shared by the module's read
   and write operations and the pointer from sim_ecu3741_dpm. */
#define SLOTS 16u

static uint16_t *words[SLOTS];

static uint32_t ecu_read(void *ctx, uint32_t off, unsigned width) {
  (void)width;
  const uint16_t *w = ctx;
  /* Each word takes four bytes of offset: offset 8 is w[2]. */
  return off / 4 < SIM_ECU3741_WORDS ? __atomic_load_n(&w[off / 4], __ATOMIC_SEQ_CST) : 0xFFFFu;
}

static void ecu_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)width;
  uint16_t *w = ctx;
  if (off / 4 < SIM_ECU3741_WORDS) __atomic_store_n(&w[off / 4], (uint16_t)value, __ATOMIC_SEQ_CST);
}

static const sim_vt3741_module_ops ecu_ops = {ecu_read, ecu_write};

int sim_ecu3741_set(unsigned slot) {
  if (slot >= SLOTS) return -1;
  if (!words[slot] && !(words[slot] = calloc(SIM_ECU3741_WORDS, sizeof(uint16_t)))) return -1;
  /* Setting a slot again clears its array but keeps it, so pointers handed out earlier stay valid. */
  memset(words[slot], 0, SIM_ECU3741_WORDS * sizeof(uint16_t));
  return sim_vt3741_module_attach(slot, &ecu_ops, words[slot]);
}

volatile uint16_t *sim_ecu3741_dpm(unsigned slot) { return slot < SLOTS ? words[slot] : NULL; }
