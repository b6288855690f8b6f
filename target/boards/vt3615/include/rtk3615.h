/* The kernel on the VT3615: the board-neutral scheduler and services (rtkit.h, rtk_svc.h)
 * with the board's own service, the decrementer (service 3, slot 0, rtk_dec.h), and the
 * software services 0, 12 and 13. The vectors are the board's handler slots, installed
 * with the floating-point save flag; forwarding goes over the link ports' IPIs. */
#ifndef ZPR_RTK3615_H
#define ZPR_RTK3615_H

#include "rtk_dec.h"
#include "rtk_svc.h"
#include "rtkit.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { RTK3615_SERVICE_SOFT0 = 0, RTK3615_SERVICE_SOFT12 = 12, RTK3615_SERVICE_SOFT13 = 13 };

#ifdef __cplusplus
}
#endif
#endif
