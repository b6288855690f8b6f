/* Portable board modules on the PowerPC itself (big-endian, -mcpu=750), run under an
 * emulator: a table of cases, each a function counting its failures. The exception and
 * build-helper cases run the native tests' tables (tests/vt3615_cases.h). What stays
 * native: the exception vectors and the x86 decoder (the simulator's signals), the native
 * frame-pointer backtrace, and the gathered send over a real pipe (host services). */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mpipe.h"
#include "ppcexc.h"
#include "ppcstack.h"
#include "vt3615_build.h"
#include "vt3615_cases.h"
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
  for (size_t i = 0; i < VT3615_CLASS_CASES; ++i)
    CHECK(ppc_exc_classify(vt3615_class_cases[i].fpscr, vt3615_class_cases[i].mask) == vt3615_class_cases[i].kind);
}

/* What the exception tables and the gathered send take of the board, for the runner. */
struct zpr_vt3615_cfg *volatile vt3615_cfg_section;
static uint32_t counters[VT3615_EXCEPTIONS], modes[VT3615_EXCEPTIONS];
static vt3615_exc_handler handlers[VT3615_EXCEPTIONS];
uint32_t *ptExcCounterTable = counters, *ptExcModeTable = modes;
vt3615_exc_handler *ptExcTable = handlers;
int mpipe_sendv(mpipe_struct *pipe, const mqueue_message_t *list, int count) {
  (void)pipe, (void)list;
  return count;
}
int mqueue_get_properties(mqueue_struct *queue, mqueue_properties *out) {
  (void)queue, (void)out;
  return MQUEUE_BAD_HEADER;
}
int msg_error_printf(int module, int number, const char *format, ...) {
  printf("  message %d %d %s\n", module, number, format);
  return 0;
}

/* The enables over the mask register and the invalid-operation rule. */
static void exception_enables(void) {
  ppc_global_exception_disable();
  ppc_exc_mask_register = 0xFFFFFFFFu;
  ppc_fpscr_set(PPC_FPSCR_ZX | PPC_FPSCR_VXZDZ);
  for (size_t i = 0; i < VT3615_ENABLE_STEPS; ++i) {
    vt3615_enable_step_apply(&vt3615_enable_steps[i]);
    CHECK(ppc_fpscr_get() == vt3615_enable_steps[i].fpscr);
    CHECK(ppc_exc_mask_register == vt3615_enable_steps[i].mask);
  }
  ppc_fpscr_set(0);
}

/* The modes of one kind: what each exception counts, dumps and records in the section, in
 * the processor's byte order. */
static void exception_modes(void) {
  struct zpr_vt3615_cfg *cfg = calloc(1, sizeof *cfg);
  CHECK(cfg != NULL);
  if (!cfg) return;
  vt3615_cfg_section = cfg;
  ppc_exc_regs regs;
  memset(&regs, 0, sizeof regs);
  uint32_t count = 0;
  for (size_t i = 0; i < VT3615_MODE_CASES; ++i) {
    const struct vt3615_mode_case *r = &vt3615_mode_cases[i];
    if (r->reset_first) FirstExceptionFlag = 0;
    ppc_exception_mode_set(0, r->mode);
    memset((void *)cfg->register_dump, 0, sizeof cfg->register_dump);
    cfg->exc_addr = cfg->exc_summary = 0xEEEEEEEEu;
    cfg->exc_counter[0] = 0;
    cfg->except_flag = 0;
    regs.r[5] = 0x500u + (uint32_t)i;
    regs.f[1] = 1.5 + (double)i;
    CHECK(ppc_exc_fp_account(0, 0x1000u + (uint32_t)i, 0x2030u, &regs) == r->todo);
    CHECK(ppc_exception_counter_get(0) == ++count);
    CHECK(cfg->except_flag == PPC_EXC_FP);
    CHECK(cfg->register_dump[5] == (r->dumped ? 0x500u + i : 0u));
    double f1;
    memcpy(&f1, (const void *)&cfg->register_dump[34], sizeof f1);
    CHECK(f1 == (r->dumped ? 1.5 + (double)i : 0.0));
    CHECK(cfg->exc_addr == (r->recorded ? 0x1000u + i : 0xEEEEEEEEu));
    CHECK(cfg->exc_summary == (r->recorded ? 0u : 0xEEEEEEEEu));
    CHECK(cfg->exc_counter[0] == (r->counter_copied ? count : 0u));
  }
  CHECK(ppc_total_exception_count_get() == count);
  CHECK(ppc_exception_counter_reset(0) == count);
  vt3615_cfg_section = NULL;
  free(cfg);
}

