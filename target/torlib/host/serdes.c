/* Argument serialization: identifiers and format-driven items over message pipes. */
#include "serdes.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "torlib_cfg.h"
#include "mastserv.h"
#include "vtmsg.h"
#include "vtstd.h"

static double (*wait_clock)(void) = ts_time_read;
static void (*poll_step)(void) = master_cmd_server;

void vtrpc_set_wait_clock(double (*seconds)(void)) { wait_clock = seconds ? seconds : ts_time_read; }
void vtrpc_set_poll_step(void (*step)(void)) { poll_step = step ? step : master_cmd_server; }

static inline uint64_t slot_of(uint64_t payload) { return (payload + 7u) & ~(uint64_t)3u; }

/* The wait rule: more than 2500 polls and more than 10 whole seconds. */
typedef struct wait_state {
  long long t0;
  unsigned polls;
} wait_state;

static void wait_begin(wait_state *w) {
  w->t0 = (long long)wait_clock();
  w->polls = 0;
}

static int wait_expired(const wait_state *w) {
  return w->polls > VTRPC_WAIT_POLLS && (long long)wait_clock() - w->t0 > VTRPC_WAIT_SECONDS;
}

/* Weak: a board with its own (the unit's ends through its exit) replaces it. */
__attribute__((weak)) void *vtrpc_xmalloc(uint32_t size) {
  torlib_int_lock_t l = torlib_int_lock();
  void *p = malloc(size ? size : 1);
  torlib_int_unlock(l);
  if (!p) {
    msg_error_set(0, 0, " out of memory during remote procedure call ");
    exit(1);
  }
  return p;
}

int message_wait_and_swap(mpipe_struct *pipe, void *buffer, uint32_t expected, uint32_t unit_size) {
  (void)unit_size; /* the board keeps its own byte order */
  if (expected > INT_MAX) return VTRPC_BAD_LENGTH;
  wait_state w;
  wait_begin(&w);
  for (;;) {
    int st = mpipe_receive(pipe, buffer, (int)expected);
    poll_step();
    ++w.polls;
    if (st >= 0) return (long long)expected - st > 5 ? VTRPC_BAD_LENGTH : st;
    if (st != MQUEUE_EMPTY_OR_FULL) return st;
    if (wait_expired(&w)) return VTRPC_TIMEOUT;
  }
}

int vtrpc_send_identifier(mpipe_struct *pipe, uint32_t first, uint32_t second, uint32_t call_id) {
  const uint32_t id[3] = {first, second, call_id};
  wait_state w;
  wait_begin(&w);
  for (;;) {
    int st = mpipe_send(pipe, id, sizeof id);
    if (st != MQUEUE_EMPTY_OR_FULL) return st;
    poll_step();
    ++w.polls;
    if (wait_expired(&w)) return VTRPC_TIMEOUT;
  }
}

int vtrpc_receive_identifier(mpipe_struct *pipe, uint32_t *first, uint32_t *second, uint32_t *call_id) {
  uint32_t id[3];
  int st = mpipe_receive(pipe, id, sizeof id);
  if (st < 0) return st;
  if (st != (int)sizeof id) return VTRPC_BAD_LENGTH;
  if (first) *first = id[0];
  if (second) *second = id[1];
  if (call_id) *call_id = id[2];
  return st;
}

/* ---- sending ------------------------------------------------------------------------------- */

/* The sender's walk: spaces between codes are skipped and the character in front of a
 * code letter is not looked at. Returns the position after the code, or null at the end
 * of the format; *letter is 0 for a format cut short. */
static const char *send_code(const char *f, char *letter) {
  while (*f == ' ') ++f;
  if (!*f) return NULL;
  *letter = f[1];
  return f[1] ? f + 2 : f + 1;
}

static int format_ok(const char *format) { return format && format[0] == '%'; }

/* Queue bytes of every item message (or payload bytes when `queue_form` is 0). */
static int64_t measure(const char *format, va_list args, int queue_form) {
  int64_t total = 0;
  char c;
  for (const char *f = format; (f = send_code(f, &c)) != NULL;) {
    uint64_t payload[2] = {0, 0};
    int items = 1;
    switch (c) {
      case 'd':
        (void)va_arg(args, int32_t);
        payload[0] = 4;
        break;
      case 'u':
        (void)va_arg(args, uint32_t);
        payload[0] = 4;
        break;
      case 'f':
        (void)va_arg(args, double);
        payload[0] = 8;
        break;
      case 'p': {
        vtrpc_word_block_t b = va_arg(args, vtrpc_word_block_t);
        payload[0] = 4;
        payload[1] = (uint64_t)b.count * 4u;
        items = 2;
        break;
      }
      case 'r': {
        byte_array_t b = va_arg(args, byte_array_t);
        payload[0] = 4;
        payload[1] = b.length;
        items = 2;
        break;
      }
      default: return VTRPC_BAD_FORMAT;
    }
    for (int i = 0; i < items; ++i) total += (int64_t)(queue_form ? slot_of(payload[i]) : payload[i]);
  }
  return total;
}

int vtrpc_vcalc_argument_sizes(const char *format, va_list args) {
  if (!format_ok(format)) return VTRPC_BAD_FORMAT;
  va_list ap;
  va_copy(ap, args);
  int64_t total = measure(format, ap, 0);
  va_end(ap);
  if (total > INT_MAX) return VTRPC_BAD_LENGTH;
  return (int)total;
}

int vtrpc_calc_argument_sizes(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int st = vtrpc_vcalc_argument_sizes(format, ap);
  va_end(ap);
  return st;
}

