/* Data acquisition: the object model the host drives (manager, applications, servers,
 * lists, clients), their handles and the database that finds them, the parameters that set
 * a list up, and the list buffers the per-step service writes. Objects live in the
 * background heap; status blocks and queues in global memory the host reads. */
#ifndef ZPR_VTDAQ_H
#define ZPR_VTDAQ_H

#include <stdint.h>

#include "mqueue.h"
#include "vtstd.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { VTDAQ_KIND_MANAGER = 1, VTDAQ_KIND_SERVER = 2, VTDAQ_KIND_LIST = 3, VTDAQ_KIND_CLIENT = 4 };

enum {
  VTDAQ_OK = 0,
  VTDAQ_E_NULL = -100, /* null argument or no memory */
  VTDAQ_E_AHEAD = -110,
  VTDAQ_E_OBJECT = -130,
  VTDAQ_E_KIND = -140,
  VTDAQ_E_PARAMETER = -150,
  VTDAQ_E_VALUE = -160,
  VTDAQ_E_SIZE = -162,
  VTDAQ_E_NOT_NOW = -165,
  VTDAQ_E_INCONSISTENT = -167,
  VTDAQ_E_SWITCH_PENDING = -168,
  VTDAQ_E_ELEMENT_SIZE = -220,
  VTDAQ_E_LIST_BUFFER = -225,
  VTDAQ_E_NOT_STOPPED = -230,
  VTDAQ_E_SHM_CREATE = -240,
  VTDAQ_E_SHM_DESTROY = -250,
  VTDAQ_E_APPLICATION = -260,
  VTDAQ_E_EQUATION = -300,
  VTDAQ_E_NEVER_CONFIGURED = -330,
  VTDAQ_E_REMOTE_TRIGGER = -450,
  VTDAQ_E_OVERWRITTEN = -800,
  VTDAQ_E_NULL_BUFFER = -804,
  VTDAQ_E_NOTHING_NOW = -813,
  VTDAQ_E_EMPTY = -814,
  VTDAQ_E_OUTPUTS = -830,
};

/* Parameter ids: the top byte is the value type, 0x..02.... servers, 0x..03.... lists. */
enum {
  VTDAQ_P_MANAGER_VERSION = 0x06002001,
  VTDAQ_P_OVERFLOW_BUDGET = 0x06002002,
  VTDAQ_P_SHM_SIZE = 0x06002003,
  VTDAQ_P_APPLICATION_ID = 0x06002004,
  VTDAQ_P_SERVER_WORD5 = 0x06002005,
  VTDAQ_P_SERVER_ONCE = 0x06002007,
  VTDAQ_P_CPU_PERIOD = 0x12002001,
  VTDAQ_P_TS_PERIOD = 0x12002002,
  VTDAQ_P_CPU_PERIOD2 = 0x12002003,
  VTDAQ_P_TS_PERIOD2 = 0x12002004,

  VTDAQ_P_IN_SAMPLES = 0x06003001,
  VTDAQ_P_START_AT_ACTIVATION = 0x06003002,
  VTDAQ_P_DOWNSAMPLING = 0x06003003,
  VTDAQ_P_TS_SOURCE = 0x06003004,
  VTDAQ_P_LIST_WORD5 = 0x06003005,
  VTDAQ_P_RETRIGGER = 0x06003006,
  VTDAQ_P_LIST_WORD7 = 0x06003007,
  VTDAQ_P_LIST_WORD8 = 0x06003008,
  VTDAQ_P_SERVICE = 0x06003009,
  VTDAQ_P_BOARD_TS = 0x06003010,
  VTDAQ_P_LIST_WORD11 = 0x06003011,
  VTDAQ_P_LIST_WORD12 = 0x06003012,
  VTDAQ_P_SINGLE_SHOT = 0x06003013,
  VTDAQ_P_PRETRIGGER_FILL = 0x06003014,
  VTDAQ_P_DURATION = 0x12003101,
  VTDAQ_P_START_DELAY = 0x12003102,
  VTDAQ_P_STOP_DELAY = 0x12003103,
  VTDAQ_P_PERIOD = 0x12003104,
  VTDAQ_P_START_TIMEOUT = 0x12003105,
  VTDAQ_P_STOP_TIMEOUT = 0x12003106,
  VTDAQ_P_START_EQUATION = (int)0xA1003201,
  VTDAQ_P_STOP_EQUATION = (int)0xA1003202,
};

