/* The VT3741's own start-up steps (the PowerPC boards' crt0.c runs them): progress codes
 * 14 to 22 in the configuration section, the controller handshake, the interrupt
 * controller reset for the hardware generation, the tables, the stack at the top of local
 * RAM, the heaps behind the program, the memory checks (a unit that fails one halts with
 * its stop code until the host stops it), the cache preload and the host's start-up
 * breakpoint. */
#include <unistd.h>

#include "crt0_board.h"
#include "zpr_sim.h"
#include "zpr_sim_board.h"
#include "zpr_sim_ppc.h"

const double fp_regs_initialize_value = 0.0;
vt3741_int_handler *ptVecTable, *ptSmiTable;
int *ptSaveRegTable, *ptSmiSaveRegTable;
uint32_t PMVecTable[4], *ptPMVecTable;
volatile uint32_t vt3741_cache_preloads, vt3741_cache_flushes;
volatile uint32_t vt3741_hid0, vt3741_iabr;

extern char _end[];

const uint32_t *vt3741_keyword(void) {
  static const uint32_t words[4] = {ZPR_VT3741_KEYWORD_0, ZPR_VT3741_KEYWORD_1, ZPR_VT3741_KEYWORD_2,
                                    ZPR_VT3741_KEYWORD_3};
  return words;
}

/* Cache operations have no effect on the host process: counted. */
void vt3741_data_cache_block_flush(uint32_t address) {
  (void)address;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  ++vt3741_cache_flushes;
}

/* The preload reads the range's words from the last down to the first, as the unit does to
 * fill its L2 cache. The process has no such cache: the model keeps the range the last load
 * left in it (a load of at most the cache's size replaces what was there), and the reads
 * bring the words into the host's caches. The lowest 4 MiB of local RAM are not mapped
 * here: their words count as loaded without being read. */
volatile uint32_t vt3741_cache_start, vt3741_cache_end;
static volatile uint32_t cache_sink;

uint32_t vt3741_cache_load(uint32_t start, uint32_t length) {
  const struct zpr_vt3741_cfg *c = vt3741_cfg_section;
  if (start >= c->local_ram_size) return start;
  if (length > c->local_ram_size - start) length = c->local_ram_size - start;
  if (length > c->l2_cache_size) length = c->l2_cache_size;
  const uint32_t n = length / 4u, mapped = start < ZPR_VT3741_LOCAL_BASE ? ZPR_VT3741_LOCAL_BASE : start;
  uint32_t sum = 0;
  for (uint32_t at = start + 4u * n; at > mapped;) {
    at -= 4u;
    sum += *(const volatile uint32_t *)sim_board_to_ptr(at & ~3u); /* the cache holds whole words */
  }
  cache_sink = sum;
  vt3741_cache_start = start;
  vt3741_cache_end = start + 4u * n;
  ++vt3741_cache_preloads;
  return start + 4u * n;
}

/* Halted with a stop code: the host reads it and stops the unit. */
static void halt(void) {
  sim_irq_disable();
  for (;;) {
    if (sim_stop_requested()) {
      sim_stop_answer();
      sim_board_shutdown();
      _exit(SIM_EXIT_HALTED);
    }
    sim_cpu_idle();
  }
}

void vt3741_power_down(void) {
  sim_log("vt3741: processor powered down (stop code %u)", vt3741_cfg_section->comm_flag);
  halt();
  __builtin_unreachable();
}

/* The handler of a line nobody installed: exception 4, which ends the application the
 * exception path's way, through the exit handlers (they report it). */
void default_int_handler(void) {
  struct zpr_vt3741_cfg *c = vt3741_cfg_section;
  c->except_flag = VT3741_EXC_EXTERNAL;
  /* The code the interrupt stopped (an idling background's call of the wait), not the
   * entry that dispatched it. */
  const uintptr_t idle = sim_cpu_interrupted_idle_ip();
  c->exc_addr = (uint32_t)(idle ? idle : sim_cpu_interrupted_ip());
  sim_log("vt3741: interrupt on line %u without a handler", vt3741_last_int_vector);
  vt3741_exit(1);
}

static void handshake(uint16_t command, unsigned code) {
  sim_reg_write16(VT3741_SYSCTL, command);
  while ((sim_reg_read16(VT3741_SYSCTL) >> 8) != code) {}
}

