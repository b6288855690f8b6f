/* The scheduler module: the tree of a sequence's iterators and its traversal, once per
 * slice. Every node owns its children (a list, newest first) and its iterator; a
 * Parallel or ParallelRace object in a tree owns the node that advances it, and the node
 * owns the object as its iterator: that cycle is broken whenever a node leaves its
 * parent's list. With the cycle collector off, the explicit release here is what frees a
 * sequence's generators and frames, so a node that is released releases its whole
 * subtree. */
#include "vtzprscheduler.h"

#include <inttypes.h>
#include <string.h>

#include "vtzpr_kernel.h"
#include "vtzproverrun.h"

static const char module_doc[] =
    " Scheduler Module \nThis module provides functions for execution concurrent operations within a test "
    "sequence. \nEvery concurrent operation consists of a generator object (an instance of a function "
    "containing a 'yield' statement). \nThe scheduler will 'advance' each active generator object exactly "
    "once for each base rate step. \nGenerator objects can be hierachically composed together with different "
    "wait or abort conditions. \n ";

/* The module's objects in the running interpreter. The engine holds a reference to each
 * type and the error (dropped by vtzprscheduler_release before the interpreter is
 * finalised); a new interpreter starts from scheduler_state_reset. */
struct scheduler_state {
  PyTypeObject *parallel_type;
  PyTypeObject *race_type;
  PyObject *error;
  /* The root made last, for _print_tree; not a reference: a root forgets itself here when
   * it is released. */
  vtzpr_scheduler_node *root;
};
static struct scheduler_state state;

/* The objects of an earlier interpreter went with it: forgotten, not released. */
static void scheduler_state_reset(void) { state = (struct scheduler_state){0}; }

static int is_node(PyObject *o) {
  return o && ((state.parallel_type && Py_IS_TYPE(o, state.parallel_type)) ||
               (state.race_type && Py_IS_TYPE(o, state.race_type)));
}

static vtzpr_scheduler_node *as_node(PyObject *o) { return (vtzpr_scheduler_node *)o; }

static vtzpr_scheduler_node *node_alloc(PyTypeObject *type) {
  vtzpr_scheduler_node *n = PyObject_GC_New(vtzpr_scheduler_node, type);
  if (!n) return NULL;
  memset((char *)n + sizeof(PyObject), 0, sizeof *n - sizeof(PyObject));
  PyObject_GC_Track((PyObject *)n);
  return n;
}

/* ---- releasing ------------------------------------------------------------------- */

/* Drops a node that has left its parent's list. A Parallel/ParallelRace object that it
 * advances lets go of it first, or the two would keep each other alive. */
static void release_child(vtzpr_scheduler_node *child) {
  if (is_node(child->iterator) && as_node(child->iterator)->tree_node == child) {
    vtzpr_scheduler_node *self_ref = as_node(child->iterator)->tree_node;
    as_node(child->iterator)->tree_node = NULL;
    Py_DECREF(self_ref);
  }
  Py_DECREF(child);
}

/* Takes each child off the list before releasing it: releasing runs Python code (a
 * generator's finally blocks). */
static void release_children(vtzpr_scheduler_node *node) {
  while (node->first_child) {
    vtzpr_scheduler_node *child = node->first_child;
    node->first_child = child->next_sibling;
    child->next_sibling = NULL;
    release_child(child);
  }
}

static int node_clear(PyObject *o) {
  vtzpr_scheduler_node *n = as_node(o);
  release_children(n);
  Py_CLEAR(n->arguments);
  Py_CLEAR(n->iterator);
  Py_CLEAR(n->frame);
  Py_CLEAR(n->tree_node);
  return 0;
}

