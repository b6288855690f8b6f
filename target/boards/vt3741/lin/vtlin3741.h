/* The CAN module's LIN board (firmware variant 1): the LIN layer's board object on a CAN
 * module, its commands and replies on master/slave channels 4 and 5, its interrupts on two
 * further channels in the DPM area of the UARTs, the module's time base and byte order. */
#ifndef ZPR_VTLIN3741_H
#define ZPR_VTLIN3741_H

#include <stdint.h>

#include "vtlin.h"
#include "vtmcom.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VTLIN_TP1_CMD_INTERRUPT 309
#define VTLIN_TP1_INT_BASE 7296u

typedef struct vtlin_tp1_board_struct {
  vtlin_board_struct board; /* first: the layer's operations get this record */
  vtmcom_set can_set;       /* the slot's CAN master/slave channels */
  vtmcom_set int_set;       /* the two LIN interrupt channels */
  uint32_t address;
  int queue; /* interrupt queue 0 or 1; 2 none selected yet */
} vtlin_tp1_board_struct;

int vtlin_tp1_board_ptr_get(uint32_t address, vtlin_board_struct **board);
int vtlin_tp1_board_cmd_write(vtlin_board_struct *board, int32_t channel, int32_t command, int32_t length,
                              const void *data);
int vtlin_tp1_board_cmd_read(vtlin_board_struct *board, int32_t ignored, int32_t capacity, int32_t *command,
                             int32_t *length, void *buffer);
int vtlin_tp1_board_interrupt_read(vtlin_board_struct *board, uint16_t *command);
int vtlin_tp1_board_is_ready(vtlin_board_struct *board);
int vtlin_tp1_board_cmd_write_data_queue(vtlin_board_struct *board, int32_t channel, int32_t command, int32_t length,
                                         const void *data);
int vtlin_tp1_board_cmd_write_interrupt_queue(vtlin_board_struct *board, int32_t channel, int32_t command,
                                              int32_t length, const void *data);
void vtlin_tp1_board_interrupt_queue_init(vtlin_board_struct *board, int queue);
int vtlin_tp1_board_interrupt_queue_is_selected(vtlin_board_struct *board);
uint32_t vtlin_tp1_buffer_space(vtlin_board_struct *board, int32_t channel);
int vtlin_tp1_is_conflict_with_vtser(vtlin_board_struct *board, uint32_t uart);
void vtlin_tp1_board_time_set(vtlin_board_struct *board, double seconds);
int vtlin_board_time_set(vtlin_board_struct *board, double seconds);
int32_t vtlin_tp1_board_convert_size(int32_t bytes);
void vtlin_tp1_swap_bytes(uint8_t bytes[4]);
void vtlin_tp1_swap_bytes2(uint8_t bytes[4]);
double vtlin_board_decode_to_float64(const vtlin_board_struct *board, const void *bytes);
/* Words of a command: two bytes each, the first in the high half. */
void vtlin_tp1_pack(const uint8_t *bytes, int32_t count, uint32_t *words);
/* Forgets the slot's LIN board (tests). */
void vtlin_tp1_slot_forget(uint32_t address);

#ifdef __cplusplus
}
#endif
#endif
