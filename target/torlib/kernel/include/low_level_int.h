/* The low-level interrupt path of VT3626: one entry per core, the switch to the
 * interrupt stack and the dispatcher that finds, acknowledges and serves one source. */
#ifndef ZPR_LOW_LEVEL_INT_H
#define ZPR_LOW_LEVEL_INT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What an entry saved of the interrupted code. */
struct vt_irq_frame {
  uintptr_t ip;
};

void VtLlIrHandlerEntry0(void);
void VtLlIrHandlerEntry1(void);
void VtLlIrHandlerEntry2(void);
void VtLlIrHandlerEntry3(void);
void smp_VtLlIrHandlerEntry0(struct vt_irq_frame *frame);
void smp_VtLlIrHandlerEntry1(struct vt_irq_frame *frame);
void smp_VtLlIrHandlerEntry2(struct vt_irq_frame *frame);
void smp_VtLlIrHandlerEntry3(struct vt_irq_frame *frame);
int iVtLlIsrHandler(void);
void vVt3626AckIrq(void);

extern volatile unsigned vt3626_int_nesting_level;
extern volatile uint32_t interrupt_flag_register_was_zero_counter;
extern volatile uint32_t vt3626_int_out_of_table_counter; /* sources 26 to 31 */
extern volatile uintptr_t ulInterruptedEip;
extern volatile uintptr_t new_stack; /* top of the interrupt stack, 0 = none */
extern volatile uintptr_t old_stack;
extern unsigned vt3626_saved_fpucw;

#ifdef __cplusplus
}
#endif
#endif
