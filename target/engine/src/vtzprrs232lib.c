/* The module rs232lib: argument checks, the mapping onto the generic serial channels and
 * their codes turned into exceptions. The checks keep every value within what the
 * serial channels accept, as they end the application on a configuration error. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vtelog.h"
#include "vtzpr_kernel.h"
#include "vtzprrs232lib_internal.h"
#include "vtzprsequencemanager.h"
#include "vtzprvariable.h"

/* Opens, configures, reads, writes, purges and closes serial ports for Python handle objects.
   Opening creates a handle, gives it a channel and records it under the sequence being imported;
   the later operations refuse a handle without a channel, apart from closing, which accepts it.
   Bytes kept after a failed read and the channel's receive FIFO act as one input buffer, so
   reading, level query and purging handle both. Failures become a Python exception plus null or
   -1. */
PyObject *vtzpr_rs232_error;

static const char handle_invalid[] = "Handle invalid";
static const char tx_overflow[] = "Transmit buffer overflow. Increase your buffer size or reduce baud rate.";
static const char send_failed[] = "Could not send data. Possible hardware failure.";

/* Level 0 is printed unconditionally; a higher level needs a log level of at least that value, so
   level 2 text is dropped while vtzpr_vtmsg_loglevel is 1. */
void vtzpr_rs232_msg_printf(unsigned level, const char *format, ...) {
  if (level != 0 && vtzpr_vtmsg_loglevel < level) return;
  va_list ap;
  va_start(ap, format);
  vtzpr_vmsg(VTZPR_MSG_INFO, VTZPR_MSG_MODULE_ENGINE, 0, format, ap);
  va_end(ap);
}

static PyObject *no_memory(const char *function) {
  vtzpr_rs232_msg_printf(0, "[rs232lib] Memory allocation error in function %s", function);
  return PyErr_NoMemory();
}

static int fail(PyObject *type, const char *text) {
  PyErr_SetString(type, text);
  return -1;
}

/* The open handle, or null with "Handle invalid" raised. */
static rs232_handle *open_handle(PyObject *o) {
  /* The cast is unchecked, so callers must pass a Handle object; the module's argument formats see
     to that. */
  rs232_handle *h = (rs232_handle *)o;
  if (!h->channel) {
    PyErr_SetString(vtzpr_rs232_error, handle_invalid);
    return NULL;
  }
  return h;
}

/* ---- engine-level operations --------------------------------------------------------- */