int vtrpc_vsend_args(mpipe_struct *pipe, const char *format, va_list args) {
  if (!format_ok(format)) return VTRPC_BAD_FORMAT;
  va_list ap;
  va_copy(ap, args);
  int64_t total = measure(format, ap, 1);
  va_end(ap);
  if (total < 0) return (int)total;
  /* The whole call or nothing: a call cut off half-way would leave the receiver reading
   * the next call's messages as this one's items. */
  uint32_t free_bytes = 0, capacity = 0;
  int st = mqueue_room(pipe->out_queue, &free_bytes, &capacity);
  if (st != 0) return st;
  if (total >= (int64_t)capacity) return MQUEUE_NEVER_FITS;
  if (total >= (int64_t)free_bytes) return VTRPC_NOT_NOW;

  va_copy(ap, args);
  char c;
  st = 0;
  for (const char *f = format; st >= 0 && (f = send_code(f, &c)) != NULL;) {
    switch (c) {
      case 'd': {
        int32_t v = va_arg(ap, int32_t);
        st = mpipe_send(pipe, &v, 4);
        break;
      }
      case 'u': {
        uint32_t v = va_arg(ap, uint32_t);
        st = mpipe_send(pipe, &v, 4);
        break;
      }
      case 'f': {
        double v = va_arg(ap, double);
        st = mpipe_send(pipe, &v, 8);
        break;
      }
      case 'p': {
        vtrpc_word_block_t b = va_arg(ap, vtrpc_word_block_t);
        st = mpipe_send(pipe, &b.count, 4);
        if (st >= 0) st = mpipe_send(pipe, b.words, (int)(b.count * 4u));
        break;
      }
      case 'r': {
        byte_array_t b = va_arg(ap, byte_array_t);
        st = mpipe_send(pipe, &b.length, 4);
        if (st >= 0) st = mpipe_send(pipe, b.data, (int)b.length);
        break;
      }
      default: st = VTRPC_BAD_FORMAT; break;
    }
  }
  va_end(ap);
  return st;
}

int vtrpc_send_args(mpipe_struct *pipe, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int st = vtrpc_vsend_args(pipe, format, ap);
  va_end(ap);
  return st;
}

/* ---- receiving ----------------------------------------------------------------------------- */

/* The largest payload the incoming queue can carry: a length beyond it is a corrupt or
 * hostile word, refused before anything is allocated for it. */
static int64_t largest_item(mpipe_struct *pipe) {
  uint32_t capacity = 0;
  if (mqueue_room(pipe->in_queue, NULL, &capacity) != 0 || capacity < 8) return 0;
  return (int64_t)capacity - 8;
}

/* One item of a fixed size: a shorter message is refused (a longer one stays in the queue),
 * and the destination is cleared so that it never passes on part of an earlier call's
 * value. Only %r data may come shorter than its buffer: that is the room for a terminator. */
static int receive_exact(mpipe_struct *pipe, void *destination, uint32_t size, uint32_t unit_size) {
  int st = message_wait_and_swap(pipe, destination, size, unit_size);
  if (st < 0 || (uint32_t)st == size) return st;
  memset(destination, 0, size);
  return VTRPC_BAD_LENGTH;
}

/* The receiver's grammar: codes, each '%' and a letter, apart by nothing or one space. */
static int receive_format_ok(const char *f) {
  if (!format_ok(f)) return 0;
  for (;;) {
    if (f[0] != '%' || !f[1] || !strchr("dufpr", f[1])) return 0;
    f += 2;
    if (*f == 0) return 1;
    if (*f == ' ') ++f;
  }
}

int vtrpc_vreceive_args(mpipe_struct *pipe, const char *format, va_list args) {
  /* Checked whole first, so a bad format takes nothing out of the pipe. */
  if (!receive_format_ok(format)) return VTRPC_BAD_FORMAT;
  int st = 0;
  const char *f = format;
  for (;;) {
    if (*f != '%') return VTRPC_BAD_FORMAT;
    switch (f[1]) {
      case 'd':
      case 'u': st = receive_exact(pipe, va_arg(args, uint32_t *), 4, 4); break;
      case 'f': st = receive_exact(pipe, va_arg(args, double *), 8, 8); break;
      case 'p': {
        vtrpc_word_block_t *b = va_arg(args, vtrpc_word_block_t *);
        uint32_t count = 0;
        st = receive_exact(pipe, &count, 4, 4);
        if (st < 0) return st;
        if ((int64_t)count * 4 > largest_item(pipe)) return VTRPC_BAD_LENGTH;
        b->count = count;
        b->words = vtrpc_xmalloc(count * 4u);
        st = receive_exact(pipe, b->words, count * 4u, 4);
        break;
      }
      case 'r': {
        byte_array_t *b = va_arg(args, byte_array_t *);
        uint32_t length = 0;
        st = receive_exact(pipe, &length, 4, 4);
        if (st < 0) return st;
        if ((int64_t)length > largest_item(pipe)) return VTRPC_BAD_LENGTH;
        b->length = length;
        b->data = vtrpc_xmalloc(length + 5u);
        st = message_wait_and_swap(pipe, b->data, length + 5u, 1);
        break;
      }
      default: return VTRPC_BAD_FORMAT;
    }
    if (st < 0) return st;
    f += 2;
    if (*f == 0) return st;
    if (*f == ' ') ++f;
  }
}

int vtrpc_receive_args(mpipe_struct *pipe, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int st = vtrpc_vreceive_args(pipe, format, ap);
  va_end(ap);
  return st;
}

int vtrpc_try_receive_args(mpipe_struct *pipe, const char *format, ...) {
  mqueue_properties in;
  int st = mqueue_get_properties(pipe->in_queue, &in);
  if (st != 0) return st;
  if (in.used == 0) return VTRPC_NOT_NOW;
  va_list ap;
  va_start(ap, format);
  st = vtrpc_vreceive_args(pipe, format, ap);
  va_end(ap);
  return st;
}
