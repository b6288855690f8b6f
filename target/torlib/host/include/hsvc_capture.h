/* Capture buffers of the host-service programs: the descriptor the host places behind a
 * program's end word, and the table functions that prepare the buffer, downsample and
 * write sample records. Trigger entries share the descriptor and the helpers below. */
#ifndef ZPR_HSVC_CAPTURE_H
#define ZPR_HSVC_CAPTURE_H

#include <stdint.h>
#include <string.h>

#include "board_operand.h"
#include "zpr_sim.h"

#include "vtstd.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hsvc_buffer_struct {
  volatile uint32_t buffer_start;
  volatile uint32_t buffer_end; /* one past the last usable byte */
  volatile uint32_t write_position;
  volatile uint32_t read_position; /* stream: the next byte the host reads; w = r is empty */
  volatile uint32_t finished;
  volatile uint32_t trigger_state; /* 1 armed, 0 triggered */
  volatile uint32_t sample_size;
  volatile uint32_t trigger_position;
  volatile uint32_t mode; /* bit 1: downsampling skips the next sample */
  volatile uint32_t output_address;
  volatile uint32_t output_count;
  volatile uint32_t sample_count;
  volatile uint32_t trigger_time[2];
} hsvc_buffer_struct;

#define HSVC_MODE_SKIP 0x2u

void hsvc_lin_buffer_prepare(uint32_t **position, const ts_timestamp_struct *time_stamp);
void hsvc_ring_buffer_prepare(uint32_t **position, const ts_timestamp_struct *time_stamp);
void hsvc_stream_buffer_prepare(uint32_t **position, const ts_timestamp_struct *time_stamp);
void hsvc_data_capture(uint32_t **position, const ts_timestamp_struct *time_stamp);
void hsvc_data_capture_ts(uint32_t **position, const ts_timestamp_struct *time_stamp);
void hsvc_downsampling(uint32_t **position, const ts_timestamp_struct *time_stamp);
void hsvc_set_global_from_pointer(uint32_t **position, const ts_timestamp_struct *time_stamp);

/* The descriptor of the entry at *position, or null when it does not lie inside the
 * running program and board memory (the entry then ends the run where it stands). */
hsvc_buffer_struct *hsvc_entry_buffer(uint32_t *const *position);
/* Ends the run: the position moves to the end word in front of the descriptor. */
static inline void hsvc_end_run(uint32_t **position, hsvc_buffer_struct *d) { *position = (uint32_t *)d - 1; }
/* After a post-trigger entry's test: a run still waiting for the trigger (or in a state of
 * neither kind) ends; then each of the delay's runs ends once more before the program goes on. */
static inline void hsvc_post_trigger_next(uint32_t **position, hsvc_buffer_struct *d, int waiting, uint32_t *delay,
                                          uint32_t *next) {
  if (waiting) {
    hsvc_end_run(position, d);
  } else if (*delay > 0) {
    --*delay;
    hsvc_end_run(position, d);
  } else {
    *position = next;
  }
}
/* Whether the running program holds words [at, at + words); true outside a run. */
int hsvc_in_program(const uint32_t *at, uint32_t words);
/* Operands: a null or off-board address reads 0 instead of faulting the timer task.
 * Inline: a capture program reads every operand of every sample through it, and a call
 * per read made the checked program a third slower than one without the check. */
static inline uint64_t hsvc_read_operand(uint32_t address, uint32_t bytes) { /* 1, 2, 4 or 8 */
  const void *p = sim_board_to_ptr(address);
  return address && sim_mem_is_board(p, bytes) ? board_operand_read(p, bytes) : 0;
}
static inline uint32_t hsvc_operand_address(uint32_t pointer_variable, uint32_t offset) { /* 0 for a null pointer */
  const uint32_t pointer = (uint32_t)hsvc_read_operand(pointer_variable, 4);
  return pointer ? pointer + offset : 0;
}

#ifdef __cplusplus
}
#endif
#endif
