/* Stack control's switch, its reports and the system call's entry: a limit violation is
 * reported through the message module and ends the application with stack control off, so
 * that the exit path runs over the restored text and the unguarded stack. */
#include <stdlib.h>

#include "ppcexc.h"
#include "ppcstack.h"
#include "ppcexc_board.h"
#include "vtmsg.h"

#define MODULE 5

void ppc_stack_control_enable(void) {
  ppc_stack_control_request(1);
  /* The guard's fault is the exception path's to report. */
  vt3615_exc_vectors_init();
  ppc_stack_guard_arm(ppc_stack_overflow_fcn);
}

void ppc_stack_control_disable(void) {
  ppc_stack_control_request(0);
  ppc_stack_guard_disarm();
}

static void stack_control_off(void) {
  ppc_stack_control_disable();
  ppc_stack_text_restore();
}

void ppc_stack_overflow_fcn(uint32_t address) {
  msg_error_printf(MODULE, PPC_STACK_OVERFLOW, "Stack overflow at address 0x%08lX!", (unsigned long)address);
  stack_control_off();
  exit(1);
}

void ppc_stack_underflow_fcn(uint32_t address) {
  msg_error_printf(MODULE, PPC_STACK_UNDERFLOW, "Stack underflow detected at address 0x%08lX!", (unsigned long)address);
  stack_control_off();
  exit(1);
}

uint32_t ppc_stack_system_call(uint32_t word, uint32_t address, uint32_t sp) {
  uint32_t new_sp = 0;
  switch (ppc_stack_call_check(word, sp, PPC_STACK_BOTTOM, PPC_STACK_INIT, &new_sp)) {
    case PPC_STACK_OK: return new_sp;
    case PPC_STACK_OVERFLOW: ppc_stack_overflow_fcn(address);
    case PPC_STACK_UNDERFLOW: ppc_stack_underflow_fcn(address);
    default: vt3615_exc_raise(PPC_EXC_SYSCALL, address);
  }
}
