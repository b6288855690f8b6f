/* A board image for the cross-process test of dynamic variables: it starts the
 * interpreter, lets a sequence create two dynamic variables while it imports, publishes
 * where the list is, reads the values through Python whenever the host asks, and leaves
 * on the stop request. */
#include <stdio.h>
#include <stdlib.h>

#include "dynvar_probe.h"
#include "vtzprpythonmanager.h"
#include "vtzprvariable.h"
#include "zpr_sim.h"

/* Shared with the host through board memory: the host writes request, this image writes the rest.
   The release stores to state and reply come after the data they announce, so a host that loads
   them with acquire also sees that data. */
static struct dynvar_probe probe;

/* Doubles the buffer from 1 MiB until a read returns nothing: a 1.5 MiB file takes two reads and a
   third that ends the loop. An empty file gives -1. */
static int load(const char *path, const uint8_t **buf, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f) return -1;
  uint8_t *data = NULL;
  size_t n = 0, cap = 0, got;
  do {
    if (n == cap) {
      uint8_t *grown = realloc(data, cap = cap ? 2 * cap : 1 << 20);
      if (!grown) break;
      data = grown;
    }
    got = fread(data + n, 1, cap - n, f);
    n += got;
  } while (got > 0);
  fclose(f);
  *buf = data;
  *size = n;
  return data && n ? 0 : -1;
}

/* The reference is borrowed, so callers must not release it. */
static PyObject *main_object(const char *name) {
  return PyDict_GetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), name);
}

static int start(void) {
  if (load(ZPR_DYNVAR_STDLIB, &vtzpr_stdlib_bcg_file_buf, &vtzpr_stdlib_bcg_file_size) < 0) return -1;
  vtzpr_engine_module_inits.variable = initvariable;
  vtzpr_python_init();
  if (!vtzpr_python_initialized) return -1;
  /* The variables are created under sequence 5, which the host finds in their records as
     ZPRSequence_5. */
  zpy_set_current_sequence(1, 5, 1);
  int r = PyRun_SimpleString(
      "import zprlib.dynamicvariable as zdv\n"
      "speed = zdv.DynamicVariable('speed', 1.5)\n"
      "gain = zdv.DynamicVariable('gain')\n");
  zpy_set_current_sequence(0, 0, 0);
  return r;
}

static void read_values(void) {
  const char *names[2] = {"speed", "gain"};
  for (int i = 0; i < 2; ++i) {
    PyObject *v = vtzpr_variable_getValue_custom(main_object(names[i]));
    /* -1.0 stands for a failed read; clearing the error keeps it from reaching the next variable. */
    probe.values[i] = v ? PyFloat_AsDouble(v) : -1.0;
    Py_XDECREF(v);
    PyErr_Clear();
  }
}

int main(void) {
  probe.magic = DVPROBE_MAGIC;
  sim_ctl()->image_anchor = sim_ptr_to_board(&probe);
  int ok = start() == 0;
  /* These are the addresses of the list pointer and the counter themselves, so the host
     dereferences once more. */
  probe.list_address = sim_ptr_to_board(&vtzpr_global_dynamic_variables_array);
  probe.count_address = sim_ptr_to_board(&vtzpr_global_dynamic_variables_array_counter);
  __atomic_store_n(&probe.state, ok ? DVPROBE_READY : DVPROBE_FAILED, __ATOMIC_RELEASE);
  while (!sim_stop_requested()) {
    uint32_t request = __atomic_load_n(&probe.request, __ATOMIC_ACQUIRE);
    /* Request 1 against reply 0 causes one read; storing the reply makes them equal and the loop
       idles. */
    if (ok && request != probe.reply) {
      read_values();
      __atomic_store_n(&probe.reply, request, __ATOMIC_RELEASE);
    } else {
      sim_cpu_idle();
    }
  }
  sim_stop_answer();
  if (ok) vtzpr_python_deinit();
  return ok ? 0 : 1;
}
