/* The Python face of rs232lib: argument parsing, doc strings, constants and the module's
 * start. */
#include <string.h>

#include "vtelog.h"
#include "vtzpr_kernel.h"
#include "vtzprrs232lib_internal.h"

/* Gives Python scripts the rs232lib functions. The wrappers in the method table parse their
   arguments and call the matching library function, which checks the ranges and raises; a negative
   result becomes null here. The module start has a fixed order: ports left from the last
   interpreter are closed, then the handle type, the module, the exception and the constants are
   made. The wrappers depend on the type and the exception object that it sets up. */
#define EVENT_START_BEGIN 262166u
#define EVENT_START_END 262167u

/* This format takes two arguments, a type and then the address of the pointer, and raises
   TypeError for an object of another type, so the library functions can cast the handle without a
   check. */
#define HANDLE_ARG "O!"
#define HANDLE_TYPE vtzpr_rs232_handle_type

static PyObject *py_openex(PyObject *m, PyObject *args) {
  (void)m;
  /* Without a fourth argument the smallest size is used; an explicit -1 gives the same size, since
     vtzpr_rs232_openex replaces it. */
  int type, board, port, buffer = VTZPR_RS232_BUFFER_MIN;
  if (!PyArg_ParseTuple(args, "iii|i:OpenEx", &type, &board, &port, &buffer)) return NULL;
  return vtzpr_rs232_openex(type, board, port, buffer);
}

static PyObject *py_setconfig(PyObject *m, PyObject *args) {
  (void)m;
  PyObject *h;
  /* The defaults stand for 8 data bits, no parity and 1 stop bit. Parsing leaves the variables of
     omitted arguments untouched, so they need their values before the call. */
  long baud, word = 8;
  const char *parity = "NO";
  double stop = 1.0;
  if (!PyArg_ParseTuple(args, HANDLE_ARG "l|lsd:SetConfig", HANDLE_TYPE, &h, &baud, &word, &parity, &stop)) return NULL;
  if (vtzpr_rs232_setconfig(h, baud, word, parity, stop) < 0) return NULL;
  Py_RETURN_NONE;
}

static PyObject *py_read(PyObject *m, PyObject *args) {
  (void)m;
  PyObject *h;
  unsigned long n = 1;
  /* The k format does not check for overflow, so Read(h, -1) becomes the largest unsigned long,
     which vtzpr_rs232_read cuts to the buffer size; a count of 0 returns None. */
  if (!PyArg_ParseTuple(args, HANDLE_ARG "|k:Read", HANDLE_TYPE, &h, &n)) return NULL;
  return vtzpr_rs232_read(h, n);
}

static PyObject *py_write(PyObject *m, PyObject *args) {
  (void)m;
  PyObject *h;
  long byte;
  if (!PyArg_ParseTuple(args, HANDLE_ARG "l:Write", HANDLE_TYPE, &h, &byte)) return NULL;
  if (vtzpr_rs232_write(h, byte) < 0) return NULL;
  Py_RETURN_NONE;
}

static PyObject *py_writestring(PyObject *m, PyObject *args) {
  (void)m;
  PyObject *h, *text;
  if (!PyArg_ParseTuple(args, HANDLE_ARG "O:WriteString", HANDLE_TYPE, &h, &text)) return NULL;
  PyObject *bytes;
  if (PyBytes_Check(text)) {
    /* Takes a new reference, so that both branches leave one owned object for the single release
       after the write. */
    bytes = Py_NewRef(text);
  } else if (PyUnicode_Check(text)) {
    /* One byte per character, as the line carries them. */
    bytes = PyUnicode_AsLatin1String(text);
    /* A character above 255 has no Latin-1 byte, so the euro sign fails here; the encoding error
       is replaced by the library's own ValueError. */
    if (!bytes) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError, "Could not send data. String is invalid");
      return NULL;
    }
  } else {
    PyErr_Format(PyExc_TypeError, "WriteString() argument 2 must be str or bytes, not %.50s", Py_TYPE(text)->tp_name);
    return NULL;
  }
  /* The length is passed explicitly so that zero bytes inside the data are sent too; -1 would stop
     at the first one. The bytes object has to live until the call returns, as the pointer leads
     into it. */
  int rc = vtzpr_rs232_writestringex(h, PyBytes_AS_STRING(bytes), (long)PyBytes_GET_SIZE(bytes));
  Py_DECREF(bytes);
  if (rc < 0) return NULL;
  Py_RETURN_NONE;
}

