/* The PowerPC boards' start-up, from the reset entry to main: the boot trace, the
 * exception tables, the stack filled with its marker, the heap behind the program taken
 * over from the process's allocator, the host's instruction breakpoint, and the image's
 * constructors and main run on the board's stack. The steps between the first trace entry
 * and the clocks are each board's own (its crt0_board_start); the names, the section's
 * fields and the codes come from the board's crt0_board.h. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>

#include <crt0_board.h>

#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

uint32_t PPC_STACK_INIT, PPC_STACK_BOTTOM;
uint32_t _VT_HEAP, _VT_HEAP_START, _VT_HEAP_END, _HEAP, _HEAP_START, _HEAP_END;
ppc_exc_table_entry ExcTable[PPC_EXCEPTIONS], *ptExcTable;
uint32_t ExcCounterTable[PPC_EXCEPTIONS], ExcModeTable[PPC_EXCEPTIONS] = CRT0_EXC_MODES;
uint32_t *ptExcCounterTable, *ptExcModeTable;
volatile uint32_t crt0_boot_trace[CRT0_BOOT_TRACE_LEN];
volatile uint32_t crt0_boot_trace_count;

void crt0_boot_state(uint32_t state) {
  CRT0_BOOT_CODE = state;
  uint32_t n = crt0_boot_trace_count;
  if (n < CRT0_BOOT_TRACE_LEN) crt0_boot_trace[n] = state;
  __atomic_store_n(&crt0_boot_trace_count, n + 1, __ATOMIC_RELEASE);
}

void crt0_exc_tables_init(void) {
  ptExcTable = ExcTable;
  ptExcCounterTable = ExcCounterTable;
  ptExcModeTable = ExcModeTable;
}

void crt0_stack_fill(void) {
  volatile uint32_t *stack = (volatile uint32_t *)(uintptr_t)PPC_STACK_BOTTOM;
  for (uint32_t i = 0; i < CRT0_STACK_SIZE / 4; ++i) {
    stack[i] = CRT0_STACK_FILL;
    crt0_stack_word_filled(PPC_STACK_BOTTOM + 4 * i);
  }
}

int crt0_keyword_check(void) {
  volatile uint32_t *kw = PPC_CFG->kw_iabr;
  const uint32_t *keyword = crt0_keyword();
  for (int i = 0; i < 4; ++i) {
    if (kw[i] != keyword[i]) return 0;
    kw[i] = CRT0_KEYWORD_CONSUMED;
  }
  crt0_iabr_set(PPC_CFG->iabr | 3u);
  return 1;
}

/* ---- heaps ------------------------------------------------------------------------------ */

/* _HEAP is the heap's break: the heap library's set-up goes on from it. */
static void *heap_morecore(intptr_t increment) {
  int64_t next = (int64_t)_HEAP + increment;
  if (next < (int64_t)_HEAP_START || next > (int64_t)_HEAP_END) return (void *)-1;
  uint32_t old = _HEAP;
  _HEAP = (uint32_t)next;
  return (void *)(uintptr_t)old;
}

int crt0_heaps_take_over(void) {
  uint32_t start, end;
  sim_bgheap_region(&start, &end);
  unsigned long lock = sim_heap_lock();
  uint32_t brk = sim_bgheap_break();
  int ok = start >= _HEAP_START && brk <= _HEAP_END;
  if (ok) {
    _HEAP = brk;
    sim_heap_set_morecore(heap_morecore);
  }
  sim_heap_unlock(lock);
  return ok ? 0 : -1;
}

/* ---- the C start-up on the board's stack -------------------------------------------------- */

static ucontext_t boot_context, main_context;
static int main_argc, main_rc;
static char **main_argv;

/* The image's static constructors and destructors, which the link script takes out of the
 * C library's start (kernel/ld/board_ctors.ld): the C start-up runs them around main. */
typedef void (*init_fn)(int, char **, char **);
typedef void (*fini_fn)(void);
extern const init_fn __vt_init_array_start[] __attribute__((weak));
extern const init_fn __vt_init_array_end[] __attribute__((weak));
extern const fini_fn __vt_fini_array_start[] __attribute__((weak));
extern const fini_fn __vt_fini_array_end[] __attribute__((weak));
extern char **environ;

static void c_start(void) {
  if (__vt_init_array_start && __vt_init_array_end)
    for (const init_fn *f = __vt_init_array_start; f < __vt_init_array_end; ++f) (*f)(main_argc, main_argv, environ);
  main_rc = sim_image_main(main_argc, main_argv);
  if (__vt_fini_array_start && __vt_fini_array_end)
    for (const fini_fn *f = __vt_fini_array_end; f > __vt_fini_array_start; --f) f[-1]();
}

int sim_board_entry(int argc, char **argv) {
  crt0_boot_trace_count = 0;
  crt0_boot_state(CRT0_BOOT_CODE); /* the firmware's, first in the trace */
  if (crt0_board_start() != 0) return 1;

  crt0_clocks_init();
  sim_cpu_set_irq_entry(crt0_interrupt_entry);
  main_argc = argc;
  main_argv = argv;
  getcontext(&main_context);
  main_context.uc_stack.ss_sp = (void *)(uintptr_t)PPC_STACK_BOTTOM;
  main_context.uc_stack.ss_size = CRT0_STACK_SIZE;
  main_context.uc_link = &boot_context;
  makecontext(&main_context, c_start, 0);
  swapcontext(&boot_context, &main_context);
  crt0_board_main_returned();
  return main_rc;
}
