/* Stack control (see ppcstack.h), on the stack whose limits the board names in its
 * ppcexc_board.h. */
#include "ppcstack.h"

#include <stdlib.h>
#include <sys/mman.h>

#include "ppcexc_board.h"

#define GUARD_SIZE 4096u

volatile int vt3615_stack_ctrl_overflow;

static int requested;
/* Native frames have no stwu to rewrite: while stack control is on, the lowest whole page
 * of the stack above its marker word takes no access, and the fault of a frame that
 * reaches it is the overflow (frames larger than a page probe every page on their way:
 * board code is built with stack-clash protection). 0 while no page is guarded. */
static uintptr_t guard;
static ppc_stack_report_fn guard_report;
/* The words the rewrite changed, with their originals: only these are put back, so a
 * constant in the text that merely looks like an instruction stays as it was. */
static struct {
  uint32_t *text;
  size_t *index;
  uint32_t *original;
  size_t count;
  int active;
} rewrite;

static int is_stwu_r1(uint32_t w) { return (w & 0xFFFF0000u) == PPC_STWU_R1; }

int ppc_stack_text_rewrite(uint32_t *text, size_t words) {
  if (rewrite.active) return -1;
  size_t n = 0;
  for (size_t i = 0; i < words; ++i) n += is_stwu_r1(text[i]);
  size_t *index = malloc((n ? n : 1) * sizeof *index);
  uint32_t *original = malloc((n ? n : 1) * sizeof *original);
  if (!index || !original) {
    free(index);
    free(original);
    return -1;
  }
  size_t k = 0;
  for (size_t i = 0; i < words; ++i) {
    if (!is_stwu_r1(text[i])) continue;
    index[k] = i;
    original[k++] = text[i];
    text[i] = (text[i] & 0xFFFFu) | PPC_STACK_CALL | 2u;
  }
  rewrite.text = text;
  rewrite.index = index;
  rewrite.original = original;
  rewrite.count = k;
  rewrite.active = 1;
  return (int)k;
}

int ppc_stack_text_restore(void) {
  if (!rewrite.active) return 0;
  for (size_t k = 0; k < rewrite.count; ++k) rewrite.text[rewrite.index[k]] = rewrite.original[k];
  int n = (int)rewrite.count;
  free(rewrite.index);
  free(rewrite.original);
  rewrite.index = NULL;
  rewrite.original = NULL;
  rewrite.count = 0;
  rewrite.active = 0;
  return n;
}

int ppc_stack_call_check(uint32_t word, uint32_t sp, uint32_t bottom, uint32_t init, uint32_t *new_sp) {
  if ((word & 0x03FF0000u) != 0x03FF0000u) return PPC_STACK_NOT_OURS;
  int32_t d = (int16_t)(word & 0xFFFCu);
  /* The handler's own 16-byte push lies below the stack pointer the allocation makes. */
  int64_t checked = (int64_t)sp - 16 + d;
  if (checked < (int64_t)bottom) {
    vt3615_stack_ctrl_overflow = 1;
    return PPC_STACK_OVERFLOW;
  }
  if (checked > (int64_t)init) return PPC_STACK_UNDERFLOW;
  *new_sp = (uint32_t)((int64_t)sp + d);
  return PPC_STACK_OK;
}

int ppc_stack_guard_arm(void (*report)(uint32_t address)) {
  if (guard) return 0;
  if (!PPC_STACK_BOTTOM || !report) return -1;
  const uintptr_t page = ((uintptr_t)PPC_STACK_BOTTOM + 4u + GUARD_SIZE - 1u) & ~(uintptr_t)(GUARD_SIZE - 1u);
  if (page + GUARD_SIZE > (uintptr_t)PPC_STACK_INIT) return -1;
  if (mprotect((void *)page, GUARD_SIZE, PROT_NONE) != 0) return -1;
  guard_report = report;
  guard = page;
  return 0;
}

void ppc_stack_guard_disarm(void) {
  if (!guard) return;
  /* The page keeps the fill pattern the start-up wrote. */
  mprotect((void *)guard, GUARD_SIZE, PROT_READ | PROT_WRITE);
  guard = 0;
}

ppc_stack_report_fn ppc_stack_guard_reporter(uintptr_t address) {
  return guard && address >= guard && address < guard + GUARD_SIZE ? guard_report : NULL;
}

void ppc_stack_control_request(int on) { requested = on; }
int ppc_stack_control_enabled(void) { return requested; }

uint32_t ppc_stack_size_get(void) { return PPC_CFG->stacksize; }

uint32_t ppc_available_stack_size_get(void) {
  uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
  return sp > PPC_STACK_BOTTOM ? (uint32_t)(sp - PPC_STACK_BOTTOM) : 0u;
}

double ppc_available_relative_stack_size_get(void) {
  uint32_t size = ppc_stack_size_get();
  return size ? (double)ppc_available_stack_size_get() / size : 0.0;
}
