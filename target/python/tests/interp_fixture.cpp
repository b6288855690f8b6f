/*
 * Runs Python text in __main__ and reports results and failures as plain strings, so a test
 * compares text instead of handling object references. Failures go through take_error(), which
 * also clears the pending exception before the next call. Messages from the engine gather in one
 * file-level vector that capture_messages() empties and take_messages() drains. The Python helpers
 * need an initialized interpreter.
 */
#include "interp_fixture.hpp"

#include <marshal.h>

#include <cstdio>
#include <stdexcept>

#include "vtzpr_kernel.h"

namespace zpy_test {

std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path, "rb");
  if (!f) throw std::runtime_error(std::string("cannot read ") + path);
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

void load_test_stdlib() {
  // Read on the first call only and kept until the process ends, so the archive pointer set below
  // stays valid.
  static std::vector<uint8_t> stdlib = read_file(ZPY_TEST_STDLIB);
  vtzpr_stdlib_bcg_file_buf = stdlib.data();
  vtzpr_stdlib_bcg_file_size = stdlib.size();
}

std::string take_error() {
  if (!PyErr_Occurred()) return "";
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string out = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  PyObject* s = value ? PyObject_Str(value) : nullptr;
  if (s) {
    out += ": ";
    out += PyUnicode_AsUTF8(s);
    Py_DECREF(s);
  }
  // The fetch already cleared the original error; this drops one raised by PyObject_Str itself.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

// Both calls return borrowed references, so callers must not release the dictionary.
static PyObject* main_dict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

std::string run(const std::string& code) {
  PyObject* r = PyRun_String(code.c_str(), Py_file_input, main_dict(), main_dict());
  if (!r) return take_error();
  Py_DECREF(r);
  return "";
}

// "!" and the error. Appended rather than "!" + take_error(): GCC 12 at -O3 warns (-Wrestrict)
// inside the library's operator+(const char*, string&&).
static std::string failed() {
  std::string out = "!";
  out += take_error();
  return out;
}

std::string eval(const std::string& expr) {
  PyObject* r = PyRun_String(expr.c_str(), Py_eval_input, main_dict(), main_dict());
  if (!r) return failed();
  PyObject* s = PyObject_Str(r);
  Py_DECREF(r);
  if (!s) return failed();
  std::string out = PyUnicode_AsUTF8(s);
  Py_DECREF(s);
  return out;
}

std::vector<uint8_t> compile_pyc(const std::string& source, const std::string& filename) {
  PyObject* code = Py_CompileString(source.c_str(), filename.c_str(), Py_file_input);
  if (!code) throw std::runtime_error("compile failed: " + take_error());
  PyObject* data = PyMarshal_WriteObjectToString(code, Py_MARSHAL_VERSION);
  Py_DECREF(code);
  if (!data) throw std::runtime_error("marshal failed: " + take_error());
  // The 16-byte .pyc header: the magic number goes into bytes 0 to 3, lowest byte first, and the
  // other twelve stay zero. The marshalled code follows at offset 16.
  std::vector<uint8_t> out(16, 0);
  long magic = PyImport_GetMagicNumber();
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(magic >> (8 * i));
  const char* p = PyBytes_AS_STRING(data);
  out.insert(out.end(), p, p + PyBytes_GET_SIZE(data));
  Py_DECREF(data);
  return out;
}

static std::vector<Message> messages;
static void sink(int cls, int module, int number, const char* text) { messages.push_back({cls, module, number, text}); }

void capture_messages() {
  messages.clear();
  vtzpr_msg_set_sink(sink);
}

std::vector<Message> take_messages() {
  std::vector<Message> out;
  // The swap leaves the shared vector empty, so a second call returns only messages that arrived
  // in between.
  out.swap(messages);
  return out;
}

bool has_message(const std::vector<Message>& ms, int cls, int module, const std::string& text) {
  for (const Message& m : ms)
    if (m.cls == cls && m.module == module && m.text == text) return true;
  return false;
}

}  // namespace zpy_test
