/* Link ports on a single board: the port table says no port is in use, reads give 0, a
 * block read gives zeros and writes go nowhere. The link driver replaces these. */
#include "vtvl.h"

#include <string.h>

struct vtvl_port atVlPort[4] = {
    {VTVL_NO_WINDOW, VTVL_PORT_NONE},
    {VTVL_NO_WINDOW, VTVL_PORT_NONE},
    {VTVL_NO_WINDOW, VTVL_PORT_NONE},
    {VTVL_NO_WINDOW, VTVL_PORT_NONE},
};

volatile uint32_t *vt3626_vl_svc_ptr;

uint32_t vt3626_vl_read32(unsigned port, unsigned channel, uint32_t word) {
  (void)port;
  (void)channel;
  (void)word;
  return 0;
}

void vt3626_vl_write32(unsigned port, unsigned channel, uint32_t word, uint32_t value) {
  (void)port;
  (void)channel;
  (void)word;
  (void)value;
}

void vt3626_vl_block_read(unsigned port, unsigned channel, uint32_t word, uint32_t count, uint32_t *to,
                          uint32_t flags) {
  (void)port;
  (void)channel;
  (void)word;
  (void)flags;
  if (to && count) memset(to, 0, (size_t)count * sizeof *to);
}

void vt3626_vl_block_write(unsigned port, unsigned channel, uint32_t word, uint32_t count, const uint32_t *from,
                           uint32_t flags) {
  (void)port;
  (void)channel;
  (void)word;
  (void)count;
  (void)from;
  (void)flags;
}

void vt3626_vl_read_buffer_switch(unsigned port, unsigned channel) {
  (void)port;
  (void)channel;
}

void vVvlWrite32(unsigned port, unsigned channel, uint32_t word, uint32_t value) {
  (void)port;
  (void)channel;
  (void)word;
  (void)value;
}

int32_t i32VvlRead32(unsigned port, unsigned channel, uint32_t word) {
  (void)port;
  (void)channel;
  (void)word;
  return 0;
}

uint32_t vtvl_read_ptr_get(unsigned port, unsigned channel) {
  (void)port;
  (void)channel;
  return 0;
}

uint32_t vtvl_write_ptr_get(unsigned port, unsigned channel) {
  (void)port;
  (void)channel;
  return 0;
}

int vt3626_vl_init(void) { return 0; }
void vt3626_vl_scanner_init(int32_t parent_id) { (void)parent_id; }
void vt3626_vl_background_scan(void) {}
int vt3626_vl_module_present(void) { return 1; }
int vt3626_vl_initialized(unsigned port) {
  (void)port;
  return 0;
}
void vtvl_bg_check_mode_set(int mode) { (void)mode; } /* the link service is never initialised */
void vVvlCleanup(void) {}
