// Desktop Python host: Debian's CPython 3.11 embedded in the host process, code run in a
// namespace of its own, output and errors handed back as wide text. Texts handed to callers are
// allocated with new[] and freed with delete[].
#pragma once

#include "VtCPythonBaseErrorObject.h"
#include "VtCPythonBaseOutput.h"
#include "VtPythonExport.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

enum tagVtEPythonBaseInterpreterCreationType {
  VtEPythonMainInterpreter = 1,  // the process's main interpreter, through the GIL-state interface
  VtEPythonSubInterpreter = 2,   // a sub-interpreter of its own
};

// Initialize flags: what not to attach.
enum : unsigned long {
  VtPythonNoStdOut = 2,
  VtPythonNoStdErr = 4,
  VtPythonNoErrorObject = 8,
};

// Name of the module whose dictionary is the namespace.
VTPY_EXPORT extern const char VtPythonNamespaceModule[];

class VTPY_EXPORT VtCPythonBaseInterpreter {
 public:
  VtCPythonBaseInterpreter(const wchar_t* name, const wchar_t* documentation);
  VtCPythonBaseInterpreter();
  virtual ~VtCPythonBaseInterpreter();
  // A copy would share and delete the owned objects twice.
  VtCPythonBaseInterpreter(const VtCPythonBaseInterpreter&) = delete;
  VtCPythonBaseInterpreter& operator=(const VtCPythonBaseInterpreter&) = delete;

  bool Initialize(tagVtEPythonBaseInterpreterCreationType type = VtEPythonSubInterpreter, unsigned long flags = 0);
  // Call outside BeginCallPython/EndCallPython.
  void Destroy();
  bool IsInitialized() const { return m_initialized; }

  // Enter and leave the interpreter on the calling thread; pairs nest.
  void BeginCallPython();
  void EndCallPython();

  bool Exec(const wchar_t* code, bool convert = true);
  bool ExecFile(const wchar_t* path, bool convert);
  bool ExecFile(const wchar_t* path) { return ExecFile(path, true); }
  bool RunStartUpScript(const wchar_t* code) { return Exec(code, true); }
  // module: the dlopen handle of the module whose resource table holds the script.
  bool RunStartUpScript(void* module, unsigned resourceId, const wchar_t* resourceType);

  virtual void OnError();

  // The interpreter takes ownership of what it is given.
  bool AttachStdOut(VtCAbstractPythonBaseOutput* output);
  bool AttachStdErr(VtCAbstractPythonBaseOutput* output);
  bool AttachErrorObject(VtCPythonBaseErrorObject* error);

  VtCAbstractPythonBaseOutput* getStdOut() const { return m_stdOut.get(); }
  VtCAbstractPythonBaseOutput* getStdErr() const { return m_stdErr.get(); }
  VtCAbstractPythonBaseErrorObject* getErrorObject() const { return m_errorObject.get(); }
  PyObject* getMainDict() const { return m_mainDict; }
  PyThreadState* getThreadState() const { return m_threadState; }
  const wchar_t* getName() const { return m_name.c_str(); }
  const wchar_t* getDocumentation() const { return m_documentation.c_str(); }
  unsigned getEncoding() const { return m_codePage; }
  const wchar_t* getStringEncoding() const { return m_stringEncoding.empty() ? nullptr : m_stringEncoding.c_str(); }

  // Wide text to the interpreter's code page; *result freed with delete[]. 1 or 0 with a Python error.
  int ConvertW2A(const wchar_t* text, char** result);
  // Escapes tab, line feed, carriage return, quotes and backslash for a Python string literal.
  static wchar_t* ChangeSpecialChars(const wchar_t* text);

  static void EnableMultiThreading();
  static unsigned long getInstanceCount();

  // Additions of this build.
  // How long Destroy waits for the interpreter's other threads before leaving it alive.
  static void setDestroyWaitBound(std::chrono::milliseconds bound);
  // Called between the waits of Destroy, so that the calling thread's messages keep flowing.
  static void setMessagePumpHook(void (*hook)());

 protected:
  bool Eval(const wchar_t* expression, PyObject** result, bool convert = true);
  PyObject* DoCheckError();

 private:
  bool Run(const wchar_t* text, int start, PyObject** result);
  bool PrepareNamespace(unsigned long flags);
  bool AttachOutput(std::unique_ptr<VtCAbstractPythonBaseOutput> output, const char* attribute,
                    std::unique_ptr<VtCAbstractPythonBaseOutput>& slot);
  bool ImportSys();
  PyThreadState* ThreadStateOfThisThread();
  bool WaitForOtherThreads(PyThreadState* self);
  void ReleaseNamespace();

  PyThreadState* m_threadState = nullptr;
  tagVtEPythonBaseInterpreterCreationType m_type = VtEPythonSubInterpreter;
  PyObject* m_mainDict = nullptr;  // owned reference
  PyObject* m_sys = nullptr;       // owned reference
  PyObject* m_passCode = nullptr;  // "pass" compiled once, run by every DoCheckError
  std::unique_ptr<VtCAbstractPythonBaseErrorObject> m_errorObject;
  bool m_initialized = false;
  std::unique_ptr<VtCAbstractPythonBaseOutput> m_stdOut;
  std::unique_ptr<VtCAbstractPythonBaseOutput> m_stdErr;
  unsigned m_codePage;
  std::wstring m_documentation;
  std::wstring m_name;
  std::wstring m_stringEncoding;

  unsigned long m_counts = 0;  // instance counts this object added
  // A sub-interpreter's thread state per OS thread that entered it (3.11 ties one to its thread).
  std::mutex m_threadStatesLock;
  std::map<unsigned long, PyThreadState*> m_threadStates;
};

// Narrow text in a code page to wide text; *result freed with delete[]. 1 or 0 with a Python error.
VTPY_EXPORT int VtPyConvertA2W(unsigned codePage, const char* text, wchar_t** result);
