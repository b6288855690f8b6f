/* The unit's exit handler and the two services that end the flight recorder: the end is
 * reported once (a machine check by its stop code), the flash management's queued
 * commands are finished so that no recorder unit is lost, and the host is then served
 * for ever with interrupts off; the host's stop ends the process with exit's status. */
#include <stdlib.h>

#include "hostsvc.h"
#include "init3741.h"
#include "sys3741.h"
#include "vt3741.h"
#include "vtmsg.h"
#include "zpr_sim.h"

#define MODULE 5
#define FLASH_DRAIN_STEPS 100000u

/* Modules the image may leave out. */
extern void vtrxcu_board_reset(void) __attribute__((weak));
extern void ppc_write_backtrace(void) __attribute__((weak));
#pragma weak hsvc_service_interpreter
#pragma weak HostServiceStruct
extern uint16_t vtflash_background_service(void) __attribute__((weak));
extern volatile uint16_t VTFlashState __attribute__((weak));
extern volatile uint16_t VTFlashCommandRequest __attribute__((weak));
extern void vtflash_exit(void) __attribute__((weak, noreturn));
extern int VtFlRecInitDone __attribute__((weak));
extern volatile uint16_t VTFlashGlobalExitFlag __attribute__((weak));
extern volatile uint16_t VTFlashStateMachineSafe __attribute__((weak));

volatile uint32_t vt3741_flush_offset;
volatile int vt3741_stack_ctrl_overflow;

static const struct {
  uint32_t flag;
  int number;
  const char *text;
} machine_checks[] = {
    {250, 210, "Machine Check Exception: The PowerPC temperature is to high."},
    {249, 211, "Machine Check Exception: The PowerPC temperature is to low."},
    {248, 212, "Machine Check Exception: The Carrow case temperature is to high."},
    {247, 213, "Machine Check Exception: The Carrow case temperature is to low."},
    {246, 214, "Machine Check Exception: The Carrow supply volatge is to high."},
    {245, 215, "Machine Check Exception: The Carrow supply volatge is to low."},
    {244, 216, "Machine Check Exception: The Watch Dog Timer wasn't cleared in the adjusted time."},
};

static void serve_host_slot0(void) {
  if (!hsvc_service_interpreter || !&HostServiceStruct) return;
  HostServiceStruct.flags |= 1u;
  hsvc_service_interpreter(0, NULL);
}

/* Commands the flash management still holds (recorder units among them) are carried out
 * before the unit stops taking part; bounded, so that a stuck chip cannot keep the host
 * from the exit loop. */
static int flash_busy(void) { return VTFlashCommandRequest == 1 || VTFlashState > 1; } /* 1: idle */

static void flash_drain(void) {
  if (!vtflash_background_service || !&VTFlashState || !&VTFlashCommandRequest) return;
  for (uint32_t n = 0; n < FLASH_DRAIN_STEPS && flash_busy(); ++n) vtflash_background_service();
}

static void flush_step(void) {
  struct zpr_vt3741_cfg *c = vt3741_cfg_section;
  for (unsigned i = 0; i < 1024u && vt3741_flush_offset < c->local_ram_size; ++i) {
    vt3741_data_cache_block_flush(vt3741_flush_offset);
    vt3741_flush_offset += 4u;
  }
  if (vt3741_flush_offset >= c->local_ram_size) c->data_cache_flushed = 1;
}

void vt3741_exit_handler(void) {
  struct zpr_vt3741_cfg *c = vt3741_cfg_section;
  c->cn_runstate = VT3741_RUNSTATE_EXITED;
  sim_irq_disable();
  /* Every handshake bounded: a controller that no longer answers must not keep the exit
   * from its reports and the host's stop. */
  vt3741_clr_sys_service_bounded();
  c->slv_boot_flag = 0;
  if (vtrxcu_board_reset) vtrxcu_board_reset();
  vt3741_reset_io_bounded();
  vt3741_power_hold_off_bounded();

  const volatile uint32_t *lowest = sim_board_to_ptr(vt3741_stack_bottom);
  if (vt3741_stack_bottom && *lowest != ZPR_VT3741_STACK_FILL && !vt3741_stack_ctrl_overflow)
    msg_error_printf(MODULE, 20, "Stack overflow!");
  for (unsigned i = 0; i < sizeof machine_checks / sizeof machine_checks[0]; ++i)
    if (c->comm_flag == machine_checks[i].flag) msg_error_printf(MODULE, machine_checks[i].number, "%s", machine_checks[i].text);
  if (c->except_flag != 0)
    msg_warning_printf(MODULE, 0, "An exception(ID=0x%04X) occured at address 0x%08X", (unsigned)c->except_flag,
                       (unsigned)c->exc_addr);
  msg_error_printf(MODULE, 14, "Application terminated.");
  if (ppc_write_backtrace) ppc_write_backtrace();
  if (c->overtemp_flag != 0) vt3741_power_down();

  flash_drain();
  for (;;) {
    flush_step();
    master_cmd_server();
    serve_host_slot0();
    vt3741_sys_service();
    if (sim_stop_requested()) {
      sim_stop_answer();
      sim_board_shutdown();
      _Exit(vt3741_exit_status());
    }
    if (vt3741_flush_offset >= c->local_ram_size) sim_cpu_idle();
  }
}

/* Hands the flash exit to the background loop when the state machine is between steps;
 * otherwise ends it here. The lock is left before either way. */
static void flight_recorder_end(void) {
  if (!&VtFlRecInitDone || !VtFlRecInitDone) return;
  const uint32_t lock = vt3741_lock();
  const int hand_over = &VTFlashStateMachineSafe && VTFlashStateMachineSafe && &VTFlashGlobalExitFlag &&
                        VTFlashGlobalExitFlag == 0;
  if (hand_over) VTFlashGlobalExitFlag = 1;
  vt3741_unlock(lock);
  if (!hand_over && vtflash_exit) vtflash_exit();
}

void vt3741_isr_host_reset(void) {
  struct zpr_vt3741_cfg *c = vt3741_cfg_section;
  c->cn_runstate = VT3741_RUNSTATE_HOST_RESET;
  vt3741_clr_sys_service_bounded();
  if (vtrxcu_board_reset) vtrxcu_board_reset();
  vt3741_power_hold_off_bounded();
  vt3741_reset_io_bounded();
  c->vtzpr_flag = 0;
  flight_recorder_end();
}

void vt3741_isr_power_down(void) { flight_recorder_end(); }
