/* Host-service interpreter, its slot table and the slot chains of loaded programs. */
#include "hostsvc.h"

#include <stdlib.h>
#include <string.h>

#include "hsvc_capture.h"
#include "hsvc_remote.h"
#include "hsvc_routing.h"
#include "hsvc_trigger.h"
#include "torlib_cfg.h"
#include "mastserv.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "zpr_sim.h"

_Static_assert(sizeof(hsvc_host_service_struct) == 396, "the slot table is 396 bytes");
_Static_assert(sizeof(hsvc_instance_struct) == 12, "instance records are 12 bytes");

hsvc_host_service_struct HostServiceStruct;
hsvc_function hsvc_function_table[HSVC_FUNCTIONS];
ts_timestamp_struct hsvc_ts_hsvc_hard_time;
ts_timestamp_struct hsvc_ts_hsvc_soft_time;

static hsvc_instance_struct *records; /* 32 x 8, slot n owns n x 8 .. n x 8 + 7 */
/* Words of each loaded program: the interpreter keeps every step inside its program. */
static uint32_t program_words[HSVC_SLOTS * HSVC_INSTANCES];
static int initialised;

static inline int32_t load_i32(const volatile int32_t *p) {
  return __atomic_load_n((const int32_t *)p, __ATOMIC_ACQUIRE);
}
static inline uint32_t load_u32(const volatile uint32_t *p) {
  return __atomic_load_n((const uint32_t *)p, __ATOMIC_ACQUIRE);
}
static inline void store_i32(volatile int32_t *p, int32_t v) { __atomic_store_n((int32_t *)p, v, __ATOMIC_RELEASE); }
static inline void store_u32(volatile uint32_t *p, uint32_t v) { __atomic_store_n((uint32_t *)p, v, __ATOMIC_RELEASE); }

/* ---- function table ---------------------------------------------------------------------- */

/* Capture and buffer functions are in hsvc_capture.c, the level-crossing triggers in
 * hsvc_trigger.c, the trigger-word entries in hsvc_remote.c. */
#define HSVC_TRIGGER_TYPES(X) \
  X(int32)                    \
  X(flt32)                    \
  X(uint32)                   \
  X(flt64)                    \
  X(int16) X(uint16) X(int8) X(uint8) X(pint32) X(pflt32) X(puint32) X(pflt64) X(pint16) X(puint16) X(pint8) X(puint8)

void hsvc_init_function_table(void) {
  hsvc_function *t = hsvc_function_table;
  memset(t, 0, sizeof hsvc_function_table);
  t[1] = hsvc_lin_buffer_prepare;
  t[2] = hsvc_ring_buffer_prepare;
  t[3] = hsvc_stream_buffer_prepare;
  t[16] = hsvc_data_capture;
  t[17] = hsvc_downsampling;
  /* Trigger ids by type: four each (pre rise, pre fall, post rise, post fall). */
  static const unsigned first_id[16] = {4, 8, 12, 18, 22, 26, 30, 34, 38, 42, 46, 50, 54, 58, 62, 66};
  unsigned k = 0;
#define HSVC_FILL_TRIGGERS(ty)                        \
  t[first_id[k]] = hsvc_pre_trigger_##ty##_rise;      \
  t[first_id[k] + 1] = hsvc_pre_trigger_##ty##_fall;  \
  t[first_id[k] + 2] = hsvc_post_trigger_##ty##_rise; \
  t[first_id[k] + 3] = hsvc_post_trigger_##ty##_fall; \
  ++k;
  HSVC_TRIGGER_TYPES(HSVC_FILL_TRIGGERS)
  t[70] = hsvc_set_global_from_pointer;
  t[71] = hsvc_data_capture_ts;
  t[72] = hsvc_trigger_set;
  t[73] = hsvc_trigger_remote;
  t[74] = hsvc_pre_trigger_ts;
  t[75] = hsvc_post_trigger_ts;
  t[76] = hsvc_trigger_remote_stop;
  t[77] = hsvc_pre_trigger_remote_ts;
  t[78] = hsvc_post_trigger_remote_ts;
}

/* ---- start-up ---------------------------------------------------------------------------- */

