/* The interpreter adaptation: the embedded CPython 3.11, unmodified, made into the
 * board's sequence interpreter through its C API. Only engine code includes this. */
#ifndef ZPY_INTERP_H
#define ZPY_INTERP_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- start and shut-down (zpy_start.c) ------------------------------------------- */

/* The interpreter's own start: allocators, isolated configuration, the core phase, the
 * module finder over the in-memory archives, the main phase and the lock-down. Runs in
 * the interpreter start coroutine. 0, or -1 with the reason reported. */
int zpy_start(void);
/* Py_FinalizeEx after every engine thread state has been deleted; 0 or -1. */
int zpy_finalize(void);
/* The recursion limit set at every start: CPython's own. The engine's coroutine stacks
 * are sized for it (coro.h, measured by the interpreter tests' deep patterns). */
#define ZPY_RECURSION_LIMIT 1000

/* ---- allocation (zpy_alloc.c) ---------------------------------------------------- */

/* Routes the raw domain and pymalloc's arenas onto the board heap; once per process,
 * before the first start. */
void zpy_alloc_install(void);
/* Bytes the interpreter holds in arenas on the board heap right now. */
size_t zpy_alloc_arena_bytes(void);

/* ---- thread layer on coroutines (zpy_thread.c) ----------------------------------- */

/* The thread state current after the start; the engine runs from it between slices. */
extern PyThreadState *main_thread_state;
/* One thread state per coroutine and per sequence, in the main interpreter. */
PyThreadState *zpy_tstate_new(void);
/* Clears and deletes a thread state that is not current. */
void zpy_tstate_delete(PyThreadState *ts);
/* A thread state whose coroutine was abandoned mid-call (its stack ran out): made
 * consistent again without its C frames, so that it can be deleted at the shut-down. */
void zpy_tstate_abandoned(PyThreadState *ts);
/* Deletes every thread state zpy_tstate_new made that is still alive (shut-down). */
void zpy_tstate_delete_all(void);

/* Entering the interpreter: makes `ts` current and saves errno; leaving restores both.
 * Every entry from interrupt context goes through this pair. */
typedef struct zpy_state_scope {
  PyThreadState *prev;
  int saved_errno;
} zpy_state_scope;
void zpy_state_enter(zpy_state_scope *s, PyThreadState *ts);
void zpy_state_leave(zpy_state_scope *s);

/* Suspends the running coroutine from inside the interpreter: the current thread state
 * is kept in the coroutine's user_data, main_thread_state becomes current, and the
 * coroutine's resumer gets `value`. On resume the kept state is current again. 0, or -1
 * when the coroutine is being deleted (the caller raises so that its frames unwind). */
int zpy_suspend(intptr_t value);

/* Locks and identity of the coroutine thread layer, for the engine's own use. A lock is
 * one word: 0 free, 1 held; it never blocks. */
typedef struct zpy_lock zpy_lock;
zpy_lock *zpy_thread_allocate_lock(void);
void zpy_thread_free_lock(zpy_lock *lock);
int zpy_thread_acquire_lock(zpy_lock *lock, int waitflag); /* 1 taken, 0 busy */
void zpy_thread_release_lock(zpy_lock *lock);
unsigned long zpy_thread_get_ident(void);  /* the running coroutine */
size_t zpy_thread_get_stacksize(void);     /* 0 */
int zpy_thread_set_stacksize(size_t size); /* -2: not supported */

/* ---- in-memory archives and module lookup (zpy_finder.c) ------------------------- */

/* The standard-library archive ("python25.zip"), kept for the interpreter's life, and
 * the archive of the sequence being created ("rtsequence.zip"); null when absent. */
extern const uint8_t *vtzpr_stdlib_bcg_file_buf;
extern size_t vtzpr_stdlib_bcg_file_size;
extern const uint8_t *vtzpr_sequence_bcg_file_buf;
extern size_t vtzpr_sequence_bcg_file_size;

#define ZPY_LIBRARY_ARCHIVE "python25.zip"
#define ZPY_SEQUENCE_ARCHIVE "rtsequence.zip"
/* Name of a module from a sequence archive; numbers 0 to 99999. */
#define ZPY_SEQUENCE_MODULE_FORMAT "%s_%05d"
#define ZPY_SEQUENCE_NUMBER_MAX 99999
#define ZPY_SEQUENCE_SUFFIX_LEN 6

/* What the finder and the unpickler need of the running sequence: 1 and its number and
 * whether it is being imported (state 8), or 0 when no sequence's code runs. */
typedef int (*zpy_sequence_query_fn)(int *number, int *importing);
void zpy_set_sequence_query(zpy_sequence_query_fn fn);
/* A plain setter behind the default query, for callers without a sequence record. */
void zpy_set_current_sequence(int present, int number, int importing);
int zpy_current_sequence(int *number, int *importing);

/* The check of the running slice's budget: nonzero means abandon the work. */
typedef int (*zpy_preempt_fn)(void);
void zpy_set_preemption_check(zpy_preempt_fn fn);
int zpy_check_preemption(void); /* 0 without a check installed */

