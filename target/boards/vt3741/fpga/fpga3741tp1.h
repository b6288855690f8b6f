/* The unit's FPGA piggy-back module (type 112, variant 1): bring-up, identities, error
 * watch, autoboot and reset, sub-interrupts and interrupt sources; programming the module
 * flash and the FPGA from plain or packed bitstreams; the application's registers, register
 * groups and buffers. Every operation takes the module address. Failures report a message
 * of module 5 and end the application with status 1 (through vt3741_exit). */
#ifndef ZPR_FPGA3741TP1_H
#define ZPR_FPGA3741TP1_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FPGA_TP1_MSG_MODULE 5
#define FPGA_TP1_VCM_ID 0x3113
#define FPGA_TP1_VCM_PARENT 0x3000
#define FPGA_TP1_VCM_BOARD 0x1021
#define FPGA_TP1_VCM_MODULE 0x311b
#define FPGA_TP1_VCM_VERSION 0x311c
#define FPGA_TP1_VCM_MEMORY 0x311d
#define FPGA_TP1_RECORD_SIZE 276u /* 256-byte name and 20-byte id text */
#define FPGA_TP1_ERROR_WATCH_PERIOD 1000u

extern uint16_t FpgaTp1InitDone[16];
extern uint32_t fpga_tp1_periodic_error_detect_init;

/* ---- module base ------------------------------------------------------------------------ */

/* expected_id: {low, high}. */
void fpga_tp1_init(uint32_t address, const uint32_t expected_id[2]);
void fpga_tp1_init_receiver(uint32_t address, uint32_t flag_word_index);
void fpga_tp1_rst(uint32_t address);
void fpga_tp1_enable_autoboot(uint32_t address);
void fpga_tp1_disable_autoboot(uint32_t address);
uint32_t fpga_tp1_detect_onboard_errors(uint32_t address);
void fpga_tp1_evaluate_onboard_errors(void);
void fpga_tp1_get_board_rev(uint32_t address, uint32_t *revision, uint32_t *second);
void fpga_tp1_get_fw_id(uint32_t address, uint32_t *family, uint32_t *revision, uint32_t *sub_revision);
void fpga_tp1_get_pb_id(uint32_t address, uint32_t *family, uint32_t *revision, uint32_t *sub_revision);
/* id: {low (0x710), high (0x700)}. */
void fpga_tp1_get_appl_id(uint32_t address, uint32_t id[2]);
void fpga_tp1_get_appl_id_string(uint32_t address, char text[256]);
void fpga_tp1_enable_int(uint32_t address, uint32_t sources);
void fpga_tp1_disable_int(uint32_t address, uint32_t sources);
void fpga_tp1_ack_int(uint32_t address);
void fpga_tp1_read_int(uint32_t address);
int fpga_tp1_pending_int(uint32_t address);
/* The error watch's call counter (0 to 999). */
uint32_t fpga_tp1_error_watch_calls(void);

/* ---- programming -------------------------------------------------------------------------- */

enum {
  FPGA_TP1_FLASH = 0x1,
  FPGA_TP1_SRAM = 0x2,
  FPGA_TP1_COMPRESS = 0x4,
  FPGA_TP1_VERBOSE = 0x8,
  FPGA_TP1_NO_CHECKS = 0x10,
};

typedef struct fpga_tp1_program_struct {
  uint32_t format_version;    /* 2 */
  uint32_t format_subversion; /* 0 or 1, treated alike */
  uint32_t unused2;
  uint32_t bitstream;      /* address of the stream handed over */
  uint32_t bitstream_size; /* packed size when packed */
  uint32_t image_size;     /* size of the plain stream */
  uint32_t hw_ids;         /* address of the accepted identification words */
  uint32_t unused7;
  uint32_t hw_id_count;
  uint32_t header_word;
  uint32_t flags;
} fpga_tp1_program_struct;

void fpga_tp1_program(uint32_t address, const fpga_tp1_program_struct *p);
uint16_t fpga_tp1_program_swapbits(uint16_t word);
void fpga_tp1_flsh_chk_busy(uint32_t address);
void fpga_tp1_flsh_rst(uint32_t address);
void fpga_tp1_flsh_unlock_blk(uint32_t address, uint32_t block);
void fpga_tp1_flsh_erase_blk(uint32_t address, uint32_t block);
void fpga_tp1_flsh_unlock(uint32_t address, uint32_t size);
void fpga_tp1_flsh_erase(uint32_t address, uint32_t size, uint32_t flags);

/* ---- registers, groups and buffers ---------------------------------------------------------- */

/* Format bit 0: 0 signed, 1 unsigned. */
void fpga_tp1_read_reg(uint32_t address, uint32_t reg, double *value, const double *scale, uint32_t format);
void fpga_tp1_write_reg(uint32_t address, uint32_t reg, const double *value, const double *scale, uint32_t format);
void fpga_tp1_read_reg_grp(uint32_t address, uint32_t group, uint32_t count, const uint32_t *regs, double *values,
                           const double *scales, const uint32_t *formats);
void fpga_tp1_write_reg_grp(uint32_t address, uint32_t group, uint32_t count, const uint32_t *regs,
                            const double *values, const double *scales, const uint32_t *formats);
/* Moves at most capacity elements into values; count is the number moved. */
void fpga_tp1_read_buf(uint32_t address, uint32_t buffer, uint32_t *count, double *values, uint32_t capacity,
                       const double *scale, uint32_t format, uint32_t *status);
void fpga_tp1_write_buf(uint32_t address, uint32_t buffer, uint32_t count, const double *values, const double *scale,
                        uint32_t format);
uint32_t fpga_tp1_conv_float_to_uint32(double value);
/* value x scale as the word a write puts into a register. */
uint32_t fpga_tp1_to_word(double value, double scale, uint32_t format);
double fpga_tp1_from_word(uint32_t word, double scale, uint32_t format);

#ifdef __cplusplus
}
#endif
#endif
