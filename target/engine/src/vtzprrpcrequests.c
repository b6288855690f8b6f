/* The commands that run across passes: INIT (two files and the interpreter start),
 * sequence creation (an archive and a sliced import), and command 5 with the removal
 * that answers once the unimport has ended. Every request ends with a reply, also when
 * its arguments or data are unusable, so the global control pipe is never held. */
#include <stdio.h>
#include <string.h>

#include "vtzpr_kernel.h"
#include "vtzprfiletransfer.h"
#include "vtzprmalloc.h"
#include "vtzprmpipe.h"
#include "vtzprpythonmanager.h"
#include "vtzprrpcserver_internal.h"
#include "vtzprsequencelist.h"
#include "vtzprvariablemanager.h"
#include "vtzprvcm.h"

int vtzpr_access_board_state, vtzpr_access_board_error;
int vtzpr_create_sequence_state, vtzpr_create_sequence_error;
vtzpr_sequence *vtzpr_creating_sequence;
int vtzpr_remove_sequence_state;
int vtzpr_sequence_counter;
volatile int vtzpr_reply_rpc_immediately;

/* The INIT files, kept for the interpreter's life (the variable manager and the module
 * finder read them in place). */
const uint8_t *vtzpr_model_trz_file_buf;
size_t vtzpr_model_trz_file_size;

/* One step of the interpreter's unimport, run from here while the simulation is stopped. */
void vtzpr_unimport_slice(void);

/* ---- INIT --------------------------------------------------------------------------- */

static int32_t trz_size, stdlib_size;
static uint8_t *new_trz, *new_stdlib;
/* The files this server installed (others may have put their own in place). */
static uint8_t *installed_trz, *installed_stdlib;

static void keep_error(int *kept, int code) {
  if (*kept == 0) *kept = code;
}

void vtzpr_access_board_1_svc(mpipe_struct *pipe) {
  if (this_sequence) {
    /* Its files would be read from the global pipe, where nothing of them is. */
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " RSM_INIT must be sent on the global control pipe ");
    vtzpr_rpc_refuse(pipe, VTRPC_RSM_INIT, VTZPR_ERR_RECEIVE);
    return;
  }
  vtzpr_access_board_state = 1;
  vtzpr_access_board_error = 0;
}

/* A transfer that failed on a receive leaves the rest of its file in the pipe. */
static void after_failed_transfer(int result) {
  if (result == -1) vtzpr_mpipe_drain(global_sequence_control);
}

/* Replaces the INIT files and starts the interpreter; 0, or the reply's code. */
static int start_interpreter(void) {
  if (vtzpr_python_initialized) {
    /* The running interpreter and its sequences read the old files in place. */
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " RSM_INIT refused: the interpreter is already initialised ");
    return VTZPR_ERR_STATE;
  }
  /* A start that failed half-way is finalised before its files go. */
  vtzpr_python_deinit();
  if (vtzpr_model_trz_file_buf == installed_trz) vtzpr_free(installed_trz);
  if (vtzpr_stdlib_bcg_file_buf == installed_stdlib) vtzpr_free(installed_stdlib);
  vtzpr_model_trz_file_buf = installed_trz = new_trz;
  vtzpr_model_trz_file_size = (size_t)trz_size;
  vtzpr_stdlib_bcg_file_buf = installed_stdlib = new_stdlib;
  vtzpr_stdlib_bcg_file_size = (size_t)stdlib_size;
  new_trz = new_stdlib = NULL;
  vtzpr_python_init();
  if (!vtzpr_python_initialized) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " RSM_INIT: the interpreter did not start ");
    return VTZPR_ERR_INTERPRETER;
  }
  vtzpr_vcm_set_initialized();
  return 0;
}

