/* VT3615 start-up, from the reset to main: boot states 33 to 41 in the configuration
 * section, the cache, interrupt and performance-monitor registers, the stack filled with
 * its marker and the heaps laid out behind the program, the thermal monitor and the host's
 * instruction breakpoint. Stack and heaps are checked before anything runs on them: a
 * layout that does not fit is refused with its reason in the log, the boot state stays
 * where it was and the board fails. The image's constructors and main run on the board's
 * stack. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>

#include "ppcexc.h"
#include "vt3615.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

struct zpr_vt3615_cfg *volatile vt3615_cfg_section = (struct zpr_vt3615_cfg *)(uintptr_t)ZPR_VT3615_CFG_HOST;

uint32_t vt3615_stack_pointer_init, vt3615_stack_bottom;
uint32_t _VT_HEAP, _VT_HEAP_START, _VT_HEAP_END, _HEAP, _HEAP_START, _HEAP_END;
vt3615_int_handler *ptVecTable, *ptPMVecTable;
int *ptSaveRegTable;
vt3615_exc_handler ExcTable[VT3615_EXCEPTIONS];
uint32_t ExcCounterTable[VT3615_EXCEPTIONS];
uint32_t ExcModeTable[VT3615_EXCEPTIONS] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
vt3615_exc_handler *ptExcTable;
uint32_t *ptExcCounterTable, *ptExcModeTable;
volatile uint32_t vt3615_boot_trace[16];
volatile uint32_t vt3615_boot_trace_count;

#define STACK_SIZE 0x80000u
#define VT_HEAP_SIZE 0x10000u

void vt3615_boot_state(uint32_t state) {
  vt3615_cfg_section->bs_boot_state = state;
  uint32_t n = vt3615_boot_trace_count;
  if (n < 16) vt3615_boot_trace[n] = state;
  __atomic_store_n(&vt3615_boot_trace_count, n + 1, __ATOMIC_RELEASE);
}

void vt3615_slv_boot_finished(void) {
  vt3615_cfg_section->memptr_hostmem_info_addr =
      ZPR_VT3615_CFG_HOST + (uint32_t)offsetof(struct zpr_vt3615_cfg, memptr_hostmem_start);
  vt3615_cfg_section->slv_boot_flag = 0;
}

int vt3615_layout_compute(uint32_t program_end, uint32_t hostmem_start, struct vt3615_layout *out, const char **why) {
  const uint32_t local_lo = ZPR_VT3615_LOCAL_BASE, local_hi = ZPR_VT3615_CFG;
  /* The stack ends below the host memory's local address: a start outside the window
   * (0 among them, which would wrap) leaves it nowhere. */
  if (hostmem_start < ZPR_VT3615_HOST_WINDOW + local_lo + STACK_SIZE ||
      hostmem_start > ZPR_VT3615_HOST_WINDOW + local_hi) {
    *why = "the host memory start is outside local memory: no room for the stack below it";
    return -1;
  }
  if (program_end < local_lo || program_end >= local_hi) {
    *why = "the program end is outside local memory";
    return -1;
  }
  struct vt3615_layout l;
  l.stack_pointer = (hostmem_start - 1u - ZPR_VT3615_HOST_WINDOW) & ~15u;
  l.stack_bottom = (l.stack_pointer - STACK_SIZE + 3u) & ~3u;
  l.vt_heap_start = (program_end + 16u) & ~15u;
  l.vt_heap_end = (l.vt_heap_start + VT_HEAP_SIZE - 1u) & ~15u;
  l.heap_start = (l.vt_heap_end + 16u) & ~15u;
  l.heap_end = (l.stack_pointer - STACK_SIZE - 1u) & ~15u;
  if (l.heap_start >= l.heap_end) {
    *why = "the heaps behind the program run into the stack";
    return -1;
  }
  *out = l;
  return 0;
}

uint32_t vt3615_thermal_thrm1(uint32_t level, uint32_t correction) {
  uint32_t threshold = correction > level ? 0 : level - correction;
  return ((threshold & 0x7Fu) << 23) | 3u;
}

const uint32_t *vt3615_keyword(void) {
  static uint32_t words[4];
  static int read;
  /* The launcher refused a malformed setting; an image started without it takes the default. */
  if (!read) zpr_vt3615_keyword_parse(getenv(ZPR_VT3615_KEYWORD_ENV), words);
  read = 1;
  return words;
}

int vt3615_keyword_check(void) {
  volatile uint32_t *kw = vt3615_cfg_section->kw_iabr;
  const uint32_t *keyword = vt3615_keyword();
  for (int i = 0; i < 4; ++i) {
    if (kw[i] != keyword[i]) return 0;
    kw[i] = ZPR_VT3615_KEYWORD_CONSUMED;
  }
  ppc_iabr_set(vt3615_cfg_section->iabr | 3u);
  return 1;
}

/* ---- heaps ------------------------------------------------------------------------------ */

static uint32_t vt_brk;

