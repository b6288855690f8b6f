/* The unit's small board services. The master command server reads a queue, tables and
 * mailboxes the host can write, so every index and address it takes from them is
 * checked against what the board made before it is used. */
#include "sys3741.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "vt3741.h"
#include "zpr_sim.h"

/* ---- external memory area ---------------------------------------------------------- */

uint32_t gu32Allocated;

void reset_extmem(void) { gu32Allocated = 0; }

void *vt3741_malloc_extmem(uint32_t size) {
  const uint64_t rounded = ((uint64_t)size + 3u) & ~(uint64_t)3u;
  if ((uint64_t)gu32Allocated + rounded > VT3741_EXTMEM_SIZE) return NULL;
  void *p = sim_board_to_ptr(VT3741_EXTMEM_BASE + gu32Allocated);
  gu32Allocated += (uint32_t)rounded;
  return p;
}

void vt3741_free_extmem(void *address) { (void)address; }

/* ---- copies, allocation, stand-ins --------------------------------------------------- */

void memcpy32(void *destination, const void *source, uint32_t n) {
  volatile uint32_t *d = destination;
  const volatile uint32_t *s = source;
  for (uint32_t i = 0, words = (uint32_t)(((uint64_t)n + 3u) / 4u); i < words; ++i) d[i] = s[i];
}

void *vtrpc_xmalloc(size_t size) {
  const uint32_t lock = vt3741_lock();
  void *p = malloc(size);
  vt3741_unlock(lock);
  if (!p) {
    vt3741_msg_error(0, 0, " out of memory during remote procedure call ");
    vt3741_exit(1);
  }
  return p;
}

uint32_t vtflash_switch_position_get(void) { return 0; }

/* The ring's bounds as mqueue_open_hlib takes them: only from a word-aligned header whose
 * ring lies in board memory; otherwise start stays 0 and the queue refuses everything. */
int mqueue_open_mem(uint32_t address, mqueue_struct **queue) {
  if (!queue) return MQUEUE_NO_MEMORY;
  *queue = NULL;
  mqueue_struct *q = calloc(1, sizeof *q);
  if (!q) return MQUEUE_NO_MEMORY;
  q->access1 = MQUEUE_CREATED_MAGIC;
  q->region = sim_board_to_ptr(address);
  q->access2 = 0;
  if (!(address & 3u) && sim_mem_is_board(q->region, sizeof *q->region)) {
    const uint32_t start = q->region->start, end = q->region->end;
    if (start >= MQUEUE_START && start <= end && end <= MQUEUE_MAX_END && !((start | end) & 3u) &&
        sim_mem_is_board(q->region, end)) {
      q->start = start;
      q->end = end;
    }
  }
  *queue = q;
  return 0;
}

int mpipe_open_mem(uint32_t a, uint32_t b, mpipe_struct **pipe) {
  if (!pipe) return MQUEUE_NO_MEMORY;
  *pipe = NULL;
  mpipe_struct *p = calloc(1, sizeof *p);
  if (!p) return MQUEUE_NO_MEMORY;
  int st = mqueue_open_mem(b, &p->out_queue);
  if (st == 0) st = mqueue_open_mem(a, &p->in_queue);
  if (st != 0) {
    free(p->out_queue);
    free(p);
    return st;
  }
  p->channel_id = -1;
  *pipe = p;
  return 0;
}

/* ---- master command server ------------------------------------------------------------ */

vt3741_cmd_queue_struct *__VtCmdQueue;
vt3741_cmd_struct *CmdPtr;
int32_t *ServiceTableRoute;
uint32_t ServiceTableRouteCount;
vt3741_service_table_struct *ServiceTable;
uint32_t ServiceTableCount;
/* The host services fill the table; without them every command is refused. */
__attribute__((weak)) vt3741_cmd_function VtMCmdFunction[VT3741_CMD_FUNCTIONS];

void msg_warning_printf(int module, int number, const char *format, ...) __attribute__((weak));

static void refuse(const char *format, ...) {
  char text[160];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (msg_warning_printf) msg_warning_printf(5, 0, "%s", text);
  else sim_log("vt3741: %s", text);
}

static vt3741_cmd_struct current; /* the command being served, copied before any check */
static int damaged_queue_reported;

static inline uint32_t load_acquire(const volatile uint32_t *p) {
  return __atomic_load_n((const uint32_t *)p, __ATOMIC_ACQUIRE);
}
static inline void store_release(volatile uint32_t *p, uint32_t v) { __atomic_store_n((uint32_t *)p, v, __ATOMIC_RELEASE); }

/* 1 when the command is done with (handed over or refused), 0 while its mailbox is busy. */
static int route(uint32_t entry) {
  if (entry >= ServiceTableCount) {
    refuse("master_cmd_server(): routed entry %u outside the service tables (command %u)", entry,
           current.command_id);
    return 1;
  }
  volatile uint32_t *mailbox = sim_board_to_ptr(ServiceTable[entry].mailbox);
  if (!sim_mem_is_board((const void *)mailbox, VT3741_MAILBOX_WORDS * 4u) || (ServiceTable[entry].mailbox & 3u)) {
    refuse("master_cmd_server(): mailbox 0x%08x is not board memory (command %u)", ServiceTable[entry].mailbox,
           current.command_id);
    return 1;
  }
  if (load_acquire(&mailbox[0]) != 0) return 0;
  for (unsigned i = 4; i-- > 0;) mailbox[2 + i] = current.param[i];
  mailbox[1] = current.table_id;
  store_release(&mailbox[0], current.command_id); /* last: the word that announces it */
  return 1;
}

void master_cmd_server(void) {
  vt3741_cmd_queue_struct *q = __VtCmdQueue;
  if (!q) return;
  const uint32_t slots = q->slots, read = q->read_index, write = load_acquire(&q->write_index);
  if (read == write) return;
  if (slots == 0 || slots > VT3741_CMD_SLOTS_MAX || read >= slots || write >= slots) {
    if (!damaged_queue_reported)
      refuse("master_cmd_server(): queue indexes read %u, write %u outside %u slots", read, write, slots);
    damaged_queue_reported = 1;
    return;
  }
  damaged_queue_reported = 0;
  const vt3741_cmd_struct *slot = &q->commands[read];
  current.command_id = slot->command_id;
  current.table_id = slot->table_id;
  for (unsigned i = 0; i < 4; ++i) current.param[i] = slot->param[i];
  CmdPtr = &current;

  int consume = 1;
  if (current.table_id >= ServiceTableRouteCount || !ServiceTableRoute) {
    refuse("master_cmd_server(): service table id %u outside the routes (command %u)", current.table_id,
           current.command_id);
  } else if (ServiceTableRoute[current.table_id] != -1) {
    consume = route((uint32_t)ServiceTableRoute[current.table_id]);
  } else if (current.command_id >= VT3741_CMD_FUNCTIONS || !VtMCmdFunction[current.command_id]) {
    refuse("master_cmd_server(): command %u unknown", current.command_id);
  } else {
    VtMCmdFunction[current.command_id]();
  }
  if (consume) {
    const uint32_t next = read + 1u;
    store_release(&q->read_index, next >= slots ? 0u : next);
  }
}
