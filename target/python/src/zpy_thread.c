/* The interpreter's thread layer on the engine's coroutines: one thread state per
 * coroutine and per sequence, switched with PyThreadState_Swap only. The board's one
 * thread holds the interpreter lock for the interpreter's whole life; nothing here
 * releases or re-takes it (with states swapped underneath, both would hang). */
#include "zpy_interp.h"

#include <errno.h>
#include <stdlib.h>

#include "coro.h"

PyThreadState *main_thread_state;

/* Thread states made for the engine, deleted at the latest before finalisation. */
#define ZPY_TSTATE_MAX 1024
static PyThreadState *tstates[ZPY_TSTATE_MAX];
static size_t tstate_count;

PyThreadState *zpy_tstate_new(void) {
  if (!main_thread_state || tstate_count == ZPY_TSTATE_MAX) return NULL;
  PyThreadState *ts = PyThreadState_New(main_thread_state->interp);
  if (ts) tstates[tstate_count++] = ts;
  return ts;
}

void zpy_tstate_delete(PyThreadState *ts) {
  if (!ts || ts == main_thread_state) return;
  for (size_t i = 0; i < tstate_count; ++i) {
    if (tstates[i] == ts) {
      tstates[i] = tstates[--tstate_count];
      break;
    }
  }
  PyThreadState *cur = PyThreadState_Swap(NULL);
  PyThreadState_Swap(cur == ts ? main_thread_state : cur);
  PyThreadState_Clear(ts);
  PyThreadState_Delete(ts);
}

void zpy_tstate_abandoned(PyThreadState *ts) {
  if (!ts) return;
  /* The C frames the state pointed into are gone; its Python frames stay on its data
   * stack, holding what they held, until the state is deleted. */
  ts->root_cframe.use_tracing = 0;
  ts->root_cframe.current_frame = NULL;
  ts->root_cframe.previous = NULL;
  ts->cframe = &ts->root_cframe;
  ts->exc_info = &ts->exc_state;
  ts->recursion_remaining = ts->recursion_limit;
  ts->recursion_headroom = 0;
}

void zpy_tstate_delete_all(void) {
  while (tstate_count) zpy_tstate_delete(tstates[tstate_count - 1]);
}

void zpy_state_enter(zpy_state_scope *s, PyThreadState *ts) {
  s->saved_errno = errno;
  s->prev = PyThreadState_Swap(ts);
}

void zpy_state_leave(zpy_state_scope *s) {
  PyThreadState_Swap(s->prev);
  errno = s->saved_errno;
}

int zpy_suspend(intptr_t value) {
  PyThreadState *kept = PyThreadState_Swap(main_thread_state);
  if (!kept) Py_FatalError("PyEval_SaveThread: NULL tstate");
  coroutine *self = co_current;
  self->user_data = kept;
  zpy_finder_hide_aliases();
  (void)co_resume((void *)value);
  zpy_finder_show_aliases();
  PyThreadState_Swap((PyThreadState *)self->user_data);
  return co_cancelled(self) ? -1 : 0;
}

/* ---- locks and identity ---------------------------------------------------------- */

struct zpy_lock {
  volatile long word;
};

zpy_lock *zpy_thread_allocate_lock(void) { return calloc(1, sizeof(zpy_lock)); }
void zpy_thread_free_lock(zpy_lock *lock) { free(lock); }

int zpy_thread_acquire_lock(zpy_lock *lock, int waitflag) {
  (void)waitflag; /* a lock never blocks: nothing else could release it */
  if (lock->word != 0) return 0;
  lock->word = 1;
  return 1;
}

/* A release of a free lock leaves it free (a decrement would make it -1 and the lock
 * could never be taken again). */
void zpy_thread_release_lock(zpy_lock *lock) { lock->word = 0; }

unsigned long zpy_thread_get_ident(void) { return (unsigned long)(uintptr_t)co_current; }
size_t zpy_thread_get_stacksize(void) { return 0; }
int zpy_thread_set_stacksize(size_t size) {
  (void)size;
  return -2;
}
