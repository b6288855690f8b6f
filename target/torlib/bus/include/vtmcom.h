/* Master/slave communication over dual-port memory: channel sets of command and data
 * rings with read cells and a state cell, registered slave functions ("entries"), word
 * FIFO pairs with a semaphore, and the slave firmware's version word. Every memory access
 * goes through the board driver's two access operations (area address, word index); the
 * burst forms stream payloads through a board's address/data register port instead. */
#ifndef ZPR_VTMCOM_H
#define ZPR_VTMCOM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*vtmcom_write_fcn)(uint32_t user, uint32_t address, uint32_t index, uint32_t value);
typedef uint32_t (*vtmcom_read_fcn)(uint32_t user, uint32_t address, uint32_t index);

enum {
  VTMCOM_OK = 0,
  VTMCOM_NO_MEMORY = 1,
  VTMCOM_BAD_CHANNEL = 2,
  VTMCOM_BAD_ENTRY = 3,
  VTMCOM_CMD_OVERFLOW = 4,
  VTMCOM_NO_DATA = 5,
  VTMCOM_DATA_LOST = 6,
  VTMCOM_NO_ANSWER = 7,
  VTMCOM_SLAVE_NO_MEMORY = 8,
  VTMCOM_SLAVE_OVERFLOW = 9,
  VTMCOM_UNKNOWN_HEADER = 13,
  VTMCOM_TOO_LONG = 14,
  VTMCOM_SEM_NOT_HELD = 200,
};

/* Slave states in the state cell. */
enum {
  VTMCOM_STATE_IDLE = 0,
  VTMCOM_STATE_NO_MEMORY = 10,
  VTMCOM_STATE_OVERFLOW = 11,
  VTMCOM_STATE_ACK = 12,
  VTMCOM_STATE_13 = 13
};

#define VTMCOM_CMD_FLAG 0x8000u
#define VTMCOM_CMD_REGISTER 2u

typedef struct vtmcom_entry_struct {
  uint32_t new_data;    /* results received since the last read */
  uint32_t receive_len; /* words */
  uint32_t *data;       /* the latest result */
  uint32_t send_len;    /* words vtmcom_execute_data sends */
} vtmcom_entry_struct;

typedef struct vtmcom_channel_struct {
  uint32_t cmd_write_pos; /* position of the current end mark */
  uint32_t data_read_pos; /* position of the next data header */
  uint32_t data_read_cell;
  uint32_t cmd_read_cell;
  uint32_t state_cell;
  uint32_t divider;
  uint32_t cmd_ring;
  uint32_t data_ring;
  uint32_t cmd_ring_len;
  uint32_t data_ring_len;
  uint32_t user;
  vtmcom_write_fcn write;
  vtmcom_read_fcn read;
  uint32_t channels;
  uint32_t entry_capacity;
  uint32_t entry_count;
  vtmcom_entry_struct **entries;
  uint32_t word_mask; /* applied by the burst forms */
  uint32_t refused;   /* 1 once a fixed-length drain met a header it cannot step over */
} vtmcom_channel_struct;

/* A set: C pointers to channel records. */
typedef vtmcom_channel_struct **vtmcom_set;

int vtmcom_vcm_register(void); /* entry 4373 under the board library, ready */

int vtmcom_init(vtmcom_set *set_out, uint32_t base, uint32_t user, uint32_t channels, uint32_t ring_len,
                uint32_t stride, uint32_t divider, vtmcom_write_fcn write, vtmcom_read_fcn read);
uint32_t vtmcom_buffer_space(vtmcom_channel_struct *ch);
int vtmcom_send(vtmcom_set set, uint32_t channel, uint32_t command, uint32_t n, const uint32_t *args);
int vtmcom_var_send(vtmcom_set set, uint32_t channel, uint32_t command, uint32_t n, const uint32_t *words);
int vtmcom_execute(vtmcom_set set, uint32_t channel, int32_t entry);
int vtmcom_execute_data(vtmcom_set set, uint32_t channel, int32_t entry, const uint32_t *words);
int vtmcom_register(vtmcom_set set, uint32_t channel, int32_t *entry_in_out, uint32_t function, uint32_t receive_len,
                    uint32_t send_len, uint32_t n, const uint32_t *params);
int vtmcom_cmdtbl_write(vtmcom_channel_struct *ch, int32_t *entry_in_out, uint32_t receive_len, uint32_t send_len);
int vtmcom_data_update(vtmcom_channel_struct *ch);
int vtmcom_vardata_update(vtmcom_channel_struct *ch);
int vtmcom_data_read(vtmcom_set set, uint32_t channel, int32_t entry, uint32_t *dst);
int vtmcom_data_read_varlen(vtmcom_set set, uint32_t channel, int32_t entry, uint32_t *dst);
int vtmcom_get_entry_varlen(vtmcom_set set, uint32_t channel, uint32_t capacity, uint32_t *dst, int32_t *entry_out);
/* The same, with the number of words the entry held (left alone when none was read). */
int vtmcom_get_entry_counted(vtmcom_set set, uint32_t channel, uint32_t capacity, uint32_t *dst, int32_t *entry_out,
                             uint32_t *count_out);
