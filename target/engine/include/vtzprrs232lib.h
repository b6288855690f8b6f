/* The sequences' serial channel library (module rs232lib): ports of the board opened by a
 * sequence while it imports, configured, written and read through the generic serial
 * channels. Each open port is recorded with the sequence that opened it, so that a
 * removed sequence's ports are closed even when its handles are never collected. */
#ifndef VTZPRRS232LIB_H
#define VTZPRRS232LIB_H

#include <stdint.h>

#include "vtser.h"
#include "zpy_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VTZPR_RS232_ONBOARD = 1,
  VTZPR_RS232_ONBOARD_XQM = 4,
  VTZPR_RS232_VT6222 = 6,
  VTZPR_RS232_VT6230 = 7,
  VTZPR_RS232_VT6231 = 8,
  VTZPR_RS232_VT6430S = 9
};
enum {
  VTZPR_RS232_PURGE_RXABORT = 1,
  VTZPR_RS232_PURGE_TXABORT = 2,
  VTZPR_RS232_PURGE_RXCLEAR = 4,
  VTZPR_RS232_PURGE_TXCLEAR = 8
};
#define VTZPR_RS232_BUFFER_MIN 64
#define VTZPR_RS232_BUFFER_MAX 32768

/* Board access layer of this board family. */
int vtzpr_rs232_get_max_boardnumber(int board_type);
int vtzpr_rs232_get_max_controller(int board_type);
const char *vtzpr_rs232_get_board_name(int board_type);
/* Base address and channel of (type, board 1.., port 1..); 0, or -1 when there is none. */
int vtzpr_rs232_access_board(int board_type, int board_index, int port_index, uint32_t *base, uint32_t *channel);
/* Parity code 0-4 of a text, or -1. */
int vtzpr_rs232_parity_to_vtser(const char *text);

/* Reported as info (module 44) when the engine's message level is at least `level`. */
void vtzpr_rs232_msg_printf(unsigned level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Engine-level operations: 0 (or the object) on success, -1 (or null) with an exception. */
PyObject *vtzpr_rs232_openex(int board_type, int board_index, int port_index, int buffer_size);
int vtzpr_rs232_setconfig(PyObject *handle, long baud, long word_length, const char *parity, double stop_bits);
PyObject *vtzpr_rs232_read(PyObject *handle, unsigned long n);
int vtzpr_rs232_write(PyObject *handle, long byte);
int vtzpr_rs232_writestringex(PyObject *handle, const char *text, long length);
int vtzpr_rs232_writestring(PyObject *handle, const char *text);
long vtzpr_rs232_rx_buffer_level(PyObject *handle);
int vtzpr_rs232_close(PyObject *handle);
int vtzpr_rs232_purgecommex(PyObject *handle, unsigned long flags);
int vtzpr_rs232_purgecomm(PyObject *handle);
PyObject *vtzpr_rs232_channels(long filter);

/* The module, made at every interpreter start. */
PyObject *initrs232lib(void);
/* Closes the ports a sequence still holds; its unimport calls it. */
void vtzpr_rs232_sequence_removed(const void *sequence);

#ifdef __cplusplus
}
#endif
#endif
