/* Standard output of the sequences. A message collects in a record of its sequence's own
 * until a write of exactly "\n" completes it; it then joins the send list, from which
 * the background sends the oldest one per pass into the pipe the sequence had when the
 * message began. The texts are engine memory, not interpreter objects, so the
 * background sends and frees them without running interpreter code, and every list
 * change is one short interrupt lock. */
#include "vtzprstdout.h"

#include <string.h>

#include "mqueue.h"
#include "vtzpr_kernel.h"
#include "vtzprmalloc.h"
#include "vtzprmpipe.h"
#include "vtzprrpcserver.h"
#include "vtzprsequencemanager.h"
#include "vtzprsysmodule.h"
#include "vtzprvcm.h"

/* The cut message with its "~" must fit the pipe's board-to-host queue whole. */
_Static_assert(VTZPR_STDOUT_TEXT_MAX + 1 <= VTZPR_STDOUT_MESSAGE_MAX, "stdout limit beyond the pipe's message");
_Static_assert(((VTZPR_STDOUT_MESSAGE_MAX + 4 + 3) & ~3u) < ((VTZPR_STDOUT_PIPE_OUT_BYTES + 63) & ~31u) - 64,
               "the longest stdout message does not fit the stdout pipe");

enum { MSG_COLLECTING = 0, MSG_COMPLETE = 1, MSG_PIPE_FULL = 2, MSG_SENT = 3, MSG_SEND_FAILED = -1 };

typedef struct vtzpr_stdout_message {
  struct vtzpr_stdout_message *next;
  volatile int state;
  int truncated;
  char *text; /* not terminated; null while empty */
  uint32_t length, capacity;
  mpipe_struct *pipe; /* the owner's "Standard Out" pipe when the message began */
  vtzpr_stdout_owner owner;
} vtzpr_stdout_message;

/* Completed messages, oldest first: appended by the writers, taken by the background. */
static vtzpr_stdout_message *volatile vtzpr_message_list;
static vtzpr_stdout_message *volatile vtzpr_last_message;
/* Messages still collecting, at most one per sequence. */
static vtzpr_stdout_message *volatile collecting;

static const char module_name[] = "torlib_stdout";

/* ---- owners ----------------------------------------------------------------------- */

void vtzpr_stdout_owner_of(const vtzpr_sequence *seq, vtzpr_stdout_owner *owner) {
  owner->record = seq;
  owner->handle = vtzpr_vcm_handle_of(seq);
  owner->generation = vtzpr_vcm_generation_of(seq);
}

/* Background only. A listed sequence whose entry is still in the same use, or the one
 * being created (its import writes before it is listed). */
int vtzpr_stdout_owner_alive(const vtzpr_stdout_owner *owner) {
  if (owner->handle == VTZPR_NO_HANDLE || owner->generation == 0) return 0;
  if (vtzpr_vcm_is_current(owner->handle, owner->generation)) return 1;
  const vtzpr_sequence *creating = vtzpr_creating_sequence;
  return creating && creating == owner->record && vtzpr_vcm_handle_of(creating) == owner->handle &&
         vtzpr_vcm_generation_of(creating) == owner->generation;
}

/* ---- records ---------------------------------------------------------------------- */

static void release(vtzpr_stdout_message *m) {
  char *text = m->text;
  memset(m, 0xF7, sizeof *m);
  vtzpr_free(text);
  vtzpr_free(m);
}

static int same_owner(const vtzpr_stdout_owner *a, const vtzpr_stdout_owner *b) {
  return a->record == b->record && a->handle == b->handle && a->generation == b->generation;
}

static vtzpr_stdout_message *find_collecting(const vtzpr_stdout_owner *owner) {
  for (vtzpr_stdout_message *m = collecting; m; m = m->next)
    if (same_owner(&m->owner, owner)) return m;
  return NULL;
}

/* Unlinks m from a list whose head is *head (and whose tail is *tail, when given); 1
 * when it was there. */
static int unlink_locked(vtzpr_stdout_message *volatile *head, vtzpr_stdout_message *volatile *tail,
                         vtzpr_stdout_message *m) {
  vtzpr_stdout_message *prev = NULL;
  for (vtzpr_stdout_message *p = *head; p; prev = p, p = p->next) {
    if (p != m) continue;
    if (prev) prev->next = m->next;
    else *head = m->next;
    if (tail && *tail == m) *tail = prev;
    m->next = NULL;
    return 1;
  }
  return 0;
}

