/* The module `datastream`: variable maps, streams (MatFile) and their descriptions. The
 * prefill and the replay are in vtzprdatastream_replay.c.
 *
 * A stream belongs to the sequence that imported it and stays on that sequence's list
 * until the object goes. It keeps its sequence as handle and generation: at a RESET or
 * after an unimport the record may be gone before the object is, and the object then
 * leaves no list instead of writing into freed memory. */
#include "vtzprdatastream.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "vtzpr_kernel.h"
#include "vtzprdatastream_internal.h"
#include "vtzprmalloc.h"
#include "vtzproverrun.h"
#include "vtzprrpcserver.h"
#include "vtzprsequencelist.h"
#include "vtzprvariable.h"
#include "vtzprvcm.h"

/* Builds the Python module whose maps pair data vector names with variables and whose streams
   carry such a map, a pipe from the host and the buffers for a replay. A script fills a map, then
   passes it to the stream constructor, which locks it, allocates the memory, pickles a description
   for the host and puts the stream on its sequence's list. The command server walks that list and
   reads the descriptions. Both maps and streams can be created only while a sequence is being
   imported. The types, the errors and the name counter live in one global state that the module's
   initialisation resets. */
vtzpr_datastream_state vtzpr_ds;

/* The board's host-shared allocation (vtmem.h, whose STACK_SIZE the coroutines' clashes
 * with): the pipe's address record must be where the host can read it. */
void *malloc_global(size_t size);
void free_global(void *block);

static const char module_doc[] = " Datastream Module \nThis module provides functions for data replay.";
static const char init_phase_text[] = " The object must be created during the sequence init phase.";

/* The references are forgotten without being released. The stream counter goes back to 0 too, so
   the names start again at DataStream_0. */
void vtzpr_datastream_reset(void) { memset(&vtzpr_ds, 0, sizeof vtzpr_ds); }

/* The same text goes to the message log and into the exception; anything beyond 511 characters is
   cut. Before the module is set up there is no error class yet, and RuntimeError stands in. */
void vtzpr_datastream_fail(const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  vtzpr_msg_text(VTZPR_MSG_WARNING, VTZPR_MSG_MODULE_ENGINE, 0, text);
  PyErr_SetString(vtzpr_ds.error ? vtzpr_ds.error : PyExc_RuntimeError, text);
}

static int importing(void) {
  /* There may be no current sequence at all, so the pointer is tested before the state. */
  const vtzpr_sequence *seq = current_sequence;
  return seq && seq->state == VTZPR_SEQ_IMPORTING;
}

/* ---- variable maps --------------------------------------------------------------------- */

static PyObject *map_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  static char *keywords[] = {"TimeVectorName", NULL};
  PyObject *name;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:CreateVariableMap", keywords, &name)) return NULL;
  if (!importing()) {
    PyErr_SetString(vtzpr_ds.error, init_phase_text);
    return NULL;
  }
  vtzpr_variable_map *self = (vtzpr_variable_map *)type->tp_alloc(type, 0);
  if (!self) return NULL;
  self->time_vector_name = Py_NewRef(name);
  self->names = PyList_New(0);
  /* The time vector is entry 0 of the names, so the list has one entry more than there are
     variables: the variable at index i belongs to the name at index i + 1. */
  if (!self->names || PyList_Append(self->names, name) < 0) {
    /* The deallocator copes with this half-built map, since the count is 0 and the remaining
       fields are null. */
    Py_DECREF(self);
    return NULL;
  }
  /* The time vector name may be any object, and only a str adds to the length. */
  if (PyUnicode_Check(name)) self->names_length = (size_t)PyUnicode_GET_LENGTH(name);
  return (PyObject *)self;
}

static void map_dealloc(PyObject *o) {
  vtzpr_variable_map *self = (vtzpr_variable_map *)o;
  PyTypeObject *type = Py_TYPE(o);
  /* Entries past the count may be uninitialised spare room from a failed append, so the count is
     the limit and not the size of the block. */
  for (uint32_t i = 0; i < self->count; ++i) Py_XDECREF(self->variables[i]);
  vtzpr_free(self->variables);
  Py_CLEAR(self->names);
  Py_CLEAR(self->time_vector_name);
  type->tp_free(o);
  Py_DECREF(type);
}