static int node_traverse(PyObject *o, visitproc visit, void *arg) {
  vtzpr_scheduler_node *n = as_node(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(n->arguments);
  Py_VISIT(n->iterator);
  Py_VISIT(n->frame);
  Py_VISIT(n->tree_node);
  for (vtzpr_scheduler_node *c = n->first_child; c; c = c->next_sibling) Py_VISIT(c);
  return 0;
}

static void node_dealloc(PyObject *o) {
  PyTypeObject *type = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  if (state.root == as_node(o)) state.root = NULL;
  node_clear(o);
  PyObject_GC_Del(o);
  Py_DECREF(type);
}

void delete_generator_tree_recursive(vtzpr_scheduler_node *node, int depth) {
  (void)depth;
  if (!node) return;
  release_children(node);
  Py_CLEAR(node->iterator);
  Py_CLEAR(node->frame);
}

/* ---- building ------------------------------------------------------------------- */

/* The frame of a generator (a new reference), or null for any other iterator. */
static PyObject *generator_frame(PyObject *it) {
  if (!it || !PyGen_Check(it)) return NULL;
  PyObject *f = PyObject_GetAttrString(it, "gi_frame");
  if (!f) {
    PyErr_Clear();
    return NULL;
  }
  if (!PyFrame_Check(f)) Py_CLEAR(f);
  return f;
}

/* Puts `iterator` (whose reference the new node takes over) at the head of the parent's
 * children; 0, or -1 with an exception and the reference dropped. */
static int add_child(vtzpr_scheduler_node *parent, PyObject *iterator) {
  if (is_node(iterator) && as_node(iterator)->tree_node) {
    Py_DECREF(iterator);
    PyErr_SetString(state.error, "the Parallel/ParallelRace object is already advanced by another generator");
    return -1;
  }
  vtzpr_scheduler_node *child = node_alloc(state.parallel_type);
  if (!child) {
    Py_DECREF(iterator);
    PyErr_SetString(PyExc_MemoryError, "vtzprscheduler: no memory to allocate SchedulerNode");
    return -1;
  }
  child->node_type = VTZPR_NODE_CHILD;
  child->depth = parent->depth + 1;
  child->frame = Py_XNewRef(parent->frame);
  child->iterator = iterator;
  if (is_node(iterator)) as_node(iterator)->tree_node = (vtzpr_scheduler_node *)Py_NewRef((PyObject *)child);
  child->next_sibling = parent->first_child;
  parent->first_child = child;
  return 0;
}

vtzpr_scheduler_node *vtzprscheduler_create_sequence(PyObject *main_generator) {
  if (!state.parallel_type) {
    PyErr_SetString(PyExc_RuntimeError, "the scheduler module is not initialised");
    return NULL;
  }
  if (!main_generator || !PyGen_Check(main_generator) || !PyIter_Check(main_generator)) {
    static const char text[] =
        "scheduler._create_sequence(): The given argument is not a generator object (argument number %d is of "
        "type '%s')";
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, -8208, text, 0, "");
    PyErr_Format(PyExc_TypeError, text, 0, "");
    return NULL;
  }
  vtzpr_scheduler_node *root = node_alloc(state.parallel_type);
  if (!root) {
    PyErr_SetString(PyExc_MemoryError, "vtzprscheduler: no memory to allocate SchedulerNode");
    return NULL;
  }
  root->node_type = VTZPR_NODE_PARALLEL;
  root->iterator = Py_NewRef(main_generator);
  root->frame = generator_frame(main_generator);
  state.root = root;
  return root;
}

/* ---- advancing ------------------------------------------------------------------- */

/* A level of the tree that an error passes gets one traceback entry: the frame where
 * the level's generator waits at its yield, unless the traceback already starts with
 * that frame (a Parallel's node shares the frame of the generator that yielded it). */
static void note_error_below(const vtzpr_scheduler_node *node) {
  if (!node->frame || !PyFrame_Check(node->frame)) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " error: treenode->frame is not a FrameObject ");
    return;
  }
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  int same = tb && PyTraceBack_Check(tb) && (PyObject *)((PyTracebackObject *)tb)->tb_frame == node->frame;
  PyErr_Restore(type, value, tb);
  if (!same) (void)PyTraceBack_Here((PyFrameObject *)node->frame);
}

/* Advances the children; VTZPR_TREE_ERROR, or ACTIVE while some remain, or FINISHED
 * when none is left. */
static int advance_children(vtzpr_scheduler_node *node) {
  int any_finished = 0;
  vtzpr_scheduler_node **link = &node->first_child;
  while (*link) {
    vtzpr_scheduler_node *child = *link;
    int r = traverse_generator_tree_recursive(child);
    if (r == VTZPR_TREE_ERROR) {
      note_error_below(node);
      return VTZPR_TREE_ERROR;
    }
    if (r == VTZPR_TREE_FINISHED && node->node_type != VTZPR_NODE_RACE) {
      *link = child->next_sibling;
      child->next_sibling = NULL;
      release_child(child);
      continue;
    }
    if (r == VTZPR_TREE_FINISHED) any_finished = 1;
    link = &child->next_sibling;
  }
  /* A race ends with its first finisher; the others have had their advance. */
  if (node->node_type == VTZPR_NODE_RACE && any_finished) release_children(node);
  return node->first_child ? VTZPR_TREE_ACTIVE : VTZPR_TREE_FINISHED;
}