static vtzpr_stdout_message *begin_message(const vtzpr_sequence *seq, const vtzpr_stdout_owner *owner) {
  vtzpr_stdout_message *m = vtzpr_malloc(sizeof *m);
  if (!m) return NULL;
  memset(m, 0, sizeof *m);
  m->state = MSG_COLLECTING;
  m->pipe = seq->stdout_pipe;
  m->owner = *owner;
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  m->next = collecting;
  collecting = m;
  vtzpr_irq_unlock(&lock);
  return m;
}

static void complete_message(vtzpr_stdout_message *m) {
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  unlink_locked(&collecting, NULL, m);
  m->state = MSG_COMPLETE;
  if (vtzpr_last_message) vtzpr_last_message->next = m;
  else vtzpr_message_list = m;
  vtzpr_last_message = m;
  vtzpr_irq_unlock(&lock);
}

/* Room for `more` bytes; 0, or -1 when the text cannot grow. */
static int reserve(vtzpr_stdout_message *m, uint32_t more) {
  uint32_t need = m->length + more;
  if (need <= m->capacity) return 0;
  uint32_t cap = m->capacity ? m->capacity * 2 : 128;
  if (cap < need) cap = need;
  if (cap > VTZPR_STDOUT_TEXT_MAX + 1) cap = VTZPR_STDOUT_TEXT_MAX + 1;
  char *grown = vtzpr_realloc(m->text, cap);
  if (!grown) return -1;
  m->text = grown;
  m->capacity = cap;
  return 0;
}

size_t vtzpr_utf8_prefix(const char *text, size_t n, size_t total) {
  if (n >= total) return total;
  while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) --n;
  return n;
}

/* Appends up to the limit; past it the message is cut and marked with "~". */
static int append(vtzpr_stdout_message *m, const char *text, size_t n) {
  size_t room = VTZPR_STDOUT_TEXT_MAX - m->length;
  if (n <= room) {
    if (n == 0) return 0;
    if (reserve(m, (uint32_t)n) < 0) return -1;
    memcpy(m->text + m->length, text, n);
    m->length += (uint32_t)n;
    return 0;
  }
  size_t k = vtzpr_utf8_prefix(text, room, n);
  if (reserve(m, (uint32_t)k + 1) < 0) return -1;
  memcpy(m->text + m->length, text, k);
  m->length += (uint32_t)k;
  m->text[m->length++] = '~';
  m->truncated = 1;
  return 0;
}

static void release_chain(vtzpr_stdout_message *m) {
  while (m) {
    vtzpr_stdout_message *next = m->next;
    release(m);
    m = next;
  }
}

/* Drops every message, waiting or collecting (interpreter start). */
static void drop_all(void) {
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  vtzpr_stdout_message *waiting = vtzpr_message_list, *open = collecting;
  vtzpr_message_list = vtzpr_last_message = collecting = NULL;
  vtzpr_irq_unlock(&lock);
  release_chain(waiting);
  release_chain(open);
}

/* Collecting messages of sequences that are gone never complete: they go here. */
static void drop_orphans(void) {
  for (;;) {
    vtzpr_stdout_message *orphan = NULL;
    for (vtzpr_stdout_message *m = collecting; m && !orphan; m = m->next)
      if (!vtzpr_stdout_owner_alive(&m->owner)) orphan = m;
    if (!orphan) return;
    /* The timer task may have completed it meanwhile: then it is not an orphan. */
    vtzpr_irq_section lock;
    vtzpr_irq_lock(&lock);
    int found = unlink_locked(&collecting, NULL, orphan);
    vtzpr_irq_unlock(&lock);
    if (!found) return;
    release(orphan);
  }
}

size_t vtzpr_stdout_pending(void) {
  size_t n = 0;
  for (vtzpr_stdout_message *m = vtzpr_message_list; m; m = m->next) ++n;
  return n;
}

size_t vtzpr_stdout_collecting(void) {
  size_t n = 0;
  for (vtzpr_stdout_message *m = collecting; m; m = m->next) ++n;
  return n;
}

/* ---- the module --------------------------------------------------------------------- */

static PyObject *invalid_input(void) {
  vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "(torlib_stdout_write) Invalid Input.");
  Py_RETURN_FALSE;
}

