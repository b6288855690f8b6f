/* The start of an image as far as the kernel base goes (interrupt set-up with its heaps,
 * clocks, global memory, the board library's registry entry, heap statistics, messages,
 * time stamps), for tests that run inside a board process; each board's part in its
 * ktest_board.h. Idempotent. */
#ifndef ZPR_KTEST_BOOT_H
#define ZPR_KTEST_BOOT_H

#ifdef __cplusplus
extern "C" {
#endif

void ktest_boot(void);

#ifdef __cplusplus
}
#endif
#endif