int traverse_generator_tree_recursive(vtzpr_scheduler_node *node) {
  for (;;) {
    /* A node with active children does not advance its own iterator. */
    if (node->first_child) {
      int r = advance_children(node);
      if (r != VTZPR_TREE_FINISHED) return r;
    }
    if (!node->iterator) return VTZPR_TREE_FINISHED;
    PyObject *it = Py_NewRef(node->iterator);
    PyObject *value = Py_TYPE(it)->tp_iternext ? Py_TYPE(it)->tp_iternext(it) : NULL;
    if (!value) {
      Py_DECREF(it);
      if (!PyErr_Occurred()) return VTZPR_TREE_FINISHED;
      if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return VTZPR_TREE_FINISHED;
      }
      if (PyExc_TestOverrunError && PyErr_ExceptionMatches(PyExc_TestOverrunError))
        vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0,
                      "vtzpr_scheduler: An PyExc_TestOverrunError occured in Parallel()/ParallelRace() ");
      return VTZPR_TREE_ERROR;
    }
    if (value == Py_None || !PyIter_Check(value)) {
      /* None, numbers, anything else: the node waits for the next slice. */
      Py_DECREF(value);
      Py_DECREF(it);
      return VTZPR_TREE_ACTIVE;
    }
    /* The node's frame is where its generator now waits; the child starts from it. An
     * iterator of another kind keeps the frame of the generator that yielded it. */
    PyObject *frame = generator_frame(it);
    if (frame) Py_XSETREF(node->frame, frame);
    Py_DECREF(it);
    if (add_child(node, value) < 0) return VTZPR_TREE_ERROR;
    /* The new child is advanced in this slice. A tree of C iterators that keep yielding
     * finished iterators would never reach the interpreter's own checks. */
    if (PyTestOverrun_CheckPreemption()) {
      PyErr_SetString(PyExc_TestOverrunError ? PyExc_TestOverrunError : PyExc_RuntimeError, "Test overrun occurred.");
      return VTZPR_TREE_ERROR;
    }
  }
}

/* ---- Parallel and ParallelRace ---------------------------------------------------- */

static PyObject *parallel_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  const char *who = type == state.race_type ? "ParallelRace()" : "Parallel()";
  if (kwds && PyDict_GET_SIZE(kwds) > 0) {
    PyErr_Format(PyExc_TypeError, "%s takes no keyword arguments", who);
    return NULL;
  }
  for (Py_ssize_t i = PyTuple_GET_SIZE(args) - 1; i >= 0; --i) {
    PyObject *a = PyTuple_GET_ITEM(args, i);
    if (!PyIter_Check(a)) {
      PyErr_Format(PyExc_TypeError,
                   "%s: The given argument is not a generator object (argument number %d is of type '%s')", who,
                   (int)(i + 1), Py_TYPE(a)->tp_name);
      return NULL;
    }
  }
  vtzpr_scheduler_node *n = node_alloc(type);
  if (!n) return NULL;
  n->arguments = Py_NewRef(args);
  n->node_type = type == state.race_type ? VTZPR_NODE_RACE : VTZPR_NODE_PARALLEL;
  n->depth = -1;
  return (PyObject *)n;
}

/* The object's next function, called by the node that advances it: the first call makes
 * the generators children of that node and gives them their first advance; once
 * started, the object has finished (its node advances it again only when no child is
 * left). */
static PyObject *parallel_next(PyObject *o) {
  vtzpr_scheduler_node *self = as_node(o);
  if (self->started) return NULL;
  vtzpr_scheduler_node *node = self->tree_node;
  if (!node) {
    PyErr_SetString(state.error,
                    "Parallel() and ParallelRace() objects run only in a scheduler tree: yield them from a generator");
    return NULL;
  }
  Py_INCREF(node);
  PyObject *args = self->arguments;
  for (Py_ssize_t i = args ? PyTuple_GET_SIZE(args) - 1 : -1; i >= 0; --i) {
    if (add_child(node, Py_NewRef(PyTuple_GET_ITEM(args, i))) < 0) {
      Py_DECREF(node);
      return NULL;
    }
  }
  node->node_type = self->node_type;
  Py_CLEAR(self->arguments);
  self->started = 1;
  self->depth = node->depth;
  int r = traverse_generator_tree_recursive(node);
  Py_DECREF(node);
  if (r == VTZPR_TREE_ERROR) return NULL;
  Py_RETURN_NONE;
}

static PyType_Slot parallel_slots[] = {{Py_tp_dealloc, node_dealloc},
                                       {Py_tp_traverse, node_traverse},
                                       {Py_tp_clear, node_clear},
                                       {Py_tp_iter, PyObject_SelfIter},
                                       {Py_tp_iternext, parallel_next},
                                       {Py_tp_new, parallel_new},
                                       {0, NULL}};

static PyType_Spec parallel_spec = {.name = "scheduler.Parallel",
                                    .basicsize = sizeof(vtzpr_scheduler_node),
                                    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                                    .slots = parallel_slots};
static PyType_Spec race_spec = {.name = "scheduler.ParallelRace",
                                .basicsize = sizeof(vtzpr_scheduler_node),
                                .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                                .slots = parallel_slots};

/* ---- Python functions -------------------------------------------------------------- */

