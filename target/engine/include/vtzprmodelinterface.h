/* The engine's entry points for the model frame: initialisation at start-up, the
 * model's step size and current-time variable, the simulation's start and stop, and the
 * two passes that the timer task runs before and after the model's outputs in every
 * step, each measuring its own cost. */
#ifndef VTZPRMODELINTERFACE_H
#define VTZPRMODELINTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Model step size in seconds (0 until set) and the model's current-time variable (null
 * until set). */
extern double vtzpr_step_size;
extern double *vtzpr_current_time;

/* Seconds spent in the last passes: reading remote variables and the pre-computation
 * pass; the post-computation pass and writing remote variables. */
extern double vtzpr_pre_comp_vlread_time, vtzpr_pre_comp_exec_time;
extern double vtzpr_post_comp_exec_time, vtzpr_post_comp_vlwrite_time;

/* 1 after vtzpr_init. */
extern int vtzpr_initialized;

/* The board's debug word; the bit with value 2 turns on the passes' poll texts. */
extern volatile uint16_t vt3626_debug;
#define VTZPR_DEBUG_POLL_INFO 2u

/* The remote-variable transfer of the multiprocessor variable service around the
 * passes; null on a single processor. */
extern void (*vtzpr_mp_vl_read_hook)(void);
extern void (*vtzpr_mp_vl_write_hook)(void);

/* Once: the engine's modules for the interpreter start, the event-log display of the
 * slices and host communication. A second call only warns. */
void vtzpr_init(void);
void vtzpr_deinit(void);
/* Stored when above 0; otherwise an error and the old value stays. */
void vtzpr_set_step_size(double seconds);
/* Stored when not null; otherwise an error. */
void vtzpr_set_current_time(double *current_time);
/* The simulation runs / stops; at the stop every Running, then every Paused sequence is
 * stopped. */
void vtzpr_script_service_start(void);
void vtzpr_script_service_stop(void);
/* Timer task, before and after the model's outputs; nothing while the interpreter is
 * down. */
void vtzpr_script_service_pre_computation(void);
void vtzpr_script_service_post_computation(void);
/* Posts the text as information when the debug word asks for poll texts. */
void vtzpr_set_debug_poll_info(const char *text);

/* Puts the engine's own modules (output, system and variable modules) into the
 * interpreter start's slots; vtzpr_init does it. */
void vtzpr_engine_modules_install(void);

/* The board time base in seconds (time-stamp counter times the CPU period). */
double vtzpr_board_seconds(void);

#ifdef __cplusplus
}
#endif
#endif
