/* Shared between the variable module's sources: the parts of the Variable type that the
 * DynamicVariable type reuses, and the module's state. */
#ifndef VTZPRVARIABLE_INTERNAL_H
#define VTZPRVARIABLE_INTERNAL_H

#include "vtzprvariable.h"

/* The interned "Value" of this start. */
extern PyObject *vtzpr_variable_value_str;

/* A path or name as bytes: UTF-8 with surrogate escapes, refused with an embedded NUL. */
PyObject *vtzpr_variable_encode(PyObject *text);

/* Slots both types share. */
void vtzpr_variable_dealloc(PyObject *self);
PyObject *vtzpr_variable_getattro(PyObject *self, PyObject *name);
int vtzpr_variable_setattro(PyObject *self, PyObject *name, PyObject *value);
PyObject *vtzpr_variable_Name(PyObject *self, PyObject *unused);
extern PyGetSetDef vtzpr_variable_getset[];

/* The DynamicVariable type's spec. */
extern PyType_Spec vtzpr_dynamic_variable_spec;

#endif
