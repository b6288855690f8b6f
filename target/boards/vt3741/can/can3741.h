/* The VT3741's CAN piggy-back module: start-up and firmware handshake, channels and bit
 * timing, message registration and transmission, reception, services and module memory,
 * time base and alive signal, error reporting. The module is reached only through its
 * module address, its dual-port memory (zpr_sim_can3741.h names the words) and the
 * master/slave channels over it; names and numbers are the module firmware's. */
#ifndef ZPR_CAN3741_H
#define ZPR_CAN3741_H

#include <stdint.h>

#include "vtmcom.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives the CAN driver's records, shared tables and calls, with state kept per slot in arrays of
   16. A channel is made from a module address, messages and services are registered on that
   channel, and the returned records are then passed to the send, request and read calls. Start-up
   and time base calls take the module address, while several checks and updates take the slot
   number, so the two must not be exchanged. Many records carry a slot, a queue and an entry index,
   which together say where their data belongs in the module's communication. */
#define CAN_TP1_MODULE_TYPE 64
#define CAN_TP1_MSG_MODULE 16

/* The five message kinds, matching the five register functions below. */
enum { CAN_TP1_TX = 16, CAN_TP1_RX = 17, CAN_TP1_RM = 18, CAN_TP1_RQTX = 19, CAN_TP1_RQRX = 20 };
/* Separate bits to be combined with OR: data and time together are 0x01 + 0x04 = 0x05. Bit 0x08 is
   not assigned. */
enum { CAN_TP1_INFORM_DATA = 0x01, CAN_TP1_INFORM_ID = 0x02, CAN_TP1_INFORM_TIME = 0x04, CAN_TP1_INFORM_DELAY = 0x10 };
#define CAN_TP1_ENTRY_WORDS 11

/* What a channel's later calls need, so they take this record instead of an address and a channel
   number. It holds the bit timing as register values, not as a baud rate. */
typedef struct can_tp1_channel_struct {
  uint32_t address, slot;
  int32_t entry_index;
  uint32_t channel, btr0, btr1, clock, mask_format;
  int32_t status_subint;
} can_tp1_channel_struct;

/* The place of a message's processed information, kept apart from the message's own slot, queue
   and entry index. A message refers to it through processed_record. */
typedef struct can_tp1_processed_struct {
  uint32_t slot, queue;
  int32_t entry_index;
} can_tp1_processed_struct;

/* Declared by name only: the message holds just a pointer, so users of this header need not know
   the list's layout. */
struct vtlist_struct; /* queue of received entries */
struct can_tp1_msg_struct;
/* Gets the message record together with the entry's raw words, which it may read but not change. */
typedef void (*can_tp1_msg_callback)(struct can_tp1_msg_struct *msg, const uint32_t *entry);

/* One registered message with its last data and status. Data bytes are held one to an int, at most
   eight of them. The record also links messages to each other: clients points to an array of
   message pointers and owner to a single message, so a record must not be released while others
   still refer to it. */
typedef struct can_tp1_msg_struct {
  double timestamp;
  float deltatime, delaytime;
  int processed, datalen, data[8];
  uint32_t identifier;
  int format, slot, queue;
  int32_t entry_index;
  int msg_no, type, inform;
  uint32_t timecount, timecount_high;
  int status, txqueue_ready;
  struct vtlist_struct *list_queue;
  can_tp1_channel_struct *channel_object;
  can_tp1_processed_struct *processed_record;
  int ring_buffer;
  struct can_tp1_msg_struct **clients;
  int client_count;
  int client_index;
  struct can_tp1_msg_struct *owner;
  can_tp1_msg_callback callback;
} can_tp1_msg_struct;

/* Results are stored in the record itself, so the caller reads its fields after a successful read
   instead of passing a buffer. One record serves one service type on one queue. */
typedef struct can_tp1_service_struct {
  uint32_t bus_status;
  uint32_t values[13];
  uint32_t value16;
  uint32_t value32;
  uint32_t value, value2, halves;
  uint32_t slot, queue, service_type;
  int32_t entry_index;
} can_tp1_service_struct;

/* The module address is passed along with the number, so one function can serve several modules. */
typedef void (*can_tp1_subint_handler)(uint32_t module_address, int number);

