/* Event log. Events go into the active local buffer under the interrupt lock; the
 * background service copies that buffer into the host buffer of the same index. A switch
 * takes effect under the lock and is followed by one more copy of the buffer just left,
 * so the host finds every event of it in its host buffer. The display and event tables
 * grow by doubling and old tables are kept, so a host that read a table address earlier
 * still reads valid entries. */
#include "vtelog.h"

#include <stdlib.h>
#include <string.h>

#include "torlib_cfg.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "zpr_sim.h"

/* The host reads these structures from memory by their layout, so a changed size must stop the
   build. */
_Static_assert(sizeof(elog_event_struct) == 28, "event records are 28 bytes");
_Static_assert(sizeof(elog_info_struct) == 56, "the information block is 56 bytes");
_Static_assert(sizeof(elog_event_description) == 24, "event descriptions are 24 bytes");

#define BUFFER_BYTES (ELOG_RECORDS * sizeof(elog_event_struct))

static struct {
  /* Null until elog_init has finished; the other functions test it to learn whether the log
     exists. */
  elog_info_struct *info;
  elog_event_struct *local[2];
  elog_event_struct *host[2];
  /* Selects the buffer pair in use, 0 or 1, for both local and host. */
  uint32_t active;
  /* Next record to write in the active local buffer. It reaches ELOG_RECORDS only in stop mode,
     where that value means full. */
  uint32_t index;
  int mode; /* 0 ring, else stop when full */
  uint32_t sequence;
  /* Set once a copy has been made, so that the service makes one last copy after the categories go
     to zero. */
  int continue_copy;
  /* Allocated entries of the two tables; the entries in use are counted in the information block. */
  uint32_t display_capacity, event_capacity;
} elog;

/* Volatile because elog_event_stamped tests it without the lock while the category functions or
   the service may change it. */
volatile uint32_t elog_categories;

elog_info_struct *elog_info(void) { return elog.info; }

static void fail(void) {
  msg_error_printf(5, 15, "elog_init(): Memory allocation error.");
  exit(1);
}

/* An empty record has 0 in sequence and 0xFFFFFFFF in sequence_end. A finished record holds the
   same number in both, so the mismatch marks it as unused. */
static void fill_empty(elog_event_struct *buffer) {
  for (uint32_t i = 0; i < ELOG_RECORDS; ++i) {
    elog_event_struct *r = &buffer[i];
    r->sequence = 0;
    r->ts_macro = r->ts_micro = 0xFFFFFFFFu;
    r->event_code = r->data1 = r->data2 = 0;
    r->sequence_end = 0xFFFFFFFFu;
  }
}

/* Returns 1 and changes nothing if the module is already registered with status 1, and 0 after a
   fresh start. A failed registration or allocation ends the program through fail(). */
int elog_init(void) {
  vcm_module_descriptor_struct *existing = vcm_module_find(ELOG_VCM_ID, NULL);
  if (existing && vcm_module_status_get(existing) == 1) return 1;
  vcm_module_descriptor_struct *e = vcm_module_register(ELOG_VCM_ID, vcm_module_find(VCM_ID_TORLIB, NULL),
                                                        "Event Logging Module", 2, 1, 1, 15, 0, 0, 0, 0);
  elog_info_struct *info = malloc_global(sizeof *info);
  elog_event_struct *local0 = torlib_malloc(BUFFER_BYTES), *local1 = torlib_malloc(BUFFER_BYTES);
  elog_event_struct *host0 = malloc_global(BUFFER_BYTES), *host1 = malloc_global(BUFFER_BYTES);
  if (!e || !info || !local0 || !local1 || !host0 || !host1) fail();
  fill_empty(local0);
  fill_empty(local1);
  elog.local[0] = local0;
  elog.local[1] = local1;
  elog.host[0] = host0;
  elog.host[1] = host1;
  elog.index = 0;
  elog.mode = 0;
  elog_categories = 0;
  elog.sequence = 0;
  elog.active = 0;
  elog.continue_copy = 0;
  elog.display_capacity = elog.event_capacity = 0;
  elog_info_struct fresh;
  /* Zeroed table addresses and counts agree with the zero capacities above: the first definition
     finds no room and allocates a table. */
  memset((void *)&fresh, 0, sizeof fresh);
  /* host0 is the first buffer because elog.active starts at 0. The block holds board addresses,
     not pointers. */
  fresh.first_buffer = fresh.host_buffer0 = sim_ptr_to_board(host0);
  fresh.host_buffer1 = sim_ptr_to_board(host1);
  fresh.records_per_buffer = ELOG_RECORDS;
  fresh.display_name_size = ELOG_DISPLAY_NAME_SIZE;
  fresh.short_name_size = ELOG_SHORT_NAME_SIZE;
  vt_memcpyx(info, (const void *)&fresh, sizeof fresh);
  /* The host buffers start with the same empty records as the local ones, so a host that looks
     before any event finds no stray data. */
  vt_memcpyx(host1, local1, BUFFER_BYTES);
  vt_memcpyx(host0, local0, BUFFER_BYTES);
  /* Published only after the block and the buffers are filled; until then events are dropped and
     the service returns at once. */
  elog.info = info;
  vcm_memory_ptr_set(e, info, sizeof *info);
  vcm_module_status_set(e, 1);
  return 0;
}

