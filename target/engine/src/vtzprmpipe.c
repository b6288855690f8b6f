/* The engine's pipes: creation with the sizes the host expects, and emptying a queue
 * of whatever a peer left in it. */
#include "vtzprmpipe.h"

#include "vtzpr_kernel.h"
#include "vtzprmalloc.h"

mpipe_struct *global_sequence_control;
mpipe_struct *hostcall_mpipe;

/* Returns 0 once both global pipes exist, or -1 after logging the status of the one that failed.
   The hostcall pipe is tried only after the command pipe succeeded. */
int vtzpr_mpipe_create_global(void) {
  int st = mpipe_create(1, VTZPR_GLOBAL_PIPE_BYTES, VTZPR_GLOBAL_PIPE_BYTES, NULL, -1, -1, &global_sequence_control);
  if (st != 0) {
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, " unable to create mqueue for global commands (%d)", st);
    return -1;
  }
  st = mpipe_create(1, VTZPR_HOSTCALL_PIPE_BYTES, VTZPR_HOSTCALL_PIPE_BYTES, NULL, -1, -1, &hostcall_mpipe);
  if (st != 0) {
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, " unable to create mqueue for hostcalls (%d)", st);
    return -1;
  }
  return 0;
}

/* Returns 1 with all three pipes stored in the record, or 0 with the failing status in *error and
   the record's pipe fields untouched. */
int vtzpr_mpipe_create_sequence(vtzpr_sequence *record, int *error) {
  int ignored;
  if (!error) error = &ignored;
  if (!record) {
    *error = MQUEUE_NO_MEMORY;
    return 0;
  }
  static const struct {
    uint32_t out, in;
    const char *failure;
  } pipes[3] = {
      {VTZPR_COMMAND_PIPE_OUT_BYTES, VTZPR_COMMAND_PIPE_IN_BYTES,
       " unable to create mqueue for sequence commands (%d)"},
      {VTZPR_STDOUT_PIPE_OUT_BYTES, VTZPR_STDOUT_PIPE_IN_BYTES, " unable to create mqueue for STDOUT (%d)"},
      {VTZPR_BACKANNOTATION_PIPE_BYTES, VTZPR_BACKANNOTATION_PIPE_BYTES,
       " unable to create mqueue for backannotation (%d)"},
  };
  mpipe_struct *made[3] = {NULL, NULL, NULL};
  for (int i = 0; i < 3; ++i) {
    int st = mpipe_create(1, pipes[i].out, pipes[i].in, NULL, -1, -1, &made[i]);
    if (st != 0) {
      vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, pipes[i].failure, st);
      /* Nothing is published yet: what was made goes again. */
      for (int k = 0; k < i; ++k) mpipe_destroy(made[k]);
      *error = st;
      return 0;
    }
  }
  /* The indices follow the order of the table above, so reordering its rows means changing these
     three lines too. */
  record->command_pipe = made[0];
  record->stdout_pipe = made[1];
  record->backannotation_pipe = made[2];
  return 1;
}

/* Returns the number of messages removed, or an error status if nothing could be removed. A
   negative limit empties the queue; with limit 2 and five messages queued, two go and 2 is
   returned. */
int vtzpr_mqueue_discard(mqueue_struct *queue, int limit) {
  uint32_t capacity = 0;
  int st = mqueue_room(queue, NULL, &capacity);
  if (st != 0) return st;
  if (capacity == 0) return 0;
  /* Large enough for any message the ring can hold, so nothing stays at the head. */
  uint8_t *buffer = vtzpr_malloc(capacity);
  if (!buffer) return MQUEUE_NO_MEMORY;
  int n = 0;
  while (limit < 0 || n < limit) {
    st = mqueue_receive(queue, buffer, (int)capacity);
    if (st < 0) break;
    ++n;
  }
  vtzpr_free(buffer);
  /* Finding the queue empty is the normal end and gives 0. A later error is dropped in favour of
     the count once a message was removed. */
  if (n == 0 && st < 0 && st != MQUEUE_EMPTY_OR_FULL) return st;
  return n;
}

int vtzpr_mpipe_drain(mpipe_struct *pipe) {
  if (!pipe) return MQUEUE_BAD_HEADER;
  return vtzpr_mqueue_discard(pipe->in_queue, -1);
}
