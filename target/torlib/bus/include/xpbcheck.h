/* The checks every I/O board driver starts its initialisation with, in this order:
 *   1. xpb_check_if_invalid_base_address   non-zero: stop
 *   2. xpb_check_if_board_not_exist        non-zero: stop
 *   3. xpb_check_if_already_initialized    -1: return -1, nothing more
 *   4. the board's own set-up and registry entry
 *   5. xpb_board_initialized               slot bit (and the virtual board's mark), report
 * Stop means exit (1); with xpb_avoid_exit set, xpb_exit_val becomes 1 and the error code
 * is returned instead (xpb_driver_stop). */
#ifndef ZPR_XPBCHECK_H
#define ZPR_XPBCHECK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XPB_INVALID_BASE 201
#define XPB_BOARD_NOT_FOUND (-55)
#define XPB_BOARD_OCCUPIED (-58)
#define XPB_ALREADY_INITIALIZED (-1)

int xpb_base_is_vaild(uint32_t address); /* 1: exactly a slot-form or fast-form base */
int xpb_check_if_invalid_base_address(uint32_t address, const char *name);                  /* 0 or 201 */
int xpb_check_board_id(uint32_t address, uint32_t expected_id);                             /* non-zero: match */
int xpb_check_if_board_not_exist(uint32_t address, uint32_t expected_id, const char *name); /* 0, -55, -57, -58 */
int xpb_check_if_already_initialized(uint32_t address, int type);                           /* -1 or 0 */
void xpb_board_initialized(uint32_t address, int type, const char *name);
int xpb_driver_stop(int code); /* exits, or gives the code back with xpb_avoid_exit */
void vtxxxx_init(uint32_t address, uint32_t expected_id);
int xpb_board_exists(uint32_t address); /* 1: non-zero and not a virtual slot */

#ifdef __cplusplus
}
#endif
#endif
