/* The built-in module variable: sequences read and write model variables by path, and
 * publish dynamic variables to the host. The stimulus and watcher libraries, the data
 * streams and the multiprocessor service use the engine-level accessors below. */
#ifndef VTZPRVARIABLE_H
#define VTZPRVARIABLE_H

#include "vtzprvariablemanager.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Engine values read by the module (owned by the entry points). */
extern double vtzpr_step_size;
extern double *vtzpr_current_time;
extern double vtzpr_pre_comp_exec_time, vtzpr_post_comp_exec_time;
extern unsigned vtzpr_vtmsg_loglevel;

/* A remote variable's element of the multiprocessor service (opaque here). */
typedef struct vtzpr_mp_element vtzpr_mp_element;

typedef struct vtzpr_variable_object {
  PyObject_HEAD PyObject *name; /* the VariableName given (str); null only before creation */
  PyObject *value_name;         /* "Value" */
  int data_type;
  void *address;  /* the value, or for a pointer type the pointer */
  uint32_t index; /* element index: the lookup's offset / the type's size */
  int read_only;
  vtzpr_mp_element *mp_element;
} vtzpr_variable_object;

/* The dynamic-variable record the host reads (command 8 copies it unchanged). */
typedef struct vtzpr_dynamic_variableobject_export {
  uint32_t data_type;     /* 4 (Float64) */
  uint32_t value_address; /* board address of the 8-byte value cell */
  uint32_t reserved[4];
  char variable_name[256];
  char reserved_text[512];
  char group_path[512]; /* "ZPR Dynamic Variables" */
  char sequence_name[256];
} vtzpr_dynamic_variableobject_export;
#define VTZPR_DYNVAR_EXPORT_SIZE 1560
#define VTZPR_DYNVAR_GROUP_PATH "ZPR Dynamic Variables"

typedef struct vtzpr_dynamic_variable_object {
  vtzpr_variable_object var;
  vtzpr_dynamic_variableobject_export *export_record; /* kept apart: outlives the object */
} vtzpr_dynamic_variable_object;

/* The types of this interpreter's start; null before it (or without zprlib). */
extern PyTypeObject *vtzpr_variableType;
extern PyTypeObject *vtzpr_dynamic_variableType;
extern PyObject *vtzpr_variable_error;         /* variable.VariableError */
extern PyObject *vtzpr_dynamic_variable_error; /* dynamicvariable.DynamicVariableError */

/* 1 when o is a Variable or a DynamicVariable. */
int vtzpr_variable_check(PyObject *o);

/* ---- engine-level access (the stimulus and watcher libraries, data streams, mp) ---- */

/* The current value as a new float, or null with VariableError. */
PyObject *vtzpr_variable_getValue_custom(PyObject *variable);
/* The conversion and store of the Value setter; 0, or -1 with VariableError (nothing is
 * stored then). */
int vtzpr_variable_setValue_custom(PyObject *variable, PyObject *value);
/* Stores a value already in the variable's representation; -1 for a read-only variable,
 * a type without a size or a null pointer, else 0. No Python error is set. */
int vtzpr_variable_setValue(PyObject *variable, const void *value);
/* The value's bytes (1, 2, 4 or 8 by type) at address + index x size (pointer types
 * through the stored pointer) into out, and back; -1 for codes without a size and for a
 * null pointer, else 0. */
int vtzpr_variable_getValue_basic(int data_type, void *address, uint32_t index, void *out);
int vtzpr_variable_setValue_basic(int data_type, void *address, uint32_t index, const void *in);
/* Bytes of a data type's value, or 0 with VariableError. */
int vtzpr_variable_getSize(int data_type);

/* Lookup in the module's manager (mode 0): 1 and the results, or 0 with an error set. */
int vtzpr_GetInfoFromVarManager(const char *path, int *data_type, void **address, uint32_t *offset);
/* Takes the global manager as the module's manager; 1 when there is one. */
int vtzpr_PrepareVariableManager(void);

/* A report of module 44, number 0 (kind 1 warning, 2 error, else information), formatted
 * into 512 bytes; sent when forced or when vtzpr_vtmsg_loglevel is not 0. */
void vtzpr_variable_msg_printf(int forced, int kind, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* ---- dynamic variables for the command server (commands 7 and 8) ------------------ */

/* The list: export records, ended by a null pointer; emptied at every interpreter start. */
extern vtzpr_dynamic_variableobject_export **vtzpr_global_dynamic_variables_array;
extern int vtzpr_global_dynamic_variables_array_counter;
/* Command 7: the number of records. */
int vtzpr_dynamic_variables_count(void);
/* Command 8: copies record `index` into out; 0, or -1 when index is not below the count. */
int vtzpr_dynamic_variables_get(int index, vtzpr_dynamic_variableobject_export *out);

/* ---- the multiprocessor seam ------------------------------------------------------ */

/* What the variable module needs of the multiprocessor service; absent (null) on a
 * single processor. */
typedef struct vtzpr_variable_mp_service {
  /* 1 when the system has more than one processor. */
  int (*multiprocessor)(void);
  /* This processor's application name, lower case. */
  const char *(*local_application_name)(void);
  /* A remote element for short_name (the path without its first component) with the
   * request text (the path, first component in lower case); the value type of the
   * remote variable into *data_type. Null with an error set. */
  vtzpr_mp_element *(*create)(const char *short_name, const char *request, int importing, int *data_type);
  void *(*read_slot)(vtzpr_mp_element *element);
  /* The write-back slot; marks the element changed. */
  void *(*write_slot)(vtzpr_mp_element *element);
  void (*release)(vtzpr_mp_element *element);
} vtzpr_variable_mp_service;
/* The multiprocessor service defines it (vtzprmpmanager_board.c): an image without the
 * service does not link. */
extern const vtzpr_variable_mp_service *vtzpr_variable_mp;
/* The service's start (the engine's slot `mp`): the node once per application, an empty
 * module object every start. */
PyObject *initmp(void);

/* ---- module start ------------------------------------------------------------------ */

/* Module start (the engine's slot `variable`): a new module object, or null. Starts
 * variablemanager too. */
PyObject *initvariable(void);

/* Dynamic variables (vtzprdynamicvariable.c), for the module start. */
int vtzpr_dynamic_variable_module_init(PyObject *variable_module, PyObject *dynamicvariable_module);
/* Test hook: the next allocation of a value cell (1) or of the list (2) fails. */
extern int vtzpr_dynamic_variable_fail_next;

#ifdef __cplusplus
}
#endif
#endif
