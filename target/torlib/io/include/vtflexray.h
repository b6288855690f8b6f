/* FlexRay communication module: a controller-independent layer over the FlexRay board
 * driver. Every controller operation goes through the controller's table of operations,
 * which the driver fills; the module keeps the cluster's cycle count across the 64-cycle
 * wrap, measures the deviation between the cluster's global time and the board's time
 * base, and answers the host's request for the FlexRay time record. */
#ifndef ZPR_VTFLEXRAY_H
#define ZPR_VTFLEXRAY_H

#include <stddef.h>
#include <stdint.h>

#include "vtstd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VTFLEXRAY_MODULE 30
#define VTFLEXRAY_VCM_ID 0x1130
#define VTFLEXRAY_VCM_PARENT 4359

#define VTFLEXRAY_PROTSTATUS_SYNC 2u /* protocol status of a synchronised controller */
#define VTFLEXRAY_CYCLES 64u

/* Error codes (the error handler's texts). */
enum {
  VTFLEXRAY_ERR_MEMORY = 101,
  VTFLEXRAY_ERR_CTRL = 103,
  VTFLEXRAY_ERR_LOCK = 104,
  VTFLEXRAY_ERR_SUBINT = 105,
};

/* Slots of the operations table. */
enum {
  VTFLEXRAY_OP_CTRL_START = 1,
  VTFLEXRAY_OP_CTRL_RESET = 2,
  VTFLEXRAY_OP_CTRL_RESTART = 3,
  VTFLEXRAY_OP_PROTSTATUS_READ = 4,
  VTFLEXRAY_OP_CYCLE_TIME_READ = 5,
  VTFLEXRAY_OP_CYCLE_COUNTER_READ = 6,
  VTFLEXRAY_OP_GLOBAL_TIME_READ = 7,
  VTFLEXRAY_OP_INT_STATUS_READ = 8,
  VTFLEXRAY_OP_INT_STATUS_CLEAR = 9,
  VTFLEXRAY_OP_INT_ENABLE = 11,
  VTFLEXRAY_OP_INT_DISABLE = 12,
  VTFLEXRAY_OP_STATUS_INFO_READ = 13,
  VTFLEXRAY_OP_SYNCSVC_CONFIG = 15,
  VTFLEXRAY_OP_GLOBAL_TIME_RD_FAST = 16,
  VTFLEXRAY_OP_TIMER0_SET = 17,
  VTFLEXRAY_OP_TIMER1_SET = 18,
  VTFLEXRAY_OP_CHANNEL_STATUS_COUNT_READ = 19,
  VTFLEXRAY_OP_SLOTCOUNT_READ = 20,
  VTFLEXRAY_OP_SLOTCOUNT_CONDITION_SET = 21,
  VTFLEXRAY_OP_SLOTCOUNT_CONDITION_GET = 22,
  VTFLEXRAY_OP_CTRL_READ16 = 23,
  VTFLEXRAY_OP_CTRL_WRITE16 = 24,
  VTFLEXRAY_OP_CTRL_BLOCK_READ16 = 25,
  VTFLEXRAY_OP_CTRL_BLOCK_WRITE16 = 26,
  VTFLEXRAY_OP_BUFFER_LOCK = 27,
  VTFLEXRAY_OP_BUFFER_UNLOCK = 28,
  VTFLEXRAY_OP_SUBINT_REGISTER = 38,
  VTFLEXRAY_OP_CTRL_INIT = 40,
  VTFLEXRAY_OP_CHI_VERSION_CHECK = 41,
  VTFLEXRAY_OP_CONFIG_BEGIN = 42,
  VTFLEXRAY_OP_CONFIG_END = 43,
  VTFLEXRAY_OP_TERMINATION_SET = 44,
  VTFLEXRAY_OP_CTRL_START_CMDE = 45,
  VTFLEXRAY_OP_BUFFERDOFFS_SET = 46,
  VTFLEXRAY_OP_CTRL_READ32 = 47,
  VTFLEXRAY_OP_CTRL_WRITE32 = 48,
  VTFLEXRAY_OP_CTRL_BLOCK_READ32 = 49,
  VTFLEXRAY_OP_CTRL_BLOCK_WRITE32 = 50,
  VTFLEXRAY_OP_CTRL_WAIT_TILL_CLR32 = 51,
  VTFLEXRAY_OP_CTRL_STARTUP = 52,
  VTFLEXRAY_OP_BUFFER_UNCOMMIT = 54,
  VTFLEXRAY_OP_DUMMY_BUFFER_ACCESS_DISABLE = 56,
  VTFLEXRAY_OP_DUMMY_BUFFER_ACCESS_ENABLE = 57,
  VTFLEXRAY_OP_ERAY_BUFFER_CONFIG = 58,
  VTFLEXRAY_OP_CTRL_WUP_SEND = 59,
  VTFLEXRAY_OP_CTRL_WUP_RXPARAM_SET = 61,
  VTFLEXRAY_OP_READY_SET = 62,
  VTFLEXRAY_OP_BUFFER_CONFIG_BEGIN = 64,
  VTFLEXRAY_OP_TXBUFFER_REGISTER = 65,
  VTFLEXRAY_OP_RXBUFFER_REGISTER = 66,
  VTFLEXRAY_OP_BUFFER_CONFIG_END = 67,
  VTFLEXRAY_OP_SYNC_BEFORE = 68,
  VTFLEXRAY_OP_SYNC_APPLY = 69,
  VTFLEXRAY_OP_SYNC_AFTER = 70,
  VTFLEXRAY_OP_TXBUFFER_ENABLE = 71,
  VTFLEXRAY_OP_TXBUFFER_DISABLE = 72,
  VTFLEXRAY_OP_CTRL_ERROR_CHECK = 73,
  VTFLEXRAY_OP_CTRL_UPSTREAM_START = 74,
  VTFLEXRAY_OP_CTRL_UPSTREAM_STOP = 75,
  VTFLEXRAY_OP_FEEDTHROUGH_SET = 76,
  VTFLEXRAY_OP_CH_STATUS_READ = 77,
  VTFLEXRAY_OP_HALT_SET = 78,
  VTFLEXRAY_OP_SLOTS = 80,
};

