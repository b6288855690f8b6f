/* Inter-processor interrupts on a single board: there is no partner to raise one at, and
 * none arrives. The sub-interrupt counts are checked as on a linked board. */
#include "vtvl.h"

#include <stdlib.h>

#include "vtmsg.h"

#define MAX_SUB_INTERRUPTS 512u

static struct { unsigned count, words; } send_limit[4], receive_limit[4];

void vt3626_ipi_interrupt(unsigned port, unsigned number) {
  (void)port;
  (void)number;
}

uint32_t vt3626_ipi_configure(unsigned port, unsigned line, uint32_t value) {
  (void)port;
  (void)line;
  (void)value;
  return 0;
}

void vt3626_ipi_enable(unsigned port, unsigned line) {
  (void)port;
  (void)line;
}
void vt3626_ipi_disable(unsigned port, unsigned line) {
  (void)port;
  (void)line;
}
void vt3626_ipi_acknowledge(unsigned port, unsigned line) {
  (void)port;
  (void)line;
}

uint32_t vt3626_ipi_enable_bm(unsigned port, uint32_t bits) {
  (void)port;
  (void)bits;
  return 0;
}

uint32_t vt3626_ipi_disable_bm(unsigned port, uint32_t bits) {
  (void)port;
  (void)bits;
  return 0;
}

void vt3626_ipi_sint_acknowledge(unsigned port) { (void)port; }

int vt3626_ipi_sint_decode(unsigned port) {
  (void)port;
  return -1;
}

void vt3626_ipi_sint_max_snd_set(unsigned port, unsigned count) {
  if (count > MAX_SUB_INTERRUPTS) {
    msg_error_printf(5, 128, "vtvl_ipi_sint_max_snd_set(): Interrupt number out of range");
    exit(1);
  }
  send_limit[port & 3u].count = count;
  send_limit[port & 3u].words = (count + 31u) / 32u;
}

void vt3626_ipi_sint_max_rcv_set(unsigned port, unsigned count) {
  if (count > MAX_SUB_INTERRUPTS) {
    msg_error_printf(5, 128, "vtvl_ipi_sint_max_rcv_set(): Interrupt number out of range");
    exit(1);
  }
  receive_limit[port & 3u].count = count;
  receive_limit[port & 3u].words = (count + 31u) / 32u;
}