/* Accepts a str for the data-vector name (3.11 has no byte-string names). */
static PyObject *map_add_variable(PyObject *o, PyObject *args) {
  vtzpr_variable_map *self = (vtzpr_variable_map *)o;
  PyObject *name, *variable;
  if (!PyArg_ParseTuple(args, "UO:AddVariable", &name, &variable)) return NULL;
  /* The stream constructor sets this flag, because buffer sizes and the pickled names are derived
     from the map as it is then. */
  if (self->locked) {
    PyErr_SetString(vtzpr_ds.error,
                    " The variable map must be completed before it is used in the data stream constructor.");
    return NULL;
  }
  /* Checked before the name is taken: names and variables stay in step. */
  if (!vtzpr_variable_check(variable)) {
    PyErr_SetString(PyExc_TypeError, " The argument is not of 'variable' or 'dynamicvariable' type.");
    return NULL;
  }
  vtzpr_irq_section lock;
  /* Interrupts stay disabled while the block may move and the pointer is exchanged. The Python
     calls that can raise come after the lock is released. */
  vtzpr_irq_lock(&lock);
  PyObject **grown = vtzpr_realloc(self->variables, sizeof *grown * (self->count + 1u));
  /* The new pointer is stored at once, because a successful reallocation may have freed the old
     block. The count still has its old value, so the map is consistent even if the next step
     fails. */
  if (grown) self->variables = grown;
  vtzpr_irq_unlock(&lock);
  if (!grown) {
    PyErr_SetString(vtzpr_ds.error, " Allocation of memory for variable map failed.\n");
    return NULL;
  }
  /* The name goes in first and the count rises only afterwards. If the append fails, neither the
     names nor the counted variables have changed. */
  if (PyList_Append(self->names, name) < 0) return NULL;
  grown[self->count++] = Py_NewRef(variable);
  self->names_length += (size_t)PyUnicode_GET_LENGTH(name);
  Py_RETURN_NONE;
}

static PyMethodDef map_methods[] = {
    {"AddVariable", map_add_variable, METH_VARARGS,
     "MapVariable(name, variable) --> Adds a data vector name and a variable object to a map object."},
    {NULL, NULL, 0, NULL}};

static PyType_Slot map_slots[] = {{Py_tp_new, map_new},
                                  {Py_tp_dealloc, map_dealloc},
                                  {Py_tp_methods, map_methods},
                                  {Py_tp_doc, "CreateVariableMap(TimeVectorName) --> a variable map"},
                                  {0, NULL}};
static PyType_Spec map_spec = {.name = "datastream.CreateVariableMap",
                               .basicsize = sizeof(vtzpr_variable_map),
                               .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                               .slots = map_slots};

/* ---- streams ------------------------------------------------------------------------- */

/* B: at least 0.1 s and at least 10 steps of one-sample packets. */
static uint32_t default_buffer_size(uint32_t variables) {
  /* With a step of 0.001 s this gives 100 steps; with 0.05 s it gives 2, which is raised to 10. A
     step size that is not positive also yields 10. The cap is applied before the conversion to an
     integer. */
  double steps = vtzpr_step_size > 0 ? 0.1 / vtzpr_step_size : 10;
  uint32_t n = steps > 10 ? (steps > 1e7 ? 10000000u : (uint32_t)steps) : 10u;
  /* The added 1 is the time value, so two variables take 3 times 8 bytes plus the header for each
     packet. */
  return n * ((variables + 1u) * 8u + VTZPR_DATASTREAM_HEADER_SIZE);
}

/* The sequence's list, with interrupts disabled: the command server walks it. */
static void link_stream(vtzpr_sequence *seq, vtzpr_datastream *s) {
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  /* New streams go to the end, so the list keeps the order of creation. The next pointer of a new
     stream is null from the zeroed allocation. */
  struct vtzpr_datastream **tail = &seq->datastreams;
  while (*tail) tail = &(*tail)->next;
  *tail = s;
  s->listed = 1;
  vtzpr_irq_unlock(&lock);
}

