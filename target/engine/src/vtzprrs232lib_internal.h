/* The serial library's handle object and its table of open ports. */
#ifndef VTZPRRS232LIB_INTERNAL_H
#define VTZPRRS232LIB_INTERNAL_H

#include "vtzprrs232lib.h"

typedef struct rs232_handle {
  PyObject_HEAD vtser_channel_struct *channel; /* null once closed */
  int32_t board_type, board_index;
  int32_t port; /* channel number, from 0 */
  int32_t buffer_size;
  uint32_t base;
  uint32_t reserved[2];
  int32_t slot; /* in the open-port table, -1 when closed */
} rs232_handle;

extern PyTypeObject *vtzpr_rs232_handle_type;
extern PyObject *vtzpr_rs232_error;

int vtzpr_rs232_handle_type_ready(void);
/* Records an open port for the current sequence: its table slot, or -1 when full. */
int vtzpr_rs232_port_record(rs232_handle *h, const void *owner);
/* Closes a handle's channel (a second free after a FIFO reset when bytes are queued):
 * 0, or the last code of the serial channels. The handle's fields are cleared on success. */
int vtzpr_rs232_handle_close(rs232_handle *h);
/* Bytes kept from a read that reported an overflow, served first by the next read. */
uint32_t vtzpr_rs232_kept_count(const rs232_handle *h);
uint32_t vtzpr_rs232_kept_take(rs232_handle *h, uint8_t *out, uint32_t max);
int vtzpr_rs232_kept_put(rs232_handle *h, const uint8_t *bytes, uint32_t n);
void vtzpr_rs232_kept_clear(rs232_handle *h);
/* Every port of an ended interpreter is closed at the next start. */
void vtzpr_rs232_ports_reset(void);

#endif
