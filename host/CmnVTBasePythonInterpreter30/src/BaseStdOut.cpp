// The Python type "BaseStdOut": what Python code writes to as sys.stdout and sys.stderr. One
// heap type per interpreter, so that no object of one interpreter lives in another's type.
#include "CmnVTBasePythonInterpreter/VtCPythonBaseOutput.h"
#include "Internal.h"

#include "zpr/codepage.hpp"

#include <climits>
#include <map>
#include <mutex>

namespace {

// The host object owns a reference to this one, and owner points back without owning. A script may
// keep the Python object longer than its host half, so each use of owner has to allow for null.
struct BaseStdOutObject {
  PyObject_HEAD VtCAbstractPythonBaseOutput* owner;  // cleared when the host half goes
  PyObject* softspace;                               // owned, or null before anything was stored
};

BaseStdOutObject* Self(PyObject* object) { return reinterpret_cast<BaseStdOutObject*>(object); }

bool IsName(PyObject* name, const char* text) {
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

// An instance of a heap type holds a reference to its type. The type is fetched before the memory
// is freed and released last, as it may go with its final instance.
void Dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  Py_CLEAR(Self(object)->softspace);
  PyObject_Free(object);
  Py_DECREF(type);
}

PyObject* Repr(PyObject* object) {
  VtCAbstractPythonBaseOutput* owner = Self(object)->owner;
  return owner ? vtpy::WideToStr(owner->getName()) : PyUnicode_FromString("");
}

PyObject* Write(PyObject* object, PyObject* args) {
  PyObject* data = nullptr;
  if (!PyArg_ParseTuple(args, "O:write", &data)) { return nullptr; }
  std::wstring text;
  if (PyUnicode_Check(data)) {
    Py_ssize_t size = 0;
    wchar_t* wide = PyUnicode_AsWideCharString(data, &size);
    if (wide == nullptr) { return nullptr; }
    // The explicit size copies the whole string, and the copy lets Python's buffer be freed before
    // the host is called.
    text.assign(wide, static_cast<size_t>(size));
    PyMem_Free(wide);
  } else if (PyBytes_Check(data) || PyByteArray_Check(data)) {
    VtCAbstractPythonBaseOutput* owner = Self(object)->owner;
    // Bytes can be decoded only with the owner's code page, so the owner is needed before the
    // conversion here. A detached object accepts the bytes and drops them.
    if (owner == nullptr) { Py_RETURN_NONE; }
    std::string_view bytes = PyBytes_Check(data)
                                 ? std::string_view(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data))
                                 : std::string_view(PyByteArray_AS_STRING(data), PyByteArray_GET_SIZE(data));
    if (int rc = zpr::codepage::to_wide(owner->getEncoding(), bytes, text); rc != 0) {
      vtpy::SetConversionError(rc);
      return nullptr;
    }
  } else {
    PyErr_Format(PyExc_TypeError, "write() argument must be str or bytes, not %.100s", Py_TYPE(data)->tp_name);
    return nullptr;
  }
  // A kept reference to an output that was replaced writes nowhere.
  if (VtCAbstractPythonBaseOutput* owner = Self(object)->owner) { owner->OnWrite(text.c_str()); }
  Py_RETURN_NONE;
}

PyObject* Flush(PyObject* object, PyObject*) {
  if (VtCAbstractPythonBaseOutput* owner = Self(object)->owner) { owner->OnFlush(); }
  Py_RETURN_NONE;
}

// Serves the two computed attributes itself and leaves the rest to the generic lookup, which finds
// write and flush in the method table. Each path returns a new reference or null with an error
// set.
PyObject* GetAttr(PyObject* object, PyObject* name) {
  BaseStdOutObject* self = Self(object);
  if (IsName(name, "Encoding")) {
    if (self->owner == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "Could not get attribute Encoding.");
      return nullptr;
    }
    return PyLong_FromUnsignedLong(self->owner->getEncoding());
  }
  if (IsName(name, "softspace")) {
    // Nothing stored yet reads as 0, the value a fresh file had.
    return self->softspace ? Py_NewRef(self->softspace) : PyLong_FromLong(0);
  }
  return PyObject_GenericGetAttr(object, name);
}

