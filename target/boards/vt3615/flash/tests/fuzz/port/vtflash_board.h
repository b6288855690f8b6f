/* The fuzz targets' board: the VT3615's managed area and exempt block, a handle of its own
 * and the VT3615's unit size. */
#ifndef ZPR_VTFLASH_BOARD_H
#define ZPR_VTFLASH_BOARD_H

#define VTFLASH_BASE 0x18000000u
#define VTFLASH_EXEMPT (VTFLASH_BASE + 12u * 0x40000u) /* inside the fuzzed area, as on the VT3615 */
#define VTFLASH_UNIT_WORDS 16u
#define VTFLASH_HANDLE fuzz_flash_handle
#define VTFLREC_TICK 5e-8

#endif
