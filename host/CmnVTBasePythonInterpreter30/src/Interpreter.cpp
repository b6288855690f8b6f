// The desktop Python host: initialising and ending Python, sub-interpreters, and running code
// in the namespace.
//
// 3.11 ties a thread state to its OS thread, and the current thread state is the one holding the
// GIL. A sub-interpreter therefore keeps one thread state per thread that enters it; entering
// from a thread that already holds the GIL (a host callback, or this library's own nesting)
// swaps thread states instead of taking the GIL again.
#include "CmnVTBasePythonInterpreter/VtCPythonBaseInterpreter.h"
#include "CmnVTBasePythonInterpreter/VtCEncodingHelper.h"
#include "Internal.h"

#include "zpr/codepage.hpp"
#include "zpr/resources.hpp"
#include "zpr/win32/debug_output.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

const char VtPythonNamespaceModule[] = "__vtcore__";

namespace {

// Process-wide state, under g_lock (recursive: Initialize attaches outputs inside itself).
std::recursive_mutex g_lock;
unsigned long g_instances = 0;
bool g_mainExists = false;
PyThreadState* g_baseThreadState = nullptr;  // left by our Py_Initialize; null when not ours
bool g_multiThreading = false;
std::thread::id g_multiThreadingThread;
bool g_interpreterLeftAlive = false;  // Python cannot be finalised under a live sub-interpreter

std::atomic<long long> g_destroyWaitBoundMs{5000};
std::atomic<void (*)()> g_messagePumpHook{nullptr};

// One entry per BeginCallPython of this thread, closed by EndCallPython.
struct Entry {
  bool entered;
  bool nested;
  PyThreadState* saved;
  PyThreadState* temporary;  // a main-interpreter thread state made for this entry
  PyGILState_STATE gil;
};
thread_local std::vector<Entry> t_entries;
thread_local int t_gilDepth = 0;  // > 0 while this thread holds the GIL through this library

void DebugOutput(const char* text) {
  zpr::win32::OutputDebugString((std::string("CmnVTBasePythonInterpreter: ") + text + "\n").c_str());
}

bool InitializePython() {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // Debian's build, whatever python3 is first on PATH and whatever PYTHONHOME and PYTHONPATH say.
  config.use_environment = 0;
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  PyStatus status = PyConfig_SetString(&config, &config.executable, ZPR_PYTHON_EXECUTABLE_W);
  if (!PyStatus_Exception(status)) { status = PyConfig_SetString(&config, &config.home, ZPR_PYTHON_PREFIX_W); }
  if (!PyStatus_Exception(status)) { status = Py_InitializeFromConfig(&config); }
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    DebugOutput(status.err_msg ? status.err_msg : "Python failed to initialise");
    return false;
  }
  return true;
}

// The GIL on the calling thread through a main-interpreter thread state of its own, released by
// LeaveTemporary. Needs no GIL-state bookkeeping, so it works beside sub-interpreters.
PyThreadState* EnterTemporary() {
  PyThreadState* temporary = PyThreadState_New(PyInterpreterState_Main());
  PyEval_RestoreThread(temporary);
  ++t_gilDepth;
  return temporary;
}

void LeaveTemporary(PyThreadState* temporary) {
  PyThreadState_Swap(temporary);
  PyThreadState_Clear(temporary);
  --t_gilDepth;
  PyThreadState_DeleteCurrent();
}

// The GIL-state interface takes the GIL again on a thread that holds it through a
// sub-interpreter (and waits for itself), and after a thread's first sub-interpreter entry it
// hands out that sub-interpreter's thread state. In both cases a main-interpreter thread state
// of the entry's own is used instead.
void EnterMain(Entry& entry) {
  PyThreadState* current = _PyThreadState_UncheckedGet();
  PyThreadState* registered = PyGILState_GetThisThreadState();
  bool registeredIsMain =
      registered != nullptr && PyThreadState_GetInterpreter(registered) == PyInterpreterState_Main();
  bool holding = t_gilDepth > 0 || (current != nullptr && current == registered);
  if (holding && current != registered) {
    entry.nested = true;
    if (!registeredIsMain) { entry.temporary = PyThreadState_New(PyInterpreterState_Main()); }
    entry.saved = PyThreadState_Swap(registeredIsMain ? registered : entry.temporary);
  } else if (!holding && registered != nullptr && !registeredIsMain) {
    entry.temporary = PyThreadState_New(PyInterpreterState_Main());
    PyEval_RestoreThread(entry.temporary);
  } else {
    entry.gil = PyGILState_Ensure();
  }
}

