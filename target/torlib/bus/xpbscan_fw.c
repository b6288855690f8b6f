/* Firmware readers of the slot-form boards whose slave processor answers through a port
 * of the board: the CAN board VT6442 and the LIN board VT6450 (their dual-port memory) and
 * the VT6461. Each read is
 * bounded; a firmware that never answers gives the word 0, and the scan marks the entry
 * instead of waiting. */
#include <string.h>

#include "xpbscan.h"
#include "zpr_sim.h"

#define SHARED_BASE 0x07FF0000u
#define POLLS 200000

static void wr(uint32_t base, uint32_t off, uint32_t v) {
  sim_reg_write32(base + off, v);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
static uint32_t rd(uint32_t base, uint32_t off) { return sim_reg_read32(base + off); }

static void dp_write(uint32_t base, uint32_t address, uint32_t value) {
  wr(base, 0x08, address);
  wr(base, 0x04, value);
}
static uint32_t dp_read(uint32_t base, uint32_t address) {
  wr(base, 0x08, address);
  return rd(base, 0x04);
}

#define VT6442_VERSION_CELL 8162u
#define VT6442_DP_WORDS 8190u

uint32_t xpbscan_get_6442fw_version(uint32_t base) {
  wr(base, 0x10, 0xCCCC00u);
  for (uint32_t a = 0; a < VT6442_DP_WORDS; ++a) dp_write(base, a, 0);
  dp_write(base, VT6442_VERSION_CELL, 0);
  wr(base, 0x10, rd(base, 0x10) | 0x50u);
  uint32_t word = 0;
  for (int i = 0; i < POLLS && !word; ++i) {
    uint32_t a = dp_read(base, VT6442_VERSION_CELL), b = dp_read(base, VT6442_VERSION_CELL);
    if (a == b && a != 0) word = a;
  }
  wr(base, 0x10, 0);
  return word;
}

uint32_t xpbscan_get_6461fw_version(uint32_t base) {
  wr(base, 0x30, 0);
  wr(base, 0x00, 0x1FFDu);
  wr(base, 0x08, 0);
  wr(base, 0x30, rd(base, 0x30) | 0x18u);
  uint32_t word = 0;
  for (int i = 0; i < POLLS && !word; ++i) {
    wr(base, 0x00, 0x1FFDu);
    uint32_t a = rd(base, 0x08);
    wr(base, 0x00, 0x1FFDu);
    uint32_t b = rd(base, 0x08);
    if (a == b && a != 0) word = a;
  }
  wr(base, 0x30, 0);
  return word;
}

#define VT6450_POLLS 800000
#define VT6450_RUN 0x08u

/* The LIN firmware restarted from reset with its version cell cleared; the board is left
 * held in reset with its other control bits as found. */
int xpbscan_get_vt6450_fw_info(uint32_t base, xpbscan_fw_info *out) {
  wr(base, 0x3C, 1);
  const uint32_t saved = rd(base, 0x0C);
  wr(base, 0x0C, (saved & ~0x48u) | 0x10u);
  for (int i = 0; i < 30; ++i) (void)rd(base, 0x00);
  dp_write(base, 0, 0);
  memset(out, 0, sizeof *out);
  wr(base, 0x0C, rd(base, 0x0C) | VT6450_RUN);
  uint32_t word = 0;
  for (int i = 0; i < VT6450_POLLS && !word; ++i) {
    uint32_t a = dp_read(base, 0) & 0xFFFFu, b = dp_read(base, 0) & 0xFFFFu;
    if (a == b && a != 0) word = a;
  }
  if (!word) {
    wr(base, 0x0C, saved & ~VT6450_RUN);
    return 1;
  }
  out->extra = dp_read(base, 1);
  wr(base, 0x0C, saved & ~VT6450_RUN);
  xpbscan_dpmem_version_convert(word, out->version);
  out->slave = word & 1u;
  return 0;
}

/* The 12-byte record (version bytes, type number and patch, slave flag) in host-shared
 * memory, or null without a word or memory. */
static uint32_t *make_record(const uint8_t v[4], uint32_t slave) {
  uint32_t *rec = vcm_cfg_malloc(XPBSCAN_FW_RECORD_SIZE);
  if (!rec) return NULL;
  rec[0] = (uint32_t)v[3] << 24 | (uint32_t)v[2] << 16 | (uint32_t)v[1] << 8 | v[0];
  rec[1] = 0;
  rec[2] = slave;
  return rec;
}

uint32_t *xpbscan_6442_vcm_entry(uint32_t base) {
  uint32_t word = xpbscan_get_6442fw_version(base);
  if (!word) return NULL;
  uint8_t v[4];
  xpbscan_dpmem_version_convert(word, v);
  return make_record(v, word & 1u);
}

uint32_t *xpbscan_6461_vcm_entry(uint32_t base) {
  uint32_t word = xpbscan_get_6461fw_version(base);
  if (!word) return NULL;
  uint8_t v[4];
  /* Early firmware gives its major version alone. */
  if (word <= 4) {
    const uint8_t major_only[4] = {VCM_TYPE_RELEASE, 0, 0, (uint8_t)word};
    return make_record(major_only, 1);
  }
  xpbscan_dpmem_version_convert(word, v);
  return make_record(v, word & 1u);
}

int32_t xpbscan_record_offset(const uint32_t *record) {
  return record ? (int32_t)((uint32_t)(uintptr_t)record - SHARED_BASE) : 0;
}
