/* The VT3741's portable modules on the PowerPC itself (big-endian, -mcpu=750), run under
 * an emulator: the section's layout (its static assertions compiled for the processor),
 * the firmware stand-in's fill and its refusals of unit descriptions. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zpr_board_abi.h"
#include "zpr_fw3741.h"

/* Checks the configuration section, the unit descriptions and the hardware generation test as
   compiled for the board's processor. main runs the cases in turn, and each reports through CHECK,
   which counts a failure and carries on, so one run shows more than the first fault. The shared
   count decides the exit status. */
static int failures;
#define CHECK(cond)                                            \
  do {                                                         \
    if (!(cond)) {                                             \
      printf("  FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                              \
    }                                                          \
  } while (0)

/* Assembles the value byte by byte, so the result does not depend on the byte order of the
   processor running it. */
static uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | p[2] << 8 | p[3]; }
static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

/* Fields where host tools look for them, in the processor's byte order. */
static void section_fields_in_board_order(void) {
  uint8_t *phys = calloc(1, ZPR_VT3626_PHYS_SIZE);
  CHECK(phys != NULL);
  if (!phys) return;
  struct sim_fw3741_desc d;
  char why[200];
  sim_fw3741_desc_init(&d);
  CHECK(sim_fw3741_desc_item(&d, "serial = 0x01020304", why, sizeof why) == 0);
  CHECK(sim_fw3741_desc_item(&d, "local_ram_size = 0x800000", why, sizeof why) == 0);
  CHECK(sim_fw3741_desc_item(&d, "slot2 = 64 1 0x30 1 8", why, sizeof why) == 0);
  sim_fw3741_power_up(phys, &d);
  const uint8_t *cfg = phys + ZPR_VT3741_CFG;
  /* Compared as raw bytes, which pins the stored order without going through be32. */
  CHECK(memcmp(cfg + 0x058, "\x01\x02\x03\x04", 4) == 0);
  CHECK(be32(cfg + 0x078) == 0x800000u);
  /* This cell holds the address of the table that the next checks read at offset 0x2B0. */
  CHECK(be32(cfg + 0x020) == ZPR_VT3741_CFG + 0x2B0u);
  /* The table is made of 16-bit cells, one per slot within each field, so slot 2 is the field's
     start plus 2, doubled to get bytes. */
  CHECK(be16(cfg + 0x2B0 + 2 * (ZPR_VT3741_IO_TYPE + 2)) == 64);
  CHECK(be16(cfg + 0x2B0 + 2 * (ZPR_VT3741_IO_MAP_LO + 2)) == 0x30);
  CHECK(be16(cfg + 0x2B0 + 2 * (ZPR_VT3741_IO_FEATURES + 2)) == 8);
  free(phys);
}

static void descriptions(void) {
  static const struct {
    /* Unused places are null and end the list early. */
    const char *items[3];
    /* 1 means the description is accepted, 0 that its items parse but the check of the whole
       refuses it, and -1 that an item is itself refused. */
    int ok;
  } rows[] = {
      {{"slot0 = 64 1 0x10 1 0", "slot1 = 16 1 0x20 1 0"}, 1},
      {{"slot0 = 64 1 0x30 1 0", "slot1 = 16 1 0x20 1 0"}, 0},                          /* overlapping maps */
      {{"slot0 = 64 1 0x08 1 0"}, 0},                                                   /* line 4: power down */
      {{"slot0 = 64 1 0x10 1 0", "slot1 = 16 1 0x20 2 0", "slot2 = 16 3 0x40 3 0"}, 0}, /* three classes */
      {{"slot0 = 64 1 0x10 1 0", "slot1 = 16 1 0x20 2 0", "slot2 = 16 3 0x40 2 0"}, 1},
      {{"version = 1", "revision = 19", "slot0 = 64 1 0x10000 1 0"}, 0}, /* line 17 on older hardware */
      {{"slot16 = 64 1 0x10 1 0"}, -1},
      {{"slot0 = 64 1"}, -1},
      {{"serial = -1"}, -1},
      {{"nosuchkey = 1"}, -1},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    struct sim_fw3741_desc d;
    char why[200];
    sim_fw3741_desc_init(&d);
    int items_ok = 1;
    for (int k = 0; k < 3 && rows[i].items[k]; ++k)
      if (sim_fw3741_desc_item(&d, rows[i].items[k], why, sizeof why) != 0) items_ok = 0;
    /* Such a row stops here, since a description with a refused item is not worth checking as a
       whole. */
    if (rows[i].ok < 0) {
      CHECK(!items_ok);
      continue;
    }
    CHECK(items_ok);
    int checked = sim_fw3741_desc_check(&d, why, sizeof why) == 0;
    /* The reason is printed only on a mismatch, as a refusal is the expected result of several
       rows. */
    if (checked != rows[i].ok) printf("  row %zu: %s\n", i, why);
    CHECK(checked == rows[i].ok);
  }
}

/* The version decides before the revision: 1.19 is old and 1.20 new, 2.0 is new despite its
   revision 0, and 0.99 is old despite its high one. */
static void generations(void) {
  CHECK(!zpr_vt3741_is_newer(1, 19));
  CHECK(zpr_vt3741_is_newer(1, 20));
  CHECK(zpr_vt3741_is_newer(2, 0));
  CHECK(!zpr_vt3741_is_newer(0, 99));
}

int main(void) {
  static const struct {
    const char *name;
    void (*run)(void);
  } cases[] = {{"section fields in board order", section_fields_in_board_order},
               {"unit descriptions", descriptions},
               {"hardware generations", generations}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* The count runs on across cases, so a case passes when it leaves the count unchanged. */
    int before = failures;
    cases[i].run();
    printf("%s: %s\n", cases[i].name, failures == before ? "ok" : "FAILED");
  }
  return failures ? 1 : 0;
}
