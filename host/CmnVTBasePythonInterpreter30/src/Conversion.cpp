// Text conversions between wide text, code pages and Python strings.
#include "CmnVTBasePythonInterpreter/VtCPythonBaseInterpreter.h"
#include "Internal.h"

#include "zpr/codepage.hpp"

#include <cerrno>
#include <cstring>
#include <new>

namespace vtpy {

// Moves text between Python strings, wide text and code-page bytes, and turns failed conversions
// into Python exceptions. Conversion failures arrive as errno values: ENOMEM becomes MemoryError,
// other values UnicodeError. The Python calls need the GIL held.
int SetConversionError(int rc) {
  if (rc == ENOMEM) {
    PyErr_SetString(PyExc_MemoryError, "Not enough memory to encode string");
  } else {
    PyErr_SetString(PyExc_UnicodeError, std::strerror(rc));
  }
  return 0;
}

PyObject* WideToStr(std::wstring_view text) {
  return PyUnicode_FromWideChar(text.data(), static_cast<Py_ssize_t>(text.size()));
}

std::wstring StrOf(PyObject* object) {
  std::wstring out;
  if (object == nullptr) { return out; }
  PyObject* str = PyObject_Str(object);
  if (str != nullptr) {
    Py_ssize_t size = 0;
    // Taking the size as well keeps embedded null characters; the buffer comes from Python's
    // allocator, hence PyMem_Free.
    if (wchar_t* wide = PyUnicode_AsWideCharString(str, &size)) {
      out.assign(wide, static_cast<size_t>(size));
      PyMem_Free(wide);
    }
    Py_DECREF(str);
  }
  PyErr_Clear();
  return out;
}

}  // namespace vtpy

int VtPyConvertA2W(unsigned codePage, const char* text, wchar_t** result) {
  if (text == nullptr || result == nullptr) { return 0; }
  std::wstring wide;
  if (int rc = zpr::codepage::to_wide(codePage, text, wide); rc != 0) { return vtpy::SetConversionError(rc); }
  // The caller receives this array and must release it with delete[]; on failure the result
  // pointer is left unwritten.
  auto* out = new (std::nothrow) wchar_t[wide.size() + 1];
  if (out == nullptr) { return vtpy::SetConversionError(ENOMEM); }
  std::wmemcpy(out, wide.c_str(), wide.size() + 1);
  *result = out;
  return 1;
}