void LeaveMain(const Entry& entry) {
  if (entry.nested) {
    PyThreadState_Swap(entry.saved);
    if (entry.temporary != nullptr) {
      PyThreadState_Clear(entry.temporary);
      PyThreadState_Delete(entry.temporary);
    }
  } else if (entry.temporary != nullptr) {
    PyThreadState_Clear(entry.temporary);
    PyThreadState_DeleteCurrent();
  } else {
    PyGILState_Release(entry.gil);
  }
}

}  // namespace

namespace vtpy {

bool HoldsGil() {
  if (t_gilDepth > 0) { return true; }
  // Held through the GIL-state interface: compare pointers only, the other may be going away.
  PyThreadState* current = _PyThreadState_UncheckedGet();
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

}  // namespace vtpy

VtCPythonBaseInterpreter::VtCPythonBaseInterpreter(const wchar_t* name, const wchar_t* documentation)
    : m_codePage(zpr::codepage::ansi_code_page()),
      m_documentation(documentation ? documentation : L""),
      m_name(name ? name : L"") {}

VtCPythonBaseInterpreter::VtCPythonBaseInterpreter()
    : VtCPythonBaseInterpreter(L"Internal Namespace", L"Internal Interpreter Namespace") {}

VtCPythonBaseInterpreter::~VtCPythonBaseInterpreter() { Destroy(); }

bool VtCPythonBaseInterpreter::Initialize(tagVtEPythonBaseInterpreterCreationType type, unsigned long flags) {
  std::lock_guard lock(g_lock);
  if (m_initialized) {
    ++g_instances;
    ++m_counts;
    return true;
  }
  if (type != VtEPythonMainInterpreter && type != VtEPythonSubInterpreter) { return false; }
  if (type == VtEPythonMainInterpreter && g_mainExists) { return false; }
  m_type = type;
  if (!Py_IsInitialized()) {
    if (!InitializePython()) { return false; }
    if (type == VtEPythonMainInterpreter) {
      m_threadState = PyGILState_GetThisThreadState();
      g_mainExists = true;
    }
    g_baseThreadState = PyEval_SaveThread();
  } else if (type == VtEPythonMainInterpreter) {
    m_threadState = PyGILState_GetThisThreadState();
    g_mainExists = true;
  }

  bool prepared = false;
  if (type == VtEPythonMainInterpreter) {
    PyGILState_STATE gil = PyGILState_Ensure();
    ++t_gilDepth;
    prepared = PrepareNamespace(flags);
    --t_gilDepth;
    PyGILState_Release(gil);
    if (!prepared) { g_mainExists = false; }
  } else {
    PyThreadState* temporary = EnterTemporary();
    PyThreadState* own = Py_NewInterpreter();
    if (own != nullptr) {
      m_threadState = own;
      {
        std::lock_guard states(m_threadStatesLock);
        m_threadStates[PyThread_get_thread_ident()] = own;
      }
      prepared = PrepareNamespace(flags);
      if (!prepared) {
        // Nothing of it is in use yet: end it rather than leave it behind.
        ReleaseNamespace();
        vtpy::ReleaseBaseStdOutType();
        Py_EndInterpreter(own);
        m_threadStates.clear();
        m_threadState = nullptr;
      }
    } else {
      PyErr_Clear();
    }
    LeaveTemporary(temporary);
  }
  if (prepared) {
    ++g_instances;
    ++m_counts;
  }
  return m_initialized;
}

bool VtCPythonBaseInterpreter::PrepareNamespace(unsigned long flags) {
  PyObject* module = PyImport_AddModule(VtPythonNamespaceModule);  // borrowed
  PyObject* dict = module ? PyModule_GetDict(module) : nullptr;
  m_mainDict = dict ? Py_NewRef(dict) : PyDict_New();
  PyObject* name = vtpy::WideToStr(m_name);
  PyObject* doc = vtpy::WideToStr(m_documentation);
  bool ok = m_mainDict != nullptr && name != nullptr && doc != nullptr &&
            PyDict_SetItemString(m_mainDict, "__builtins__", PyEval_GetBuiltins()) == 0 &&
            PyDict_SetItemString(m_mainDict, "__name__", name) == 0 &&
            PyDict_SetItemString(m_mainDict, "__doc__", doc) == 0;
  Py_XDECREF(name);
  Py_XDECREF(doc);
  if (ok) {
    m_passCode = Py_CompileString("pass\n", "<string>", Py_file_input);
    ok = m_passCode != nullptr;
  }
  PyErr_Clear();
  if (!ok) {
    Py_CLEAR(m_mainDict);
    return false;
  }
  m_initialized = true;
  if (!(flags & VtPythonNoStdOut)) { m_initialized = AttachStdOut(new VtCPythonBaseOutput(L"StdOut")); }
  if (m_initialized && !(flags & VtPythonNoStdErr)) {
    m_initialized = AttachStdErr(new VtCPythonBaseOutput(L"StdErr"));
  }
  if (m_initialized && !(flags & VtPythonNoErrorObject)) {
    m_initialized = AttachErrorObject(new VtCPythonBaseErrorObject());
  }
  if (!m_initialized) { return false; }
  if (ImportSys()) {
    if (PyObject* encoding = PyObject_CallMethod(m_sys, "getdefaultencoding", nullptr)) {
      const char* text = PyUnicode_Check(encoding) ? PyUnicode_AsUTF8(encoding) : nullptr;
      if (text != nullptr && *text != '\0') {
        zpr::codepage::to_wide(zpr::codepage::kUtf8, text, m_stringEncoding);
        m_codePage = VtCEncodingHelper::GetEncodingFromEncodingString(text, zpr::codepage::ansi_code_page());
      }
      Py_DECREF(encoding);
    }
    PyErr_Clear();
  }
  return true;
}

void VtCPythonBaseInterpreter::ReleaseNamespace() {
  m_stdOut.reset();
  m_stdErr.reset();
  m_errorObject.reset();
  if (m_mainDict != nullptr) {
    if (PyDict_DelItemString(m_mainDict, VtPythonNamespaceModule) != 0) { PyErr_Clear(); }
    if (PyDict_DelItemString(PyImport_GetModuleDict(), VtPythonNamespaceModule) != 0) { PyErr_Clear(); }
    PyDict_Clear(m_mainDict);
  }
  Py_CLEAR(m_sys);
  Py_CLEAR(m_passCode);
  Py_CLEAR(m_mainDict);
  m_initialized = false;
}

PyThreadState* VtCPythonBaseInterpreter::ThreadStateOfThisThread() {
  std::lock_guard lock(m_threadStatesLock);
  PyThreadState*& state = m_threadStates[PyThread_get_thread_ident()];
  if (state == nullptr) { state = PyThreadState_New(PyThreadState_GetInterpreter(m_threadState)); }
  return state;
}

void VtCPythonBaseInterpreter::BeginCallPython() {
  Entry entry{};
  if (m_type == VtEPythonMainInterpreter) {
    entry.entered = m_initialized;
    if (entry.entered) { EnterMain(entry); }
  } else if (m_threadState != nullptr) {
    entry.entered = true;
    PyThreadState* own = ThreadStateOfThisThread();
    if (vtpy::HoldsGil()) {
      entry.nested = true;
      entry.saved = PyThreadState_Swap(own);
    } else {
      PyEval_RestoreThread(own);
    }
  }
  if (entry.entered) { ++t_gilDepth; }
  t_entries.push_back(entry);
}

void VtCPythonBaseInterpreter::EndCallPython() {
  if (t_entries.empty()) { return; }
  Entry entry = t_entries.back();
  t_entries.pop_back();
  if (!entry.entered) { return; }
  --t_gilDepth;
  if (m_type == VtEPythonMainInterpreter) {
    LeaveMain(entry);
  } else if (entry.nested) {
    PyThreadState_Swap(entry.saved);
  } else {
    PyEval_SaveThread();
  }
}

bool VtCPythonBaseInterpreter::WaitForOtherThreads(PyThreadState* self) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(g_destroyWaitBoundMs.load());
  std::set<PyThreadState*> interrupted;
  PyInterpreterState* interp = PyThreadState_GetInterpreter(self);
  for (;;) {
    std::vector<unsigned long> toInterrupt;
    bool others = false;
    for (PyThreadState* t = PyInterpreterState_ThreadHead(interp); t != nullptr; t = PyThreadState_Next(t)) {
      if (t == self || t == g_baseThreadState) { continue; }
      others = true;
      if (interrupted.insert(t).second) { toInterrupt.push_back(t->thread_id); }
    }
    if (!others) { return true; }
    for (unsigned long id : toInterrupt) { PyThreadState_SetAsyncExc(id, PyExc_KeyboardInterrupt); }
    if (Clock::now() >= deadline) { return false; }
    PyThreadState* me = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (auto hook = g_messagePumpHook.load()) { hook(); }
    PyEval_RestoreThread(me);
  }
}

