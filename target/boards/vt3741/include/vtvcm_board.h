/* The VT3741's board library entry in the version registry: the root, parent of the
 * common modules' entries. */
#ifndef ZPR_VTVCM_BOARD_H
#define ZPR_VTVCM_BOARD_H

#define VCM_ID_TORLIB 4357

#endif