/* The record the stream belongs to while it is still that sequence (listed, or the one
 * being created), else null. */
static vtzpr_sequence *owner_record(const vtzpr_datastream *s) {
  if (s->owner_handle == VTZPR_NO_HANDLE || s->owner_generation == 0) {
    /* A record without a registry entry: known only by being listed or being created. */
    for (vtzpr_sequence *q = vtzpr_sequencelist_get(); q; q = q->next)
      if (q == s->owner) return q;
    return vtzpr_creating_sequence == s->owner ? s->owner : NULL;
  }
  /* The generation distinguishes the original sequence from a later one that was given the same
     handle. */
  if (vtzpr_vcm_is_current(s->owner_handle, s->owner_generation)) return vtzpr_vcm_find_sequence(s->owner_handle);
  vtzpr_sequence *creating = vtzpr_creating_sequence;
  /* The record being created is accepted when pointer, handle and generation all match, so a new
     record at a reused address is not mistaken for the owner. */
  if (creating == s->owner && vtzpr_vcm_handle_of(creating) == s->owner_handle &&
      vtzpr_vcm_generation_of(creating) == s->owner_generation)
    return creating;
  return NULL;
}

static void unlink_stream(vtzpr_datastream *s) {
  /* A stream whose construction failed was not linked yet, and it leaves here without touching a
     list. */
  if (!s->listed) return;
  s->listed = 0;
  vtzpr_sequence *seq = owner_record(s);
  if (!seq) return; /* its record has gone (or is going) with its list */
  int found = 0;
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  /* The walk holds the address of the link and not the element, so removing the first stream needs
     no special case. */
  for (struct vtzpr_datastream **link = &seq->datastreams; *link; link = &(*link)->next)
    if (*link == s) {
      *link = s->next;
      found = 1;
      break;
    }
  vtzpr_irq_unlock(&lock);
  s->next = NULL;
  /* The warning is given after the interrupts are enabled again. */
  if (!found)
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " Handle to unlink not found in list, handle = '%p'.", (void *)s);
}

static void stream_dealloc(PyObject *o) {
  vtzpr_datastream *s = (vtzpr_datastream *)o;
  PyTypeObject *type = Py_TYPE(o);
  /* The stream leaves the list before any of its memory is freed, because the command server could
     otherwise reach a stream that is half released. The null tests below allow for a constructor
     that stopped midway. */
  unlink_stream(s);
  if (s->pipe) mpipe_destroy(s->pipe);
  /* This block came from malloc_global and has to go back through its counterpart, unlike the
     buffers below. */
  if (s->address_record) free_global(s->address_record);
  vtzpr_free(s->receive_buffer);
  vtzpr_free(s->store_buffer);
  vtzpr_free(s->description);
  Py_CLEAR(s->variable_map);
  type->tp_free(o);
  Py_DECREF(type);
}

/* The description the host asks for (command 10): a pickle of
 * ((name, data file, sequence file, pipe record address, 0, 0, 0, host-to-board bytes),
 *  (data type, downsampling, names, step size, epsilon)). 0, or -1 with an error. */
