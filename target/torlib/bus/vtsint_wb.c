/* Word-based sub-interrupts. The status words are the only cells with two writers: they
 * are handed over by value (7 by the sender, 6 and 0 by the receiver, 4 by either at a
 * reset), so a side that steers by one reads it until two reads agree. */
#include "vtsint_wb.h"

#include <stdlib.h>

#include "vtstd.h"

/* Keeps the dummy trigger read from being optimised away. */
volatile uint32_t vtsint_wb_trigger_dummy;

/* A poll whose clock reads the same this often in a row is on a clock that stands still
 * (stepped and not advanced): it ends as a time-out instead of spinning forever. */
#define STANDSTILL_POLLS (1u << 22)

static uint32_t cell_read(const vtsint_wb_receiver_struct *rec, uint32_t cell) {
  return rec->read(rec->handle, rec->base, cell - rec->base);
}

static void cell_write(const vtsint_wb_receiver_struct *rec, uint32_t cell, uint32_t value) {
  rec->write(rec->handle, rec->base, cell - rec->base, value);
}

static uint16_t status_read_once(const vtsint_wb_receiver_struct *rec, uint32_t k) {
  return (uint16_t)rec->read(rec->handle, rec->status_base, k);
}

static void status_write(const vtsint_wb_receiver_struct *rec, uint32_t k, uint32_t value) {
  rec->write(rec->handle, rec->status_base, k, value);
}

static vtsint_wb_receiver_struct *define(void *handle, uint32_t count, uint32_t base, uint32_t trigger_base, int kind,
                                         vtsint_wb_write_fcn write, vtsint_wb_read_fcn read,
                                         vtsint_wb_block_read_fcn block_read) {
  if (write == NULL || read == NULL) return NULL;
  vtsint_wb_receiver_struct *rec = calloc(1, sizeof *rec);
  if (rec == NULL) return NULL;
  rec->handle = handle;
  rec->count = count;
  rec->kind = kind;
  rec->base = base;
  rec->status_base = base + VTSINT_WB_STATUS;
  int receiver = kind == VTSINT_WB_KIND_RECEIVER;
  rec->partner_counter_cell = base + (receiver ? VTSINT_WB_SND_COUNTER : VTSINT_WB_RCV_COUNTER);
  rec->own_counter_cell = base + (receiver ? VTSINT_WB_RCV_COUNTER : VTSINT_WB_SND_COUNTER);
  rec->partner_flag_cell = base + (receiver ? VTSINT_WB_SND_ACTIVE : VTSINT_WB_RCV_ACTIVE);
  rec->own_flag_cell = base + (receiver ? VTSINT_WB_RCV_ACTIVE : VTSINT_WB_SND_ACTIVE);
  rec->trigger_base = trigger_base;
  rec->write = write;
  rec->read = read;
  rec->block_read = block_read;
  size_t n = count ? count : 1;
  rec->pending = calloc(n, 1);
  rec->enable = malloc(n);
  rec->status = calloc(n, sizeof(uint16_t));
  if (rec->pending == NULL || rec->enable == NULL || rec->status == NULL) {
    free(rec->pending);
    free(rec->enable);
    free(rec->status);
    free(rec);
    return NULL;
  }
  for (uint32_t k = 0; k < count; k++) rec->enable[k] = 1;
  return rec;
}

/* The partner writes a status word once per hand-over, so two reads agree within a few
 * tries; a word that keeps changing (a faulty partner) gives its last value. */
#define STABLE_READ_TRIES 64

static uint16_t status_read_stable(const vtsint_wb_receiver_struct *rec, uint32_t k) {
  uint16_t a = status_read_once(rec, k), b = a;
  for (int i = 0; i < STABLE_READ_TRIES && (b = status_read_once(rec, k)) != a; i++) a = b;
  return b;
}

vtsint_wb_receiver_struct *vtsint_wb_define_receiver(void *handle, uint32_t count, uint32_t base, uint32_t trigger_base,
                                                     vtsint_wb_write_fcn write, vtsint_wb_read_fcn read,
                                                     vtsint_wb_block_read_fcn block_read) {
  if (block_read == NULL) return NULL;
  vtsint_wb_receiver_struct *r =
      define(handle, count, base, trigger_base, VTSINT_WB_KIND_RECEIVER, write, read, block_read);
  if (r == NULL) return NULL;
  /* A sender that already runs may have requested a number: that request stays for the
   * first acknowledge instead of being wiped back to idle. */
  for (uint32_t k = 0; k < count; k++)
    if (status_read_stable(r, k) != VTSINT_WB_REQUESTED) status_write(r, k, VTSINT_WB_IDLE);
  vtsint_wb_trigger_dummy = read(handle, trigger_base, 0);
  return r;
}

vtsint_wb_sender_struct *vtsint_wb_define_sender(void *handle, uint32_t count, uint32_t base, uint32_t trigger_base,
                                                 vtsint_wb_write_fcn write, vtsint_wb_read_fcn read,
                                                 vtsint_wb_block_read_fcn block_read) {
  return define(handle, count, base, trigger_base, VTSINT_WB_KIND_SENDER, write, read, block_read);
}

