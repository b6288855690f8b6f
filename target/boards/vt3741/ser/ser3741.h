/* The CAN module's two UARTs (firmware variant 0) and the unit's back end of the generic
 * serial interface over them. Bytes travel through a transmit and a receive ring per UART
 * in the module's DPM (zpr_sim_can3741.h names the words), commands through the module's
 * master/slave channels, status through a service on channel 6 and two status cells per
 * UART that carry a sequence byte. Names and numbers are the module firmware's. */
#ifndef ZPR_SER3741_H
#define ZPR_SER3741_H

#include <stdint.h>

#include "vtser.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SER_TP1_UART_CLOCK 3686400u
#define SER_TP1_RING 64u

/* Toggle bits of a FIFO pair's event cell. */
enum {
  SER_TP1_EV_SLAVE_MEMORY = 0x01,
  SER_TP1_EV_ACK = 0x02,
  SER_TP1_EV_RX_FULL = 0x04,
  SER_TP1_EV_RX_OVERRUN = 0x08,
  SER_TP1_EV_SLAVE_OVERFLOW = 0x10
};
/* Firmware commands. */
enum {
  SER_TP1_CMD_START = 96,
  SER_TP1_CMD_CONFIG = 97,
  SER_TP1_CMD_TRANSMIT = 98,
  SER_TP1_CMD_SUBINT_ON = 99,
  SER_TP1_CMD_DISABLE = 100,
  SER_TP1_CMD_ENABLE = 101,
  SER_TP1_FN_STATUS = 102,
  SER_TP1_CMD_FIFO_RESET = 103,
  SER_TP1_CMD_SUBINT_OFF = 104
};

typedef void (*ser_tp1_write_fcn)(uint32_t context, uint32_t index, uint32_t value);
typedef uint32_t (*ser_tp1_read_fcn)(uint32_t context, uint32_t index);

/* One FIFO pair: the unit's indices and acknowledge copy, the DPM indices of its cells. */
typedef struct ser_tp1_fifo_struct {
  uint32_t tx_write, rx_read, ack_copy;
  uint32_t cell[9];
  uint32_t divider, tx_base, rx_base, tx_size, rx_size;
  uint32_t context;
  ser_tp1_write_fcn write;
  ser_tp1_read_fcn read;
  uint32_t pairs;
} ser_tp1_fifo_struct;

typedef struct ser_tp1_service_struct {
  uint32_t int_id, line_status, modem_status, slot, queue, function;
  int32_t entry_index;
} ser_tp1_service_struct;

/* What the unit keeps of a UART beyond the generic handle. */
typedef struct ser_tp1_channel_ext {
  uint32_t slot, queue;
  vtser_handler_fn parked;
  ser_tp1_service_struct *service;
} ser_tp1_channel_ext;

extern ser_tp1_fifo_struct *ser_tp1_fifo_list[16];
extern vtser_channel_struct *ser_tp1_channel_ptr[16][2];
extern uint8_t ser_tp1_channel_status[16][2]; /* 0 enabled, 1 disabled */
extern uint32_t ser_tp1_subint_lsr_reg[16][2], ser_tp1_subint_msr_reg[16][2];
extern uint8_t ser_tp1_subint_lsr_status[16][2], ser_tp1_subint_msr_status[16][2];
extern ser_tp1_channel_ext ser_tp1_ext[16][2];

/* ---- FIFO primitives (list of a slot, FIFO number = UART) ---- */
int ser_tp1_fifo_init(ser_tp1_fifo_struct **list, uint32_t base, uint32_t pairs, uint32_t entries, uint32_t stride,
                      uint32_t divider, uint32_t context, ser_tp1_write_fcn write, ser_tp1_read_fcn read);
void ser_tp1_fifo_clear(ser_tp1_fifo_struct *list, int fifo);
uint32_t ser_tp1_fifo_transmit_space_get(ser_tp1_fifo_struct *list, int fifo);
uint32_t ser_tp1_fifo_transmit_count_get(ser_tp1_fifo_struct *list, int fifo);
uint32_t ser_tp1_fifo_receive_count_get(ser_tp1_fifo_struct *list, int fifo);
void ser_tp1_fifo_write(ser_tp1_fifo_struct *list, int fifo, uint32_t count, const uint8_t *data);
void ser_tp1_fifo_read(ser_tp1_fifo_struct *list, int fifo, uint32_t count, uint8_t *data);
uint32_t ser_tp1_fifo_read_term(ser_tp1_fifo_struct *list, int fifo, uint32_t count, uint8_t *data, uint8_t term);
int ser_tp1_fifo_semaphore_set(ser_tp1_fifo_struct *list, int fifo);
int ser_tp1_fifo_semaphore_clear(ser_tp1_fifo_struct *list, int fifo);
uint32_t ser_tp1_fifo_error_read(ser_tp1_fifo_struct *list, int fifo);
void ser_tp1_fifo_error_clear(ser_tp1_fifo_struct *list, int fifo, uint32_t mask);
int ser_tp1_fifo_acknowledge_check(ser_tp1_fifo_struct *list, int fifo);

