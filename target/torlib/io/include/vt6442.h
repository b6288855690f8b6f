/* CAN board VT6442: a bus board whose slave processor runs the CAN controllers. The
 * driver starts the slave, lays the master-slave channels into the board's dual-port
 * memory, wires the slave's sub-interrupts and offers the board-level services the
 * channel and message layer builds on. All per-board state is in tables by slot. */
#ifndef ZPR_VT6442_H
#define ZPR_VT6442_H

#include <stdint.h>

#include "vtmcom.h"
#include "vtsint.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VT6442_MODULE 14
#define VT6442_ID 0xE9000000u
#define VT6442_VCM_ID 12312
#define VT6442_VCM_PARENT 12288
#define VT6442_SCAN_VCM_ID 16408
#define VT6442_FW_VCM_ID 13058
#define VT6442_SLOTS 16
#define VT6442_QUEUES 7
#define VT6442_CHANNELS 4

/* Registers of the slot form (byte offsets). */
#define VT6442_REG_DATA 0x00u
#define VT6442_REG_AUTOINC 0x04u
#define VT6442_REG_ADDRESS 0x08u
#define VT6442_REG_CONTROL 0x10u
#define VT6442_REG_FIFO_STATUS 0x14u
#define VT6442_REG_FIFO_DATA 0x20u
#define VT6442_REG_ID 0x3Cu
#define VT6442_CTRL_BOOT 0x08u
#define VT6442_CTRL_DSP 0x10u
#define VT6442_CTRL_FIFO 0x20u
#define VT6442_CTRL_RESET_ON_IOERR 0x40u
#define VT6442_CTRL_IOERR 0x400u

/* Dual-port memory words. */
#define VT6442_DP_STARTUP 7167u
#define VT6442_DP_TXQ_LEVEL 8080u
#define VT6442_DP_FT_ERRORS 8136u
#define VT6442_DP_SYNC_LO 8160u
#define VT6442_DP_SYNC_HI 8161u
#define VT6442_DP_VERSION 8162u
#define VT6442_DP_M2S_FLAG 8180u
#define VT6442_DP_M2S_ACK 8182u
#define VT6442_DP_M2S_TRIGGER 8191u
#define VT6442_DP_S2M_FLAG 8184u
#define VT6442_DP_S2M_ACK 8186u
#define VT6442_DP_S2M_TRIGGER 8190u

#define VT6442_SUBINT_BUFFERWARN 31
#define VT6442_TICK 8.0e-8

typedef void (*vt6442_subint_handler)(void *slot_number, int n);

extern vtmcom_set vt6442_task_list[VT6442_SLOTS];
extern int vt6442_init_table[VT6442_SLOTS];
extern uint32_t vt6442_revision[VT6442_SLOTS];
extern uint32_t vt6442_can_firmware_version[VT6442_SLOTS];
extern int vt6442_use_xpbpp_array[VT6442_SLOTS];
extern vtsint_receiver_struct *vt6442_sint_master_receiver[VT6442_SLOTS];
extern vtsint_sender_struct *vt6442_sint_master_sender[VT6442_SLOTS];
extern vt6442_subint_handler vt6442_can_subint_handler[VT6442_SLOTS];
extern uint32_t vt6442_can_ioerr[VT6442_SLOTS];
extern uint32_t vt6442_msg_no[VT6442_SLOTS];
extern uint32_t vt6442_max_idx[VT6442_SLOTS * VT6442_QUEUES];
extern void **vt6442_msg_map[VT6442_SLOTS * VT6442_QUEUES];
extern float vt6442_timerticks;
extern void (*const vt6442_can_int_functions[VT6442_SLOTS])(void);

