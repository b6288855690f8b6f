/* The serial interface board VT6430S (bus board type 14): four 16550 UARTs behind one
 * indirect register window, word 13 selecting the register for all four and words 0-3
 * their data ports; word 14 the board's bus interrupt line. Channels are 1-4 here. Every
 * select-then-data sequence runs under the interrupt lock, as the select word is shared
 * by the four UARTs and by interrupt code. */
#ifndef ZPR_VT6430S_H
#define ZPR_VT6430S_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT6430S_VCM_ID 12310
#define VT6430S_ID 0xF0000000u
#define VT6430S_CLOCK 1843200.0
#define VT6430S_SELECT_WORD 13u
#define VT6430S_LINE_WORD 14u

extern volatile int32_t vt6430s_interrupt_line[16];

typedef struct vt6430s_word_state {
  uint32_t count[5];
  uint32_t word[5];
} vt6430s_word_state;
extern vt6430s_word_state *vt6430s_pp[16];

void vt6430s_init(uint32_t base);
void vt6430s_set_interrupt_line(uint32_t base, uint32_t line);

void vt6430s_uart_init2(uint32_t base, int channel, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                        uint32_t parity, uint32_t transceiver, int32_t fifo_trigger, uint32_t interrupt_enable,
                        double clock);
void vt6430s_uart_init(uint32_t base, int channel, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                       uint32_t parity, uint32_t transceiver, int32_t fifo_trigger, uint32_t interrupt_enable);
void vt6430s_read_uart_init2(uint32_t base, int channel, uint32_t *baud, uint32_t *data_bits, uint32_t *stop_bits,
                             uint32_t *parity, uint32_t *fifo_enabled, uint32_t *interrupt_enable, double clock);
void vt6430s_read_uart_init(uint32_t base, int channel, uint32_t *baud, uint32_t *data_bits, uint32_t *stop_bits,
                            uint32_t *parity, uint32_t *fifo_enabled, uint32_t *interrupt_enable);
void vt6430s_init_uart_int(uint32_t base, int channel, uint32_t interrupt_enable);
void vt6430s_fifo_enable(uint32_t base, int channel, uint32_t fifo_control);
void vt6430s_fifo_disable(uint32_t base, int channel);
int vt6430s_fifo_state(uint32_t base, int channel);

int vt6430s_tx_byte_poll(uint32_t base, int channel, uint8_t byte);
void vt6430s_tx_byte_int(uint32_t base, int channel, uint8_t byte);
int vt6430s_rx_byte_poll(uint32_t base, int channel, int32_t *byte);
int vt6430s_rx_byte_poll_u8(uint32_t base, int channel, uint8_t *byte);
int32_t vt6430s_rx_byte_int(uint32_t base, int channel);
uint8_t vt6430s_rx_byte_int_u8(uint32_t base, int channel);
int vt6430s_tx_byte_rs485(uint32_t base, int channel, uint8_t byte);

void vt6430s_word_transfer_enable(uint32_t base, int channel);
void vt6430s_word_transfer_disable(uint32_t base, int channel);
int vt6430s_tx_word_poll(uint32_t base, int channel, const uint32_t *word);
int vt6430s_tx_word_int(uint32_t base, int channel, const uint32_t *word);
int vt6430s_rx_word_poll(uint32_t base, int channel, uint32_t *word);
int vt6430s_rx_word_int(uint32_t base, int channel, uint32_t *word);

int vt6430s_transmitter_empty(uint32_t base, int channel);
int vt6430s_data_ready(uint32_t base, int channel);
uint32_t vt6430s_read_ier(uint32_t base, int channel);
uint32_t vt6430s_read_iir(uint32_t base, int channel);
uint32_t vt6430s_read_mcr(uint32_t base, int channel);
uint32_t vt6430s_read_lsr(uint32_t base, int channel);
uint32_t vt6430s_read_msr(uint32_t base, int channel);
void vt6430s_write_mcr(uint32_t base, int channel, uint32_t value);

/* One register of UART `uart` (0-3): select, then data, under the interrupt lock. */
uint8_t vt6430s_reg_read(uint32_t base, unsigned uart, unsigned reg);
void vt6430s_reg_write(uint32_t base, unsigned uart, unsigned reg, uint32_t value);

#ifdef __cplusplus
}
#endif
#endif
