/* The attached-unit code's roles on the VT3615: a unit sits on one of the two channels of a
 * VT6421 ECU interface board, reached through the board's big-endian word accessors, and
 * messages name it by its slot code "(0x%02lX)". The attached-unit and master-slave sources
 * (vtrxcu*.c, vtmsc*.c) take these by the include path; the VT3741 has its own. The
 * operations that need more than a call are vtrxcu3615.c's (board numbers, slot codes,
 * single DPM words, registry entries) and vtrxcu3615_err.c's (slave codes). */
#ifndef ZPR_VTRXCU_BOARD_H
#define ZPR_VTRXCU_BOARD_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "vt3615.h"
#include "vt3615_lock.h"
#include "vt6421.h"
#include "vt6421_svc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct VtRxcuHandle;

/* Messages: the tag takes the slot code as an unsigned long. */
#define VTRXCU_TAG "(0x%02lX)"
#define VTRXCU_MSG_MODULE 5
#define VTRXCU_MSG_INFO VT6421_MSG_INFO
#define VTRXCU_MSG_WARNING VT6421_MSG_WARNING
#define VTRXCU_MSG_ERROR VT6421_MSG_ERROR
static inline void vtrxcu_board_msg(int kind, int module, int number, const char *text) {
  vt6421_svc_msg(kind, module, number, "%s", text);
}
__attribute__((noreturn)) static inline void vtrxcu_board_exit(int code) { vt6421_svc_exit(code); }
/* Bit 0 shows the information messages. */
extern uint32_t vt3615_debug;
static inline uint32_t vtrxcu_board_debug(void) { return vt3615_debug; }

/* Units per board, the registry's board-library entry. */
#define VTRXCU_CHANNELS 2u
#define VTRXCU_TORLIB_ID 4354

/* The channel's memory for the master-slave protocol: word addresses. */
#define VTRXCU_MSC_WRITE vt6421_be_p_int_write16
#define VTRXCU_MSC_READ vt6421_be_p_int_read16

/* The link to the unit is up. */
static inline int vtrxcu_board_connected(uint32_t base, uint32_t channel) {
  return vt6421_connection_check(base, channel) == 0;
}
/* The channel's sub-interrupts from the unit: 128, flags from word 0x3FE0, acknowledges
 * from 0x3FE8, trigger 0x3FFE. */
static inline void vtrxcu_board_subint_init(uint32_t base, uint32_t channel) {
  vt6421_subint_bb_init(base, channel, 128, 0x3FE0, 0x3FE8, 0x3FFE, 16);
}
/* The ECU boards' host line (18) and the processor's external interrupts. */
static inline void vtrxcu_board_host_line_enable(void) {
  vt3615_enable_hardware_int(18);
  vt3615_set_interrupt_status(0x8000u);
}
/* The VT6421 of that base initialised once per slot (the channel is not used). */
void vtrxcu_board_init(uint32_t base, uint32_t channel);
static inline void vtrxcu_board_setup(uint32_t base, uint32_t channel) { vtrxcu_board_init(base, channel); }

typedef vt3615_int_lock_t vtrxcu_lock_t;
static inline vtrxcu_lock_t vtrxcu_lock(void) { return vt3615_int_lock(); }
static inline void vtrxcu_unlock(vtrxcu_lock_t l) { vt3615_int_unlock(l); }
/* External interrupts off for a power-down; what they were. */
static inline uint32_t vtrxcu_board_interrupts_off(void) {
  const uint32_t before = vt3615_get_interrupt_status();
  vt3615_set_interrupt_status(0);
  return before;
}

/* Where the host window (0x30000000) starts in board memory, and its bytes. */
static inline uint32_t vtrxcu_board_host_memory(void) { return vt3615_cfg_section->memptr_hostmem_start; }
static inline uint32_t vtrxcu_board_host_memory_size(void) { return vt3615_cfg_section->hostmem_size; }

/* What the slave-error report is given of a unit: the handle itself. */
typedef struct VtRxcuHandle vtrxcu_slave_unit;
#define VTRXCU_SLAVE_UNIT(h) (h)

/* The burns' connection losses and ends. */
#define VTRXCU_BURN_LOST_NUMBER 30758
#define VTRXCU_BURN_LOST_TEXT VTRXCU_TAG " Burn: No ECU connection for channel %ld"
#define VTRXCU_BFW_BURN_LOST_TEXT VTRXCU_TAG " BFW Burn: no ECU connection for channel %ld"
#define VTRXCU_BURN_DONE_TEXT VTRXCU_TAG " BFW Burn: application update finished for channel %ld"
#define VTRXCU_BFW_BURN_DONE_TEXT VTRXCU_TAG " BFW Burn: bootfirmware update finished for channel %ld"

/* The name of a unit's topmost registry entry (board from 1, channel). */
static inline void vtrxcu_board_system_name(char *out, size_t len, unsigned board_number, unsigned channel) {
  snprintf(out, len, "Rendix at %u. ECU Board Chnl %u", board_number + 1, channel);
}

#ifdef __cplusplus
}
#endif
#endif