int vtmcom_slave_acknowledge_check(vtmcom_set set, uint32_t channel);
void vtmcom_slave_error_read(vtmcom_set set, uint32_t channel, int *code_out);
void vtmcom_slave_error_clear(vtmcom_set set, uint32_t channel);

/* Firmware version word: "2.0", "2.0.1", "2.6.b0"; 1 for user firmware (bit 0 clear). */
int vtmcom_fw_version_print(char *buf, uint32_t version);
int vtmcom_fw_register_vcm(uint32_t version, int32_t id, const char *name, uint8_t b3, uint8_t b2, uint8_t b1,
                           uint8_t b0, uint8_t h, uint8_t l, uint32_t value1, uint32_t value2);
int vtmcom_user_fw_register_vcm(uint32_t version, int32_t id, const char *name, unsigned user_major,
                                unsigned user_minor, unsigned user_sub, uint8_t b3, uint8_t b2, uint8_t b1, uint8_t b0,
                                uint8_t h, uint8_t l, uint32_t value1, uint32_t value2);

/* ---- word FIFO pairs ---------------------------------------------------------------------- */

enum {
  VTMCOM_FIFO_TX_WRITE,
  VTMCOM_FIFO_RX_READ,
  VTMCOM_FIFO_RX_WRITE,
  VTMCOM_FIFO_TX_READ,
  VTMCOM_FIFO_ERROR,
  VTMCOM_FIFO_ERROR_ACK,
  VTMCOM_FIFO_SEMAPHORE,
  VTMCOM_FIFO_CELLS
};

typedef struct vtmcom_fifo_struct {
  uint32_t tx_write_pos;
  uint32_t rx_read_pos;
  uint32_t error_ack;
  uint32_t cell[VTMCOM_FIFO_CELLS];
  uint32_t divider;
  uint32_t tx_ring, rx_ring;
  uint32_t tx_len, rx_len;
  uint32_t user;
  vtmcom_write_fcn write;
  vtmcom_read_fcn read;
  uint32_t count;
} vtmcom_fifo_struct;

int vtmcom_fifo_init(vtmcom_fifo_struct **table_out, uint32_t base, uint32_t user, uint32_t count, uint32_t ring_len,
                     uint32_t stride, uint32_t divider, vtmcom_write_fcn write, vtmcom_read_fcn read);
int vtmcom_fifo_clear(vtmcom_fifo_struct *table, uint32_t index);
uint32_t vtmcom_fifo_transmit_space_get(vtmcom_fifo_struct *table, uint32_t index);
uint32_t vtmcom_fifo_receive_count_get(vtmcom_fifo_struct *table, uint32_t index);
int vtmcom_fifo_write(vtmcom_fifo_struct *table, uint32_t index, uint32_t count, const uint16_t *values);
int vtmcom_fifo_read(vtmcom_fifo_struct *table, uint32_t index, uint32_t count, uint16_t *dst);
void vtmcom_fifo_error_read(vtmcom_fifo_struct *table, uint32_t *bits_out);
void vtmcom_fifo_error_clear(vtmcom_fifo_struct *table, uint32_t mask);
int vtmcom_fifo_semaphore_set(vtmcom_fifo_struct *table, uint32_t index);
int vtmcom_fifo_semaphore_clear(vtmcom_fifo_struct *table, uint32_t index);

/* ---- internal helpers shared with the burst forms ------------------------------------------ */

vtmcom_channel_struct *vtmcom_channel(vtmcom_set set, uint32_t channel); /* null when not below C */
struct ts_timestamp_struct;
int vtmcom_wait_over(const struct ts_timestamp_struct *start, double limit, struct ts_timestamp_struct *last,
                     uint32_t *still);
uint32_t vtmcom_stable_read(uint32_t user, vtmcom_read_fcn read, uint32_t address, uint32_t index);
vtmcom_entry_struct *vtmcom_entry(const vtmcom_channel_struct *ch, uint32_t header);
int vtmcom_skip_unknown(vtmcom_channel_struct *ch, int variable);
void vtmcom_count_result(vtmcom_channel_struct *ch, vtmcom_entry_struct *e, uint32_t next);
int vtmcom_take_result(vtmcom_entry_struct *e, uint32_t *dst);
void vtmcom_write_record(vtmcom_channel_struct *ch, uint32_t header, uint32_t n0, const uint32_t *w0, uint32_t n,
                         const uint32_t *words);
uint32_t vtmcom_read_var_words(vtmcom_channel_struct *ch, vtmcom_entry_struct *e);

#ifdef __cplusplus
}
#endif
#endif
