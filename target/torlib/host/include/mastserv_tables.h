/* The master-command server's start-up part that every board's server shares (the common
 * mastserv.c and the VT3741's mastserv3741.c, whose queue and routing records differ): its
 * registry entry, the fatal ends, the allocation of the queue, acknowledge words and
 * routes, the checks of a routed entry, and the removal of host-service programs. Free of
 * the command records, so that a board with its own may include it. */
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

extern volatile uint32_t *vtcmd_ack;
extern int32_t *ServiceTableRoute;
extern uint32_t ServiceCpuCount, ServiceEntryCount, vt_num_cpu;

int master_cmd_server_init(int cpu_count);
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
