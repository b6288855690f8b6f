/* Processor exceptions as a handler outside the kernel's exception module sees them (the
 * engine's stack guard): the handler installed for a vector on this core, the kernel's
 * own one, installing one, and the interrupted code's context inside a handler, whose
 * changes take effect when it returns. Every operation is the base module's or the
 * simulator's call, inline. */
#ifndef ZPR_TORLIB_EXC_H
#define ZPR_TORLIB_EXC_H

#include "zpr_linux.h"
#include "zpr_sim_board.h"

#ifdef __cplusplus
extern "C" {
#endif

/* General registers, rip, rflags, the fault address (cr2) and the vector. */
typedef sim_exc_context torlib_exc_context;

/* The innermost exception being handled on the CPU, or null. */
static inline torlib_exc_context *torlib_exc_current(void) { return sim_exc_current(); }
/* The handler installed for a vector, null for none. */
static inline exc_vector_fn torlib_exc_vector(unsigned vector) { return sim_exception_vector(vector); }
/* The kernel's handler of a vector (0 to 19), null for 7 and beyond: with it installed,
 * the exception is not the image's. */
static inline exc_vector_fn torlib_exc_kernel_handler(unsigned vector) { return sim_kernel_exception_handler(vector); }
/* Installs the handler of a vector on the calling core. */
static inline void torlib_exc_vector_set(unsigned vector, exc_vector_fn handler) {
  vSetExceptionVector((apic_read(APIC_ID) >> 24) & 0xFu, vector, handler);
}

#ifdef __cplusplus
}
#endif
#endif
