/* Multi-core ownership of the peripheral-bus slots and the cross-core bus spin locks. The
 * lock bytes and the owner table are the base module's (zpr_base.h). */
#ifndef ZPR_XPBMC_H
#define ZPR_XPBMC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XPB_LOCK_TIMEOUT (-57)

int xpb_spin_lock(volatile uint8_t *lock);     /* 0, or -57 after 1 s */
void xpb_spin_unlock(volatile uint8_t *lock);
int xpb_get_core_id(void);                     /* 1 .. 16 */
int xpb_is_multicore(void);
int xpb_occupy_slot(unsigned slot);            /* 0, -57, or the owning core's id */
int xpb_free_slot(unsigned slot);              /* the caller's core id */
uint32_t xpb_read_slot_owner(unsigned slot);
void xpb_core_cleanup(void);

#ifdef __cplusplus
}
#endif
#endif
