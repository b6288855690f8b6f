/* The ECU interface board VT6421: two channels, each a window onto an attached slave's
 * memory through the board's write FIFO. Initialisation, link state, arrays of 8-, 16- and
 * 32-bit values and floats in the slave's word (p) or byte (s) addressing with either
 * order of 16-bit halves (le, be), register access and the channels' sub-interrupt
 * receivers. Registers and cells are named in zpr_vt6421_abi.h, shared with the model. */
#ifndef ZPR_VT6421_H
#define ZPR_VT6421_H

#include <stdint.h>

#include "vtsint.h"
#include "vtsint_wb.h"
#include "zpr_vt6421_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VT6421_TYPE_INDEX 30
#define VT6421_VCM_ID 12308
#define VT6421_VCM_IO_BOARDS 12288

/* vt6421_ecu_version_check */
#define VT6421_ECU_READY 0
#define VT6421_ECU_NOT_AVAILABLE 1
#define VT6421_ECU_TOO_OLD 3
#define VT6421_ECU_WRONG_BUILD 4

void vt6421_init(uint32_t base);
int vt6421_connection_check(uint32_t base, uint32_t channel); /* 1: no connection */
int vt6421_fifo_check(uint32_t base, uint32_t channel);       /* 0 below half, 1 half full, 2 full */
void vt6421_fifo_reset(uint32_t base, uint32_t channel);
void vt6421_fifo_start(uint32_t base, uint32_t channel);

void vt6421_p_int_write8(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                         const uint32_t *selectors, const uint8_t *values);
void vt6421_s_int_write8(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, const uint8_t *values);
void vt6421_le_p_int_write16(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                             const uint16_t *values);
void vt6421_be_p_int_write16(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                             const uint16_t *values);
void vt6421_le_s_int_write16(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                             const uint16_t *values);
void vt6421_be_s_int_write16(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                             const uint16_t *values);
void vt6421_le_p_int_write32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                             const uint32_t *values);
void vt6421_be_p_int_write32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                             const uint32_t *values);
void vt6421_le_s_int_write32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                             const uint32_t *values);
void vt6421_be_s_int_write32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                             const uint32_t *values);
void vt6421_le_p_fl_write32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, const float *values);
void vt6421_be_p_fl_write32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, const float *values);
void vt6421_le_s_fl_write32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, const float *values);
void vt6421_be_s_fl_write32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, const float *values);

void vt6421_p_int_read8(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                        const uint32_t *selectors, uint8_t *out);
void vt6421_s_int_read8(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, uint8_t *out);
void vt6421_le_p_int_read16(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, uint16_t *out);
void vt6421_be_p_int_read16(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, uint16_t *out);
void vt6421_le_s_int_read16(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, uint16_t *out);
void vt6421_be_s_int_read16(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, uint16_t *out);
void vt6421_le_p_int_read32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, uint32_t *out);
void vt6421_be_p_int_read32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, uint32_t *out);
void vt6421_le_s_int_read32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, uint32_t *out);
void vt6421_be_s_int_read32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, uint32_t *out);
void vt6421_le_p_fl_read32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, float *out);
void vt6421_be_p_fl_read32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, float *out);
void vt6421_le_s_fl_read32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, float *out);
void vt6421_be_s_fl_read32(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses, float *out);

/* Registers 1 and 2 end the application; numbers above 15 are refused (read gives 0). */
void vt6421_write_register(uint32_t base, uint32_t reg, uint32_t value);
uint32_t vt6421_read_register(uint32_t base, uint32_t reg, uint32_t mask);

vtsint_receiver_struct *vt6421_subint_bb_init(uint32_t base, uint32_t channel, uint32_t count, uint32_t flag_address,
                                              uint32_t ack_address, uint32_t trigger_address, uint32_t width);
vtsint_wb_receiver_struct *vt6421_subint_init(uint32_t base, uint32_t channel, uint32_t count, uint32_t status_address);
extern vtsint_receiver_struct *vt6421_subint_bb_receiver[2][16];
extern vtsint_wb_receiver_struct *vt6421_subint_receiver[2][16];

/* Receiver access: user data is the base address; the area address carries the channel's
 * offset (channel - 1) << 14. A store that finds the FIFO full for 1 ms of board time is
 * given up and counted. */
void vt6421_sint_write_ch1(void *user, uint32_t area, uint32_t index, uint32_t value);
void vt6421_sint_write_ch2(void *user, uint32_t area, uint32_t index, uint32_t value);
uint32_t vt6421_sint_read(void *user, uint32_t area, uint32_t index);
void vt6421_sint_block_read(void *user, uint32_t address, uint32_t count, uint16_t *out, uint32_t trigger_value);
extern volatile uint32_t vt6421_sint_write_drops;

void vt6421_end_of_sint_set(uint32_t base, uint32_t channel, uint32_t subint);
void vt6421_end_of_int_set(uint32_t base, uint32_t channel);
int vt6421_ecu_version_check(uint32_t base, uint32_t channel);
void vt6421_delay(double seconds);

/* The per-channel report states (tests). */
extern uint32_t vt6421_connection_state[16][2];
extern uint32_t vt6421_version_state[16][2];

#ifdef __cplusplus
}
#endif
#endif
