/* The code-length table behind flash3615_function_execute_in_ram: each accepted function
 * with its code words up to and including the return, as the board's build measures
 * them. A function longer than the RAM area is refused before anything runs. */
#ifndef FLASH3615_RAM_INTERNAL_H
#define FLASH3615_RAM_INTERNAL_H

#include "flash3615.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct flashdev_ram_code flash3615_ram_code;

/* Writable so that a test can give a function a length at the area's bound. */
extern flash3615_ram_code flash3615_ram_codes[];
extern const unsigned flash3615_ram_code_count;

#ifdef __cplusplus
}
#endif
#endif
