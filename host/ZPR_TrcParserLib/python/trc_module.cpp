// Module initialisation, the module's exception and the text conversions.
#include <cstdarg>

#include "trc_module.h"

namespace zpr::trc::py {
namespace {

// Import builds the three types once, keeps them in globals, and publishes them in a new module
// together with the exception class. The other sources of the module use those globals to create
// objects, and report failures through RaiseText, which returns null so that a getter can return
// its result directly.
PyObject* g_error = nullptr;

PyDoc_STRVAR(g_module_doc, "Module to access MAP and TRC file informations.");

// No module-level functions: the parser type is all there is.
PyModuleDef g_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "zprtrcparserlib",
    .m_doc = g_module_doc,
    .m_size = -1,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyTypeObject* g_parser_type = nullptr;
PyTypeObject* g_node_type = nullptr;
PyTypeObject* g_element_type = nullptr;

PyObject* RaiseText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyObject* text = PyUnicode_FromFormatV(format, args);
  va_end(args);
  // If formatting fails, Python has already set an exception, and that one is left to reach the
  // caller.
  if (text != nullptr) {
    PyErr_SetObject(g_error != nullptr ? g_error : PyExc_RuntimeError, text);
    Py_DECREF(text);
  }
  return nullptr;
}

PyObject* NameToStr(std::string_view name) {
  const auto size = static_cast<Py_ssize_t>(name.size());
  PyObject* s = PyUnicode_DecodeUTF8(name.data(), size, "strict");
  // Latin-1 gives every byte a character, so a lone 0xE4 becomes "ä". Other errors, such as lack
  // of memory, are passed on without a second attempt.
  if (s == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    s = PyUnicode_DecodeLatin1(name.data(), size, "strict");
  }
  return s;
}

}  // namespace zpr::trc::py

PyMODINIT_FUNC PyInit_zprtrcparserlib() {
  using namespace zpr::trc::py;
  if (g_parser_type == nullptr) g_parser_type = MakeParserType();
  if (g_node_type == nullptr) g_node_type = MakeNodeType();
  if (g_element_type == nullptr) g_element_type = MakeElementType();
  if (g_parser_type == nullptr || g_node_type == nullptr || g_element_type == nullptr) { return nullptr; }
  PyObject* module = PyModule_Create(&g_module);
  if (module == nullptr) return nullptr;
  struct {
    const char* name;
    PyTypeObject* type;
  } types[] = {{"TrcParser", g_parser_type}, {"TrcNode", g_node_type}, {"TrcElement", g_element_type}};
  for (const auto& t : types) {
    // Adds a reference of the module's own, so the global pointer stays valid.
    if (PyModule_AddObjectRef(module, t.name, reinterpret_cast<PyObject*>(t.type)) < 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  // Without its exception class the module still loads; failures then raise RuntimeError.
  if (g_error == nullptr) { g_error = PyErr_NewException("zprtrcparserlib.zprtrcparserlibError", nullptr, nullptr); }
  // The error is cleared because an import must not return a module with an exception still set.
  if (g_error == nullptr || PyModule_AddObjectRef(module, "Error", g_error) < 0) PyErr_Clear();
  return module;
}
