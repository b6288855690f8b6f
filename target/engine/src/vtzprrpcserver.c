/* The command server's pass, its command table and the commands that answer at once.
 * A peer may send anything: what is not a command identifier is discarded, a command
 * whose arguments cannot be received is drained and answered with -8209, and commands
 * that reach the pipe of a withdrawn sequence are answered with -8207. */
#include "vtzprrpcserver.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "background.h"
#include "torlib_cpu.h"
#include "vtzpr_kernel.h"
#include "vtzprmalloc.h"
#include "vtzprmpipe.h"
#include "vtzprrpcserver_internal.h"
#include "vtzprsequencelist.h"
#include "vtzprvariable.h"
#include "vtzprvcm.h"

vtzpr_sequence *this_sequence;

const vtzpr_rpc_handler vtzpr_rpc_table[VTRPC_RSM_COMMAND_COUNT + 1] = {
    [VTRPC_RSM_GET_SEQUENCE_INFO] = vtzpr_get_sequence_info_1_svc,
    [VTRPC_RSM_DOWNLOAD_SEQUENCE] = vtzpr_create_sequence_1_svc,
    [VTRPC_RSM_GET_SEQUENCE_STATE] = vtzpr_get_sequence_state_1_svc,
    [VTRPC_RSM_INIT] = vtzpr_access_board_1_svc,
    [VTRPC_RSM_SEND_COMMAND] = vtzpr_process_cmd_1_svc,
    [VTRPC_RSM_GET_SEQUENCE_EXCEPTION] = vtzpr_get_last_exception_1_svc,
    [VTRPC_RSM_GET_NUMBER_OF_DYNVARS] = vtzpr_get_number_of_dynvars_1_svc,
    [VTRPC_RSM_GET_DYNVAR_INFO] = vtzpr_get_dynvar_info_1_svc,
    [VTRPC_RSM_GET_NUMBER_OF_DATA_STREAMS] = vtzpr_get_number_of_data_streams_1_svc,
    [VTRPC_RSM_GET_DATASTREAM_INFO] = vtzpr_get_datastream_info_1_svc,
};

/* ---- shared helpers ----------------------------------------------------------------- */

const char *vtzpr_rpc_text(byte_array_t *block) {
  if (!block->data) return "";
  block->data[block->length] = '\0';
  return (const char *)block->data;
}

void vtzpr_rpc_release(byte_array_t *block) {
  free(block->data);
  block->data = NULL;
  block->length = 0;
}

int vtzpr_rpc_receive(mpipe_struct *pipe, uint32_t command_id, int warning_number, const char *failure,
                      const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int st = vtrpc_vreceive_args(pipe, format, ap);
  va_end(ap);
  if (st >= 0) return 0;
  vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, warning_number, failure, st);
  vtzpr_rpc_refuse(pipe, command_id, VTZPR_ERR_RECEIVE);
  return st;
}

int vtzpr_rpc_reply(mpipe_struct *pipe, int warning_number, const char *failure, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int st = vtrpc_vsend_args(pipe, format, ap);
  va_end(ap);
  if (st >= 0) return 0;
  vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, warning_number, failure, st);
  return st;
}

void vtzpr_rpc_refuse(mpipe_struct *pipe, uint32_t command_id, int code) {
  static const char failure[] = " failed to send the refusal of command %d ";
  const vtrpc_word_block_t no_words = {0, NULL};
  const byte_array_t no_bytes = {0, NULL};
  int st = 0;
  vtzpr_mpipe_drain(pipe);
  switch (command_id) {
    case VTRPC_RSM_GET_SEQUENCE_INFO:
    case VTRPC_RSM_GET_DYNVAR_INFO: st = vtrpc_send_args(pipe, "%d %p", code, no_words); break;
    case VTRPC_RSM_DOWNLOAD_SEQUENCE: st = vtrpc_send_args(pipe, "%d %d", code, -1); break;
    case VTRPC_RSM_GET_SEQUENCE_STATE: st = vtrpc_send_args(pipe, "%d %u", code, 0u); break;
    case VTRPC_RSM_INIT:
    case VTRPC_RSM_SEND_COMMAND: st = vtrpc_send_args(pipe, "%d", code); break;
    case VTRPC_RSM_GET_SEQUENCE_EXCEPTION:
    case VTRPC_RSM_GET_DATASTREAM_INFO: st = vtrpc_send_args(pipe, "%d %r", code, no_bytes); break;
    case VTRPC_RSM_GET_NUMBER_OF_DYNVARS:
    case VTRPC_RSM_GET_NUMBER_OF_DATA_STREAMS: st = vtrpc_send_args(pipe, "%d %d", code, 0); break;
    default: return;
  }
  if (st < 0) vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, VTZPR_ERR_SEND, failure, (int)command_id);
}

