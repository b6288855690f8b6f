/* The sequence manager: the engine's record of each sequence, its states, the passes
 * around every model step (one step of every running sequence of a channel under one
 * shared budget, then one slice of a pending import or unimport), the host's sequence
 * commands, and the import and unimport of a sequence's module in slices. */
#ifndef VTZPRSEQUENCEMANAGER_H
#define VTZPRSEQUENCEMANAGER_H

#include <stddef.h>
#include <stdint.h>

#include "coro.h"
#include "vtzprscheduler.h"
#include "zpy_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sequence states: 0 to 5 are public (the host reads them), the others internal. */
enum {
  sesNew = 0,        /* imported, MainGenerator present, not started */
  sesTerminated = 1, /* its tree finished */
  sesError = 2,      /* import, start or a step failed; the exception is recorded */
  sesStopped = 3,
  sesRunning = 4,
  sesPaused = 5,
  VTZPR_SEQ_REMOVING = 6,
  VTZPR_SEQ_IMPORTING = 8,
  VTZPR_SEQ_CREATED = 9,
  VTZPR_SEQ_IMPORT_TIMED_OUT = 10
};

enum { scPreComputation = 0, scPostComputation = 1 };

/* Sequence commands and global commands. */
enum { RT_SEQ_COMMAND_RUN = 20, RT_SEQ_COMMAND_STOP = 21, RT_SEQ_COMMAND_PAUSE = 22, RT_SEQ_COMMAND_CONTINUE = 23 };
enum {
  RT_GL_COMMAND_REMOVE = 1,
  RT_GL_COMMAND_START = 2,
  RT_GL_COMMAND_STOP = 3,
  RT_GL_COMMAND_PAUSE = 4,
  RT_GL_COMMAND_CONTINUE = 5,
  RT_GL_COMMAND_RESET = 6
};

/* Engine reply codes used here. */
enum {
  VTZPR_ERR_NO_MEMORY = -8200,
  VTZPR_ERR_UNKNOWN_GLOBAL_COMMAND = -8201,
  VTZPR_ERR_INTERPRETER = -8203,
  VTZPR_ERR_STATE = -8204,
  VTZPR_ERR_UNKNOWN_COMMAND = -8205,
  VTZPR_ERR_IMPORT = -8206,
  VTZPR_ERR_NO_SEQUENCE = -8207,
  VTZPR_ERR_NOT_GENERATOR = -8208,
  VTZPR_ERR_IMPORT_TIMEOUT = -8211,
  VTZPR_ERR_IMPORT_FAILED = -8212,
  VTZPR_ERR_NO_YIELD = -8219,
  VTZPR_ERR_MULTIPROCESSOR = -8220,
  VTZPR_ERR_NO_MODULE = -8223,
  VTZPR_ERR_MAIN_GENERATOR_CALL = -8224,
  VTZPR_ERR_SCHEDULER_NODE = -8225,
  VTZPR_ERR_NO_MAIN_GENERATOR = -8226,
  VTZPR_WARN_HOSTCALLS = -8227
};

#define VTZPR_SEQUENCE_NAME_SIZE 256
#define VTZPR_SEQUENCE_DESCRIPTION_SIZE 512
#define VTZPR_SEQUENCE_FILE_NAME_SIZE 256
/* The part of the record the host sees (state up to the reserved words). */
#define VTZPR_SEQUENCE_INFO_SIZE 1044

/* The exported last exception (reply of the exception command). */
typedef struct rt_sequence_exception {
  char type[512];
  char value[512];
  char traceback[2048];
} rt_sequence_exception;

struct mpipe_struct;
struct vtzpr_datastream;

typedef struct vtzpr_sequence {
  struct vtzpr_sequence *next; /* the sequence list, ascending priority */
  volatile uint32_t state;
  char name[VTZPR_SEQUENCE_NAME_SIZE]; /* "ZPRSequence_%d" */
  char description[VTZPR_SEQUENCE_DESCRIPTION_SIZE];
  char file_name[VTZPR_SEQUENCE_FILE_NAME_SIZE];
  int32_t channel;
  int32_t priority;
  uint32_t reserved[2];
  struct mpipe_struct *stdout_pipe;
  struct mpipe_struct *command_pipe;
  struct mpipe_struct *backannotation_pipe;
  double import_start_time;
  void *vcm_entry;             /* its registry entry; the host's handle comes from it */
  PyObject *pickled_argument;  /* bytes, as received at creation */
  int32_t sequence_number;     /* 0 .. 99999, also in the name */
  PyThreadState *thread_state; /* made when its import begins */
  PyObject *module;
  PyObject *main_generator;
  PyObject *exc_type, *exc_value, *exc_traceback; /* the last exception */
  vtzpr_scheduler_node *tree;
  PyObject *pending_hostcalls; /* head of its unanswered host calls (owned) */
  struct vtzpr_datastream *datastreams;
  PyObject *run_arguments; /* (argument,) of the last RUN until the start takes it */
  uint32_t step_count;
  /* The export of the last exception, made when it is recorded, so that the command
   * server copies it without running interpreter code. */
  rt_sequence_exception last_exception;
} vtzpr_sequence;

/* ---- globals ---------------------------------------------------------------------- */