int SetAttr(PyObject* object, PyObject* name, PyObject* value) {
  BaseStdOutObject* self = Self(object);
  if (IsName(name, "Encoding")) {
    // Python passes a null value for a del statement.
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "Cannot delete Encoding attribute");
      return -1;
    }
    // ULLONG_MAX stands for a value that is no int, and the conversion returns the same number for
    // a negative or too large one. One comparison with UINT_MAX thus refuses all three: -1 fails,
    // 1252 passes.
    unsigned long long page = PyLong_Check(value) ? PyLong_AsUnsignedLongLong(value) : ULLONG_MAX;
    if (page > UINT_MAX) {
      // A failed conversion has left an OverflowError pending; it gives way to the TypeError.
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "Positive integers required");
      return -1;
    }
    if (self->owner == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "Could not set attribute.");
      return -1;
    }
    self->owner->setEncoding(static_cast<unsigned>(page));
    return 0;
  }
  if (IsName(name, "softspace")) {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "Cannot delete softspace attribute");
      return -1;
    }
    if (!PyLong_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "Integers required");
      return -1;
    }
    // The macro stores the new reference before it releases the old one, so the field never holds
    // a released object.
    Py_XSETREF(self->softspace, Py_NewRef(value));
    return 0;
  }
  // All other names are refused, so a script cannot put its own write or flush on the object.
  PyErr_SetString(PyExc_AttributeError, "Read only object.");
  return -1;
}

PyDoc_STRVAR(kWriteDoc, "Writes to the stdout stream");
PyDoc_STRVAR(kFlushDoc, "Flushes the stdout stream");

PyMethodDef kMethods[] = {
    {.ml_name = "write", .ml_meth = Write, .ml_flags = METH_VARARGS, .ml_doc = kWriteDoc},
    {.ml_name = "flush", .ml_meth = Flush, .ml_flags = METH_VARARGS, .ml_doc = kFlushDoc},
    {},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(Repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(GetAttr)},
    {Py_tp_setattro, reinterpret_cast<void*>(SetAttr)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Without the base-type flag Python code cannot derive from this type.
PyType_Spec kSpec = {
    .name = "BaseStdOut",
    .basicsize = sizeof(BaseStdOutObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = kSlots,
};

std::mutex g_typesLock;
// The interpreter pointer is the key, so an entry must be removed before its interpreter ends; a
// later one could get the same address.
std::map<PyInterpreterState*, PyObject*> g_types;  // owned references

}  // namespace

namespace vtpy {

// Creates the type at the first request in the current interpreter and returns it from the map
// afterwards. The reference is borrowed: the map keeps ownership, and callers must not release it.
PyObject* BaseStdOutType() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::lock_guard lock(g_typesLock);
  auto& type = g_types[interp];
  if (type == nullptr) {
    type = PyType_FromSpec(&kSpec);
    if (type == nullptr) {
      // The lookup has already inserted a null entry. Removing it keeps ReleaseBaseStdOutType from
      // finding a null to release.
      g_types.erase(interp);
      return nullptr;
    }
  }
  return type;
}

// Acts on the interpreter current on the calling thread, and does nothing if no type was made
// there. Objects still alive hold references of their own, so the type lasts until the last of
// them goes.
void ReleaseBaseStdOutType() {
  PyObject* type = nullptr;
  {
    std::lock_guard lock(g_typesLock);
    auto it = g_types.find(PyInterpreterState_Get());
    if (it == g_types.end()) { return; }
    type = it->second;
    g_types.erase(it);
  }
  // Released outside the lock, so that teardown set off by this does not run with the lock held.
  Py_DECREF(type);
}

}  // namespace vtpy

// A null or empty name becomes "StdOut". The result of Create is ignored: without an interpreter
// the object stays null and Create can be called again later. A constructor does not reach
// overrides in derived classes, so this class's Create runs here.
VtCPythonBaseOutput::VtCPythonBaseOutput(const wchar_t* name)
    : m_name(name && *name ? name : L"StdOut"), m_codePage(zpr::codepage::ansi_code_page()) {
  Create();
}

VtCPythonBaseOutput::VtCPythonBaseOutput() : VtCPythonBaseOutput(nullptr) {}

VtCPythonBaseOutput::~VtCPythonBaseOutput() {
  if (m_object == nullptr) { return; }
  // Comes first and does not depend on the interpreter being held: a script's kept reference must
  // not reach the host object once it is gone.
  Self(m_object)->owner = nullptr;
  // Without the interpreter held the reference cannot be given back; it stays with the object.
  if (vtpy::HoldsGil()) {
    Py_CLEAR(Self(m_object)->softspace);
    Py_DECREF(m_object);
  }
}

// Calling it again is harmless, as an existing object is kept. A failure is told by the return
// value alone, with the Python error cleared.
bool VtCPythonBaseOutput::Create() {
  if (m_object != nullptr) { return true; }
  if (!Py_IsInitialized() || !vtpy::HoldsGil()) { return false; }
  auto* type = reinterpret_cast<PyTypeObject*>(vtpy::BaseStdOutType());
  BaseStdOutObject* object = type ? PyObject_New(BaseStdOutObject, type) : nullptr;
  if (object == nullptr) {
    PyErr_Clear();
    return false;
  }
  // PyObject_New sets up the object header and leaves these fields uninitialised. Both need a
  // value before the object is used, since Dealloc reads softspace and the methods test owner.
  object->owner = this;
  object->softspace = nullptr;
  m_object = reinterpret_cast<PyObject*>(object);
  return true;
}