/* A command that needs the sequence of the pipe that carried it. */
static vtzpr_sequence *addressed_sequence(mpipe_struct *pipe, uint32_t command_id) {
  if (this_sequence) return this_sequence;
  vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " command %u addresses no sequence on the global control pipe ",
                (unsigned)command_id);
  vtzpr_rpc_refuse(pipe, command_id, VTZPR_ERR_NO_SEQUENCE);
  return NULL;
}

/* ---- the pass ------------------------------------------------------------------------- */

/* 1 with the id of a command identifier; 0 when there is none. Anything else at the head
 * of the pipe is taken out, so one stray message cannot stop the pipe. */
static int take_identifier(mpipe_struct *pipe, uint32_t *id) {
  static mpipe_struct *damaged_reported;
  if (!pipe) return 0;
  int st = vtrpc_receive_identifier(pipe, NULL, NULL, id);
  if (st >= 0) return 1;
  if (st == MQUEUE_EMPTY_OR_FULL) return 0;
  if (st == MQUEUE_BAD_HEADER) {
    if (damaged_reported != pipe)
      vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "(vtzpr_rpc_server) damaged queue header (%d)", st);
    damaged_reported = pipe;
    return 0;
  }
  if (st == MQUEUE_BUFFER_TOO_SMALL) vtzpr_mqueue_discard(pipe->in_queue, 1);
  vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0,
                "(vtzpr_rpc_server) a message that is no command identifier was discarded (%d)", st);
  return 0;
}

/* One command from the pipe: 1 served, 0 nothing there, -1 an invalid id (ends the pass). */
static int serve(mpipe_struct *pipe, vtzpr_sequence *sequence) {
  uint32_t id = 0;
  if (!take_identifier(pipe, &id)) return 0;
  if (id >= VTRPC_RSM_COMMAND_COUNT || !vtzpr_rpc_table[id]) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "Invalid cmd_id (0x%08X)\n", (unsigned)id);
    /* Its arguments would be taken for commands in the next passes. */
    vtzpr_mpipe_drain(pipe);
    return -1;
  }
  this_sequence = sequence;
  vtzpr_rpc_table[id](pipe);
  this_sequence = NULL;
  return 1;
}

/* The pipe of a withdrawn sequence: its sequence is gone (or going), and the one that
 * reuses the entry must not get the command. */
static void answer_stale(mpipe_struct *pipe) {
  uint32_t id = 0;
  if (!take_identifier(pipe, &id)) return;
  vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " command %u for a removed sequence refused ", (unsigned)id);
  vtzpr_rpc_refuse(pipe, id, VTZPR_ERR_NO_SEQUENCE);
}

/* A request's state machine that moved on may go on at once: the next background pass
 * follows without the background's pause, as on the board; one that waits (for the host's
 * data, or for the timer task's slices) pauses as before. */
static void pass_again_if_moved(int before, int after) {
  if (after && after != before) torlib_cpu_pass_again();
}

void vtzpr_rpc_server(void) {
  if (vtzpr_access_board_state) {
    const int before = vtzpr_access_board_state;
    vtzpr_access_board_state_machine();
    pass_again_if_moved(before, vtzpr_access_board_state);
  } else if (vtzpr_create_sequence_state) {
    /* The import's own first stage (created to importing) is a move too. */
    const vtzpr_sequence *seq = vtzpr_creating_sequence;
    const int before = vtzpr_create_sequence_state, seq_before = seq ? (int)seq->state : -1;
    vtzpr_create_sequence_state_machine();
    if (seq && seq == vtzpr_creating_sequence && (int)seq->state != seq_before) torlib_cpu_pass_again();
    pass_again_if_moved(before, vtzpr_create_sequence_state);
  } else if (vtzpr_remove_sequence_state) {
    vtzpr_remove_sequence_state_machine();
  } else if (serve(global_sequence_control, NULL) < 0) {
    return;
  }
  for (vtzpr_sequence *s = vtzpr_sequencelist_get(); s;) {
    vtzpr_sequence *next = s->next;
    if (serve(s->command_pipe, s) < 0) return;
    s = next;
  }
  vtzpr_vcm_for_each_withdrawn_pipe(answer_stale);
  vtzpr_process_hostcalls();
  vtzpr_send_stdout();
}

