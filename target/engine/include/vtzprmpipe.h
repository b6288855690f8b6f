/* The engine's message pipes in host-shared memory: the two global pipes made at start
 * (commands for the engine as a whole, host calls) and the three pipes of every sequence
 * (commands, standard output, a back-annotation placeholder), with the sizes the host
 * reads from their queue headers. */
#ifndef VTZPRMPIPE_H
#define VTZPRMPIPE_H

#include "mpipe.h"
#include "vtzprsequencemanager.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Requested bytes per direction (unit size 1). */
#define VTZPR_GLOBAL_PIPE_BYTES 65024u
#define VTZPR_HOSTCALL_PIPE_BYTES 16000u
#define VTZPR_COMMAND_PIPE_OUT_BYTES 4096u
#define VTZPR_COMMAND_PIPE_IN_BYTES 131072u
/* Standard output sends messages of up to 4087 characters and "~": the board-to-host
 * queue is made large enough for that payload (C = 4096). */
#define VTZPR_STDOUT_MESSAGE_MAX 4088u
#define VTZPR_STDOUT_PIPE_OUT_BYTES 4128u
#define VTZPR_STDOUT_PIPE_IN_BYTES 4096u
#define VTZPR_BACKANNOTATION_PIPE_BYTES 1u

extern mpipe_struct *global_sequence_control;
extern mpipe_struct *hostcall_mpipe;

/* Both global pipes; 0, or -1 after an error message. */
int vtzpr_mpipe_create_global(void);
/* The record's command, standard-output and back-annotation pipes: 1, or 0 with the
 * pipe's code in *error after a warning (pipes made before the failure are destroyed). */
int vtzpr_mpipe_create_sequence(vtzpr_sequence *record, int *error);

/* Receives and discards up to `limit` messages (all for a negative limit), whatever
 * their size; the number discarded, or a negative queue code when none could be. */
int vtzpr_mqueue_discard(mqueue_struct *queue, int limit);
/* Empties the queue the board receives from. */
int vtzpr_mpipe_drain(mpipe_struct *pipe);

#ifdef __cplusplus
}
#endif
#endif