int hsvc_init_hostsvc(void) {
  if (initialised) return 1;
  memset(&hsvc_ts_hsvc_hard_time, 0, sizeof hsvc_ts_hsvc_hard_time);
  memset(&hsvc_ts_hsvc_soft_time, 0, sizeof hsvc_ts_hsvc_soft_time);
  vcm_module_descriptor_struct *entry = vcm_module_register(HSVC_VCM_ID, vcm_module_find(VCM_ID_TORLIB, NULL),
                                                            "Host Services Module", 3, 0, 0, 15, 0, 0, 0, 0);
  hsvc_init_function_table();
  HostServiceStruct.flags = 0;
  HostServiceStruct.slot_count = HSVC_SLOTS;
  HostServiceStruct.instances_per_slot = HSVC_INSTANCES;
  records = malloc(sizeof(hsvc_instance_struct) * HSVC_SLOTS * HSVC_INSTANCES);
  if (!records) {
    msg_error_set(5, 1001, "hsvc_init_hostsvc(): Memory allocation error!");
    exit(1);
  }
  for (uint32_t s = 0; s < HSVC_SLOTS; ++s) {
    HostServiceStruct.instance_list[s] = sim_ptr_to_board(&records[s * HSVC_INSTANCES]);
    HostServiceStruct.first_instance[s] = -1;
    HostServiceStruct.instance_count[s] = 0;
    for (uint32_t i = 0; i < HSVC_INSTANCES; ++i) {
      records[s * HSVC_INSTANCES + i].program = 0;
      records[s * HSVC_INSTANCES + i].next_instance = -1;
      records[s * HSVC_INSTANCES + i].host_id = -1;
    }
  }
  master_cmd_server_init(1);
  static const int32_t no_connection[1] = {-1};
  hsvc_init_trigger_dispatching(1, 0, no_connection);
  initialised = 1;
  if (entry) vcm_module_status_set(entry, 1);
  return 0;
}

/* ---- interpreter --------------------------------------------------------------------------- */

/* The program being run, so that its entries keep their words inside it; a run in the
 * timer task may interrupt one in the background, hence the saved outer pair. */
static uint32_t *run_start, *run_end;

int hsvc_running_program(const uint32_t **start, const uint32_t **end) {
  *start = run_start;
  *end = run_end;
  return run_start != NULL;
}

/* 0 when the run met a function this image lacks: no output copy then. */
static int run_entries(uint32_t *program, uint32_t *end, const ts_timestamp_struct *ts) {
  uint32_t *pos = program;
  while (pos < end && *pos != 0) {
    if (*pos == 0xFFFFFFFFu) {
      ++pos;
      continue;
    }
    uint32_t id = *pos;
    hsvc_function fn = id < HSVC_FUNCTIONS ? hsvc_function_table[id] : NULL;
    if (!fn) return 0; /* a function this image lacks, or no function at all */
    uint32_t *before = pos;
    fn(&pos, ts);
    if (pos <= before || pos > end) break; /* a step that does not advance ends the run */
  }
  return 1;
}

static void run_program(uint32_t *program, uint32_t words, const ts_timestamp_struct *ts) {
  uint32_t *const end = program + words;
  uint32_t *outer_start = run_start, *outer_end = run_end;
  run_start = program;
  run_end = end;
  int copy = run_entries(program, end, ts);
  run_start = outer_start;
  run_end = outer_end;
  if (!copy) return;
  /* The first entry's buffer descriptor: words 9 and 10 name the output area and count. */
  if (words < 2) return;
  uint64_t d = 1u + (uint64_t)program[1];
  if (program[1] > words || d + 11 > words) return;
  const uint32_t *desc = program + d;
  uint32_t count = desc[10];
  if (count > words - d) return;
  volatile uint32_t *out = sim_board_to_ptr(desc[9]);
  if (count == 0 || !sim_mem_is_board((const void *)out, (size_t)count * 4u)) return;
  for (uint32_t i = 0; i < count; ++i) out[i] = desc[i];
}

void hsvc_service_interpreter(uint32_t slot, const ts_timestamp_struct *time_stamp) {
  slot &= 0xFFFFu;
  if (time_stamp) {
    torlib_int_lock_t l = torlib_int_lock();
    ts_timestamp_read(&hsvc_ts_hsvc_hard_time);
    hsvc_ts_hsvc_soft_time = *time_stamp;
    torlib_int_unlock(l);
  }
  if (!records || slot >= HSVC_SLOTS) return;
  int32_t i = load_i32(&HostServiceStruct.first_instance[slot]);
  for (unsigned hops = 0; i >= 0 && i < HSVC_INSTANCES && hops < HSVC_INSTANCES; ++hops) {
    hsvc_instance_struct *rec = &records[slot * HSVC_INSTANCES + (uint32_t)i];
    uint32_t program = load_u32(&rec->program);
    if (program == 0) break;
    int32_t next = load_i32(&rec->next_instance);
    run_program(sim_board_to_ptr(program), program_words[slot * HSVC_INSTANCES + (uint32_t)i], time_stamp);
    i = next;
  }
}

void hsvc_serve_slot(uint32_t slot, const ts_timestamp_struct *time_stamp) {
  /* A bit already set is only looked at: no locked write to host-shared memory in every
   * step and every background pass. */
  const uint32_t bit = (slot & 0xFFFFu) < HSVC_SLOTS ? 1u << (slot & 0xFFFFu) : 0u;
  if (bit && !(load_u32(&HostServiceStruct.flags) & bit))
    __atomic_fetch_or(&HostServiceStruct.flags, bit, __ATOMIC_RELEASE);
  /* With several processors, the trigger words that arrived are taken in before the run
   * (remote triggers fire on them) and the own word it toggled is sent after it. */
  const int linked = hsvc_num_cpus > 1;
  if (linked) hsvc_remote_trigger_dispatch();
  hsvc_service_interpreter(slot, time_stamp);
  if (linked) hsvc_local_trigger_dispatch();
}

