/* The VT3626's board library entry in the version registry: the root, parent of the
 * common modules' entries. Each board type has a header of this name in its own include
 * directory. */
#ifndef ZPR_VTVCM_BOARD_H
#define ZPR_VTVCM_BOARD_H

#define VCM_ID_TORLIB 4359

#endif
