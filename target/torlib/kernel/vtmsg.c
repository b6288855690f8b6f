/* Message module. A record is written counter_begin first and counter_end last, so a
 * reader that takes counter_end, then the record, then counter_begin and finds them
 * equal has a whole record. Each store runs under the interrupt lock; formatting uses
 * the library's own formatter into a buffer on the stack. */
#include "vtmsg.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "torlib_cfg.h"
#include "vtfmt.h"
#include "vtmem.h"
#include "vtstd.h"
#include "vtvcm.h"

/* Takes classified messages, stores them as numbered records in a ring in global memory and copies
   them to standard error. The setters and the printf variants lead to msg_set, which asks the
   hooks, cuts the text, fills the next record and echoes. They share the static state in `msg`,
   whose ring is set by msg_init; until then a message is only echoed, and an error's number and
   module remembered. */
_Static_assert(sizeof(msg_record) == MSG_RECORD_SIZE, "message records are 420 bytes");
_Static_assert(sizeof(msg_ring_header) + MSG_RECORD_COUNT * MSG_RECORD_SIZE == MSG_RING_SIZE,
               "the ring is 26896 bytes");

/* Limits a formatted message, timestamp included, to 1023 characters. The hooks see that length;
   the ring and the echo get the shorter cut text. */
#define FORMAT_BUFFER 1024

static struct {
  msg_ring_header *ring;
  /* Index of the next record to write; it rests at MSG_RECORD_COUNT while a blocking ring is full. */
  uint32_t index;
  int last_error_number, last_error_module;
  msg_error_hook_fn error_hook;
  msg_debug_hook_fn debug_hook;
  int dialog_default[4];
  int timestamp_on;
  int decimals;
  char separator[4];
  /* Inverted so that the zero-initialised state has the echo on. */
  int echo_off;
} msg = {.dialog_default = {0, 0, 0, 2}, .decimals = 6, .separator = " "};

/* Needs a ring and an index below MSG_RECORD_COUNT; neither is checked here. */
static msg_record *record_at(uint32_t i) {
  return (msg_record *)((char *)msg.ring + sizeof(msg_ring_header) + i * MSG_RECORD_SIZE);
}

msg_ring_header *msg_ring(void) { return msg.ring; }

void msg_init(void) {
  if (msg.ring) return;
  msg_ring_header *ring = malloc_global(MSG_RING_SIZE);
  if (!ring) {
    *torlib_cfg_word(TORLIB_CFG_MSG_RING_OFFSET) = 0;
    /* No ring to report through: the reason goes to the log alone. */
    static const char why[] = "message module: no global memory for the message ring; the application ends\n";
    ssize_t r = write(2, why, sizeof why - 1);
    (void)r;
    exit(1);
  }
  volatile uint32_t *w = (volatile uint32_t *)ring;
  /* Whole-word stores, as the ring is shared with the host. All ones marks a record as unused,
     since messages count up from 1. */
  for (uint32_t i = 0; i < MSG_RING_SIZE / 4; ++i) w[i] = 0xFFFFFFFFu;
  *torlib_cfg_word(TORLIB_CFG_MSG_RING_OFFSET) = vcm_offset_of(ring);
  vcm_module_descriptor_struct *e =
      vcm_module_register(MSG_VCM_ID, vcm_module_find(VCM_ID_TORLIB, NULL), "Message Module", 1, 4, 0, 15, 0, 0, 0, 0);
  vcm_memory_ptr_set(e, ring, MSG_RING_SIZE);
  ring->mode = MSG_MODE_OVERWRITE;
  ring->record_count = MSG_RECORD_COUNT;
  ring->text_size = MSG_TEXT_SIZE;
  ring->message_counter = 0;
  /* Hooks installed before the first msg_init are dropped here; later calls return at the top and
     leave them alone. */
  msg.error_hook = NULL;
  msg.debug_hook = NULL;
  msg.index = 0;
  msg.last_error_number = msg.last_error_module = 0;
  /* The header and the emptied records must be complete before msg.ring makes them visible to
     msg_set. */
  __atomic_thread_fence(__ATOMIC_RELEASE);
  msg.ring = ring;
  vcm_module_status_set(e, 1);
}

/* ---- standard-error copy ---------------------------------------------------------------- */

static void echo(int message_class, int module, int number, const char *text) {
  static const char *const names[4] = {"log", "info", "warning", "error"};
  char line[MSG_TEXT_MAX + 64];
  int n = vt_snprintf(line, sizeof line - 1, "%s (%d, %d): %s", names[message_class & 3], module, number, text);
  /* The newline takes the terminator's place. With a 464-byte line, at most 462 characters are
     formatted, the newline goes to index 462 and 463 bytes are written. */
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  ssize_t r = write(2, line, (size_t)n);
  (void)r;
}

int msg_echo_set(int on) {
  int was = !msg.echo_off;
  msg.echo_off = !on;
  return was;
}

/* ---- storing ---------------------------------------------------------------------------- */