/* Per board and CAN channel (slot * 4 + channel). */
#define VT6442_RM_MAX 10
struct vt6442_can_channel_struct;
extern uint32_t vt6442_trans_sel_init[VT6442_SLOTS * VT6442_CHANNELS];
extern uint32_t vt6442_can_channel_started[VT6442_SLOTS * VT6442_CHANNELS];
extern uint32_t vt6442_rm_msg_no[VT6442_SLOTS * VT6442_CHANNELS];
extern uint32_t *vt6442_can_rm_id_list[VT6442_SLOTS * VT6442_CHANNELS];
extern struct vt6442_can_channel_struct *vt6442_ch_map[VT6442_SLOTS * VT6442_CHANNELS];
extern uint32_t vt6442_can_glob_no[VT6442_SLOTS * VT6442_CHANNELS];
extern uint32_t vt6442_can_glob_id[VT6442_SLOTS * VT6442_CHANNELS];
extern uint32_t vt6442_can_glob_mask[VT6442_SLOTS * VT6442_CHANNELS];
extern uint32_t vt6442_subints[VT6442_SLOTS][32];
/* The channel tables of a slot back to their start (101 when a remote list cannot be had). */
int vt6442_channels_reset(unsigned slot);

unsigned vt6442_slot(uint32_t base); /* of either address form */

/* Access layer: dual-port memory words by index, through the fast window or the port. */
void vt6442_DPMEM_write(uint32_t base, uint32_t index, uint32_t value);
uint32_t vt6442_DPMEM_read(uint32_t base, uint32_t index);
void vt6442_DPMEM_write_block(uint32_t base, uint32_t index, uint32_t count, const uint32_t *words);
void vt6442_DPMEM_read_block(uint32_t base, uint32_t index, uint32_t count, uint32_t *words);
void vt6442_MSTCOM_XPBPP_write(uint32_t user, uint32_t area, uint32_t index, uint32_t value);
uint32_t vt6442_MSTCOM_XPBPP_read(uint32_t user, uint32_t area, uint32_t index);
void vt6442_MSTCOM_DPMEM_write(uint32_t user, uint32_t area, uint32_t index, uint32_t value);
uint32_t vt6442_MSTCOM_DPMEM_read(uint32_t user, uint32_t area, uint32_t index);
int vt6442_use_xpbpp(uint32_t base);

/* The channel operations by access path. */
int vt6442_vtmcom_send(vtmcom_set set, uint32_t channel, uint32_t command, uint32_t n, const uint32_t *args);
int vt6442_vtmcom_var_send(vtmcom_set set, uint32_t channel, uint32_t command, uint32_t n, const uint32_t *words);
int vt6442_vtmcom_data_read_varlen(vtmcom_set set, uint32_t channel, int32_t entry, uint32_t *dst);
int vt6442_vtmcom_vardata_update(vtmcom_channel_struct *ch);
int vt6442_vtmcom_get_entry_varlen(vtmcom_set set, uint32_t channel, uint32_t capacity, uint32_t *dst,
                                   int32_t *entry_out);

void vt6442_init(uint32_t base);
void vt6442_can_communication_init(uint32_t base, int start);
int vt6442_sint_init(uint32_t base);
void vt6442_can_interrupt_handler(int slot);
vt6442_subint_handler vt6442_can_subinth_install(uint32_t base, vt6442_subint_handler handler);
int vt6442_can_subint_get(uint32_t base);
void vt6442_can_subint_acknowledge(uint32_t base);
int vt6442_can_subint_request(uint32_t base, int n);
void vt6442_can_dummy_fcn(void *slot_number, int n);
void vt6442_can_bufferwarn_handler(int slot);

/* Time: the slave counts 80 ns ticks in 31 low bits and a high word. */
void vt6442_can_timecount_set(uint32_t base, double seconds);
void vt6442_can_slave_timer_sync(uint32_t base, uint32_t hi, uint32_t lo);
double vt6442_time_convert(uint32_t lo, uint32_t hi);
int64_t vt6442_time2count(unsigned slot, double seconds);

double vt6442_calculate_baudrate(uint32_t btr0, uint32_t btr1, double clock);
int vt6442_baudrate_calculate_inv(uint32_t baud, uint32_t *clock_out, uint32_t *btr0_out, uint32_t *btr1_out);
void vt6442_pack_block_8in32(const int32_t *bytes, uint32_t *words, uint32_t count);
void vt6442_unpack_block_32in8(const uint32_t *words, int32_t *bytes, uint32_t length);
extern const uint32_t can_len_arr[9];