extern volatile int vtzpr_sim_state;                    /* 1 stopped (initial), 0 running */
extern volatile double vtzpr_precomputation_timeslice;  /* 1.0 s */
extern volatile double vtzpr_postcomputation_timeslice; /* 1.0 s */
extern volatile double vtzpr_import_timeslice;          /* 2e-05 s, reset at every import */
extern vtzpr_sequence *volatile current_sequence;       /* whose Python code runs now */

extern coroutine *import_callback;
extern coroutine *unimport_callback;
extern vtzpr_sequence *volatile import_sequence_handle;
extern vtzpr_sequence *volatile unimport_sequence_handle;
extern volatile int sequence_removed; /* an unimport has freed its record */

/* The board time in seconds that the import's time limit is measured with. */
extern double (*vtzpr_board_time)(void);

/* ---- the passes (timer task) -------------------------------------------------------- */

void vtzpr_foreground_precomputation(void);
/* The post-computation pass, then one import slice, or else one unimport slice. */
void vtzpr_foreground_postcomputation(void);

/* ---- commands (background) ----------------------------------------------------------- */

/* RUN (with the pickled argument), STOP, PAUSE, CONTINUE; *error is always written. */
void vtzpr_sequence_command(int command_id, vtzpr_sequence *sequence, const void *argument, int argument_length,
                            int *error);
/* REMOVE (sequence or null), START, STOP (from_state, -1 for Running), PAUSE, CONTINUE,
 * RESET; *error is always written. */
void vtzpr_sequence_global_command_from(int command_id, vtzpr_sequence *sequence, int from_state, int *error);
void vtzpr_sequence_global_command(int command_id, vtzpr_sequence *sequence, int *error);

/* Releases the tree, the main generator and the pending host calls, with interrupts
 * disabled (from the background); the second form is for code already in the timer
 * task or on the unimport coroutine, where a suspension must not happen inside a lock. */
void vtzpr_delete_sequence_recources(vtzpr_sequence *sequence);
void vtzpr_release_sequence_objects(vtzpr_sequence *sequence);
/* Every interpreter object of the record, for RESET and the interpreter's end. */
void vtzpr_sequence_release_python(vtzpr_sequence *sequence);

/* Records the pending interpreter error as the sequence's last exception (state 2);
 * nothing without a sequence or an error. The exception's text comes from its own code,
 * so it is made under a budget of its own: "?" when that text fails or is cut off. */
void vtzpr_set_exception_info(vtzpr_sequence *sequence);
#define VTZPR_EXCEPTION_TEXT_BUDGET 1e-3
/* Copies the export of the last exception into a record the caller zero-filled. */
void vtzpr_get_last_exception(rt_sequence_exception *out, const vtzpr_sequence *sequence);

/* ---- creation, import and unimport ---------------------------------------------------- */

/* A new record in state 9, or null (no memory, or a sequence number outside 0..99999,
 * the range the per-sequence module names can tell apart). */
vtzpr_sequence *vtzpr_sequence_create_struct(const void *pickled_argument, int argument_length, const char *file_name,
                                             const char *description, int channel, int priority, int sequence_number,
                                             const char *name);
/* Drives the import, once per background pass: 1 call again, 0 imported, or a negative
 * error (-8212 failed, -8211 timed out, -1 no such state). */
int vtzpr_sequence_initialize(vtzpr_sequence *sequence);
/* While the simulation is stopped: ends an import left marked timed out (its record
 * goes to state 2), which no timer pass would end. Every background command calls it. */
void vtzpr_end_timed_out_import(void);
/* Begins the removal of a sequence that is already off the list (state 6). */
void start_unimporting_sequence(vtzpr_sequence *sequence);
/* The module name a sequence file gives: the part after the last separator ("\\" or
 * "/") up to the first "."; 0, or -1 when that is not an identifier. */
int vtzpr_sequence_module_name(const char *file_name, char *out, size_t size);

/* The import and unimport coroutines, made afresh at every interpreter start, and their
 * end before every shut-down (a suspended import or unimport unwinds first). */
void vtzpr_create_sequence_coros(void);
void vtzpr_release_sequence_coros(void);

/* The total time an import may take while the simulation runs, and the budget of one
 * import slice run by the background while the simulation is stopped. */
#define VTZPR_IMPORT_TIME_LIMIT 8.0
#define VTZPR_BACKGROUND_IMPORT_SLICE 0.01

/* The coroutine that sequence code runs on in the passes: made at every interpreter start
 * (with the import coroutines) and released before every shut-down. */
void vtzpr_create_slice_coro(void);
void vtzpr_release_slice_coro(void);
/* 1 after a slice was abandoned mid-call (its stack ran out): RUN, START and creations
 * are refused with -8204 until RESET starts a new interpreter. */
int vtzpr_interpreter_untrusted(void);
/* The coroutine running the sequence's code was abandoned (VTZPR_CO_STACK_EXHAUSTED):
 * the sequence fails with RecursionError "C stack exhausted", every other one stops, and
 * the engine becomes untrusted. `before` is the thread state current before its entry. */
void vtzpr_stack_exhausted(vtzpr_sequence *seq, PyThreadState *before);

#ifdef __cplusplus
}
#endif
#endif