static PyObject *stdout_write(PyObject *module, PyObject *arg) {
  (void)module;
  vtzpr_sequence *seq = current_sequence;
  /* A sequence being removed has no pipe of its own any more. */
  if (!PyUnicode_Check(arg) || !seq || seq->state == VTZPR_SEQ_REMOVING) return invalid_input();
  Py_ssize_t n = 0;
  PyObject *encoded = NULL;
  const char *text = PyUnicode_AsUTF8AndSize(arg, &n);
  if (!text) {
    /* Lone surrogates: written escaped rather than lost. */
    PyErr_Clear();
    encoded = PyUnicode_AsEncodedString(arg, "utf-8", "backslashreplace");
    if (!encoded) return NULL;
    text = PyBytes_AS_STRING(encoded);
    n = PyBytes_GET_SIZE(encoded);
  }
  int newline = n == 1 && text[0] == '\n';
  vtzpr_stdout_owner owner;
  vtzpr_stdout_owner_of(seq, &owner);
  vtzpr_stdout_message *m = find_collecting(&owner);
  if (!m) m = begin_message(seq, &owner);
  if (!m) {
    Py_XDECREF(encoded);
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "(torlib_stdout_write) out of memory");
    Py_RETURN_NONE;
  }
  if (!newline && !m->truncated && append(m, text, (size_t)n) < 0)
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "(torlib_stdout_write) out of memory");
  Py_XDECREF(encoded);
  if (newline) complete_message(m);
  Py_RETURN_NONE;
}

/* Messages complete only at "\n"; print(..., flush=True) and the interpreter's own
 * flushes find nothing to do. */
static PyObject *stdout_flush(PyObject *module, PyObject *unused) {
  (void)module;
  (void)unused;
  Py_RETURN_NONE;
}

static PyMethodDef stdout_methods[] = {
    {"write", stdout_write, METH_O, ""}, {"flush", stdout_flush, METH_NOARGS, ""}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef stdout_def = {
    .m_base = PyModuleDef_HEAD_INIT, .m_name = module_name, .m_doc = "", .m_size = -1, .m_methods = stdout_methods};

PyObject *inittorlib_stdout(void) {
  drop_all();
  PyObject *m = PyModule_Create(&stdout_def);
  PyObject *error = m ? PyErr_NewException("torlib_stdout.error", NULL, NULL) : NULL;
  if (!error || PyModule_AddObject(m, "error", error) < 0) {
    Py_XDECREF(error);
    Py_XDECREF(m);
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "Can't initialize module torlib_stdout.");
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return NULL;
  }
  return m;
}

/* ---- sending ------------------------------------------------------------------------ */

void vtzpr_output_post_lines(int cls, const char *text, size_t length) {
  char piece[VTZPR_OUTPUT_PIECE_MAX + 1];
  size_t i = 0;
  while (i < length) {
    size_t end = i;
    while (end < length && text[end] != '\n') ++end;
    while (i < end) {
      size_t k = vtzpr_utf8_prefix(text + i, VTZPR_OUTPUT_PIECE_MAX, end - i);
      if (k == 0) k = end - i < VTZPR_OUTPUT_PIECE_MAX ? end - i : VTZPR_OUTPUT_PIECE_MAX;
      memcpy(piece, text + i, k);
      piece[k] = '\0';
      vtzpr_msg_text(cls, VTZPR_MSG_MODULE_ENGINE, 0, piece);
      i += k;
    }
    i = end + 1;
  }
}

void vtzpr_send_stdout(void) {
  drop_orphans();
  vtzpr_stdout_message *m = vtzpr_message_list;
  if (!m) return;
  if (vtzpr_stdout_owner_alive(&m->owner)) {
    if (m->pipe) {
      static const char empty[1] = {0};
      int r = m->length ? mpipe_send(m->pipe, m->text, (int)m->length) : mpipe_send(m->pipe, empty, 1);
      if (r == MQUEUE_EMPTY_OR_FULL) {
        /* The host has not read yet: the same message goes again next pass. */
        m->state = MSG_PIPE_FULL;
        return;
      }
      m->state = r > 0 ? MSG_SENT : MSG_SEND_FAILED;
      if (r <= 0) vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "(vtzpr_send_stdout) Sending failed (error=%d).", r);
    }
    if (vtzpr_vtmsg_loglevel != 0) vtzpr_output_post_lines(VTZPR_MSG_INFO, m->text, m->length);
  }
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  unlink_locked(&vtzpr_message_list, &vtzpr_last_message, m);
  vtzpr_irq_unlock(&lock);
  /* Freed outside the lock: the heap takes its own. */
  release(m);
}