int vt6442_check_version(uint32_t firmware);
void vt6442_print_version(uint32_t base, const uint32_t *record);
int vt6442_ioerror_state_get(uint32_t base);
void vt6442_board_reset(uint32_t base);
void vt6442_select_DSP_boot_device(uint32_t base, uint32_t value);
void vt6442_reset_DSP(uint32_t base, uint32_t value);
void vt6442_reset_FIFO(uint32_t base, uint32_t value);
void vt6442_reset_on_IOERR(uint32_t base, uint32_t value);
void vt6442_preloader(uint32_t base);
int vt6442_present(uint32_t registers);
int vt6442_FIFO_write(uint32_t base, uint32_t value);
int vt6442_FIFO_read(uint32_t base, uint32_t *out);
int vt6442_FIFO_write32(uint32_t base, uint32_t value);

/* Reports code (function prefix, the board's text) and exits unless the code says not to;
 * 0 reports nothing. */
void vt6442_can_error_handler(int slot, int code, const char *function);
/* The text of a code as the handler reports it after the prefix (null for 0). */
const char *vt6442_error_text(int code, uint32_t base);

/* ---- channels and messages --------------------------------------------------------------- */

typedef struct vt6442_can_channel_struct {
  uint32_t base, slot;
  int32_t new_entry; /* -1, copied into each message's entry number */
  uint32_t channel;
  uint32_t unused;
  uint32_t btr0, btr1, clock, format;
  int32_t busoff_subint;
} vt6442_can_channel_struct;

enum { VT6442_TX = 16, VT6442_RX = 17, VT6442_RM = 18, VT6442_RQTX = 19, VT6442_RQRX = 20 };
enum { VT6442_REC_DATA = 1, VT6442_REC_ID = 2, VT6442_REC_TIME = 4, VT6442_REC_DELAY = 16 };
#define VT6442_RECORD_MAX 20

struct vtlist_struct;
typedef struct vt6442_can_msg_struct vt6442_can_msg_struct;
typedef void (*vt6442_msg_callback)(vt6442_can_msg_struct *message, const uint32_t *record);

struct vt6442_can_msg_struct {
  double timestamp;
  float deltatime, delaytime;
  int32_t processed, datalen;
  int32_t data[8];
  int32_t identifier, format;
  uint32_t slot, queue;
  int32_t entry;
  uint32_t msg_no, kind, flags;
  uint32_t prev_lo, prev_hi;
  int32_t status;
  uint32_t txqueue_init;
  struct vtlist_struct *list;
  vt6442_can_channel_struct *channel;
  void *processed_record;
  int32_t ring;
  vt6442_can_msg_struct **clients;
  uint32_t client_count, client_index;
  vt6442_can_msg_struct *owner;
  vt6442_msg_callback callback;
};

uint32_t vt6442_record_length(uint32_t flags); /* words of a record with these parts */

vt6442_can_channel_struct *vt6442_can_channel_init(uint32_t base, uint32_t channel, uint32_t baud, uint32_t format,
                                                   int32_t busoff_subint);
vt6442_can_channel_struct *vt6442_can_ch_init_advanced(uint32_t base, uint32_t channel, uint32_t clock, uint32_t btr0,
                                                       uint32_t btr1, uint32_t format, int32_t busoff_subint);
int vt6442_can_channel_send_init_info(vt6442_can_channel_struct *channel);
void vt6442_can_channel_transceiver(vt6442_can_channel_struct *channel, uint32_t type, uint32_t value);
void vt6442_can_channel_start(vt6442_can_channel_struct *channel, uint32_t mode);
int vt6442_can_channel_txqueue_clear(vt6442_can_channel_struct *channel);
int vt6442_can_channel_BOff_go(vt6442_can_channel_struct *channel);
int vt6442_can_channel_BOff_return(vt6442_can_channel_struct *channel);
int vt6442_can_channel_all_sleep(vt6442_can_channel_struct *channel);
int vt6442_can_channel_all_wakeup(vt6442_can_channel_struct *channel);
/* Kinds 1, 2 transceiver settings, 83 and 103 {value, channel}, 106 the bit rate (121, 122,
 * 156), any other {channel, value}: the send's code. */
