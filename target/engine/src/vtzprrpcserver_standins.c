/* The command server's standard output lives with the entry points; builds of the server
 * without them (its own tests) send none. */
#include "vtzprrpcserver.h"

__attribute__((weak)) void vtzpr_send_stdout(void) {}
