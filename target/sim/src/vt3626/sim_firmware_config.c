/* The configurable part of the boot firmware: what a test asks for in the environment
 * (zpr_sim_board.h) replaces what the firmware left in the configuration block and in its
 * registry entry 4160, before the image's entry runs. */
#define _GNU_SOURCE
#include "sim_internal.h"
#include "sim_board_internal.h"
#include "zpr_base.h"
#include "zpr_sim_board.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Registry layout (offsets from the configuration block, modulo 2^32). */
#define REG_HEADER 0x458u
#define H_COUNT 0x08u
#define H_ROOT 0x14u
#define E_ID 0x00u
#define E_VERSION 0x08u
#define E_NEXT_SIBLING 0x18u
#define E_CHAIN_NEXT 0x20u
#define E_DATA_OFFSET 0x28u
#define E_DATA_SIZE 0x2Cu
#define FIRMWARE_ID 4160u

static volatile uint32_t *word(uint32_t addr) { return (volatile uint32_t *)(uintptr_t)addr; }
static uint32_t entry_addr(uint32_t offset) { return ZPR_VT3626_CFG_BLOCK + offset; }

static void bad(const char *key, const char *value) {
  char text[160];
  snprintf(text, sizeof text, "%s=\"%.60s\" is not a valid setting", key, value);
  sim_fatal(text);
}

/* Returns 0 with *out untouched when the variable is unset, so the caller keeps the firmware's
   default. Base 0 also takes hexadecimal and octal: "0x10" is 16, "010" is 8. */
static int number(const char *key, unsigned long max, unsigned long *out) {
  const char *v = getenv(key);
  if (!v) return 0;
  char *end = NULL;
  unsigned long n = strtoul(v, &end, 0);
  /* An empty string would otherwise pass as 0, and strtoul would accept a leading minus and negate
     the value. */
  if (!*v || *end || v[0] == '-' || n > max) bad(key, v);
  *out = n;
  return 1;
}

/* "a.b.c" or "a.b.c:type", every part 0..255. */
static uint32_t version_word(const char *v) {
  /* The type stays 15 when the text has no ":type" part. */
  unsigned long part[4] = {0, 0, 0, 15};
  const char *p = v;
  for (int i = 0; i < 4; ++i) {
    char *end = NULL;
    /* strtoul would skip blanks and take a sign, so each part must begin with a digit. */
    if (*p < '0' || *p > '9') bad(SIM_FW_VERSION_ENV, v);
    part[i] = strtoul(p, &end, 10);
    if (part[i] > 255) bad(SIM_FW_VERSION_ENV, v);
    p = end;
    if (i < 2) {
      if (*p != '.') bad(SIM_FW_VERSION_ENV, v);
      ++p;
    } else if (i == 2) {
      if (!*p) break;
      if (*p != ':') bad(SIM_FW_VERSION_ENV, v);
      ++p;
    } else if (*p) {
      bad(SIM_FW_VERSION_ENV, v);
    }
  }
  /* "1.7.0" gives 0x0107000F and "2.3.4:1" gives 0x02030401; the limit of 255 keeps the parts from
     overlapping. */
  return (uint32_t)(part[0] << 24 | part[1] << 16 | part[2] << 8 | part[3]);
}

/* The firmware entry, and the entry before it in the sibling and in the chain list. */
static uint32_t find_firmware(uint32_t *sibling_prev, uint32_t *chain_prev) {
  uint32_t h = ZPR_VT3626_CFG_BLOCK + REG_HEADER;
  /* One step more than the entry count bounds both walks, so a list linked into a loop still ends. */
  uint32_t limit = *word(h + H_COUNT) + 1;
  uint32_t prev = 0;
  /* Both lists start at the same root. A predecessor of 0 means that the entry is the root itself. */
  for (uint32_t off = *word(h + H_ROOT), n = 0; off && n < limit; off = *word(entry_addr(off) + E_CHAIN_NEXT), ++n) {
    if (*word(entry_addr(off) + E_ID) == FIRMWARE_ID) {
      *chain_prev = prev;
      break;
    }
    prev = off;
  }
  prev = 0;
  /* This walk alone decides the result: an entry found only in the chain list counts as absent. */
  for (uint32_t off = *word(h + H_ROOT), n = 0; off && n < limit; off = *word(entry_addr(off) + E_NEXT_SIBLING), ++n) {
    if (*word(entry_addr(off) + E_ID) == FIRMWARE_ID) {
      *sibling_prev = prev;
      return entry_addr(off);
    }
    prev = off;
  }
  return 0;
}

/* Unlinks the entry from both lists and lowers the count; its own words stay in global memory. */
static void remove_firmware(uint32_t fw, uint32_t sibling_prev, uint32_t chain_prev) {
  uint32_t h = ZPR_VT3626_CFG_BLOCK + REG_HEADER;
  if (sibling_prev) *word(entry_addr(sibling_prev) + E_NEXT_SIBLING) = *word(fw + E_NEXT_SIBLING);
  else *word(h + H_ROOT) = *word(fw + E_NEXT_SIBLING);
  if (chain_prev) *word(entry_addr(chain_prev) + E_CHAIN_NEXT) = *word(fw + E_CHAIN_NEXT);
  *word(h + H_COUNT) -= 1;
}

/* Needs the registry and the default words in place, so sim_firmware_start calls it last; run
   earlier, its settings would be overwritten. */
void sim_firmware_configure(void) {
  sim_module_record_fill();
  unsigned long n;
  if (number(SIM_FW_BOARD_GEN_ENV, 2, &n)) {
    /* number() checks only the upper bound, so 0 is refused here. */
    if (n < 1) bad(SIM_FW_BOARD_GEN_ENV, getenv(SIM_FW_BOARD_GEN_ENV));
    sim_board_set_generation((unsigned)n);
  }
  if (number(SIM_FW_LOCATION_ENV, 0xFFFFFFFFul, &n)) *sim_cfg_word(SIM_CFG_APPLICATION_LOCATION) = (uint32_t)n;
  if (number(SIM_FW_SERIAL_ENV, 0xFFFFFFFFul, &n)) *sim_cfg_word(SIM_CFG_SERIAL_NUMBER) = (uint32_t)n;
  if (number(SIM_FW_MAX_TEMP_ENV, 0xFFFFFFFFul, &n)) *sim_cfg_word(SIM_CFG_MAX_TEMPERATURE) = (uint32_t)n;
  if (number(SIM_FW_BOARD_REV_ENV, 0xFFFFFFFFul, &n)) *sim_cfg_word(SIM_CFG_BOARD_VERSION) = (uint32_t)n;

  const char *version = getenv(SIM_FW_VERSION_ENV);
  const char *data = getenv(SIM_FW_DATA_ENV);
  if (data && strcmp(data, "none") != 0) bad(SIM_FW_DATA_ENV, data);
  /* Without either setting the registry is neither searched nor changed. */
  if (!version && !data) return;
  uint32_t sibling_prev = 0, chain_prev = 0;
  uint32_t fw = find_firmware(&sibling_prev, &chain_prev);
  if (!fw) sim_fatal("the firmware's registry has no entry 4160");
  /* Removal comes first and returns, since a data setting has no entry left to act on. */
  if (version && strcmp(version, "none") == 0) {
    remove_firmware(fw, sibling_prev, chain_prev);
    return;
  }
  if (version) *word(fw + E_VERSION) = version_word(version);
  /* Only the entry's reference to its data is cleared, not the data. */
  if (data) {
    *word(fw + E_DATA_OFFSET) = 0;
    *word(fw + E_DATA_SIZE) = 0;
  }
}
