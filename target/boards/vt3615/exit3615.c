/* VT3615 exit handler (init3615.h): the end reported once, then the host served for ever
 * with interrupts off, so that it can still read the board; the host's stop request ends
 * the process with the status exit was given. */
#include <stdlib.h>

#include "init3615.h"
#include "ppcstack.h"
#include "vt3615.h"
#include "vtmsg.h"
#include "zpr_sim.h"

#define MODULE 5
#define FLUSH_STEP 4096u /* 32 groups of four 32-byte blocks */

/* Served by the exit loop once an image links them. */
extern void vtrxcu_board_reset(void) __attribute__((weak));
extern void ppc_write_backtrace(void) __attribute__((weak));
extern void vt3615_power_down(void) __attribute__((weak, noreturn));
extern void master_cmd_server(void) __attribute__((weak));

volatile uint32_t vt3615_flush_position, vt3615_flush_passes;

/* No cache here: a pass only counts its blocks; a full round marks the memory flushed. */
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

void vt3615_exit(void) {
  vt3615_set_interrupt_status(0);
  struct zpr_vt3615_cfg *cfg = vt3615_cfg_section;
  const volatile uint32_t *lowest = (const volatile uint32_t *)(uintptr_t)vt3615_stack_bottom;
  if (vt3615_stack_bottom && *lowest != ZPR_VT3615_STACK_FILL && !vt3615_stack_ctrl_overflow)
    msg_error_printf(MODULE, 20, "Stack overflow!");
  if (vtrxcu_board_reset) vtrxcu_board_reset();
  if (cfg->except_flag != 0)
    msg_warning_printf(MODULE, 0, "An exception(ID=0x%04X) occured at address 0x%08X", (unsigned)cfg->except_flag,
                       (unsigned)cfg->exc_addr);
  msg_error_printf(MODULE, 14, "Application terminated.");
  if (ppc_write_backtrace) ppc_write_backtrace();
  if (cfg->sc_overtemp_flag && vt3615_power_down) vt3615_power_down();
  for (;;) {
    flush_step();
    if (master_cmd_server) master_cmd_server();
    if (sim_stop_requested()) {
      sim_stop_answer();
      _Exit(vt3615_exit_status());
    }
    if (!vt3615_flush_position) sim_cpu_idle();
  }
}