static int describe(vtzpr_datastream *s) {
  /* Each step runs only if the one before it succeeded, so a single test of the pickle at the end
     covers them all. The buffer bytes given here equal the size with which the pipe was created. */
  PyObject *a = Py_BuildValue("(sssIIIII)", s->stream_name, s->data_file_name, s->sequence_file_name,
                              (unsigned)(uintptr_t)s->address_record, 0u, 0u, 0u, 8u * s->buffer_size);
  PyObject *b =
      a ? Py_BuildValue("(IIOdd)", s->data_type, s->downsampling, s->variable_map->names, vtzpr_step_size, s->epsilon)
        : NULL;
  PyObject *pair = b ? PyTuple_Pack(2, a, b) : NULL;
  Py_XDECREF(a);
  Py_XDECREF(b);
  PyObject *pickled = pair ? zpy_pickle_dumps(pair) : NULL;
  Py_XDECREF(pair);
  /* The overrun is tested before the pickle itself, so it is reported as an overrun and not as a
     pickling failure. */
  if (PyTestOverrun_CheckPreemption()) {
    Py_XDECREF(pickled);
    PyErr_SetString(PyExc_TestOverrunError ? PyExc_TestOverrunError : PyExc_RuntimeError,
                    " Test overrun occurred during the preparation of data stream information.");
    return -1;
  }
  if (!pickled) {
    /* Whatever Python error stopped the chain is replaced by the module's own error. */
    PyErr_Clear();
    PyErr_SetString(vtzpr_ds.error, " Could not pickle data for VTRPC_RSM_GET_DATA_STREAM_INFO.");
    return -1;
  }
  const uint32_t n = (uint32_t)PyBytes_GET_SIZE(pickled);
  /* The bytes are copied into the stream's own block, so the command server can read them without
     a Python object. */
  s->description = vtzpr_malloc(n);
  if (s->description) {
    memcpy(s->description, PyBytes_AS_STRING(pickled), n);
    s->description_length = n;
  }
  /* The pickle is released before the allocation is checked, which serves the good and the failing
     path alike. */
  Py_DECREF(pickled);
  if (!s->description) {
    PyErr_SetString(vtzpr_ds.error, " Memory allocation failed.");
    return -1;
  }
  return 0;
}

/* Pipe, buffers and store; 0, or -1 with DataStreamError. */
static int allocate(vtzpr_datastream *s) {
  const uint32_t b = s->buffer_size;
  /* For a buffer size of 1000 the pipe takes 8000 bytes from the host, the receive buffer 1000 and
     the store 9000, as much as the pipe and the receive buffer together. */
  const int st = mpipe_create(1, VTZPR_DATASTREAM_REPORT_BYTES, 8u * b, NULL, -1, -1, &s->pipe);
  /* Lack of memory gets its own text; any other status, or a missing pipe, counts as a failed
     initialisation. */
  if (st == MQUEUE_NO_MEMORY) {
    PyErr_SetString(vtzpr_ds.error, " Could not allocate memory to pipe.");
    return -1;
  }
  if (st != 0 || !s->pipe) {
    PyErr_SetString(vtzpr_ds.error, " Could not initialize pipe.");
    return -1;
  }
  s->address_record = malloc_global(12);
  s->receive_buffer = vtzpr_malloc(b);
  s->store_bytes = 9u * b;
  s->store_buffer = vtzpr_malloc(s->store_bytes);
  /* Whatever was obtained stays in the stream, and the caller's release of the object frees it. */
  if (!s->address_record || !s->receive_buffer || !s->store_buffer) {
    PyErr_SetString(vtzpr_ds.error, " Not enough memory for data stream buffer.");
    return -1;
  }
  /* The host is told only the address of this record, so it has to be filled before the
     description goes out. */
  mpipe_save_address(s->pipe, s->address_record);
  /* The capacity counts whole packets. If a sample and its header took 40 bytes together, a store
     of 9000 bytes would hold 225 of them. */
  s->capacity = s->store_bytes / (vtzpr_datastream_sample_bytes(s) + VTZPR_DATASTREAM_HEADER_SIZE);
  s->stored = -1;
  s->store_mode = STORE_LIVE;
  return 0;
}