static void fatal(int number, const char *text) {
  /* The class and dialog passed here satisfy msg_set's own checks, so a fatal error raised there
     does not recurse. */
  msg_set(MSG_CLASS_ERROR, MSG_DIALOG_DEFAULT, 5, number, text);
  exit(1);
}

void msg_set(int message_class, int dialog, int module, int number, const char *text) {
  if (message_class < 0 || message_class > 3) fatal(19, "Message Module: Invalid message class specification!");
  if (dialog != 0 && dialog != 2 && dialog != MSG_DIALOG_DEFAULT)
    fatal(18, "Message Module: Invalid dialog specification!");
  if (!text) text = "";

  int store = 1;
  /* Both hooks are fetched first, so a debug hook that changes the error hook takes effect from
     the next message. The error hook runs even if the debug hook has refused, and a zero from
     either drops the message entirely: no record, no last error, no echo. */
  msg_debug_hook_fn debug = msg.debug_hook;
  msg_error_hook_fn error = msg.error_hook;
  if (debug) store = debug(message_class, dialog, module, number, text);
  if (message_class == MSG_CLASS_ERROR && error) {
    int keep = error(module, number);
    store = store && keep;
  }
  if (!store) return;

  /* Cut to the record's text field: 399 characters and '~' when longer than 400. */
  char cut[MSG_TEXT_SIZE];
  /* Stops at 401, enough to tell an overlong text from one of exactly 400, which is kept whole. */
  size_t len = 0;
  while (len <= MSG_TEXT_MAX && text[len]) len++;
  if (len > MSG_TEXT_MAX) {
    memcpy(cut, text, MSG_TEXT_MAX - 1);
    cut[MSG_TEXT_MAX - 1] = '~';
    len = MSG_TEXT_MAX;
  } else {
    memcpy(cut, text, len);
  }
  cut[len] = 0;

  torlib_int_lock_t l = torlib_int_lock();
  msg_ring_header *ring = msg.ring;
  if (message_class == MSG_CLASS_ERROR) {
    msg.last_error_number = number;
    msg.last_error_module = module;
  }
  if (ring) {
    /* Advances even when a full blocking ring discards the message, so the header's counter shows
       that messages were lost. */
    uint32_t counter = ring->message_counter + 1;
    ring->message_counter = counter;
    if (!(ring->mode == MSG_MODE_BLOCKING && msg.index >= MSG_RECORD_COUNT)) {
      /* Reached when the ring's mode word has left blocking mode without msg_mode_set, which would
         have reset the index. */
      if (msg.index >= MSG_RECORD_COUNT) msg.index = 0;
      int resolved = dialog == MSG_DIALOG_DEFAULT ? msg.dialog_default[message_class] : dialog;
      msg_record *r = record_at(msg.index);
      r->counter_begin = counter;
      __atomic_thread_fence(__ATOMIC_RELEASE);
      /* Class 3, dialog 2 and module 5 give 0x03200500 on top of the base. Only the low 12 bits of
         the module fit, while last_error_module keeps it all. */
      r->code = MSG_CODE_BASE | (uint32_t)message_class << 24 | ((uint32_t)resolved & 0xFu) << 20 |
                ((uint32_t)module & 0xFFFu) << 8;
      r->number = (uint32_t)number;
      /* Copies the terminator too; text of an older record may remain behind it. */
      vt_memcpyx((void *)r->text, cut, len + 1);
      __atomic_thread_fence(__ATOMIC_RELEASE);
      r->counter_end = counter;
      msg.index++;
      if (ring->mode != MSG_MODE_BLOCKING && msg.index >= MSG_RECORD_COUNT) msg.index = 0;
      vcm_entry_changed();
    }
  }
  torlib_int_unlock(l);
  if (!msg.echo_off) echo(message_class, module, number, cut);
}

void msg_info_set(int module, int number, const char *text) {
  msg_set(MSG_CLASS_INFO, MSG_DIALOG_DEFAULT, module, number, text);
}
void msg_warning_set(int module, int number, const char *text) {
  msg_set(MSG_CLASS_WARNING, MSG_DIALOG_DEFAULT, module, number, text);
}
void msg_error_set(int module, int number, const char *text) {
  msg_set(MSG_CLASS_ERROR, MSG_DIALOG_DEFAULT, module, number, text);
}

/* ---- formatting ------------------------------------------------------------------------- */

