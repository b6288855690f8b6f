/* Master-command server: one step per call and the routing to other processors'
 * mailboxes, built for every board; what a board checks, how it words a refusal and what
 * it calls its queue and counts come from its mastserv_board.h. The start-up is
 * mastserv_init.c (the VT3741's mastserv3741.c) over the shared mastserv_tables.c. */
#include <stdint.h>

#include "mastserv_board.h"

_Static_assert(sizeof(vtcmd_command_struct) == 24, "commands are 24 bytes");
_Static_assert(sizeof(vtcmd_queue_struct) == 1548, "the command queue is 1548 bytes");
_Static_assert(sizeof(service_table_entry_struct) == 32, "routing entries are 32 bytes");

vtcmd_queue_struct *mastserv_queue;
vtcmd_command_struct *CmdPtr;
int32_t *ServiceTableRoute;
service_table_entry_struct *ServiceTable;

static vtcmd_command_struct current; /* the command being executed */
static int bad_queue_reported;

static inline uint32_t load_acquire(const volatile uint32_t *p) {
  return __atomic_load_n((const uint32_t *)p, __ATOMIC_ACQUIRE);
}
static inline void store_release(volatile uint32_t *p, uint32_t v) {
  __atomic_store_n((uint32_t *)p, v, __ATOMIC_RELEASE);
}

/* A routed command: into the mailbox when it is free, id last; 0 when it stays queued. */
static int route_command(uint32_t entry) {
  if (entry >= mastserv_entry_count) {
    mastserv_refuse_entry(entry, current.command_id);
    return 1;
  }
  volatile uint32_t *mailbox = mastserv_mailbox(ServiceTable[entry].mailbox, current.command_id);
  if (!mailbox) return 1;
  if (load_acquire(&mailbox[0]) != 0) return 0;
  mailbox[5] = current.extra;
  mailbox[4] = current.value;
  mailbox[3] = current.offset;
  mailbox[2] = current.address;
  mailbox[1] = current.route;
  store_release(&mailbox[0], current.command_id); /* last: the word that announces it */
  return 1;
}

void master_cmd_server(void) {
  vtcmd_queue_struct *q = mastserv_queue;
  if (!q) return;
  mastserv_remove_all_serve();
  const uint32_t slots = mastserv_slots(q), read = q->read_index, write = load_acquire(&q->write_index);
  if (read == write) return;
  if (slots == 0 || slots > VTCMD_CAPACITY || read >= slots || write >= slots) {
    if (!bad_queue_reported) mastserv_refuse_queue(read, write, slots);
    bad_queue_reported = 1;
    return;
  }
  if (MASTSERV_REPORT_EACH_DAMAGE) bad_queue_reported = 0;
  const vtcmd_command_struct *slot = &q->commands[read];
  current.command_id = slot->command_id;
  current.route = slot->route;
  current.address = slot->address;
  current.offset = slot->offset;
  current.value = slot->value;
  current.extra = slot->extra;
  CmdPtr = &current;

  int consume = 1;
  if (current.route >= mastserv_route_count || !ServiceTableRoute) {
    mastserv_refuse_route(current.route, current.command_id);
  } else if (ServiceTableRoute[current.route] != -1) {
    consume = route_command((uint32_t)ServiceTableRoute[current.route]);
  } else if (current.command_id >= MASTSERV_COMMANDS || !VtMCmdFunction[current.command_id]) {
    mastserv_refuse_command(current.command_id);
  } else if (mastserv_ack_index_valid(&current)) {
    VtMCmdFunction[current.command_id]();
  }
  if (consume) {
    store_release(&q->read_index, read + 1 == slots ? 0 : read + 1);
    mastserv_served();
  }
}
