/* Master/slave communication over dual-port memory: the module's registry entry. */
#ifndef ZPR_VTMCOM_H
#define ZPR_VTMCOM_H

#ifdef __cplusplus
extern "C" {
#endif

int vtmcom_vcm_register(void); /* entry 4373 under the board library, ready */

#ifdef __cplusplus
}
#endif
#endif