int vt6442_can_channel_set(vt6442_can_channel_struct *channel, uint32_t kind, uint32_t value);
int vt6442_can_channel_C252_error_cnt(const vt6442_can_channel_struct *channel, uint32_t *out);
int vt6442_can_channel_read(const vt6442_can_channel_struct *channel, uint32_t kind, uint32_t *out);
vt6442_can_msg_struct *vt6442_can_msg_rx_register(vt6442_can_channel_struct *channel, uint32_t queue,
                                                  uint32_t identifier, uint32_t format, uint32_t flags, int32_t subint);
vt6442_can_msg_struct *vt6442_can_msg_rm_register(vt6442_can_channel_struct *channel, uint32_t queue,
                                                  uint32_t identifier, uint32_t format, uint32_t flags, int32_t subint);
vt6442_can_msg_struct *vt6442_can_msg_tx_register(vt6442_can_channel_struct *channel, uint32_t queue,
                                                  uint32_t identifier, uint32_t format, uint32_t flags, int32_t subint,
                                                  double start, double repetition, double timeout);
vt6442_can_msg_struct *vt6442_can_msg_rqtx_register(vt6442_can_channel_struct *channel, uint32_t queue,
                                                    uint32_t identifier, uint32_t format, uint32_t flags,
                                                    int32_t subint, double start, double repetition, double timeout);
/* 151 through the error handler for a null (or not RQTX) message. */
vt6442_can_msg_struct *vt6442_can_msg_rqrx_register(vt6442_can_msg_struct *rqtx, uint32_t flags, int32_t subint);
int vt6442_can_register(vt6442_can_msg_struct *message, int32_t *entry, uint32_t function, uint32_t send_len,
                        uint32_t n, const uint32_t *params);
int vt6442_can_msg_send_id(vt6442_can_msg_struct *message, uint32_t identifier, uint32_t length, const int32_t *data,
                           double delay);
int vt6442_can_msg_trigger(vt6442_can_msg_struct *message, double delay);
int vt6442_can_msg_write(vt6442_can_msg_struct *message, uint32_t length, const int32_t *data);
int vt6442_can_msg_send(vt6442_can_msg_struct *message, uint32_t length, const int32_t *data, double delay);
int vt6442_can_msg_sleep(vt6442_can_msg_struct *message);
/* 153-155 go to the error handler without ending the application. */
int vt6442_can_msg_txqueue_init(vt6442_can_msg_struct *message, uint32_t mode, double delay);
int vt6442_can_msg_send_id_queued(vt6442_can_msg_struct *message, uint32_t identifier, uint32_t length,
                                  const int32_t *data);
int vt6442_can_msg_wakeup(vt6442_can_msg_struct *message);
int vt6442_can_msg_rqtx_activate(vt6442_can_msg_struct *message); /* the wake-up of a request */
int vt6442_can_msg_read(vt6442_can_msg_struct *message);
int vt6442_can_msg_read_from_mem(vt6442_can_msg_struct *message);
void vt6442_can_msg_clear(vt6442_can_msg_struct *message);
int vt6442_can_msg_set(vt6442_can_msg_struct *message, uint32_t kind, const void *value);
uint32_t vt6442_can_msg_queue_level(const vt6442_can_msg_struct *message);
/* A record's parts (in the message's flags) into its fields, the delta against its last. */
void vt6442_can_msg_unpack(vt6442_can_msg_struct *message, const uint32_t *record);

/* Ring-buffer clients: a client copies its message's identity and reads the message's ring
 * (kind 16 of vt6442_can_msg_set) at its own pace; the message itself reads as client
 * client_index. Reads give 5 when nothing is new, else the status once (the ring's write
 * state), else 0. */
int vt6442_can_msg_read_from_vtmcr(vt6442_can_msg_struct *client_or_message);
/* 0 (the client appended to the message's), 100 for a message without a ring, 101 without
 * memory. */
int vt6442_can_vtmcr_client_create(vt6442_can_msg_struct *message, int policy,
                                   int (*callback)(uint32_t buffer, uint32_t client, const void *element),
                                   vt6442_can_msg_struct **client_out);
/* A record built from a TX message (identifier and format, its last time stamp, the given
 * data) into the target's ring in the target's parts: 0, 5 when the target has no ring or
 * wants a delay, 100 when the source is no TX message. */
