/* Standard error: one line buffer for all sequences (and for the interpreter's own error
 * reports), flushed into warnings of the message ring whenever a write holds a newline.
 * Only interpreter code touches the buffer, and interpreter code never runs in two
 * contexts at once. */
#include <string.h>

#include "vtzpr_kernel.h"
#include "vtzprstdout.h"

static char line_buffer[VTZPR_STDERR_BUFFER_SIZE];
static size_t line_buf_used;
/* Set once a line was cut with "~": the rest of it is dropped. */
static int line_buf_full;

static void flush_lines(void) {
  vtzpr_output_post_lines(VTZPR_MSG_WARNING, line_buffer, line_buf_used);
  line_buf_used = 0;
  line_buf_full = 0;
}

static void append(const char *text, size_t n) {
  const size_t limit = VTZPR_STDERR_BUFFER_SIZE - 1;
  if (line_buf_used + n <= limit) {
    memcpy(line_buffer + line_buf_used, text, n);
    line_buf_used += n;
    return;
  }
  /* As much as fits before the mark of a cut line, never half a character. */
  size_t k = vtzpr_utf8_prefix(text, limit - 1 - line_buf_used, n);
  memcpy(line_buffer + line_buf_used, text, k);
  line_buf_used += k;
  line_buffer[line_buf_used++] = '~';
  line_buf_full = 1;
}

static PyObject *stderr_write(PyObject *module, PyObject *arg) {
  (void)module;
  if (!PyUnicode_Check(arg)) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "(torlib_stderr_write) Invalid Input.");
    Py_RETURN_FALSE;
  }
  Py_ssize_t n = 0;
  PyObject *encoded = NULL;
  const char *text = PyUnicode_AsUTF8AndSize(arg, &n);
  if (!text) {
    PyErr_Clear();
    encoded = PyUnicode_AsEncodedString(arg, "utf-8", "backslashreplace");
    if (!encoded) return NULL;
    text = PyBytes_AS_STRING(encoded);
    n = PyBytes_GET_SIZE(encoded);
  }
  int only_newline = n == 1 && text[0] == '\n';
  if (!line_buf_full && !only_newline) append(text, (size_t)n);
  if (memchr(text, '\n', (size_t)n)) flush_lines();
  Py_XDECREF(encoded);
  Py_RETURN_NONE;
}

/* Lines go out at their newline; the interpreter's flush after an error report finds
 * nothing more to do. */
static PyObject *stderr_flush(PyObject *module, PyObject *unused) {
  (void)module;
  (void)unused;
  Py_RETURN_NONE;
}

static PyMethodDef stderr_methods[] = {
    {"write", stderr_write, METH_O, ""}, {"flush", stderr_flush, METH_NOARGS, ""}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef stderr_def = {
    .m_base = PyModuleDef_HEAD_INIT, .m_name = "torlib_stderr", .m_doc = "", .m_size = -1, .m_methods = stderr_methods};

PyObject *inittorlib_stderr(void) {
  line_buf_used = 0;
  line_buf_full = 0;
  PyObject *m = PyModule_Create(&stderr_def);
  PyObject *error = m ? PyErr_NewException("torlib_stderr.error", NULL, NULL) : NULL;
  if (!error || PyModule_AddObject(m, "error", error) < 0) {
    Py_XDECREF(error);
    Py_XDECREF(m);
    vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, "can't initialize module torlib_stderr");
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return NULL;
  }
  return m;
}
