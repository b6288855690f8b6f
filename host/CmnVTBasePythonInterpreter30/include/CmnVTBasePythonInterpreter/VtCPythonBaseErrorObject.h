// Turns a Python exception into wide texts: traceback, exception type, value and one combined
// error text. The caller holds the interpreter while any of these runs.
#pragma once

#include "VtPythonExport.h"

#include <optional>
#include <string>

// The interpreter keeps its error object through this type and deletes it through it, hence the
// virtual destructor.
class VTPY_EXPORT VtCAbstractPythonBaseErrorObject {
 public:
  virtual ~VtCAbstractPythonBaseErrorObject() = default;
  virtual bool FormatError(PyObject* type, PyObject* value, PyObject* traceback) = 0;
  virtual bool FormatError() = 0;
  virtual const wchar_t* getError() const = 0;
  virtual const wchar_t* getTraceback() const = 0;
  virtual const wchar_t* getValue() const = 0;
  virtual const wchar_t* getException() const = 0;
};

// Pointers from the getters lead into this object's own strings. They stay valid until the next
// formatting replaces the text or the object goes, so a caller that needs a text longer must copy
// it.
class VTPY_EXPORT VtCPythonBaseErrorObject : public VtCAbstractPythonBaseErrorObject {
 public:
  bool FormatError(PyObject* type, PyObject* value, PyObject* traceback) override;
  bool FormatError() override;
  // Null until the first formatting.
  const wchar_t* getError() const override { return text(m_error); }
  const wchar_t* getTraceback() const override { return text(m_traceback); }
  const wchar_t* getValue() const override { return text(m_value); }
  const wchar_t* getException() const override { return text(m_exception); }

 protected:
  // These helpers are protected but not virtual: a derived class can call them, yet a method of
  // the same name there hides them and does not replace them.
  std::wstring FormatExceptionType(PyObject* type);
  std::wstring FormatExceptionValue(PyObject* value, PyObject* type);
  std::wstring FormatExceptionTraceBack(PyObject* traceback);
  std::wstring FormatErrorLine(const std::wstring& file, int line, const std::wstring& function);

 private:
  // Keeps two states apart: null where no text was ever stored, and a pointer to an empty string
  // where the stored text is empty.
  static const wchar_t* text(const std::optional<std::wstring>& t) { return t ? t->c_str() : nullptr; }

  std::optional<std::wstring> m_traceback;
  std::optional<std::wstring> m_error;
  std::optional<std::wstring> m_value;
  std::optional<std::wstring> m_exception;
};