void VtCPythonBaseInterpreter::Destroy() {
  std::lock_guard lock(g_lock);
  if (!m_initialized) { return; }
  AttachStdOut(new VtCPythonBaseOutput(L"StdOut"));
  AttachStdErr(new VtCPythonBaseOutput(L"StdErr"));
  m_initialized = false;
  const unsigned long counts = std::exchange(m_counts, 0);

  PyThreadState* temporary = nullptr;
  PyThreadState* self = nullptr;
  PyGILState_STATE gil{};
  if (m_type == VtEPythonSubInterpreter) {
    temporary = EnterTemporary();
    self = ThreadStateOfThisThread();
    PyThreadState_Swap(self);
    // The thread states of other threads that entered are idle; only this thread's may stay.
    std::lock_guard states(m_threadStatesLock);
    for (auto& [id, state] : m_threadStates) {
      if (state != self) {
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
      }
    }
    m_threadStates.clear();
  } else {
    gil = PyGILState_Ensure();
    ++t_gilDepth;
    self = PyThreadState_Get();
  }

  bool alone = WaitForOtherThreads(self);
  if (!alone) {
    // 3.11 aborts the process when an interpreter ends under a live thread: leave it running.
    DebugOutput("an interpreter thread ignored KeyboardInterrupt; the interpreter is left alive");
    g_interpreterLeftAlive = true;
    m_stdOut.reset();
    m_stdErr.reset();
    m_errorObject.reset();
    // Its references stay with the live interpreter; a new Initialize starts afresh.
    m_mainDict = nullptr;
    m_sys = nullptr;
    m_passCode = nullptr;
  } else {
    if (PyObject* r = PyRun_StringFlags("pass\n", Py_file_input, m_mainDict, m_mainDict, nullptr)) { Py_DECREF(r); }
    PyErr_Clear();
    if (PyObject* r = PyRun_StringFlags("import sys\nsys.stdout = sys.__stdout__\nsys.stderr = sys.__stderr__\n",
                                        Py_file_input, m_mainDict, m_mainDict, nullptr)) {
      Py_DECREF(r);
    }
    PyErr_Clear();
    ReleaseNamespace();
  }

  if (m_type == VtEPythonSubInterpreter) {
    if (alone) {
      vtpy::ReleaseBaseStdOutType();
      Py_EndInterpreter(self);
    }
    LeaveTemporary(temporary);
    m_threadState = nullptr;
  } else {
    --t_gilDepth;
    PyGILState_Release(gil);
    g_mainExists = false;
    m_threadState = nullptr;
  }

  g_instances -= counts;
  if (g_instances == 0 && g_baseThreadState != nullptr && !g_interpreterLeftAlive) {
    PyEval_RestoreThread(g_baseThreadState);
    ++t_gilDepth;
    vtpy::ReleaseBaseStdOutType();
    Py_Finalize();
    --t_gilDepth;
    g_baseThreadState = nullptr;
  }
}

