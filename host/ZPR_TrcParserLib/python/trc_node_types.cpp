// The TrcNode (group) and TrcElement (variable) types. Python gets them only from a parser or
// a node; each keeps the parser's tree and address table alive.
#include <new>

#include "trc_module.h"

namespace zpr::trc::py {
namespace {

// Gives Python read-only views of a parsed tree. Each object pairs a raw pointer to one record
// with shared ownership of the tree and address table, so the record stays valid as long as the
// object lives. Navigation starts at a node: its index methods pass their own shared part to
// NewNode or NewElement, which build the next object through Make. Getters read the record
// directly, except for the base address, which is looked up in the table. The type globals must be
// filled before the first object is made.
const NodeData& Node(PyObject* self) { return reinterpret_cast<TrcNodeObject*>(self)->data; }
const ElementData& Elem(PyObject* self) { return reinterpret_cast<TrcElementObject*>(self)->data; }

// ----- TrcNode -----

PyObject* GetGroupName(PyObject* self, void*) {
  const TrcGroupRecord* g = Node(self).group;
  // The root group is the one without a name, and asking for it raises an error instead of
  // returning an empty string.
  if (!g->has_name) return RaiseText(kText118);
  return NameToStr(g->name);
}

PyObject* GetNumberOfElements(PyObject* self, void*) { return PyLong_FromSize_t(Node(self).group->elements.size()); }

PyObject* GetNumberOfChildNodes(PyObject* self, void*) { return PyLong_FromSize_t(Node(self).group->subgroups.size()); }

PyObject* GetGroupFlags(PyObject* self, void*) { return PyLong_FromUnsignedLong(Node(self).group->flags); }

// Indexes run from 0 to count - 1 and negative ones do not count from the end: with three
// elements, 0 to 2 are accepted. An empty group gets its own text, since there is no range to
// report.
PyObject* ElementAt(PyObject* self, PyObject* args) {
  int index = 0;
  if (!PyArg_ParseTuple(args, "i:Element", &index)) return nullptr;
  const NodeData& n = Node(self);
  const int count = static_cast<int>(n.group->elements.size());
  if (count == 0) return RaiseText(kText117);
  if (index < 0 || index >= count) return RaiseText(kText106, index, 0, count - 1);
  PyObject* e = NewElement(n.shared, n.group->elements[index]);
  // NewElement returns null with no exception set, so one must be raised here; a null result
  // without an exception is an error in Python.
  return e != nullptr ? e : RaiseText(kText107);
}

// Works like ElementAt but has no separate text for an empty group: any index then raises the
// range error, with 0 and -1 as its limits.
PyObject* ChildNodeAt(PyObject* self, PyObject* args) {
  int index = 0;
  if (!PyArg_ParseTuple(args, "i:ChildNode", &index)) return nullptr;
  const NodeData& n = Node(self);
  const int count = static_cast<int>(n.group->subgroups.size());
  if (index < 0 || index >= count) return RaiseText(kText104, index, 0, count - 1);
  PyObject* child = NewNode(n.shared, n.group->subgroups[index]);
  return child != nullptr ? child : RaiseText(kText105);
}

// The null in third place is the missing setter, which makes each attribute read-only. The row of
// nulls ends the table.
PyGetSetDef g_node_getset[] = {
    {"GroupName", GetGroupName, nullptr, "GroupName", nullptr},
    {"NumberOfElements", GetNumberOfElements, nullptr, "NumberOfElements", nullptr},
    {"NumberOfChildNodes", GetNumberOfChildNodes, nullptr, "NumberOfChildNodes", nullptr},
    {"Flags", GetGroupFlags, nullptr, "Group flags", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_node_methods[] = {
    {"Element", ElementAt, METH_VARARGS, "Return the trc element[Index]."},
    {"ChildNode", ChildNodeAt, METH_VARARGS, "Return the trc child node[Index]."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_node_slots[] = {
    {Py_tp_doc, const_cast<char*>("TrcNode objects")},
    {Py_tp_dealloc, reinterpret_cast<void*>(Dealloc<TrcNodeObject>)},
    {Py_tp_getset, g_node_getset},
    {Py_tp_methods, g_node_methods},
    {0, nullptr},
};

// Calling TrcNode() from Python is refused, because such an object would have no group for the
// getters to read. The basic size covers the C++ data that Make constructs in place.
PyType_Spec g_node_spec = {.name = "zprtrcparserlib.TrcNode",
                           .basicsize = sizeof(TrcNodeObject),
                           .itemsize = 0,
                           .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           .slots = g_node_slots};

// ----- TrcElement -----

PyObject* GetObjectName2(PyObject* self, void*) { return NameToStr(Elem(self).element->display_name); }

PyObject* GetDimension(PyObject* self, void*) { return PyLong_FromLong(Elem(self).element->dim_count); }

PyObject* GetObjectType(PyObject* self, void*) {
  const int type = Elem(self).element->type_code;
  // Records start with type code -1, so a negative code means that no type was set.
  if (type < 0) return RaiseText(kText112);
  return PyLong_FromLong(type);
}

// Looks the symbol up in the address table and raises an error if the parser supplied none. The
// name is copied into a string because the lookup needs a terminating null, which a string_view
// does not promise.
PyObject* GetObjectBaseAddress(PyObject* self, void*) {
  const ElementData& e = Elem(self);
  if (!e.shared.table) return RaiseText(kText113);
  // The declared name is the symbol; the display name may be an alias.
  const std::string symbol(e.element->declared_name);
  const VAR_addr_table* table = e.shared.table->get();
  uint32_t address = 0;
  int status = 0;
  // Other Python threads may run during the lookup, so nothing between the two macros may touch
  // Python objects. The symbol is a local copy, and the table is kept alive by this object.
  Py_BEGIN_ALLOW_THREADS status = VAR_get_addr(symbol.c_str(), &address, table);
  Py_END_ALLOW_THREADS if (status != VAR_OK) {
    PyObject* name = NameToStr(symbol);
    if (name == nullptr) return nullptr;
    RaiseText(kText103, status, name);
    // RaiseText has already put the name into its message, so this reference can be dropped.
    Py_DECREF(name);
    return nullptr;
  }
  // The address is returned as a signed 32-bit number, so those from 0x80000000 upwards come out
  // negative: 0x80001000 becomes -2147479552.
  return PyLong_FromLong(static_cast<std::int32_t>(address));
}

PyObject* GetObjectAddressOffset(PyObject* self, void*) {
  const TrcElementRecord* e = Elem(self).element;
  if (e->type_code < 0) return RaiseText(kText114);
  // Size in bytes times index: a type of 8 bytes at index 3 gives 24. Widening the size first
  // keeps the product from overflowing 32 bits.
  return PyLong_FromLongLong(static_cast<long long>(TrcTypeSize(e->type_code)) * e->index);
}

PyObject* GetElementFlags(PyObject* self, void*) { return PyLong_FromUnsignedLong(Elem(self).element->flags); }

// Shared by DimensionMin and DimensionMax; the name in the format string is what Python shows in
// argument errors. An element without dimensions gives -1 for any index, before dims, which may be
// null, is read.
PyObject* Bound(PyObject* self, PyObject* args, bool upper) {
  int index = 0;
  if (!PyArg_ParseTuple(args, upper ? "i:DimensionMax" : "i:DimensionMin", &index)) return nullptr;
  const TrcElementRecord* e = Elem(self).element;
  const int count = e->dim_count;
  if (count == 0) return PyLong_FromLong(-1);
  if (index < 0 || index >= count) return RaiseText(kText116, index, 0, count - 1);
  return PyLong_FromLong(upper ? e->dims[index].upper : e->dims[index].lower);
}

PyObject* DimensionMin(PyObject* self, PyObject* args) { return Bound(self, args, false); }
PyObject* DimensionMax(PyObject* self, PyObject* args) { return Bound(self, args, true); }

PyGetSetDef g_element_getset[] = {
    {"ObjectName2", GetObjectName2, nullptr, "ObjectName2", nullptr},
    {"Dimension", GetDimension, nullptr, "Dimension", nullptr},
    {"ObjectType", GetObjectType, nullptr, "ObjectType", nullptr},
    {"ObjectBaseAddress", GetObjectBaseAddress, nullptr, "ObjectBaseAddress", nullptr},
    {"ObjectAddressOffset", GetObjectAddressOffset, nullptr, "ObjectAddressOffset", nullptr},
    {"Flags", GetElementFlags, nullptr, "Flags", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_element_methods[] = {
    {"DimensionMin", DimensionMin, METH_VARARGS, "DimensionMin"},
    {"DimensionMax", DimensionMax, METH_VARARGS, "DimensionMax"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_element_slots[] = {
    {Py_tp_doc, const_cast<char*>("TrcElement objects")},
    {Py_tp_dealloc, reinterpret_cast<void*>(Dealloc<TrcElementObject>)},
    {Py_tp_getset, g_element_getset},
    {Py_tp_methods, g_element_methods},
    {0, nullptr},
};

PyType_Spec g_element_spec = {.name = "zprtrcparserlib.TrcElement",
                              .basicsize = sizeof(TrcElementObject),
                              .itemsize = 0,
                              .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              .slots = g_element_slots};

// Allocates an object and constructs its C++ data. tp_alloc also takes a reference to the heap
// type, which Dealloc gives back after destroying the data.
template <class Object, class Data>
PyObject* Make(PyTypeObject* type, Data data) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    PyErr_Clear();  // the caller raises its own text
    return nullptr;
  }
  // The memory is zeroed but holds no C++ object yet, so the data must be constructed in place; an
  // assignment would use shared pointers that were never constructed.
  new (&reinterpret_cast<Object*>(self)->data) Data(std::move(data));
  return self;
}

}  // namespace

// Copying shared adds owners of the tree and the table, so a child stays usable after its parent
// node and the parser are gone.
PyObject* NewNode(const Shared& shared, const TrcGroupRecord* group) {
  return Make<TrcNodeObject>(g_node_type, NodeData{shared, group});
}

PyObject* NewElement(const Shared& shared, const TrcElementRecord* element) {
  return Make<TrcElementObject>(g_element_type, ElementData{shared, element});
}

// Returns a new reference, or null with Python's exception set, which the import passes on.
PyTypeObject* MakeNodeType() { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_node_spec)); }

PyTypeObject* MakeElementType() { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_element_spec)); }

}  // namespace zpr::trc::py