void vtsint_wb_startup(vtsint_wb_receiver_struct *rec) {
  cell_write(rec, rec->own_flag_cell, 1);
  rec->saved_partner_counter = cell_read(rec, rec->partner_counter_cell);
  cell_write(rec, rec->own_counter_cell, cell_read(rec, rec->own_counter_cell) + 1);
}

void vtsint_wb_suspend(vtsint_wb_receiver_struct *rec) { cell_write(rec, rec->own_flag_cell, 0); }

void vtsint_wb_alive(vtsint_wb_receiver_struct *rec) {
  if (rec->partner_active) {
    if (cell_read(rec, rec->partner_flag_cell) != 0) return;
    rec->partner_active = 0;
    rec->saved_partner_counter = cell_read(rec, rec->partner_counter_cell);
    return;
  }
  uint32_t v = cell_read(rec, rec->partner_counter_cell);
  if (v == rec->saved_partner_counter) return;
  if (rec->kind == VTSINT_WB_KIND_SENDER) {
    cell_write(rec, rec->base + VTSINT_WB_HEADER0 + 0, 0x81);
    cell_write(rec, rec->base + VTSINT_WB_HEADER0 + 1, 0x10);
    cell_write(rec, rec->base + VTSINT_WB_HEADER0 + 2, 0xFF);
  }
  rec->partner_active = 1;
  rec->saved_partner_counter = v;
  cell_write(rec, rec->own_counter_cell, cell_read(rec, rec->own_counter_cell) + 1);
}

void vtsint_wb_invalidate(vtsint_wb_receiver_struct *rec) {
  for (uint32_t k = 0; k < rec->count; k++) status_write(rec, k, VTSINT_WB_IDLE);
}

int vtsint_wb_send(vtsint_wb_sender_struct *s, uint32_t k) {
  if (k >= s->count || !s->partner_active) return VTSINT_WB_REFUSED;
  /* Bit 0 or 1 set: still requested (7) or taken (6). */
  if (status_read_once(s, k) & 3u) return VTSINT_WB_REFUSED;
  status_write(s, k, VTSINT_WB_REQUESTED);
  s->write(s->handle, s->trigger_base, 0, VTSINT_WB_REQUESTED);
  return VTSINT_WB_SENT;
}

int vtsint_wb_eosi_poll(vtsint_wb_sender_struct *s, uint32_t k, double seconds) {
  if (k >= s->count) return VTSINT_WB_OUT_OF_RANGE;
  double end = ts_time_read() + seconds;
  double last = -1.0;
  uint32_t still = 0;
  uint16_t a = status_read_once(s, k);
  for (;;) {
    uint16_t b = status_read_once(s, k);
    if (a == b && !(b & 2u)) return (b & 4u) ? VTSINT_WB_POLL_IDLE : VTSINT_WB_POLL_DONE;
    /* Still requested or taken, or two reads that disagree: the deadline decides. */
    double now = ts_time_read();
    if (now >= end) return VTSINT_WB_POLL_TIMEOUT;
    if (now == last) {
      if (++still >= STANDSTILL_POLLS) return VTSINT_WB_POLL_TIMEOUT;
    } else {
      still = 0;
      last = now;
    }
    a = b;
  }
}

void vtsint_wb_acknowledge(vtsint_wb_receiver_struct *r) {
  r->cursor = 0;
  uint32_t v = r->read(r->handle, r->trigger_base, 0);
  r->block_read(r->handle, r->status_base, r->count, r->status, v);
  for (uint32_t k = 0; k < r->count; k++) {
    if (r->status[k] != VTSINT_WB_REQUESTED) continue;
    status_write(r, k, VTSINT_WB_TAKEN);
    r->pending[k] = 1;
  }
}

/* The enable flags are kept but not consulted: a disabled number is still delivered. */
int vtsint_wb_decode(vtsint_wb_receiver_struct *r) {
  for (uint32_t k = r->cursor; k < r->count; k++) {
    if (!r->pending[k]) continue;
    r->pending[k] = 0;
    r->cursor = k + 1;
    return (int)k;
  }
  return -1;
}

int vtsint_wb_end_of_sint_set(vtsint_wb_receiver_struct *r, uint32_t k) {
  if (k >= r->count) return VTSINT_WB_OUT_OF_RANGE;
  status_write(r, k, VTSINT_WB_DONE);
  return 0;
}

int vtsint_wb_subint_enable(vtsint_wb_receiver_struct *r, uint32_t k) {
  if (k >= r->count) return VTSINT_WB_OUT_OF_RANGE;
  r->enable[k] = 1;
  return 0;
}

int vtsint_wb_subint_disable(vtsint_wb_receiver_struct *r, uint32_t k) {
  if (k >= r->count) return VTSINT_WB_OUT_OF_RANGE;
  r->enable[k] = 0;
  return 0;
}

int vtsint_wb_subint_reset(vtsint_wb_receiver_struct *r, uint32_t k) {
  if (k >= r->count) return VTSINT_WB_OUT_OF_RANGE;
  if (status_read_stable(r, k) == VTSINT_WB_REQUESTED) status_write(r, k, VTSINT_WB_IDLE);
  return 0;
}
