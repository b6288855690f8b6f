/* The VT3741's FPGA piggy-back module (type 112, variant 1): its cells, named once for the
 * model and the driver, the application descriptor that our bitstreams begin with, and
 * the model's inspection interface. Every cell is 16 bits wide; a 32-bit register is its
 * low half at the offset and its high half 8 bytes further on. Offsets count from the
 * module address. */
#ifndef ZPR_SIM_FPGA3741_H
#define ZPR_SIM_FPGA3741_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FPGA3741_TYPE 112
#define FPGA3741_VARIANT 1
#define FPGA3741_HIGH 8u /* the high half of a 32-bit register */
#define FPGA3741_STRIDE 16u

/* Identity and interrupts. */
#define FPGA3741_NAME 0x000u /* 64 registers of 4 characters, first in the low byte */
#define FPGA3741_NAME_REGS 64u
#define FPGA3741_APPL_ID_HIGH 0x700u
#define FPGA3741_APPL_ID_LOW 0x710u
#define FPGA3741_FW_ID 0x800u /* bits 16-29 family, 8-15 revision, 0-7 sub-revision */
#define FPGA3741_INT_ENABLE 0xC00u
#define FPGA3741_INT_MASK 0xC10u /* source i at bit 2i+1 */
#define FPGA3741_SINT_FLAGS 0xC20u
#define FPGA3741_SINT_WORD_INDEX (FPGA3741_SINT_FLAGS / 4u)

/* Application window. */
#define FPGA3741_WRITE_REG(n) (0x1000u + FPGA3741_STRIDE * ((uint32_t)(n)-1u))
#define FPGA3741_READ_REG(n) (0x2000u + FPGA3741_STRIDE * ((uint32_t)(n)-1u))
#define FPGA3741_WRITE_STROBE_LO 0x3000u
#define FPGA3741_WRITE_STROBE_HI 0x3010u
#define FPGA3741_READ_LATCH_LO 0x3020u
#define FPGA3741_READ_LATCH_HI 0x3030u
#define FPGA3741_WBUF_COMMIT(b) (0x4000u + FPGA3741_STRIDE * ((uint32_t)(b)-1u))
#define FPGA3741_RBUF_REQUEST(b) (0xC000u + FPGA3741_STRIDE * ((uint32_t)(b)-1u))
#define FPGA3741_WBUF_DATA(b) (0x40000u + FPGA3741_STRIDE * ((uint32_t)(b)-1u))
#define FPGA3741_RBUF_DATA(b) (0xC0000u + FPGA3741_STRIDE * ((uint32_t)(b)-1u))
#define FPGA3741_RBUF_STATUS_MASK 0x6u
#define FPGA3741_REGS 256u   /* registers of each kind the window decodes */
#define FPGA3741_BUFFERS 16u /* buffers of each kind */

/* Module flash and configuration. */
#define FPGA3741_FLASH_PORT 0x1FFE40u /* commands and data; reads give status, id or array */
#define FPGA3741_FLASH_ADDR_LO 0x1FFE50u
#define FPGA3741_FLASH_ADDR_HI 0x1FFE58u
#define FPGA3741_FLASH_RESET 0x1FFE60u
#define FPGA3741_BOARD_REV 0x1FFC88u
#define FPGA3741_TEST_IF 0x1FFCF8u
#define FPGA3741_VOLTAGE 0x1FFD80u
#define FPGA3741_CTRL_VALUE 0x1FFE80u
#define FPGA3741_CTRL_COMMAND 0x1FFE88u
#define FPGA3741_CTRL_START 0x1FFE90u
#define FPGA3741_CTRL_STATUS 0x1FFE98u
#define FPGA3741_CTRL_KEY 0x1FFEA0u
#define FPGA3741_PB_FAMILY 0x1FFEA8u
#define FPGA3741_PB_REVISION 0x1FFEB0u
#define FPGA3741_RESET 0x1FFEC0u
#define FPGA3741_STATUS 0x1FFEC8u
#define FPGA3741_CONFIG_PORT 0x1FFED0u

#define FPGA3741_RESET_ASSERT 0x20u
#define FPGA3741_RESET_RELEASE 0x80u
enum {
  FPGA3741_ST_CRC_ERROR = 0x01,
  FPGA3741_ST_NO_APPL = 0x02,
  FPGA3741_ST_DONE = 0x04,
  FPGA3741_ST_CONFIG_MODE = 0x10,
  FPGA3741_ST_READY = 0x20,
};

/* Configuration controller: the unlock word goes to the key cell before each command. */
#define FPGA3741_CTRL_UNLOCK 0xC35Au
#define FPGA3741_CTRL_SET_AUTOBOOT 0x94u
#define FPGA3741_AUTOBOOT_ON 0x00u
#define FPGA3741_AUTOBOOT_OFF 0x80u
#define FPGA3741_CTRL_BUSY 0xA000u /* bits 13 and 15 */
#define FPGA3741_CTRL_DONE_MASK 0x7000u
#define FPGA3741_CTRL_DONE 0x1000u

/* Voltage status bits. Ours: an over-voltage or over-current trip switches the supply off
 * and shows both 0x10 and 0x20 (error bit 1); a rail out of range (0x04, 0x08) while the
 * supply is on (0x20 clear) is error bit 2. */
