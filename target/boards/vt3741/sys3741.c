/* The unit's small board services. The master command server reads a queue, tables and
 * mailboxes the host can write, so every index and address its step takes from them is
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

/* ---- master command server: what its step (mastserv.c) takes from the unit --------- */

uint32_t ServiceTableRouteCount;
uint32_t ServiceTableCount;
/* The host services fill the table; without them every command is refused. */
__attribute__((weak)) vtcmd_handler VtMCmdFunction[VT3741_CMD_FUNCTIONS];

void msg_warning_printf(int module, int number, const char *format, ...) __attribute__((weak));

void vt3741_cmd_refuse(const char *format, ...) {
  char text[160];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (msg_warning_printf) msg_warning_printf(5, 0, "%s", text);
  else sim_log("vt3741: %s", text);
}

volatile uint32_t *vt3741_cmd_mailbox(uint32_t address, uint32_t command_id) {
  volatile uint32_t *mailbox = sim_board_to_ptr(address);
  if (!sim_mem_is_board((const void *)mailbox, VTCMD_MAILBOX_WORDS * 4u) || (address & 3u)) {
    vt3741_cmd_refuse("master_cmd_server(): mailbox 0x%08x is not board memory (command %u)", address, command_id);
    return NULL;
  }
  return mailbox;
}
