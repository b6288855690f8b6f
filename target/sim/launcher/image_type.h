/* The board type an image was built for, read from its file (zpr_board_abi.h). */
#ifndef ZPR_LAUNCHER_IMAGE_TYPE_H
#define ZPR_LAUNCHER_IMAGE_TYPE_H

/* 3626, 3615 or 3741; 0 when the file is no image with the type's section (a wrapper
 * script, a program that starts the image itself). */
unsigned image_board_type(const char *path);

#endif