static int rpc_parts(uint32_t *size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vtrpc_identifier_and_args_parts(1, 2, 3, format, ap, size);
  va_end(ap);
  vtrpc_message_vector_free();
  return n;
}

/* The build helpers under this processor's argument passing and byte order. */
static void build_helpers(void) {
  for (size_t i = 0; i < VT3615_TI_CASES; ++i) {
    CHECK(vt3615_conv32_ieee_to_ti(vt3615_ti_cases[i].ieee) == vt3615_ti_cases[i].ti);
    CHECK(vt3615_conv32_ti_to_ieee(vt3615_ti_cases[i].ti) == vt3615_ti_cases[i].ieee);
  }
  uint32_t size = 0;
  CHECK(rpc_parts(&size, "%d %f", 7, 2.5) == 3);
  CHECK(size == 36u);
  CHECK(vtrpc_send_identifier_and_args(NULL, 1, 2, 3, "%x", 1) == VTRPC_ERR_FORMAT);
  CHECK(vtrpc_send_identifier_and_args(NULL, 1, 2, 3, "") == VTRPC_ERR_FORMAT);
  for (size_t i = 0; i < VT3615_SWAP_CASES; ++i) {
    const struct vt3615_swap_case *r = &vt3615_swap_cases[i];
    uint8_t b[20];
    for (int k = 0; k < 20; ++k) b[k] = (uint8_t)k;
    CHECK(vtzpr_swap_section(b, r->count, r->available) == r->words);
    for (size_t k = 0; k < 20; ++k) CHECK(b[k] == (k < 4 * r->words ? (k & ~3u) + 3 - (k & 3u) : k));
  }
  CHECK(vtzpr_rs232_get_max_boardnumber(1) == 1 && vtzpr_rs232_get_max_controller(1) == 1);
  CHECK(strcmp(vtzpr_rs232_get_board_name(1), "ONBOARD") == 0);
  CHECK(strcmp(vtzpr_rs232_get_board_name(2), "UNDEFINED") == 0);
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

/* 40 frames of 32 bytes in the processor's own words, the fourth the interrupt entry's
 * 176-byte save frame: the walk takes 32 entries, the save frame's without a return
 * address and the next one's the interrupted instruction. */
static void backtrace_walk_of_40_frames(void) {
  static uint32_t stack[0x1000];
  const uint32_t base = (uint32_t)(uintptr_t)stack, text = 0x10000u;
  uint32_t frames[41], n = 0, f = base + 0x100;
  for (uint32_t i = 0; i < 40; ++i) {
    uint32_t *w = stack + (f - base) / 4;
    frames[n++] = f;
    if (i == 3) {
      w[0] = f + 176, w[1] = 0, w[3] = text + 0x800;
      f += 208;
      frames[n++] = f;
      w = stack + (f - base) / 4;
      ++i;
    }
    w[0] = f + 32, w[1] = text + 0x10 * i + 4;
    f += 32;
  }
  ppc_bt_walk walk = {(const uint8_t *)stack, base, sizeof stack, 1, base + 0x3000, base + 0x100, text, text + 0xFFFF, 0};
  static uint8_t block[PPC_BT_BLOCK_SIZE];
  CHECK(ppc_bt_fill(&walk, frames[0], 0x12345u, block) == PPC_BT_MAX);
  CHECK(ppc_bt_word(block, PPC_BT_RETURNS) == 0x12345u);
  for (uint32_t i = 1; i < PPC_BT_MAX; ++i) {
    CHECK(ppc_bt_word(block, PPC_BT_FRAMES + 4 * i) == frames[i]);
    const uint32_t ret = i == 3 ? 0u : i == 4 ? text + 0x800 : text + 0x10 * i;
    CHECK(ppc_bt_word(block, PPC_BT_RETURNS + 4 * i) == ret);
  }
}

/* What the stack-control module needs of the board, for the runner. */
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
    {"exception enables", exception_enables},
    {"exception modes", exception_modes},
    {"build helpers", build_helpers},
    {"backtrace walk", backtrace_walk},
    {"backtrace walk of 40 frames", backtrace_walk_of_40_frames},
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
