/* Master-slave communication over a dual-port memory shared with an attached unit's
 * processor, seen from the master: start-up synchronisation with version negotiation and
 * parameter exchange, initialisation commands, command and error rings in each direction,
 * parameter sets, 16-bit word FIFOs and word semaphores. Every access goes through the
 * user's read and write operations (one word, at a word address: byte offset / 2); a word
 * the slave writes that steers the master is read until two reads agree. Results are the
 * VTMSC_ codes. */
#ifndef ZPR_VTMSC_H
#define ZPR_VTMSC_H

#include <stdint.h>

/* The board's roles: by the include path, never this directory's own first. */
#include <vtrxcu_board.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VTMSC_OK = 0,
  VTMSC_NO_MEMORY = 1,
  VTMSC_TIMEOUT = 2,
  VTMSC_BAD_VERSION_TYPE = 3,
  VTMSC_NO_DPM_SPACE = 4,
  VTMSC_CMD_RING_FULL = 5,
  VTMSC_ERROR_RING_FULL = 6,
  VTMSC_SEMAPHORE_HELD = 7,
  VTMSC_SEMAPHORE_NOT_HELD = 8,
  VTMSC_NO_FREE_SET = 9,
  VTMSC_SET_OVERRUN = 10,
  VTMSC_FIFO_NO_SPACE = 11,
  VTMSC_FIFO_OVERFLOW = 12,
  VTMSC_FIFO_NO_DATA = 13,
};

#define VTMSC_NEWEST 1
#define VTMSC_QUEUED 0x102
#define VTMSC_QUEUED_OVERWRITE 0x202
#define VTMSC_TO_SLAVE 2
#define VTMSC_TO_MASTER 1
#define VTMSC_VARIABLE 1
#define VTMSC_FIXED 0
#define VTMSC_TIMEOUT_S 10.0
#define VTMSC_VCM_ID 24576
#define VTMSC_VCM_PARENT VTRXCU_TORLIB_ID /* the board library's entry */

typedef void (*vtmsc_write_fcn)(uint32_t context, uint32_t channel, uint32_t count, const uint32_t *address,
                                const uint16_t *value);
typedef void (*vtmsc_read_fcn)(uint32_t context, uint32_t channel, uint32_t count, const uint32_t *address,
                               uint16_t *dest);

typedef struct VtMscHandle {
  uint32_t context, channel, reserved, memory_size, master_word, slave_word;
  vtmsc_write_fcn write;
  vtmsc_read_fcn read;
  uint32_t cursor;                   /* first free byte for parameter sets and FIFOs */
  uint32_t init_cursor, init_result; /* from the information section */
  uint32_t init_done;                /* the initialisation commands are finished */
  uint16_t cmd_slots;
  uint32_t m2s_cmd, m2s_cmd_read_cell;
  uint16_t m2s_cmd_write;
  uint32_t s2m_cmd, s2m_cmd_read_cell;
  uint16_t s2m_cmd_read;
  uint16_t err_slots;
  uint32_t m2s_err, m2s_err_read_cell;
  uint16_t m2s_err_write;
  uint32_t s2m_err, s2m_err_read_cell;
  uint16_t s2m_err_read;
} VtMscHandle;

typedef struct VtMscInfoSection {
  uint32_t parameter_list, feature_list;
  uint16_t version[2][6];
  uint16_t ident;
  uint32_t init_commands, init_result;
  uint16_t slave[32]; /* 0-5 type-1 version, 6-11 type 2, 12-16 firmware, 24-26 user firmware */
  const uint16_t *master_parameters;
  uint16_t *features; /* the slave's feature list, null until synchronised */
  uint32_t feature_words;
} VtMscInfoSection;

typedef struct VtMscParamHandle {
  uint16_t type, direction, form;
  uint32_t first;
  uint16_t sets, words; /* words per set, with the length word of the variable form */
  uint16_t counter;     /* the master's writer's counter */
  uint16_t *busy;
  uint32_t *set;
  uint32_t *semaphore;
  uint32_t writer_cell, reader_cell, marker_cell;
} VtMscParamHandle;

typedef struct VtMscFifoHandle {
  uint16_t type, second;
  uint32_t ring;
  uint16_t size;
  uint32_t write_cell, read_cell, semaphore_cell;
  uint16_t published_write, seen_read, reserved_write, reserved_read;
} VtMscFifoHandle;

/* ---- set-up and synchronisation --------------------------------------------------------- */

int vtmsc_handle_get(VtMscHandle **out, uint32_t context, uint32_t channel, uint32_t reserved, uint32_t memory_size,
                     uint32_t master_word, uint32_t slave_word, vtmsc_write_fcn write, vtmsc_read_fcn read,
                     uint16_t cmd_slots, uint16_t err_slots);
