/* VT3741 module windows: one device per window, all of them reaching the slot's model. */
#include "sim_internal.h"
#include "zpr_sim_modwin3741.h"

#include <string.h>

#define WINDOW_BASE(w) ((uint32_t)(w)*0x8000000u + 0x6000000u)
#define SLOT_SIZE 0x200000u
#define MODULE_OFFSET 6u
#define LOG_CAP 4096u
#define MAX_WINDOW 31u /* window 31 ends at the top of the address space */

static struct {
  const sim_vt3741_module_ops *ops;
  void *ctx;
} slots[SIM_VT3741_SLOTS];

static struct sim_vt3741_access log_ring[LOG_CAP];
static volatile uint32_t log_next;
static uint32_t dbat[4][2];
static uint32_t registered; /* bit w: window w answers */

/* An interrupt on the CPU thread may log between the claim and the store of another entry;
 * each claims its own place, so neither is lost. */
static void log_put(uint8_t kind, uint8_t width, uint32_t address, uint32_t value) {
  uint32_t n = __atomic_fetch_add(&log_next, 1, __ATOMIC_SEQ_CST);
  log_ring[n % LOG_CAP] =
      (struct sim_vt3741_access){.order = n, .kind = kind, .width = width, .address = address, .value = value};
}

unsigned sim_vt3741_access_log(struct sim_vt3741_access *out, unsigned cap) {
  uint32_t end = __atomic_load_n(&log_next, __ATOMIC_SEQ_CST);
  uint32_t held = end < LOG_CAP ? end : LOG_CAP;
  for (uint32_t i = 0; i < held && i < cap; ++i) out[i] = log_ring[(end - held + i) % LOG_CAP];
  return held;
}

void sim_vt3741_access_log_clear(void) { __atomic_store_n(&log_next, 0, __ATOMIC_SEQ_CST); }

/* No fast windows for the bus boards: the module windows lie there. */
int sim_board_xpb_fast_windows(void) { return 0; }

int sim_vt3741_module_attach(unsigned slot, const sim_vt3741_module_ops *ops, void *ctx) {
  if (slot >= SIM_VT3741_SLOTS) return -1;
  slots[slot].ops = NULL;
  slots[slot].ctx = ctx;
  __atomic_store_n(&slots[slot].ops, ops, __ATOMIC_RELEASE);
  return 0;
}

static uint32_t window_read(void *ctx, uint32_t off, unsigned width) {
  uint32_t address = WINDOW_BASE((uintptr_t)ctx) + off;
  unsigned slot = off / SLOT_SIZE;
  uint32_t in_slot = off % SLOT_SIZE;
  const sim_vt3741_module_ops *ops = __atomic_load_n(&slots[slot].ops, __ATOMIC_ACQUIRE);
  uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
  uint32_t value = mask;
  if (ops && ops->read && in_slot >= MODULE_OFFSET)
    value = ops->read(slots[slot].ctx, in_slot - MODULE_OFFSET, width) & mask;
  log_put(SIM_VT3741_LOG_READ, (uint8_t)width, address, value);
  return value;
}

static void window_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  uint32_t address = WINDOW_BASE((uintptr_t)ctx) + off;
  unsigned slot = off / SLOT_SIZE;
  uint32_t in_slot = off % SLOT_SIZE;
  log_put(SIM_VT3741_LOG_WRITE, (uint8_t)width, address, value);
  const sim_vt3741_module_ops *ops = __atomic_load_n(&slots[slot].ops, __ATOMIC_ACQUIRE);
  if (ops && ops->write && in_slot >= MODULE_OFFSET) ops->write(slots[slot].ctx, in_slot - MODULE_OFFSET, value, width);
}

static const sim_device_ops window_ops = {.read = window_read, .write = window_write};

static void window_open(uint32_t w) {
  if (w == 0 || w > MAX_WINDOW || (registered & (1u << w))) return;
  if (sim_dev_register(WINDOW_BASE(w), SIM_VT3741_SLOTS * SLOT_SIZE, &window_ops, (void *)(uintptr_t)w,
                       "vt3741-module-window") == 0)
    registered |= 1u << w;
  else sim_log("sim: module window %u overlaps another device", (unsigned)w);
}

/* A BAT mapping a block of a window that does not answer yet opens it. */
void sim_vt3741_dbat_write(unsigned n, uint32_t upper, uint32_t lower) {
  if (n >= 4) return;
  dbat[n][0] = upper;
  dbat[n][1] = lower;
  log_put(SIM_VT3741_LOG_BAT, (uint8_t)n, upper, lower);
  uint32_t block = upper & 0xFE000000u;
  if (block >= 0x06000000u && (block - 0x06000000u) % 0x8000000u == 0) window_open((block - 0x06000000u) / 0x8000000u);
}

void sim_vt3741_dbat_read(unsigned n, uint32_t *upper, uint32_t *lower) {
  if (n >= 4) return;
  if (upper) *upper = dbat[n][0];
  if (lower) *lower = dbat[n][1];
}

/* The boot firmware's BATs: 32 MB blocks, valid in both modes, cache-inhibited and guarded. */
void sim_modwin3741_init(void) {
  memset(dbat, 0, sizeof dbat);
  dbat[2][0] = 0x0E0003FFu;
  dbat[2][1] = 0x0E00002Au;
  dbat[3][0] = 0x160003FFu;
  dbat[3][1] = 0x1600002Au;
  for (uint32_t w = 1; w <= SIM_VT3741_WINDOWS; ++w) window_open(w);
}
