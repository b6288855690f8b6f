/* The flash management's fixed values on the VT3615: where its managed area starts, the
 * block the start-up scan leaves alone, the handle's name, the size of a command unit
 * (the devices' 64-byte program buffer) and the flight recorder's tick. Common flash code takes them by the include path;
 * the VT3741 has its own. */
#ifndef ZPR_VTFLASH_BOARD_H
#define ZPR_VTFLASH_BOARD_H

#define VTFLASH_BASE 0x18000000u
#define VTFLASH_EXEMPT 0x18F00000u /* never scanned as interrupted, allocated or cleared */
#define VTFLASH_UNIT_WORDS 16u
#define VTFLASH_HANDLE vt3615_flash_handle
#define VTFLREC_TICK 5e-8 /* s: the flight recorder's time stamp counts 50 ns */

#endif
