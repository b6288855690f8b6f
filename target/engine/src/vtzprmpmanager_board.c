/* The multiprocessor variable service on the board: the protocol of vtzprmpmanager.c
 * over channel 8 of the link driver's ports, the owner's variables found in the model's
 * variable description, set up at every interpreter start, and the variable module's
 * seam. On a single processor the seam is there and says so; nothing else runs. */
#include <stdio.h>
#include <string.h>

#include "background.h"
#include "hsvc_routing.h"
#include "torlib_cfg.h"
#include "vtvl.h"
#include "vtvl_mp.h"
#include "vtzpr_kernel.h"
#include "vtzprmodelinterface.h"
#include "vtzprmpmanager.h"
#include "vtzproverrun.h"
#include "vtzprpythonmanager.h"
#include "vtzprsequencemanager.h"
#include "vtzprsysmodule.h"
#include "vtzprvariable.h"
#include "vtzprvariablemanager.h"

#define CHANNEL 8u
#define REPLY_WAIT_PASSES 1000000u

/* Set at the first interpreter start on more than one processor. */
void (*vtzpr_mp_vl_read_hook)(void);
void (*vtzpr_mp_vl_write_hook)(void);
void (*vtzpr_mp_print_remote_variable_info_hook)(void);
void (*vtzpr_mp_print_velolink_info_hook)(unsigned count);

static vtzpr_mp_node node;
static int node_up;
/* The background's pass is running: a wait inside the background never enters it. */
static volatile int in_pass;

/* ---- the link ---- */

static uint32_t link_read32(void *ctx, unsigned port, unsigned word) {
  (void)ctx;
  return vtvl_read32(port, CHANNEL, word);
}
static void link_write32(void *ctx, unsigned port, unsigned word, uint32_t value) {
  (void)ctx;
  vtvl_write32(port, CHANNEL, word, value);
}
/* A slot is one 8-byte move; its bytes travel as they are (a double only carries them). */
static uint64_t link_read64(void *ctx, unsigned port, unsigned word) {
  (void)ctx;
  double d = vtvl_read64(port, CHANNEL, word);
  uint64_t v;
  memcpy(&v, &d, sizeof v);
  return v;
}
static void link_write64(void *ctx, unsigned port, unsigned word, uint64_t value) {
  (void)ctx;
  double d;
  memcpy(&d, &value, sizeof d);
  vtvl_write64(port, CHANNEL, word, d);
}
static void link_fence(void *ctx) {
  (void)ctx;
  vtvl_store_fence();
}

/* ---- the owner's variables ---- */

/* Plain C over the global manager's image: the background may run it while the
 * simulation runs, and no interpreter call is made. Pointer types are followed once. */
static int lookup(void *ctx, const char *short_name, int *data_type, void **address, unsigned *size, unsigned *flags) {
  (void)ctx;
  if (!vtzpr_python_initialized) return -1;
  int valid = 0;
  (void)vtzpr_variablemanager_constants(&valid);
  vtzpr_variablemanager_object *m = (vtzpr_variablemanager_object *)vtzpr_variablemanager_trc_file_open_free();
  if (!valid || !m || !m->trz.image) return -1;
  vtzpr_trz_info info;
  vtzpr_trz_error err;
  if (vtzpr_trz_lookup(&m->trz, short_name, strlen(short_name), 0, &info, NULL, NULL, &err) < 0) return -1;
  int bytes = vtzpr_trz_type_size(info.data_type);
  if (bytes <= 0 || vtzpr_trz_non_ptr_type(info.data_type) < 0 || !info.address) return -1;
  char *base = (char *)(uintptr_t)info.address;
  if (info.data_type & 1u) base = *(char *volatile *)base;
  if (!base) return -1;
  *data_type = (int)info.data_type;
  *address = base + info.offset;
  *size = (unsigned)bytes;
  *flags = info.flags;
  return 0;
}

/* ---- set-up ---- */

static void print_line(void *ctx, const char *line) {
  (void)ctx;
  vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "%s", line);
}
static void warn(void *ctx, const char *text) {
  (void)ctx;
  vtzpr_warning(0, 0, "%s", text);
}
static void print_remote_variables(void) { vtzpr_mp_print_remote_variable_info(&node, print_line, NULL); }
static void print_velolinks(unsigned count) { vtzpr_mp_print_velolink_info(&node, count, print_line, NULL); }

static void server_loop(void) {
  in_pass = 1;
  vtzpr_mp_server_pass(&node);
  in_pass = 0;
}
static void vl_read(void) { vtzpr_mp_vl_read(&node); }
static void vl_write(void) { vtzpr_mp_vl_write(&node); }

/* Once per application: the routing from the start's connection matrix and the
 * application name from the path the loader wrote. Later interpreter starts keep the
 * node (elements the partners hold for us stay valid). */