int vt3741_board_start(void) {
  struct zpr_vt3741_cfg *c = vt3741_cfg_section;
  vt3741_boot_progress(ZPR_VT3741_CF_RESET);
  vt3741_hid0 |= 0x80000000u;
  sim_ppc_spr_write(SIM_SPR_HID0, vt3741_hid0);

  handshake(0x6200, 0x62);
  handshake(0, 0);
  handshake(0x6000, 0x60);
  handshake(0, 0);
  vt3741_boot_progress(ZPR_VT3741_CF_SYSCTL);
  sim_reg_write16(VT3741_TMR_CTRL, 0);

  if (vt3741_is_newer_hw()) {
    sim_reg_write32(VT3741_INT_MASK32, 0xFFFFFFFFu);
    sim_reg_write32(VT3741_INT_FLAG32, 0xFFFFFFFFu);
    sim_reg_write32(VT3741_INT_SMI32, 0);
  } else {
    sim_reg_write16(VT3741_INT_MASK16, 0xFFFF);
    sim_reg_write16(VT3741_INT_FLAG16, 0xFFFF);
    sim_reg_write16(VT3741_INT_SMI16, 0);
  }
  vt3741_boot_progress(ZPR_VT3741_CF_INTC);

  vt3741_int_tables_init();
  ptVecTable = VecTable;
  ptSmiTable = SmiTable;
  ptSmiSaveRegTable = SmiSaveRegTable;
  ptSaveRegTable = SaveRegTable;
  crt0_exc_tables_init();
  ptPMVecTable = PMVecTable;

  c->stacksize = ZPR_VT3741_STACK_SIZE;
  const uint32_t top = (c->local_ram_size - 1u) & ~15u;
  vt3741_stack_pointer_init = top;
  vt3741_stack_bottom = (top - ZPR_VT3741_STACK_SIZE + 3u) & ~3u;
  /* The stack lies in mapped local RAM, above the image, or the unit cannot run at all. */
  const int stack_fits = vt3741_stack_bottom >= (uint32_t)(uintptr_t)_end && top < ZPR_VT3741_GLOBAL_RAM;
  if (stack_fits) crt0_stack_fill();
  vt3741_boot_progress(ZPR_VT3741_CF_TABLES);

  uint32_t e = c->end_of_prog & 0xFFFFFFu;
  if (c->sel_flag != 1) e -= 0x2000u;
  c->end_of_prog = e;
  _VT_HEAP = _VT_HEAP_START = (e + 16u) & ~15u;
  _VT_HEAP_END = (_VT_HEAP + 0xFFFFu) & ~15u;
  _HEAP = _HEAP_START = (_VT_HEAP_END + 16u) & ~15u;
  _HEAP_END = (top - ZPR_VT3741_STACK_SIZE - 1u) & ~15u;
  vt3741_boot_progress(ZPR_VT3741_CF_HEAPS);

  c->hostmem_size = c->global_ram_size - (c->hostmem_start - ZPR_VT3741_GLOBAL_RAM);
  if (vt3741_is_newer_hw()) c->hostmem_size -= ZPR_VT3741_NEWER_HOSTMEM_CUT;
  /* The loader cleared the zero-initialised data before anything ran. */
  vt3741_boot_progress(ZPR_VT3741_CF_BSS);

  /* Heaps and stack: the program plus 64 KB must lie below the top of local RAM. */
  if (c->end_of_prog + 0x10000u > c->local_ram_size - 1u || !stack_fits || _HEAP_START >= _HEAP_END) {
    vt3741_boot_progress(ZPR_VT3741_CF_LOCALMEM);
    sim_log("vt3741 start-up: the program and its heaps do not fit local RAM");
    halt();
  }
  vt3741_boot_progress(ZPR_VT3741_CF_LOCAL_OK);
  if (!(c->hostmem_start < ZPR_VT3741_GLOBAL_RAM + c->global_ram_size - 1u) ||
      c->hostmem_start < ZPR_VT3741_GLOBAL_RAM + ZPR_VT3741_CFG_SIZE) {
    vt3741_boot_progress(ZPR_VT3741_CF_HOSTMEM);
    sim_log("vt3741 start-up: host memory starts outside global RAM");
    halt();
  }
  vt3741_boot_progress(ZPR_VT3741_CF_GLOBAL_OK);
  vt3741_boot_progress(ZPR_VT3741_CF_CSTART);
  if (c->revision >= 8) vt3741_cache_load(0, 0xFFFFFFFFu);
  vt3741_keyword_check();
  if (crt0_heaps_take_over() != 0) {
    sim_log("vt3741 start-up: the heap does not hold what the process allocated before the start-up");
    vt3741_boot_progress(ZPR_VT3741_CF_LOCALMEM);
    halt();
  }
  return 0;
}
