/* The host services' side of the unit's master-command server (sys3741.c serves the
 * commands): the queue, acknowledge words, routes and service tables made at start-up
 * and published in the configuration section (STP, STRP, CQP, AQP, the host-service
 * record), routed entries added and host-service programs removed. The queue and table
 * layouts are the host services' ones, word for word. */
#include <stdlib.h>
#include <string.h>

#include "hostsvc.h"
#include "sys3741.h"
#include "vt3741.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "zpr_sim.h"

/* What the host services' own server would define; mastserv.h is not included because
 * its CmdPtr and tables have the host services' record types. */
#define MASTSERV_VCM_ID 4378
#define VTCMD_ACK_WORDS 51u
void vtserver_init_table(void);
int master_cmd_server_init(int cpu_count);
int master_cmd_add_svc_entry(int cpu, uint32_t mailbox, uint32_t value, uint32_t n);
int master_RemoveAllServiceTables(int slot);

_Static_assert(sizeof(vt3741_cmd_queue_struct) == 1548, "the command queue is the host services' 1548 bytes");
_Static_assert(sizeof(vt3741_service_table_struct) == 32, "routing entries are 32 bytes");

void *vtcmd_queue;
volatile uint32_t *vtcmd_ack;
uint32_t ServiceCpuCount, ServiceEntryCount, vt_num_cpu;

static void fatal(vcm_module_descriptor_struct *entry, int number, const char *text) {
  msg_error_set(5, number, text);
  if (entry) vcm_module_status_set(entry, 2);
  exit(1);
}

int master_cmd_server_init(int cpu_count) {
  vcm_module_descriptor_struct *entry = vcm_module_register(MASTSERV_VCM_ID, vcm_module_find(VCM_ID_TORLIB, NULL),
                                                            "Master Command Server Module", 2, 4, 0, 15, 0, 0, 0, 0);
  if (vt_num_cpu != 0 || cpu_count < 1) fatal(entry, 1000, "master_cmd_server_init(): Illegal CPU number!");
  const uint32_t n = (uint32_t)cpu_count;
  vt3741_cmd_queue_struct *q = malloc_global(sizeof *q);
  uint32_t *ack = malloc_global(VTCMD_ACK_WORDS * 4u);
  int32_t *route = malloc(n * sizeof *route);
  vt3741_service_table_struct *table = calloc(n, sizeof *table);
  if (!q || !ack || !route || !table) {
    free_global(q);
    free_global(ack);
    free(route);
    free(table);
    fatal(entry, 1001, "master_cmd_server_init(): Memory allocation error!");
  }
  memset(q, 0, sizeof *q);
  q->slots = VT3741_CMD_SLOTS_MAX;
  memset(ack, 0, VTCMD_ACK_WORDS * 4u);
  for (uint32_t i = 0; i < n; ++i) route[i] = -1;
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
  if (cpu < 1 || (uint32_t)cpu > ServiceCpuCount) {
    msg_error_set(5, 1000, "master_cmd_add_svc_entry(): Illegal CPU number!");
    exit(1);
  }
  if (ServiceEntryCount >= ServiceCpuCount) {
    msg_error_set(5, 1002, "master_cmd_add_svc_entry(): Memory overflow!");
    exit(1);
  }
  vt3741_service_table_struct *e = &ServiceTable[ServiceEntryCount];
  memset(e, 0, sizeof *e);
  e->words = VT3741_MAILBOX_WORDS;
  e->mailbox = mailbox;
  ServiceTableRoute[cpu - 1] = (int32_t)ServiceEntryCount;
  ServiceTableCount = ++ServiceEntryCount;
  return 0;
}

int master_RemoveAllServiceTables(int slot) {
  if (slot == -1) {
    for (uint32_t s = 0; s < HSVC_SLOTS; ++s) hsvc_slot_clear(s);
    return 0;
  }
  if (slot < 0 || slot >= HSVC_SLOTS) return -1;
  hsvc_slot_clear((uint32_t)slot);
  return 0;
}
