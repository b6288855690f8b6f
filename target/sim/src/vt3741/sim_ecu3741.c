/* The ECU interface module: its dual-port memory alone (zpr_sim_ecu3741.h). */
#include <stdlib.h>
#include <string.h>

#include "zpr_sim_ecu3741.h"
#include "sim_internal.h"
#include "zpr_sim.h"
#include "zpr_sim_vt3741.h"
#include "zpr_vt3741_abi.h"
#include "zpr_sim_modwin3741.h"

/* Models a module as a plain array of 16-bit words per slot, shared by the bus handlers and by
   test code that takes the pointer from sim_ecu3741_dpm. Bus accesses are atomic and are reported
   to one optional observer for all slots. sim_ecu3741_raise plays the other side's interrupt. */
#define SLOTS 16u

static uint16_t *words[SLOTS];
static sim_ecu3741_observe_fn observer;
static void *observer_ctx;

static void observed(const void *ctx, uint32_t word, int write) {
  /* The acquire load pairs with the release store in sim_ecu3741_observe, so a function seen here
     comes with the context stored before it. */
  const sim_ecu3741_observe_fn fn = __atomic_load_n(&observer, __ATOMIC_ACQUIRE);
  if (!fn) return;
  for (unsigned slot = 0; slot < SLOTS; ++slot)
    if (words[slot] == ctx) fn(observer_ctx, slot, word, write);
}

void sim_ecu3741_observe(sim_ecu3741_observe_fn fn, void *ctx) {
  observer_ctx = ctx;
  __atomic_store_n(&observer, fn, __ATOMIC_RELEASE);
}

static uint32_t ecu_read(void *ctx, uint32_t off, unsigned width) {
  (void)width;
  const uint16_t *w = ctx;
  /* Words lie 4 bytes apart on the bus, so offset 8 is word 2. Beyond the memory all ones are
     read. */
  const uint32_t v = off / 4 < SIM_ECU3741_WORDS ? __atomic_load_n(&w[off / 4], __ATOMIC_SEQ_CST) : 0xFFFFu;
  /* Called after the load, so what the observer writes shows up in the next read, not this one.
     Offsets beyond the memory are reported too. */
  observed(ctx, off / 4, 0);
  return v;
}

static void ecu_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)width;
  uint16_t *w = ctx;
  if (off / 4 < SIM_ECU3741_WORDS) __atomic_store_n(&w[off / 4], (uint16_t)value, __ATOMIC_SEQ_CST);
  observed(ctx, off / 4, 1);
}

static const sim_vt3741_module_ops ecu_ops = {ecu_read, ecu_write};

int sim_ecu3741_set(unsigned slot) {
  if (slot >= SLOTS) return -1;
  /* Setting a slot again clears the same array, so pointers handed out earlier stay valid. */
  if (!words[slot] && !(words[slot] = calloc(SIM_ECU3741_WORDS, sizeof(uint16_t)))) return -1;
  memset(words[slot], 0, SIM_ECU3741_WORDS * sizeof(uint16_t));
  return sim_vt3741_module_attach(slot, &ecu_ops, words[slot]);
}

volatile uint16_t *sim_ecu3741_dpm(unsigned slot) { return slot < SLOTS ? words[slot] : NULL; }

/* The ECU side's interrupt: the slot's first line of the I/O configuration. */
int sim_ecu3741_raise(unsigned slot) {
  if (slot >= SLOTS) return -1;
  const uint16_t *io = ((const struct zpr_vt3741_cfg *)(uintptr_t)ZPR_VT3741_CFG)->io_config;
  uint32_t map = (io[ZPR_VT3741_IO_MAP_LO + slot] & 0xFFu) | (io[ZPR_VT3741_IO_MAP_MID + slot] & 0xFFu) << 8;
  if (sim_vt3741_newer()) map |= (uint32_t)(io[ZPR_VT3741_IO_MAP_HI + slot] & 0xFFu) << 16;
  /* No line is configured, and the bit search below is undefined for 0. */
  if (!map) return -1;
  sim_intc_raise((unsigned)__builtin_ctz(map) + 1u);
  return 0;
}

void sim_ecu3741_start(void) {
  const uint16_t *io = ((const struct zpr_vt3741_cfg *)(uintptr_t)ZPR_VT3741_CFG)->io_config;
  for (unsigned slot = 0; slot < SLOTS; ++slot)
    if (io[ZPR_VT3741_IO_TYPE + slot] == 80 && io[ZPR_VT3741_IO_VARIANT + slot] == 1 && sim_ecu3741_set(slot) != 0)
      sim_fatal("VT3741 ECU interface module: no memory for the model");
}
