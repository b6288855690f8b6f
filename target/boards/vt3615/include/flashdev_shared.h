/* The PowerPC boards' flash chip drivers' common part: the board's word access, the
 * time-outs the CFI data set, the status wait against the time base, the read-back checks
 * and the call of a routine that may run from RAM. One source each (flash3615_dev.c,
 * flash3615_ram.c) built per board; the board's flashdev_board.h gives the word width, the
 * status bits and the names' prefix, then includes this. */
#ifndef ZPR_FLASHDEV_SHARED_H
#define ZPR_FLASHDEV_SHARED_H

#include "flashdev.h"
#include "zpr_sim.h"

/* Each board's driver names the common part's functions and data with its prefix. */
#define flashdev_max_erase_timeout FLASHDEV_NAME(max_erase_timeout)
#define flashdev_max_write_buffer_timeout FLASHDEV_NAME(max_write_buffer_timeout)
#define flashdev_wait FLASHDEV_NAME(wait)
#define flashdev_settles FLASHDEV_NAME(settles)
#define flashdev_verify FLASHDEV_NAME(verify)
#define flashdev_cfi_timeouts FLASHDEV_NAME(cfi_timeouts)
#define flashdev_clear FLASHDEV_NAME(clear)
#define flashdev_write32 FLASHDEV_NAME(write32)
#define flashdev_block_lock FLASHDEV_NAME(block_lock)
#define flashdev_all_blocks_unlock FLASHDEV_NAME(all_blocks_unlock)
#define flashdev_query_block_status_read FLASHDEV_NAME(query_block_status_read)
#define flashdev_ram_clear FLASHDEV_NAME(ram_clear)
#define flashdev_ram_write32 FLASHDEV_NAME(ram_write32)
#define flashdev_ram_block_lock FLASHDEV_NAME(ram_block_lock)
#define flashdev_ram_all_blocks_unlock FLASHDEV_NAME(ram_all_blocks_unlock)
#define flashdev_ram_query_block_status_read FLASHDEV_NAME(ram_query_block_status_read)
#define flashdev_function_execute_in_ram FLASHDEV_NAME(function_execute_in_ram)
#define flashdev_ram_codes FLASHDEV_NAME(ram_codes)
#define flashdev_ram_code_count FLASHDEV_NAME(ram_code_count)

#ifdef __cplusplus
extern "C" {
#endif

/* The board's flash word, read and written at the board's width. */
#define FLASHDEV_CAT_(a, b) a##b
#define FLASHDEV_CAT(a, b) FLASHDEV_CAT_(a, b)
typedef FLASHDEV_CAT(FLASHDEV_CAT(uint, FLASHDEV_BITS), _t) flashdev_word;
static inline void flashdev_put(uint32_t address, flashdev_word value) {
  FLASHDEV_CAT(sim_reg_write, FLASHDEV_BITS)(address, value);
}
static inline flashdev_word flashdev_get(uint32_t address) { return FLASHDEV_CAT(sim_reg_read, FLASHDEV_BITS)(address); }
/* Every device the status word shows is ready, or flags an error. */
static inline int flashdev_ready(uint32_t status) { return (status & FLASHDEV_ST_READY) == FLASHDEV_ST_READY; }
static inline int flashdev_error(uint32_t status) { return (status & FLASHDEV_ST_ERROR) == FLASHDEV_ST_ERROR; }

extern double flashdev_max_erase_timeout;        /* s, 4.0 until the CFI data say otherwise */
extern double flashdev_max_write_buffer_timeout; /* s, 0.001 likewise */

/* Polls the status at address (each read after the buffer command when buffer is set) until
 * the devices there are ready: 0, FLASHDEV_TIMEOUT once limit seconds have passed, or
 * FLASHDEV_DEVICE_ERROR when the ready status flags an error. */
int flashdev_wait(uint32_t address, double limit, int buffer);
/* 1 when the word at address reads value within a bounded number of reads. */
int flashdev_settles(uint32_t address, flashdev_word value);
/* FLASHDEV_OK when count words from address read back as source (the first one given time
 * to settle), else FLASHDEV_VERIFY. */
int flashdev_verify(uint32_t address, uint32_t count, const flashdev_word *source);
/* The time-outs from the CFI exponents (typical and maximum, buffer and erase); a pair with
 * a 0 leaves its time-out as it is. */
void flashdev_cfi_timeouts(uint32_t buffer_typ, uint32_t erase_typ, uint32_t buffer_max, uint32_t erase_max);

/* The accepted routines (the board's table) and the call of one of them. */
extern struct flashdev_ram_code flashdev_ram_codes[];
extern const unsigned flashdev_ram_code_count;
int flashdev_function_execute_in_ram(flashdev_ram_fn function, uintptr_t a, uintptr_t b, uintptr_t c);

#ifdef __cplusplus
}
#endif
#endif
