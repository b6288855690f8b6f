/* The ECU interface module (type 80, variant 1, "ECU TP1"): sub-interrupt channels both
 * ways over its dual-port memory, data words, the ECU's connection and software version;
 * and the unit's forms of the attached-unit operations behind such a module. */
#ifndef ZPR_ECU3741_H
#define ZPR_ECU3741_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECU_TP1_MODULE_TYPE 80
#define ECU_TP1_MSG_MODULE 22
#define ECU_TP1_TRIGGER 0x7FFCu
#define ECU_TP1_STATUS 0x7FFEu

void ecu_tp1_sint_receiver_init(uint32_t address, uint32_t count, uint32_t flag_index, uint32_t ack_index);
void ecu_tp1_sint_bb_receiver_init(uint32_t address, uint32_t count, uint32_t flag_index, uint32_t ack_index);
void ecu_tp1_sint_sender_init(uint32_t address, uint32_t count, uint32_t flag_index, uint32_t ack_index);
void ecu_tp1_subint_init(uint32_t address, uint32_t count, uint32_t base_index);
int ecu_tp1_sint_interrupt(uint32_t address, uint32_t number);
void ecu_tp1_end_of_sint_set(uint32_t address, uint32_t number);
void ecu_tp1_end_of_int_set(uint32_t address);
void ecu_tp1_write(uint32_t address, uint32_t count, const double *values, const uint32_t *indices);
void ecu_tp1_read(uint32_t address, uint32_t count, double *values, const uint32_t *indices);
int ecu_tp1_check_connection(uint32_t address);
int ecu_tp1_version_check(uint32_t address);
/* Forgets the set-up flags and states of a slot (tests). */
void ecu_tp1_slot_forget(uint32_t address);

/* An attached unit as the unit's operations see it: only its slot is read. */
typedef struct vtrxcu3741_unit {
  uint16_t slot;
} vtrxcu3741_unit;
extern uint16_t VtRxcuSlotNoInfo;
void vtrxcu_board_init(uint32_t address);
void vtrxcu_slave_error(const vtrxcu3741_unit *unit, uint16_t code);
/* The text a code is reported with and its message number. */
const char *vtrxcu_slave_error_text(uint16_t code, int *number);

#ifdef __cplusplus
}
#endif
#endif
