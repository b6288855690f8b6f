/* Stand-ins for bus and link services whose modules are not part of the library yet
 * (multi-client ring buffers). Each is what a board without such hardware sees; the module that brings
 * the real service deletes its stand-in here. */
#include "init3626_standins.h"

/* The ring buffer module is not there: it reports nothing initialised (1). */
int vtmcr_init(void) { return 1; }