/* Descriptor slot that creates and deletes controllers. */
#define VTFLEXRAY_DRV_CREATE_DELETE 3
#define VTFLEXRAY_DRV_CREATE 1
#define VTFLEXRAY_DRV_DELETE 2

struct vtflexray_ctrl_struct;
struct vtflexray_cluster_struct;

/* Every operation: op(controller, argument block) -> the driver's status. Ours: one block
 * shape for every slot, values in and out in `value`, a record or buffer in `pointer`. */
typedef struct vtflexray_args_struct {
  uint32_t value[6];
  void *pointer;
} vtflexray_args_struct;

typedef int (*vtflexray_op_fn)(struct vtflexray_ctrl_struct *ctrl, vtflexray_args_struct *args);

/* Board-driver descriptor: slot 3 creates (value[0] = 1; value[1] the index, pointer the
 * cluster; the controller back in `ctrl`) or deletes (value[0] = 2, `ctrl` given). */
typedef struct vtflexray_driver_struct {
  int (*slot[4])(const struct vtflexray_driver_struct *driver, vtflexray_args_struct *args,
                 struct vtflexray_ctrl_struct **ctrl);
  void *context;
} vtflexray_driver_struct;

typedef struct vtflexray_ctrl_struct {
  uint32_t cluster_id;
  const vtflexray_op_fn *ops; /* VTFLEXRAY_OP_SLOTS entries */
  int32_t index;
  struct vtflexray_cluster_struct *cluster;
  uint16_t last_protstatus;
  uint8_t wup_flags; /* low nibble channel A, high nibble channel B; 1 = requested */
  uint32_t status_word;
  const vtflexray_driver_struct *driver; /* for the deletion */
  void *driver_data;
} vtflexray_ctrl_struct;

typedef void (*vtflexray_reset_fn)(void);
typedef void (*vtflexray_cluster_reset_fn)(struct vtflexray_cluster_struct *cluster);

typedef struct vtflexray_cluster_struct {
  double macrotick_length; /* s */
  uint32_t macroticks_per_cycle;
  uint32_t cluster_word[2]; /* [0]: the cluster's word of the _mb variant */
  uint32_t cycle_lo;        /* 0-63 */
  uint32_t cycle_wrap;
  uint32_t last_cycle;
  uint32_t cycle_divider; /* of the dispatcher: cycle length / macroticks per cycle - 1 */
  vtflexray_cluster_reset_fn reset_fcn;
  uint32_t ctrl_count;
  vtflexray_ctrl_struct **ctrls;
  /* Ours: what the synchronisation service keeps per cluster. */
  int32_t synchronised;
  int32_t fast_time_read; /* 1: global time by the fast read, 10 deviations averaged */
  int32_t single_ctrl;
} vtflexray_cluster_struct;

typedef struct vtflexray_dispcycle_struct {
  vtflexray_ctrl_struct *ctrl;
  uint32_t cycle_length; /* macroticks */
  uint32_t value;
  uint32_t word;
} vtflexray_dispcycle_struct;

