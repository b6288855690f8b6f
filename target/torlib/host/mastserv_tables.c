/* The master-command server's start-up part shared by every board's server: registry
 * entry, fatal ends, the tables' allocation, a routed entry's checks and the removal of
 * host-service programs. */
#include "mastserv_tables.h"

#include <stdlib.h>
#include <string.h>

#include "hostsvc.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtvcm.h"

/* Holds the start-up steps that do not depend on a board's own structure types: the queue and
   table go out through void pointers, with their sizes given by the caller. The registry entry
   made here is passed on to the later steps, so that a fatal end can mark it before the program
   exits. The check of a new entry relies on the counts set at start-up; until then it refuses
   every CPU number. */
vcm_module_descriptor_struct *mastserv_register(void) {
  return vcm_module_register(MASTSERV_VCM_ID, vcm_module_find(VCM_ID_TORLIB, NULL), "Master Command Server Module", 2,
                             4, 0, 15, 0, 0, 0, 0);
}

/* Does not return, so callers need no error path after it. */
void mastserv_fatal(vcm_module_descriptor_struct *entry, int number, const char *text) {
  msg_error_set(5, number, text);
  if (entry) vcm_module_status_set(entry, 2);
  exit(1);
}

void mastserv_tables_alloc(vcm_module_descriptor_struct *entry, uint32_t n, size_t queue_size, size_t entry_size,
                           void **queue, uint32_t **ack, int32_t **route, void **table) {
  void *q = malloc_global(queue_size);
  uint32_t *a = malloc_global(VTCMD_ACK_WORDS * 4u);
  int32_t *r = malloc(n * sizeof *r);
  void *t = calloc(n, entry_size);
  /* The caller's pointers are written only once all four allocations have succeeded. */
  if (!q || !a || !r || !t) {
    free_global(q);
    free_global(a);
    free(r);
    free(t);
    mastserv_fatal(entry, 1001, "master_cmd_server_init(): Memory allocation error!");
  }
  memset(q, 0, queue_size);
  memset(a, 0, VTCMD_ACK_WORDS * 4u);
  for (uint32_t i = 0; i < n; ++i) r[i] = -1;
  *queue = q, *ack = a, *route = r, *table = t;
}

void mastserv_entry_check(int cpu) {
  if (cpu < 1 || (uint32_t)cpu > ServiceCpuCount) {
    msg_error_set(5, 1000, "master_cmd_add_svc_entry(): Illegal CPU number!");
    exit(1);
  }
  /* Rows are limited by the CPU count: with 4 CPUs, a fifth entry ends the program whichever CPU
     it names. */
  if (ServiceEntryCount >= ServiceCpuCount) {
    msg_error_set(5, 1002, "master_cmd_add_svc_entry(): Memory overflow!");
    exit(1);
  }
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