/* Status bits of a list (status, events, host_status). */
#define VTDAQ_ST_ACTIVE 0x80000000u
#define VTDAQ_ST_STOPPED 0x40000000u
#define VTDAQ_ST_START_EVENT 0x20000000u
#define VTDAQ_ST_STOP_EVENT 0x10000000u
#define VTDAQ_ST_RECORDING 0x08000000u
#define VTDAQ_ST_WAITING 0x04000000u
#define VTDAQ_ST_OVERWRITTEN 0x02000000u
#define VTDAQ_ST_OVERFLOW_DROPPED 0x01000000u
#define VTDAQ_ST_PRETRIGGER_FILL 0x00800000u
#define VTDAQ_ST_NEW_DATA 0x00010000u

/* List option bits. */
#define VTDAQ_OPT_START_EQUATION 0x80000000u
#define VTDAQ_OPT_STOP_EQUATION 0x40000000u
#define VTDAQ_OPT_START_TIMEOUT 0x20000000u
#define VTDAQ_OPT_STOP_TIMEOUT 0x10000000u

#define VTDAQ_BUCKETS 59
#define VTDAQ_MAX_SERVICES 64
#define VTDAQ_ID_DAQ 4404
#define VTDAQ_VERSION_WORD 0x00010001u

typedef struct VtDaq_ObjectHandle {
  uint32_t owner;
  uint32_t object; /* the object's board address: the database key */
  uint32_t kind;
} VtDaq_ObjectHandle;

typedef struct vtdaq_entry {
  uint32_t object;
  uint32_t kind;
  VtDaq_ObjectHandle *handle;
} vtdaq_entry;

typedef struct vtdaq_node {
  struct vtdaq_node *next;
  uint32_t key;
  vtdaq_entry *entry;
} vtdaq_node;

typedef struct vtdaq_database {
  vtdaq_node *buckets[VTDAQ_BUCKETS + 1]; /* one spare */
  uint32_t count;
  uint32_t bucket_count;
} vtdaq_database;

typedef struct vtdaq_equation {
  uint32_t type_code, code_word, bytes;
  uint32_t *words;
  /* Set when the configuration is applied: every fixed address of the words lies in board
   * memory for armed_base, so that evaluations with that base read them unchecked. */
  uint32_t armed, armed_base;
} vtdaq_equation;

/* A variable as stored: {address, size, pointer levels, offsets 1..3, spare}. */
typedef struct vtdaq_variable {
  uint32_t address, size, levels, offset[3], spare;
} vtdaq_variable;

typedef struct vtdaq_config {
  uint32_t may_run_changed;
  double duration;
  uint32_t duration_set;
  uint32_t d;
  uint32_t var_count;
  vtdaq_variable *vars;
  uint32_t needs_stop_changed;
  vtdaq_equation start_eqn, stop_eqn;
  double start_delay, start_timeout, stop_delay, stop_timeout, period;
  uint32_t in_samples, start_at_activation, ts_source, word5, retrigger, single_shot, pretrigger_fill, board_ts;
  uint32_t word7, word8, word11, word12;
  uint32_t service;
  uint32_t options;
} vtdaq_config;

/* List buffer: a header the host never sees, then n elements of data size + 28 bytes. */
typedef struct vtdaq_window {
  uint64_t start, stop;
  uint32_t start_valid, stop_valid;
} vtdaq_window;

typedef struct vtdaq_list_buffer {
  volatile uint64_t write_counter;
  volatile uint64_t read_counter;
  uint64_t activation_position;
  vtdaq_window window[2];
  volatile uint8_t writer_window, reader_window;
  uint8_t reader_started; /* the reader has taken its window's first record */
  uint32_t n;
  uint32_t element_size; /* data size + 28, rounded up to 8 */
  uint32_t data_size;
  struct vtdaq_list *list;
  uint8_t *elements;
} vtdaq_list_buffer;

/* Status block in global memory, shared with the host. */
typedef struct vtdaq_status_block {
  volatile uint32_t status;      /* events | status */
  volatile uint32_t pending;     /* bytes sent and not acknowledged */
  volatile uint32_t host_taken;  /* host: bytes taken from the queue */
  volatile uint32_t host_ack;    /* host: bits to clear; 0x10000 also takes host_taken */
  volatile uint32_t host_status; /* host_status */
} vtdaq_status_block;

#define VTDAQ_MAX_OUTPUTS 5
struct vtdaq_channel;

/* Overflow buffer: packets between the ring and the outputs' queues, each a 4-byte header
 * (most significant byte first) and its bytes; a 0 header ends the data. */
