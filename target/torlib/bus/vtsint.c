/* Toggle-bit sub-interrupts. Sender and receiver run on different processors and meet only
 * through the flag words (written by the sender), the acknowledge words (written by the
 * receiver) and the trigger word; a raise is dropped rather than toggled back while the
 * previous toggle of the same number is still unseen, since a second toggle would cancel
 * the first. */
#include "vtsint.h"

#include <stdlib.h>

/* Keeps the receiver's dummy trigger reads from being optimised away. */
volatile uint32_t vtsint_trigger_dummy;

static int width_log2_of(uint32_t width, uint32_t *log2) {
  if (width == 0 || width > 32 || (width & (width - 1)) != 0) return -1;
  uint32_t l = 0;
  while ((1u << l) != width) l++;
  *log2 = l;
  return 0;
}

static uint32_t width_mask(uint32_t width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }

static uint32_t *word_array(uint32_t words) { return calloc(words ? words : 1, sizeof(uint32_t)); }

vtsint_sender_struct *vtsint_define_int_sender_fcn(uint32_t count, uint32_t flag_base, uint32_t ack_base,
                                                   uint32_t trigger_base, void *user, uint32_t width,
                                                   vtsint_write_fcn write, vtsint_read_fcn read, int mode) {
  uint32_t log2;
  if (width_log2_of(width, &log2) != 0 || write == NULL || read == NULL) return NULL;
  vtsint_sender_struct *s = calloc(1, sizeof *s);
  if (s == NULL) return NULL;
  s->count = count;
  s->flag_base = flag_base;
  s->ack_base = ack_base;
  s->trigger_base = trigger_base;
  s->words = (uint32_t)(((uint64_t)count + width - 1) >> log2);
  s->user = user;
  s->width = width;
  s->width_log2 = log2;
  s->write = write;
  s->read = read;
  s->flag_copy = word_array(s->words);
  if (s->flag_copy == NULL) {
    free(s);
    return NULL;
  }
  if (mode == VTSINT_MODE_KEEP) {
    for (uint32_t i = 0; i < s->words; i++) s->flag_copy[i] = read(user, flag_base, i) & width_mask(width);
    return s;
  }
  /* Bases and indexes are both in words here: the flag word that is the trigger word is
   * the one whose index lands on the trigger base. Clearing it raises the line, so last. */
  int trigger_among_flags = 0;
  for (uint32_t i = 0; i < s->words; i++) {
    write(user, ack_base, i, 0);
    if (flag_base + i == trigger_base) {
      trigger_among_flags = 1;
      continue;
    }
    write(user, flag_base, i, 0);
  }
  if (trigger_among_flags) write(user, trigger_base, 0, 0);
  return s;
}

vtsint_receiver_struct *vtsint_define_int_receiver_fcn(uint32_t count, uint32_t flag_base, uint32_t ack_base,
                                                       uint32_t trigger_base, void *user, uint32_t width,
                                                       vtsint_write_fcn write, vtsint_read_fcn read, int mode) {
  uint32_t log2;
  if (width_log2_of(width, &log2) != 0 || write == NULL || read == NULL) return NULL;
  vtsint_receiver_struct *r = calloc(1, sizeof *r);
  if (r == NULL) return NULL;
  r->count = count;
  r->flag_base = flag_base;
  r->ack_base = ack_base;
  r->trigger_base = trigger_base;
  r->words = (uint32_t)(((uint64_t)count + width - 1) >> log2);
  r->user = user;
  r->width = width;
  r->width_log2 = log2;
  r->write = write;
  r->read = read;
  r->snapshot = word_array(r->words);
  r->pending = word_array(r->words);
  r->enable = word_array(r->words);
  if (r->snapshot == NULL || r->pending == NULL || r->enable == NULL) {
    free(r->snapshot);
    free(r->pending);
    free(r->enable);
    free(r);
    return NULL;
  }
  for (uint32_t i = 0; i < r->words; i++) r->enable[i] = width_mask(width);
  if (mode == VTSINT_MODE_KEEP) {
    for (uint32_t i = 0; i < r->words; i++) {
      r->snapshot[i] = read(user, flag_base, i) & width_mask(width);
      write(user, ack_base, i, r->snapshot[i]);
    }
  }
  vtsint_trigger_dummy = read(user, trigger_base, 0);
  return r;
}

int vtsint_interrupt(vtsint_sender_struct *s, uint32_t n) {
  if (n >= s->count) return VTSINT_OUT_OF_RANGE;
  uint32_t w = n >> s->width_log2;
  uint32_t bit = 1u << (n & (s->width - 1));
  uint32_t ack = s->read(s->user, s->ack_base, w);
  if ((s->flag_copy[w] ^ ack) & bit) return VTSINT_DROPPED;
  s->flag_copy[w] ^= bit;
  s->write(s->user, s->flag_base, w, s->flag_copy[w]);
  /* With a separate trigger word the write raises the line; otherwise the flag write did. */
  if (s->trigger_base != s->flag_base) s->write(s->user, s->trigger_base, 0, 0);
  return VTSINT_OK;
}

void vtsint_master_slave_acknowledge(vtsint_receiver_struct *r) {
  r->cursor = 0;
  if (r->trigger_base != r->flag_base) vtsint_trigger_dummy = r->read(r->user, r->trigger_base, 0);
  uint32_t mask = width_mask(r->width);
  for (uint32_t i = 0; i < r->words; i++) {
    /* Only the new toggles are folded in: a pending bit not yet decoded must not flip the
     * snapshot back, or the acknowledge would undo it toward the sender. */
    uint32_t t = (r->read(r->user, r->flag_base, i) & mask) ^ r->snapshot[i];
    r->pending[i] |= t;
    r->snapshot[i] ^= t;
    r->write(r->user, r->ack_base, i, r->snapshot[i]);
  }
}

void vtsint_acknowledge(vtsint_receiver_struct *r) {
  if (r->acknowledge) r->acknowledge(r);
  else vtsint_master_slave_acknowledge(r);
}

int vtsint_decode(vtsint_receiver_struct *r) {
  uint32_t n = r->cursor;
  while (n < r->count) {
    uint32_t w = n >> r->width_log2;
    uint32_t shift = n & (r->width - 1);
    uint32_t ready = (r->pending[w] & r->enable[w]) >> shift;
    if (ready != 0) {
      n += (uint32_t)__builtin_ctz(ready);
      if (n >= r->count) break;
      r->pending[w] &= ~(1u << (n & (r->width - 1)));
      r->cursor = n + 1;
      return (int)n;
    }
    n = (w + 1) << r->width_log2;
  }
  return -1;
}

int vtsint_subint_enable(vtsint_receiver_struct *r, uint32_t n) {
  if (n >= r->count) return VTSINT_OUT_OF_RANGE;
  r->enable[n >> r->width_log2] |= 1u << (n & (r->width - 1));
  return VTSINT_OK;
}

int vtsint_subint_disable(vtsint_receiver_struct *r, uint32_t n) {
  if (n >= r->count) return VTSINT_OUT_OF_RANGE;
  r->enable[n >> r->width_log2] &= ~(1u << (n & (r->width - 1)));
  return VTSINT_OK;
}

int vtsint_subint_reset(vtsint_receiver_struct *r, uint32_t n) {
  if (n >= r->count) return VTSINT_OUT_OF_RANGE;
  vtsint_acknowledge(r);
  r->pending[n >> r->width_log2] &= ~(1u << (n & (r->width - 1)));
  return VTSINT_OK;
}