int msg_do_printf(int message_class, int dialog, int module, int number, const char *format, va_list args) {
  char buffer[FORMAT_BUFFER];
  int at = 0;
  /* Held through formatting and storing. msg_set takes the lock again inside, so it has to nest,
     and on this path the hooks run with it held. */
  torlib_int_lock_t l = torlib_int_lock();
  if (msg.timestamp_on) {
    double t = ts_time_read();
    int h = (int)(t / 3600.0);
    t -= 3600.0 * h;
    int m = (int)(t / 60.0);
    double s = t - 60.0 * m;
    /* Two digits, the point and the decimals: 6 decimals need width 9, so 3723.5 seconds prints as
       01:02:03.500000. */
    int width = msg.decimals ? msg.decimals + 3 : 2;
    at = vt_snprintf(buffer, sizeof buffer, "%02d:%02d:%0*.*f%s", h, m, width, msg.decimals, s, msg.separator);
    if (at > (int)sizeof buffer - 1) at = (int)sizeof buffer - 1;
  }
  int n = vt_vsnprintf(buffer + at, sizeof buffer - (size_t)at, format, args);
  /* The result counts the caller's text that fitted the buffer, without the timestamp and
     regardless of the later cut to 400. */
  if (n > (int)sizeof buffer - 1 - at) n = (int)sizeof buffer - 1 - at;
  msg_set(message_class, dialog, module, number, buffer);
  torlib_int_unlock(l);
  return n;
}

int msg_printf(int message_class, int dialog, int module, int number, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = msg_do_printf(message_class, dialog, module, number, format, ap);
  va_end(ap);
  return n;
}

#define MSG_CLASS_PRINTF(name, cls)                                             \
  int name(int module, int number, const char *format, ...) {                   \
    va_list ap;                                                                 \
    va_start(ap, format);                                                       \
    int n = msg_do_printf(cls, MSG_DIALOG_DEFAULT, module, number, format, ap); \
    va_end(ap);                                                                 \
    return n;                                                                   \
  }
MSG_CLASS_PRINTF(msg_info_printf, MSG_CLASS_INFO)
MSG_CLASS_PRINTF(msg_warning_printf, MSG_CLASS_WARNING)
MSG_CLASS_PRINTF(msg_error_printf, MSG_CLASS_ERROR)

/* ---- settings --------------------------------------------------------------------------- */

void msg_default_dialog_set(int message_class, int preset) {
  /* A bad preset ends the application, a bad class is only reported. Since MSG_DIALOG_DEFAULT is
     refused as a preset, msg_set always resolves to 0 or 2. */
  if (preset != 0 && preset != 2) fatal(16, "msg_default_dialog_set(): Invalid default dialog specification!");
  if (message_class < 0 || message_class > 3) {
    msg_error_set(5, 17, "msg_default_dialog_set(): Invalid message class specification!");
    return;
  }
  msg.dialog_default[message_class] = preset;
}

void msg_mode_set(int mode) {
  torlib_int_lock_t l = torlib_int_lock();
  if (msg.ring) {
    msg.ring->mode = (uint32_t)mode;
    /* Frees a full blocking ring to be written from the start again. Otherwise the index stays, so
       switching to blocking at index 10 leaves room for MSG_RECORD_COUNT - 10 messages. */
    if (msg.index >= MSG_RECORD_COUNT) msg.index = 0;
  }
  torlib_int_unlock(l);
  vcm_entry_changed();
}

/* The records are emptied too: counters start again from 1, and a record left from before
 * would carry a counter that a new message will carry as well. */
void msg_reset(void) {
  torlib_int_lock_t l = torlib_int_lock();
  msg.index = 0;
  if (msg.ring) {
    msg.ring->message_counter = 0;
    /* Starts behind the header, so the mode survives a reset. */
    volatile uint32_t *w = (volatile uint32_t *)(msg.ring + 1);
    for (uint32_t i = 0; i < MSG_RECORD_COUNT * MSG_RECORD_SIZE / 4; ++i) w[i] = 0xFFFFFFFFu;
  }
  msg.last_error_number = msg.last_error_module = 0;
  torlib_int_unlock(l);
}

void msg_error_clear(void) { msg.last_error_number = msg.last_error_module = 0; }
int msg_last_error_number(void) { return msg.last_error_number; }
int msg_last_error_submodule(void) { return msg.last_error_module; }

/* Returns the hook just installed, not the one replaced; a caller that wants to restore the old
   one must have kept it. NULL removes the hook. */
msg_error_hook_fn msg_error_hook_set(msg_error_hook_fn hook) {
  msg.error_hook = hook;
  return hook;
}

msg_debug_hook_fn msg_debug_hook_set(msg_debug_hook_fn hook) {
  msg.debug_hook = hook;
  return hook;
}

/* Returns the previous setting, unlike the hook setters. */
int msg_timestamp_mode_set(int on) {
  int was = msg.timestamp_on;
  msg.timestamp_on = on != 0;
  return was;
}

/* The separator is cut to three characters, and NULL keeps the current one. It is applied even
   when `digits` is outside 0 to 9, which sets 6 decimals and returns 0. */
int msg_timestamp_format_set(int digits, const char *separator) {
  if (separator) {
    size_t i = 0;
    for (; i < 3 && separator[i]; ++i) msg.separator[i] = separator[i];
    msg.separator[i] = 0;
  }
  if (digits >= 0 && digits < 10) {
    msg.decimals = digits;
    return 1;
  }
  msg.decimals = 6;
  return 0;
}
