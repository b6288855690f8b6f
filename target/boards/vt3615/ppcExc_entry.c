/* The PowerPC boards' exception path, with each board's roles (ppcexc_board.h): the
 * simulator hands the CPU thread's faults and traps to the vectors set here, which record
 * them for the host as the board's exception handler does, continue after a
 * floating-point exception whose mode says so (the instruction runs once more with its
 * exceptions masked, which gives the IEEE default result), give 0 for an integer division
 * by zero, and halt at the host's instruction breakpoint. */
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ppcexc.h"
#include "ppcexc_board.h"
#include "ppcstack.h"
#include "x86decode.h"
#include "x86insn.h"
#include "zpr_base.h"
#include "zpr_sim.h"
#include "zpr_sim_board.h"
#include "zpr_sim_ppc.h"

extern char __executable_start[], etext[];

/* Where the exception met the program: the backtrace at exit starts there. */
volatile uintptr_t vt3615_exc_frame;
volatile uint32_t vt3615_exc_address;
volatile uint32_t vt3615_exc_link;

#define RFLAGS_TF 0x100u
/* CF, PF, AF, ZF, SF, DF, OF: what a handler may change of the machine state. */
#define RFLAGS_STATUS 0xCD5u
#define FX_MXCSR 24u
#define FX_XMM 160u

static volatile int exiting;
/* After the single step: the floating-point masks to put back, the breakpoint to arm. */
static volatile int step_restores_masks;
static volatile uint32_t step_arms_iabr;
/* The byte the armed breakpoint replaced. */
static uint32_t iabr_at;
static uint8_t iabr_saved;

static uint32_t mxcsr_of(const sim_exc_context *c) {
  uint32_t m = 0;
  memcpy(&m, (const uint8_t *)c->fxsave + FX_MXCSR, sizeof m);
  return m;
}

static void mxcsr_put(sim_exc_context *c, uint32_t m) { memcpy((uint8_t *)c->fxsave + FX_MXCSR, &m, sizeof m); }

static void regs_of(const sim_exc_context *c, ppc_exc_regs *r) {
  memset(r, 0, sizeof *r);
  const uint64_t g[16] = {c->rax, c->rbx, c->rcx, c->rdx, c->rsi, c->rdi, c->rbp, c->rsp,
                          c->r8,  c->r9,  c->r10, c->r11, c->r12, c->r13, c->r14, c->r15};
  for (int i = 0; i < 16; ++i) r->r[i] = (uint32_t)g[i];
  /* FXSAVE keeps xmm0-15 from byte 160, 16 bytes each: the low double of each. */
  if (c->fxsave)
    for (int i = 0; i < 16; ++i) memcpy(&r->f[i], (const uint8_t *)c->fxsave + FX_XMM + 16 * i, sizeof r->f[i]);
  r->srr0 = (uint32_t)c->rip;
  r->srr1 = (uint32_t)c->rflags;
  r->fpscr[1] = ppc_fpscr_get();
}

/* What a handler changed goes back into the interrupted code's registers: the low 32 bits
 * of each general register (the upper ones stay), the low double of each xmm register. */
static void regs_back(sim_exc_context *c, const ppc_exc_regs *before, const ppc_exc_regs *r) {
  uint64_t *g[16] = {&c->rax, &c->rbx, &c->rcx, &c->rdx, &c->rsi, &c->rdi, &c->rbp, &c->rsp,
                     &c->r8,  &c->r9,  &c->r10, &c->r11, &c->r12, &c->r13, &c->r14, &c->r15};
  for (int i = 0; i < 16; ++i)
    if (r->r[i] != before->r[i]) *g[i] = (*g[i] & ~0xFFFFFFFFull) | r->r[i];
  if (c->fxsave)
    for (int i = 0; i < 16; ++i)
      if (memcmp(&r->f[i], &before->f[i], sizeof r->f[i]) != 0)
        memcpy((uint8_t *)c->fxsave + FX_XMM + 16 * i, &r->f[i], sizeof r->f[i]);
  if (r->srr0 != before->srr0) c->rip = (c->rip & ~0xFFFFFFFFull) | r->srr0;
  c->rflags = (c->rflags & ~(uint64_t)RFLAGS_STATUS) | (r->srr1 & RFLAGS_STATUS);
  if (r->fpscr[1] != before->fpscr[1]) ppc_fpscr_store(r->fpscr[1]);
}

static void dump(const sim_exc_context *c) {
  ppc_exc_regs r;
  regs_of(c, &r);
  volatile uint32_t *d = PPC_CFG->register_dump;
  for (int i = 0; i < 32; ++i) d[i] = r.r[i];
  for (int i = 0; i < 32; ++i) {
    uint32_t half[2];
    memcpy(half, &r.f[i], sizeof half);
    d[32 + 2 * i] = half[0];
    d[33 + 2 * i] = half[1];
  }
}

