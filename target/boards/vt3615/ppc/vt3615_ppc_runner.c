/* Portable board modules on the PowerPC itself (big-endian, -mcpu=750), run under an
 * emulator: a table of cases, each a function returning the number of its failures. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zpr_fw3615.h"

static int failures;
#define CHECK(cond)                                            \
  do {                                                         \
    if (!(cond)) {                                             \
      printf("  FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                              \
    }                                                          \
  } while (0)

static uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | p[2] << 8 | p[3]; }

/* The section's fields sit where host tools look for them, and the processor's words are
 * big-endian there. */
static void section_fields_in_board_order(void) {
  uint8_t *phys = calloc(1, ZPR_VT3615_MEM_SIZE);
  CHECK(phys != NULL);
  if (!phys) return;
  struct sim_fw3615_desc d;
  char why[200];
  sim_fw3615_desc_init(&d);
  CHECK(sim_fw3615_desc_item(&d, "serial = 0x01020304", why, sizeof why) == 0);
  CHECK(sim_fw3615_desc_item(&d, "bus_clock = 66000000", why, sizeof why) == 0);
  sim_fw3615_power_up(phys, &d);
  sim_fw3615_image_start(phys, &d);
  const uint8_t *cfg = phys + ZPR_VT3615_CFG;
  CHECK(memcmp(cfg + 0x088, "\x01\x02\x03\x04", 4) == 0);
  CHECK(be32(cfg + 0x09C) == 66000000u);
  CHECK(be32(cfg + 0x000) == ZPR_VT3615_BS_FIRMWARE);
  CHECK(be32(cfg + 0x078) == 0x27000000u);
  CHECK(be32(cfg + ZPR_VT3615_CFG_CORES) == 1u);
  CHECK(be32(cfg + 0x468) == 0xA56BDCE7u);
  CHECK(be32(cfg + be32(cfg + 0x46C)) == 4096u);
  free(phys);
}

static void description_items(void) {
  static const struct {
    const char *item;
    int ok;
  } rows[] = {{"serial = 5", 1},    {"  # comment", 1},         {"", 1}, {"serial = -1", 0}, {"serial 5", 0},
              {"nosuchkey = 1", 0}, {"serial = 0x100000000", 0}};
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    struct sim_fw3615_desc d;
    char why[200];
    sim_fw3615_desc_init(&d);
    CHECK((sim_fw3615_desc_item(&d, rows[i].item, why, sizeof why) == 0) == rows[i].ok);
  }
}

static const struct {
  const char *name;
  void (*run)(void);
} cases[] = {
    {"section fields in board order", section_fields_in_board_order},
    {"description items", description_items},
};

int main(void) {
  unsigned x = 1;
  if (*(unsigned char *)&x) {
    puts("not a big-endian processor");
    return 1;
  }
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    int before = failures;
    cases[i].run();
    printf("%s %s\n", failures == before ? "ok  " : "FAIL", cases[i].name);
  }
  return failures ? 1 : 0;
}