void *vt3615_sbrk(intptr_t increment) {
  int64_t next = (int64_t)vt_brk + increment;
  if (vt_brk == 0 || next < (int64_t)_VT_HEAP_START || next > (int64_t)_VT_HEAP_END) return (void *)-1;
  uint32_t old = vt_brk;
  vt_brk = (uint32_t)next;
  return (void *)(uintptr_t)old;
}

/* _HEAP is the heap's break: the heap library's set-up goes on from it. */
static void *heap_morecore(intptr_t increment) {
  int64_t next = (int64_t)_HEAP + increment;
  if (next < (int64_t)_HEAP_START || next > (int64_t)_HEAP_END) return (void *)-1;
  uint32_t old = _HEAP;
  _HEAP = (uint32_t)next;
  return (void *)(uintptr_t)old;
}

/* The process's heap has grown since before main (the simulator and the C++ runtime
 * allocate early): it goes on from its break, which must lie inside the new heap. */
static int heaps_take_over(const char **why) {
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
  if (!ok) *why = "the heap does not hold what the process allocated before the start-up";
  vt_brk = _VT_HEAP_START;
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

static int refuse(const char *why) {
  sim_log("vt3615 start-up refused: %s", why);
  return 1;
}

int sim_board_entry(int argc, char **argv) {
  struct zpr_vt3615_cfg *c = vt3615_cfg_section;
  vt3615_boot_trace_count = 0;
  vt3615_boot_state(c->bs_boot_state); /* the firmware's, first in the trace */
  vt3615_boot_state(ZPR_VT3615_BS_ENTERED);

  uint32_t l2 = c->cache_init_code;
  sim_ppc_spr_write(SIM_SPR_L2CR, l2);
  sim_ppc_spr_write(SIM_SPR_L2CR, l2 | 0x00200000u);
  while (sim_ppc_spr_read(SIM_SPR_L2CR) & 1u) {}
  sim_ppc_spr_write(SIM_SPR_L2CR, l2 | 0x80000000u);
  vt3615_boot_state(ZPR_VT3615_BS_L2);
  vt3615_boot_state(ZPR_VT3615_BS_FP); /* the host process starts with clear registers */

  vt3615_int_tables_init();
  ptVecTable = VecTable;
  ptSaveRegTable = SaveRegTable;
  ptPMVecTable = PMVecTable;
  ptExcTable = ExcTable;
  ptExcCounterTable = ExcCounterTable;
  ptExcModeTable = ExcModeTable;
  sim_ppc_spr_write(SIM_SPR_MMCR0, 0x8000C000u);
  sim_ppc_spr_write(SIM_SPR_PMC1, 0);
  sim_ppc_spr_write(SIM_SPR_PMC2, 0);
  sim_ppc_spr_write(SIM_SPR_PMC3, 0);
  sim_ppc_spr_write(SIM_SPR_PMC4, 0);

  struct vt3615_layout l;
  const char *why = NULL;
  if (vt3615_layout_compute(c->memptr_program_end, c->memptr_hostmem_start, &l, &why) != 0) return refuse(why);
  vt3615_stack_pointer_init = l.stack_pointer;
  vt3615_stack_bottom = l.stack_bottom;
  _VT_HEAP = _VT_HEAP_START = l.vt_heap_start;
  _VT_HEAP_END = l.vt_heap_end;
  _HEAP = _HEAP_START = l.heap_start;
  _HEAP_END = l.heap_end;
  if (heaps_take_over(&why) != 0) return refuse(why);

  volatile uint32_t *stack = (volatile uint32_t *)(uintptr_t)l.stack_bottom;
  for (uint32_t i = 0; i < STACK_SIZE / 4; ++i) stack[i] = ZPR_VT3615_STACK_FILL;
  vt3615_boot_state(ZPR_VT3615_BS_STACK);
  c->stacksize = STACK_SIZE;
  vt3615_boot_state(ZPR_VT3615_BS_HEAPS);
  /* The loader cleared the zero-initialised data before anything ran. */
  vt3615_boot_state(ZPR_VT3615_BS_BSS);
  vt3615_boot_state(ZPR_VT3615_BS_BSS2);

  c->cpu_temp = 0xFFFF0000u;
  sim_ppc_spr_write(SIM_SPR_THRM1, vt3615_thermal_thrm1(c->overtemp_level, c->temp_corr_offs));
  sim_ppc_spr_write(SIM_SPR_THRM3, 0x3FFFu);
  vt3615_boot_state(ZPR_VT3615_BS_RUNNING);
  vt3615_keyword_check();

  vt3615_clocks_init();
  sim_cpu_set_irq_entry(vt3615_interrupt_entry);
  main_argc = argc;
  main_argv = argv;
  getcontext(&main_context);
  main_context.uc_stack.ss_sp = (void *)(uintptr_t)l.stack_bottom;
  main_context.uc_stack.ss_size = STACK_SIZE;
  main_context.uc_link = &boot_context;
  makecontext(&main_context, c_start, 0);
  swapcontext(&boot_context, &main_context);
  vt3615_boot_state(ZPR_VT3615_BS_EXIT);
  return main_rc;
}