static int in_text(uint32_t address);

static uint64_t stack_word(uint64_t sp) {
  return sp >= PPC_STACK_BOTTOM && sp + 8u <= PPC_STACK_INIT && !(sp & 7u) ? *(const uint64_t *)(uintptr_t)sp : 0u;
}

/* The caller's return address while the interrupted function has no frame of its own: a
 * call to an address outside the text (its return address is on top of the stack), or a
 * fault before the function's mov rbp, rsp (the compiler may schedule other instructions
 * ahead of it and of push rbp): its first instructions up to the fault are decoded, and
 * what they pushed or allocated is stepped over. 0 when the function has its frame. */
static uint32_t frameless_link(const sim_exc_context *c) {
  uint64_t above = 0; /* bytes the function put on the stack before the fault */
  if (in_text((uint32_t)c->rip)) {
    uintptr_t at = x86_function_start((uintptr_t)c->rip);
    if (!at) return 0;
    while (at < c->rip) {
      const uint8_t *p = (const uint8_t *)at;
      const unsigned n = x86_insn_length(p);
      if (!n) return 0;
      if (n == 3 && p[0] == 0x48 && p[1] == 0x89 && p[2] == 0xE5) return 0; /* mov %rsp, %rbp: a frame */
      if (n == 1 && p[0] >= 0x50 && p[0] <= 0x57) above += 8;              /* push */
      if (n == 2 && p[0] == 0x41 && p[1] >= 0x50 && p[1] <= 0x57) above += 8;
      if (n == 4 && p[0] == 0x48 && p[1] == 0x83 && p[2] == 0xEC) above += p[3]; /* sub $imm8, %rsp */
      if (n == 7 && p[0] == 0x48 && p[1] == 0x81 && p[2] == 0xEC) above += (uint32_t)p[3] | (uint32_t)p[4] << 8 |
                                                                           (uint32_t)p[5] << 16 | (uint32_t)p[6] << 24;
      at += n;
    }
  }
  const uint64_t link = stack_word(c->rsp + above);
  return link <= 0xFFFFFFFFu && in_text((uint32_t)link) ? (uint32_t)link : 0u;
}

static void record(const sim_exc_context *c, uint32_t code) {
  ppc_exc_cfg *cfg = PPC_CFG;
  dump(c);
  vt3615_exc_link = frameless_link(c);
  /* Without a frame of its own the caller's return address; else the function's own. */
  cfg->lr_register_dump = vt3615_exc_link ? vt3615_exc_link : (uint32_t)stack_word(c->rbp + 8u);
  cfg->exc_addr = (uint32_t)c->rip;
  cfg->exc_srr1 = (uint32_t)c->rflags;
  cfg->exc_dsisr = (uint32_t)c->error_code;
  cfg->exc_dar = code == PPC_EXC_DSI ? (uint32_t)c->cr2 : 0u;
  cfg->except_flag = code;
}

__attribute__((noreturn)) static void halt(void) {
  while (!sim_stop_requested()) sim_cpu_idle();
  sim_stop_answer();
  _Exit(1);
}

static void stop(sim_exc_context *c, uint32_t code) {
  /* A fault on the way out would enter here for ever: the first dump stays. */
  if (exiting) halt();
  exiting = 1;
  /* A floating-point exception was recorded as its kind's mode says. */
  if (code != PPC_EXC_FP) record(c, code);
  PPC_CFG->except_flag = code;
  vt3615_exc_frame = (uintptr_t)c->rbp;
  vt3615_exc_address = (uint32_t)c->rip;
  ppc_exc_exit(1);
}

void vt3615_exc_raise(uint32_t code, uint32_t address) {
  if (exiting) halt();
  exiting = 1;
  ppc_exc_cfg *cfg = PPC_CFG;
  cfg->exc_addr = address;
  cfg->except_flag = code;
  vt3615_exc_frame = (uintptr_t)__builtin_frame_address(0);
  vt3615_exc_address = address;
  ppc_exc_exit(1);
  /* A board whose end a test took back: nothing of the program runs on. */
  halt();
}

static void on_access(void) { stop(sim_exc_current(), PPC_EXC_DSI); }
/* A frame that reached stack control's guard: the report runs on a fresh stack from the
 * stack's initial pointer, as a call (return address 0 ends any backtrace) with the
 * faulting instruction's address. */
