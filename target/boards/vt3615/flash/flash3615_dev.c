/* The PowerPC boards' flash chip drivers' common part (flash3615.c, the VT3741's
 * flash3741.c): the time-outs, the status wait against the time base, the read-back checks
 * and the time-outs the CFI data give. Built per board with its flashdev_board.h. */
#include <flashdev_board.h>

double flashdev_max_erase_timeout = 4.0;
double flashdev_max_write_buffer_timeout = 0.001;

#define VERIFY_READS 100

static uint64_t now(void) {
  uint32_t tb[2];
  flashdev_timebase_read(tb);
  return (uint64_t)tb[1] << 32 | tb[0];
}

/* Seconds since start on the time base (a quarter of the bus clock). */
static double elapsed(uint64_t start) {
  double period = flashdev_decr_prd > 0 ? flashdev_decr_prd : 4.0 / (double)flashdev_cfg->bus_clock;
  return (double)(now() - start) * period;
}

int flashdev_wait(uint32_t address, double limit, int buffer) {
  const uint64_t start = now();
  flashdev_word status;
  for (;;) {
    /* The clock before the status: a stall between them (an interrupt, a busy host) must not
     * time out a chip that finished meanwhile. */
    const int late = elapsed(start) >= limit;
    if (buffer) flashdev_put(address, FLASHDEV_CMD_BUFFER);
    if (flashdev_ready(status = flashdev_get(address))) break;
    if (late) return FLASHDEV_TIMEOUT;
  }
  return flashdev_error(status) ? FLASHDEV_DEVICE_ERROR : FLASHDEV_OK;
}

int flashdev_settles(uint32_t address, flashdev_word value) {
  for (int i = 0; i < VERIFY_READS; ++i)
    if (flashdev_get(address) == value) return 1;
  return 0;
}

int flashdev_verify(uint32_t address, uint32_t count, const flashdev_word *source) {
  if (!flashdev_settles(address, source[0])) return FLASHDEV_VERIFY;
  for (uint32_t i = 1; i < count; ++i)
    if (flashdev_get(address + (uint32_t)sizeof *source * i) != source[i]) return FLASHDEV_VERIFY;
  return FLASHDEV_OK;
}

static double power2(uint32_t n) { return (double)(1ull << (n < 63 ? n : 63)); }

void flashdev_cfi_timeouts(uint32_t buffer_typ, uint32_t erase_typ, uint32_t buffer_max, uint32_t erase_max) {
  if (buffer_typ && buffer_max) flashdev_max_write_buffer_timeout = power2(buffer_typ) * 1e-6 * power2(buffer_max);
  if (erase_typ && erase_max) flashdev_max_erase_timeout = power2(erase_typ) * 1e-3 * power2(erase_max);
}