PyObject *vtzpr_rs232_openex(int board_type, int board_index, int port_index, int buffer_size) {
  vtzpr_rs232_msg_printf(2, "[rs232lib] [board type:%d] [board #:%d] [port:%d] [buffer=%d]", board_type, board_index,
                         port_index, buffer_size);
  const vtzpr_sequence *seq = current_sequence;
  /* Ports can be opened only while a sequence is being imported; that sequence becomes the port's
     owner, and its removal closes the port even if the handle object lives on. */
  if (!seq || seq->state != VTZPR_SEQ_IMPORTING) {
    PyErr_SetString(vtzpr_rs232_error, "This function must not be executed in the MainGenerator");
    return NULL;
  }
  rs232_handle *h = PyObject_New(rs232_handle, vtzpr_rs232_handle_type);
  if (!h) return no_memory("vtzpr_rs232_openex");
  /* PyObject_New fills only the object header. The other fields are cleared because deallocation
     reads channel and must find null if a check below fails; slot then needs -1, as 0 is a valid
     table index. */
  memset((char *)h + sizeof(PyObject), 0, sizeof *h - sizeof(PyObject));
  h->slot = -1;
  uint32_t base = 0, channel = 0;
  /* Each refusal only raises and falls through to the release of h at the end. The order matters:
     the type is settled before its limits are asked for, and the access call fills base and
     channel before the busy test reads them. */
  if (board_type != VTZPR_RS232_ONBOARD) {
    PyErr_SetString(vtzpr_rs232_error, "Unsupported board type. For supported board types, see the documentation.");
  } else if (board_index < 1 || board_index > vtzpr_rs232_get_max_boardnumber(board_type)) {
    PyErr_SetString(PyExc_ValueError, "Board number invalid.");
  } else if (port_index < 1 || port_index > vtzpr_rs232_get_max_controller(board_type)) {
    PyErr_SetString(PyExc_ValueError, "Controller number out of range.");
  } else if (buffer_size != -1 && (buffer_size < VTZPR_RS232_BUFFER_MIN || buffer_size > VTZPR_RS232_BUFFER_MAX)) {
    PyErr_SetString(PyExc_ValueError, "Invalid buffer size. For supported buffer sizes, see the documentation.");
  } else if (vtzpr_rs232_access_board(board_type, board_index, port_index, &base, &channel) != 0) {
    PyErr_SetString(PyExc_ValueError, "Controller number out of range.");
  } else if (vtser_handle_get(base, channel)) {
    PyErr_SetString(vtzpr_rs232_error, "Requested channel is busy. Close the channel first or choose another one.");
  } else {
    /* The real size must replace -1, since the handle's field also sizes the store for kept bytes
       and limits each read. */
    if (buffer_size == -1) buffer_size = VTZPR_RS232_BUFFER_MIN;
    uint64_t t0 = vtzpr_ticks();
    vtser_channel_struct *c = vtser_init(base, channel, (uint32_t)buffer_size);
    vtzpr_rs232_msg_printf(2, "[rs232lib] Time consumed by vtser_init: %f",
                           (double)(vtzpr_ticks() - t0) * vtzpr_tick_period());
    if (!c) {
      PyErr_SetString(vtzpr_rs232_error,
                      "Channel initialization failed. Check your selected controller number and "
                      "baud rate.");
    } else {
      /* The fields are set before the recording because vtzpr_rs232_port_record reads channel and
         buffer_size from the handle. */
      h->channel = c;
      h->board_type = board_type;
      h->board_index = board_index;
      h->port = (int32_t)channel;
      h->buffer_size = buffer_size;
      h->base = base;
      if (vtzpr_rs232_port_record(h, seq) >= 0) return (PyObject *)h;
      /* The port could not be recorded, so the channel is freed directly; clearing the pointer
         keeps the deallocation from closing the same channel a second time. */
      vtser_free(c);
      h->channel = NULL;
      Py_DECREF(h);
      return no_memory("vtzpr_rs232_openex");
    }
  }
  Py_DECREF(h);
  return NULL;
}

int vtzpr_rs232_setconfig(PyObject *o, long baud, long word_length, const char *parity, double stop_bits) {
  rs232_handle *h = open_handle(o);
  if (!h) return -1;
  if (word_length < 5 || word_length > 8)
    return fail(PyExc_ValueError, "Word length out of range. Allowed values are 5, 6, 7 and 8.");
  int parity_code = vtzpr_rs232_parity_to_vtser(parity ? parity : "");
  if (parity_code < 0)
    return fail(PyExc_ValueError, "Invalid parity. Parity must be either NO_PARITY, ODD, EVEN, MARK or SPACE.");
  int stop_code = -1;
  /* The windows of 0.05 on either side absorb floating-point error. Code 1 is the longer stop, 1.5
     for 5-bit words and 2.0 for longer ones, so 2.0 with 5 bits leaves -1 and is refused. */
  if (stop_bits > 0.95 && stop_bits < 1.05) stop_code = 0;
  else if (stop_bits > 1.45 && stop_bits < 1.55 && word_length == 5) stop_code = 1;
  else if (stop_bits > 1.95 && stop_bits < 2.05 && word_length > 5) stop_code = 1;
  if (stop_code < 0)
    return fail(PyExc_ValueError,
                "Invalid stop-bit value. Allowed stop-bit values are: 1.0 (all word lengths), 1.5 "
                "(word length 5 only) or 2.0 (word length greater than 5 only).");
  /* Only multiples of 300 pass: 9600 is 32 * 300, and 300 itself is the lowest rate accepted. */
  if (baud < 110 || baud > 115200 || baud % 300 != 0)
    return fail(PyExc_ValueError, "Baud rate invalid. See documentation for supported baud rates.");
  vtser_config(h->channel, 1, (uint32_t)baud, (uint32_t)word_length, (uint32_t)stop_code, (uint32_t)parity_code, 2, 0,
               0);
  vtzpr_rs232_msg_printf(2, "[rs232lib] [baud rate: %u] [data bits: %u] [parity mode: %u] [stop bits: %2.1f]",
                         (unsigned)baud, (unsigned)word_length, (unsigned)parity_code, stop_bits);
  return 0;
}

