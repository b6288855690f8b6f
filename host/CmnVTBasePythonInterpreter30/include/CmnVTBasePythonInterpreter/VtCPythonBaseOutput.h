// Host half of the interpreter's standard output and error. Python code writes to an object of
// the type "BaseStdOut"; its text reaches OnWrite of the host object as wide text.
#pragma once

#include "VtPythonExport.h"

#include <string>

class VTPY_EXPORT VtCAbstractPythonBaseOutput {
 public:
  virtual ~VtCAbstractPythonBaseOutput() = default;
  virtual void OnWrite(const wchar_t* text) = 0;
  virtual void OnFlush() = 0;
  virtual const wchar_t* getName() const = 0;
  virtual unsigned getEncoding() const = 0;
  virtual void setEncoding(unsigned codePage) = 0;
  virtual PyObject* getPythonObject() = 0;
};

// Create, the destructor and the Python object's operations need the interpreter held (the
// library holds it when it creates, attaches and deletes outputs). Derive and override OnWrite
// and OnFlush to receive the text.
class VTPY_EXPORT VtCPythonBaseOutput : public VtCAbstractPythonBaseOutput {
 public:
  explicit VtCPythonBaseOutput(const wchar_t* name);
  VtCPythonBaseOutput();
  ~VtCPythonBaseOutput() override;
  // Copies would share and release the one Python object twice.
  VtCPythonBaseOutput(const VtCPythonBaseOutput&) = delete;
  VtCPythonBaseOutput& operator=(const VtCPythonBaseOutput&) = delete;

  void OnWrite(const wchar_t*) override {}
  void OnFlush() override {}
  const wchar_t* getName() const override { return m_name.c_str(); }
  unsigned getEncoding() const override { return m_codePage; }
  void setEncoding(unsigned codePage) override { m_codePage = codePage; }
  PyObject* getPythonObject() override { return m_object; }
  // Makes the Python object in the interpreter held by the calling thread; false without one.
  virtual bool Create();

 private:
  PyObject* m_object = nullptr;  // owned reference
  std::wstring m_name;
  unsigned m_codePage;
};