static void stack_overflow(sim_exc_context *c, ppc_stack_report_fn report) {
  vt3615_stack_ctrl_overflow = 1;
  uint64_t sp = ((uint64_t)PPC_STACK_INIT & ~15ull) - 8u;
  *(volatile uint64_t *)(uintptr_t)sp = 0;
  c->rdi = (uint32_t)c->rip;
  c->rsp = sp;
  c->rbp = 0;
  c->rip = (uint64_t)(uintptr_t)report;
}

/* A page fault at the instruction's own address is a fetch. */
static void on_page_fault(void) {
  sim_exc_context *c = sim_exc_current();
  ppc_stack_report_fn report = exiting ? NULL : ppc_stack_guard_reporter((uintptr_t)c->cr2);
  if (report) {
    stack_overflow(c, report);
    return;
  }
  stop(c, c->cr2 == c->rip ? PPC_EXC_ISI : PPC_EXC_DSI);
}
static void on_alignment(void) { stop(sim_exc_current(), PPC_EXC_ALIGNMENT); }
static void on_illegal(void) { stop(sim_exc_current(), PPC_EXC_PROGRAM); }

/* As on the PowerPC, whose divide instructions do not trap: the quotient is 0, and the
 * remainder the dividend, as the PowerPC's multiply-and-subtract would compute it. */
static void on_divide(void) {
  sim_exc_context *c = sim_exc_current();
  const uint8_t *code = (const uint8_t *)(uintptr_t)c->rip;
  int is_signed = 0;
  unsigned len = vt_exc_division_length(code, NULL), size = x86_division_size(code, &is_signed);
  if (!len || !size) stop(c, PPC_EXC_PROGRAM);
  const uint64_t a = c->rax;
  switch (size) {
    case 1: c->rax = (a & ~0xFFFFull) | ((a & 0xFFu) << 8); break;
    case 2:
      c->rax = a & ~0xFFFFull;
      c->rdx = (c->rdx & ~0xFFFFull) | (a & 0xFFFFu);
      break;
    case 4:
      c->rax = 0;
      c->rdx = a & 0xFFFFFFFFu;
      break;
    default:
      c->rax = 0;
      c->rdx = a;
      break;
  }
  c->rip += len;
}

/* The FPSCR an unmasked SSE exception shows: the MXCSR's flags as its status bits, an
 * invalid operation refined by the operands of the decoded instruction. */
static uint32_t fpscr_of(const sim_exc_context *c, uint32_t mxcsr) {
  uint32_t f = ppc_fpscr_get() | PPC_FPSCR_FX | PPC_FPSCR_FEX;
  if (mxcsr & 0x01u) {
    f |= PPC_FPSCR_VX;
    const uint64_t gpr[16] = {c->rax, c->rcx, c->rdx, c->rbx, c->rsp, c->rbp, c->rsi, c->rdi,
                              c->r8,  c->r9,  c->r10, c->r11, c->r12, c->r13, c->r14, c->r15};
    x86_sse_insn in;
    if (x86_sse_decode((const uint8_t *)(uintptr_t)c->rip, c->rip, gpr, &in) == 0)
      f |= x86_sse_invalid_detail(&in, (const uint8_t *)c->fxsave + FX_XMM);
  }
  if (mxcsr & 0x04u) f |= PPC_FPSCR_ZX;
  if (mxcsr & 0x08u) f |= PPC_FPSCR_OX;
  if (mxcsr & 0x10u) f |= PPC_FPSCR_UX;
  if (mxcsr & 0x20u) f |= PPC_FPSCR_XX;
  return f;
}

/* Going on: the instruction once more with every exception masked, then the single-step
 * trap puts the masks of the FPSCR's enables back. */
static void run_masked_once(sim_exc_context *c) {
  mxcsr_put(c, (mxcsr_of(c) | 0x1F80u) & ~0x3Fu);
  step_restores_masks = 1;
  c->rflags |= RFLAGS_TF;
}

static void on_simd(void) {
  sim_exc_context *c = sim_exc_current();
  if (!c->fxsave) stop(c, PPC_EXC_PROGRAM);
  int kind = ppc_exc_classify(fpscr_of(c, mxcsr_of(c)), ppc_exc_mask_register);
  if (kind == PPC_EXC_NOT_FP) stop(c, PPC_EXC_PROGRAM);
  if (kind == PPC_EXC_IGNORED) {
    run_masked_once(c);
    return;
  }
  ppc_exc_regs before, r;
  regs_of(c, &before);
  r = before;
  int todo = ppc_exc_fp_account(kind, (uint32_t)c->rip, (uint32_t)c->rflags, &r);
  if (todo & PPC_EXC_DO_CALL) {
    ((ppc_exc_user_handler)ptExcTable[kind])(kind, (uint32_t)c->rip, ptExcCounterTable[kind], &r);
    regs_back(c, &before, &r);
  }
  if (todo & PPC_EXC_DO_STOP) stop(c, PPC_EXC_FP);
  /* A handler that moved the instruction address has stepped over the instruction. */
  if (r.srr0 != before.srr0) {
    mxcsr_put(c, ppc_fpscr_mxcsr(ppc_fpscr_get(), mxcsr_of(c)));
    return;
  }
  run_masked_once(c);
}

