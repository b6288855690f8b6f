/* The two-processor frame (the master of the pair, model pi) linked into a board test: its
 * main renamed, so that the test's own runs and calls the frame's helpers directly. */
#define main mbimp_frame_main
#include "pi_3626_sl_simeng.c"
