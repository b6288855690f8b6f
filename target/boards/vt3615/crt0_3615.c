/* The VT3615's own start-up steps (crt0.c runs them): boot states 33 to 40 in the
 * configuration section, the cache, interrupt and performance-monitor registers, the stack
 * and the heaps laid out behind the program, the thermal monitor and the host's instruction
 * breakpoint. Stack and heaps are checked before anything runs on them: a layout that does
 * not fit is refused with its reason in the log, the boot state stays where it was and the
 * board fails. */
#include <stdlib.h>

#include "crt0_board.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

struct zpr_vt3615_cfg *volatile vt3615_cfg_section = (struct zpr_vt3615_cfg *)(uintptr_t)ZPR_VT3615_CFG_HOST;

vt3615_int_handler *ptVecTable, *ptPMVecTable;
int *ptSaveRegTable;

#define STACK_SIZE CRT0_STACK_SIZE
#define VT_HEAP_SIZE 0x10000u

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

/* ---- heaps ------------------------------------------------------------------------------ */

static uint32_t vt_brk;

void *vt3615_sbrk(intptr_t increment) {
  int64_t next = (int64_t)vt_brk + increment;
  if (vt_brk == 0 || next < (int64_t)_VT_HEAP_START || next > (int64_t)_VT_HEAP_END) return (void *)-1;
  uint32_t old = vt_brk;
  vt_brk = (uint32_t)next;
  return (void *)(uintptr_t)old;
}

/* ---- the board's steps ---------------------------------------------------------------------- */

static int refuse(const char *why) {
  sim_log("vt3615 start-up refused: %s", why);
  return 1;
}

int vt3615_board_start(void) {
  struct zpr_vt3615_cfg *c = vt3615_cfg_section;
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
  crt0_exc_tables_init();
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
  vt_brk = _VT_HEAP_START;
  if (crt0_heaps_take_over() != 0)
    return refuse("the heap does not hold what the process allocated before the start-up");

  crt0_stack_fill();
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
  return 0;
}