PyObject *vtzpr_rs232_read(PyObject *o, unsigned long n) {
  rs232_handle *h = open_handle(o);
  if (!h) return NULL;
  if (n == 0) Py_RETURN_NONE;
  /* More than the buffer holds can never be waiting. */
  if (n > (unsigned long)h->buffer_size) n = (unsigned long)h->buffer_size;
  uint8_t *buf = malloc(n);
  if (!buf) return no_memory("vtzpr_rs232_read");
  /* Kept bytes are older, so they go first and the channel is asked only for the rest: with 3 kept
     and n = 10, at most 7 come from the FIFO. The FIFO is read only once the kept store is empty,
     so putting the bytes back on a failure fits. */
  uint32_t got = vtzpr_rs232_kept_take(h, buf, (uint32_t)n), fresh = 0;
  int rc = got < n ? vtser_receive(h->channel, (uint32_t)n - got, buf + got, &fresh) : VTSER_OK;
  got += fresh;
  PyObject *result = NULL;
  if (rc == VTSER_OVERFLOW && fresh > 0) {
    /* Raised, but nothing taken is lost: the next read gets these bytes first. */
    vtzpr_rs232_kept_put(h, buf, got);
    PyErr_SetString(vtzpr_rs232_error,
                    "Receive buffer overflow. Increase your buffer size, reduce baud rate or fetch "
                    "data more frequently.");
  } else if (rc != VTSER_OK && rc != VTSER_NOTHING) {
    vtzpr_rs232_kept_put(h, buf, got);
    PyErr_SetString(vtzpr_rs232_error, "Unexpected error while receiving. Possible hardware failure.");
  } else if (got == 0) {
    result = Py_NewRef(Py_None);
  } else {
    result = PyBytes_FromStringAndSize((const char *)buf, got);
    /* The bytes have already left the FIFO, so they are kept for the next read if no object could
       be built. */
    if (!result) vtzpr_rs232_kept_put(h, buf, got);
  }
  free(buf);
  return result;
}

/* Queues all bytes or none: a refused write leaves nothing behind to be sent twice
 * when it is retried. */
static int send_all(rs232_handle *h, const void *bytes, uint32_t n) {
  if (n == 0) return fail(vtzpr_rs232_error, send_failed);
  /* One place of the FIFO counts as unusable: with size 1024 and 1000 bytes queued, 1024 - 1 -
     1000 leaves room for 23. Without a FIFO the room is 0 and the write is refused as an overflow. */
  vtfifo_struct *tx = h->channel->tx_fifo;
  /* The interrupt only empties the FIFO, so the room seen here can only grow. */
  uint32_t room = tx ? tx->size - 1u - vtfifo_in_count_get(tx) : 0;
  if (n > room) return fail(vtzpr_rs232_error, tx_overflow);
  uint32_t written = 0;
  int rc = vtser_transmit(h->channel, n, bytes, &written);
  if (rc == VTSER_OVERFLOW) return fail(vtzpr_rs232_error, tx_overflow);
  if (rc != VTSER_OK || written == 0) return fail(vtzpr_rs232_error, send_failed);
  return 0;
}

int vtzpr_rs232_write(PyObject *o, long byte) {
  rs232_handle *h = open_handle(o);
  if (!h) return -1;
  if (byte < 0 || byte > 255) return fail(PyExc_ValueError, "Byte value out of range. Allowed values are 0 to 255.");
  uint8_t b = (uint8_t)byte;
  return send_all(h, &b, 1);
}

int vtzpr_rs232_writestringex(PyObject *o, const char *text, long length) {
  rs232_handle *h = open_handle(o);
  if (!h) return -1;
  if (!text) return fail(PyExc_ValueError, "Could not send data. String is invalid");
  /* A negative length means terminated text; an explicit one lets zero bytes inside the data
     through. */
  size_t n = length < 0 ? strlen(text) : (size_t)length;
  if (n >= 2147483647u) return fail(PyExc_ValueError, "Could not send data. String is too long.");
  return send_all(h, text, (uint32_t)n);
}

int vtzpr_rs232_writestring(PyObject *o, const char *text) { return vtzpr_rs232_writestringex(o, text, -1); }

long vtzpr_rs232_rx_buffer_level(PyObject *o) {
  rs232_handle *h = open_handle(o);
  if (!h) return -1;
  /* Counts the kept bytes too, because the next read would return them. */
  return (long)(vtser_receive_fifo_level(h->channel) + vtzpr_rs232_kept_count(h));
}

