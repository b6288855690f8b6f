/* The image's exceptions: the simulator hands the CPU thread's faults to the vectors set
 * here, which record them for the host as the board's exception handler does. */
#include <stdlib.h>
#include <string.h>

#include "ppcexc.h"
#include "zpr_base.h"
#include "zpr_sim.h"
#include "zpr_sim_board.h"

extern char __executable_start[], etext[];

uint8_t ppc_exc_backtrace_block[PPC_BT_BLOCK_SIZE];

static volatile int exiting;

static void dump(const sim_exc_context *c) {
  ppc_exc_regs r;
  memset(&r, 0, sizeof r);
  const uint64_t g[16] = {c->rax, c->rbx, c->rcx, c->rdx, c->rsi, c->rdi, c->rbp, c->rsp,
                          c->r8,  c->r9,  c->r10, c->r11, c->r12, c->r13, c->r14, c->r15};
  for (int i = 0; i < 16; ++i) r.r[i] = (uint32_t)g[i];
  /* FXSAVE keeps xmm0-15 from byte 160, 16 bytes each: the low double of each. */
  if (c->fxsave)
    for (int i = 0; i < 16; ++i) memcpy(&r.f[i], (const uint8_t *)c->fxsave + 160 + 16 * i, sizeof r.f[i]);
  volatile uint32_t *d = vt3615_cfg_section->register_dump;
  for (int i = 0; i < 32; ++i) d[i] = r.r[i];
  for (int i = 0; i < 32; ++i) {
    uint32_t half[2];
    memcpy(half, &r.f[i], sizeof half);
    d[32 + 2 * i] = half[0];
    d[33 + 2 * i] = half[1];
  }
}

static void halt(void) {
  while (!sim_stop_requested()) sim_cpu_idle();
  sim_stop_answer();
  _Exit(1);
}

static void stop(sim_exc_context *c, uint32_t code) {
  /* A fault on the way out would enter here for ever: the first dump stays. */
  if (exiting) halt();
  exiting = 1;
  struct zpr_vt3615_cfg *cfg = vt3615_cfg_section;
  /* A floating-point exception was recorded as its kind's mode says. */
  if (code != PPC_EXC_FP) {
    dump(c);
    cfg->exc_addr = (uint32_t)c->rip;
    cfg->exc_srr1 = (uint32_t)c->rflags;
    cfg->exc_dsisr = (uint32_t)c->error_code;
    cfg->exc_dar = code == PPC_EXC_DSI ? (uint32_t)c->cr2 : 0u;
  }
  cfg->except_flag = code;
  ppc_native_backtrace_from(ppc_exc_backtrace_block, (uintptr_t)c->rbp, (uintptr_t)c->rip, vt3615_stack_pointer_init,
                            (uint32_t)(uintptr_t)__executable_start, (uint32_t)(uintptr_t)etext);
  exit(1);
}

static void on_access(void) { stop(sim_exc_current(), PPC_EXC_DSI); }
static void on_alignment(void) { stop(sim_exc_current(), PPC_EXC_ALIGNMENT); }
static void on_illegal(void) { stop(sim_exc_current(), PPC_EXC_PROGRAM); }

/* An unmasked SSE exception: its MXCSR flags as the FPSCR's status, then the classification. */
static void on_simd(void) {
  sim_exc_context *c = sim_exc_current();
  uint32_t mxcsr = 0;
  if (c->fxsave) memcpy(&mxcsr, (const uint8_t *)c->fxsave + 24, sizeof mxcsr);
  uint32_t f = ppc_fpscr_get() | PPC_FPSCR_FX | PPC_FPSCR_FEX;
  if (mxcsr & 0x01u) f |= PPC_FPSCR_VX;
  if (mxcsr & 0x04u) f |= PPC_FPSCR_ZX;
  if (mxcsr & 0x08u) f |= PPC_FPSCR_OX;
  if (mxcsr & 0x10u) f |= PPC_FPSCR_UX;
  if (mxcsr & 0x20u) f |= PPC_FPSCR_XX;
  int kind = ppc_exc_classify(f, ppc_exc_mask_register);
  if (kind < 0) stop(c, PPC_EXC_PROGRAM);
  ppc_exc_regs r;
  memset(&r, 0, sizeof r);
  const uint64_t g[16] = {c->rax, c->rbx, c->rcx, c->rdx, c->rsi, c->rdi, c->rbp, c->rsp,
                          c->r8,  c->r9,  c->r10, c->r11, c->r12, c->r13, c->r14, c->r15};
  for (int i = 0; i < 16; ++i) r.r[i] = (uint32_t)g[i];
  if (c->fxsave)
    for (int i = 0; i < 16; ++i) memcpy(&r.f[i], (const uint8_t *)c->fxsave + 160 + 16 * i, sizeof r.f[i]);
  int todo = ppc_exc_fp_account(kind, (uint32_t)c->rip, (uint32_t)c->rflags, &r);
  if (todo & PPC_EXC_DO_CALL)
    ((ppc_exc_user_handler)ptExcTable[kind])(kind, (uint32_t)c->rip, ptExcCounterTable[kind], &r);
  /* Going on would need the instruction's length; the stop is what this entry offers. */
  stop(c, PPC_EXC_FP);
}

void ppc_exception_init(void) {
  vInitExcHandling();
  vSetExceptionVector(0, 13, on_access);
  vSetExceptionVector(0, 14, on_access);
  vSetExceptionVector(0, 17, on_alignment);
  vSetExceptionVector(0, 6, on_illegal);
  vSetExceptionVector(0, 19, on_simd);
}
