// Python exceptions as wide texts.
#include "CmnVTBasePythonInterpreter/VtCPythonBaseErrorObject.h"
#include "Internal.h"

#include "zpr/codepage.hpp"

#include <cwchar>
#include <fstream>

namespace {

// Turns a Python exception into a traceback text, a type name and a value text, then joins them
// into one message. The pending error is fetched, or the caller passes its three parts; each part
// has its own formatter. Traceback entries quote the source from disk, while syntax errors carry
// their own source line and get a caret. Errors raised along the way are cleared, so formatting
// leaves none pending. The GIL must be held throughout.
constexpr std::wstring_view kWhitespace = L" \t\n\r\v\f";

// Python's own name for the object's text, or its str().
std::wstring NameOf(PyObject* type) {
  if (PyObject* name = PyObject_GetAttrString(type, "__name__")) {
    std::wstring text = vtpy::StrOf(name);
    Py_DECREF(name);
    return text;
  }
  PyErr_Clear();
  return vtpy::StrOf(type);
}

// Null, None, non-integers and values too large for a long all give 0. Since -1 is also a valid
// result, only a pending error marks it as a failure.
long IntOf(PyObject* object) {
  if (object == nullptr || object == Py_None) { return 0; }
  long value = PyLong_AsLong(object);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return value;
}

// Line `line` of the file as it stands on disk, or nothing.
std::optional<std::wstring> SourceLine(const std::wstring& file, int line) {
  // Names such as "<string>" stand for code that has no file to open.
  if (file.empty() || file.front() == L'<' || line <= 0) { return std::nullopt; }
  std::string path;
  if (zpr::codepage::from_wide(zpr::codepage::kUtf8, file, path) != 0) { return std::nullopt; }
  std::ifstream in(path, std::ios::binary);
  std::string text;
  for (int n = 0; n < line; ++n) {
    if (!std::getline(in, text)) { return std::nullopt; }
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) { text.pop_back(); }
  std::wstring wide;
  if (zpr::codepage::to_wide(zpr::codepage::kUtf8, text, wide) != 0) { return std::nullopt; }
  // A blank line gives npos here, which erases the whole text and leaves an empty line rather than
  // nothing.
  wide.erase(0, wide.find_first_not_of(L" \t\f"));
  return wide;
}

}  // namespace

bool VtCPythonBaseErrorObject::FormatError() {
  if (!PyErr_Occurred()) { return false; }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // The fetch clears the error indicator and hands over the references, so all three are released
  // below.
  PyErr_Fetch(&type, &value, &traceback);
  FormatError(type, value, traceback);
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return true;
}

// The references stay the caller's. With a null type the texts of the previous call remain; a
// ValueError("bad") without traceback ends in "ValueError :bad".
bool VtCPythonBaseErrorObject::FormatError(PyObject* type, PyObject* value, PyObject* traceback) {
  if (type == nullptr) { return false; }
  m_traceback = FormatExceptionTraceBack(traceback);
  m_exception = FormatExceptionType(type);
  m_value = FormatExceptionValue(value, type);
  // Host programs parse these texts: the heading and the space before the colon are fixed.
  m_error = *m_traceback + *m_exception + L" :" + *m_value + L"\n";
  return true;
}

std::wstring VtCPythonBaseErrorObject::FormatExceptionType(PyObject* type) {
  return type ? NameOf(type) : std::wstring();
}