void vtzpr_access_board_state_machine(void) {
  mpipe_struct *pipe = global_sequence_control;
  uint8_t *buffer = NULL;
  int r;
  switch (vtzpr_access_board_state) {
    case 1:
      if (vtzpr_rpc_receive(pipe, VTRPC_RSM_INIT, VTZPR_ERR_RECEIVE,
                            "Failed to receive RPC arguments for RSM_INIT (error=%d) ", "%d %d", &trz_size,
                            &stdlib_size)) {
        vtzpr_access_board_state = 0;
        return;
      }
      if (!vtzpr_transfer_length_ok(trz_size) || !vtzpr_transfer_length_ok(stdlib_size)) {
        vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, VTZPR_ERR_RECEIVE, " RSM_INIT: refused file sizes %ld and %ld ",
                      (long)trz_size, (long)stdlib_size);
        vtzpr_rpc_refuse(pipe, VTRPC_RSM_INIT, VTZPR_ERR_RECEIVE);
        vtzpr_access_board_state = 0;
        return;
      }
      vtzpr_access_board_state = 2;
      return;
    case 2:
      r = vtzpr_mpipe_receive_file_state_machine(trz_size, &buffer);
      if (r == 1) return;
      if (r == 0) {
        new_trz = buffer;
        vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 109, " Transfer of .trz file finished (%d bytes)", (int)trz_size);
        vtzpr_access_board_state = 3;
        return;
      }
      vtzpr_free(buffer);
      keep_error(&vtzpr_access_board_error, r);
      after_failed_transfer(r);
      /* Only a drained file leaves the library archive's data where it belongs. */
      vtzpr_access_board_state = r == VTZPR_ERR_NO_MEMORY ? 3 : 6;
      return;
    case 3:
      r = vtzpr_mpipe_receive_file_state_machine(stdlib_size, &buffer);
      if (r == 1) return;
      if (r == 0) {
        new_stdlib = buffer;
        if (vtzpr_access_board_error) {
          vtzpr_access_board_state = 6;
          return;
        }
        vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 110, " Transfer of stdlib.bcg file finished (%d bytes)", (int)stdlib_size);
        vtzpr_access_board_state = 4;
        return;
      }
      vtzpr_free(buffer);
      keep_error(&vtzpr_access_board_error, r);
      after_failed_transfer(r);
      vtzpr_access_board_state = 6;
      return;
    case 4:
      keep_error(&vtzpr_access_board_error, start_interpreter());
      vtzpr_access_board_state = 6;
      return;
    case 6:
    default:
      vtzpr_rpc_reply(pipe, VTZPR_ERR_SEND, "Failed to send RPC arguments for RSM_INIT (error=%d) ", "%d",
                      vtzpr_access_board_error);
      vtzpr_free(new_trz);
      vtzpr_free(new_stdlib);
      new_trz = new_stdlib = NULL;
      vtzpr_access_board_state = 0;
      vtzpr_access_board_error = 0;
      return;
  }
}

/* ---- creation ----------------------------------------------------------------------- */

static int32_t archive_size;
static uint8_t *archive;
static int initialize_finished, reply_sent, inserted;

void vtzpr_create_sequence_1_svc(mpipe_struct *pipe) {
  if (this_sequence) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " DOWNLOAD_SEQUENCE must be sent on the global control pipe ");
    vtzpr_rpc_refuse(pipe, VTRPC_RSM_DOWNLOAD_SEQUENCE, VTZPR_ERR_RECEIVE);
    return;
  }
  vtzpr_create_sequence_state = 1;
  vtzpr_create_sequence_error = 0;
}

/* A record that never reached the list: its objects and memory go. */
static void discard_record(vtzpr_sequence *seq) {
  vtzpr_sequence_release_python(seq);
  memset(seq, 0x6F, sizeof *seq);
  vtzpr_free(seq);
}

/* The record of a sequence whose archive did not arrive: in error, with a reason the
 * host can read as its exception. */
static void archive_failed(vtzpr_sequence *seq, int code) {
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  PyErr_Format(PyExc_OSError, "The transfer of the sequence archive failed (%d).", code);
  vtzpr_set_exception_info(seq);
  seq->state = sesError;
  vtzpr_irq_unlock(&lock);
}

static vtzpr_sequence *make_record(byte_array_t *file_name, byte_array_t *pickled, byte_array_t *description,
                                   int32_t channel, int32_t priority) {
  if (!vtzpr_python_initialized) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " DOWNLOAD_SEQUENCE: the interpreter is not initialised ");
    vtzpr_create_sequence_error = VTZPR_ERR_INTERPRETER;
    return NULL;
  }
  if (vtzpr_interpreter_untrusted()) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, VTZPR_ERR_STATE,
                  " DOWNLOAD_SEQUENCE refused: a sequence ran out of stack inside a call; RESET the engine ");
    vtzpr_create_sequence_error = VTZPR_ERR_STATE;
    return NULL;
  }
  char name[24];
  snprintf(name, sizeof name, "ZPRSequence_%d", vtzpr_sequence_counter);
  name[19] = '\0';
  vtzpr_sequence *seq =
      vtzpr_sequence_create_struct(pickled->data, (int)pickled->length, vtzpr_rpc_text(file_name),
                                   vtzpr_rpc_text(description), channel, priority, vtzpr_sequence_counter, name);
  if (!seq) {
    vtzpr_create_sequence_error = VTZPR_ERR_NO_MEMORY;
    return NULL;
  }
  vtzpr_sequence_counter++;
  int error = 0;
  if (!vtzpr_vcm_create_sequence(seq, &error)) {
    /* Without its entry and pipes the host could never address it. */
    vtzpr_create_sequence_error = error ? error : VTZPR_ERR_NO_MEMORY;
    discard_record(seq);
    return NULL;
  }
  return seq;
}