/* ---- start-up and handshake ---- */
void can_tp1_communication_init(uint32_t address, int reinit);
/* 0, or the code reported (fatal). */
int can_tp1_init(uint32_t address, int line);
int can_tp1_go_on(uint32_t address);
int can_tp1_freq_info(uint32_t address);
int can_tp1_get_processor_type(uint32_t address);
/* Frequencies are given in Hz here and in the two calls that follow. */
int can_tp1_is_frequency_supported(uint32_t address, uint32_t hz);
int can_tp1_set_frequency(uint32_t address, uint32_t hz);
int can_tp1_frequency_select(uint32_t address, uint32_t hz);
uint32_t can_tp1_default_frequency_set(uint32_t address);
uint32_t can_tp1_max_frequency_get(uint32_t address);
uint32_t can_tp1_frequency_get(uint32_t address);
int can_tp1_firmware_select(uint32_t address, int variant);
uint32_t can_tp1_fw_variant_get(uint32_t address);
void can_tp1_print_version(uint32_t address, uint32_t version);
int can_tp1_check_version(uint32_t version);
int can_tp1_sint_init(uint32_t address, int line);
/* Takes no arguments, so it has to find out by itself which module interrupted, unlike the
   sub-interrupt handlers, which are told. */
void can_tp1_int_handler(void);
int can_tp1_subint_get(uint32_t address);
void can_tp1_subint_acknowledge(uint32_t address);
int can_tp1_subint_request(uint32_t address, int n);
/* The table below has one element per slot, so a module has one CAN handler at a time and that
   handler must tell the sub-interrupts apart by number. */
can_tp1_subint_handler can_tp1_subint_handler_install(uint32_t address, can_tp1_subint_handler handler);
/* Has the signature of a sub-interrupt handler, so it can fill a table element that would
   otherwise be null. */
void can_tp1_callback_dummy_fcn(uint32_t address, int number);
void ser_tp1_callback_dummy_fcn(uint32_t address, int number);
/* Forgets what the driver holds of a slot, as a restart of the unit would (tests). */
void can_tp1_slot_forget(uint32_t address);
/* The serial layer's check of a serial sub-interrupt (16-31); all are taken without it. */
int ser_tp1_subint_valid(uint32_t address, int number) __attribute__((weak));

/* These arrays are indexed by slot, 0 to 15, and not by module address. */
extern uint16_t init_done[16];
extern uint32_t can_tp1_cpu_freq[16];
extern uint32_t can_tp1_firmware[16];
extern uint32_t can_tp1_firmware_version[16];
extern double can_tp1_timerticks[16];
extern vtmcom_set can_tp1_task_list[16];
/* CAN and serial sub-interrupts have separate handler tables, since the serial ones use the
   numbers 16 to 31. */
extern can_tp1_subint_handler can_tp1_subint_handler_table[16], ser_tp1_subint_handler[16];
extern uint16_t vt3741_module_descriptor_table[16];

/* ---- channels and bit timing ---- */
can_tp1_channel_struct *can_tp1_channel_init(uint32_t address, int channel, uint32_t baud, int mask_format,
                                             int status_subint);
/* Takes the two bit timing register values directly where the plain call takes a baud rate; the
   remaining arguments are the same. */
can_tp1_channel_struct *can_tp1_channel_init_advanced(uint32_t address, int channel, uint32_t btr0, uint32_t btr1,
                                                      int mask_format, int status_subint);
/* Needs the record from one of the two init calls. It returns nothing, so a caller cannot learn of
   a failure from the call itself. */
void can_tp1_channel_start(can_tp1_channel_struct *ch, int mode);
int can_tp1_channel_txqueue_clear(can_tp1_channel_struct *ch);
int can_tp1_channel_BOff_go(can_tp1_channel_struct *ch);
int can_tp1_channel_BOff_return(can_tp1_channel_struct *ch);
int can_tp1_channel_all_sleep(can_tp1_channel_struct *ch);
int can_tp1_channel_all_wakeup(can_tp1_channel_struct *ch);
int can_tp1_channel_set(can_tp1_channel_struct *ch, int kind, uint32_t value);
/* Gives two values, so both registers come back through pointers and the return value is left for
   the outcome. */
int can_tp1_baudrate_calculate(uint32_t address, int channel, uint32_t baud, uint32_t *btr0, uint32_t *btr1, int quiet);
/* The opposite direction: from register values and a clock to a baud rate. It needs no module and
   can be used on any pair of values. */
uint32_t can_tp1_calculate_baudrate(uint32_t btr0, uint32_t btr1, uint32_t clock);
/* Indexed by slot and then by channel, with two channels to a module. */
extern uint8_t can_tp1_channel_started[16][2];
extern uint32_t can_tp1_glob_id[16][2], can_tp1_glob_no[16][2], can_tp1_glob_mask[16][2];
/* Sixteen elements per slot, one for each CAN sub-interrupt number from 0 to 15. */
extern uint8_t can_tp1_subints[16][16];

