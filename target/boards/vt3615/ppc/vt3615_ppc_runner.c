/* Portable board modules on the PowerPC itself (big-endian, -mcpu=750), run under an
 * emulator: a table of cases, each a function returning the number of its failures. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ppcexc.h"
#include "ppcstack.h"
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

/* The floating-point classification on the processor whose FPSCR it reads. */
static void exception_classification(void) {
  const uint32_t fex = PPC_FPSCR_FEX, vx = PPC_FPSCR_FEX | PPC_FPSCR_VX | PPC_FPSCR_VE;
  CHECK(ppc_exc_classify(fex | PPC_FPSCR_ZX | PPC_FPSCR_ZE, 0) == 0);
  CHECK(ppc_exc_classify(fex | PPC_FPSCR_XX | PPC_FPSCR_XE, 0) == 3);
  CHECK(ppc_exc_classify(vx | PPC_FPSCR_VXCVI, 0) == 11);
  CHECK(ppc_exc_classify(PPC_FPSCR_ZX | PPC_FPSCR_ZE, 0) == PPC_EXC_NOT_FP);
  CHECK(ppc_exc_classify(vx | PPC_FPSCR_VXZDZ, 0x080u) == PPC_EXC_IGNORED);
  CHECK(ppc_exc_classify(vx | PPC_FPSCR_UX | PPC_FPSCR_UE | PPC_FPSCR_VXZDZ, 0) == 2);
}

/* The frame walk over the processor's own words: a back chain through a save frame. */
static void backtrace_walk(void) {
  static uint32_t stack[256];
  const uint32_t base = (uint32_t)(uintptr_t)stack, text = 0x10000u;
  uint32_t *w = stack;
  w[0] = base + 32, w[1] = text + 0x104;        /* frame 0 */
  w[8] = base + 32 + 176, w[9] = 0;             /* the save frame at +32 */
  w[11] = text + 0x800;                         /* its interrupted instruction */
  w[60] = base + 272;                           /* base + 240, the interrupted function */
  w[68] = base + 1000, w[69] = text + 0x204;    /* its caller; next above the initial SP */
  ppc_bt_walk walk = {(const uint8_t *)stack, base, sizeof stack, 1, base + 512, base, text, text + 0xFFFF, 0};
  static uint8_t block[PPC_BT_BLOCK_SIZE];
  CHECK(ppc_bt_fill(&walk, base, 0x77u, block) == 4);
  CHECK(ppc_bt_word(block, PPC_BT_FRAMES + 8) == base + 240);
  CHECK(ppc_bt_word(block, PPC_BT_RETURNS + 8) == text + 0x800);
  CHECK(ppc_bt_word(block, PPC_BT_RETURNS + 12) == text + 0x200);
}

/* What the stack-control module needs of the board, for the runner. */
struct zpr_vt3615_cfg *volatile vt3615_cfg_section;
uint32_t vt3615_stack_pointer_init, vt3615_stack_bottom;
extern char __executable_start[], etext[];

/* The rewrite over this program's own text, as the cross compiler made it: every frame
 * allocation becomes the checked call, the call's limits hold, and the text comes back
 * word for word. */
static void stack_control_on_compiled_text(void) {
  size_t words = (size_t)(etext - __executable_start) / 4;
  uint32_t *text = malloc(words * 4), *copy = malloc(words * 4);
  CHECK(text && copy);
  if (!text || !copy) return;
  memcpy(text, __executable_start, words * 4);
  memcpy(copy, text, words * 4);
  size_t frames = 0;
  for (size_t i = 0; i < words; ++i) frames += (text[i] >> 16) == 0x9421u;
  CHECK(frames > 10);
  CHECK(ppc_stack_text_rewrite(text, words) == (int)frames);
  size_t calls = 0;
  for (size_t i = 0; i < words; ++i)
    if ((copy[i] >> 16) == 0x9421u) {
      calls += (text[i] & 0xFFFF0003u) == 0x47FF0002u && (text[i] & 0xFFFCu) == (copy[i] & 0xFFFCu);
      uint32_t sp = 0;
      CHECK(ppc_stack_call_check(text[i], 0x07E80000u, 0x07E00000u, 0x07E80000u, &sp) == PPC_STACK_OK);
      CHECK(sp == 0x07E80000u + (uint32_t)(int32_t)(int16_t)(copy[i] & 0xFFFFu));
    } else {
      CHECK(text[i] == copy[i]);
    }
  CHECK(calls == frames);
  CHECK(ppc_stack_text_restore() == (int)frames);
  CHECK(memcmp(text, copy, words * 4) == 0);
  free(text);
  free(copy);
}

static const struct {
  const char *name;
  void (*run)(void);
} cases[] = {
    {"stack control on compiled text", stack_control_on_compiled_text},
    {"exception classification", exception_classification},
    {"backtrace walk", backtrace_walk},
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