#define VTFLEXRAY_SYNC_HISTORY 10

/* Synchronisation service. The two 64-bit values of the set-up are the threshold and the
 * window in nanoseconds; mode 0 off, 1 a deviation beyond half a cluster period is
 * corrected by one period, 2 taken as measured. */
typedef struct vtflexray_syncsvc_struct {
  vtflexray_ctrl_struct *ctrl;
  vtflexray_cluster_struct *cluster;
  double offset;         /* s: how far the cluster's time is ahead of the board's */
  uint32_t start_cycle;  /* cycle at the offset */
  double start_fraction; /* fraction of that cycle at the offset */
  double period;         /* s: one cluster period (64 cycles) */
  int32_t mode;
  double threshold; /* s */
  double window;    /* s, also the correction limit */
  double deviation[VTFLEXRAY_SYNC_HISTORY];
  double correction;
} vtflexray_syncsvc_struct;

typedef struct vtflexray_status_info_struct {
  vtflexray_ctrl_struct *ctrl;
  uint32_t word[4];
  uint32_t status;
} vtflexray_status_info_struct;

/* The host's time record; its 36 bytes are what host command 33 hands back. */
typedef struct __attribute__((packed, aligned(4))) vtflexray_timestruct {
  int32_t valid;
  int32_t synchronised;
  uint32_t ts_high;
  uint32_t ts_low;
  double macrotick_length;
  uint32_t cycle_counter;
  uint32_t macrotick;
  uint32_t macroticks_per_cycle;
} vtflexray_timestruct;

#ifdef __cplusplus
#define VTFLEXRAY_STATIC_ASSERT static_assert
#else
#define VTFLEXRAY_STATIC_ASSERT _Static_assert
#endif
VTFLEXRAY_STATIC_ASSERT(sizeof(vtflexray_timestruct) == 36, "the host reads 36 bytes");
VTFLEXRAY_STATIC_ASSERT(offsetof(vtflexray_timestruct, ts_high) == 8, "time stamp high");
VTFLEXRAY_STATIC_ASSERT(offsetof(vtflexray_timestruct, macrotick_length) == 16, "macrotick length");
VTFLEXRAY_STATIC_ASSERT(offsetof(vtflexray_timestruct, cycle_counter) == 24, "cycle counter");
VTFLEXRAY_STATIC_ASSERT(offsetof(vtflexray_timestruct, macroticks_per_cycle) == 32, "macroticks per cycle");

/* A sub-interrupt registered before its controller exists: replayed through slot 38 when
 * the controller of that index and cluster is initialised. */
typedef struct vtflexray_subint_struct {
  int32_t ctrl_index;
  vtflexray_cluster_struct *cluster;
  void *entry;
} vtflexray_subint_struct;

/* Module data. */
extern vtflexray_ctrl_struct **vtflexray_ctrl_map;
extern uint32_t vtflexray_no_of_ctrl;
extern vtflexray_ctrl_struct *vtfr_time_src_ctrl;
extern uint32_t vtflexray_cycle_info[3];
extern vtflexray_reset_fn vtflexray_cycle_reset_fcn;

/* Controllers and clusters. */
vtflexray_ctrl_struct *vtflexray_ctrl_init(const vtflexray_driver_struct *driver, vtflexray_cluster_struct *cluster,
                                           int32_t index);
vtflexray_cluster_struct *vtflexray_clustercycle_init(uint32_t macroticks_per_cycle, double macrotick_length);
vtflexray_cluster_struct *vtflexray_clustercycle_init_mb(uint32_t macroticks_per_cycle, double macrotick_length,
                                                         uint32_t cluster_word);
vtflexray_dispcycle_struct *vtflexray_dispcycle_init(vtflexray_ctrl_struct *ctrl, uint32_t cycle_length, uint32_t value,
                                                     uint32_t word);
void vtflexray_ctrl_idx_set(vtflexray_ctrl_struct *ctrl, int32_t index);
uint32_t vtflexray_ctrl_cluster_id_get(const vtflexray_ctrl_struct *ctrl);
void vtflexray_cycle_reset_dummy(vtflexray_cluster_struct *cluster);

/* Cycle count. */
void vtflexray_cluster_cyclecount_update(vtflexray_cluster_struct *cluster);
uint32_t vtflexray_cycle_lo_read(void);
uint32_t vtflexray_cycle_hi_read(void);
uint32_t vtflexray_cluster_cycle_lo_read(const vtflexray_cluster_struct *cluster);
uint32_t vtflexray_cluster_cycle_hi_read(const vtflexray_cluster_struct *cluster);
void vtflexray_cycle_reset_register(vtflexray_reset_fn fn);
void vtflexray_cluster_cycle_reset_register(vtflexray_cluster_struct *cluster, vtflexray_cluster_reset_fn fn);

