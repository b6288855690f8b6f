/* The VT3615's link module: the link driver, link scanner and inter-processor interrupts
 * of the common link code, built for this board under its prefix. */
#ifndef ZPR_VTVL3615_H
#define ZPR_VTVL3615_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raises line number on link port 0-3 at the partner. */
void vt3615_ipi_interrupt(unsigned port, unsigned number);

#ifdef __cplusplus
}
#endif
#endif