static PyObject *stream_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  static char *keywords[] = {"DataStreamName", "VariableMap", "BufferSize",   "Epsilon",
                             "BufferLevel",    "DataType",    "Downsampling", NULL};
  const char *file_name;
  PyObject *map;
  unsigned int buffer_size = 0, data_type = VTZPR_DATASTREAM_FLOAT64, downsampling = 0;
  double epsilon = 0.0, level = 0.3;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "sO|IddII:MatFile", keywords, &file_name, &map, &buffer_size, &epsilon,
                                   &level, &data_type, &downsampling))
    return NULL;
  vtzpr_sequence *seq = current_sequence;
  /* All arguments are checked before the object is allocated, so the refusals up to there have
     nothing to undo. */
  if (!importing()) return PyErr_SetString(vtzpr_ds.error, init_phase_text), NULL;
  if (data_type != VTZPR_DATASTREAM_FLOAT64)
    return PyErr_SetString(vtzpr_ds.error, " The data type is not supported."), NULL;
  char text[160];
  /* The condition is written as a negated range, so that a NaN is refused as well; the same holds
     for epsilon below. */
  if (!(level >= 0.1 && level <= 1.0)) {
    snprintf(text, sizeof text, " The buffer level (%0.2f) is invalid. The limits of the buffer level are 0.1 and 1.0.",
             level);
    return PyErr_SetString(vtzpr_ds.error, text), NULL;
  }
  if (!(epsilon >= 0.0 && epsilon <= 0.25)) {
    snprintf(text, sizeof text, " The value '%0.2f' for Epsilon is invalid. The limits for Epsilon are 0.0 and 0.25.",
             epsilon);
    return PyErr_SetString(vtzpr_ds.error, text), NULL;
  }
  /* 256 characters would leave the field without its terminator. */
  if (strlen(file_name) >= 256)
    return PyErr_SetString(vtzpr_ds.error, " The data file name is limited to 256 characters."), NULL;
  /* The cast to a map further down relies on this check, and the map type allows subclasses. */
  if (!PyObject_TypeCheck(map, vtzpr_ds.map_type))
    return PyErr_SetString(PyExc_TypeError, " The argument is not of 'VariableMap' type."), NULL;

  vtzpr_datastream *s = (vtzpr_datastream *)type->tp_alloc(type, 0);
  if (!s) return NULL;
  s->owner = seq;
  /* Handle and generation are stored next to the pointer, so the owner can be looked up later
     without following a pointer that may be stale. */
  s->owner_handle = vtzpr_vcm_handle_of(seq);
  s->owner_generation = vtzpr_vcm_generation_of(seq);
  s->data_type = data_type;
  s->downsampling = downsampling;
  s->epsilon = epsilon;
  s->buffer_level = level;
  /* The copy leaves the last byte alone, and the zeroed allocation has already made it the
     terminator. */
  strncpy(s->data_file_name, file_name, sizeof s->data_file_name - 1);
  s->variable_map = (vtzpr_variable_map *)Py_NewRef(map);
  /* The map is locked before its count enters the default buffer size, so the sizes and the
     description agree on the number of variables. */
  s->variable_map->locked = 1;
  s->last_header = (vtzpr_datastream_packet_header){0, 0xFFFFFFFFu, 0, 1, 0};
  /* A buffer size of 0, which is also the default, asks for the computed size. */
  s->buffer_size = buffer_size ? buffer_size : default_buffer_size(s->variable_map->count);
  if (allocate(s) < 0) {
    /* The release runs the deallocator, which frees what was allocated so far and gives the map
       back. */
    Py_DECREF(s);
    return NULL;
  }
  snprintf(s->stream_name, sizeof s->stream_name, "DataStream_%d", vtzpr_ds.stream_counter);
  snprintf(s->sequence_file_name, sizeof s->sequence_file_name, "%s", seq->file_name);
  /* The number is used up even if the description then fails, so the names may have gaps but do
     not repeat until the state is reset. */
  vtzpr_ds.stream_counter++;
  if (describe(s) < 0) {
    Py_DECREF(s);
    return NULL;
  }
  /* Linking comes last, so the command server meets only streams that already have their pipe and
     their description. */
  link_stream(seq, s);
  return (PyObject *)s;
}

static PyObject *stream_replay(PyObject *o, PyObject *unused) {
  (void)unused;
  return vtzpr_datastream_replay((vtzpr_datastream *)o);
}

static PyMethodDef stream_methods[] = {
    {"Replay", stream_replay, METH_NOARGS, "Replay() --> Starts the data stream replay."}, {NULL, NULL, 0, NULL}};