/* Synchronisation service. */
vtflexray_syncsvc_struct *vtflexray_syncsvc_init(vtflexray_ctrl_struct *ctrl, double offset, uint64_t threshold_ns,
                                                 uint64_t window_ns, int32_t mode);
void vtflexray_syncsvc_syncmode_set(vtflexray_syncsvc_struct *svc, int32_t mode);
void vtflexray_syncsvc_status_get(const vtflexray_syncsvc_struct *svc, int32_t *synchronised);
void vtflexray_syncsvc_sync(vtflexray_syncsvc_struct *svc);
void vtflexray_syncsvc(vtflexray_syncsvc_struct *svc);

/* Host time record (host command 33). */
void vtflexray_timestruct_get(void *record);

/* Controller operations: the driver's status, results through the out parameters. */
int vtflexray_ctrl_start(vtflexray_ctrl_struct *ctrl);
int vtflexray_ctrl_start_cmde(vtflexray_ctrl_struct *ctrl, uint32_t command);
int vtflexray_ctrl_reset(vtflexray_ctrl_struct *ctrl);
int vtflexray_ctrl_restart(vtflexray_ctrl_struct *ctrl, uint32_t argument);
int vtflexray_ctrl_startup(vtflexray_ctrl_struct *ctrl, uint32_t argument);
uint16_t vtflexray_protstatus_read(vtflexray_ctrl_struct *ctrl);
uint16_t vtflexray_get_last_protstatus(const vtflexray_ctrl_struct *ctrl);
int vtflexray_cycle_time_read(vtflexray_ctrl_struct *ctrl, uint32_t *value);
int vtflexray_cycle_counter_read(vtflexray_ctrl_struct *ctrl, uint32_t *value);
int vtflexray_global_time_read(vtflexray_ctrl_struct *ctrl, uint16_t *cycle, uint16_t *macrotick);
int vtflexray_global_time_rd_fast(vtflexray_ctrl_struct *ctrl, uint16_t *cycle, uint16_t *macrotick);
int vtflexray_int_status_read(vtflexray_ctrl_struct *ctrl, uint32_t *value);
int vtflexray_int_status_clear(vtflexray_ctrl_struct *ctrl, uint16_t mask);
int vtflexray_int_enable(vtflexray_ctrl_struct *ctrl, uint16_t mask);
int vtflexray_int_disable(vtflexray_ctrl_struct *ctrl, uint16_t mask);
vtflexray_status_info_struct *vtflexray_status_info_register(vtflexray_ctrl_struct *ctrl);
uint32_t vtflexray_status_info_read(vtflexray_status_info_struct *info);
int vtflexray_slotcount_read(vtflexray_ctrl_struct *ctrl, uint32_t *value);
int vtflexray_slotcount_reset(vtflexray_ctrl_struct *ctrl, uint32_t counter);
int vtflexray_slotcount_restart(vtflexray_ctrl_struct *ctrl, uint32_t counter);
int vtflexray_ctrl_read16(vtflexray_ctrl_struct *ctrl, uint32_t address, uint16_t *data);
int vtflexray_ctrl_write16(vtflexray_ctrl_struct *ctrl, uint32_t address, uint16_t data);
int vtflexray_ctrl_read32(vtflexray_ctrl_struct *ctrl, uint32_t address, uint32_t *data);
int vtflexray_ctrl_write32(vtflexray_ctrl_struct *ctrl, uint32_t address, uint32_t data);
int vtflexray_buffer_lock(vtflexray_ctrl_struct *ctrl, uint32_t number);
int vtflexray_buffer_unlock(vtflexray_ctrl_struct *ctrl, uint32_t number);
int vtflexray_ctrl_wup_send(vtflexray_ctrl_struct *ctrl, uint32_t channel, uint32_t count, uint32_t idle, uint32_t low,
                            int clamp);
int vtflexray_ctrl_wup_rxparam_set(vtflexray_ctrl_struct *ctrl, uint32_t idle, uint32_t low, uint32_t window);
void vtflexray_ctrl_wup_int_enable(void);
int vtflexray_ch_status_read(vtflexray_ctrl_struct *ctrl, uint32_t *flag);
int vtflexray_halt_set(vtflexray_ctrl_struct *ctrl);
int vtflexray_ready_set(vtflexray_ctrl_struct *ctrl);

/* Operations passed on as they are, each through its slot; the driver's status comes back
 * unchanged (-1 without a controller or without the slot). Blocks: value[0] the address,
 * value[1] the count, `pointer` the data. A buffer description is the driver's record. */
