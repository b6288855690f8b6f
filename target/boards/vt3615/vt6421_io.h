/* The VT6421's value forms and the two transfers every named form goes through. */
#ifndef ZPR_VT6421_IO_H
#define ZPR_VT6421_IO_H

#include <stdint.h>

enum vt6421_form { VT6421_P8, VT6421_S8, VT6421_P16, VT6421_S16, VT6421_LE_P32, VT6421_BE_P32, VT6421_LE_S32, VT6421_BE_S32 };

void vt6421_store_values(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                         const uint32_t *selectors, const void *values, enum vt6421_form form);
void vt6421_load_values(uint32_t base, uint32_t channel, uint32_t n, const uint32_t *addresses,
                        const uint32_t *selectors, void *out, enum vt6421_form form);

#endif
