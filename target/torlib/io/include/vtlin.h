/* LIN communication layer: LIN objects with a common head, a registry of up to 16 LIN
 * boards, the command and reply exchange with a board's firmware through the callbacks
 * the board's LIN driver fills in, replies dispatched to signal lists, time
 * synchronisation, direct access to board memory, board interrupts and the error table.
 * Every number exchanged with the firmware is big-endian. */
#ifndef ZPR_VTLIN_H
#define ZPR_VTLIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTLIN_MODULE 28
#define VTLIN_VCM_ID 0x1131
#define VTLIN_VCM_PARENT 4359

#define VTLIN_BOARDS 16
#define VTLIN_NAME_LENGTH 64
#define VTLIN_REPLY_IDS 15
#define VTLIN_REPLY_BUFFER 272
#define VTLIN_CHANNEL_ARRAYS 8
#define VTLIN_INTERRUPTS 2048
#define VTLIN_MEM_READS 256
#define VTLIN_MEM_MAX 256
#define VTLIN_SIGNAL_ENTRIES 128
#define VTLIN_ERRORS 218
#define VTLIN_ERROR_TEXT 80

/* Ticks in one unit of a board time's high word (one less than 2^32). */
#define VTLIN_TIME_HIGH_UNIT 4294967295.0

/* Object types. */
enum {
  VTLIN_OBJ_BOARD = 0,
  VTLIN_OBJ_CHANNEL = 1,
  VTLIN_OBJ_NODE = 2,
  VTLIN_OBJ_FRAME = 3,
  VTLIN_OBJ_INTERRUPT = 4,
  VTLIN_OBJ_SCHEDULE = 5,
};

/* Result codes (the error table's). */
enum {
  VTLIN_OK = 0,
  VTLIN_REUSED = 100,
  VTLIN_OVERLOAD = 101,
  VTLIN_NO_DATA = 102,
  VTLIN_DATA_LOST = 103,
  VTLIN_NO_MEMORY = 104,
  VTLIN_NULL_POINTER = 105,
  VTLIN_NAME_TOO_LONG = 106,
  VTLIN_WRONG_TYPE = 107,
  VTLIN_INTERNAL = 108,
  VTLIN_TOO_MANY_MEM_READS = 109,
  VTLIN_OLD_DATA = 110,
  VTLIN_NOT_INITIALIZED = 120,
  VTLIN_BOARD_TIMEOUT = 121,
  VTLIN_MEM_LIMIT = 122,
  VTLIN_INTERRUPT_NOT_INITIALIZED = 200,
};

/* Reply ids of the firmware. */
enum {
  VTLIN_REPLY_PRINT = 1,
  VTLIN_REPLY_TIMER_SYNCH = 2,
  VTLIN_REPLY_CHANNEL_INFO = 3,
  VTLIN_REPLY_FRAME_RX = 4,
  VTLIN_REPLY_FRAME_TX = 5,
  VTLIN_REPLY_FRAME_RX_ERROR = 6,
  VTLIN_REPLY_FRAME_TX_ERROR = 7,
  VTLIN_REPLY_SCHEDULE_INFO = 9,
  VTLIN_REPLY_MEM_READ = 12,
  VTLIN_REPLY_BAUDSCAN_INFO = 13,
};

/* Commands this layer sends. */
enum {
  VTLIN_CMD_TIME = 1, /* on command channel 1 */
  VTLIN_CMD_INTERRUPT_ENABLE = 30,
  VTLIN_CMD_INTERRUPT_DISABLE = 31,
  VTLIN_CMD_INTERRUPT_REQUEST = 32,
  VTLIN_CMD_MEM_WRITE = 33,
  VTLIN_CMD_MEM_READ = 34,
};

/* The per-channel signal arrays of a board. */
enum {
  VTLIN_SIG_CHANNEL_INFO = 0,
  VTLIN_SIG_BAUDSCAN_INFO = 1,
  VTLIN_SIG_FRAME_RX = 2,
  VTLIN_SIG_FRAME_TX = 3,
  VTLIN_SIG_FRAME_RX_ERROR = 4,
  VTLIN_SIG_FRAME_TX_ERROR = 5,
  VTLIN_SIG_DRIVER = 6,
  VTLIN_SIG_SCHEDULE_INFO = 7,
};

/* Data states. */
enum { VTLIN_DATA_NEW = 0, VTLIN_DATA_OLD = 102, VTLIN_DATA_LOST_STATE = 103 };

