/* Generic serial channels: one interface over every UART the board reaches. A channel is
 * opened by board base address (0: the on-board UART) and channel number; bytes go
 * through a transmit and a receive FIFO that the UART interrupt empties and fills, and
 * the interrupt calls an optional user handler per enabled cause. This board's build
 * drives the on-board UART; the bus boards' UARTs come with their drivers. */
#ifndef ZPR_VTSER_H
#define ZPR_VTSER_H

#include <stdint.h>

#include "vtfifo.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VTSER_VCM_ID 4393
#define VTSER_MODULE 29
#define VTSER_CHANNELS 68
#define VTSER_ONBOARD 64 /* the on-board UART's slot */
#define VTSER_BOARD_ONBOARD (-1)

/* Results. */
enum { VTSER_OK = 0, VTSER_NO_MEMORY = 1, VTSER_INVALID = 4, VTSER_NOTHING = 5, VTSER_BUSY = 6, VTSER_OVERFLOW = 202 };
/* Codes that end the application (reported with their texts, module 29). */
enum {
  VTSER_E_MEMORY = 1,
  VTSER_E_BOARD = 100,
  VTSER_E_CHANNEL = 508,
  VTSER_E_HANDLE = 601,
  VTSER_E_BAUD = 602,
  VTSER_E_DATABITS = 603,
  VTSER_E_STOPBITS = 604,
  VTSER_E_PARITY = 605,
  VTSER_E_TRIGGER = 606,
  VTSER_E_USER_TRIGGER = 607,
  VTSER_E_FIFO_MODE = 608,
  VTSER_E_TRANSCEIVER = 609,
  VTSER_E_AUTOFLOW = 611,
  VTSER_E_BUFFER = 612
};

/* Sub-interrupt kinds and their mask bits; kind -1 ends a pass that made calls. */
enum {
  VTSER_KIND_RECEIVE = 0,
  VTSER_KIND_TRANSMIT = 1,
  VTSER_KIND_LINE = 2,
  VTSER_KIND_MODEM = 3,
  VTSER_KIND_END = -1
};
enum { VTSER_MASK_RECEIVE = 1, VTSER_MASK_TRANSMIT = 2, VTSER_MASK_LINE = 4, VTSER_MASK_MODEM = 8 };
/* Kinds of vtser_status_read. */
enum { VTSER_STATUS_LINE = 1, VTSER_STATUS_MODEM = 2, VTSER_STATUS_IIR = 4 };

typedef struct vtser_channel_struct vtser_channel_struct;
typedef void (*vtser_handler_fn)(vtser_channel_struct *handle, int kind);

struct vtser_channel_struct {
  volatile uint32_t int_id_status; /* filled by vtser_status_read */
  volatile uint32_t line_status;
  volatile uint32_t modem_status;
  uint32_t base_address;
  uint32_t channel;
  int32_t board_type;
  int32_t descr_column;
  uint32_t fifo_size;
  uint32_t uart_clock;
  uint32_t actual_baud;
  uint32_t data_bits;
  uint32_t stop_bits;
  uint32_t parity;
  uint32_t mode;         /* bit 0 autoflow, bits 1-3 transceiver */
  uint32_t fifo_mode;    /* overflow block of the receive FIFO */
  uint32_t uart_trigger; /* 0-3: 1, 4, 8, 14 bytes */
  uint32_t user_trigger; /* receive sub-interrupt threshold; 0 never */
  vtser_handler_fn user_handler;
  vtfifo_struct *tx_fifo;
  vtfifo_struct *rx_fifo;
  volatile uint8_t latched_iir;
  volatile uint8_t latched_lsr;
  volatile uint8_t latched_msr;
  volatile uint32_t interrupt_enable; /* shadow of the UART's register */
  volatile uint8_t subint_enable;
  volatile int8_t pending_subint;
};

extern vtser_channel_struct *volatile vtser_lookup_table[VTSER_CHANNELS];
extern volatile uint8_t vtser_is_used[VTSER_CHANNELS];
extern const int32_t vtser_board_descr[8][9];

void vtser_vcm_register(void);
vtser_channel_struct *vtser_init(uint32_t base, uint32_t channel, uint32_t fifo_size);
vtser_channel_struct *vtser_handle_get(uint32_t base, uint32_t channel);
int vtser_config(vtser_channel_struct *handle, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits,
                 uint32_t stop_bits, uint32_t parity, uint32_t uart_trigger, int32_t user_trigger, uint32_t mode);
int vtser_enable(vtser_channel_struct *handle);
int vtser_disable(vtser_channel_struct *handle);
int vtser_transmit(vtser_channel_struct *handle, uint32_t count, const void *bytes, uint32_t *written);
int vtser_receive(vtser_channel_struct *handle, uint32_t count, void *buffer, uint32_t *received);
int vtser_receive_term(vtser_channel_struct *handle, uint32_t count, void *buffer, uint32_t *received,
                       uint8_t terminator);
int vtser_status_read(vtser_channel_struct *handle, uint32_t kinds);
int vtser_error_read(vtser_channel_struct *handle);
uint32_t vtser_transmit_fifo_level(vtser_channel_struct *handle);
uint32_t vtser_receive_fifo_level(vtser_channel_struct *handle);
int vtser_fifo_reset(vtser_channel_struct *handle);
int vtser_fifo_realloc(vtser_channel_struct *handle, uint32_t size);
int vtser_set(vtser_channel_struct *handle, int option, const uint32_t *value);
vtser_handler_fn vtser_subint_handler_inst(vtser_channel_struct *handle, vtser_handler_fn handler);
int vtser_subint_enable(vtser_channel_struct *handle, uint8_t mask);
int vtser_subint_disable(vtser_channel_struct *handle, uint8_t mask);
int vtser_free(vtser_channel_struct *handle);
uint32_t vtser_word2bytes(uint32_t value);
uint32_t vtser_bytes2word(uint32_t value);
void vtser_message_wrapper(uint32_t value, int channel, int code, const char *function) __attribute__((noreturn));
int vtser_io_status_read(vtser_channel_struct *handle, int kind, uint32_t *value);
int vtser_io_ier_set(vtser_channel_struct *handle, uint32_t value);

#ifdef __cplusplus
}
#endif
#endif