typedef struct vtdaq_overflow {
  uint8_t *data;
  uint32_t written;
  uint32_t read[VTDAQ_MAX_OUTPUTS];
  uint32_t finished;
  uint32_t capacity;
  struct vtdaq_overflow *next;
  struct vtdaq_channel *channel;
} vtdaq_overflow;

typedef int (*vtdaq_send_op)(mqueue_struct *queue, const void *data, int n);

typedef struct vtdaq_output {
  mqueue_struct *queue;
  vtdaq_overflow *reading;
  vtdaq_send_op send;
  uint32_t external;      /* the queue is another party's: never fed from here */
  uint32_t own_queue;     /* created with the output, destroyed with it */
  uint32_t descriptor[6]; /* what the host is given: status block, queue region, ... */
  uint32_t sent_pending, noted;
  uint32_t number;
  struct vtdaq_output *next;
  struct vtdaq_channel *channel;
} vtdaq_output;

typedef struct vtdaq_channel {
  uint32_t max_packet, fragment;
  uint32_t buffer_count;
  vtdaq_output *outputs;
  uint32_t output_count;
  vtdaq_overflow *writing; /* the buffer packets go into */
  vtdaq_overflow *buffers; /* oldest first */
  /* A record is copied here before it goes into a buffer, so that one the writer overtakes
   * during the copy is never sent. */
  uint8_t *stage;
  uint32_t stage_capacity;
  struct vtdaq_list *list;
} vtdaq_channel;

/* A trigger: delay in samples, the equation's code word and the evaluator's state after it
 * (zeroed at every apply). */
#define VTDAQ_TRIGGER_STATE_BYTES 464
typedef struct vtdaq_trigger {
  int32_t delay_samples;
  uint32_t owner;
  double minus_one;
  uint32_t code_word;
  uint32_t pad;
  uint64_t state[VTDAQ_TRIGGER_STATE_BYTES / 8];
} vtdaq_trigger;

struct vtdaq_application;
struct vtdaq_manager;

typedef struct vtdaq_service_entry {
  uint32_t calls;
  uint32_t ts_source1;
  double period;
  struct vtdaq_list *lists;
  struct vtdaq_application *application;
} vtdaq_service_entry;

typedef struct vtdaq_application {
  int32_t id;
  uint32_t base_word, address_base, value;
  vtdaq_service_entry *service[VTDAQ_MAX_SERVICES];
  struct vtdaq_manager *manager;
  struct vtdaq_application *next;
} vtdaq_application;

/* Shared-memory request anchor the host finds through the server's record. */
typedef struct vtdaq_shm_anchor {
  volatile uint32_t last, size, request;
} vtdaq_shm_anchor;

typedef struct vtdaq_shm_record {
  uint32_t size; /* rounded up to 32 */
  vtdaq_shm_anchor *anchor;
} vtdaq_shm_record;

typedef struct vtdaq_server {
  uint32_t word7, application_id, word5, budget, shm_size;
  uint32_t budget_left;
  uint32_t not_applied;
  vtdaq_shm_record *shm;
  struct vtdaq_list *lists;
  vtdaq_application *application;
  struct vtdaq_manager *manager;
  struct vtdaq_server *next;
} vtdaq_server;

enum { VTDAQ_ACQ_NEW = 0, VTDAQ_ACQ_RECORDING = 1, VTDAQ_ACQ_WAITING = 2, VTDAQ_ACQ_CONFIGURED = 3 };
enum { VTDAQ_RUN_RUNNING = 0, VTDAQ_RUN_STOPPED = 1, VTDAQ_RUN_FILLING = 2 };
enum { VTDAQ_REQ_NONE = 0, VTDAQ_REQ_ACTIVATE = 1, VTDAQ_REQ_DEACTIVATE = 2 };

