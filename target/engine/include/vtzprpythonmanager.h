/* Interpreter management: the interpreter is started (and restarted at RESET) on its own
 * coroutine when the host initialises the engine, with the engine's modules in a fixed
 * order, and shut down at RESET. */
#ifndef VTZPRPYTHONMANAGER_H
#define VTZPRPYTHONMANAGER_H

#include "coro.h"
#include "zpy_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 while the interpreter is up (set only after a complete start). */
extern volatile int vtzpr_python_initialized;
/* The interpreter start coroutine. */
extern coroutine *vtzpr_python_coro;
/* Names of the modules present right after the start; the unimport never removes them.
 * The same names as a set, for the unimport's look-up of every module in sys.modules. */
extern PyObject *static_modules;
extern PyObject *static_module_set;

/* An engine module: returns a new module object (inserted into sys.modules under its
 * name by the caller) or null with an exception. */
typedef PyObject *(*vtzpr_module_init_fn)(void);

/* Extension modules registered by the frame or a board package, built at every start
 * after the engine's own, in registration order. */
typedef struct vtzpr_c_extension_table {
  vtzpr_module_init_fn *functions;
  int count;
} vtzpr_c_extension_table;
extern vtzpr_c_extension_table vtzpr_c_extension_init_fcn_table;
/* 0, or 1 when the table cannot grow (it then stays as it was). */
int vtzpr_add_c_extension_module(vtzpr_module_init_fn init);

/* The engine modules in start order. Slots of parts not yet built are null and skipped;
 * the output modules default to the runtime-library layer's. */
typedef struct vtzpr_engine_modules {
  vtzpr_module_init_fn torlib_stdout, torlib_stderr;
  vtzpr_module_init_fn hostcall, scheduler, vtzprsysmodule;
  vtzpr_module_init_fn datastream, rs232lib, stimuluslib, watcherlib, variable, canmmbaselib, mp;
} vtzpr_engine_modules;
extern vtzpr_engine_modules vtzpr_engine_module_inits;

/* Hooks of the parts around the start: the coroutines of the import and unimport (made
 * afresh at every start, and deleted before every shut-down, so that a suspended import
 * unwinds while the interpreter still runs) and the budget's disarming. Null: nothing. */
extern void (*vtzpr_python_create_coros_hook)(void);
extern void (*vtzpr_python_release_coros_hook)(void);
extern void (*vtzpr_python_disarm_hook)(void);

void vtzpr_python_init(void);
void vtzpr_python_deinit(void);
/* The start coroutine's function; always returns 0. */
void *vtzpr_python_init_modules(void *value);
/* Keeps the names of the modules now in sys.modules (once). */
void vtzpr_python_freeze_modules(void);
void vtzpr_python_exec(const uint8_t *byte_code, size_t length);

#ifdef __cplusplus
}
#endif
#endif
