/* Exception-handling state of the PowerPC boards: the FPSCR and its enables, the per-kind
 * tables, the accounting of a classified floating-point exception, and the native
 * backtrace. */
#include <string.h>

#include "ppcexc.h"

/* Holds the state of floating-point exceptions: a software copy of the FPSCR, a mask register with
   one bit per kind, and tables of handlers, modes and counters. The enable and disable calls
   change the masks and, while the global switch is on, carry them into the FPSCR copy, from which
   x86-64 builds also load the MXCSR. ppc_exc_fp_account takes a classified exception, updates the
   counters and the configuration section, and returns what its caller has to do. The backtrace
   functions walk the native frame-pointer chain into a fixed block. */
uint32_t ppc_exc_mask_register = 0xFFFFFFFFu;
int ppc_exc_global_enabled;
int FirstExceptionFlag;

static uint32_t fpscr;

/* Mask bits 4 to 11, the invalid-operation kinds, which share the single enable VE. Kinds 0 to 3
   have their own bits in the two tables below. */
#define INVALID_MASKS 0xFF0u

static const uint32_t status_bit[4] = {PPC_FPSCR_ZX, PPC_FPSCR_OX, PPC_FPSCR_UX, PPC_FPSCR_XX};
static const uint32_t enable_bit[4] = {PPC_FPSCR_ZE, PPC_FPSCR_OE, PPC_FPSCR_UE, PPC_FPSCR_XE};

static int valid(int kind) { return kind >= 0 && kind < PPC_EXCEPTIONS; }

uint32_t ppc_fpscr_get(void) { return fpscr; }

/* Computes the value without loading it. Bits that are neither masks nor flags, such as the
   rounding mode, come through from the argument unchanged. */
uint32_t ppc_fpscr_mxcsr(uint32_t value, uint32_t mxcsr) {
  /* An enabled kind unmasks its SSE exception: IM, ZM, OM, UM, PM; the flags are cleared. */
  mxcsr |= 0x1D80u;
  if (value & PPC_FPSCR_VE) mxcsr &= ~0x0080u;
  if (value & PPC_FPSCR_ZE) mxcsr &= ~0x0200u;
  if (value & PPC_FPSCR_OE) mxcsr &= ~0x0400u;
  if (value & PPC_FPSCR_UE) mxcsr &= ~0x0800u;
  if (value & PPC_FPSCR_XE) mxcsr &= ~0x1000u;
  return mxcsr & ~0x3Fu;
}

/* Changes the copy alone, whereas ppc_fpscr_set also loads the MXCSR on x86-64. */
void ppc_fpscr_store(uint32_t value) { fpscr = value; }

void ppc_fpscr_set(uint32_t value) {
  fpscr = value;
#if defined(__x86_64__)
  __builtin_ia32_ldmxcsr(ppc_fpscr_mxcsr(value, __builtin_ia32_stmxcsr()));
#endif
}

void ppc_exception_enable(int kind) {
  if (!valid(kind)) return;
  /* A clear bit means enabled. While the global switch is off just this record changes, and
     ppc_global_exception_enable applies it later. */
  ppc_exc_mask_register &= ~(1u << kind);
  if (!ppc_exc_global_enabled) return;
  uint32_t f = fpscr;
  /* The old status goes as the enable comes: on PowerPC a status bit still set would count as an
     enabled exception at once. */
  if (kind < 4) f = (f & ~status_bit[kind]) | enable_bit[kind];
  else f = (f & ~PPC_FPSCR_VX_DETAIL) | PPC_FPSCR_VE;
  ppc_fpscr_set(f);
}

void ppc_exception_disable(int kind) {
  if (!valid(kind)) return;
  ppc_exc_mask_register |= 1u << kind;
  if (!ppc_exc_global_enabled) return;
  uint32_t f = fpscr;
  if (kind < 4) f &= ~enable_bit[kind];
  else if ((ppc_exc_mask_register & INVALID_MASKS) == INVALID_MASKS) f &= ~PPC_FPSCR_VE;
  ppc_fpscr_set(f);
}

void ppc_global_exception_enable(void) {
  ppc_exc_global_enabled = 1;
  uint32_t f = fpscr & ~PPC_FPSCR_STATUS;
  for (int k = 0; k < 4; ++k)
    if (!(ppc_exc_mask_register & (1u << k))) f |= enable_bit[k];
  if ((ppc_exc_mask_register & INVALID_MASKS) != INVALID_MASKS) f |= PPC_FPSCR_VE;
  ppc_fpscr_set(f);
}

void ppc_global_exception_disable(void) {
  ppc_exc_global_enabled = 0;
  /* The mask register is kept, so the next global enable brings back the same kinds. */
  ppc_fpscr_set(fpscr & ~PPC_FPSCR_ENABLES);
}