int elog_buffer_mode_set(int mode) {
  int previous = elog.mode;
  elog.mode = mode;
  return previous;
}

/* ---- tables -------------------------------------------------------------------------- */

static void copy_name(volatile char *to, size_t size, const char *name) {
  /* The whole field is built in zeroed memory and copied in one go, so a shorter name leaves no
     remains of the old one. size must not exceed ELOG_DISPLAY_NAME_SIZE. Longer names are cut to
     size - 1 characters, and a null name gives an empty one. */
  char text[ELOG_DISPLAY_NAME_SIZE];
  memset(text, 0, sizeof text);
  for (size_t i = 0; name && i + 1 < size && name[i]; ++i) text[i] = name[i];
  vt_memcpyx((void *)to, text, size);
}

/* Makes room for one more entry of the table whose address and count the information
 * block publishes; returns the table or null. */
static void *table_room(volatile uint32_t *table, uint32_t count, uint32_t *capacity, size_t entry_size) {
  /* Both callers hold the interrupt lock, which keeps count and capacity in step. */
  if (count < *capacity) return sim_board_to_ptr(*table);
  /* Capacities run 8, 16, 32 and so on. If the allocation fails, the old table, its address and
     its capacity stay in force. */
  uint32_t grown = *capacity ? *capacity * 2 : 8;
  void *fresh = malloc_global(grown * entry_size);
  if (!fresh) return NULL;
  if (count) vt_memcpyx(fresh, sim_board_to_ptr(*table), count * entry_size);
  *capacity = grown;
  /* The copied entries must be visible before the new address is, or a host could follow it to
     unfilled memory. */
  __atomic_thread_fence(__ATOMIC_RELEASE);
  *table = sim_ptr_to_board(fresh);
  return fresh;
}

int elog_define_display(const char *name) {
  elog_info_struct *info = elog.info;
  if (!info) return -1;
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t count = info->display_count;
  elog_display_struct *table = table_room(&info->display_table, count, &elog.display_capacity, sizeof *table);
  int index = -1;
  if (table) {
    copy_name(table[count].name, ELOG_DISPLAY_NAME_SIZE, name);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    /* The count goes up last, after the fence, so the host does not count an entry whose name is
       still being written. */
    info->display_count = count + 1;
    index = (int)count;
  }
  torlib_int_unlock(l);
  return index;
}

int elog_set_display_label(int index, const char *label) {
  elog_info_struct *info = elog.info;
  /* Only displays already defined can be renamed; an uninitialised log or an index out of range
     returns 2. */
  if (!info || index < 0 || (uint32_t)index >= info->display_count) return 2;
  elog_display_struct *table = sim_board_to_ptr(info->display_table);
  copy_name(table[index].name, ELOG_DISPLAY_NAME_SIZE, label);
  return 0;
}

int elog_describe_event(uint32_t event_id, uint32_t display, uint32_t type, uint32_t size, uint32_t user_word,
                        const char *short_name) {
  elog_info_struct *info = elog.info;
  /* Returns 2 without a log or for an undefined display, 3 when the table cannot grow, 0 on
     success. The display must therefore be defined first. */
  if (!info || display >= info->display_count) return 2;
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t count = info->event_count;
  elog_event_description *table = table_room(&info->event_table, count, &elog.event_capacity, sizeof *table);
  int result = 3;
  if (table) {
    elog_event_description *d = &table[count];
    /* Only the low eight bits are kept: 0x123 is stored as 0x23. */
    d->event_id = event_id & 0xFFu;
    d->display = display;
    d->type = type;
    d->size = size;
    d->user_word = user_word;
    copy_name(d->short_name, ELOG_SHORT_NAME_SIZE, short_name);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    info->event_count = count + 1;
    result = 0;
  }
  torlib_int_unlock(l);
  return result;
}

