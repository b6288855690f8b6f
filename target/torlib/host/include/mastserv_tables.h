/* What every board's master-command server shares: the queue, command and routing records
 * the host writes and reads (the host's layout, word for word), the step (mastserv.c) and
 * the start-up part (mastserv_tables.c: registry entry, fatal ends, the allocation of the
 * queue, acknowledge words and routes, the checks of a routed entry, and the removal of
 * host-service programs) under each board's own start-up (mastserv_init.c, the VT3741's
 * mastserv3741.c). Free of the handler table, whose length is the board's. */
#ifndef ZPR_MASTSERV_TABLES_H
#define ZPR_MASTSERV_TABLES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vcm_module_descriptor_struct;

#define MASTSERV_VCM_ID 4378
#define VTCMD_ACK_WORDS 51u
#define VTCMD_CAPACITY 64u
#define VTCMD_MAILBOX_WORDS 6u

typedef struct vtcmd_command_struct {
  volatile uint32_t command_id; /* w0 */
  volatile uint32_t route;      /* w1: index into ServiceTableRoute */
  volatile uint32_t address;    /* w2 */
  volatile uint32_t offset;     /* w3 */
  volatile uint32_t value;      /* w4 */
  volatile uint32_t extra;      /* w5 */
} vtcmd_command_struct;

typedef struct vtcmd_queue_struct {
  volatile uint32_t capacity;    /* written by the board when made; the host can overwrite it */
  volatile uint32_t read_index;  /* the board's */
  volatile uint32_t write_index; /* the host's */
  vtcmd_command_struct commands[VTCMD_CAPACITY];
} vtcmd_queue_struct;

typedef struct service_table_entry_struct {
  uint32_t mailbox_words; /* VTCMD_MAILBOX_WORDS */
  uint32_t mailbox;       /* board address of the mailbox; word 0 non-zero while busy */
  uint32_t length;
  uint32_t value;
  uint32_t reserved[2];
  uint32_t length2;
  uint32_t buffer; /* board address of `length` zeroed words */
} service_table_entry_struct;

typedef void (*vtcmd_handler)(void);

/* Server state. CmdPtr is the command being executed (a copy of its slot, taken before
 * anything in it is checked, so the host cannot change it under the checks). */
extern vtcmd_command_struct *CmdPtr;
extern service_table_entry_struct *ServiceTable;
extern volatile uint32_t *vtcmd_ack;
extern int32_t *ServiceTableRoute;
extern uint32_t ServiceCpuCount, ServiceEntryCount, vt_num_cpu;

int master_cmd_server_init(int cpu_count);
/* Serves at most one command: a refused one is consumed with a warning (module 5), a busy
 * mailbox leaves its command queued, a damaged queue is left alone. */
void master_cmd_server(void);
int master_cmd_add_svc_entry(int cpu, uint32_t mailbox, uint32_t value, uint32_t n);
int master_RemoveAllServiceTables(int slot);
void vtserver_init_table(void);

/* The server's registry entry under the board library's. */
struct vcm_module_descriptor_struct *mastserv_register(void);
/* Reports the error (module 5), marks the entry failed when there is one and ends. */
void mastserv_fatal(struct vcm_module_descriptor_struct *entry, int number, const char *text);
/* A zeroed queue of queue_size bytes and the zeroed acknowledge words in global memory, n
 * routes to nowhere (-1) and n zeroed routing entries of entry_size bytes; on a failed
 * allocation nothing is kept and the server ends (error 1001). */
void mastserv_tables_alloc(struct vcm_module_descriptor_struct *entry, uint32_t n, size_t queue_size, size_t entry_size,
                           void **queue, uint32_t **ack, int32_t **route, void **table);
/* Ends the server (1000, 1002) unless cpu is a served processor with a free routing entry. */
void mastserv_entry_check(int cpu);

#ifdef __cplusplus
}
#endif
#endif
