// Shared parts of the zprtrcparserlib extension module: the object layouts, the error
// texts and the conversions to Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Vtcoml32.h"
#include "zpr/trc/trc_tree.h"

namespace zpr::trc::py {

// Owns one Vtcoml32 address table.
class AddressTable {
 public:
  explicit AddressTable(VAR_addr_table* handle) : handle_(handle) {}
  ~AddressTable() { VAR_dispose_addr_table(handle_); }
  AddressTable(const AddressTable&) = delete;
  AddressTable& operator=(const AddressTable&) = delete;
  const VAR_addr_table* get() const { return handle_; }

 private:
  VAR_addr_table* handle_;
};

// Nodes and elements share the tree and the table with their parser, so either may outlive
// the parser (and a parser that is parsed again keeps the old tree for them).
struct Shared {
  std::shared_ptr<const TrcTree> tree;
  std::shared_ptr<const AddressTable> table;
};

struct ParserData {
  std::optional<std::string> source;  // file-system encoding
  std::string map_path;
  Shared shared;
};

struct TrcParserObject {
  PyObject_HEAD ParserData data;
};

struct NodeData {
  Shared shared;
  const TrcGroupRecord* group = nullptr;
};

struct TrcNodeObject {
  PyObject_HEAD NodeData data;
};

struct ElementData {
  Shared shared;
  const TrcElementRecord* element = nullptr;
};

struct TrcElementObject {
  PyObject_HEAD ElementData data;
};

// The module's types, made once at import.
extern PyTypeObject* g_parser_type;
extern PyTypeObject* g_node_type;
extern PyTypeObject* g_element_type;

PyTypeObject* MakeParserType();
PyTypeObject* MakeNodeType();
PyTypeObject* MakeElementType();

// Deallocation shared by the three types: they are heap types, so the type is released too.
template <class Object>
void Dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&reinterpret_cast<Object*>(self)->data);
  type->tp_free(self);
  Py_DECREF(type);
}

// A new TrcNode or TrcElement; null (with no exception set) when it cannot be made.
PyObject* NewNode(const Shared& shared, const TrcGroupRecord* group);
PyObject* NewElement(const Shared& shared, const TrcElementRecord* element);

// Raises the module's Error with a text of its string table (PyUnicode_FromFormat codes).
PyObject* RaiseText(const char* format, ...);

// Names from a TRC file: UTF-8 when they are, else read as 8-bit text; never fails.
PyObject* NameToStr(std::string_view name);

// Texts of the module's string table.
inline constexpr const char* kText101 = "Error '%d' while parsing TRC file. Error see file: '%U'.";
inline constexpr const char* kText103 = "Error '%d' while reading address of code symbol '%U' from map file'.";
inline constexpr const char* kText104 = "Child node index ('%d') out of range ['%d', '%d'].";
inline constexpr const char* kText105 = "Error creating TRC node.";
inline constexpr const char* kText106 = "Element index ('%d') out of range ['%d', '%d'].";
inline constexpr const char* kText107 = "Error creating TRC Element.";
inline constexpr const char* kText108 = "Error '%d' while parsing MAP file '%U'.";
inline constexpr const char* kText109 = "Sampling period index ('%d') out of range ['%d', '%d'].";
inline constexpr const char* kText110 = "Error in getting the objects name.";
inline constexpr const char* kText111 = "Error in getting the objects dimension.";
inline constexpr const char* kText112 = "Error in getting the objects type.";
inline constexpr const char* kText113 = "Invalid MAP file address.";
inline constexpr const char* kText114 = "Error in getting the address offset.";
inline constexpr const char* kText116 = "Dimension index ('%d') out of range ['%d', '%d'].";
inline constexpr const char* kText117 = "Node has no elements.";
inline constexpr const char* kText118 = "Error getting node name.";
inline constexpr const char* kText122 = "Error getting trc source file name.";
inline constexpr const char* kText123 = "Error getting number of sampling periods.";
inline constexpr const char* kText124 = "Error creating root node.";

}  // namespace zpr::trc::py