int vtflexray_syncsvc_config(vtflexray_ctrl_struct *ctrl, vtflexray_syncsvc_struct *svc);
int vtflexray_timer0_set(vtflexray_ctrl_struct *ctrl, uint32_t cycle, uint32_t macrotick, uint32_t mode);
int vtflexray_timer1_set(vtflexray_ctrl_struct *ctrl, uint32_t cycle, uint32_t macrotick, uint32_t mode);
int vtflexray_channel_status_count_read(vtflexray_ctrl_struct *ctrl, uint32_t *value);
int vtflexray_slotcount_condition_set(vtflexray_ctrl_struct *ctrl, uint32_t counter, uint32_t condition);
int vtflexray_slotcount_condition_get(vtflexray_ctrl_struct *ctrl, uint32_t counter, uint32_t *condition);
int vtflexray_ctrl_block_read16(vtflexray_ctrl_struct *ctrl, uint32_t address, uint16_t *data, uint32_t count);
int vtflexray_ctrl_block_write16(vtflexray_ctrl_struct *ctrl, uint32_t address, const uint16_t *data, uint32_t count);
int vtflexray_ctrl_block_read32(vtflexray_ctrl_struct *ctrl, uint32_t address, uint32_t *data, uint32_t count);
int vtflexray_ctrl_block_write32(vtflexray_ctrl_struct *ctrl, uint32_t address, const uint32_t *data, uint32_t count);
int vtflexray_ctrl_wait_till_clr32(vtflexray_ctrl_struct *ctrl, uint32_t address, uint32_t mask);
int vtflexray_chi_version_check(vtflexray_ctrl_struct *ctrl, uint32_t version);
int vtflexray_config_begin(vtflexray_ctrl_struct *ctrl);
int vtflexray_config_end(vtflexray_ctrl_struct *ctrl);
int vtflexray_termination_set(vtflexray_ctrl_struct *ctrl, uint32_t channel_a, uint32_t channel_b);
int vtflexray_feedthrough_set(vtflexray_ctrl_struct *ctrl, uint32_t channel_a, uint32_t channel_b);
int vtflexray_bufferdoffs_set(vtflexray_ctrl_struct *ctrl, uint32_t buffer, uint32_t offset);
int vtflexray_buffer_uncommit(vtflexray_ctrl_struct *ctrl, uint32_t buffer);
int vtflexray_dummy_buffer_access_disable(vtflexray_ctrl_struct *ctrl);
int vtflexray_dummy_buffer_access_enable(vtflexray_ctrl_struct *ctrl);
int vtflexray_eray_buffer_config(vtflexray_ctrl_struct *ctrl, uint32_t first_dynamic, uint32_t first_fifo,
                                 uint32_t last_configured);
int vtflexray_buffer_config_begin(vtflexray_ctrl_struct *ctrl, void *description);
int vtflexray_txbuffer_register(vtflexray_ctrl_struct *ctrl, void *description);
int vtflexray_rxbuffer_register(vtflexray_ctrl_struct *ctrl, void *description);
int vtflexray_buffer_config_end(vtflexray_ctrl_struct *ctrl, void *description);
int vtflexray_txbuffer_enable(vtflexray_ctrl_struct *ctrl, uint32_t buffer);
int vtflexray_txbuffer_disable(vtflexray_ctrl_struct *ctrl, uint32_t buffer);
int vtflexray_ctrl_error_check(vtflexray_ctrl_struct *ctrl);
int vtflexray_ctrl_upstream_start(vtflexray_ctrl_struct *ctrl);
int vtflexray_ctrl_upstream_stop(vtflexray_ctrl_struct *ctrl);

/* One slot with its block, as every operation above calls it. */
int vtflexray_op_call(vtflexray_ctrl_struct *ctrl, int slot, vtflexray_args_struct *args);

/* Sub-interrupts registered ahead of their controller. */
void vtflexray_subint_register(int32_t ctrl_index, vtflexray_cluster_struct *cluster, void *entry);
int vtflexray_subint_comp(const vtflexray_subint_struct *pending, int32_t ctrl_index,
                          const vtflexray_cluster_struct *cluster);
uint32_t vtflexray_subint_pending(void);

/* Memory of the module, freed as a whole. */
void *vtflexray_malloc(size_t size);
void vtflexray_free_all(void);

/* Reports "<function>(<id>,..) <text of code>" as error `code` of module 30; never returns. */
__attribute__((noreturn)) void vtflexray_error_handler(long id, int code, const char *function);

#ifdef __cplusplus
}
#endif
#endif