uint32_t ppc_exception_mode_set(int kind, uint32_t mode) {
  if (!valid(kind)) return 0xFFFFFFFFu;
  uint32_t old = ptExcModeTable[kind];
  ptExcModeTable[kind] = mode;
  return old;
}

uint32_t ppc_exception_mode_get(int kind) { return valid(kind) ? ptExcModeTable[kind] : 0xFFFFFFFFu; }

/* Replaces handler and mode together. NULL comes back for an invalid kind and also when no handler
   was set; setting NULL stops ppc_exc_fp_account from asking for a call. */
ppc_exc_user_handler ppc_exception_handler_set(int kind, ppc_exc_user_handler handler, uint32_t mode) {
  if (!valid(kind)) return NULL;
  ppc_exc_user_handler old = (ppc_exc_user_handler)ptExcTable[kind];
  ptExcTable[kind] = (ppc_exc_table_entry)handler;
  ptExcModeTable[kind] = mode;
  return old;
}

void ppc_all_exception_handlers_set(ppc_exc_user_handler handler, uint32_t mode) {
  for (int k = 0; k < PPC_EXCEPTIONS; ++k) ppc_exception_handler_set(k, handler, mode);
}

uint32_t ppc_exception_counter_get(int kind) { return valid(kind) ? ptExcCounterTable[kind] : 0; }

uint32_t ppc_exception_counter_reset(int kind) {
  if (!valid(kind)) return 0;
  uint32_t old = ptExcCounterTable[kind];
  ptExcCounterTable[kind] = 0;
  /* The copy in the configuration section has to follow, or it would show the old count until the
     next recorded exception. */
  PPC_CFG->exc_counter[kind] = 0;
  return old;
}

uint32_t ppc_total_exception_count_get(void) {
  uint32_t sum = 0;
  for (int k = 0; k < PPC_EXCEPTIONS; ++k) sum += ptExcCounterTable[k];
  return sum;
}

uint32_t ppc_exception_flag_get(void) { return PPC_CFG->except_flag; }

uint32_t ppc_exception_flag_reset(void) {
  uint32_t old = PPC_CFG->except_flag;
  PPC_CFG->except_flag = 0;
  return old;
}

static void dump_registers(const ppc_exc_regs *regs) {
  volatile uint32_t *d = PPC_CFG->register_dump;
  for (int i = 0; i < 32; ++i) d[i] = regs->r[i];
  for (int i = 0; i < 32; ++i) {
    uint32_t half[2];
    memcpy(half, &regs->f[i], sizeof half);
    /* The doubles follow the 32 general registers as two words each in memory order, so f[1] lands
       in words 34 and 35. */
    d[32 + 2 * i] = half[0];
    d[33 + 2 * i] = half[1];
  }
}

int ppc_exc_fp_account(int kind, uint32_t address, uint32_t srr1, const ppc_exc_regs *regs) {
  if (!valid(kind)) return PPC_EXC_DO_STOP;
  /* Counted before the mode is looked at, so the counter moves in each mode. */
  uint32_t count = ++ptExcCounterTable[kind];
  ppc_exc_cfg *cfg = PPC_CFG;
  cfg->except_flag = PPC_EXC_FP;
  uint32_t mode = ptExcModeTable[kind];
  int first = 0;
  /* The flag is shared by all kinds: without the EVERY mode, one exception of kind 0 keeps a later
     one of kind 2 from being dumped or recorded, even if kind 0 had neither mode. */
  if ((mode & PPC_EXC_MODE_EVERY) || !FirstExceptionFlag) {
    FirstExceptionFlag = 1;
    first = 1;
    if (mode & PPC_EXC_MODE_DUMP) dump_registers(regs);
  }
  /* The DUMP mode implies the record. A later exception that is not first still updates its
     counter here, while address and summary keep the earlier values. */
  if (mode & (PPC_EXC_MODE_RECORD | PPC_EXC_MODE_DUMP)) {
    if (first) {
      cfg->exc_addr = address;
      cfg->exc_srr1 = srr1;
      cfg->exc_summary = (uint32_t)kind;
    }
    cfg->exc_counter[kind] = count;
  }
  /* The handler is not called from here; the caller acts on the returned bits. */
  int todo = 0;
  if (ptExcTable[kind]) todo |= PPC_EXC_DO_CALL;
  if (mode & PPC_EXC_MODE_STOP) todo |= PPC_EXC_DO_STOP;
  return todo;
}

/* ---- native backtrace ------------------------------------------------------------------ */

static int on_stack(uintptr_t frame, uint32_t low, uint32_t stack_init) {
  /* The 16 bytes are the saved frame pointer and the return address on a 64-bit host, and both
     must lie below the stack's start. */
  return frame >= low && frame + 16u <= stack_init && !(frame & 7u);
}

