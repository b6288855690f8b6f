/* What the PowerPC boards' flash chip drivers (flash3615.c, the VT3741's flash3741.c) give
 * their callers alike: the result codes and the form of a routine that may run from RAM.
 * The parts they share inside are in flashdev_shared.h. */
#ifndef ZPR_FLASHDEV_H
#define ZPR_FLASHDEV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  FLASHDEV_OK = 0,
  FLASHDEV_RANGE = 2,
  FLASHDEV_ALIGN = 3,
  FLASHDEV_NOT_IN_RAM = 5,
  FLASHDEV_TOO_LONG = 6,
  FLASHDEV_DEVICE_ERROR = 7, /* a device flags its block (the VT3741: locked) */
  FLASHDEV_TIMEOUT = 10,
  FLASHDEV_VERIFY = 16
};

/* The routines that may run from the RAM area, in one call form, and the code words of
 * each up to and including the return, as the board's build measures them. */
typedef int (*flashdev_ram_fn)(uintptr_t a, uintptr_t b, uintptr_t c);
struct flashdev_ram_code {
  flashdev_ram_fn function;
  uint32_t words;
};

/* A driver's call of a routine from RAM (5: not an accepted routine, 6: longer than the
 * RAM area) and its wrappers, in that form, of the routines both boards accept. */
#define FLASHDEV_RAM_DECLARATIONS(prefix)                                                          \
  typedef flashdev_ram_fn prefix##_ram_fn;                                                         \
  int prefix##_function_execute_in_ram(prefix##_ram_fn function, uintptr_t a, uintptr_t b, uintptr_t c); \
  int prefix##_ram_clear(uintptr_t address, uintptr_t length, uintptr_t unused);                   \
  int prefix##_ram_write32(uintptr_t address, uintptr_t value, uintptr_t unused);                  \
  int prefix##_ram_block_lock(uintptr_t address, uintptr_t unused, uintptr_t unused2);             \
  int prefix##_ram_all_blocks_unlock(uintptr_t unused, uintptr_t unused2, uintptr_t unused3);      \
  int prefix##_ram_query_block_status_read(uintptr_t address, uintptr_t word, uintptr_t mode)

#ifdef __cplusplus
}
#endif
#endif
