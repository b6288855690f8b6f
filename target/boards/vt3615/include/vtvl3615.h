/* The VT3615's link module: the link driver, the inter-processor interrupts and the
 * multiprocessor start of the common link code (vtvl.h, vtvl_mp.h), under this board's
 * prefix (vt3615_vl_, vt3615_ipi_, vt3615_mp_). All four ports are physical; there are no
 * virtual links between cores. */
#ifndef ZPR_VTVL3615_H
#define ZPR_VTVL3615_H

#include "vtvl3615_names.h"
#include "vtvl.h"
#include "vtvl_mp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel's tick offset added to the time base's lower word (link and barrier times). */
extern volatile uint32_t tic_absolute_count;

#ifdef __cplusplus
}
#endif

#endif