int vtmsc_info_section_init(VtMscInfoSection **out, uint32_t parameter_list, uint32_t feature_list, uint16_t ident,
                            uint32_t init_commands, uint32_t init_result, const uint16_t *master_parameters);
int vtmsc_version_set(VtMscInfoSection *s, int type, uint16_t major, uint16_t minor, uint16_t maintenance,
                      uint16_t release_type, uint16_t special, uint16_t patch);
int vtmsc_synchronize(VtMscHandle *h, VtMscInfoSection *s, uint32_t master_area, uint32_t slave_area,
                      const uint16_t master_pattern[8], const uint16_t slave_pattern[8]);
int vtmsc_vcm_register(void);
/* Commands may be refused with 4 when they would leave the memory. */
int vtmsc_init_cmd_send(VtMscHandle *h, uint16_t command, uint16_t count, const uint16_t *values);
int vtmsc_init_cmd_finished(VtMscHandle *h); /* 0, 2 or the slave's (negative) code */
int vtmsc_fw_version_print(char *out, const VtMscInfoSection *s);
/* The slave's firmware (and user firmware with the firmware below it) as registry entries
 * with a data block {1 or 0, word 1, word 2, bytes 1-4, bytes 5-6}; 0, or 1 when full. */
int vtmsc_fw_register_vcm(const VtMscInfoSection *s, int32_t id, const char *name, const uint8_t bytes[6],
                          uint32_t word1, uint32_t word2);
int vtmsc_user_fw_register_vcm(const VtMscInfoSection *s, int32_t id, const char *name, const uint8_t bytes[6],
                               uint32_t word1, uint32_t word2);
#define VTMSC_VCM_BASED_ON 13311

/* A read of a word the slave writes, until two reads agree. */
uint16_t vtmsc_stable_read(const VtMscHandle *h, uint32_t byte_offset);
uint16_t vtmsc_word_read(const VtMscHandle *h, uint32_t byte_offset);
void vtmsc_word_write(const VtMscHandle *h, uint32_t byte_offset, uint16_t value);

/* ---- run time --------------------------------------------------------------------------- */

int vtmsc_param_handle_get(VtMscHandle *h, VtMscParamHandle **out, uint16_t type, uint16_t direction, uint16_t form,
                           uint16_t sets, uint16_t data_words);
int vtmsc_fifo_handle_get(VtMscHandle *h, VtMscFifoHandle **out, uint16_t type, uint16_t second, uint16_t size);
uint32_t vtmsc_dpm_space_get(const VtMscHandle *h);

int vtmsc_cmd_send(VtMscHandle *h, uint16_t code, uint16_t parameter);
void vtmsc_cmd_read(VtMscHandle *h, uint16_t *out);
int vtmsc_error_write(VtMscHandle *h, uint16_t code);
void vtmsc_error_read(VtMscHandle *h, uint16_t *out);

int vtmsc_send(VtMscHandle *h, VtMscParamHandle *p, uint16_t code, uint16_t parameter, const uint16_t *values);
int vtmsc_var_send(VtMscHandle *h, VtMscParamHandle *p, uint16_t code, uint16_t parameter, uint16_t length,
                   const uint16_t *values);
int vtmsc_read(VtMscHandle *h, VtMscParamHandle *p, uint16_t *pending, uint16_t *values);
/* *length: in, the words values holds; out, the words copied (10 when the set held more). */
int vtmsc_var_read(VtMscHandle *h, VtMscParamHandle *p, uint16_t *pending, uint16_t *length, uint16_t *values);

int vtmsc_fifo_send(VtMscHandle *h, VtMscFifoHandle *f, uint16_t code, uint16_t parameter, uint16_t count,
                    const uint16_t *values);
int vtmsc_fifo_read(VtMscHandle *h, VtMscFifoHandle *f, uint16_t count, uint16_t *values);
uint16_t vtmsc_fifo_space_get(VtMscHandle *h, VtMscFifoHandle *f);
uint16_t vtmsc_fifo_count_get(VtMscHandle *h, VtMscFifoHandle *f);

int vtmsc_semaphore_set(VtMscHandle *h, uint32_t byte_offset);
int vtmsc_semaphore_clear(VtMscHandle *h, uint32_t byte_offset);

/* Tests: called between an operation's reservation and its commit, without the lock
 * (where an interrupt could nest another call); null: nothing. */
extern void (*vtmsc_reserved_hook)(void);

#ifdef __cplusplus
}
#endif
#endif