static PyObject *py_getnuminbytes(PyObject *m, PyObject *args) {
  (void)m;
  PyObject *h;
  if (!PyArg_ParseTuple(args, HANDLE_ARG ":GetNumInBytes", HANDLE_TYPE, &h)) return NULL;
  long n = vtzpr_rs232_rx_buffer_level(h);
  if (n < 0) {
    /* A closed handle has already raised "Handle invalid", and that exception must not be
       overwritten; the general text covers a negative level without one. */
    if (!PyErr_Occurred()) PyErr_SetString(vtzpr_rs232_error, "Query failed. Possible hardware failure.");
    return NULL;
  }
  return PyLong_FromLong(n);
}

static PyObject *py_close(PyObject *m, PyObject *args) {
  (void)m;
  PyObject *h;
  /* Takes any object, unlike the other handle functions: vtzpr_rs232_close checks the type itself
     and raises ValueError, not TypeError, for a wrong one. */
  if (!PyArg_ParseTuple(args, "O:Close", &h)) return NULL;
  if (vtzpr_rs232_close(h) < 0) return NULL;
  Py_RETURN_NONE;
}

static PyObject *py_purgecomm(PyObject *m, PyObject *args) {
  (void)m;
  PyObject *h;
  /* 0 means no choice, which vtzpr_rs232_purgecommex treats like both clear flags together; one
     flag alone is refused. */
  unsigned long flags = 0;
  if (!PyArg_ParseTuple(args, HANDLE_ARG "|k:PurgeComm", HANDLE_TYPE, &h, &flags)) return NULL;
  if (vtzpr_rs232_purgecommex(h, flags) < 0) return NULL;
  Py_RETURN_NONE;
}

static PyObject *py_channels(PyObject *m, PyObject *args) {
  (void)m;
  /* A bit mask of board types; 0 lists every type that has boards. */
  long filter = 0;
  if (!PyArg_ParseTuple(args, "|l:_Channels", &filter)) return NULL;
  return vtzpr_rs232_channels(filter);
}

static const char doc_openex[] =
    "OpenEx(board_type, board_index, port_index) -> rs232lib.Handle\n\nOpens the specified RS232 port and returns a "
    "new handle object for the channel. It is not possible to open a port which is occupied by another user "
    "(sequence, application). To access a blocked port, the particular port must be explicitly closed by its "
    "current owner first.\n\nPorts must only be opened during the initialization of the ZPR sequence.\n\n"
    "board_type (integer)   :   Hardware device type identifier.\n"
    "                           Use one of the following module constants:\n"
    "                           - ONBOARD:  onboard device, e.g. VT3615, not\n"
    "                                       available on all platforms\n"
    "board_index (integer)  :   Hardware enumerator (1..16), needed if more than\n"
    "                           one device of the same type is installed.\n"
    "port_index (integer)   :   Port enumerator (1..9), limited by respective\n"
    "                           hardware capabilities.";
static const char doc_setconfig[] =
    "SetConfig(handle, baud_rate, word_length = 8, parity = \"NO\", stop_bits = 1.0) -> None\n\nConfigures the "
    "specified channel with the given parameters. If no word length, parity and stop bit size are provided, "
    "SetConfig will default to 8N1 mode (8 bit words, no parity, 1 stop bit).\n\n"
    "handle                 :   rs232lib.Handle object identifying a channel\n"
    "baud_rate (integer)    :   Baud rate of RS232 connection (e.g. 9600)\n"
    "word_length (integer)  :   Data frame size in bit (5..8)\n"
    "parity (string)        :   Parity mode of RS232 connection\n"
    "                           Use one of the following module constants:\n"
    "                           - NO:       No parity\n"
    "                           - ODD:      Require odd number of ones\n"
    "                           - EVEN:     Require even number of ones\n"
    "                           - MARK:     Parity bit forced to 1*)\n"
    "                           - SPACE:    Parity bit forced to 0*)\n"
    "                           *) Not available on all platforms.\n"
    "stop_bits (float)      :   Size of stop-bit end-of-frame marker.\n"
    "                           (1.0, 1.5, 2.0; 1.5 only allowed for word_length==5).";
static const char doc_read[] =
    "Read(handle, n = 1) -> string on received values, None otherwise\n\nReceives n bytes from the specified channel.";
static const char doc_write[] =
    "Write(handle, byte) -> None\n\nSends a single byte over the specified channel. Note: If your selected "
    "transmission word length is smaller than 8 bits, obsolete high bits will be cut off.";
static const char doc_writestring[] =
    "WriteString(handle, string) -> None\n\nSends a string over the specified channel. Note: If your selected "
    "transmission word length is smaller than 8 bits, obsolete high bits will be cut off per character.";
static const char doc_getnuminbytes[] =
    "GetNumInBytes(handle) -> integer\n\nReturns the number of bytes waiting in the receive buffer.";
static const char doc_close[] =
    "Close(handle) -> None\n\nReleases the channel associated to the handle. The handle is rendered invalid during "
    "this process (but not deleted) and cannot be used in other functions afterwards. If the operation fails, the "
    "handle remains valid and and an exception of type rs232lib.rs232libError is thrown.";