static void node_setup(void) {
  const int n = torlib_num_cpus, own = torlib_cpu_id;
  int via[VTZPR_MP_MAX_CPUS], neighbour[VTZPR_MP_PORTS];
  for (int i = 0; i < VTZPR_MP_MAX_CPUS; ++i) via[i] = -1;
  for (int p = 0; p < VTZPR_MP_PORTS; ++p) neighbour[p] = -1;
  if (n > 1 && vtvl_mp_connections && hsvc_via_matrix)
    for (int k = 0; k < n && k < VTZPR_MP_MAX_CPUS; ++k) {
      const int port = vtvl_mp_connections[own * n + k];
      if (k != own && port >= 0 && port < VTZPR_MP_PORTS) neighbour[port] = k;
      const int hop = hsvc_via_matrix[own * n + k];
      if (k != own && hop >= 0 && hop < n) via[k] = vtvl_mp_connections[own * n + hop];
    }
  char path[257];
  const volatile char *cfg = (const volatile char *)(torlib_cfg_base() + VTZPR_CFG_APPLICATION_PATH);
  for (size_t i = 0; i < 256; ++i) path[i] = cfg[i];
  path[256] = 0;
  const vtzpr_mp_link link = {link_read32, link_write32, link_read64, link_write64, link_fence, NULL, warn};
  vtzpr_mp_node_init(&node, own, n, via, neighbour, path, &link, lookup, NULL);
  /* A partner on a loaded host may miss many of our passes before it answers. */
  node.reply_wait_passes = REPLY_WAIT_PASSES;
  node_up = 1;
  if (n < 2) return;
  if (torlib_background_hook(server_loop) != 0)
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "initmp: the multiprocessor server could not be registered.");
  vtzpr_mp_vl_read_hook = vl_read;
  vtzpr_mp_vl_write_hook = vl_write;
  vtzpr_mp_print_remote_variable_info_hook = print_remote_variables;
  vtzpr_mp_print_velolink_info_hook = print_velolinks;
}

static struct PyModuleDef mp_module = {PyModuleDef_HEAD_INIT, "mp", NULL, -1, NULL, NULL, NULL, NULL, NULL};

PyObject *initmp(void) {
  if (!node_up) node_setup();
  return PyModule_Create(&mp_module);
}

vtzpr_mp_node *vtzpr_mp_board_node(void) { return node_up ? &node : NULL; }

/* ---- the variable module's seam ---- */

static int multiprocessor(void) { return node_up && node.num_cpus > 1; }
static const char *local_application_name(void) { return node.local_name; }

static PyObject *creation_error(int result, const char *path) {
  char text[VTZPR_MP_NAME + VTZPR_MP_SHORT_NAME + 160];
  vtzpr_mp_result_text(result, path, text, sizeof text);
  PyErr_SetString(vtzpr_variable_error, text);
  return NULL;
}

/* The server answers in the background, which cannot run while this slice holds the
 * processor: the slice gives the rest of its time away at once, and a later slice looks
 * again. An import without a suspending budget (none in a test's plain call) serves the
 * request itself from the background. */
static int wait_for_server(void) {
  if (PyTestOverrun_Mode == PYTEST_OVR_SUSPEND) {
    PyTestOverrun_Setup(-1.0, PYTEST_OVR_SUSPEND);
    return PyTestOverrun_CheckPreemption();
  }
  if (PyTestOverrun_CheckPreemption()) return 1;
  if (vtzpr_sim_state && !in_pass) server_loop();
  return 0;
}

static vtzpr_mp_element *create(const char *short_name, const char *request, int importing, int *data_type) {
  if (!importing) {
    PyErr_SetString(vtzpr_variable_error,
                    "Creating remote variables in multiprocessor systems is only possible in "
                    "the initialization phase of the sequence.");
    return NULL;
  }
  if (!*short_name) {
    PyErr_SetString(vtzpr_variable_error, "Invalid TRC-path, expected format is e.g. 'slave/currentTime'.");
    return NULL;
  }
  int result = vtzpr_mp_request_post(&node, request);
  if (result != VTZPR_MP_OK) return (vtzpr_mp_element *)creation_error(result, request);
  vtzpr_mp_element *e = NULL;
  while (!vtzpr_mp_request_done(&node, &result, &e))
    if (wait_for_server()) {
      vtzpr_mp_request_abandon(&node);
      PyErr_SetString(PyExc_TestOverrunError ? PyExc_TestOverrunError : PyExc_RuntimeError,
                      "Test overrun occurred while creating remote variable.");
      return NULL;
    }
  if (result != VTZPR_MP_OK || !e) return (vtzpr_mp_element *)creation_error(result, request);
  *data_type = vtzpr_trz_non_ptr_type((uint32_t)e->data_type);
  if (*data_type < 0) {
    vtzpr_mp_dealloc(e);
    return (vtzpr_mp_element *)creation_error(VTZPR_MP_FAILED, request);
  }
  return e;
}

static void *read_slot(vtzpr_mp_element *e) { return &e->read_value; }
static void *write_slot(vtzpr_mp_element *e) {
  e->changed = 1;
  return &e->write_back;
}
static void release(vtzpr_mp_element *e) { vtzpr_mp_dealloc(e); }

static const vtzpr_variable_mp_service service = {multiprocessor, local_application_name, create, read_slot, write_slot,
                                                  release};
const vtzpr_variable_mp_service *vtzpr_variable_mp = &service;
