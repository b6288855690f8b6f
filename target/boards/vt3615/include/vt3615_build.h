/* Helpers only the VT3615 build has: TI float conversions (the common converter), the
 * serial limits the engine asks of a board whose only UART is the on-board one, byte swaps
 * for big-endian readers of little-endian data, and the gathered RPC send of an identifier
 * and its arguments. */
#ifndef ZPR_VT3615_BUILD_H
#define ZPR_VT3615_BUILD_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t vt3615_conv32_ieee_to_ti(float value);
float vt3615_conv32_ti_to_ieee(uint32_t word);

int vtzpr_rs232_get_max_boardnumber(int board_type);
int vtzpr_rs232_get_max_controller(int board_type);
const char *vtzpr_rs232_get_board_name(int board_type);

void vtzpr_swap_four_bytes(void *address);
/* Swaps the whole words of the first count bytes, never past the available bytes (what the
 * file holds from address on): the number of words swapped. */
size_t vtzpr_swap_section(void *address, size_t count, size_t available);

#define VTRPC_ERR_FORMAT (-8001)
#define VTRPC_ERR_ROOM (-8004)
#define VTRPC_ERR_MEMORY (-8005)
#define VTRPC_ERR_PARTS (-8006)
#define VTRPC_ERR_NO_GATHER (-7005)

typedef struct vtrpc_part {
  void *data;
  uint32_t bytes;
} vtrpc_part;
typedef struct vtrpc_words {
  uint32_t count;
  const uint32_t *words;
} vtrpc_words;
typedef struct vtrpc_bytes {
  uint32_t length;
  const uint8_t *bytes;
} vtrpc_bytes;

/* The resized block; when memory runs out, the error " out of memory during remote
 * procedure call (realloc) " and exit (1). */
void *vtrpc_xrealloc(void *pointer, size_t size);
/* Appends a private copy of data, the array grown by vtrpc_xrealloc: the new element count;
 * -1 (everything freed, the vector empty) for null data or when no copy can be made. */
int message_vector_append(vtrpc_part **vector, const void *data, uint32_t bytes);
/* The identifier and the arguments of format as parts; the accounted size in *size. The part
 * count, or -8001 for a bad format, -8005 out of memory; the vector is freed on errors. */
int vtrpc_identifier_and_args_parts(uint32_t w1, uint32_t w2, uint32_t w3, const char *format, va_list args,
                                    uint32_t *size);
void vtrpc_message_vector_free(void);
int vtrpc_message_vector_count(void);
/* In zpr_vt3615_platform, over the common message pipes: the checks above; -7006 for a null
 * pipe or one whose queue is not valid; -8004 when the outgoing queue's size less its used
 * bytes is not above the accounted size; then the gathered send (-7005 from the queue layer
 * here), -8006 when fewer parts went than were made; else the part count. */
int vtrpc_v_send_identifier_and_args(void *pipe, uint32_t w1, uint32_t w2, uint32_t w3, const char *format,
                                     va_list args);
int vtrpc_send_identifier_and_args(void *pipe, uint32_t w1, uint32_t w2, uint32_t w3, const char *format, ...);

#ifdef __cplusplus
}
#endif
#endif
