/* Services of the bus and link modules that the start-up and the stop call, in their
 * forms for a board without bus link boards, multi-client ring buffers or slave
 * interrupts (init3626_standins.c). The module that brings the real one takes its
 * stand-in out of that file. */
#ifndef ZPR_INIT3626_STANDINS_H
#define ZPR_INIT3626_STANDINS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int vtmcr_init(void);

#ifdef __cplusplus
}
#endif
#endif
