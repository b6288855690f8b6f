/* The engine's command server: a background hook that, once per pass, takes at most one
 * command from the global control pipe and one from each sequence's command pipe, runs
 * the handler the command id selects, and then serves host calls and standard output.
 * Initialisation (two file transfers and the interpreter start), sequence creation (an
 * archive transfer and a sliced import) and removal run as requests across passes. */
#ifndef VTZPRRPCSERVER_H
#define VTZPRRPCSERVER_H

#include <stddef.h>
#include <stdint.h>

#include "mpipe.h"
#include "vtzprsequencemanager.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VTRPC_RSM_GET_SEQUENCE_INFO = 1,
  VTRPC_RSM_DOWNLOAD_SEQUENCE = 2,
  VTRPC_RSM_GET_SEQUENCE_STATE = 3,
  VTRPC_RSM_INIT = 4,
  VTRPC_RSM_SEND_COMMAND = 5,
  VTRPC_RSM_GET_SEQUENCE_EXCEPTION = 6,
  VTRPC_RSM_GET_NUMBER_OF_DYNVARS = 7,
  VTRPC_RSM_GET_DYNVAR_INFO = 8,
  VTRPC_RSM_GET_NUMBER_OF_DATA_STREAMS = 9,
  VTRPC_RSM_GET_DATASTREAM_INFO = 10,
  VTRPC_RSM_COMMAND_COUNT = 11
};

/* Reply and warning codes of the server (the sequence manager's are in its header). */
enum {
  VTZPR_ERR_RECEIVE = -8209, /* the arguments could not be received */
  VTZPR_ERR_SEND = -8210,    /* a reply could not be sent (warning number) */
  VTZPR_ERR_INDEX = -8213,   /* an index beyond the list (streams, dynamic variables) */
  VTZPR_ERR_NO_DESCRIPTION = -8214,
  VTZPR_ERR_PREFILL = -8215,
  VTZPR_ERR_STREAM_SEQUENCE = -8216,
  VTZPR_ERR_NO_STREAMS = -8217,
  VTZPR_ERR_TOO_MANY_STREAMS = -8218
};

#define VTZPR_SEQUENCE_INFO_WORDS 261u
#define VTZPR_SEQUENCE_EXCEPTION_SIZE 3072u
#define VTZPR_DYNVAR_EXPORT_WORDS 390u
#define VTZPR_MAX_DATA_STREAMS 1000

typedef void (*vtzpr_rpc_handler)(mpipe_struct *pipe);
/* Indexed by command id; 0 and 11 have no handler. */
extern const vtzpr_rpc_handler vtzpr_rpc_table[VTRPC_RSM_COMMAND_COUNT + 1];

/* The sequence whose pipe carried the running command (null for the global pipe). */
extern vtzpr_sequence *this_sequence;
/* Set by the system module's _ReplyRPCImmediately during an import; read and cleared by
 * the creation request. */
extern volatile int vtzpr_reply_rpc_immediately;
/* The number of the next sequence (from 0; back to 0 after RESET). */
extern int vtzpr_sequence_counter;

/* Request states (0 idle). INIT: 1 arguments, 2 TRZ file, 3 library archive, 4 start,
 * 6 reply. Creation: 1 arguments, 3 archive, 4 import, 5 reply, 6 clean-up. Removal: 1
 * waiting for the end of the unimport. */
extern int vtzpr_access_board_state, vtzpr_access_board_error;
extern int vtzpr_create_sequence_state, vtzpr_create_sequence_error;
extern vtzpr_sequence *vtzpr_creating_sequence;
extern int vtzpr_remove_sequence_state;

/* Creates the global pipes, registers the engine's registry entries and appends the
 * server to the background hooks; once. 0, or -1 when the pipes or entries could not be
 * made (reported). */
int vtzpr_init_hostcommunication(void);
/* One pass. */
void vtzpr_rpc_server(void);

/* Handlers, each with the pipe that carried the command. */
void vtzpr_get_sequence_info_1_svc(mpipe_struct *pipe);
void vtzpr_create_sequence_1_svc(mpipe_struct *pipe);
void vtzpr_get_sequence_state_1_svc(mpipe_struct *pipe);
void vtzpr_access_board_1_svc(mpipe_struct *pipe);
void vtzpr_process_cmd_1_svc(mpipe_struct *pipe);
void vtzpr_get_last_exception_1_svc(mpipe_struct *pipe);
void vtzpr_get_number_of_dynvars_1_svc(mpipe_struct *pipe);
void vtzpr_get_dynvar_info_1_svc(mpipe_struct *pipe);
void vtzpr_get_number_of_data_streams_1_svc(mpipe_struct *pipe);
void vtzpr_get_datastream_info_1_svc(mpipe_struct *pipe);

/* One step of each request. */
void vtzpr_access_board_state_machine(void);
void vtzpr_create_sequence_state_machine(void);
void vtzpr_remove_sequence_state_machine(void);

/* Answers a command that is refused before its handler ran, in the command's reply
 * format (code and empty results), after its remaining items were drained. */
void vtzpr_rpc_refuse(mpipe_struct *pipe, uint32_t command_id, int code);

/* ---- what the server calls of other parts (stand-ins until those are linked) ------- */

/* Host calls and standard output, once per pass. */
void vtzpr_process_hostcalls(void);
void vtzpr_send_stdout(void);
/* Data streams of a sequence: the next in its list, the pickled description (0, or -1
 * when it has none), and the prefill before a start (0 or -1). */
struct vtzpr_datastream;
struct vtzpr_datastream *vtzpr_datastream_next(const struct vtzpr_datastream *stream);
int vtzpr_datastream_description(const struct vtzpr_datastream *stream, const uint8_t **bytes, uint32_t *length);
int vtzpr_datastream_fill_pipe(vtzpr_sequence *sequence);

#ifdef __cplusplus
}
#endif
#endif