uint32_t ppc_native_backtrace_from(uint8_t block[PPC_BT_BLOCK_SIZE], uintptr_t frame, uint32_t ra0, uint32_t low,
                                   uint32_t stack_init, uint32_t text_start, uint32_t text_end) {
  memset(block, 0, PPC_BT_BLOCK_SIZE);
  uint32_t header[5] = {0, 0, low, stack_init, text_start};
  memcpy(block, header, sizeof header);
  uint32_t end = text_end + 1u, n = 0;
  memcpy(block + 20, &end, 4);
  uint32_t ret = ra0;
  /* The first entry stands even off the stack (the exception's address); the chain goes on
   * only while it stays on the stack and goes up, so a damaged one is never followed. */
  for (;;) {
    /* An address outside the text is stored as 0, but the entry still counts. */
    uint32_t f = (uint32_t)frame, r = ret >= text_start && ret <= text_end ? ret : 0u;
    memcpy(block + PPC_BT_FRAMES + 4 * n, &f, 4);
    memcpy(block + PPC_BT_RETURNS + 4 * n, &r, 4);
    if (++n == PPC_BT_MAX || !on_stack(frame, low, stack_init)) break;
    const uintptr_t next = ((const uintptr_t *)frame)[0];
    /* The strict rise rules out loops in the chain. */
    if (next <= frame || !on_stack(next, low, stack_init)) break;
    /* Read from the current frame but stored with the next one: entry 0 pairs the first frame with
       ra0, entry 1 the second frame with the return address held in the first. */
    ret = (uint32_t)((const uintptr_t *)frame)[1];
    frame = next;
  }
  memcpy(block + PPC_BT_COUNT, &n, 4);
  return n;
}

uint32_t ppc_native_backtrace_link(uint8_t block[PPC_BT_BLOCK_SIZE], uintptr_t frame, uint32_t ra0, uint32_t link,
                                   uint32_t low, uint32_t stack_init, uint32_t text_start, uint32_t text_end) {
  if (!link) return ppc_native_backtrace_from(block, frame, ra0, low, stack_init, text_start, text_end);
  uint32_t n = ppc_native_backtrace_from(block, frame, link, low, stack_init, text_start, text_end);
  if (n == PPC_BT_MAX) --n; /* the last entry makes room for the first */
  /* The ranges overlap, hence memmove. The freed first entry takes ra0 with frame 0, and the link
     follows with the real frame. */
  memmove(block + PPC_BT_FRAMES + 4, block + PPC_BT_FRAMES, 4 * n);
  memmove(block + PPC_BT_RETURNS + 4, block + PPC_BT_RETURNS, 4 * n);
  const uint32_t f = 0, r = ra0 >= text_start && ra0 <= text_end ? ra0 : 0u;
  memcpy(block + PPC_BT_FRAMES, &f, 4);
  memcpy(block + PPC_BT_RETURNS, &r, 4);
  ++n;
  memcpy(block + PPC_BT_COUNT, &n, 4);
  return n;
}

/* Must not be inlined: the frame address has to be this function's own, so that the walk starts at
   its caller. */
__attribute__((noinline)) uint32_t ppc_native_backtrace(uint8_t block[PPC_BT_BLOCK_SIZE], uint32_t stack_init,
                                                        uint32_t text_start, uint32_t text_end) {
  memset(block, 0, PPC_BT_BLOCK_SIZE);
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  ppc_bt_walk w = {.bytes = NULL, .stack_init = stack_init, .lower_bound = (uint32_t)here,
                   .text_start = text_start, .text_end = text_end};
  uint32_t header[5] = {0, 0, w.lower_bound, stack_init, text_start};
  memcpy(block, header, sizeof header);
  uint32_t end = text_end + 1u;
  memcpy(block + 20, &end, 4);
  /* Each frame holds the caller's frame pointer and the return address above it; the walk
   * ends where the chain leaves the stack or stops going up. */
  uintptr_t frame = *(const uintptr_t *)here;
  uint32_t n = 0;
  while (n < PPC_BT_MAX && frame > here && frame < stack_init) {
    /* Here the return address is stored with the frame it was read from, unlike in
       ppc_native_backtrace_from. */
    uintptr_t ret = ((const uintptr_t *)frame)[1];
    uint32_t f = (uint32_t)frame, r = ret >= text_start && ret <= text_end ? (uint32_t)ret : 0u;
    memcpy(block + PPC_BT_FRAMES + 4 * n, &f, 4);
    memcpy(block + PPC_BT_RETURNS + 4 * n, &r, 4);
    ++n;
    here = frame;
    frame = *(const uintptr_t *)frame;
  }
  memcpy(block + PPC_BT_COUNT, &n, 4);
  return n;
}