static void creation_arguments(mpipe_struct *pipe) {
  byte_array_t file_name = {0, NULL}, pickled = {0, NULL}, description = {0, NULL};
  int32_t channel = 0, priority = 0;
  if (vtzpr_rpc_receive(pipe, VTRPC_RSM_DOWNLOAD_SEQUENCE, VTZPR_ERR_RECEIVE,
                        "Failed to receive RPC arguments for DOWNLOAD_SEQUENCE (error=%d) ", "%r %r %r %d %d %d",
                        &file_name, &pickled, &description, &channel, &priority, &archive_size)) {
    vtzpr_create_sequence_state = 0;
  } else if (!vtzpr_transfer_length_ok(archive_size)) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, VTZPR_ERR_RECEIVE, " DOWNLOAD_SEQUENCE: refused archive size %ld ",
                  (long)archive_size);
    vtzpr_rpc_refuse(pipe, VTRPC_RSM_DOWNLOAD_SEQUENCE, VTZPR_ERR_RECEIVE);
    vtzpr_create_sequence_state = 0;
  } else if (channel != scPreComputation && channel != scPostComputation) {
    /* No pass would ever step it. No record is made; its archive is read away. */
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, VTZPR_ERR_RECEIVE, " DOWNLOAD_SEQUENCE: refused channel %ld ",
                  (long)channel);
    vtzpr_create_sequence_error = VTZPR_ERR_RECEIVE;
    vtzpr_creating_sequence = NULL;
    vtzpr_create_sequence_state = 3;
  } else {
    vtzpr_reply_rpc_immediately = 0;
    vtzpr_creating_sequence = make_record(&file_name, &pickled, &description, channel, priority);
    /* Without a record the archive is still read, so the pipe is left clean. */
    vtzpr_create_sequence_state = 3;
  }
  vtzpr_rpc_release(&file_name);
  vtzpr_rpc_release(&pickled);
  vtzpr_rpc_release(&description);
}

static void creation_archive(void) {
  vtzpr_sequence *seq = vtzpr_creating_sequence;
  uint8_t *buffer = NULL;
  int r = vtzpr_mpipe_receive_file_state_machine(archive_size, &buffer);
  if (r == 1) return;
  if (r == 0 && seq) {
    archive = buffer;
    vtzpr_sequence_bcg_file_buf = buffer;
    vtzpr_sequence_bcg_file_size = (size_t)archive_size;
    vtzpr_create_sequence_state = 4;
    return;
  }
  vtzpr_free(buffer);
  if (r < 0) {
    after_failed_transfer(r);
    keep_error(&vtzpr_create_sequence_error, r);
    if (seq) archive_failed(seq, r);
  }
  vtzpr_create_sequence_state = 5;
}

static void creation_import(void) {
  vtzpr_sequence *seq = vtzpr_creating_sequence;
  int r = vtzpr_sequence_initialize(seq);
  if (r < 0) vtzpr_create_sequence_error = r;
  if (r <= 0) {
    initialize_finished = 1;
    vtzpr_create_sequence_state = reply_sent ? 6 : 5;
  } else if (vtzpr_reply_rpc_immediately && !reply_sent) {
    vtzpr_reply_rpc_immediately = 0;
    vtzpr_create_sequence_state = 5;
  }
}

static void creation_reply(mpipe_struct *pipe) {
  static const char failure[] = "Failed to send RPC arguments for DOWNLOAD sequence (error=%d) ";
  vtzpr_sequence *seq = vtzpr_creating_sequence;
  if (seq) {
    if (!inserted) vtzpr_sequencelist_insert(seq);
    inserted = 1;
    vtzpr_rpc_reply(pipe, VTZPR_ERR_SEND, failure, "%d %d", vtzpr_create_sequence_error,
                    (int32_t)vtzpr_vcm_handle_of(seq));
  } else {
    if (vtzpr_create_sequence_error == 0) {
      vtzpr_create_sequence_error = -1;
      vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "(vtzpr_create_sequence_1_svc_finish) Sequence not created.");
    }
    vtzpr_rpc_reply(pipe, VTZPR_ERR_SEND, failure, "%d %d", vtzpr_create_sequence_error, -1);
  }
  reply_sent = 1;
  vtzpr_create_sequence_state = (initialize_finished || !seq) ? 6 : 4;
}