typedef struct vtdaq_list {
  uint32_t samples;
  uint32_t sent_records; /* data records put into the channel */
  uint32_t trigger_count;
  uint32_t object;
  uint32_t config_count;
  uint32_t record_kind;
  volatile uint32_t status, events, host_status;
  uint32_t activation_count;
  vtdaq_status_block *block;
  uint32_t not_configured;
  volatile uint32_t switch_pending;
  volatile uint32_t new_config_pending;
  volatile uint32_t busy;
  uint32_t acq_state, run_state;
  volatile uint32_t request;
  uint32_t end_record_written;
  vtdaq_trigger start, stop;
  double remaining;
  uint32_t duration_active;
  ts_timestamp_struct record_start, deadline;
  int32_t start_timeout_count;
  ts_timestamp_struct start_deadline;
  int32_t stop_timeout_count;
  ts_timestamp_struct stop_deadline;
  double stop_delay_seconds;
  uint32_t d;                   /* downsampling the service uses */
  double duration;              /* duration the service uses */
  vtdaq_variable *retired_vars; /* the service's previous array, freed in the background */
  vtdaq_list_buffer *read_buf, *write_buf, *new_buf;
  vtdaq_config active, pending;
  vtdaq_channel *channel;
  struct vtdaq_list *next_of_server, *next_of_service;
  vtdaq_server *server;
  vtdaq_service_entry *entry;
} vtdaq_list;

typedef struct vtdaq_manager {
  uint32_t version;
  void *pipe;
  uint32_t ready;
  vtdaq_database *db;
  vtdaq_server *servers;
  vtdaq_application *applications;
  VtDaq_ObjectHandle handle;
} vtdaq_manager;

/* Database. */
vtdaq_database *VtDaq_CreateDatabase(uint32_t buckets);
uint32_t VtDaq_Hash(uint32_t key);
int VtDaq_FindKey(vtdaq_database *db, uint32_t key, vtdaq_entry *out);
int VtDaq_InsertKey(vtdaq_database *db, uint32_t key, vtdaq_entry *entry);
int VtDaq_DeleteKey(vtdaq_database *db, uint32_t key);
uint32_t VtDaq_GetObjectAddress(const VtDaq_ObjectHandle *handle);
uint32_t VtDaq_GetObjectType(const VtDaq_ObjectHandle *handle);

/* Objects. */
void *VtDaq_Init(int unused1, int unused2, int unused3);
int VtDaq_InitMP(void);
/* The call channel (entry 4623); null when it cannot be made. */
void *VtDaq_HostCommunicationInit(void);
int VtDaq_CreateFiFoCmdQueue(void);
#define VTDAQ_ID_RPC_CHANNEL 4623
vtdaq_manager *VtDaq_Manager(void); /* null before VtDaq_Init */
int VtDaq_CreateObject(int u1, int u2, uint32_t kind, const VtDaq_ObjectHandle *parent, VtDaq_ObjectHandle **out);
int VtDaq_DeleteObject(int u1, int u2, const VtDaq_ObjectHandle *handle);
int VtDaq_ActivateObject(int u1, int u2, const VtDaq_ObjectHandle *handle);
int VtDaq_DeactivateObject(int u1, int u2, const VtDaq_ObjectHandle *handle);
int VtDaq_GetObjectState(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t mask, uint32_t *out);
int VtDaq_AddVariables(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t count, const uint32_t *descriptors);
int VtDaq_ApplyConfiguration(int u1, int u2, const VtDaq_ObjectHandle *handle, const void **out_record,
                             uint32_t *out_value);
int VtDaq_CreateApplication(int32_t id, uint32_t base, uint32_t value, int flag);
int VtDaq_ClearApplication(int32_t id);
vtdaq_list *VtDaq_ListOf(const VtDaq_ObjectHandle *handle);     /* null when not a list */
vtdaq_server *VtDaq_ServerOf(const VtDaq_ObjectHandle *handle); /* null when not a server */
void VtDaq_PublishStatus(vtdaq_list *list);

/* Parameters. */
int VtDaq_Set32BitParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, uint32_t value);
int VtDaq_Get32BitParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, uint32_t *value);
int VtDaq_Set64BitParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, double value);
int VtDaq_Get64BitParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, double *value);
int VtDaq_SetRpnEqnParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, uint32_t type_code,
                             uint32_t code_word, uint32_t bytes, const uint32_t *words);
int VtDaq_GetRpnEqnParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, uint32_t *type_code,
                             uint32_t *code_word, uint32_t *bytes, uint32_t *words, uint32_t capacity);
