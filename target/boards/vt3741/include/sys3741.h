/* Small board services in the unit's own form: queues and pipes opened where they lie,
 * the word copy, the remote-procedure layer's allocator, the external memory area's bump
 * allocator, the cache and flash-switch stand-ins, and what the master command server's
 * step takes from this unit (mastserv.c, include/mastserv_board.h). Common code and the
 * engine call them by these names on every board. */
#ifndef ZPR_SYS3741_H
#define ZPR_SYS3741_H

#include <stddef.h>
#include <stdint.h>

#include "mastserv_tables.h"
#include "mpipe.h"
#include "mqueue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- external memory area ---------------------------------------------------------- */

#define VT3741_EXTMEM_BASE 0x03600000u
#define VT3741_EXTMEM_SIZE 0x0007E000u
extern uint32_t gu32Allocated;
void reset_extmem(void);
/* size rounded up to words; null (nothing taken) when the area cannot hold it */
void *vt3741_malloc_extmem(uint32_t size);
void vt3741_free_extmem(void *address); /* the area never frees */

/* ---- copies, allocation, stand-ins --------------------------------------------------- */

/* (n + 3) / 4 words, ascending. */
void memcpy32(void *destination, const void *source, uint32_t n);
/* Interrupt-level code allocates too: under the unit's interrupt lock; no memory ends
 * the application. */
void *vtrpc_xmalloc(size_t size);
/* dcache_and_icache_clear is the queues' own (it does nothing on any board built here). */
uint32_t vtflash_switch_position_get(void);

/* The administration data's block copies: the plain ones (sys3741_shm.c, with the queues). */
int shm_buf_write_block_admin_data(mqueue_struct *queue, uint32_t offset, uint32_t size, const void *source);
int shm_buf_read_block_admin_data(mqueue_struct *queue, uint32_t offset, uint32_t size, void *destination);

/* Queue handle and pipe record for queues that already lie in memory (-7004: no memory). */
int mqueue_open_mem(uint32_t address, mqueue_struct **queue);
int mpipe_open_mem(uint32_t a, uint32_t b, mpipe_struct **pipe);

/* ---- master command server ------------------------------------------------------------ */

#define VT3741_CMD_FUNCTIONS 34u

/* Set up by the host services (the records are every board's, mastserv_tables.h); the
 * counts bound what the host's commands may name. */
extern vtcmd_queue_struct *__VtCmdQueue;
extern uint32_t ServiceTableRouteCount;
extern uint32_t ServiceTableCount;
extern vtcmd_handler VtMCmdFunction[VT3741_CMD_FUNCTIONS];

/* The step's refusals: a warning (module 5), or the simulator's log where the image has no
 * message module. */
void vt3741_cmd_refuse(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The mailbox at a routing entry's address, or null (refused) unless it is a word-aligned
 * board address. */
volatile uint32_t *vt3741_cmd_mailbox(uint32_t address, uint32_t command_id);

#ifdef __cplusplus
}
#endif
#endif