PyObject* VtCPythonBaseInterpreter::DoCheckError() {
  // "pass" gives pending asynchronous exceptions their turn; running code over an exception that
  // is already set would only replace it with a SystemError.
  if (!PyErr_Occurred() && m_passCode != nullptr) {
    if (PyObject* r = PyEval_EvalCode(m_passCode, m_mainDict, m_mainDict)) { Py_DECREF(r); }
  }
  PyObject* type = PyErr_Occurred();
  if (type == nullptr) { return nullptr; }
  if (PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt)) {
    PyErr_Clear();
    return nullptr;
  }
  return type;
}

void VtCPythonBaseInterpreter::OnError() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (m_errorObject) { m_errorObject->FormatError(type, value, traceback); }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

bool VtCPythonBaseInterpreter::Run(const wchar_t* text, int start, PyObject** result) {
  if (!m_initialized || text == nullptr || *text == L'\0') { return false; }
  BeginCallPython();
  if (DoCheckError() != nullptr) {
    PyErr_Clear();  // left by a caller's own use of the API; not this run's
  }
  // Code reaches 3.11 as UTF-8 in every case: that is how it reads a text without coding line.
  std::string code;
  PyObject* value = nullptr;
  if (int rc = zpr::codepage::from_wide(zpr::codepage::kUtf8, text, code); rc != 0) {
    vtpy::SetConversionError(rc);
  } else {
    value = PyRun_StringFlags(code.c_str(), start, m_mainDict, m_mainDict, nullptr);
  }
  bool ok = true;
  if (DoCheckError() != nullptr) {
    OnError();
    ok = false;
  }
  if (result != nullptr) {
    *result = value;
  } else {
    Py_XDECREF(value);
  }
  EndCallPython();
  return ok;
}

