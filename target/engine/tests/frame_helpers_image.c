/* The single-processor frame (model zadirera) linked into a board test: its main renamed,
 * so that the test's own runs and calls the frame's helpers directly. */
#define main mbi_frame_main
#include "mbi_sim_engine.c"