void hsvc_call_svc_fcn(uint32_t **position, const ts_timestamp_struct *time_stamp) {
  uint32_t id = **position;
  hsvc_function fn = id < HSVC_FUNCTIONS ? hsvc_function_table[id] : NULL;
  if (fn) fn(position, time_stamp);
}

/* ---- slot chains --------------------------------------------------------------------------- */

hsvc_instance_struct *hsvc_instance(uint32_t slot, uint32_t instance) {
  if (!records || slot >= HSVC_SLOTS || instance >= HSVC_INSTANCES) return NULL;
  return &records[slot * HSVC_INSTANCES + instance];
}

static void release_record(uint32_t slot, uint32_t i) {
  hsvc_instance_struct *rec = &records[slot * HSVC_INSTANCES + i];
  void *program = sim_board_to_ptr(rec->program);
  store_u32(&rec->program, 0);
  store_i32(&rec->next_instance, -1);
  rec->host_id = 0;
  program_words[slot * HSVC_INSTANCES + i] = 0;
  vt_free(program);
}

int hsvc_program_add(uint32_t slot, uint32_t source, uint32_t bytes, int32_t host_id, uint32_t *instance) {
  if (!records || slot >= HSVC_SLOTS) return HSVC_SLOT_INVALID;
  if (!(load_u32(&HostServiceStruct.flags) & (1u << slot))) return HSVC_SLOT_NOT_SERVED;
  if (HostServiceStruct.instance_count[slot] >= HSVC_INSTANCES) return HSVC_SLOT_FULL;
  hsvc_instance_struct *base = &records[slot * HSVC_INSTANCES];
  uint32_t chosen = 0;
  while (chosen < HSVC_INSTANCES && base[chosen].program != 0) ++chosen;
  if (chosen == HSVC_INSTANCES) return HSVC_SLOT_FULL;
  /* The end of the chain, before anything changes. */
  int32_t last = -1;
  for (int32_t i = HostServiceStruct.first_instance[slot], hops = 0;
       i >= 0 && i < HSVC_INSTANCES && hops < HSVC_INSTANCES; i = base[i].next_instance, ++hops)
    last = i;
  const void *from = sim_board_to_ptr(source);
  if (!sim_mem_is_board(from, bytes ? bytes : 1)) return HSVC_BAD_ADDRESS;
  uint32_t *program = vt_malloc(bytes ? bytes : 4);
  if (!program) return HSVC_NO_MEMORY;
  memset(program, 0, bytes ? bytes : 4);
  vtcmd_copy_units(program, from, bytes);
  /* Complete before it is linked: the timer task may walk the chain right now. */
  program_words[slot * HSVC_INSTANCES + chosen] = bytes / 4u;
  base[chosen].host_id = host_id;
  store_i32(&base[chosen].next_instance, -1);
  store_u32(&base[chosen].program, sim_ptr_to_board(program));
  if (last < 0) store_i32(&HostServiceStruct.first_instance[slot], (int32_t)chosen);
  else store_i32(&base[last].next_instance, (int32_t)chosen);
  HostServiceStruct.instance_count[slot] += 1;
  if (instance) *instance = chosen;
  return 0;
}

int hsvc_program_remove(uint32_t slot, uint32_t instance) {
  if (!records || slot >= HSVC_SLOTS || HostServiceStruct.instance_count[slot] == 0) return HSVC_SLOT_INVALID;
  hsvc_instance_struct *base = &records[slot * HSVC_INSTANCES];
  int32_t first = HostServiceStruct.first_instance[slot];
  if (instance >= HSVC_INSTANCES) return HSVC_SLOT_FULL;
  /* Unlinked before its program is freed. */
  if (first == (int32_t)instance) {
    store_i32(&HostServiceStruct.first_instance[slot], base[instance].next_instance);
  } else {
    int32_t prev = first;
    unsigned hops = 0;
    while (prev >= 0 && prev < HSVC_INSTANCES && base[prev].next_instance != (int32_t)instance) {
      prev = base[prev].next_instance;
      if (++hops > HSVC_INSTANCES) return HSVC_SLOT_FULL;
    }
    if (prev < 0 || prev >= HSVC_INSTANCES) return HSVC_SLOT_FULL;
    store_i32(&base[prev].next_instance, base[instance].next_instance);
  }
  HostServiceStruct.instance_count[slot] -= 1;
  release_record(slot, instance);
  return 0;
}

void hsvc_slot_clear(uint32_t slot) {
  if (!records || slot >= HSVC_SLOTS || HostServiceStruct.instance_count[slot] == 0) return;
  hsvc_instance_struct *base = &records[slot * HSVC_INSTANCES];
  int32_t i = HostServiceStruct.first_instance[slot];
  HostServiceStruct.instance_count[slot] = 0;
  store_i32(&HostServiceStruct.first_instance[slot], -1);
  for (unsigned hops = 0; i >= 0 && i < HSVC_INSTANCES && hops < HSVC_INSTANCES && base[i].program != 0; ++hops) {
    int32_t next = base[i].next_instance;
    release_record(slot, (uint32_t)i);
    i = next;
  }
}
