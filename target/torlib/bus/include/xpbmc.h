/* Multi-core ownership of the peripheral-bus slots and the cross-core bus spin locks. The
 * lock bytes and the owner table are the base module's (zpr_base.h), shared by the
 * images of all cores of the board. */
#ifndef ZPR_XPBMC_H
#define ZPR_XPBMC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XPB_LOCK_TIMEOUT (-57)

int xpb_spin_lock(volatile uint8_t *lock); /* 0, or -57 after 1 s */
void xpb_spin_unlock(volatile uint8_t *lock);
int xpb_get_core_id(void); /* 1 .. 16 */
int xpb_is_multicore(void);
int xpb_occupy_slot(unsigned slot); /* 0, -57, or the owning core's id */
int xpb_free_slot(unsigned slot);   /* the caller's core id */
uint32_t xpb_read_slot_owner(unsigned slot);
void xpb_core_cleanup(void);

/* xpb_virtual_owner: bits 0-19 the cores using virtual boards, 20-23 the emulated slot,
 * 24-31 the emulation data version. */
#define XPB_VIRTUAL_CORE_MASK 0x000FFFFFu

/* The bus acknowledge lock of the interrupt entry. The entry takes it before a bus
 * line's handler runs; every bus handler gives it back with xpb_int_ack_release once it
 * has read the master vector, and the entry gives it back after the handler if nobody
 * did. A release only frees the lock when this core's entry took it. */
int xpb_int_ack_take(void); /* 0, or -57 (then nothing is held) */
void xpb_int_ack_release(void);
int xpb_int_ack_is_held(void);

#ifdef __cplusplus
}
#endif
#endif