bool VtCPythonBaseInterpreter::Exec(const wchar_t* code, bool) { return Run(code, Py_file_input, nullptr); }

bool VtCPythonBaseInterpreter::Eval(const wchar_t* expression, PyObject** result, bool) {
  if (result != nullptr) { *result = nullptr; }
  return Run(expression, Py_eval_input, result);
}

bool VtCPythonBaseInterpreter::ExecFile(const wchar_t* path, bool) {
  // A small value would once have named a string resource; there is none here to read.
  if (!m_initialized || reinterpret_cast<std::uintptr_t>(path) < 0x10000 || *path == L'\0') { return false; }
  std::string file;
  if (zpr::codepage::from_wide(zpr::codepage::kUtf8, path, file) != 0) { return false; }
  BeginCallPython();
  bool ok = false;
  // Binary: the tokenizer decodes the bytes by the file's coding line itself.
  if (FILE* fp = std::fopen(file.c_str(), "rb")) {
    PyObject* value = PyRun_FileExFlags(fp, file.c_str(), Py_file_input, m_mainDict, m_mainDict, 0, nullptr);
    std::fclose(fp);
    Py_XDECREF(value);
    ok = DoCheckError() == nullptr;
  } else {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, file.c_str());
  }
  if (!ok) { OnError(); }
  EndCallPython();
  return ok;
}

bool VtCPythonBaseInterpreter::RunStartUpScript(void* module, unsigned resourceId, const wchar_t* resourceType) {
  if (!m_initialized || module == reinterpret_cast<void*>(-1)) { return false; }
  auto bytes = zpr::resources::find(module, resourceId, resourceType);
  if (!bytes) { return false; }
  std::wstring text;
  if (zpr::codepage::to_wide(zpr::codepage::thread_code_page(),
                             std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                             text) != 0) {
    return false;
  }
  for (size_t at = 0; (at = text.find(L"\r\n", at)) != std::wstring::npos;) { text.erase(at, 1); }
  return RunStartUpScript(text.c_str());
}