int vtzpr_init_hostcommunication(void) {
  static int done, result;
  if (done) return result;
  done = 1;
  result = -1;
  if (vtzpr_mpipe_create_global() != 0) return result;
  if (vtzpr_vcm_add_zpr() != 0) {
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, " unable to register the engine's registry entries ");
    return result;
  }
  if (torlib_background_hook(vtzpr_rpc_server) != 0) {
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, " unable to install the command server ");
    return result;
  }
  result = 0;
  return result;
}

/* ---- commands answered at once ------------------------------------------------------ */

void vtzpr_get_sequence_info_1_svc(mpipe_struct *pipe) {
  vtzpr_sequence *seq = addressed_sequence(pipe, VTRPC_RSM_GET_SEQUENCE_INFO);
  if (!seq) return;
  static const char failure[] = " failed to send return arguments for GET_SEQUENCE_INFO (error=%d) ";
  uint32_t *block = vtzpr_malloc(VTZPR_SEQUENCE_INFO_SIZE);
  if (!block) {
    vtzpr_rpc_reply(pipe, 0, failure, "%d %p", VTZPR_ERR_NO_MEMORY, (vtrpc_word_block_t){0, NULL});
    return;
  }
  memcpy(block, (const char *)seq + offsetof(vtzpr_sequence, state), VTZPR_SEQUENCE_INFO_SIZE);
  vtzpr_rpc_reply(pipe, 0, failure, "%d %p", 0, (vtrpc_word_block_t){VTZPR_SEQUENCE_INFO_WORDS, block});
  vtzpr_free(block);
}

void vtzpr_get_sequence_state_1_svc(mpipe_struct *pipe) {
  vtzpr_sequence *seq = addressed_sequence(pipe, VTRPC_RSM_GET_SEQUENCE_STATE);
  if (!seq) return;
  vtzpr_rpc_reply(pipe, 0, " failed to send return arguments for GET_SEQUENCE_STATE (error=%d) ", "%d %u", 0,
                  (uint32_t)seq->state);
}

void vtzpr_get_last_exception_1_svc(mpipe_struct *pipe) {
  vtzpr_sequence *seq = addressed_sequence(pipe, VTRPC_RSM_GET_SEQUENCE_EXCEPTION);
  if (!seq) return;
  static const char failure[] = "Failed to send RPC arguments for GET_SEQUENCE_EXCEPTION (error=%d) ";
  rt_sequence_exception *block = vtzpr_malloc(sizeof *block);
  if (!block) {
    vtzpr_rpc_reply(pipe, VTZPR_ERR_SEND, failure, "%d %r", VTZPR_ERR_NO_MEMORY, (byte_array_t){0, NULL});
    return;
  }
  memset(block, 0, sizeof *block);
  vtzpr_get_last_exception(block, seq);
  vtzpr_rpc_reply(pipe, VTZPR_ERR_SEND, failure, "%d %r", 0,
                  (byte_array_t){VTZPR_SEQUENCE_EXCEPTION_SIZE, (uint8_t *)block});
  vtzpr_free(block);
}

void vtzpr_get_number_of_dynvars_1_svc(mpipe_struct *pipe) {
  vtzpr_rpc_reply(pipe, 0, " failed to send return arguments for VTRPC_RSM_GET_NUMBER_OF_DYNVARS (error=%d) ", "%d %d",
                  0, vtzpr_dynamic_variables_count());
}

void vtzpr_get_dynvar_info_1_svc(mpipe_struct *pipe) {
  static const char failure[] = " failed to send return arguments for VTRPC_RSM_GET_DYNVAR_INFO (error=%d) ";
  int32_t index = 0;
  if (vtzpr_rpc_receive(pipe, VTRPC_RSM_GET_DYNVAR_INFO, VTZPR_ERR_RECEIVE,
                        "Failed to receive RPC arguments for VTRPC_RSM_GET_DYNVAR_INFO_IN_ARGS (error=%d) ", "%d",
                        &index))
    return;
  vtzpr_dynamic_variableobject_export *block = vtzpr_malloc(sizeof *block);
  if (!block) {
    vtzpr_rpc_reply(pipe, 0, failure, "%d %p", VTZPR_ERR_NO_MEMORY, (vtrpc_word_block_t){0, NULL});
    return;
  }
  if (vtzpr_dynamic_variables_get(index, block) < 0)
    vtzpr_rpc_reply(pipe, 0, failure, "%d %p", VTZPR_ERR_INDEX, (vtrpc_word_block_t){0, NULL});
  else
    vtzpr_rpc_reply(pipe, 0, failure, "%d %p", 0, (vtrpc_word_block_t){VTZPR_DYNVAR_EXPORT_WORDS, (uint32_t *)block});
  vtzpr_free(block);
}

