/* The master-command step's roles on the VT3741 (mastserv.c): the queue named by
 * __VtCmdQueue with the slot count the host services wrote into it, 34 handlers, route and
 * table counts of its own, refusals worded "master_cmd_server(): ..." (sys3741.c reports
 * them), a mailbox checked for a word-aligned board address, and no remove-all request nor
 * acknowledge check in the step. */
#ifndef ZPR_MASTSERV_BOARD_H
#define ZPR_MASTSERV_BOARD_H

#include "sys3741.h"

#define mastserv_queue __VtCmdQueue
#define mastserv_route_count ServiceTableRouteCount
#define mastserv_entry_count ServiceTableCount
#define MASTSERV_COMMANDS VT3741_CMD_FUNCTIONS
#define mastserv_slots(queue) ((queue)->capacity)
/* A damaged queue is reported again once it has been whole for a step. */
#define MASTSERV_REPORT_EACH_DAMAGE 1

#define mastserv_refuse_queue(read, write, slots) \
  vt3741_cmd_refuse("master_cmd_server(): queue indexes read %u, write %u outside %u slots", read, write, slots)
#define mastserv_refuse_route(route, command) \
  vt3741_cmd_refuse("master_cmd_server(): service table id %u outside the routes (command %u)", route, command)
#define mastserv_refuse_entry(entry, command) \
  vt3741_cmd_refuse("master_cmd_server(): routed entry %u outside the service tables (command %u)", entry, command)
#define mastserv_refuse_command(command) vt3741_cmd_refuse("master_cmd_server(): command %u unknown", command)
#define mastserv_mailbox vt3741_cmd_mailbox
#define mastserv_served() ((void)0)

#define mastserv_remove_all_serve() ((void)0)
#define mastserv_ack_index_valid(command) 1

#endif