static PyType_Slot stream_slots[] = {
    {Py_tp_new, stream_new},
    {Py_tp_dealloc, stream_dealloc},
    {Py_tp_methods, stream_methods},
    {Py_tp_doc, "MatFile(DataStreamName, VariableMap, BufferSize, Epsilon, BufferLevel, DataType, Downsampling)"},
    {0, NULL}};
/* Without the base type flag Python code cannot derive from a stream, whereas it can derive from a
   variable map. */
static PyType_Spec stream_spec = {.name = "datastream.MatFile",
                                  .basicsize = sizeof(vtzpr_datastream),
                                  .flags = Py_TPFLAGS_DEFAULT,
                                  .slots = stream_slots};

/* ---- the command server's view ---------------------------------------------------------- */

struct vtzpr_datastream *vtzpr_datastream_next(const struct vtzpr_datastream *stream) {
  return stream ? stream->next : NULL;
}

/* The outputs are set to null and 0 first, so they are defined on failure too. The bytes remain
   the stream's property and are valid as long as the stream exists. */
int vtzpr_datastream_description(const struct vtzpr_datastream *stream, const uint8_t **bytes, uint32_t *length) {
  *bytes = NULL;
  *length = 0;
  if (!stream || !stream->description) return -1;
  *bytes = stream->description;
  *length = stream->description_length;
  return 0;
}

/* ---- the module ------------------------------------------------------------------------ */

static struct PyModuleDef datastream_def = {
    .m_base = PyModuleDef_HEAD_INIT, .m_name = "datastream", .m_doc = module_doc, .m_size = -1};

PyObject *initdatastream(void) {
  vtzpr_datastream_reset();
  PyObject *m = PyModule_Create(&datastream_def);
  /* Each object is created only if the one before it exists. A single test of the last one is
     therefore enough, and after a failure the later ones are null. */
  PyObject *map_type = m ? PyType_FromSpec(&map_spec) : NULL;
  PyObject *stream_type = map_type ? PyType_FromSpec(&stream_spec) : NULL;
  PyObject *iterator_type = stream_type ? PyType_FromSpec(&vtzpr_replay_iterator_spec) : NULL;
  PyObject *error = iterator_type ? PyErr_NewException("datastream.DataStreamError", NULL, NULL) : NULL;
  PyObject *map_error = error ? PyErr_NewException("datastream.VariableMapError", NULL, NULL) : NULL;
  /* Adding to the module takes a new reference each time, so the ones created above are still
     owned here and pass to the global state. */
  if (map_error && PyModule_AddObjectRef(m, "CreateVariableMap", map_type) == 0 &&
      PyModule_AddObjectRef(m, "MatFile", stream_type) == 0 &&
      PyModule_AddObjectRef(m, "ReplayIterator", iterator_type) == 0 &&
      PyModule_AddObjectRef(m, "DataStreamError", error) == 0 &&
      PyModule_AddObjectRef(m, "VariableMapError", map_error) == 0 &&
      PyModule_AddIntConstant(m, "FLOAT64", VTZPR_DATASTREAM_FLOAT64) == 0) {
    /* The state keeps these references. */
    vtzpr_ds.map_type = (PyTypeObject *)map_type;
    vtzpr_ds.stream_type = (PyTypeObject *)stream_type;
    vtzpr_ds.iterator_type = (PyTypeObject *)iterator_type;
    vtzpr_ds.error = error;
    vtzpr_ds.map_error = map_error;
    return m;
  }
  /* On failure the global state has not received any of these, so they are all released here, with
     the null ones skipped. */
  Py_XDECREF(map_error);
  Py_XDECREF(error);
  Py_XDECREF(iterator_type);
  Py_XDECREF(stream_type);
  Py_XDECREF(map_type);
  Py_XDECREF(m);
  vtzpr_error(VTZPR_MSG_MODULE_ENGINE, 0, " Cannot initialize module 'datastream'.");
  /* Python expects an exception along with a null module, so one is set if the failed step left
     none. */
  if (!PyErr_Occurred()) PyErr_NoMemory();
  return NULL;
}