int vtzpr_rs232_close(PyObject *o) {
  /* The type is checked here because the module's Close passes on any object, unlike its other
     handle functions. */
  if (!o || !PyObject_TypeCheck(o, vtzpr_rs232_handle_type)) return fail(PyExc_ValueError, handle_invalid);
  rs232_handle *h = (rs232_handle *)o;
  if (!h->channel) {
    vtzpr_rs232_msg_printf(2, "[rs232lib] Handle already invalid");
    return 0;
  }
  if (vtzpr_rs232_handle_close(h) != 0) {
    vtzpr_rs232_msg_printf(1, "Could not close channel.");
    return fail(vtzpr_rs232_error, "Could not close channel.");
  }
  vtzpr_rs232_msg_printf(2, "[rs232lib] Channel freed");
  return 0;
}

int vtzpr_rs232_purgecommex(PyObject *o, unsigned long flags) {
  rs232_handle *h = open_handle(o);
  if (!h) return -1;
  if (flags != 0 && flags != (VTZPR_RS232_PURGE_RXCLEAR | VTZPR_RS232_PURGE_TXCLEAR))
    return fail(PyExc_ValueError,
                "Flag combination invalid. Due to hardware restrictions, only "
                "PURGE_RXCLEAR|PURGE_TXCLEAR is allowed and used by default.");
  /* Kept bytes are dropped only once the FIFOs are reset, so a failed reset loses none of them.
     Enabling comes last; if it fails, the buffers are already empty. */
  if (vtser_fifo_reset(h->channel) != 0)
    return fail(vtzpr_rs232_error, "Resetting buffers failed. Possible hardware failure.");
  vtzpr_rs232_kept_clear(h);
  if (vtser_enable(h->channel) != 0)
    return fail(vtzpr_rs232_error, "Re-enabling buffers after purging failed. Possible hardware failure.");
  return 0;
}

int vtzpr_rs232_purgecomm(PyObject *o) { return vtzpr_rs232_purgecommex(o, 0); }

PyObject *vtzpr_rs232_channels(long filter) {
  PyObject *out = PyList_New(0);
  if (!out) return NULL;
  for (int type = 1; type <= VTZPR_RS232_ONBOARD; type <<= 1) {
    if (filter != 0 && !(filter & type)) continue;
    int boards_n = vtzpr_rs232_get_max_boardnumber(type), examined = 0;
    PyObject *boards = PyList_New(0);
    if (!boards) goto failed;
    for (int b = 1; b <= boards_n; ++b) {
      PyObject *ports = PyList_New(0);
      if (!ports) goto failed_boards;
      for (int p = 1; p <= vtzpr_rs232_get_max_controller(type); ++p) {
        uint32_t base, channel;
        /* The port is only looked up, not opened. base and channel are set only when the access
           call succeeds, so the lookup must stay behind the &&. */
        int available = vtzpr_rs232_access_board(type, b, p, &base, &channel) == 0 && !vtser_handle_get(base, channel);
        PyObject *entry = Py_BuildValue("(iO)", p, available ? Py_True : Py_False);
        if (!entry || PyList_Append(ports, entry) < 0) {
          Py_XDECREF(entry);
          Py_DECREF(ports);
          goto failed_boards;
        }
        Py_DECREF(entry);
        ++examined;
      }
      /* The N format hands the reference to ports over to the tuple, even when building fails, so
         the error path releases board alone. The entry that takes boards further down works the
         same way. */
      PyObject *board = Py_BuildValue("(iN)", b, ports);
      if (!board || PyList_Append(boards, board) < 0) {
        Py_XDECREF(board);
        goto failed_boards;
      }
      Py_DECREF(board);
    }
    /* A type without boards is left out of the result and its empty list released. */
    if (examined) {
      PyObject *entry = Py_BuildValue("(siN)", vtzpr_rs232_get_board_name(type), type, boards);
      if (!entry || PyList_Append(out, entry) < 0) {
        Py_XDECREF(entry);
        goto failed;
      }
      Py_DECREF(entry);
    } else {
      Py_DECREF(boards);
    }
    continue;
  failed_boards:
    Py_DECREF(boards);
    goto failed;
  }
  return out;
failed:
  Py_DECREF(out);
  return NULL;
}