/* The finder object (a new reference) for sys.meta_path; created at start. */
PyObject *zpy_finder_new(void);
/* Imports a module by its plain name for the current sequence and ends the import's
 * plain-name aliases; a new reference or null with an exception. */
PyObject *zpy_import_sequence_module(const char *plain_name);
/* Plain-name aliases of sequence packages: removed when an import ends, taken out while
 * an import is suspended and put back when it resumes. */
void zpy_finder_drop_aliases(void);
void zpy_finder_hide_aliases(void);
void zpy_finder_show_aliases(void);
/* Whether sequences may have this built-in module (always, inside zpy_engine_import). */
int zpy_builtin_allowed(const char *name);
/* Imports bypassing the built-in module allow list (engine-internal use of, say,
 * _signal); a new reference or null. */
PyObject *zpy_engine_import(const char *name);
/* Forgets the finder's interpreter objects (after finalisation). */
void zpy_finder_reset(void);

/* Runs a compiled module image (.pyc of this interpreter) from memory. */
PyObject *zpy_run_pyc_code(const uint8_t *buf, size_t len, PyObject *globals, PyObject *locals, PyCompilerFlags *flags);
/* Runs it in __main__; 0, or -1 after printing the error. */
int PyRun_ByteCode(const uint8_t *buf, size_t len);

/* ---- the budget's exception and the lock-down (zpy_lockdown.c) -------------------- */

extern PyObject *PyExc_TestOverrunError;
/* Unmarshals byte code of an archive or of the engine (the audit hook refuses code
 * objects that sequences build themselves); a new reference or null. */
PyObject *zpy_unmarshal(const char *data, Py_ssize_t len);
/* Removes the path machinery, refuses file, process and socket access (audit hook and
 * the os functions that have no audit event) and thread starts. */
int zpy_lockdown(void);

/* ---- what sequences can reach (zpy_sandbox.c) ------------------------------------ */

/* Once the engine's start is complete: _thread's locks become flag words that never wait,
 * _imp loads no shared object, hands out the start's own built-in modules and leaves
 * sys.modules, gc.enable, gc.set_threshold and sys.setrecursionlimit refuse, and the
 * builtins, sys's import rules and output and the start's sys.modules are recorded.
 * 0, or -1 with an exception. */
int zpy_sandbox_seal(void);
/* Drops the sandbox's references (before finalisation). */
void zpy_sandbox_release(void);
/* Around every slice of sequence code: watch takes in what the engine changed since the
 * last slice; verify puts back what the slice changed of the recorded state and then
 * fails with a RuntimeError naming it (-1), else 0. */
void zpy_sandbox_watch(void);
int zpy_sandbox_verify(void);
/* gc.collect as the start found it (the engine's collection after an unimport); 0 or -1. */
int zpy_gc_collect(void);
/* Sets ModuleNotFoundError "No module named '<name>'", the refusal of native code. */
void zpy_refuse_module(const char *name);

/* ---- runtime-library layer (zpy_rtlib.c) ----------------------------------------- */

/* The board's OS module `vantoros`, the fixed time functions, time.sleep as a busy wait;
 * 0 or -1 with an exception. */
int zpy_rtlib_init(void);
/* Default standard output and error modules ("torlib_stdout", "torlib_stderr"): text to
 * information and warning messages of module 44, line by line, in bounded buffers. */
PyObject *zpy_rtlib_stdout_module(void);
PyObject *zpy_rtlib_stderr_module(void);
/* Busy wait on the CPU tick counter. */
void vtzpr_sleep(double seconds);

/* ---- float comparison with a tolerance (zpy_floatcmp.c) --------------------------- */

/* Absolute tolerance of float comparisons in sequence code; 0.0 (exact) at start. */
extern double float_cmp_epsilon;
/* The builtin that the archive builder compiles every comparison of sequence code into:
 * __zpr_compare__(a, op, b) with op a rich comparison code (Py_LT .. Py_GE). */
#define ZPY_COMPARE_BUILTIN "__zpr_compare__"
/* a op b: the tolerance's table when one side is a float and the other a float or an
 * int and the tolerance is not 0, else the ordinary rich comparison. New reference. */
PyObject *zpy_float_compare(PyObject *a, PyObject *b, int op);
/* Puts the builtin into builtins (every start); 0 or -1. */
int zpy_floatcmp_init(void);

/* ---- pickles with plain module names (zpy_pickle.c) ------------------------------- */

/* Protocol 2; classes and functions of sequence modules are written under their plain
 * module names. New reference (bytes) or null. */
PyObject *zpy_pickle_dumps(PyObject *obj);
/* Any protocol, Python 2 byte strings as latin-1; classes are found among loaded modules
 * and the current sequence's modules, never imported. */
PyObject *zpy_pickle_loads(const char *data, size_t len);
int zpy_pickle_init(void);
void zpy_pickle_reset(void);

#ifdef __cplusplus
}
#endif
#endif