static const char doc_purgecomm[] =
    "PurgeComm(handle, flags = PURGE_RXCLEAR|PURGE_TXCLEAR) -> None\n\nClears the specified buffers. Note: Due to "
    "hardware restrictions, receive and transmit buffers can only be flushed simultanously.";
static const char doc_channels[] =
    "_Channels(filter) -> List\n\n(unsupported) Returns a lists of all available supported boards and channels.";

/* Python keeps pointers into this table and to the doc strings, so they must be static; the null
   entry ends the table. */
static PyMethodDef functions[] = {{"OpenEx", py_openex, METH_VARARGS, doc_openex},
                                  {"SetConfig", py_setconfig, METH_VARARGS, doc_setconfig},
                                  {"Read", py_read, METH_VARARGS, doc_read},
                                  {"Write", py_write, METH_VARARGS, doc_write},
                                  {"WriteString", py_writestring, METH_VARARGS, doc_writestring},
                                  {"GetNumInBytes", py_getnuminbytes, METH_VARARGS, doc_getnuminbytes},
                                  {"Close", py_close, METH_VARARGS, doc_close},
                                  {"PurgeComm", py_purgecomm, METH_VARARGS, doc_purgecomm},
                                  {"_Channels", py_channels, METH_VARARGS, doc_channels},
                                  {NULL, NULL, 0, NULL}};

/* The size of -1 says that the module keeps its state in globals, here the type, the exception and
   the port table, and does not support sub-interpreters. */
static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "rs232lib", "", -1, functions, NULL, NULL, NULL, NULL};

static int add_constants(PyObject *m) {
  static const struct {
    const char *name;
    long value;
  } ints[] = {{"ONBOARD", VTZPR_RS232_ONBOARD},
              {"ONBOARD_XQM", VTZPR_RS232_ONBOARD_XQM},
              {"VT6222", VTZPR_RS232_VT6222},
              {"VT6230", VTZPR_RS232_VT6230},
              {"VT6231", VTZPR_RS232_VT6231},
              {"VT6430S", VTZPR_RS232_VT6430S},
              {"PURGE_RXABORT", VTZPR_RS232_PURGE_RXABORT},
              {"PURGE_TXABORT", VTZPR_RS232_PURGE_TXABORT},
              {"PURGE_RXCLEAR", VTZPR_RS232_PURGE_RXCLEAR},
              {"PURGE_TXCLEAR", VTZPR_RS232_PURGE_TXCLEAR}};
  /* The parity values are the very texts that vtzpr_rs232_parity_to_vtser compares with, so
     NO_PARITY is "NO"; a change here needs the same change there. */
  static const struct {
    const char *name, *value;
  } strings[] = {{"__version__", "1.1.0"}, {"NO_PARITY", "NO"}, {"ODD", "ODD"},
                 {"EVEN", "EVEN"},         {"MARK", "MARK"},    {"SPACE", "SPACE"}};
  for (size_t i = 0; i < sizeof ints / sizeof ints[0]; ++i)
    if (PyModule_AddIntConstant(m, ints[i].name, ints[i].value) < 0) return -1;
  for (size_t i = 0; i < sizeof strings / sizeof strings[0]; ++i)
    if (PyModule_AddStringConstant(m, strings[i].name, strings[i].value) < 0) return -1;
  return 0;
}

PyObject *initrs232lib(void) {
  elog_event(EVENT_START_BEGIN, 0, 0);
  /* Comes before anything can open a port: a channel still open from the last interpreter would
     make OpenEx report it as busy. */
  vtzpr_rs232_ports_reset();
  PyObject *m = NULL;
  if (vtzpr_rs232_handle_type_ready() == 0) m = PyModule_Create(&module_def);
  PyObject *error = m ? PyErr_NewException("rs232lib.rs232libError", NULL, NULL) : NULL;
  /* A null error ends the chain before m is used. PyModule_AddObjectRef takes its own reference,
     so the one from PyErr_NewException stays with this function: released on failure, handed to
     vtzpr_rs232_error on success. */
  if (!error || PyModule_AddObjectRef(m, "Handle", (PyObject *)vtzpr_rs232_handle_type) < 0 ||
      PyModule_AddObjectRef(m, "rs232libError", error) < 0 || add_constants(m) < 0) {
    Py_XDECREF(error);
    Py_XDECREF(m);
    /* Printing also clears the exception, so the caller gets null without one pending. */
    if (PyErr_Occurred()) PyErr_Print();
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "Initialization of rs232lib module failed.");
    elog_event(EVENT_START_END, 0, 0);
    return NULL;
  }
  vtzpr_rs232_error = error; /* kept for the interpreter's life */
  elog_event(EVENT_START_END, 0, 0);
  return m;
}