/* ---- categories ----------------------------------------------------------------------- */

static void category_store(uint32_t category) {
  elog_categories = category;
  if (elog.info) {
    elog.info->category = category;
    /* The value 1 reports a change made on this side. elog_service reacts to the bit of value 2,
       so it does not take this for a request. */
    elog.info->category_changed = 1;
  }
}

void elog_category_write(uint32_t mask) { category_store(mask); }
void elog_category_set(uint32_t bits) { category_store(elog_categories | bits); }
void elog_category_reset(uint32_t bits) { category_store(elog_categories & ~bits); }

/* ---- events ---------------------------------------------------------------------------- */

void elog_event(uint32_t event_code, uint32_t data1, uint32_t data2) {
  elog_event_stamped(event_code, data1, data2, NULL);
}

void elog_event_stamped(uint32_t event_code, uint32_t data1, uint32_t data2, const ts_timestamp_struct *time) {
  /* Events outside the enabled categories leave before the lock is taken, which keeps disabled
     logging cheap. */
  if (!(elog_categories & event_code) || !elog.info) return;
  if (elog.mode && elog.index >= ELOG_RECORDS) return;
  torlib_int_lock_t l = torlib_int_lock();
  /* The test is repeated under the lock because an interrupt may have used the last free record
     since the first one. */
  if (!(elog.mode && elog.index >= ELOG_RECORDS)) {
    if (elog.index >= ELOG_RECORDS) elog.index = 0; /* full in stop mode, then back to ring mode */
    elog_event_struct *r = &elog.local[elog.active][elog.index];
    elog.index++;
    /* Ring mode wraps to record 0 and overwrites the oldest; stop mode parks the index at the full
       mark. */
    if (elog.index >= ELOG_RECORDS) elog.index = elog.mode ? ELOG_RECORDS : 0;
    ts_timestamp_struct now;
    if (time) now = *time;
    else ts_timestamp_read_fast(&now);
    /* Numbered under the lock, so sequence numbers follow the order in which records were placed,
       even when the caller supplies the time. */
    uint32_t seq = elog.sequence++;
    r->sequence = seq;
    r->ts_macro = now.macro;
    r->ts_micro = now.micro;
    r->event_code = event_code;
    r->data1 = data1;
    r->data2 = data2;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    /* Written after the fence, so a sequence_end that matches sequence tells a reader that the
       fields between them were stored. */
    r->sequence_end = seq;
  }
  torlib_int_unlock(l);
}

/* ---- background service --------------------------------------------------------------- */

void elog_service(void) {
  elog_info_struct *info = elog.info;
  if (!info) return;
  /* The bit of value 2 asks for the category mask in the block to be adopted; clearing the field
     acknowledges it. */
  if (info->category_changed & 2u) {
    elog_categories = info->category;
    info->category_changed = 0;
  }
  uint32_t active = elog.active;
  if ((elog_categories & 0x0FFFFF00u) || elog.continue_copy) {
    vt_memcpyx(elog.host[active], elog.local[active], BUFFER_BYTES);
    elog.continue_copy = 1;
  }
  /* Tested after the copy: when the categories drop to zero, continue_copy still causes one final
     copy in this pass, and later passes copy nothing. */
  if (elog_categories == 0) elog.continue_copy = 0;
  if (info->switch_request) {
    torlib_int_lock_t l = torlib_int_lock();
    /* Only the buffer changes. The record index and the sequence number carry on, so the other
       buffer is filled from the same position. */
    elog.active = active ^ 1u;
    torlib_int_unlock(l);
    info->active_buffer = elog.active;
    /* Events logged between the copy above and the switch belong to the buffer left. */
    vt_memcpyx(elog.host[active], elog.local[active], BUFFER_BYTES);
    /* The request is cleared last, after the final copy, so it doubles as the signal that the
       buffer just left is complete. */
    info->switch_request = 0;
  }
}
