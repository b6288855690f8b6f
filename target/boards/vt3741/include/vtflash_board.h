/* The flash management's fixed values on the VT3741: the managed area from 0x02200000 up
 * to the boot area, no exempt block (the exempt address is the first one past the area),
 * the handle's name, a command unit of one buffered program over the four chips (128
 * bytes) and the flight recorder's tick. */
#ifndef ZPR_VTFLASH_BOARD_H
#define ZPR_VTFLASH_BOARD_H

#define VTFLASH_BASE 0x02200000u
#define VTFLASH_EXEMPT 0x02F80000u
#define VTFLASH_UNIT_WORDS 32u
#define VTFLASH_HANDLE vt3741_flash_handle
#define VTFLREC_TICK 8e-8 /* s: the unit's flight records count 80 ns, as its host reader does */

#endif
