/* Master-command server: start-up, one step per call and routing to other processors'
 * mailboxes (the part every board's server shares, the removal of all host-service
 * programs among it, is mastserv_tables.c). */
#include "mastserv.h"

#include <stdlib.h>
#include <string.h>

#include "hostsvc.h"
#include "torlib_cfg.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "zpr_sim.h"

_Static_assert(sizeof(vtcmd_command_struct) == 24, "commands are 24 bytes");
_Static_assert(sizeof(vtcmd_queue_struct) == 1548, "the command queue is 1548 bytes");
_Static_assert(sizeof(service_table_entry_struct) == 32, "routing entries are 32 bytes");

vtcmd_queue_struct *vtcmd_queue;
volatile uint32_t *vtcmd_ack;
vtcmd_command_struct *CmdPtr;
int32_t *ServiceTableRoute;
service_table_entry_struct *ServiceTable;
uint32_t ServiceCpuCount, ServiceEntryCount, vt_num_cpu;

static vtcmd_command_struct current; /* the command being executed */
static int bad_queue_reported;

static inline uint32_t load_acquire(const volatile uint32_t *p) {
  return __atomic_load_n((const uint32_t *)p, __ATOMIC_ACQUIRE);
}
static inline void store_release(volatile uint32_t *p, uint32_t v) {
  __atomic_store_n((uint32_t *)p, v, __ATOMIC_RELEASE);
}

int master_cmd_server_init(int cpu_count) {
  vcm_module_descriptor_struct *entry = mastserv_register();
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
    if (route) ServiceTableRoute = route;
    service_table_entry_struct *table = route ? realloc(ServiceTable, n * sizeof *table) : NULL;
    if (table) ServiceTable = table;
    if (!route || !table) mastserv_fatal(entry, 1001, "master_cmd_server_init(): Memory allocation error!");
  }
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
  uint32_t *buffer = calloc(n ? n : 1, 4);
  if (!buffer) {
    msg_error_set(5, 1001, "master_cmd_add_svc_entry(): Memory allocation error!");
    exit(1);
  }
  service_table_entry_struct *e = &ServiceTable[ServiceEntryCount];
  e->mailbox_words = 6;
  e->mailbox = mailbox;
  e->length = n;
  e->value = value;
  e->reserved[0] = e->reserved[1] = 0;
  e->length2 = n;
  e->buffer = sim_ptr_to_board(buffer);
  ServiceTableRoute[cpu - 1] = (int32_t)ServiceEntryCount;
  ServiceEntryCount += 1;
  return 0;
}

/* A routed command: into the mailbox when it is free, id last; 0 when it stays queued. */
static int route_command(uint32_t entry) {
  if (entry >= ServiceEntryCount) {
    msg_warning_printf(5, 0, "vtserver: Invalid route entry: %u", entry);
    return 1;
  }
  volatile uint32_t *mailbox = vtserver_board_ptr(ServiceTable[entry].mailbox, 24);
  if (!mailbox) return 1;
  if (load_acquire(&mailbox[0]) != 0) return 0;
  mailbox[5] = current.extra;
  mailbox[4] = current.value;
  mailbox[3] = current.offset;
  mailbox[2] = current.address;
  mailbox[1] = current.route;
  store_release(&mailbox[0], current.command_id);
  return 1;
}

void master_cmd_server(void) {
  vtcmd_queue_struct *q = vtcmd_queue;
  if (!q) return;
  volatile uint32_t *remove_all = torlib_cfg_word(VTCMD_CFG_REMOVE_ALL);
  if (load_acquire(remove_all) != 0) {
    master_RemoveAllServiceTables(-1);
    store_release(remove_all, 0);
  }
  const uint32_t read = q->read_index, write = load_acquire(&q->write_index);
  if (read == write) return;
  if (read >= VTCMD_CAPACITY || write >= VTCMD_CAPACITY) {
    if (!bad_queue_reported)
      msg_warning_printf(5, 0, "vtserver: Invalid queue indices: read %u, write %u", read, write);
    bad_queue_reported = 1;
    return;
  }
  const vtcmd_command_struct *slot = &q->commands[read];
  current.command_id = slot->command_id;
  current.route = slot->route;
  current.address = slot->address;
  current.offset = slot->offset;
  current.value = slot->value;
  current.extra = slot->extra;
  CmdPtr = &current;

  int consume = 1;
  if (current.route >= ServiceCpuCount) {
    msg_warning_printf(5, 0, "vtserver: Invalid route: %u (command %u)", current.route, current.command_id);
  } else if (ServiceTableRoute[current.route] != -1) {
    consume = route_command((uint32_t)ServiceTableRoute[current.route]);
  } else if (current.command_id >= VTCMD_COMMANDS) {
    msg_warning_printf(5, 0, "vtserver: Invalid command: %i", (int)current.command_id);
  } else {
    unsigned w = vtserver_ack_word(current.command_id);
    uint32_t index = w == 2 ? current.address : w == 4 ? current.value : 0;
    if (w && index >= VTCMD_ACK_WORDS)
      msg_warning_printf(5, 0, "vtserver: Invalid acknowledge index: %u (command %u)", index, current.command_id);
    else VtMCmdFunction[current.command_id]();
  }
  if (consume) {
    store_release(&q->read_index, (read + 1) % VTCMD_CAPACITY);
    sim_host_command_served();
  }
}