static void creation_end(void) {
  vtzpr_sequence_bcg_file_buf = NULL;
  vtzpr_sequence_bcg_file_size = 0;
  vtzpr_free(archive);
  archive = NULL;
  archive_size = 0;
  vtzpr_create_sequence_state = 0;
  vtzpr_create_sequence_error = 0;
  vtzpr_creating_sequence = NULL;
  vtzpr_reply_rpc_immediately = 0;
  initialize_finished = reply_sent = inserted = 0;
}

void vtzpr_create_sequence_state_machine(void) {
  mpipe_struct *pipe = global_sequence_control;
  switch (vtzpr_create_sequence_state) {
    case 1: creation_arguments(pipe); break;
    case 3: creation_archive(); break;
    case 4: creation_import(); break;
    case 5: creation_reply(pipe); break;
    default: creation_end(); return;
  }
  /* Ended in this step: the global pipe is served again from the next pass on. */
  if (vtzpr_create_sequence_state == 6) creation_end();
}

/* ---- command 5 and the removal ----------------------------------------------------------- */

/* The format text names the items that follow; only these forms are read, so a peer's
 * text never decides what is written where. */
static int format_is(const char *text, const char *a, const char *b) {
  while (*text == ' ') ++text;
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  return (n == 2 && strncmp(text, a, 2) == 0) || (b && n == 2 && strncmp(text, b, 2) == 0);
}

static void record_prefill_failure(vtzpr_sequence *seq) {
  vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " ZPRDataStream: Initial data buffer filling failed.");
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  zpy_state_scope scope;
  zpy_state_enter(&scope, seq->thread_state ? seq->thread_state : main_thread_state);
  vtzpr_set_exception_info(seq);
  zpy_state_leave(&scope);
  vtzpr_irq_unlock(&lock);
}

/* 1: reply with *result; 0: answered already. */
static int sequence_command(mpipe_struct *pipe, vtzpr_sequence *seq, int32_t number, const char *format, int *result) {
  if (number != RT_SEQ_COMMAND_RUN) {
    vtzpr_sequence_command(number, seq, NULL, 0, result);
    return 1;
  }
  byte_array_t argument = {0, NULL};
  if (*format) {
    if (!format_is(format, "%r", NULL)) {
      vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "Failed to receive arguments for 'vtzpr_sequence_command' (error=%d) ",
                    VTRPC_BAD_FORMAT);
      vtzpr_rpc_refuse(pipe, VTRPC_RSM_SEND_COMMAND, VTZPR_ERR_RECEIVE);
      return 0;
    }
    if (vtzpr_rpc_receive(pipe, VTRPC_RSM_SEND_COMMAND, 0,
                          "Failed to receive arguments for 'vtzpr_sequence_command' (error=%d) ", "%r", &argument)) {
      vtzpr_rpc_release(&argument);
      return 0;
    }
    (void)vtzpr_rpc_text(&argument);
  }
  if (seq->datastreams && vtzpr_datastream_fill_pipe(seq) < 0) {
    /* The sequence cannot start: the host hears why, not what a start would have said. */
    record_prefill_failure(seq);
    *result = VTZPR_ERR_PREFILL;
  } else {
    vtzpr_sequence_command(number, seq, argument.data, (int)argument.length, result);
  }
  vtzpr_rpc_release(&argument);
  return 1;
}

/* Where an unimport stands: 1 ended, 0 pending (for `seq`, or any when null), -1 none.
 * Read in one locked section: the timer task ends an unimport between any two reads. */
static int unimport_progress(const vtzpr_sequence *seq) {
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  int removed = sequence_removed;
  const vtzpr_sequence *pending = unimport_sequence_handle;
  vtzpr_irq_unlock(&lock);
  if (removed) return 1;
  return pending && (!seq || pending == seq) ? 0 : -1;
}