int VtDaq_SetPtrParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, uint32_t value);
int VtDaq_GetPtrParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, uint32_t *value);
/* Equation blocks: {type code, code word, byte size, 0} then the words. */
int VtDaq_SetParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, const void *block, uint32_t size);
int VtDaq_GetParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, void *buffer, uint32_t *size);
void VtDaq_CreateListConfiguration(vtdaq_config *config);
void VtDaq_FreeListConfiguration(vtdaq_config *config);
int VtDaqCheckConfigurationConsistency(const vtdaq_list *list, const vtdaq_config *config);
int VtDaq_ApplyListConfiguration(vtdaq_list *list, const void **out_record, uint32_t *out_value);
uint32_t VtDaq_GetBufferElementSize(const vtdaq_config *config);
uint32_t GetListBufferElements(const vtdaq_config *config, uint32_t element_size, int32_t start_delay_samples);
int VtDaq_SetCmdTimeout(int timeout);
int VtDaq_GetCmdTimeout(void);
int VtDaq_ReadData(void);
int VtDaq_enableRemoteStartTrigger(void);
int VtDaq_enableRemoteStopTrigger(void);
int VtDaq_disableRemoteStartTrigger(void);
int VtDaq_disableRemoteStopTrigger(void);
int VtDaq_ackRemoteTrigger(void);

/* The per-step service and the background drain. */
int VtDaq_Service(int unused1, int unused2, int service, const ts_timestamp_struct *time_stamp);
int VtDaq_Background(int unused);
int VtDaq_ListBufferWrite(vtdaq_list *list, const ts_timestamp_struct *time_stamp, uint32_t kind);
void VtDaq_UpdateListStatus(vtdaq_list *list);
int VtDaq_ClearData(const VtDaq_ObjectHandle *handle);
int VtDaq_GetListStatus(const VtDaq_ObjectHandle *handle, uint32_t mask, uint32_t *out);
/* Background jobs between drain passes; tests may replace them. */
void VtDaq_BackgroundJobs(void);
void VtDaq_SetBackgroundJobs(void (*jobs)(void));

/* One evaluation of an equation in its type; -300 for a type it has none for or a failure. */
int vtdaq_evaluate(const vtdaq_equation *equation, void *state, uint32_t base, double *value);
/* Checks the equation's fixed addresses once for the base it will be evaluated with. */
void vtdaq_arm_equation(vtdaq_equation *equation, uint32_t base);

/* List buffers and data channels. */
int VtDaq_CreateListBuffer(vtdaq_list *list, uint32_t n, uint32_t data_size, vtdaq_list_buffer **out);
int VtDaq_DestroyListBuffer(vtdaq_list_buffer *buffer);
vtdaq_channel *VtDaq_CreateDataChannel(vtdaq_list *list);
void VtDaq_DeleteDataChannel(vtdaq_channel *channel);
/* -830 above five outputs; a new output receives only packets written after it. */
int VtDaq_CreateDataChannelOutput(vtdaq_channel *channel, vtdaq_send_op send, mqueue_struct *queue, uint32_t external,
                                  vtdaq_output **out);
void VtDaq_DeleteDataChannelOutput(vtdaq_output *output);
/* One packet into the channel's buffers: 0, or -100 when no buffer can be made. */
int VtDaq_WriteData(vtdaq_list *list, const void *record, uint32_t length);
void VtDaq_OverflowBufferSendData(vtdaq_list *list);
/* Drops every packet not yet sent (the host's clear). */
void VtDaq_ClearChannel(vtdaq_channel *channel);
uint32_t VtDaq_OverflowCapacity(uint32_t packet_size);
vtdaq_shm_record *VtDaq_ServerShmBufferCreate(uint32_t size);
int VtDaq_ServerShmBufferDestroy(vtdaq_shm_record *record);
/* Variables by descriptor {address, size, levels, offsets 1..3, spare} from absolute
 * addresses: the byte total, -1 when the next one does not fit, -100, -130. */
int VtDaq_ReadVariables(const VtDaq_ObjectHandle *handle, uint32_t count, const uint32_t *descriptors, void *buffer,
                        uint32_t size);
int VtDaq_WriteVariables(const VtDaq_ObjectHandle *handle, uint32_t count, const uint32_t *descriptors,
                         const void *data, uint32_t size);
int VtDaq_GetTimeStamp(const VtDaq_ObjectHandle *handle, ts_timestamp_struct *out);

/* The call server: one request from the call pipe per call, answered on it. */
typedef void (*VtDaq_CallStub)(void *pipe);
#define VTDAQ_CALLS 24
extern const VtDaq_CallStub vt_daq_handler_table[VTDAQ_CALLS];
int VtDaq_RpcServer(int ignored, const VtDaq_CallStub *table, void *pipe);

/* Answers the server's pending shared-memory request: byte total, -220, or 0 for none. */
int VtDaq_ReadWriteVariables(vtdaq_server *server);

#ifdef __cplusplus
}
#endif
#endif
