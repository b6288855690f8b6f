/* Forced into the bench's unchecked copies of the board's readers: every address counts as
 * board memory, as before reads were held to it (only a null address reads 0). */
#include "zpr_sim.h"
#define sim_mem_is_board(p, len) ((void)(p), (void)(len), 1)
