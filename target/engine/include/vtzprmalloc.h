/* Engine allocation: interrupt-locked heap calls for all engine memory that is not an
 * interpreter object (sequence records, coroutine stacks, transfer and reply buffers).
 * Safe from the background and from interrupt context. */
#ifndef VTZPRMALLOC_H
#define VTZPRMALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *vtzpr_malloc(size_t size);
void vtzpr_free(void *block);
void *vtzpr_realloc(void *block, size_t size);

#ifdef __cplusplus
}
#endif
#endif
