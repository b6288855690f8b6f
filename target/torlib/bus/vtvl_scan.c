/* The link scanner and its background supervision are not part of this library yet: no
 * port is ever marked initialised, and the link service is never in use. */
#include "vtvl.h"

volatile uint32_t *vt3626_vl_svc_ptr;

void vt3626_vl_scanner_init(int32_t parent_id) { (void)parent_id; }
void vt3626_vl_background_scan(void) {}
int vt3626_vl_initialized(unsigned port) {
  (void)port;
  return 0;
}
void vtvl_bg_check_mode_set(int mode) { (void)mode; }
