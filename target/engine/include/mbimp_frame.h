/* The two-processor application frame: the globals beyond the single-processor frame's
 * (mbi_frame.h), which host tools read through the model's variable description, and the
 * words of the status channel between the processors. */
#ifndef MBIMP_FRAME_H
#define MBIMP_FRAME_H

#include <stdint.h>

#include "mbi_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Module number of the frame's reports. */
#define MBIMP_MSG_MODULE 2

/* Commands of the ring. */
enum { MBIMP_CMD_NONE = 0, MBIMP_CMD_INIT = 1, MBIMP_CMD_RUN = 2, MBIMP_CMD_STOP = 3, MBIMP_CMD_PAUSE = 4 };

/* Status channel (port 0, channel 8): the master writes the four command words and the
 * four counts, the point word (its point count times 4 plus the entry it wrote), and for
 * each command it sends the point count at which it is executed and the command with a
 * serial number (serial times 256 plus the command, written last); the slave writes its
 * error word, its ready word and the master's point word it took last. Each direction has
 * its own memory. */
enum {
  MBIMP_STATUS_CMD = 0,
  MBIMP_STATUS_COUNT = 4,
  MBIMP_STATUS_POINT = 1960, /* between the remote variables' words and the link's own top words */
  MBIMP_STATUS_COMMAND = 1961,
  MBIMP_STATUS_COMMAND_AT = 1962,
  MBIMP_STATUS_ERROR = 0,
  MBIMP_STATUS_READY = 1,
  MBIMP_STATUS_TAKEN = 2
};
#define MBIMP_READY 40
/* Synchronisation points the master waits for the slave's ready word before it reports
 * the slave (one second of 0.5 ms points). */
#define MBIMP_READY_WAIT_POINTS 2000

/* Words of the diagnostic record. */
enum {
  MBIMP_DIAG_WORDS = 287,
  MBIMP_DIAG_ABORTED = 17,
  MBIMP_DIAG_PREPARED = 18,
  MBIMP_DIAG_REGISTERED = 19,
  MBIMP_DIAG_INITIALISED = 20,
  MBIMP_DIAG_SIZES = 21,
  MBIMP_DIAG_STARTS = 22,
  MBIMP_DIAG_STOPS = 23,
  MBIMP_DIAG_STARTED_UP = 24,
  MBIMP_DIAG_PASSES = 25,
  MBIMP_DIAG_TASK_RUNS = 26,
  MBIMP_DIAG_IDLE_POINTS = 27,
  MBIMP_DIAG_LAST_ERROR = 28
};

extern volatile int mbimp_simcmd, mbimp_simcmd_status, mbimp_simcmd_index;
extern volatile int mbimp_status_cmd_buf[8];
extern int mbimp_status_gl, mbimp_status_ch;
extern volatile int syncCounter, error_from_slave, initVarFlag;
extern volatile int vlCRCState, lastVlCRCState;
extern volatile uint32_t mpDiagStruct[MBIMP_DIAG_WORDS];
extern volatile uint32_t *diagPtr;
extern volatile uint32_t **auxDiagPtr;
/* Every synchronisation point this processor took part in (idle, running and overrun),
 * and those whose work (the timer task's run included) has ended. */
extern volatile uint32_t mbimp_sync_points, mbimp_points_done;

void mbimp_se_initialize(void);
void mbimp_se_initialize_main(void);
void mbimp_se_background_exec_ctrl(void);
void mbimp_se_status_info_call(void);
void mbimp_se_baserate_hook(int position);
void mbimp_se_abort_program(void);

/* Helpers for generated model code. */
/* The re-initialisation before a run after a stop: tasks reset, the model set up again, the
 * link outputs zero; 0, or -1 after an error report. */
int mbimp_se_initialize_simulation(void);
/* Waits until the other processor's ready word reads 40: 0, or -1 when it does not
 * within a second of board time (or a bound of reads, should the clock stand still). */
int mbimp_se_sync_cpus(void);
void mbimp_aux_io_errorline_check(void);
/* The idle function's start of a run: the timer task's counters reset, the kernel out of
 * idle mode with its services on, the engine told, execState running. */
void mbimp_se_ap_initialized_to_run(void);
/* syncCounter and the timer entry's step counter back to 1: the next interrupt counts. */
void mbimp_se_timertask1_reset(void);
/* User channel `number` of `type` (0 sbuf, otherwise vsm) to the processor named `cpu`:
 * 0 with its two values, or -1 with both -1 and error 1010 or 1011. */
int mbimp_get_usr_channel(const char *cpu, int type, int number, int *value, int *value2);
#define MBIMP_USR_CHANNELS 14

#ifdef __cplusplus
}
#endif
#endif
