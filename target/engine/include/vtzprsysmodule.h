/* The module `vtzprsysmodule`: what sequences ask of the engine itself (the budgets of
 * their slices, waiting for model time, their argument and properties, their channel
 * while they are imported) and a few diagnostic functions. */
#ifndef VTZPRSYSMODULE_H
#define VTZPRSYSMODULE_H

#include <stdint.h>

#include "zpy_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* float_cmp_epsilon (zpy_interp.h): the tolerance of float comparisons in sequence
 * code, set by SetFloatCmpEpsilon. */
/* Log view level, 0 at start: when not 0, standard output also goes to the message
 * ring and the sequence libraries post their own messages. */
extern unsigned vtzpr_vtmsg_loglevel;
/* The application's path from the configuration block, read on first use. */
extern char vtzpr_applicationname[512];

/* Offset of the application's 256-byte path in the configuration block. */
#define VTZPR_CFG_APPLICATION_PATH 0x0E0u
/* The registry entry whose user word asks for heap statistics. */
#define VTZPR_VCM_ID_MALLOC 4403

/* Slice budgets the setters accept: above 0 (a budget of 0 would never fire) and not
 * longer than the whole import may take. */
#define VTZPR_TIMESLICE_MAX 8.0

/* Diagnostics of the multiprocessor variable service; null on a single processor. */
extern void (*vtzpr_mp_print_remote_variable_info_hook)(void);
extern void (*vtzpr_mp_print_velolink_info_hook)(unsigned count);

/* The module for the interpreter start (a new reference, or null with an exception). */
PyObject *initvtzprsysmodule(void);

/* The module's types (vtzprsysmodule_types.c), made at every start: each added to the
 * module; 0 or -1 with an exception. */
int vtzprsysmodule_add_types(PyObject *module);
/* Fresh heap statistics (the request word of entry 4403 set to 2, then computed at
 * once) and the bytes in use (vtzprsysmodule_heap.c); 0, or -1 without statistics. */
int vtzprsysmodule_heap_in_use(uint32_t *used);
/* A dictionary's entries taken (live or deleted), live entries and slots - 1
 * (vtzprsysmodule_dict.c); 0, or -1 for a non-dictionary. */
int vtzprsysmodule_dict_info(PyObject *dict, Py_ssize_t *fill, Py_ssize_t *used, Py_ssize_t *mask);
/* Gives a dictionary, in place, a table that takes n entries in all without a resize;
 * *mask = slots - 1. 0; -1 for a non-dictionary; -2 when n is below its entry count or
 * above vtzprsysmodule_dict_presize_max(); -3 with an exception (no memory). */
int vtzprsysmodule_dict_presize(PyObject *dict, Py_ssize_t n, Py_ssize_t *mask);
Py_ssize_t vtzprsysmodule_dict_presize_max(void);

#ifdef __cplusplus
}
#endif
#endif