/* ---- registration and transmission ---- */
can_tp1_msg_struct *can_tp1_msg_tx_register(can_tp1_channel_struct *ch, int queue, uint32_t id, int format, int inform,
                                            int subint, float start, float repetition, float timeout);
/* Has no start, repetition or timeout, unlike the transmit and request registrations, which take
   all three. */
can_tp1_msg_struct *can_tp1_msg_rm_register(can_tp1_channel_struct *ch, int queue, uint32_t id, int format, int inform,
                                            int subint);
can_tp1_msg_struct *can_tp1_msg_rx_register(can_tp1_channel_struct *ch, int queue, uint32_t id, int format, int inform,
                                            int subint);
can_tp1_msg_struct *can_tp1_msg_rqtx_register(can_tp1_channel_struct *ch, int queue, uint32_t id, int format,
                                              int inform, int subint, float start, float repetition, float timeout);
/* Takes the request message in place of channel, queue, identifier and format, so the request must
   be registered first. */
can_tp1_msg_struct *can_tp1_msg_rqrx_register(can_tp1_msg_struct *rqtx, int inform, int subint);
int can_tp1_check_subint(int slot, int n);
int can_tp1_check_format(int format);
/* The timeout comes by pointer, so the check can adjust it for the caller; start and repetition
   are only read. */
int can_tp1_check_timing(can_tp1_channel_struct *ch, int type, float *timeout, float start, float repetition);
int can_tp1_check_ident(can_tp1_channel_struct *ch, can_tp1_msg_struct *msg);
int can_tp1_check_txrm_id(can_tp1_channel_struct *ch, can_tp1_msg_struct *msg);
int can_tp1_check_all_id(can_tp1_channel_struct *ch);
/* The entry index is passed by pointer and can be filled in by the call; words must hold at least
   n values. */
int can_tp1_register(can_tp1_msg_struct *msg, int32_t *entry_index, int command, int zero, int n,
                     const uint32_t *words);
int can_tp1_msg_trigger(can_tp1_msg_struct *msg, float delay);
/* Takes data but no delay; the trigger takes a delay but no data, and the send call takes both. */
int can_tp1_msg_write(can_tp1_msg_struct *msg, int len, const int *data);
int can_tp1_msg_send(can_tp1_msg_struct *msg, int len, const int *data, float delay);
int can_tp1_msg_send_id(can_tp1_msg_struct *msg, uint32_t id, int len, const int *data, float delay);
/* Unlike the other identifier send it has no delay argument; the delay belongs to the queue's
   initialisation below. */
int can_tp1_msg_send_id_queued(can_tp1_msg_struct *msg, uint32_t id, int len, const int *data);
int can_tp1_msg_txqueue_init(can_tp1_msg_struct *msg, int mode, float delay);
/* The kind decides what value must point to, and the compiler cannot check that the two match. */
int can_tp1_msg_set(can_tp1_msg_struct *msg, int kind, const void *value);
int can_tp1_msg_sleep(can_tp1_msg_struct *msg);
int can_tp1_msg_wakeup(can_tp1_msg_struct *msg);
int can_tp1_msg_rqtx_activate(can_tp1_msg_struct *msg);
/* The result is unsigned, so it must not be tested for a negative error code. */
uint32_t can_tp1_msg_txqueue_level_read(can_tp1_msg_struct *msg);
extern uint32_t can_tp1_msg_no[16];
extern uint32_t can_tp1_max_idx[16][7];
/* For each slot and each of seven queues, an array of pointers to message records. It is grown as
   entries are added, so a pointer into the array must not be kept across a registration, and new
   slots stay null until filled. */
extern can_tp1_msg_struct **can_tp1_msg_map[16][7];
extern uint32_t can_tp1_msg_map_slots[16][7];
/* Grows a queue's map to its entry count, new slots null: 0 or 101. */
int can3741_msg_map_grow(int slot, int q);
extern uint32_t can_tp1_rm_msg_no[16][2];
extern uint32_t *can_tp1_rm_id_list[16][2];
/* Eight elements, although the maps above have seven queues: an index here runs from 0 to 7 and is
   not itself an index into those maps. */
extern const int can_tp1_queue_remapping[8];
/* Nine elements, one for each data length from 0 to 8 bytes. */
extern const int can_len_arr[9];

