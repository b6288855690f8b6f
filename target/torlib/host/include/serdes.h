/* Argument serialization over message pipes: a call is a 12-byte identifier message
 * {1, 2, call id} followed by its arguments, one queue message per item, as a format
 * string says: %d and %u 4 bytes, %f an 8-byte double, %p a count and that many words,
 * %r a length and that many bytes. Items travel in the board's byte order; the board
 * never converts. Waits poll the master-command server and give up after more than
 * 2500 polls and more than 10 seconds. */
#ifndef ZPR_SERDES_H
#define ZPR_SERDES_H

#include <stdarg.h>
#include <stdint.h>

#include "mpipe.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VTRPC_BAD_FORMAT = -8001,
  VTRPC_BAD_LENGTH = -8002, /* wrong identifier length, an item shorter than its code's size,
                                 or a length no queue can carry */
  VTRPC_TIMEOUT = -8003,
  VTRPC_NOT_NOW = -8004, /* no room for the whole call, or nothing to receive */
  VTRPC_PARTS_LIST = -8005,
  VTRPC_PARTS_SENT = -8006
};

#define VTRPC_WAIT_POLLS 2500
#define VTRPC_WAIT_SECONDS 10

typedef struct vtrpc_identifier_struct {
  uint32_t first;  /* the host sends 1 */
  uint32_t second; /* the host sends 2 */
  uint32_t call_id;
} vtrpc_identifier_struct;

/* %r: passed by value when sending; filled by the receiver with a block of length + 5
 * bytes from vtrpc_xmalloc, which then belongs to the caller. */
typedef struct byte_array_t {
  uint32_t length;
  uint8_t *data;
} byte_array_t;

/* %p: the same for a block of 32-bit words. */
typedef struct vtrpc_word_block_t {
  uint32_t count;
  uint32_t *words;
} vtrpc_word_block_t;

int vtrpc_send_identifier(mpipe_struct *pipe, uint32_t first, uint32_t second, uint32_t call_id);
int vtrpc_receive_identifier(mpipe_struct *pipe, uint32_t *first, uint32_t *second, uint32_t *call_id);

/* Sending: int32_t for %d, uint32_t for %u, double for %f, vtrpc_word_block_t for %p and
 * byte_array_t for %r. The whole call is checked against the room in the queue first:
 * -8004 when it does not fit now, -7003 when it never can; nothing is sent then. */
int vtrpc_send_args(mpipe_struct *pipe, const char *format, ...);
int vtrpc_vsend_args(mpipe_struct *pipe, const char *format, va_list args);
/* Receiving: the address of an int32_t, uint32_t, double, vtrpc_word_block_t or
 * byte_array_t per code. A %d, %u or %f item, count, length or word block shorter than
 * its size is taken and gives -8002 with the variable or block zeroed; a longer one stays
 * in the queue with -7002. */
int vtrpc_receive_args(mpipe_struct *pipe, const char *format, ...);
int vtrpc_vreceive_args(mpipe_struct *pipe, const char *format, va_list args);
int vtrpc_try_receive_args(mpipe_struct *pipe, const char *format, ...);

/* Payload bytes of the items (4, 8, 4 + 4 x count, 4 + length), or -8001. */
int vtrpc_calc_argument_sizes(const char *format, ...);
int vtrpc_vcalc_argument_sizes(const char *format, va_list args);

int message_wait_and_swap(mpipe_struct *pipe, void *buffer, uint32_t expected, uint32_t unit_size);
void *vtrpc_xmalloc(uint32_t size);

/* Seams for tests: the clock of the wait rule in seconds (default ts_time_read) and
 * what runs between two polls (default one master_cmd_server step). Null restores. */
void vtrpc_set_wait_clock(double (*seconds)(void));
void vtrpc_set_poll_step(void (*step)(void));

#ifdef __cplusplus
}
#endif
#endif
