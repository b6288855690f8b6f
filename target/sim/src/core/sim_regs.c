/* Register accessors: every device register access goes through here to the model that
 * claims the address, like an emulator's memory-region callbacks. */
#include "sim_internal.h"

#include <string.h>

/* found[] keeps a device index plus one in a single byte, so this limit must stay at or below 255. */
#define MAX_DEVICES 64

struct sim_device {
  uint32_t base, size;
  const sim_device_ops *ops;
  void *ctx;
  const char *name;
};

static struct sim_device devices[MAX_DEVICES];
static volatile int device_count;
static volatile uint32_t unclaimed_accesses;
static volatile uint32_t unmodelled_accesses;

int sim_dev_register(uint32_t base, uint32_t size, const sim_device_ops *ops, void *ctx, const char *name) {
  /* base + size - 1 is the range's last address; a range that wraps past 32 bits is refused, which
     find() relies on. */
  if (!ops || size == 0 || base + (size - 1) < base) return -1;
  int n = device_count;
  if (n >= MAX_DEVICES) return -1;
  for (int i = 0; i < n; ++i)
    if (base < devices[i].base + devices[i].size && devices[i].base < base + size) return -1;
  devices[n] = (struct sim_device){.base = base, .size = size, .ops = ops, .ctx = ctx, .name = name};
  /* Published only after the entry is filled, so a find() that sees the new count also sees the
     whole entry. */
  __atomic_store_n(&device_count, n + 1, __ATOMIC_RELEASE);
  return 0;
}

/* The device found last for each MiB of the register space (hashed to a slot): the board's
 * background and interrupts read the same few registers in every pass. */
#define FOUND_SLOTS 64u
static volatile unsigned char found[FOUND_SLOTS]; /* device index + 1, 0 for none */

static const struct sim_device *find(uint32_t addr) {
  int n = __atomic_load_n(&device_count, __ATOMIC_ACQUIRE);
  /* The product's top 6 bits pick one of 64 slots, so the shift must change with FOUND_SLOTS.
     Address 0x00100000 is MiB 1 and gives slot 39. */
  unsigned slot = ((addr >> 20) * 0x9E3779B1u) >> 26;
  int hint = (int)__atomic_load_n(&found[slot], __ATOMIC_RELAXED) - 1;
  /* Only a guess, since several MiBs can share a slot, so the range is checked again. An address
     below the base wraps to a huge offset and fails the same comparison. */
  if (hint >= 0 && hint < n && addr - devices[hint].base < devices[hint].size) return &devices[hint];
  for (int i = 0; i < n; ++i)
    if (addr - devices[i].base < devices[i].size) {
      /* Relaxed is enough: a stale or overwritten hint costs one scan, not a wrong device. */
      __atomic_store_n(&found[slot], (unsigned char)(i + 1), __ATOMIC_RELAXED);
      return &devices[i];
    }
  return NULL;
}

static uint32_t reg_read(uint32_t addr, unsigned width) {
  const struct sim_device *d = find(addr);
  if (!d || !d->ops->read) {
    /* Reads and writes share this count, and only the first eight are logged. A device without a
       read callback counts as unclaimed too. */
    if (__atomic_fetch_add(&unclaimed_accesses, 1, __ATOMIC_RELAXED) < 8)
      sim_log("sim: read of unclaimed register 0x%08x", addr);
    return 0xFFFFFFFFu;
  }
  return d->ops->read(d->ctx, addr - d->base, width);
}

static void reg_write(uint32_t addr, uint32_t value, unsigned width) {
  const struct sim_device *d = find(addr);
  if (!d || !d->ops->write) {
    if (__atomic_fetch_add(&unclaimed_accesses, 1, __ATOMIC_RELAXED) < 8)
      sim_log("sim: write of unclaimed register 0x%08x", addr);
    return;
  }
  d->ops->write(d->ctx, addr - d->base, value, width);
}

uint8_t sim_reg_read8(uint32_t addr) { return (uint8_t)reg_read(addr, 8); }
uint16_t sim_reg_read16(uint32_t addr) { return (uint16_t)reg_read(addr, 16); }
uint32_t sim_reg_read32(uint32_t addr) { return reg_read(addr, 32); }
void sim_reg_write8(uint32_t addr, uint8_t value) { reg_write(addr, value, 8); }
void sim_reg_write16(uint32_t addr, uint16_t value) { reg_write(addr, value, 16); }
void sim_reg_write32(uint32_t addr, uint32_t value) { reg_write(addr, value, 32); }

/* Counted apart from unclaimed accesses, so neither kind uses up the other's eight log lines. */
void sim_log_unmodelled(const char *what, uint32_t offset) {
  if (__atomic_fetch_add(&unmodelled_accesses, 1, __ATOMIC_RELAXED) < 8)
    sim_log("sim: %s of unmodelled register offset 0x%03x", what, offset);
}