/* ---- reception, services, module memory ---- */
int can_tp1_msg_update_all(int slot, int queue);
int can_tp1_msg_update_clear(int slot, int queue);
int can_tp1_msg_read(can_tp1_msg_struct *msg);
int can_tp1_msg_read_from_mem(can_tp1_msg_struct *msg);
void can_tp1_msg_copy_all_to_mem(uint32_t address);
int can_tp1_msg_queue_level(can_tp1_msg_struct *msg);
void can_tp1_msg_clear(can_tp1_msg_struct *msg);
void can_tp1_all_data_clear(uint32_t address);
/* The new client comes back through out, leaving the return value for the outcome. The callback is
   an untyped pointer, so the compiler does not check its signature. */
int can_tp1_vtmcr_client_create(can_tp1_msg_struct *msg, int policy, void *callback, can_tp1_msg_struct **out);
int can_tp1_msg_read_from_vtmcr(can_tp1_msg_struct *client);
int can_tp1_tx_msg_write_to_vtmcr(can_tp1_msg_struct *tx, int len, const int *data, can_tp1_msg_struct *target);
int can_tp1_tx_msg_read_loopback(can_tp1_msg_struct *source, int len, const int *data, can_tp1_msg_struct *target);
void can_tp1_msg_processed_register(can_tp1_msg_struct *msg);
/* The three processed calls belong in the order register, request, read; time and flag are
   delivered only by the read. */
int can_tp1_msg_processed_request(can_tp1_msg_struct *msg);
int can_tp1_msg_processed_read(can_tp1_msg_struct *msg, double *time, int *flag);
/* Register once, then request and read as often as values are needed, using the same record. */
can_tp1_service_struct *can_tp1_service_register(can_tp1_channel_struct *ch, uint32_t type);
int can_tp1_service_request(can_tp1_service_struct *s);
int can_tp1_service_read(can_tp1_service_struct *s);
/* Stores an entry index that the request and the read then need, so the variable must outlive this
   call. */
void can_tp1_mem_read_register(uint32_t address, int ignored, int32_t *entry_index, uint32_t mem_address, int count);
int can_tp1_mem_read_request(uint32_t address, int ignored, int32_t entry_index);
/* No length is passed: the buffer must have room for the count given when the entry was
   registered. */
int can_tp1_mem_read(uint32_t address, int ignored, int32_t entry_index, uint32_t *buffer);
void can_tp1_mem_write_register(uint32_t address, int queue, int32_t *entry_index, uint32_t mem_address, int count);
/* The words must likewise number as many as were registered, since this call takes no count. */
int can_tp1_mem_write(uint32_t address, int queue, int32_t entry_index, const uint32_t *words);
void can_tp1_bufferwarn_handler(uint32_t address);
/* Decodes an entry into a record (shared by the reads). */
void can_tp1_msg_decode(can_tp1_msg_struct *msg, const uint32_t *w);

/* ---- time base, packing, alive signal ---- */
void can_tp1_timecount_set(uint32_t address, double seconds);
/* Takes the count with its overflow word, so times beyond one turn of a 32-bit counter can be
   expressed. */
double can_tp1_tcount2tstamp(uint32_t address, uint32_t count, uint32_t overflow);
/* Seconds are a float with 24 significant bits, so large times lose fine resolution: at 16384 s
   the step is about 2 ms. */
uint32_t can_tp1_tstamp2tcount(uint32_t address, float seconds);
uint32_t can_tp1_time2count(float seconds);
double can_tp1_time_convert(uint32_t count, uint32_t overflow);
uint32_t can_tp1_count_convert(double quotient);
void can_tp1_pack_block_8in16(const int *bytes, uint32_t *words, int count);
void can_tp1_unpack_block_16in8(uint32_t *words, int *bytes, int len);
/* The period is passed by pointer, so it must be a variable, and its value may differ after the
   call. */
void can_tp1_alive_signal_enable(uint32_t address, double *period);
uint16_t can_tp1_alive_signal_read(uint32_t address, uint16_t *counter, uint16_t *difference);
int can_tp1_alive(uint32_t address);

/* ---- errors ---- */
int can_tp1_error_handler(int slot, int code, const char *function);
int can_tp1_error_read(uint32_t address, int queue);
/* The module's "CAN_Tp%d_M%d" numbers: its variant word and its ordinal. */
void can_tp1_module_numbers(int slot, int *variant, int *ordinal);

#ifdef __cplusplus
}
#endif
#endif