#define FPGA3741_VOLT_OVERCURRENT 0x10u
#define FPGA3741_VOLT_MISSING 0x20u
#define FPGA3741_VOLT_RAIL 0x0Cu

/* Module flash: Intel-compatible commands, 128 KB blocks, status bit 7 ready; reading the
 * identifier at block + 2 gives the block's lock state in bit 1. */
#define FPGA3741_FLASH_BLOCK 0x20000u
#define FPGA3741_FLASH_BLOCKS 16u
#define FPGA3741_FLASH_SIZE (FPGA3741_FLASH_BLOCK * FPGA3741_FLASH_BLOCKS)
#define FPGA3741_FLASH_PIECE 0x400u
enum {
  FPGA3741_FL_READ_ARRAY = 0xFF,
  FPGA3741_FL_READ_STATUS = 0x70,
  FPGA3741_FL_READ_ID = 0x90,
  FPGA3741_FL_CLEAR_STATUS = 0x50,
  FPGA3741_FL_LOCK_SETUP = 0x60,
  FPGA3741_FL_LOCK_SET = 0x01,
  FPGA3741_FL_ERASE = 0x20,
  FPGA3741_FL_WRITE_BUFFER = 0xE8,
  FPGA3741_FL_CONFIRM = 0xD0,
};
#define FPGA3741_FL_READY 0x80u
#define FPGA3741_FL_ERROR 0x30u /* erase or program refused (locked block) */
#define FPGA3741_FL_ID_LOCKED 0x2u

/* Our bitstreams: a header word the controller syncs on, then the plain stream, which
 * begins with this descriptor (big-endian words) and goes on with filler up to `length`
 * bytes. The model runs the application a complete stream describes; without a descriptor
 * nothing runs. */
#define FPGA3741_SYNC_WORD 0x5A3C0FF0u
#define FPGA3741_DESC_MAGIC 0x5A465031u /* "ZFP1" */
#define FPGA3741_DESC_SIZE 32u
#define FPGA3741_NAME_MAX 255u
struct fpga3741_descriptor {
  uint32_t magic, length, id_high, id_low, fw_id;
  uint16_t read_regs, write_regs, read_buffers, write_buffers;
  uint16_t name_length, reserved; /* the name's bytes follow the 32-byte descriptor */
};

/* ---- the model (simulator side) -------------------------------------------------------- */

/* What the description gives a module; an application is running when id or name is set.
 * Faults: never_ready (no configuration done after power-up or reset), load_fails (no done
 * after a load through the configuration port), ctrl_stuck (controller busy for ever). */
struct sim_fpga3741_desc {
  uint32_t pb_family, pb_revision; /* revision bits 8-15, sub-revision 0-7 */
  uint32_t board_rev, voltage, test_if, crc_error;
  uint32_t never_ready, load_fails, ctrl_stuck;
  uint32_t id_high, id_low, fw_id; /* the application present at power-up without flash boot */
  char name[FPGA3741_NAME_MAX + 1];
  char flash_file[256]; /* the flash and controller settings persist here ("" = memory only) */
};

void sim_fpga3741_start(void);
/* The boot firmware's entries of the FPGA modules, after its own registry (sim_fw3741_fpga.c). */
struct zpr_vt3741_cfg;
void sim_fw3741_fpga_records(uint8_t *phys, struct zpr_vt3741_cfg *c);
/* Puts a fresh module with this description into the slot (after a power-up: autoboot from
 * flash when on and the flash holds a stream). 0, or -1 (bad slot, no memory, flash file). */
int sim_fpga3741_set(unsigned slot, const struct sim_fpga3741_desc *d);
/* Power cycle: the flash and the controller settings stay, everything else restarts. */
int sim_fpga3741_power_cycle(unsigned slot);
void sim_fpga3741_remove(unsigned slot);

struct sim_fpga3741_state {
  uint32_t status, autoboot, int_enable, int_mask, loads, resets, strobes;
  uint32_t id_high, id_low, fw_id; /* the running application's */
  char name[FPGA3741_NAME_MAX + 1];
};
int sim_fpga3741_get_state(unsigned slot, struct sim_fpga3741_state *out);
/* The flash as stored (bit-reversed words); copies up to cap bytes from offset. */
unsigned sim_fpga3741_flash(unsigned slot, uint32_t offset, uint8_t *out, unsigned cap);
/* How many blocks an erase has reached since the module was set. */
unsigned sim_fpga3741_erases(unsigned slot);
void sim_fpga3741_set_read_reg(unsigned slot, unsigned n, uint32_t value);
uint32_t sim_fpga3741_write_reg(unsigned slot, unsigned n);
void sim_fpga3741_set_flags(unsigned slot, uint16_t flags);
/* A read buffer's next elements and its status bits (count at most 65535). */
void sim_fpga3741_fill_read_buffer(unsigned slot, unsigned b, const uint32_t *words, unsigned count, uint32_t status);
/* The elements the last commit of a write buffer took over. */
unsigned sim_fpga3741_write_buffer(unsigned slot, unsigned b, uint32_t *out, unsigned cap);

#ifdef __cplusplus
}
#endif
#endif