std::wstring VtCPythonBaseErrorObject::FormatExceptionValue(PyObject* value, PyObject* type) {
  if (value == nullptr) { return {}; }
  if (type == nullptr || !PyErr_GivenExceptionMatches(type, PyExc_SyntaxError)) { return vtpy::StrOf(value); }
  // The value arrives as (message, (file, line, offset, text)) before normalisation and as an
  // instance after it.
  PyObject* message = nullptr;
  PyObject* details = nullptr;
  // Only the tuple built from an instance is owned; message and details are otherwise borrowed.
  PyObject* owned = nullptr;
  if (PyTuple_Check(value) && PyTuple_GET_SIZE(value) >= 1) {
    message = PyTuple_GET_ITEM(value, 0);
    details = PyTuple_GET_SIZE(value) >= 2 ? PyTuple_GET_ITEM(value, 1) : nullptr;
  } else if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_SyntaxError))) {
    auto* se = reinterpret_cast<PySyntaxErrorObject*>(value);
    message = se->msg ? se->msg : Py_None;
    owned = Py_BuildValue("(OOOO)", se->filename ? se->filename : Py_None, se->lineno ? se->lineno : Py_None,
                          se->offset ? se->offset : Py_None, se->text ? se->text : Py_None);
    details = owned;
  } else {
    return vtpy::StrOf(value);
  }
  std::wstring text = vtpy::StrOf(message);
  if (details != nullptr && PyTuple_Check(details) && PyTuple_GET_SIZE(details) >= 4) {
    PyObject* file = PyTuple_GET_ITEM(details, 0);
    std::wstring fileText = file == Py_None ? L"?" : vtpy::StrOf(file);
    text += L"  File \"" + fileText + L"\", line " + std::to_wstring(IntOf(PyTuple_GET_ITEM(details, 1))) + L"\n";
    long offset = IntOf(PyTuple_GET_ITEM(details, 2));
    PyObject* sourceObject = PyTuple_GET_ITEM(details, 3);
    std::wstring source = sourceObject == Py_None ? std::wstring() : vtpy::StrOf(sourceObject);
    size_t first = source.find_first_not_of(kWhitespace);
    // The offset counts from 1 in the unstripped text, so the removed indentation has to be
    // subtracted. For "    x = = 1" with offset 9, removed is 4 and the pad is 9 - 4 - 1 = 4
    // characters, which puts the caret under the second "=".
    long removed = first == std::wstring::npos ? static_cast<long>(source.size()) : static_cast<long>(first);
    source.erase(0, static_cast<size_t>(removed));
    source.erase(source.find_last_not_of(kWhitespace) + 1);
    text += source + L"\n";
    // An offset of 0 (None) or one inside the indentation puts the caret in the first column; one
    // past the end is cut to the source length by substr.
    if (offset > removed) {
      // Tabs stay tabs, so that the caret lines up under the character.
      std::wstring pad = source.substr(0, static_cast<size_t>(offset - removed - 1));
      for (wchar_t& c : pad) {
        if (kWhitespace.find(c) == std::wstring_view::npos) { c = L' '; }
      }
      text += pad;
    }
    text += L"^\n";
  }
  Py_XDECREF(owned);
  PyErr_Clear();
  return text;
}

std::wstring VtCPythonBaseErrorObject::FormatExceptionTraceBack(PyObject* traceback) {
  std::wstring text = L"Traceback innermost last:\n";
  if (traceback == nullptr || traceback == Py_None || !PyTraceBack_Check(traceback)) { return text; }
  // Following tb_next goes from the outermost call to the innermost, as the heading says.
  for (auto* entry = reinterpret_cast<PyTracebackObject*>(traceback); entry != nullptr; entry = entry->tb_next) {
    int line = entry->tb_lineno;
    // The attribute's value takes precedence; the raw field serves only when the attribute cannot
    // be read.
    if (PyObject* lineObject = PyObject_GetAttrString(reinterpret_cast<PyObject*>(entry), "tb_lineno")) {
      line = static_cast<int>(IntOf(lineObject));
      Py_DECREF(lineObject);
    }
    PyErr_Clear();
    // PyFrame_GetCode returns a new reference, released once the entry is formatted.
    PyCodeObject* code = PyFrame_GetCode(entry->tb_frame);
    text += FormatErrorLine(vtpy::StrOf(code->co_filename), line, vtpy::StrOf(code->co_name));
    Py_DECREF(code);
    // Lets pending signal handlers run during a long traceback; if one raises, the walk stops and
    // the entries so far are kept.
    if (PyErr_CheckSignals() != 0) {
      PyErr_Clear();
      break;
    }
  }
  return text;
}

std::wstring VtCPythonBaseErrorObject::FormatErrorLine(const std::wstring& file, int line,
                                                       const std::wstring& function) {
  if (file.empty() || function.empty()) { return {}; }
  // The file name is cut at 900 characters, as the entry line always was.
  std::wstring text =
      L"  File \"" + file.substr(0, 900) + L"\", line " + std::to_wstring(line) + L", in " + function + L"\n";
  // The lookup uses the full file name, not the cut one. If the line cannot be read, the entry
  // consists of its heading alone.
  if (auto source = SourceLine(file, line)) { text += L"    " + *source + L"\n"; }
  return text;
}