static int global_remove(mpipe_struct *pipe, const char *format, int *result) {
  int32_t handle = 0;
  if (!format_is(format, "%d", "%u")) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " failed to receive arguments for RT_GL_COMMAND_REMOVE (error=%d) ",
                  VTRPC_BAD_FORMAT);
    vtzpr_rpc_refuse(pipe, VTRPC_RSM_SEND_COMMAND, VTZPR_ERR_RECEIVE);
    return 0;
  }
  if (vtzpr_rpc_receive(pipe, VTRPC_RSM_SEND_COMMAND, 0,
                        " failed to receive arguments for RT_GL_COMMAND_REMOVE (error=%d) ", "%d", &handle))
    return 0;
  vtzpr_sequence *seq = vtzpr_vcm_find_sequence((uint32_t)handle);
  if (!seq) {
    vtzpr_sequence_global_command(RT_GL_COMMAND_REMOVE, NULL, result);
    return 1;
  }
  const uint32_t own_handle = vtzpr_vcm_handle_of(seq);
  sequence_removed = 0;
  vtzpr_sequence_global_command(RT_GL_COMMAND_REMOVE, seq, result);
  /* Refused (an import still holds it): the sequence and its entry stay. */
  if (*result != 0) return 1;
  vtzpr_vcm_remove_sequence(own_handle);
  /* The record may be gone already (simulation stopped, or a fast timer task): only its
   * address is compared from here on. */
  if (unimport_progress(seq) >= 0) {
    vtzpr_remove_sequence_state = 1;
    return 0;
  }
  /* No unimport could start: nothing else would free the record or answer the host. */
  vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " RT_GL_COMMAND_REMOVE: the unimport of '%s' could not start ", seq->name);
  discard_record(seq);
  *result = VTZPR_ERR_INTERPRETER;
  return 1;
}

static int global_command(mpipe_struct *pipe, int32_t number, const char *format, int *result) {
  switch (number) {
    case RT_GL_COMMAND_REMOVE: return global_remove(pipe, format, result);
    case RT_GL_COMMAND_RESET:
      vtzpr_sequence_global_command(RT_GL_COMMAND_RESET, NULL, result);
      /* A refused reset keeps its sequences, whose numbers must stay unique. */
      if (*result == 0) vtzpr_sequence_counter = 0;
      /* The restart failed: the records are gone and the host must INIT again. */
      if (*result == VTZPR_ERR_INTERPRETER) {
        vtzpr_sequence_counter = 0;
        vtzpr_vcm_set_uninitialized();
      }
      return 1;
    case RT_GL_COMMAND_START: {
      int prefill_failed = 0;
      for (vtzpr_sequence *s = vtzpr_sequencelist_get(); s; s = s->next)
        if (s->state == sesNew && s->datastreams && vtzpr_datastream_fill_pipe(s) < 0) {
          record_prefill_failure(s);
          prefill_failed = 1;
        }
      vtzpr_sequence_global_command(RT_GL_COMMAND_START, NULL, result);
      if (*result == 0 && prefill_failed) *result = VTZPR_ERR_PREFILL;
      return 1;
    }
    default: vtzpr_sequence_global_command(number, NULL, result); return 1;
  }
}

void vtzpr_process_cmd_1_svc(mpipe_struct *pipe) {
  int32_t number = 0;
  byte_array_t format = {0, NULL};
  if (vtzpr_rpc_receive(pipe, VTRPC_RSM_SEND_COMMAND, 0,
                        " failed to receive arguments for 'vtzpr_sequence_command' (error=%d) ", "%d %r", &number,
                        &format)) {
    vtzpr_rpc_release(&format);
    return;
  }
  const char *text = vtzpr_rpc_text(&format);
  int result = 0;
  int reply = this_sequence ? sequence_command(pipe, this_sequence, number, text, &result)
                            : global_command(pipe, number, text, &result);
  if (reply)
    vtzpr_rpc_reply(pipe, 0, " failed to return arguments of 'vtzpr_sequence_global_command' (error=%d) ", "%d",
                    result);
  vtzpr_rpc_release(&format);
}

void vtzpr_remove_sequence_state_machine(void) {
  int progress = unimport_progress(NULL);
  if (progress == 0 && vtzpr_sim_state) {
    /* The simulation stopped before the timer task finished the unimport. */
    vtzpr_unimport_slice();
    progress = unimport_progress(NULL);
  }
  if (progress == 0) return;
  int code = 0;
  if (progress > 0) {
    sequence_removed = 0;
  } else {
    /* Nothing will finish it any more. */
    code = VTZPR_ERR_INTERPRETER;
  }
  vtzpr_rpc_reply(global_sequence_control, 0,
                  "Failed to return arguments of 'vtzpr_sequence_global_command' (error=%d) ", "%d", code);
  vtzpr_remove_sequence_state = 0;
}
