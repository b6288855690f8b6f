/* Stand-ins for what the master commands call in modules this image does not have yet:
 * the FlexRay layer (command 33). Each is weak, so the real module's definition takes its
 * place once it is linked; the module that brings one deletes it here. (A weak stand-in in
 * an archive member that is linked anyway also hides a real definition that sits in an
 * archive member nothing else pulls: the bus diagnostics of command 35 came that way until
 * their stand-ins went.) */
#include <string.h>

#include "hostsvc.h"
#include "mastserv.h"
#include "vtmsg.h"

/* No FlexRay time-source controller: every field of the record is 0. */
__attribute__((weak)) void vtflexray_timestruct_get(void *record) { memset(record, 0, VTFLEXRAY_TIMESTRUCT_SIZE); }
