/* Stack control: the frame-allocating instruction of every function (stwu r1,d(r1)) turned
 * into a system call whose handler checks the new stack pointer, and put back. The rewrite
 * works on a given range of PowerPC text words; native images have no such prologues, so
 * there enable guards the lowest page of the stack instead, and the exception path reports
 * a fault in it as the overflow (at the faulting instruction, on a fresh stack), as the
 * system call's check would. */
#ifndef ZPR_PPCSTACK_H
#define ZPR_PPCSTACK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PPC_STWU_R1 0x94210000u    /* stwu r1,d(r1): 0x9421xxxx */
#define PPC_STACK_CALL 0x47FF0000u /* sc carrying the displacement: 0x47FFxxxx */

/* Results of the system-call check. */
#define PPC_STACK_OK 0
#define PPC_STACK_OVERFLOW 21   /* message number "Stack overflow at address 0x%08lX!" */
#define PPC_STACK_UNDERFLOW 22  /* message number "Stack underflow detected at address 0x%08lX!" */
#define PPC_STACK_NOT_OURS 0xC00 /* another system call: the exception handler's code */

/* Rewrites the frame allocations of text[0..words) and remembers exactly which words it
 * changed: the count, or -1 when already rewritten or memory runs out (nothing changed). */
int ppc_stack_text_rewrite(uint32_t *text, size_t words);
/* Puts back exactly the words the rewrite changed: their count (0 when none). */
int ppc_stack_text_restore(void);

/* The system call's check: word is the trapping instruction, sp the stack pointer before
 * the trap. 0 with *new_sp the allocation's stack pointer, or one of the codes above. */
int ppc_stack_call_check(uint32_t word, uint32_t sp, uint32_t bottom, uint32_t init, uint32_t *new_sp);

void ppc_stack_control_enable(void);
void ppc_stack_control_disable(void);
int ppc_stack_control_enabled(void);
/* Board parts of the above: the request recorded; the guarded page taken (0, or -1 when no
 * page could be guarded) with the report a fault in it gets, and given back; the report
 * for a fault at address, or null when the address is not in the guarded page. */
typedef void (*ppc_stack_report_fn)(uint32_t address);
void ppc_stack_control_request(int on);
int ppc_stack_guard_arm(ppc_stack_report_fn report);
void ppc_stack_guard_disarm(void);
ppc_stack_report_fn ppc_stack_guard_reporter(uintptr_t address);
extern volatile int vt3615_stack_ctrl_overflow;

/* In zpr_vt3615_platform: messages 21 and 22 of module 5 with the instruction's address,
 * stack control off, exit (1). */
void ppc_stack_overflow_fcn(uint32_t address) __attribute__((noreturn));
void ppc_stack_underflow_fcn(uint32_t address) __attribute__((noreturn));
/* The system call at address with the stack pointer sp before the trap: the allocation's
 * stack pointer when it stays within the stack; an overflow or underflow is reported as
 * above, another system call is the exception 0xC00. */
uint32_t ppc_stack_system_call(uint32_t word, uint32_t address, uint32_t sp);

uint32_t ppc_stack_size_get(void);
uint32_t ppc_available_stack_size_get(void);
double ppc_available_relative_stack_size_get(void);

#ifdef __cplusplus
}
#endif
#endif
