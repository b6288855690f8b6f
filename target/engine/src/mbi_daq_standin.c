/* Stand-ins of the data acquisition service for images built before it exists: the
 * service's own definitions take their place (they are weak here). With no manager
 * there is no list to sample and nothing to send, which is what the service does
 * while the host has configured nothing. */
#include "mbi_daq.h"

__attribute__((weak)) void *VtDaq_Init(int unused1, int unused2, int unused3) {
  (void)unused1, (void)unused2, (void)unused3;
  return 0;
}

__attribute__((weak)) int VtDaq_Service(int unused1, int unused2, int service, const ts_timestamp_struct *time_stamp) {
  (void)unused1, (void)unused2, (void)service, (void)time_stamp;
  return 0;
}

__attribute__((weak)) int VtDaq_Background(int unused) {
  (void)unused;
  return 0;
}