/* ---- instruction breakpoint ------------------------------------------------------------ */

static int in_text(uint32_t address) {
  return address >= (uint32_t)(uintptr_t)__executable_start && address < (uint32_t)(uintptr_t)etext;
}

static void text_write(uint32_t address, uint8_t byte) {
  const uintptr_t page = (uintptr_t)address & ~(uintptr_t)4095u;
  mprotect((void *)page, 4096, PROT_READ | PROT_WRITE | PROT_EXEC);
  *(volatile uint8_t *)(uintptr_t)address = byte;
  __builtin___clear_cache((char *)(uintptr_t)address, (char *)(uintptr_t)address + 1);
  mprotect((void *)page, 4096, PROT_READ | PROT_EXEC);
}

static void iabr_disarm(void) {
  if (!iabr_at) return;
  text_write(iabr_at, iabr_saved);
  iabr_at = 0;
}

static int vectors_installed;
static void install_vectors(void);

int ppc_iabr_set(uint32_t value) {
  iabr_disarm();
  const uint32_t address = value & ~3u;
  /* The trap byte inside an instruction would change what it computes: such an address
   * is refused, the register left clear and the text as it is. */
  if ((value & 3u) && in_text(address) && !x86_insn_is_start(address)) {
    sim_ppc_spr_write(SIM_SPR_IABR, 0);
    sim_log("host breakpoint at 0x%08X refused: not the start of an instruction", (unsigned)address);
    return -1;
  }
  sim_ppc_spr_write(SIM_SPR_IABR, value);
  /* An address outside the program's text is one the program never fetches. */
  if (!(value & 3u) || !in_text(address)) return 0;
  if (!vectors_installed) install_vectors();
  iabr_saved = *(volatile const uint8_t *)(uintptr_t)address;
  iabr_at = address;
  text_write(address, 0xCC);
  return 0;
}

/* The host's breakpoint: the program waits in the handler until the host names the next
 * address, then runs its instruction and breaks at that one. */
static void on_breakpoint(void) {
  sim_exc_context *c = sim_exc_current();
  if (!iabr_at || c->rip - 1 != iabr_at) stop(c, PPC_EXC_PROGRAM);
  c->rip -= 1;
  iabr_disarm();
  record(c, PPC_EXC_IABR);
  ppc_exc_cfg *cfg = PPC_CFG;
  cfg->iabr = 0;
  uint32_t next;
  while ((next = cfg->iabr) == 0) {
    if (sim_stop_requested()) {
      sim_stop_answer();
      _Exit(0);
    }
    sim_cpu_idle();
  }
  step_arms_iabr = next | 3u;
  c->rflags |= RFLAGS_TF;
}

static void on_step(void) {
  sim_exc_context *c = sim_exc_current();
  c->rflags &= ~(uint64_t)RFLAGS_TF;
  if (step_restores_masks && c->fxsave) {
    step_restores_masks = 0;
    mxcsr_put(c, ppc_fpscr_mxcsr(ppc_fpscr_get(), mxcsr_of(c)));
  }
  if (step_arms_iabr) {
    uint32_t value = step_arms_iabr;
    step_arms_iabr = 0;
    ppc_iabr_set(value);
  }
}

/* Every vector at once: arming clears the table, and the breakpoint may come first. */
static void install_vectors(void) {
  vectors_installed = 1;
  vInitExcHandling();
  vSetExceptionVector(0, 0, on_divide);
  vSetExceptionVector(0, 1, on_step);
  vSetExceptionVector(0, 3, on_breakpoint);
  vSetExceptionVector(0, 13, on_access);
  vSetExceptionVector(0, 14, on_page_fault);
  vSetExceptionVector(0, 17, on_alignment);
  vSetExceptionVector(0, 6, on_illegal);
  vSetExceptionVector(0, 19, on_simd);
}

void vt3615_exc_vectors_init(void) { install_vectors(); }

/* An image without the exception-handling module (zpr_vt3615_platform) gets the vectors
 * alone; the module's definition, which registers its entry as well, takes the place of
 * this one wherever the image links it. */
__attribute__((weak)) int ppc_exception_init(void) {
  install_vectors();
  return 0;
}
