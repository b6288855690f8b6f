/* The unit's exception entries on the simulator: the CPU thread's faults reach the vectors
 * set here, which fill the configuration section's dump as the exception path leaves it for
 * the host (registers, saved program counter and machine state, data-storage status and
 * address, the exception's number) and end the application. The host process's registers
 * stand in for the processor's: their low 32 bits, the SSE registers for f0-f15. */
#include <stdlib.h>
#include <string.h>

#include "vt3741.h"
#include "zpr_base.h"
#include "zpr_sim.h"
#include "zpr_sim_board.h"

static volatile int exiting;

static void dump(const sim_exc_context *c) {
  volatile uint32_t *d = vt3741_cfg_section->register_dump;
  const uint64_t g[16] = {c->rax, c->rbx, c->rcx, c->rdx, c->rsi, c->rdi, c->rbp, c->rsp,
                          c->r8,  c->r9,  c->r10, c->r11, c->r12, c->r13, c->r14, c->r15};
  for (int i = 0; i < 32; ++i) d[i] = i < 16 ? (uint32_t)g[i] : 0u;
  for (int i = 0; i < 32; ++i) {
    uint32_t half[2] = {0, 0};
    /* FXSAVE keeps xmm0-15 from byte 160, 16 bytes each: the low double of each. */
    if (c->fxsave && i < 16) memcpy(half, (const uint8_t *)c->fxsave + 160 + 16 * i, sizeof half);
    d[32 + 2 * i] = half[0];
    d[33 + 2 * i] = half[1];
  }
}

void vt3741_exception_stop(sim_exc_context *c, uint32_t number) {
  struct zpr_vt3741_cfg *cfg = vt3741_cfg_section;
  /* A fault on the way out would come back here: the first dump stays. */
  if (exiting) _Exit(1);
  exiting = 1;
  if (c) {
    dump(c);
    cfg->exc_addr = (uint32_t)c->rip;
    cfg->exc_srr1 = (uint32_t)c->rflags;
    cfg->exc_dsisr = (uint32_t)c->error_code;
    cfg->exc_dar = number == VT3741_EXC_DATA_STORAGE ? (uint32_t)c->cr2 : 0u;
    cfg->lr_register_dump = 0;
    cfg->ctr_register_dump = (uint32_t)c->rcx;
  }
  cfg->except_flag = number;
  ++cfg->exc_counter[number < 12 ? number : 11];
  sim_log("vt3741: exception %u at 0x%08x", number, cfg->exc_addr);
  vt3741_exit(1);
}

/* A page fault at the instruction's own address is a fetch: instruction storage. */
static void on_page_fault(void) {
  sim_exc_context *c = sim_exc_current();
  vt3741_exception_stop(c, c->cr2 == c->rip ? VT3741_EXC_INSTRUCTION_STORAGE : VT3741_EXC_DATA_STORAGE);
}
static void on_protection(void) { vt3741_exception_stop(sim_exc_current(), VT3741_EXC_DATA_STORAGE); }
static void on_alignment(void) { vt3741_exception_stop(sim_exc_current(), VT3741_EXC_ALIGNMENT); }
static void on_program(void) { vt3741_exception_stop(sim_exc_current(), VT3741_EXC_PROGRAM); }

void vt3741_exception_init(void) {
  vInitExcHandling();
  vSetExceptionVector(0, 14, on_page_fault);
  vSetExceptionVector(0, 13, on_protection);
  vSetExceptionVector(0, 17, on_alignment);
  vSetExceptionVector(0, 6, on_program);
  vSetExceptionVector(0, 19, on_program);
}
