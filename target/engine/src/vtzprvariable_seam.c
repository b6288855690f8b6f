/* Engine values the variable modules read but do not own: the entry points keep the step
 * size, the model-time pointer and the pass times, the system module the message level,
 * the command server the received TRZ image. Weak here so that the modules link and test
 * on their own; the owners' definitions take their place when they are linked. */
#include "vtzprvariable.h"

__attribute__((weak)) double vtzpr_step_size;
__attribute__((weak)) double *vtzpr_current_time;
__attribute__((weak)) double vtzpr_pre_comp_exec_time;
__attribute__((weak)) double vtzpr_post_comp_exec_time;
__attribute__((weak)) unsigned vtzpr_vtmsg_loglevel;
__attribute__((weak)) const uint8_t *vtzpr_model_trz_file_buf;
__attribute__((weak)) size_t vtzpr_model_trz_file_size;
