/* The VT3615's link module: the link driver and the inter-processor interrupts of the
 * common link code (vtvl.h), under this board's prefix (vt3615_vl_, vt3615_ipi_). All
 * four ports are physical; there are no virtual links between cores. */
#ifndef ZPR_VTVL3615_H
#define ZPR_VTVL3615_H

#include "vtvl3615_names.h"
#include "vtvl.h"

#endif