static PyObject *py_create_sequence(PyObject *m, PyObject *args) {
  (void)m;
  PyObject *gen;
  if (!PyArg_ParseTuple(args, "O:create_sequence", &gen)) return NULL;
  return (PyObject *)vtzprscheduler_create_sequence(gen);
}

static vtzpr_scheduler_node *node_argument(PyObject *args, const char *format) {
  PyObject *o;
  if (!PyArg_ParseTuple(args, format, &o)) return NULL;
  if (!is_node(o)) {
    PyErr_Format(PyExc_TypeError, "a scheduler node is required, not '%s'", Py_TYPE(o)->tp_name);
    return NULL;
  }
  return as_node(o);
}

static PyObject *py_traverse(PyObject *m, PyObject *args) {
  (void)m;
  vtzpr_scheduler_node *n = node_argument(args, "O:ntraverse_generator_tree");
  if (!n) return NULL;
  Py_INCREF(n);
  int r = traverse_generator_tree_recursive(n);
  Py_DECREF(n);
  if (r == VTZPR_TREE_ERROR) PyErr_PrintEx(0);
  return PyLong_FromLong(r);
}

static PyObject *py_delete(PyObject *m, PyObject *args) {
  (void)m;
  vtzpr_scheduler_node *n = node_argument(args, "O:delete_generator_tree");
  if (!n) return NULL;
  Py_INCREF(n);
  delete_generator_tree_recursive(n, 0);
  Py_DECREF(n);
  Py_RETURN_NONE;
}

static PyObject *py_run(PyObject *m, PyObject *args) {
  (void)m;
  PyObject *gen;
  if (!PyArg_ParseTuple(args, "O:run", &gen)) return NULL;
  vtzpr_scheduler_node *root = vtzprscheduler_create_sequence(gen);
  if (!root) return NULL;
  int r;
  while ((r = traverse_generator_tree_recursive(root)) == VTZPR_TREE_ACTIVE) {}
  if (r == VTZPR_TREE_ERROR) PyErr_PrintEx(0);
  delete_generator_tree_recursive(root, 0);
  Py_DECREF(root);
  Py_RETURN_NONE;
}

static void print_level(const vtzpr_scheduler_node *n, int depth) {
  char prefix[8 * 32 + 1];
  int levels = depth < 32 ? depth : 32;
  for (int i = 0; i < levels; ++i) memcpy(prefix + 8 * i, "+-------", 8);
  prefix[8 * levels] = '\0';
  vtzpr_warning(VTZPR_MSG_MODULE_RTLIB, 0, "%s (0x%" PRIxPTR ") Type %i", prefix, (uintptr_t)n, (int)n->node_type);
  for (const vtzpr_scheduler_node *c = n->first_child; c; c = c->next_sibling) print_level(c, depth + 1);
}

static PyObject *py_print_tree(PyObject *m, PyObject *unused) {
  (void)m;
  (void)unused;
  if (state.root) print_level(state.root, 0);
  Py_RETURN_NONE;
}

static PyMethodDef scheduler_methods[] = {{"_run", py_run, METH_VARARGS, NULL},
                                          {"_create_sequence", py_create_sequence, METH_VARARGS, NULL},
                                          {"_traverse_generator_tree", py_traverse, METH_VARARGS, NULL},
                                          {"_delete_generator_tree", py_delete, METH_VARARGS, NULL},
                                          {"_print_tree", py_print_tree, METH_NOARGS, NULL},
                                          {NULL, NULL, 0, NULL}};

static struct PyModuleDef scheduler_def = {.m_base = PyModuleDef_HEAD_INIT,
                                           .m_name = "scheduler",
                                           .m_doc = module_doc,
                                           .m_size = -1,
                                           .m_methods = scheduler_methods};

static int add_type(PyObject *m, const char *name, PyType_Spec *spec, PyTypeObject **slot) {
  PyObject *t = PyType_FromSpec(spec);
  if (!t) return -1;
  *slot = (PyTypeObject *)t; /* the engine's own reference, dropped before shut-down */
  return PyModule_AddObjectRef(m, name, t);
}

PyObject *initscheduler(void) {
  scheduler_state_reset();
  PyObject *m = PyModule_Create(&scheduler_def);
  if (!m) return NULL;
  if (add_type(m, "Parallel", &parallel_spec, &state.parallel_type) < 0 ||
      add_type(m, "ParallelRace", &race_spec, &state.race_type) < 0 ||
      !(state.error = PyErr_NewException("scheduler.Error", NULL, NULL)) ||
      PyModule_AddObjectRef(m, "Error", state.error) < 0) {
    Py_DECREF(m);
    return NULL;
  }
  return m;
}

void vtzprscheduler_release(void) {
  if (!Py_IsInitialized()) return;
  Py_CLEAR(state.parallel_type);
  Py_CLEAR(state.race_type);
  Py_CLEAR(state.error);
  state.root = NULL;
}