int vt6442_can_tx_msg_wr_to_vtmcr(vt6442_can_msg_struct *tx, uint32_t length, const int32_t *data,
                                  vt6442_can_msg_struct *target);
/* The next confirmation in the TX message's ring (identifier and time stamp into it), passed
 * on into the target's ring with the message's data fields: 5 when none, else as above. */
int vt6442_can_tx_msg_read_loopback(vt6442_can_msg_struct *tx, vt6442_can_msg_struct *target);
/* Processed notifications: the entry (errors through the error handler), its request, and
 * its last answer (count of frames and the time of the last; 5 when none came). */
int vt6442_can_msg_proc_register(vt6442_can_msg_struct *message);
int vt6442_can_msg_proc_request(vt6442_can_msg_struct *message);
int vt6442_can_msg_processed_read(vt6442_can_msg_struct *message, double *time, uint32_t *count);
/* Frames waiting in the slave's transmit queue of the message's channel and format. */
uint32_t vt6442_can_msg_txqueue_level_read(const vt6442_can_msg_struct *message);
int vt6442_check_subint(unsigned slot, int32_t n);
int vt6442_check_format(uint32_t format);
/* Range of the identifier, the receive summary and the remote conflicts (143). */
int vt6442_check_ident(const vt6442_can_channel_struct *channel, const vt6442_can_msg_struct *message);
/* 143 when the message would be taken for one of the channel's remote identifiers. */
int vt6442_check_txrm_id(const vt6442_can_channel_struct *channel, const vt6442_can_msg_struct *message);
/* The check above for every sending message of the channel in the channel's format. */
int vt6442_check_all_id(const vt6442_can_channel_struct *channel);
int vt6442_check_timing(vt6442_can_channel_struct *channel, uint32_t kind, double start, double repetition,
                        double *timeout);

/* ---- services, data RAM and clearing --------------------------------------------------- */

/* Values of a channel the slave reports on request. Value words: 0 the bus state (0, 1, or
 * 2 for bus-off), 1-18 one each for flag bits 1-7, 12-19, 21, 22, 24, 19 and 20 the two
 * raw words, 21 the two 16-bit halves of bit 25. Flag bit 23: the raw form (words 19, 20). */
#define VT6442_SERVICE_RAW (1u << 23)
typedef struct vt6442_can_service_struct {
  uint32_t value[22];
  uint32_t slot, queue, flags;
  int32_t entry;
} vt6442_can_service_struct;

vt6442_can_service_struct *vt6442_can_service_register(vt6442_can_channel_struct *channel, uint32_t flags);
int vt6442_can_service_request(vt6442_can_service_struct *service);
int vt6442_can_service_read(vt6442_can_service_struct *service);

/* Raw words of the slave's data RAM: a read entry answers count words from address when
 * requested; a write entry takes count words with each write. Reads always go on the
 * services queue 6 (records on a message queue would be taken by the message update). */
int vt6442_can_mem_read_register(uint32_t base, uint32_t queue, int32_t *entry, uint32_t address, uint32_t count);
int vt6442_can_mem_read_request(uint32_t base, uint32_t queue, int32_t entry);
int vt6442_can_mem_read(uint32_t base, uint32_t queue, int32_t entry, uint32_t *dst);
int vt6442_can_mem_write_register(uint32_t base, uint32_t queue, int32_t *entry, uint32_t address, uint32_t count);
int vt6442_can_mem_write(uint32_t base, uint32_t queue, int32_t entry, const uint32_t *words);
/* 8, 9 or 10 for the slave's state of the queue (cleared then), else 0. */
int vt6442_can_error_read(uint32_t base, uint32_t queue);

/* Records of a queue into its message objects (buffer warnings and reads). */
int vt6442_can_msg_update_all(int slot, uint32_t queue);
int vt6442_can_msg_update_clear(int slot, uint32_t queue);
/* The update of every message queue (0-5) of the board. */
int vt6442_can_msg_copy_all_to_mem(uint32_t base);
/* Drops everything the slave delivered: rings drained (callbacks still called), entry
 * buffers zeroed, messages cleared with their list queues and ring buffers. */
void vt6442_can_all_data_clear(uint32_t base);

#ifdef __cplusplus
}
#endif
#endif
