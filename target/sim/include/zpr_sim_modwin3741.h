/* The VT3741's piggy-back module windows. Slot s of window w answers at
 * w x 0x8000000 + s x 0x200000; its module address is 6 bytes further on. Every window of a
 * slot reaches the one model plugged into it: a module model sees only word accesses at
 * offsets from its module address, through the two callbacks it attaches. Every access
 * through a window and every data BAT write goes into one log, numbered in order. */
#ifndef ZPR_SIM_MODWIN3741_H
#define ZPR_SIM_MODWIN3741_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_VT3741_SLOTS 16
#define SIM_VT3741_WINDOWS 7 /* windows 1 to 7 answer from the start; a BAT write adds its window */

typedef struct sim_vt3741_module_ops {
  /* offset from the module address (accesses below it are not passed on) */
  uint32_t (*read)(void *ctx, uint32_t offset, unsigned width);
  void (*write)(void *ctx, uint32_t offset, uint32_t value, unsigned width);
} sim_vt3741_module_ops;

/* 0, or -1 for a bad slot; null ops empties the slot (reads 0xFFFF, writes dropped). */
int sim_vt3741_module_attach(unsigned slot, const sim_vt3741_module_ops *ops, void *ctx);

enum { SIM_VT3741_LOG_READ = 0, SIM_VT3741_LOG_WRITE = 1, SIM_VT3741_LOG_BAT = 2 };
struct sim_vt3741_access {
  uint32_t order;   /* counts from 0 since the last clear */
  uint8_t kind;     /* read, write or BAT */
  uint8_t width;    /* bits; for a BAT write its number */
  uint32_t address; /* for a BAT write the upper word */
  uint32_t value;   /* for a BAT write the lower word */
};
/* Copies up to cap entries, oldest first; returns how many the log holds (at most 4096,
 * the oldest go first). */
unsigned sim_vt3741_access_log(struct sim_vt3741_access *out, unsigned cap);
void sim_vt3741_access_log_clear(void);

/* Data BATs 0 to 3 as the processor holds them; 2 and 3 come up mapping windows 1 and 2. */
void sim_vt3741_dbat_write(unsigned n, uint32_t upper, uint32_t lower);
void sim_vt3741_dbat_read(unsigned n, uint32_t *upper, uint32_t *lower);

void sim_modwin3741_init(void);

#ifdef __cplusplus
}
#endif
#endif
