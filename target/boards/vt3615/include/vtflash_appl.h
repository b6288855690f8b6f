/* Application images in flash: the running application's memory, layout, multiprocessor
 * options (where the board has them) and slave firmware stored in an APPL chain, and
 * brought back into a RAM target and the configuration section. Common to the PowerPC
 * boards; each binds its section's words in its vtflash_appl_port.h. */
#ifndef ZPR_VTFLASH_APPL_H
#define ZPR_VTFLASH_APPL_H

#include <stdint.h>

#include "vtflash.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VTFLASH_APPL_RECORD_WORDS 102u
#define VTFLASH_APPL_RECORD_SIZE 408u
#define VTFLASH_MP_STORED 0xB5ECF013u
#define VTFLASH_MP_NOT_STORED 0xA5A5A5A5u
#define VTFLASH_MP_RTP_VALID 0xDCE7A56Bu
#define VTFLASH_E_APPL_DAMAGED 20 /* ours: an image whose record does not fit its chain or memory */

/* The image is the local memory from the first mapped address to the program's end. */
void vtflash_application_burn(vtflash_handle_type *handle, uint32_t slot);
/* 1: nothing in the slot; 0: loaded, the program image into target (which stands for the
 * first mapped local address, target_size bytes); 2: refused, nothing copied. */
int vtflash_application_load(vtflash_handle_type *handle, uint32_t slot, void *target, uint32_t target_size);

#ifdef __cplusplus
}
#endif
#endif
