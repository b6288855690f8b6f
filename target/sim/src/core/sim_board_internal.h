/* Simulator internals of the start-up models (exceptions, module record). */
#ifndef ZPR_SIM_BOARD_INTERNAL_H
#define ZPR_SIM_BOARD_INTERNAL_H

void sim_exc_arm(void);            /* vInitExcHandling: signals to the exception vectors */
void sim_exc_forget(void);         /* the image jumped out of its exception handlers */
void sim_module_record_fill(void); /* __this_module.size */

#endif
