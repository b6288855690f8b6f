/*
 * Helpers for the tests that turn results and errors into comparable strings and handle temporary
 * files. EvalStr reports a failed evaluation as text through ErrorText instead of asserting, so a
 * failed comparison shows the Python error.
 */
#include "test_support.h"

#include "zpr/codepage.hpp"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

std::wstring TestInterpreter::EvalStr(const wchar_t* expression) {
  PyObject* result = nullptr;
  if (!Eval(expression, &result)) { return L"<error: " + ErrorText() + L">"; }
  BeginCallPython();
  std::wstring text;
  if (PyObject* str = PyObject_Str(result)) {
    // Python allocates this buffer, so it is copied into text and then released with PyMem_Free,
    // not delete.
    wchar_t* wide = PyUnicode_AsWideCharString(str, nullptr);
    text = wide;
    PyMem_Free(wide);
    Py_DECREF(str);
  }
  Py_XDECREF(result);
  EndCallPython();
  return text;
}

// A missing error object and one without an error both give an empty string.
std::wstring TestInterpreter::ErrorText() const {
  const wchar_t* text = getErrorObject() ? getErrorObject()->getError() : nullptr;
  return text ? text : L"";
}

std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  // The process id keeps test programs that run at the same time from sharing files.
  return std::string(dir ? dir : "/tmp") + "/vtpy_" + std::to_string(getpid()) + "_" + name;
}

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::wstring Wide(const std::string& utf8) {
  std::wstring out;
  zpr::codepage::to_wide(zpr::codepage::kUtf8, utf8, out);
  return out;
}
