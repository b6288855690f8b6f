/* The host services' side of the unit's master-command server (mastserv.c serves the
 * commands, with the unit's roles from include/mastserv_board.h): the queue, acknowledge words, routes and service tables made at start-up
 * and published in the configuration section (STP, STRP, CQP, AQP, the host-service
 * record) and routed entries added, over the part every board's server shares
 * (mastserv_tables.c: the records, the allocation, the checks, the removal of host-service
 * programs). */
#include <string.h>

#include "hostsvc.h"
#include "mastserv_tables.h"
#include "sys3741.h"
#include "vt3741.h"
#include "vtvcm.h"
#include "zpr_sim.h"

void *vtcmd_queue;
volatile uint32_t *vtcmd_ack;
uint32_t ServiceCpuCount, ServiceEntryCount, vt_num_cpu;

int master_cmd_server_init(int cpu_count) {
  vcm_module_descriptor_struct *entry = mastserv_register();
  if (vt_num_cpu != 0 || cpu_count < 1) mastserv_fatal(entry, 1000, "master_cmd_server_init(): Illegal CPU number!");
  const uint32_t n = (uint32_t)cpu_count;
  void *queue, *table;
  uint32_t *ack;
  int32_t *route;
  mastserv_tables_alloc(entry, n, sizeof(vtcmd_queue_struct), sizeof(service_table_entry_struct), &queue, &ack, &route,
                        &table);
  vtcmd_queue_struct *q = queue;
  q->capacity = VTCMD_CAPACITY;
  vtcmd_queue = q;
  vtcmd_ack = ack;
  vtserver_init_table();
  ServiceTableRoute = route;
  ServiceTableRouteCount = n;
  ServiceTable = table;
  ServiceTableCount = 0;
  ServiceCpuCount = vt_num_cpu = n;
  ServiceEntryCount = 0;
  __VtCmdQueue = q;
  struct zpr_vt3741_cfg *c = vt3741_cfg_section;
  c->HostService_Struct = sim_ptr_to_board(&HostServiceStruct);
  c->CQP = sim_ptr_to_board(q);
  c->AQP = sim_ptr_to_board(ack);
  c->STP = sim_ptr_to_board(table);
  c->STRP = sim_ptr_to_board(route);
  if (entry) vcm_module_status_set(entry, 1);
  return 0;
}

int master_cmd_add_svc_entry(int cpu, uint32_t mailbox, uint32_t value, uint32_t n) {
  (void)value;
  (void)n;
  mastserv_entry_check(cpu);
  service_table_entry_struct *e = &ServiceTable[ServiceEntryCount];
  memset(e, 0, sizeof *e);
  e->mailbox_words = VTCMD_MAILBOX_WORDS;
  e->mailbox = mailbox;
  ServiceTableRoute[cpu - 1] = (int32_t)ServiceEntryCount;
  ServiceTableCount = ++ServiceEntryCount;
  return 0;
}
