/* Small board services in the unit's own form: queues and pipes opened where they lie,
 * the word copy, the remote-procedure layer's allocator, the external memory area's bump
 * allocator, the cache and flash-switch stand-ins, and one step of the master command
 * server. Common code and the engine call them by these names on every board. */
#ifndef ZPR_SYS3741_H
#define ZPR_SYS3741_H

#include <stddef.h>
#include <stdint.h>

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
#define VT3741_CMD_SLOTS_MAX 64u /* the queue the host services make */
#define VT3741_MAILBOX_WORDS 6u

typedef struct vt3741_cmd_struct {
  volatile uint32_t command_id, table_id, param[4];
} vt3741_cmd_struct;

typedef struct vt3741_cmd_queue_struct {
  volatile uint32_t slots; /* written by the board when made; the host can overwrite it */
  volatile uint32_t read_index;  /* the board's */
  volatile uint32_t write_index; /* the host's */
  vt3741_cmd_struct commands[VT3741_CMD_SLOTS_MAX];
} vt3741_cmd_queue_struct;

typedef struct vt3741_service_table_struct {
  uint32_t words;   /* 6 */
  uint32_t mailbox; /* board address of six words; word 0 non-zero while the service is busy */
  uint32_t reserved[6];
} vt3741_service_table_struct;

typedef void (*vt3741_cmd_function)(void);

/* Set up by the host services; the counts bound what the host's commands may name. */
extern vt3741_cmd_queue_struct *__VtCmdQueue;
extern vt3741_cmd_struct *CmdPtr;
extern int32_t *ServiceTableRoute;
extern uint32_t ServiceTableRouteCount;
extern vt3741_service_table_struct *ServiceTable;
extern uint32_t ServiceTableCount;
extern vt3741_cmd_function VtMCmdFunction[VT3741_CMD_FUNCTIONS];

/* Serves at most one command; refused commands are consumed with a warning (module 5),
 * a busy mailbox leaves its command queued, a damaged queue is left alone. */
void master_cmd_server(void);

#ifdef __cplusplus
}
#endif
#endif