typedef void (*os_signal_fn)(void *user_data, void *argument);

typedef struct os_signal_struct {
  uint32_t count; /* one above the highest entry ever used */
  void *user_data[VTLIN_SIGNAL_ENTRIES];
  os_signal_fn callback[VTLIN_SIGNAL_ENTRIES];
} os_signal_struct;

struct vtlin_board_struct;

typedef struct vtlin_obj_struct {
  char name[VTLIN_NAME_LENGTH];
  int32_t type;
  int32_t locked;
  int32_t data_state;
  int32_t enabled;
  int32_t saved_int_flag;
  struct vtlin_board_struct *board;
  uint64_t lock_start; /* ours: start of the lock-time measurement */
} vtlin_obj_struct;

typedef struct vtlin_interrupt_struct {
  vtlin_obj_struct head;
  int32_t number;
  int (*enable)(struct vtlin_board_struct *board, struct vtlin_interrupt_struct *object);
  int (*disable)(struct vtlin_board_struct *board, struct vtlin_interrupt_struct *object);
} vtlin_interrupt_struct;

/* What the firmware writes for a memory read: index, length, board time, data. */
typedef struct vtlin_mem_reply_struct {
  uint8_t index[2];
  uint8_t length[2];
  uint8_t time[8];
  uint8_t data[VTLIN_MEM_MAX];
} vtlin_mem_reply_struct;

typedef struct vtlin_mem_read_struct {
  uint16_t index;
  int32_t new_data;
  int32_t valid;
  int32_t pending;
  struct vtlin_board_struct *board;
  vtlin_mem_reply_struct reply;
} vtlin_mem_read_struct;

typedef int (*vtlin_send_fn)(struct vtlin_board_struct *board, int32_t channel, int32_t command, int32_t length,
                             const void *data);
typedef int (*vtlin_read_fn)(struct vtlin_board_struct *board, int32_t channel, int32_t max_length, int32_t *id,
                             int32_t *length, void *buffer);
typedef int (*vtlin_interrupt_read_fn)(struct vtlin_board_struct *board, uint16_t *code);
typedef int (*vtlin_ready_fn)(struct vtlin_board_struct *board);

typedef struct vtlin_board_struct {
  vtlin_obj_struct head;
  vtlin_send_fn send; /* 101: try again */
  vtlin_read_fn read; /* 102: no reply waiting */
  vtlin_interrupt_read_fn interrupt_read;
  vtlin_ready_fn ready;                                     /* 1 when ready */
  os_signal_struct **cmd_signals;                           /* VTLIN_REPLY_IDS lists */
  os_signal_struct **channel_signals[VTLIN_CHANNEL_ARRAYS]; /* one list per channel each */
  os_signal_struct *board_signal[2];                        /* before and after the arrays are destroyed */
  vtlin_interrupt_struct *interrupts[VTLIN_INTERRUPTS];
  uint16_t interrupt_count;
  uint8_t index;
  double tick_period; /* s per board tick */
  uint32_t channel_count;
  uint16_t mem_read_count;
  vtlin_mem_read_struct *mem_reads[VTLIN_MEM_READS];
  double send_wait_time; /* s; 0 = one attempt */
  double time_offset;    /* board time minus host time, s */
  void *driver_data;     /* ours: the LIN driver's */
} vtlin_board_struct;

typedef struct vtlin_error_struct {
  int32_t code;
  int32_t error_class;
  char text[VTLIN_ERROR_TEXT];
} vtlin_error_struct;

extern vtlin_board_struct *vtlin_board_array[VTLIN_BOARDS];
extern uint32_t vtlin_board_reference_count[VTLIN_BOARDS];
extern const vtlin_error_struct vtlin_error_array[VTLIN_ERRORS];

/* Byte order. */
uint16_t vtlin_vt3626_reorder16(uint16_t v);
uint32_t vtlin_vt3626_reorder32(uint32_t v);
void vtlin_swap_bytes(void *data, int count);

/* Signal lists. */
os_signal_struct *os_signal_new(void);
void os_signal_destroy(os_signal_struct *list);
int os_signal_connect(os_signal_struct *list, void *user_data, os_signal_fn callback);
int os_signal_remove(os_signal_struct *list, void *user_data);
uint32_t os_signal_emit(os_signal_struct *list, void *argument);
void os_signal_emit_single(os_signal_struct *list, void *argument);

