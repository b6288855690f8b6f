/* For a board's mastserv_board.h when its master-command server is the configuration
 * block's (the VT3626, the VT3615): a ring of fixed capacity, the remove-all request word,
 * the acknowledge index checked before a handler runs, mailboxes checked as any command
 * address, refusals worded "vtserver: ...", and the simulator told of every served command
 * so that a host waiting for it is woken. */
#ifndef ZPR_MASTSERV_CFGBLOCK_H
#define ZPR_MASTSERV_CFGBLOCK_H

#include <stdint.h>

#include "mastserv.h"
#include "torlib_cfg.h"
#include "vtmsg.h"
#include "zpr_sim.h"

#define mastserv_queue vtcmd_queue
#define mastserv_route_count ServiceCpuCount
#define mastserv_entry_count ServiceEntryCount
#define MASTSERV_COMMANDS VTCMD_COMMANDS
#define mastserv_slots(queue) VTCMD_CAPACITY
/* A damaged queue is reported once a run. */
#define MASTSERV_REPORT_EACH_DAMAGE 0

#define mastserv_refuse_queue(read, write, slots) \
  msg_warning_printf(5, 0, "vtserver: Invalid queue indices: read %u, write %u", read, write)
#define mastserv_refuse_route(route, command) \
  msg_warning_printf(5, 0, "vtserver: Invalid route: %u (command %u)", route, command)
#define mastserv_refuse_entry(entry, command) msg_warning_printf(5, 0, "vtserver: Invalid route entry: %u", entry)
#define mastserv_refuse_command(command) msg_warning_printf(5, 0, "vtserver: Invalid command: %i", (int)(command))
/* vtserver warns for it, naming the command. */
#define mastserv_mailbox(address, command) vtserver_board_ptr(address, VTCMD_MAILBOX_WORDS * 4u)
#define mastserv_served() sim_host_command_served()

/* The host's request to remove every host-service program, honoured before each step. */
static inline void mastserv_remove_all_serve(void) {
  uint32_t *request = (uint32_t *)torlib_cfg_word(VTCMD_CFG_REMOVE_ALL);
  if (__atomic_load_n(request, __ATOMIC_ACQUIRE) != 0) {
    master_RemoveAllServiceTables(-1);
    __atomic_store_n(request, 0, __ATOMIC_RELEASE);
  }
}

/* 0, with a warning, when the command answers at an index past the acknowledge words. */
static inline int mastserv_ack_index_valid(const vtcmd_command_struct *command) {
  const unsigned w = vtserver_ack_word(command->command_id);
  const uint32_t index = w == 2 ? command->address : w == 4 ? command->value : 0;
  if (!w || index < VTCMD_ACK_WORDS) return 1;
  msg_warning_printf(5, 0, "vtserver: Invalid acknowledge index: %u (command %u)", index, command->command_id);
  return 0;
}

#endif
