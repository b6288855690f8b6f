#include <unistd.h>

#include "Internal.h"

// The host's AUTH_UNIX credentials as the boards expect them: the host name, user and
// group 0 and one group, 0.
extern "C" VTRPC_API AUTH* authunix_create_default(void) {
  char host[256] = {};
  if (::gethostname(host, 255) != 0) host[0] = '\0';
  host[255] = '\0';
  uid_t groups[1] = {0};
  return authunix_create(host, 0, 0, 1, groups);
}