/* Objects. */
vtlin_obj_struct *vtlin_obj_new(vtlin_obj_struct *parent, uint32_t size, const char *name, int32_t type);
void vtlin_obj_destroy(vtlin_obj_struct *object);
void vtlin_obj_enable(vtlin_obj_struct *object);
void vtlin_obj_disable(vtlin_obj_struct *object);
int vtlin_obj_is_enabled(const vtlin_obj_struct *object);
int vtlin_obj_is_of_type(const vtlin_obj_struct *object, int32_t type);
int vtlin_obj_is_locked(const vtlin_obj_struct *object);
int32_t vtlin_obj_lock(vtlin_obj_struct *object);
int vtlin_obj_unlock(vtlin_obj_struct *object);
void vtlin_obj_data_lost(vtlin_obj_struct *object);
void vtlin_obj_data_updated(vtlin_obj_struct *object);
void vtlin_obj_data_old(vtlin_obj_struct *object);
int vtlin_obj_error_print(const vtlin_obj_struct *object, int code, int line, const char *file);

/* Module and boards. */
void vtlin_board_vcm_register(void);
int vtlin_board_init(vtlin_board_struct *board, int32_t index, uint32_t channel_count, double tick_period);
vtlin_board_struct *vtlin_board_index_ptr_get(int32_t index);
void vtlin_board_destroy(vtlin_board_struct *board);
void vtlin_board_cleanup(void);
uint32_t vtlin_board_channel_max_count_get(const vtlin_board_struct *board);
int vtlin_board_send_wait_mode_enable(vtlin_board_struct *board, double seconds);
int vtlin_board_send_wait_mode_disable(vtlin_board_struct *board);
int vtlin_board_is_ready(vtlin_board_struct *board);
int vtlin_board_signal_array_create(os_signal_struct ***array, uint32_t count);
void vtlin_board_signal_array_destroy(os_signal_struct **array, uint32_t count);

/* Commands and replies. */
int vtlin_board_cmd_send(vtlin_board_struct *board, int32_t channel, int32_t command, int32_t length, const void *data);
int vtlin_board_cmd_read(vtlin_board_struct *board, int32_t channel, int32_t max_length, int32_t *id, int32_t *length,
                         void *buffer);
int vtlin_board_update(vtlin_board_struct *board);
void vtlin_board_cmd_print(void *board, void *reply);
void vtlin_board_cmd_timer_synch(void *board, void *reply);
void vtlin_board_cmd_channel_info_received(void *board, void *reply);
void vtlin_board_cmd_frame_rx_info_received(void *board, void *reply);
void vtlin_board_cmd_frame_tx_info_received(void *board, void *reply);
void vtlin_board_cmd_frame_rx_error_info_received(void *board, void *reply);
void vtlin_board_cmd_frame_tx_error_info_received(void *board, void *reply);
void vtlin_board_cmd_schedule_info_received(void *board, void *reply);
void vtlin_board_mem_read_info_received(void *board, void *reply);
void vtlin_board_cmd_channel_baudscan_info_received(void *board, void *reply);

/* Time. */
int vtlin_board_time_set(vtlin_board_struct *board, double seconds);
void vtlin_board_encode_to_uint64(const vtlin_board_struct *board, double seconds, uint32_t out[2]);
uint32_t vtlin_board_encode_to_uint32(const vtlin_board_struct *board, double seconds);
double vtlin_board_decode_to_float64(const vtlin_board_struct *board, const void *bytes);

/* Board memory. */
int vtlin_board_mem_write(vtlin_board_struct *board, uint32_t address, uint32_t count, const void *data);
int vtlin_board_mem_read_create(vtlin_board_struct *board, int32_t ignored, vtlin_mem_read_struct **object);
int vtlin_board_mem_read_request(vtlin_mem_read_struct *object, uint32_t address, uint32_t count);
int vtlin_board_mem_read(vtlin_mem_read_struct *object, void *destination, double *seconds);

/* Board interrupts. */
int vtlin_board_interrupt_enable(vtlin_board_struct *board);
int vtlin_board_interrupt_disable(vtlin_board_struct *board);
int vtlin_board_interrupt_read(vtlin_board_struct *board, uint16_t *code);
int vtlin_interrupt_enable(int32_t board_index, int32_t number);
int vtlin_interrupt_disable(int32_t board_index, int32_t number);
int32_t vtlin_interrupt_decode(int32_t board_index);
int vtlin_interrupt_request(int32_t board_index, int32_t number);

#ifdef __cplusplus
}
#endif
#endif
