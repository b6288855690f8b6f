/* VT3615 exit handler (init3615.h): the end reported once, then the host served for ever
 * with interrupts off, so that it can still read the board; the host's stop request ends
 * the process with the status exit was given. Also the host reset, the cache preload and
 * the power-down. */
#include <stdlib.h>

#include "hostsvc.h"
#include "init3615.h"
#include "mastserv.h"
#include "ppcexc.h"
#include "ppcstack.h"
#include "vt3615.h"
#include "vtflash_cmd.h"
#include "vtflrec.h"
#include "vtmsg.h"
#include "vtrxcu.h"
#include "vtvl3615.h"
#include "zpr_sim.h"
#include "zpr_sim_board.h"

#define MODULE 5
#define FLUSH_STEP 4096u /* 32 groups of four 32-byte blocks */

/* The link scan is served once an image links the link module. */
#pragma weak vt3615_vl_background_scan
#pragma weak vtvl_svc_ptr

volatile uint32_t vt3615_flush_position, vt3615_flush_passes;

/* No cache here: a pass only counts its 4 KiB; a full round marks the memory flushed. */
static void flush_step(void) {
  struct zpr_vt3615_cfg *cfg = vt3615_cfg_section;
  if (vt3615_flush_position < cfg->mem_size) {
    vt3615_flush_position += FLUSH_STEP;
    vt3615_flush_passes++;
    return;
  }
  cfg->data_cache_flushed = 1;
  vt3615_flush_position = 0;
}

static void serve_host(void) {
  master_cmd_server();
  hsvc_serve_slot(0, NULL);
  if (&vtvl_svc_ptr && vtvl_svc_ptr && vt3615_vl_background_scan) {
    vtvl_svc_ptr->hold = 1;
    vt3615_vl_background_scan();
    vtvl_svc_ptr->hold = 0;
  }
}

void vt3615_exit(void) {
  vt3615_set_interrupt_status(0);
  struct zpr_vt3615_cfg *cfg = vt3615_cfg_section;
  const volatile uint32_t *lowest = (const volatile uint32_t *)(uintptr_t)vt3615_stack_bottom;
  if (vt3615_stack_bottom && *lowest != ZPR_VT3615_STACK_FILL && !vt3615_stack_ctrl_overflow)
    msg_error_printf(MODULE, 20, "Stack overflow!");
  vtrxcu_board_reset();
  if (cfg->except_flag != 0)
    msg_warning_printf(MODULE, 0, "An exception(ID=0x%04X) occured at address 0x%08X", (unsigned)cfg->except_flag,
                       (unsigned)cfg->exc_addr);
  msg_error_printf(MODULE, 14, "Application terminated.");
  ppc_write_backtrace();
  if (cfg->sc_overtemp_flag) vt3615_power_down();
  for (;;) {
    flush_step();
    serve_host();
    if (sim_stop_requested()) {
      sim_stop_answer();
      _Exit(vt3615_exit_status());
    }
    if (!vt3615_flush_position) sim_cpu_idle();
  }
}

void vt3615_isr_host_reset(void) {
  vtrxcu_board_reset();
  /* Inside a flash step only the flag; the background then finishes the step and exits. */
  if (VtFlRecInitDone) vtflash_host_reset();
}

/* No cache to fill (and the lowest 4 MiB are not mapped here): only the clipping. */
uint32_t vt3615_cache_load(uint32_t start, uint32_t length) {
  const struct zpr_vt3615_cfg *cfg = vt3615_cfg_section;
  if (start >= cfg->mem_size) return start;
  if (length > cfg->mem_size - start) length = cfg->mem_size - start;
  if (length > cfg->cache_size) length = cfg->cache_size;
  return start + (length & ~3u);
}

/* No cache: the block is in memory already; the barrier keeps the order around it. */
void vt3615_data_cache_block_flush(uint32_t address) {
  (void)address;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void vt3615_power_down(void) {
  sim_log("vt3615: processor powered down");
  vt3615_set_interrupt_status(0);
  for (;;) {
    if (sim_stop_requested()) {
      sim_stop_answer();
      sim_board_shutdown();
      _Exit(SIM_EXIT_HALTED);
    }
    sim_cpu_idle();
  }
}