/* The streams of the sequence with that handle: their number (at most the limit), or a
 * warning and the reply's code (-8216 without a sequence, -8218 beyond the limit). */
static int count_streams(uint32_t handle, vtzpr_sequence **out) {
  vtzpr_sequence *seq = vtzpr_vcm_find_sequence(handle);
  *out = seq;
  if (!seq) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, VTZPR_ERR_STREAM_SEQUENCE, "ZPRDataStream: Sequence not found.");
    return VTZPR_ERR_STREAM_SEQUENCE;
  }
  int n = 0;
  for (const struct vtzpr_datastream *d = seq->datastreams; d; d = vtzpr_datastream_next(d))
    if (++n > VTZPR_MAX_DATA_STREAMS) {
      vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, VTZPR_ERR_TOO_MANY_STREAMS,
                    "ZPRDataStream: Invalid number of data streams.");
      return VTZPR_ERR_TOO_MANY_STREAMS;
    }
  return n;
}

void vtzpr_get_number_of_data_streams_1_svc(mpipe_struct *pipe) {
  int32_t handle = 0;
  if (vtzpr_rpc_receive(pipe, VTRPC_RSM_GET_NUMBER_OF_DATA_STREAMS, VTZPR_ERR_RECEIVE,
                        "Failed to receive RPC arguments for VTRPC_RSM_GET_NUMBER_OF_DATA_STREAMS_IN_ARGS (error=%d) ",
                        "%d", &handle))
    return;
  vtzpr_sequence *seq;
  int n = count_streams((uint32_t)handle, &seq);
  /* A failure is answered too (code, count 0): the host would wait for it otherwise. */
  vtzpr_rpc_reply(pipe, 0, " failed to send return arguments for VTRPC_RSM_GET_NUMBER_OF_DATA_STREAMS (error=%d) ",
                  "%d %d", n < 0 ? n : 0, n < 0 ? 0 : n);
}

void vtzpr_get_datastream_info_1_svc(mpipe_struct *pipe) {
  static const char failure[] = " failed to send return arguments for VTRPC_RSM_GET_DATASTREAM_INFO (error=%d) ";
  int32_t handle = 0, index = 0;
  if (vtzpr_rpc_receive(pipe, VTRPC_RSM_GET_DATASTREAM_INFO, VTZPR_ERR_RECEIVE,
                        "Failed to receive RPC arguments for VTRPC_RSM_GET_DATA_STREAM_INFO_IN_ARGS (error=%d) ",
                        "%d %d", &handle, &index))
    return;
  vtzpr_sequence *seq;
  int n = count_streams((uint32_t)handle, &seq);
  if (n == 0) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, VTZPR_ERR_NO_STREAMS, "ZPRDataStream: No data stream in sequence. %s (2)",
                  seq->name);
    n = VTZPR_ERR_NO_STREAMS;
  }
  /* A failure is answered too (code, empty block): the host would wait for it otherwise. */
  if (n < 0) {
    vtzpr_rpc_reply(pipe, 0, failure, "%d %r", n, (byte_array_t){0, NULL});
    return;
  }
  const struct vtzpr_datastream *d = seq->datastreams;
  for (int32_t i = 0; d && i < index; ++i) d = vtzpr_datastream_next(d);
  const uint8_t *bytes = NULL;
  uint32_t length = 0;
  if (index < 0 || !d) vtzpr_rpc_reply(pipe, 0, failure, "%d %r", VTZPR_ERR_INDEX, (byte_array_t){0, NULL});
  else if (vtzpr_datastream_description(d, &bytes, &length) < 0 || length == 0)
    vtzpr_rpc_reply(pipe, 0, failure, "%d %r", VTZPR_ERR_NO_DESCRIPTION, (byte_array_t){0, NULL});
  else vtzpr_rpc_reply(pipe, 0, failure, "%d %r", 0, (byte_array_t){length, (uint8_t *)bytes});
}
