/* The built-in module variablemanager: the model's variable description (the TRZ image
 * the host sent with the engine's initialisation) read in place, for sequences and for
 * the engine's libraries (variable module, multiprocessor service, CAN library). */
#ifndef VTZPRVARIABLEMANAGER_H
#define VTZPRVARIABLEMANAGER_H

#include "vtzprtrz.h"
#include "zpy_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The TRZ image as received (kept by the command server for the interpreter's life). */
extern const uint8_t *vtzpr_model_trz_file_buf;
extern size_t vtzpr_model_trz_file_size;

#define VTZPR_TRZ_FILE_NAME_MAX 1024

typedef struct vtzpr_variablemanager_object {
  PyObject_HEAD vtzpr_trz trz; /* trz.image is null after CloseFile */
  PyObject *file_name;         /* the name given at construction, "" for the global manager */
} vtzpr_variablemanager_object;

/* The type of this interpreter's start (null before the module has started). */
extern PyTypeObject *vtzpr_variablemanager_type;
/* The module's exception, variablemanager.VariableManagerError. */
extern PyObject *vtzpr_variablemanager_error;

/* Module start: a new module object (also entered in sys.modules), or null. Reads the
 * format's constants from zprlib.variablemanager_const; the module starts without them,
 * and every manager then refuses to read an image. */
PyObject *initvariablemanager(void);

/* The global manager as a new reference, created on first call from the image with an
 * empty name. Null when there is no image (no error) or the image cannot be read
 * (VariableManagerError); nothing is kept then and the next call tries again. */
PyObject *vtzpr_get_variablemanager(void);
/* The global manager as it stands (borrowed, may be null). */
PyObject *vtzpr_variablemanager_trc_file_open_free(void);
/* A new string with the global manager's name, or None. */
PyObject *vtzpr_variablemanager_get_trc_file_name(void);

/* The lookup. Mode 0: the element at path (UTF-8). Nonzero mode: *names receives a new
 * list of the members of the group at path (GROUPS and ELEMENTS bits). Out-pointers may be
 * null except names for a nonzero mode; *bounds is a new list of array words 2-5 for an
 * array element named without an index, else null. 0, or -1 with VariableManagerError. */
int vtzpr_get_variable_info(PyObject *manager, const char *path, unsigned mode, int *data_type, uint32_t *address,
                            uint32_t *offset, uint32_t *flags, PyObject **bounds, PyObject **names);

/* Bytes of a data type's value (1, 2, 4, 8), or 0 with VariableManagerError for the
 * codes without a size. */
int vtzpr_variablemanager_getVariableSize(int data_type);
/* The value type a remote copy holds, -1 for codes without one. */
int vtzpr_variablemanager_getNonPtrType(int data_type);

/* The constants as read at the last start, and whether they were complete and valid. */
const vtzpr_trz_constants *vtzpr_variablemanager_constants(int *valid);

#ifdef __cplusplus
}
#endif
#endif
