/* Master-command server start-up on the boards that anchor it in the configuration block
 * (the VT3626, the VT3615): the queue, acknowledge words and tables made and published,
 * and routed entries added, over the part every board's server shares (mastserv_tables.c). */
#include <stdlib.h>
#include <string.h>

#include "hostsvc.h"
#include "mastserv.h"
#include "torlib_cfg.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "zpr_sim.h"

/* Makes the tables a host uses to command the board and fills in service entries for single CPUs.
   master_cmd_server_init has to come first: it sets the CPU count that new entries are checked
   against and writes the tables' board addresses into the configuration block.
   master_cmd_add_svc_entry then takes the next free row and points the CPU's route word at it.
   Errors end the program instead of returning. */
volatile uint32_t *vtcmd_ack;
uint32_t ServiceCpuCount, ServiceEntryCount, vt_num_cpu;

int master_cmd_server_init(int cpu_count) {
  vcm_module_descriptor_struct *entry = mastserv_register();
  /* vt_num_cpu is 0 until the first call, so init(1) followed by init(4) is accepted, while a call
     after init(4) ends here. */
  if (vt_num_cpu > 1 || cpu_count < 1) mastserv_fatal(entry, 1000, "master_cmd_server_init(): Illegal CPU number!");
  const uint32_t n = (uint32_t)cpu_count;
  if (vt_num_cpu == 0) {
    *torlib_cfg_word(VTCMD_CFG_HOST_SERVICE) = sim_ptr_to_board(&HostServiceStruct);
    void *q, *table;
    uint32_t *ack;
    mastserv_tables_alloc(entry, n, sizeof *vtcmd_queue, sizeof *ServiceTable, &q, &ack, &ServiceTableRoute, &table);
    vtcmd_queue = q;
    vtcmd_queue->capacity = VTCMD_CAPACITY;
    vtcmd_ack = ack;
    vtserver_init_table();
    ServiceTable = table;
  } else {
    int32_t *route = realloc(ServiceTableRoute, n * sizeof *route);
    /* Stored at once, because a successful realloc has already made the old pointer invalid. */
    if (route) ServiceTableRoute = route;
    service_table_entry_struct *table = route ? realloc(ServiceTable, n * sizeof *table) : NULL;
    if (table) ServiceTable = table;
    if (!route || !table) mastserv_fatal(entry, 1001, "master_cmd_server_init(): Memory allocation error!");
  }
  /* -1 marks a CPU without an entry, since 0 is a valid row. A second call drops the earlier
     routes here too. */
  for (uint32_t i = 0; i < n; ++i) ServiceTableRoute[i] = -1;
  memset(ServiceTable, 0, n * sizeof *ServiceTable);
  ServiceCpuCount = vt_num_cpu = n;
  ServiceEntryCount = 0;
  *torlib_cfg_word(VTCMD_CFG_QUEUE) = sim_ptr_to_board(vtcmd_queue);
  *torlib_cfg_word(VTCMD_CFG_ACK) = sim_ptr_to_board((const void *)vtcmd_ack);
  *torlib_cfg_word(VTCMD_CFG_SERVICE_TABLE) = sim_ptr_to_board(ServiceTable);
  *torlib_cfg_word(VTCMD_CFG_ROUTE_TABLE) = sim_ptr_to_board(ServiceTableRoute);
  if (entry) vcm_module_status_set(entry, 1);
  return 0;
}

int master_cmd_add_svc_entry(int cpu, uint32_t mailbox, uint32_t value, uint32_t n) {
  mastserv_entry_check(cpu);
  /* At least one word is requested, so null means failure even when n is 0. */
  uint32_t *buffer = calloc(n ? n : 1, 4);
  if (!buffer) {
    msg_error_set(5, 1001, "master_cmd_add_svc_entry(): Memory allocation error!");
    exit(1);
  }
  service_table_entry_struct *e = &ServiceTable[ServiceEntryCount];
  e->mailbox_words = VTCMD_MAILBOX_WORDS;
  e->mailbox = mailbox;
  e->length = n;
  e->value = value;
  e->reserved[0] = e->reserved[1] = 0;
  e->length2 = n;
  e->buffer = sim_ptr_to_board(buffer);
  /* CPUs count from 1 and rows from 0: if CPU 3 is added first, ServiceTableRoute[2] becomes 0. */
  ServiceTableRoute[cpu - 1] = (int32_t)ServiceEntryCount;
  ServiceEntryCount += 1;
  return 0;
}
