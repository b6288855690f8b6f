/* Pickles between the board and its peers. The C pickler always writes a class's
 * __module__, which for a sequence module carries the sequence's suffix; the peer knows
 * the plain name. So the board pickles with protocol 2 through a guarded C pickler and,
 * when the object graph holds a class or function of a sequence module, again through the
 * Python pickler with a save_global that writes the plain name. The unpickler finds
 * classes among loaded modules and the current sequence's modules and never imports. */
#include "zpy_interp.h"

/* Compiles an embedded Python source into a private dictionary, through which the C entry points
   then reach its dumps and loads by name. dumps starts over with an empty buffer when the guarded
   pickler raises _SequenceGlobal, so no partial output survives; the plain name comes from cutting
   six characters, as in foo_00007 to foo. Loading tries the given module name, then the Python 2
   to 3 name tables, then the current sequence's suffix, so foo in sequence 7 is looked up as
   foo_00007. zpy_pickle_init must succeed before either direction works. */
static const char pickle_source[] =
    "import _compat_pickle, _pickle, io, pickle, sys, types\n"
    "\n"
    "def _sequence_module(name):\n"
    "    f = getattr(sys.modules.get(name), '__file__', None)\n"
    "    return isinstance(f, str) and f.startswith('rtsequence.zip')\n"
    "\n"
    "class _SequenceGlobal(Exception):\n"
    "    pass\n"
    "\n"
    "class _Guarded(_pickle.Pickler):\n"
    "    def reducer_override(self, obj):\n"
    "        if isinstance(obj, (type, types.FunctionType)) and _sequence_module(getattr(obj, '__module__', None)):\n"
    "            raise _SequenceGlobal\n"
    "        return NotImplemented\n"
    "\n"
    "class _Plain(pickle._Pickler):\n"
    "    def save_global(self, obj, name=None):\n"
    "        module = getattr(obj, '__module__', None)\n"
    "        if not _sequence_module(module):\n"
    "            return pickle._Pickler.save_global(self, obj, name)\n"
    "        name = name or getattr(obj, '__qualname__', None) or obj.__name__\n"
    "        self.write(pickle.GLOBAL + bytes(module[:-6], 'utf-8') + b'\\n' + bytes(name, 'utf-8') + b'\\n')\n"
    "        self.memoize(obj)\n"
    "    dispatch = pickle._Pickler.dispatch.copy()\n"
    "    dispatch[types.FunctionType] = save_global\n"
    "\n"
    "def dumps(obj):\n"
    "    f = io.BytesIO()\n"
    "    try:\n"
    "        _Guarded(f, 2).dump(obj)\n"
    "    except _SequenceGlobal:\n"
    "        f = io.BytesIO()\n"
    "        _Plain(f, 2).dump(obj)\n"
    "    return f.getvalue()\n"
    "\n"
    "_NOT_LOADED = (' cannot import class defintion at real-time. Please add corresponding import '\n"
    "               'statement to initialization phase. ')\n"
    "\n"
    "class _Unpickler(_pickle.Unpickler):\n"
    "    def find_class(self, module, name):\n"
    "        m = sys.modules.get(module)\n"
    "        if m is None:\n"
    "            if (module, name) in _compat_pickle.NAME_MAPPING:\n"
    "                module, name = _compat_pickle.NAME_MAPPING[(module, name)]\n"
    "            elif module in _compat_pickle.IMPORT_MAPPING:\n"
    "                module = _compat_pickle.IMPORT_MAPPING[module]\n"
    "            m = sys.modules.get(module)\n"
    "        if m is None:\n"
    "            n = _current_sequence()\n"
    "            if n is not None:\n"
    "                m = sys.modules.get('%s_%05d' % (module, n))\n"
    "        if m is None:\n"
    "            raise pickle.UnpicklingError(_NOT_LOADED)\n"
    "        obj = m\n"
    "        for part in name.split('.'):\n"
    "            obj = getattr(obj, part)\n"
    "        return obj\n"
    "\n"
    "def loads(data):\n"
    "    return _Unpickler(io.BytesIO(data), encoding='latin1').load()\n";

/* Null until the source has run to its end; call() takes null as not initialised. */
static PyObject *pickle_ns;

/* With no current sequence this gives None, and find_class then skips the suffixed lookup. */
static PyObject *current_sequence(PyObject *self, PyObject *unused) {
  (void)self;
  (void)unused;
  int number;
  if (!zpy_current_sequence(&number, NULL)) Py_RETURN_NONE;
  return PyLong_FromLong(number);
}

/* Static because the function object keeps a pointer to this definition instead of copying it. */
static PyMethodDef current_def = {"_current_sequence", current_sequence, METH_NOARGS, NULL};

int zpy_pickle_init(void) {
  /* Cleared first, so a failed start leaves call() raising an error instead of using an earlier
     namespace. */
  pickle_ns = NULL;
  PyObject *ns = PyDict_New();
  if (!ns) return -1;
  PyObject *fn = PyCFunction_New(&current_def, NULL);
  PyObject *name = PyUnicode_FromString("zpy_pickle");
  /* The dictionary takes its own references, so fn and name are released below whether or not this
     chain succeeds. */
  int r = (fn && name && PyDict_SetItemString(ns, "_current_sequence", fn) == 0 &&
           PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) == 0 &&
           PyDict_SetItemString(ns, "__name__", name) == 0)
              ? 0
              : -1;
  Py_XDECREF(fn);
  Py_XDECREF(name);
  PyObject *code = r == 0 ? Py_CompileString(pickle_source, "<zpy_pickle>", Py_file_input) : NULL;
  /* One dictionary serves as globals and locals, so that dumps and loads find the classes and
     imports defined beside them. The source's imports run here. */
  PyObject *res = code ? PyEval_EvalCode(code, ns, ns) : NULL;
  Py_XDECREF(code);
  if (!res) {
    Py_DECREF(ns);
    return -1;
  }
  Py_DECREF(res);
  pickle_ns = ns;
  return 0;
}

/* Drops the pointer without touching the object's reference count, so it needs no live
   interpreter. */
void zpy_pickle_reset(void) { pickle_ns = NULL; }

static PyObject *call(const char *fn, PyObject *arg) {
  if (!pickle_ns) {
    PyErr_SetString(PyExc_RuntimeError, "pickle support not initialised");
    return NULL;
  }
  /* A borrowed reference: the namespace keeps the function alive, so it is not released here. */
  PyObject *f = PyDict_GetItemString(pickle_ns, fn);
  return f ? PyObject_CallOneArg(f, arg) : NULL;
}

PyObject *zpy_pickle_dumps(PyObject *obj) { return call("dumps", obj); }

PyObject *zpy_pickle_loads(const char *data, size_t len) {
  /* Copies len bytes, so the data may contain zero bytes and the caller's buffer is not needed
     after the return. */
  PyObject *b = PyBytes_FromStringAndSize(data, (Py_ssize_t)len);
  if (!b) return NULL;
  PyObject *r = call("loads", b);
  Py_DECREF(b);
  return r;
}
