/* Message update and buffer warnings of the CAN slaves on VT6222, VT6230 and VT6231: the
 * records of a slave's data rings go into the message objects (the VT6442's message
 * layout). Those boards' CAN set-up fills the tables below; a slot without a channel set
 * has nothing to drain. A queue's message map (slot * 7 + queue) holds at least as many
 * pointers as its channel has entries, indexed by entry number. */
#ifndef ZPR_VT62XX_CAN_H
#define ZPR_VT62XX_CAN_H

#include <stdint.h>

#include "vtmcom.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VT62XX_CAN_SLOTS 16
#define VT62XX_CAN_QUEUES 7 /* 0-5 messages, 6 services */

extern vtmcom_set vt6222_can_task_list[VT62XX_CAN_SLOTS];
extern void **vt6222_can_msg_map[VT62XX_CAN_SLOTS * VT62XX_CAN_QUEUES];
extern vtmcom_set vt6230_can_task_list[VT62XX_CAN_SLOTS];
extern void **vt6230_can_msg_map[VT62XX_CAN_SLOTS * VT62XX_CAN_QUEUES];
extern vtmcom_set vt6231_can_task_list[VT62XX_CAN_SLOTS];
extern void **vt6231_can_msg_map[VT62XX_CAN_SLOTS * VT62XX_CAN_QUEUES];

/* Drain a queue into its messages; the clear hands records only to callbacks. Result 0. */
int vt6222_can_msg_update_all(int slot, uint32_t queue);
int vt6222_can_msg_update_clear(int slot, uint32_t queue);
void vt6222_can_bufferwarn_handler(int slot);
int vt6230_can_msg_update_all(int slot, uint32_t queue);
int vt6230_can_msg_update_clear(int slot, uint32_t queue);
void vt6230_can_bufferwarn_handler(int slot);
int vt6231_can_msg_update_all(int slot, uint32_t queue);
int vt6231_can_msg_update_clear(int slot, uint32_t queue);
void vt6231_can_bufferwarn_handler(int slot);

#ifdef __cplusplus
}
#endif
#endif
