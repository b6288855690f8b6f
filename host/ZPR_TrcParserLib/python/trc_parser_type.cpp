// The TrcParser type: parses one TRC file and opens the address table of its MAP file.
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>

#include "trc_module.h"
#include "zpr/trc/trc_parse.h"

namespace zpr::trc::py {
namespace {

// The listing file of a source is shared by every parse of it, so parses take turns.
std::mutex g_parse_mutex;

TrcParserObject* Self(PyObject* self) { return reinterpret_cast<TrcParserObject*>(self); }

// Decodes with the filesystem encoding, which undoes the PyUnicode_EncodeFSDefault in ParserInit,
// so a path with bytes that are not valid text still comes back unchanged. Returns a new
// reference, or null with a Python error set.
PyObject* FsStr(const std::string& bytes) {
  return PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* ParserNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // tp_alloc hands out raw zeroed memory and runs no C++ constructor, so the data is built in
  // place here. The getters thus find a valid empty state even if __init__ has not run or has
  // failed.
  new (&Self(self)->data) ParserData();
  return self;
}

int ParserInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
    PyErr_SetString(PyExc_TypeError, "TrcParser() takes no keyword arguments");
    return -1;
  }
  PyObject* path = nullptr;
  if (!PyArg_ParseTuple(args, "U:TrcParser", &path)) return -1;
  PyObject* encoded = PyUnicode_EncodeFSDefault(path);
  if (encoded == nullptr) return -1;
  std::string source(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  // A NUL would cut the C string given to unlink short, so that it named a different file.
  if (source.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null character in path");
    return -1;
  }

  ParserData& d = Self(self)->data;
  d = ParserData{};  // a second construction starts afresh; old nodes keep the old tree
  // Set before the parse, so SourceFileName and RootNodeName also work on an object whose parse
  // failed.
  d.source = source;
  // "demo.trc" gives "demo.trcerr".
  const std::string listing = source + "err";

  TrcParseOutput out;
  int code = kTrcParseFailed;
  // The GIL is released before waiting for the mutex, so a long parse does not stop other Python
  // threads. The bad_alloc must be caught inside this block: if it got out, it would skip
  // Py_END_ALLOW_THREADS and unwind without the GIL.
  Py_BEGIN_ALLOW_THREADS try {
    std::lock_guard<std::mutex> lock(g_parse_mutex);
    code = TrcParseFile(source, listing, out);
    // Removed while the lock is still held, as another parse of the same source uses the same
    // path. After a failure the listing stays on disk and its name goes into the error.
    if (code == kTrcParseOk) unlink(listing.c_str());
  } catch (const std::bad_alloc&) { code = kTrcParseOutOfMemory; }
  Py_END_ALLOW_THREADS if (code != kTrcParseOk) {
    PyObject* name = FsStr(listing);
    if (name == nullptr) return -1;
    RaiseText(kText101, code, name);
    Py_DECREF(name);
    return -1;
  }
  d.shared.tree = std::move(out.tree);
  d.map_path = std::move(out.map_path);

  VAR_addr_table* table = nullptr;
  int status = 0;
  // A local copy, because other threads may run and construct this object again while the GIL is
  // released.
  const std::string map_path = d.map_path;
  Py_BEGIN_ALLOW_THREADS status = VAR_init_addr_table(map_path.c_str(), &table);
  Py_END_ALLOW_THREADS if (status != VAR_OK) {
    PyObject* name = FsStr(map_path);
    if (name == nullptr) return -1;
    RaiseText(kText108, status, name);
    Py_DECREF(name);
    return -1;
  }
  d.shared.table = std::make_shared<const AddressTable>(table);
  return 0;
}

PyObject* GetRootNode(PyObject* self, void*) {
  const Shared& s = Self(self)->data.shared;
  if (!s.tree) return RaiseText(kText124);
  PyObject* node = NewNode(s, &s.tree->root());
  return node != nullptr ? node : RaiseText(kText124);
}

// Zero stands both for no tree and for a tree without periods. SamplingPeriodCount therefore
// raises in either case and does not return 0.
std::size_t PeriodCount(const ParserData& d) {
  return d.shared.tree ? d.shared.tree->header().sampling_periods.size() : 0;
}

PyObject* GetSamplingPeriodCount(PyObject* self, void*) {
  const std::size_t count = PeriodCount(Self(self)->data);
  if (count == 0) return RaiseText(kText123);
  return PyLong_FromSize_t(count);
}

PyObject* GetSourceFileName(PyObject* self, void*) {
  const ParserData& d = Self(self)->data;
  if (!d.source) return RaiseText(kText122);
  return FsStr(*d.source);
}

PyObject* GetRootNodeName(PyObject* self, void*) {
  const ParserData& d = Self(self)->data;
  if (!d.source) return RaiseText(kText122);
  // The file name behind the last '\', else the last '/', without its extension.
  std::string_view name = *d.source;
  // A backslash anywhere wins over slashes: "C:\app\engine.v2.trc" gives "engine.v2", and
  // "/data/x.trc" gives "x". A name without a dot gives an empty string.
  std::size_t cut = name.rfind('\\');
  if (cut == std::string_view::npos) cut = name.rfind('/');
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  const std::size_t dot = name.rfind('.');
  return FsStr(std::string(dot == std::string_view::npos ? std::string_view() : name.substr(0, dot)));
}

PyObject* SamplingPeriod(PyObject* self, PyObject* args) {
  int index = 0;
  if (!PyArg_ParseTuple(args, "i:SamplingPeriod", &index)) return nullptr;
  const ParserData& d = Self(self)->data;
  const int count = static_cast<int>(PeriodCount(d));
  // This check also guards the tree pointer below: without a tree the count is 0, so every index
  // is refused.
  if (index < 0 || index >= count) return RaiseText(kText109, index, 0, count - 1);
  const TrcSamplingPeriodRecord* slot = d.shared.tree->header().sampling_periods[index];
  // The list may hold null entries for indexes without a record; these read as -1.0 and raise no
  // error.
  return PyFloat_FromDouble(slot != nullptr ? slot->value : -1.0);
}

// The null setters make these attributes read-only. The type keeps pointers into this table and
// g_methods, so both must live as long as the type does.
PyGetSetDef g_getset[] = {
    {"RootNode", GetRootNode, nullptr, "RootNode", nullptr},
    {"SamplingPeriodCount", GetSamplingPeriodCount, nullptr, "SamplingPeriodCount", nullptr},
    {"SourceFileName", GetSourceFileName, nullptr, "Returns the source file path.", nullptr},
    {"RootNodeName", GetRootNodeName, nullptr, "Returns the application name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"SamplingPeriod", SamplingPeriod, METH_VARARGS, "Returns the sampling period."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("TrcParser objects")},
    {Py_tp_new, reinterpret_cast<void*>(ParserNew)},
    {Py_tp_init, reinterpret_cast<void*>(ParserInit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Dealloc<TrcParserObject>)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE lets Python code derive from the type, which is why ParserNew allocates
// through the type it is given.
PyType_Spec g_spec = {.name = "zprtrcparserlib.TrcParser",
                      .basicsize = sizeof(TrcParserObject),
                      .itemsize = 0,
                      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                      .slots = g_slots};

}  // namespace

PyTypeObject* MakeParserType() { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec)); }

}  // namespace zpr::trc::py
