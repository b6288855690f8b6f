/* Master-command server: the host writes 24-byte commands into a ring of 64 in global
 * memory (anchored in the configuration block) and polls a 51-word acknowledge array;
 * the board executes one command per call, from the background loops only. Every
 * address a command carries is a board address, checked against board memory first. */
#ifndef ZPR_MASTSERV_H
#define ZPR_MASTSERV_H

#include <stddef.h>
#include <stdint.h>

#include "mastserv_tables.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VTCMD_COMMANDS 36u

/* Configuration-block words. */
#define VTCMD_CFG_SERVICE_TABLE 0x264u
#define VTCMD_CFG_ROUTE_TABLE 0x268u
#define VTCMD_CFG_QUEUE 0x26Cu
#define VTCMD_CFG_ACK 0x270u
#define VTCMD_CFG_HOST_SERVICE 0x274u
#define VTCMD_CFG_REMOVE_ALL 0x484u

extern vtcmd_queue_struct *vtcmd_queue;
extern vtcmd_handler VtMCmdFunction[VTCMD_COMMANDS];

/* The command handlers (vtserver), reading their arguments through CmdPtr. */
/* Which word of a command holds its acknowledge index: 2, 4, or 0 for none. */
unsigned vtserver_ack_word(uint32_t command_id);
/* Writes an answer word: the index itself, or index + (code << 16) for a failure. */
void vtserver_answer(uint32_t index, int code);
/* The pointer for a board address range, or null (with a warning naming the command)
 * when it is not board memory. */
void *vtserver_board_ptr(uint32_t address, uint64_t length);
/* Copies `bytes`: words, then a 16-bit unit if bit 1 is set, then a byte if bit 0 is. */
void vtcmd_copy_units(void *destination, const void *source, uint32_t bytes);

void VTCMD_None(void);
void VTCMD_Acknowledge(void);
void VTCMD_WriteAdr32(void);
void VTCMD_WritePtr32(void);
void VTCMD_WriteAdr64(void);
void VTCMD_WritePtr64(void);
void VTCMD_CopyArrayDirect(void);
void VTCMD_CopyArrayIndirect(void);
void VTCMD_AddServiceTable(void);
void VTCMD_RemoveServiceTable(void);
void VTCMD_WriteAdr16(void);
void VTCMD_WritePtr16(void);
void VTCMD_WriteAdr8(void);
void VTCMD_WritePtr8(void);
void VTCMD_CopyArrayDstIndirect(void);
void VTCMD_CopyArrayDirectMisAlg(void);
void VTCMD_CopyArrayIndirectMisAlg(void);
void VTCMD_CopyArrayDstIndirectMisAlg(void);
void VTCMD_CopyDoubleArrayDirect(void);
void VTCMD_CopyDoubleArrayIndirect(void);
void VTCMD_CopyDoubleArrayDstInd(void);
void VTCMD_RemoveAllServiceTables(void);
void VTCMD_TriggerAcknowledge(void);
void VTCMD_GetTimeStamp(void);
void VTCMD_GetFRTimeStruct(void);
void VTCMD_torlib_control(void);
void VTCMD_xpb_control(void);

/* What commands 31, 33 and 35 call in other subsystems (31: hsvc_routing.c). Until the
 * others are linked, documented stand-ins answer (hostsvc_standins.c): no FlexRay
 * controller (a zeroed record), no peripheral bus (one information line each). */
#define VTFLEXRAY_TIMESTRUCT_SIZE 36u
void hsvc_trigger_acknowledge(uint32_t processor, uint32_t mask);
void vtflexray_timestruct_get(void *record);
void xpb_bus_info(void);
void xpb_basetable_info(void);
void xpbint_info(void);
void vt583_print_board_state_all(void);

#ifdef __cplusplus
}
#endif
#endif
