/* The attached-unit code's roles on the VT3741: a unit sits behind an ECU interface module
 * (type 80, variant 1), channel 1 only, and messages name it "M%d" by the module's number
 * among those modules. The unit's dual-port memory is the module's: unit word w at module
 * word index 2w (byte offset 8w), so its trigger word 0x3FFE is the module's 0x7FFC. The
 * common sources (target/boards/vt3615/vtrxcu*.c, vtmsc*.c) take these by the include path;
 * the operations themselves are in ecu/vtrxcu3741_ops.c and ecu/vtrxcu3741.c. */
#ifndef ZPR_VTRXCU_BOARD_H
#define ZPR_VTRXCU_BOARD_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "ecu3741.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct VtRxcuHandle;

/* Messages: the tag takes the module number as an unsigned long. */
#define VTRXCU_TAG "M%lu"
#define VTRXCU_MSG_MODULE ECU_TP1_MSG_MODULE
enum { VTRXCU_MSG_INFO = 0, VTRXCU_MSG_WARNING = 1, VTRXCU_MSG_ERROR = 2 };
void vtrxcu3741_msg(int kind, int module, int number, const char *text);
static inline void vtrxcu_board_msg(int kind, int module, int number, const char *text) {
  vtrxcu3741_msg(kind, module, number, text);
}
/* The unit's exit (a test's hook may return: the process ends then). */
__attribute__((noreturn)) void vtrxcu3741_exit(int code);
__attribute__((noreturn)) static inline void vtrxcu_board_exit(int code) { vtrxcu3741_exit(code); }
/* Bit 0 shows the information messages; an image without the board initialisation has none. */
extern uint16_t vt3741_debug __attribute__((weak));
static inline uint32_t vtrxcu_board_debug(void) { return &vt3741_debug ? vt3741_debug : 0u; }

#define VTRXCU_CHANNELS 1u
#define VTRXCU_TORLIB_ID 4357

/* The master-slave protocol's word addresses onto the module's words. */
void vtrxcu3741_msc_write(uint32_t module, uint32_t channel, uint32_t count, const uint32_t *address,
                          const uint16_t *value);
void vtrxcu3741_msc_read(uint32_t module, uint32_t channel, uint32_t count, const uint32_t *address, uint16_t *dest);
#define VTRXCU_MSC_WRITE vtrxcu3741_msc_write
#define VTRXCU_MSC_READ vtrxcu3741_msc_read

/* The module's connection check, up to seven times in one look. */
int vtrxcu3741_connected(uint32_t module);
static inline int vtrxcu_board_connected(uint32_t module, uint32_t channel) {
  (void)channel;
  return vtrxcu3741_connected(module);
}
/* The unit's sub-interrupts through the module's receiver: 128, flags from byte offset
 * 0x7FC0, acknowledges from 0x7FD0 (unit words 0x3FE0 and 0x3FE8). */
static inline void vtrxcu_board_subint_init(uint32_t module, uint32_t channel) {
  (void)channel;
  ecu_tp1_sint_bb_receiver_init(module, 128, 0x7FC0, 0x7FD0);
}
/* The modules' host line (3) and the processor's external interrupts. */
static inline void vtrxcu_board_host_line_enable(void) {
  vt3741_enable_hardware_int(3);
  vt3741_set_interrupt_status(0x8000u);
}
/* The module address must be a fitted ECU interface module's (fatal otherwise). */
static inline void vtrxcu_board_setup(uint32_t module, uint32_t channel) {
  (void)channel;
  vtrxcu_board_init(module);
}

typedef uint32_t vtrxcu_lock_t;
static inline vtrxcu_lock_t vtrxcu_lock(void) { return vt3741_lock(); }
static inline void vtrxcu_unlock(vtrxcu_lock_t l) { vt3741_unlock(l); }
uint32_t vtrxcu3741_interrupts_off(void);
static inline uint32_t vtrxcu_board_interrupts_off(void) { return vtrxcu3741_interrupts_off(); }

static inline uint32_t vtrxcu_board_host_memory(void) { return vt3741_cfg_section->hostmem_start; }
static inline uint32_t vtrxcu_board_host_memory_size(void) { return vt3741_cfg_section->hostmem_size; }

/* What the slave-error report is given of a unit: the slot of its module. */
typedef vtrxcu3741_unit vtrxcu_slave_unit;
#define VTRXCU_SLAVE_UNIT(h) (&(const vtrxcu3741_unit){(uint16_t)VT3741_MODULE_SLOT((h)->channel->context)})

/* The burns' connection losses (the application burn's own number) and ends. */
#define VTRXCU_BURN_LOST_NUMBER 30742
#define VTRXCU_BURN_LOST_TEXT VTRXCU_TAG " Burn: No ECU connection"
#define VTRXCU_BFW_BURN_LOST_TEXT VTRXCU_TAG " BFW Burn: no ECU connection"
#define VTRXCU_BURN_DONE_TEXT VTRXCU_TAG " Appl burn: application update finished"
#define VTRXCU_BFW_BURN_DONE_TEXT VTRXCU_TAG " BFW Burn: bootfirmware updated finished"

static inline void vtrxcu_board_system_name(char *out, size_t len, unsigned board_number, unsigned channel) {
  (void)channel;
  snprintf(out, len, "Rendix at %u. ECU Module", board_number + 1);
}

#ifdef __cplusplus
}
#endif
#endif