bool VtCPythonBaseInterpreter::ImportSys() {
  if (m_sys != nullptr) { return true; }
  m_sys = PyImport_ImportModuleLevel("sys", m_mainDict, m_mainDict, nullptr, 0);
  if (m_sys == nullptr) {
    PyErr_Clear();
    return false;
  }
  return true;
}

bool VtCPythonBaseInterpreter::AttachOutput(std::unique_ptr<VtCAbstractPythonBaseOutput> output, const char* attribute,
                                            std::unique_ptr<VtCAbstractPythonBaseOutput>& slot) {
  if (!m_initialized || !output) { return false; }
  BeginCallPython();
  bool ok = false;
  if (output->getPythonObject() == nullptr) {
    if (auto* base = dynamic_cast<VtCPythonBaseOutput*>(output.get())) {
      base->Create();  // made outside the interpreter: make it now
    }
  }
  output->setEncoding(m_codePage);
  if (output->getPythonObject() != nullptr && ImportSys()) {
    if (PyObject_SetAttrString(m_sys, attribute, output->getPythonObject()) == 0) {
      slot = std::move(output);
      ok = true;
    } else {
      PyErr_Clear();
    }
  }
  output.reset();  // a refused output is deleted while the interpreter is held
  EndCallPython();
  return ok;
}

bool VtCPythonBaseInterpreter::AttachStdOut(VtCAbstractPythonBaseOutput* output) {
  return AttachOutput(std::unique_ptr<VtCAbstractPythonBaseOutput>(output), "stdout", m_stdOut);
}

bool VtCPythonBaseInterpreter::AttachStdErr(VtCAbstractPythonBaseOutput* output) {
  return AttachOutput(std::unique_ptr<VtCAbstractPythonBaseOutput>(output), "stderr", m_stdErr);
}

bool VtCPythonBaseInterpreter::AttachErrorObject(VtCPythonBaseErrorObject* error) {
  std::unique_ptr<VtCAbstractPythonBaseErrorObject> owned(error);
  if (!m_initialized) { return false; }
  m_errorObject = std::move(owned);
  return true;
}

int VtCPythonBaseInterpreter::ConvertW2A(const wchar_t* text, char** result) {
  if (text == nullptr || result == nullptr) { return 0; }
  std::string narrow;
  if (int rc = zpr::codepage::from_wide(m_codePage, text, narrow); rc != 0) { return vtpy::SetConversionError(rc); }
  auto* out = new (std::nothrow) char[narrow.size() + 1];
  if (out == nullptr) { return vtpy::SetConversionError(ENOMEM); }
  std::memcpy(out, narrow.c_str(), narrow.size() + 1);
  *result = out;
  return 1;
}

wchar_t* VtCPythonBaseInterpreter::ChangeSpecialChars(const wchar_t* text) {
  std::wstring out;
  for (const wchar_t* p = text ? text : L""; *p != L'\0'; ++p) {
    switch (*p) {
      case L'\t': out += L"\\t"; break;
      case L'\n': out += L"\\n"; break;
      case L'\r': out += L"\\r"; break;
      case L'"': out += L"\\\""; break;
      case L'\'': out += L"\\'"; break;
      case L'\\': out += L"\\\\"; break;
      default: out += *p; break;
    }
  }
  auto* result = new wchar_t[out.size() + 1];
  std::wmemcpy(result, out.c_str(), out.size() + 1);
  return result;
}

void VtCPythonBaseInterpreter::EnableMultiThreading() {
  // 3.11's GIL exists from the start and the base thread state is released after Py_Initialize.
  std::lock_guard lock(g_lock);
  if (!g_multiThreading) {
    g_multiThreadingThread = std::this_thread::get_id();
    g_multiThreading = true;
  }
}

unsigned long VtCPythonBaseInterpreter::getInstanceCount() {
  std::lock_guard lock(g_lock);
  return g_instances;
}

void VtCPythonBaseInterpreter::setDestroyWaitBound(std::chrono::milliseconds bound) {
  g_destroyWaitBoundMs.store(bound.count());
}

void VtCPythonBaseInterpreter::setMessagePumpHook(void (*hook)()) { g_messagePumpHook.store(hook); }