/* ---- start and configuration ---- */
void ser_tp1_communication_init(uint32_t address);
int ser_tp1_communication_init_internal(uint32_t address);
vtser_channel_struct *ser_tp1_init(uint32_t address, uint32_t uart, uint32_t queue);
int ser_tp1_init_internal(uint32_t address, uint32_t uart, uint32_t fifo_size);
int ser_tp1_config(vtser_channel_struct *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                   uint32_t parity, uint32_t uart_trigger, int32_t user_trigger);
int ser_tp1_config_internal(vtser_channel_struct *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits,
                            uint32_t stop_bits, uint32_t parity, uint32_t uart_trigger, int32_t user_trigger);
/* The divisor of a rate on the UART clock (nearest), and the rate it gives. */
uint32_t ser_tp1_divisor(uint32_t clock, uint32_t baud);

/* ---- data ---- */
int ser_tp1_transmit(vtser_channel_struct *h, uint32_t count, const uint8_t *data, uint32_t *written);
int ser_tp1_transmit_internal(vtser_channel_struct *h, uint32_t count, const uint8_t *data, uint32_t *written);
int ser_tp1_transmit_fast(vtser_channel_struct *h, uint32_t count, const uint8_t *data);
int ser_tp1_receive(vtser_channel_struct *h, int32_t max, uint8_t *buffer, uint32_t *received);
int ser_tp1_receive_term(vtser_channel_struct *h, int32_t max, uint8_t *buffer, uint32_t *received, uint8_t term);
int ser_tp1_receive_fast(vtser_channel_struct *h, uint32_t count, uint8_t *buffer);
uint32_t ser_tp1_transmit_fifo_level(vtser_channel_struct *h);
uint32_t ser_tp1_receive_fifo_level(vtser_channel_struct *h);

/* ---- control and status ---- */
int ser_tp1_disable(vtser_channel_struct *h);
int ser_tp1_enable(vtser_channel_struct *h);
int ser_tp1_fifo_reset(vtser_channel_struct *h);
/* 7 when the module does not answer within 1 s of board time. */
int ser_tp1_status_read(vtser_channel_struct *h, uint32_t flags);
int ser_tp1_status_read_fast(vtser_channel_struct *h, uint32_t flags);
ser_tp1_service_struct *ser_tp1_service_register(vtser_channel_struct *h, uint32_t function);
int ser_tp1_service_register_internal(vtser_channel_struct *h, uint32_t function);
int ser_tp1_service_request(ser_tp1_service_struct *s);
int ser_tp1_service_read(ser_tp1_service_struct *s);
int ser_tp1_error_read(vtser_channel_struct *h);
int ser_tp1_subint_enable(vtser_channel_struct *h, uint32_t mask);
int ser_tp1_subint_disable(vtser_channel_struct *h, uint32_t mask);
typedef void (*ser_tp1_subint_handler_fn)(uint32_t address, int number);
ser_tp1_subint_handler_fn ser_tp1_subint_handler_install(uint32_t address, ser_tp1_subint_handler_fn handler);
int ser_tp1_subint_valid(uint32_t address, int number);
void ser_tp1_error_handler(int slot, int code, const char *function);
/* Forgets what the serial layer holds of a slot (tests). */
void ser_tp1_slot_forget(uint32_t address);

/* ---- the generic interface's back end (the unit's own operations) ---- */
extern const int ser_tp1_channel_remapping[32], ser_tp1_subint_remapping[32], ser_tp1_subint2mask[32];
vtser_channel_struct *vtser_tp1_serial_init(uint32_t address, uint32_t uart);
void vtser_tp1_dummy_fcn(vtser_channel_struct *h, int kind);
void can_tp1_int_handler_vtser(void);

#ifdef __cplusplus
}
#endif
#endif
