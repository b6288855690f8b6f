/* Peripheral-bus interrupts: the module's registry entry. */
#ifndef ZPR_XPBINT_H
#define ZPR_XPBINT_H

#ifdef __cplusplus
extern "C" {
#endif

int xpbint_vcm_register(void); /* entry 4372 under the board library, ready */

#ifdef __cplusplus
}
#endif
#endif
