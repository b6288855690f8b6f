/* Module lookup only in the two archives held in memory. One meta-path finder, placed in
 * front of the built-in and frozen importers, is its own loader:
 * - the library archive "python25.zip" first, under the plain name;
 * - then, while a sequence is current, its archive "rtsequence.zip": modules from it are
 *   named "%s_%05d" (full name, sequence number), and a name that already carries the
 *   current sequence's suffix in any component (a relative import inside a sequence
 *   package) is looked up without it;
 * - built-in modules outside the board's allow list are refused as if missing.
 * Loading is refused while a sequence's code runs (only its import may load). */
#include "zpy_interp.h"

#include <stdio.h>
#include <string.h>

#include "vtzpr_kernel.h"
#include "zpy_archive.h"
#include <marshal.h>

const uint8_t *vtzpr_stdlib_bcg_file_buf;
size_t vtzpr_stdlib_bcg_file_size;
const uint8_t *vtzpr_sequence_bcg_file_buf;
size_t vtzpr_sequence_bcg_file_size;

enum { ARC_LIBRARY = 0, ARC_SEQUENCE = 1 };
#define PIECE 4096u
#define PYC_HEADER 16u
#define NAME_CAP 256

/* Built-in modules of libpython3.11 that sequences may import: the board's set where
 * 3.11 has it, and what the archive's modules import of it. */
static const char *const allowed_builtins[] = {
    "array",       "binascii",     "cmath",   "errno",     "gc",        "itertools",   "math",    "time",
    "unicodedata", "marshal",      "_ast",    "_bisect",   "_codecs",   "_functools",  "_heapq",  "_md5",
    "_random",     "_sha1",        "_sha256", "_sha512",   "_sha3",     "_blake2",     "_sre",    "_struct",
    "_weakref",    "_collections", "_pickle", "_io",       "_operator", "builtins",    "sys",     "_abc",
    "_warnings",   "_string",      "_stat",   "_datetime", "_opcode",   "_statistics", "_thread", "posix",
    "atexit",      "zipimport",    NULL};

/* ---- the running sequence ------------------------------------------------------- */

static struct { int present, number, importing; } plain_current;

static int plain_query(int *number, int *importing) {
  if (!plain_current.present) return 0;
  *number = plain_current.number;
  *importing = plain_current.importing;
  return 1;
}

static zpy_sequence_query_fn seq_query = plain_query;
static zpy_preempt_fn preempt_check;

void zpy_set_sequence_query(zpy_sequence_query_fn fn) { seq_query = fn ? fn : plain_query; }

void zpy_set_current_sequence(int present, int number, int importing) {
  plain_current.present = present;
  plain_current.number = number;
  plain_current.importing = importing;
}

int zpy_current_sequence(int *number, int *importing) {
  int n = 0, imp = 0;
  int r = seq_query(&n, &imp);
  /* The plain setter still speaks for callers without a sequence record. */
  if (!r && seq_query != plain_query) r = plain_query(&n, &imp);
  if (number) *number = n;
  if (importing) *importing = imp;
  return r;
}

void zpy_set_preemption_check(zpy_preempt_fn fn) { preempt_check = fn; }
int zpy_check_preemption(void) { return preempt_check ? preempt_check() : 0; }

static int overrun(void) {
  if (!zpy_check_preemption()) return 0;
  PyErr_SetString(PyExc_TestOverrunError ? PyExc_TestOverrunError : PyExc_RuntimeError, "Test overrun occurred.");
  return 1;
}

/* ---- finder state ---------------------------------------------------------------- */

static PyObject *module_spec_type; /* _frozen_importlib.ModuleSpec */
static PyObject *aliases;          /* list of (alias name, module) of the running import */
static PyObject *hidden;           /* the same while the import is suspended, or null */
static int bypass_allow_list;

static PyObject *zip_error; /* zipimport.ZipImportError */

static PyObject *zip_import_error(void) { return zip_error ? zip_error : PyExc_ImportError; }

static void archive_of(int which, zpy_zip *z) {
  if (which == ARC_LIBRARY) zpy_zip_open(z, vtzpr_stdlib_bcg_file_buf, vtzpr_stdlib_bcg_file_size);
  else zpy_zip_open(z, vtzpr_sequence_bcg_file_buf, vtzpr_sequence_bcg_file_size);
}

static const char *archive_name(int which) { return which == ARC_LIBRARY ? ZPY_LIBRARY_ARCHIVE : ZPY_SEQUENCE_ARCHIVE; }

static int is_builtin(const char *name) {
  for (const struct _inittab *p = PyImport_Inittab; p->name; ++p)
    if (strcmp(p->name, name) == 0) return 1;
  return 0;
}

static int builtin_allowed(const char *name) {
  if (bypass_allow_list) return 1;
  for (const char *const *p = allowed_builtins; *p; ++p)
    if (strcmp(*p, name) == 0) return 1;
  return 0;
}

/* Drops the current sequence's suffix from every dotted component; 0, or -1 when the
 * result would not fit. */
static int strip_suffix(const char *name, int number, char *out, size_t cap) {
  char suffix[16];
  snprintf(suffix, sizeof suffix, "_%05d", number);
  size_t slen = strlen(suffix), o = 0;
  const char *p = name;
  while (*p) {
    const char *dot = strchr(p, '.');
    size_t n = dot ? (size_t)(dot - p) : strlen(p);
    size_t keep = (n > slen && memcmp(p + n - slen, suffix, slen) == 0) ? n - slen : n;
    if (o + keep + 2 > cap) return -1;
    memcpy(out + o, p, keep);
    o += keep;
    if (!dot) break;
    out[o++] = '.';
    p = dot + 1;
  }
  out[o] = '\0';
  return 0;
}

/* The interpreter's byte-code magic: asked of the import system once, not per lookup. */
static long magic_cached;
static long magic_number(void) {
  if (!magic_cached || magic_cached == -1) magic_cached = PyImport_GetMagicNumber();
  return magic_cached;
}

/* Looks a module up in one archive: its package or module member with the interpreter's
 * magic number. 1 found (member name and whether it is a package), 0 not found. Byte code
 * of another interpreter is skipped with two warnings. */
static int lookup(int which, const char *plain, char *member, size_t cap, int *is_package) {
  zpy_zip z;
  archive_of(which, &z);
  if (!z.buf) return 0;
  char path[NAME_CAP + 16];
  size_t n = strlen(plain);
  if (n >= NAME_CAP) return 0;
  for (size_t i = 0; i <= n; ++i) path[i] = plain[i] == '.' ? '/' : plain[i];
  static const char *const forms[2] = {"%s/__init__.pyc", "%s.pyc"};
  for (int f = 0; f < 2; ++f) {
    char cand[NAME_CAP + 32];
    snprintf(cand, sizeof cand, forms[f], path);
    zpy_zip_entry e;
    if (!zpy_zip_find(&z, cand, &e)) continue;
    const uint8_t *data;
    size_t size;
    long magic = magic_number();
    if (zpy_zip_data(&z, &e, &data, &size) == ZPY_ZIP_OK && size >= 4) {
      long got = (long)data[0] | ((long)data[1] << 8) | ((long)data[2] << 16) | ((long)data[3] << 24);
      if (got != magic) {
        vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " Bytecode in %s/%s has bad magic number. ", archive_name(which),
                      cand);
        vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, " Please use Python %d.%d for generating bytecode. ",
                      PY_MAJOR_VERSION, PY_MINOR_VERSION);
        continue;
      }
    }
    /* Unreadable or compressed members are found here and refused when loaded, with the
     * archive's own error. */
    snprintf(member, cap, "%s", cand);
    *is_package = (f == 0);
    return 1;
  }
  return 0;
}

static PyObject *make_spec(PyObject *loader, const char *spec_name, int which, const char *member, int pkg) {
  char origin[NAME_CAP + 64];
  snprintf(origin, sizeof origin, "%s/%s", archive_name(which), member);
  PyObject *state = Py_BuildValue("(isi)", which, member, 0);
  if (!state) return NULL;
  PyObject *args = Py_BuildValue("(sO)", spec_name, loader);
  PyObject *kw =
      Py_BuildValue("{s:s,s:O,s:O}", "origin", origin, "loader_state", state, "is_package", pkg ? Py_True : Py_False);
  Py_DECREF(state);
  PyObject *spec = (args && kw) ? PyObject_Call(module_spec_type, args, kw) : NULL;
  Py_XDECREF(args);
  Py_XDECREF(kw);
  if (!spec) return NULL;
  PyObject *o = PyUnicode_FromString(origin);
  int bad =
      !o || PyObject_SetAttrString(spec, "has_location", Py_True) < 0 || PyObject_SetAttrString(spec, "cached", o) < 0;
  if (!bad && pkg) {
    char dir[NAME_CAP + 64];
    snprintf(dir, sizeof dir, "%s", origin);
    char *slash = strrchr(dir, '/');
    if (slash) *slash = '\0';
    PyObject *locs = Py_BuildValue("[s]", dir);
    bad = !locs || PyObject_SetAttrString(spec, "submodule_search_locations", locs) < 0;
    Py_XDECREF(locs);
  }
  Py_XDECREF(o);
  if (bad) Py_CLEAR(spec);
  return spec;
}

static PyObject *finder_find_spec(PyObject *self, PyObject *args) {
  const char *name;
  PyObject *path = Py_None, *target = Py_None;
  if (!PyArg_ParseTuple(args, "s|OO:find_spec", &name, &path, &target)) return NULL;
  if (overrun()) return NULL;
  if (is_builtin(name)) {
    if (builtin_allowed(name)) Py_RETURN_NONE;
    zpy_refuse_module(name);
    return NULL;
  }
  char member[NAME_CAP + 32];
  int pkg = 0;
  if (strlen(name) < NAME_CAP && lookup(ARC_LIBRARY, name, member, sizeof member, &pkg))
    return make_spec(self, name, ARC_LIBRARY, member, pkg);
  int number, importing;
  if (zpy_current_sequence(&number, &importing) && vtzpr_sequence_bcg_file_buf && number >= 0 &&
      number <= ZPY_SEQUENCE_NUMBER_MAX) {
    char plain[NAME_CAP];
    if (strip_suffix(name, number, plain, sizeof plain) == 0 && strlen(plain) + ZPY_SEQUENCE_SUFFIX_LEN < NAME_CAP &&
        lookup(ARC_SEQUENCE, plain, member, sizeof member, &pkg)) {
      char spec_name[NAME_CAP + 16];
      snprintf(spec_name, sizeof spec_name, ZPY_SEQUENCE_MODULE_FORMAT, plain, number);
      PyObject *spec = make_spec(self, spec_name, ARC_SEQUENCE, member, pkg);
      return spec;
    }
  }
  Py_RETURN_NONE;
}

/* A sequence module already loaded under its per-sequence name is returned as it is and
 * its code is not run again. */
static PyObject *finder_create_module(PyObject *self, PyObject *spec) {
  (void)self;
  PyObject *name = PyObject_GetAttrString(spec, "name");
  if (!name) return NULL;
  PyObject *existing = PyImport_GetModule(name);
  Py_DECREF(name);
  if (!existing) {
    if (PyErr_Occurred()) return NULL;
    Py_RETURN_NONE;
  }
  PyObject *state = PyObject_GetAttrString(spec, "loader_state");
  int which = -1;
  const char *member = NULL;
  int done = 0;
  if (state && PyArg_ParseTuple(state, "isi", &which, &member, &done) && which == ARC_SEQUENCE) {
    PyObject *mark = Py_BuildValue("(isi)", which, member, 1);
    if (mark && PyObject_SetAttrString(spec, "loader_state", mark) == 0) {
      Py_DECREF(mark);
      Py_DECREF(state);
      return existing;
    }
    Py_XDECREF(mark);
  }
  PyErr_Clear();
  Py_XDECREF(state);
  Py_DECREF(existing);
  Py_RETURN_NONE;
}

/* The member's bytes, copied in pieces with a budget check before each, so that a long
 * copy can be cut into slices. */
static PyObject *read_member(int which, const char *member) {
  zpy_zip z;
  archive_of(which, &z);
  if (!z.buf) {
    PyErr_Format(PyExc_OSError, "zipimport: can not open file %s", archive_name(which));
    return NULL;
  }
  zpy_zip_entry e;
  if (!zpy_zip_find(&z, member, &e)) {
    PyErr_Format(PyExc_OSError, "zipimport: can't read data");
    return NULL;
  }
  const uint8_t *data;
  size_t size;
  switch (zpy_zip_data(&z, &e, &data, &size)) {
    case ZPY_ZIP_OK: break;
    case ZPY_ZIP_BAD_LOCAL:
      PyErr_Format(zip_import_error(), "bad local file header in %s", archive_name(which));
      return NULL;
    case ZPY_ZIP_COMPRESSED:
      PyErr_SetString(zip_import_error(), "can't decompress data; zlib not available");
      return NULL;
    default: PyErr_SetString(PyExc_OSError, "zipimport: can't read data"); return NULL;
  }
  PyObject *bytes = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)size);
  if (!bytes) return NULL;
  char *out = PyBytes_AS_STRING(bytes);
  for (size_t at = 0; at < size; at += PIECE) {
    if (overrun()) {
      Py_DECREF(bytes);
      return NULL;
    }
    size_t n = size - at < PIECE ? size - at : PIECE;
    memcpy(out + at, data + at, n);
  }
  return bytes;
}

static int add_alias(PyObject *spec, PyObject *module) {
  PyObject *name = PyObject_GetAttrString(spec, "name");
  if (!name) return -1;
  Py_ssize_t n = PyUnicode_GetLength(name);
  PyObject *plain = n > ZPY_SEQUENCE_SUFFIX_LEN ? PyUnicode_Substring(name, 0, n - ZPY_SEQUENCE_SUFFIX_LEN) : NULL;
  Py_DECREF(name);
  if (!plain) return -1;
  PyObject *modules = PyImport_GetModuleDict();
  int r = -1;
  if (!aliases) aliases = PyList_New(0);
  PyObject *pair = aliases ? PyTuple_Pack(2, plain, module) : NULL;
  if (pair && PyList_Append(aliases, pair) == 0 && PyDict_SetItem(modules, plain, module) == 0) r = 0;
  Py_XDECREF(pair);
  Py_DECREF(plain);
  return r;
}

static void remove_aliases(PyObject *list) {
  PyObject *modules = PyImport_GetModuleDict();
  for (Py_ssize_t i = 0; list && i < PyList_GET_SIZE(list); ++i) {
    PyObject *pair = PyList_GET_ITEM(list, i);
    PyObject *key = PyTuple_GET_ITEM(pair, 0);
    PyObject *cur = PyDict_GetItemWithError(modules, key);
    if (cur == PyTuple_GET_ITEM(pair, 1)) PyDict_DelItem(modules, key);
    PyErr_Clear();
  }
}

void zpy_finder_drop_aliases(void) {
  if (!Py_IsInitialized()) return;
  remove_aliases(aliases);
  Py_CLEAR(aliases);
  Py_CLEAR(hidden);
}

void zpy_finder_hide_aliases(void) {
  if (!aliases || hidden) return;
  remove_aliases(aliases);
  hidden = aliases;
  aliases = NULL;
}

void zpy_finder_show_aliases(void) {
  if (!hidden) return;
  PyObject *modules = PyImport_GetModuleDict();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hidden); ++i) {
    PyObject *pair = PyList_GET_ITEM(hidden, i);
    if (PyDict_SetItem(modules, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0) PyErr_Clear();
  }
  aliases = hidden;
  hidden = NULL;
}

static PyObject *finder_exec_module(PyObject *self, PyObject *module) {
  (void)self;
  if (overrun()) return NULL;
  PyObject *spec = PyObject_GetAttrString(module, "__spec__");
  if (!spec) return NULL;
  PyObject *state = PyObject_GetAttrString(spec, "loader_state");
  int which, done;
  const char *member;
  if (!state || !PyArg_ParseTuple(state, "isi", &which, &member, &done)) {
    Py_XDECREF(state);
    Py_DECREF(spec);
    return NULL;
  }
  PyObject *result = NULL;
  int number, importing;
  if (zpy_current_sequence(&number, &importing) && !importing) {
    PyErr_SetString(zip_import_error(),
                    " cannot import module at real-time. Please move import statement into intialization phase. ");
    goto out;
  }
  if (done) {
    result = Py_NewRef(Py_None);
    goto out;
  }
  PyObject *bytes = read_member(which, member);
  if (!bytes) goto out;
  const uint8_t *p = (const uint8_t *)PyBytes_AS_STRING(bytes);
  Py_ssize_t n = PyBytes_GET_SIZE(bytes);
  PyObject *code = n >= (Py_ssize_t)PYC_HEADER ? zpy_unmarshal((const char *)p + PYC_HEADER, n - PYC_HEADER) : NULL;
  Py_DECREF(bytes);
  if (!code || !PyCode_Check(code)) {
    Py_XDECREF(code);
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "Bad code object in .pyc file: %s/%s", archive_name(which), member);
    goto out;
  }
  PyObject *locs = PyObject_GetAttrString(spec, "submodule_search_locations");
  int pkg = locs && locs != Py_None;
  Py_XDECREF(locs);
  PyErr_Clear();
  if (which == ARC_SEQUENCE && pkg && add_alias(spec, module) < 0) {
    Py_DECREF(code);
    goto out;
  }
  PyObject *dict = PyModule_GetDict(module);
  result = PyEval_EvalCode(code, dict, dict);
  Py_DECREF(code);
  if (result) Py_SETREF(result, Py_NewRef(Py_None));
out:
  Py_DECREF(state);
  Py_DECREF(spec);
  return result;
}

static PyObject *finder_invalidate_caches(PyObject *self, PyObject *unused) {
  (void)self;
  (void)unused;
  Py_RETURN_NONE;
}

static PyMethodDef finder_methods[] = {{"find_spec", finder_find_spec, METH_VARARGS, NULL},
                                       {"create_module", finder_create_module, METH_O, NULL},
                                       {"exec_module", finder_exec_module, METH_O, NULL},
                                       {"invalidate_caches", finder_invalidate_caches, METH_NOARGS, NULL},
                                       {NULL, NULL, 0, NULL}};

static PyTypeObject finder_type = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "zpr.ArchiveFinder",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = finder_methods,
    .tp_new = PyType_GenericNew,
};

PyObject *zpy_finder_new(void) {
  if (!module_spec_type) {
    PyObject *bootstrap = PyImport_ImportModule("_frozen_importlib");
    if (!bootstrap) return NULL;
    module_spec_type = PyObject_GetAttrString(bootstrap, "ModuleSpec");
    Py_DECREF(bootstrap);
    if (!module_spec_type) return NULL;
    PyObject *zi = PyImport_ImportModule("zipimport");
    zip_error = zi ? PyObject_GetAttrString(zi, "ZipImportError") : NULL;
    Py_XDECREF(zi);
    if (!zip_error) return NULL;
  }
  if (PyType_Ready(&finder_type) < 0) return NULL;
  return PyObject_CallNoArgs((PyObject *)&finder_type);
}

void zpy_finder_reset(void) {
  magic_cached = 0;
  module_spec_type = NULL;
  zip_error = NULL;
  aliases = NULL;
  hidden = NULL;
}

/* The finder in sys.meta_path (borrowed), or null. */
static PyObject *meta_path_finder(void) {
  PyObject *meta = PySys_GetObject("meta_path");
  if (!meta || !PyList_Check(meta)) return NULL;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(meta); ++i)
    if (Py_TYPE(PyList_GET_ITEM(meta, i)) == &finder_type) return PyList_GET_ITEM(meta, i);
  return NULL;
}

static int set_attr(PyObject *o, const char *name, PyObject *value) {
  return value ? PyObject_SetAttrString(o, name, value) : -1;
}

/* The module attributes the import system gives a module the finder found (name, loader,
 * package, the finder's answer itself, path of a package, file and cached), as a fresh
 * module gets them. */
static int init_module_attrs(PyObject *module, PyObject *found, PyObject *finder) {
  PyObject *parent = PyObject_GetAttrString(found, "parent");
  PyObject *locs = PyObject_GetAttrString(found, "submodule_search_locations");
  PyObject *origin = PyObject_GetAttrString(found, "origin");
  PyObject *cached = PyObject_GetAttrString(found, "cached");
  int r = -1;
  if (parent && locs && origin && cached && PyObject_SetAttrString(module, "__loader__", finder) == 0 &&
      set_attr(module, "__package__", parent) == 0 && PyObject_SetAttrString(module, "__spec__", found) == 0 &&
      (locs == Py_None || set_attr(module, "__path__", locs) == 0) && set_attr(module, "__file__", origin) == 0 &&
      set_attr(module, "__cached__", cached) == 0)
    r = 0;
  Py_XDECREF(parent);
  Py_XDECREF(locs);
  Py_XDECREF(origin);
  Py_XDECREF(cached);
  return r;
}

/* The sequence's own module, loaded by the finder as the import system would load it
 * (in sys.modules while its body runs, taken out again when the body fails), without the
 * import system's Python code: that costs twice what the finder and a small module's
 * body do, and an import runs in 20 us slices, one per model step. Null with the
 * finder's answer "not ours": the import system then asks the other finders. */
static PyObject *load_directly(PyObject *asked, PyObject *finder, int *not_ours) {
  *not_ours = 0;
  PyObject *args = PyTuple_Pack(1, asked);
  PyObject *found = args ? finder_find_spec(finder, args) : NULL;
  Py_XDECREF(args);
  if (!found) return NULL;
  if (found == Py_None) {
    Py_DECREF(found);
    *not_ours = 1;
    return NULL;
  }
  /* Stored under the name the finder gave: the per-sequence one, also for a plain name. */
  PyObject *modules = PyImport_GetModuleDict(), *module = NULL, *result = NULL;
  PyObject *name = PyObject_GetAttrString(found, "name");
  if (name) module = finder_create_module(finder, found);
  if (module == Py_None) Py_SETREF(module, PyModule_NewObject(name));
  if (!module || init_module_attrs(module, found, finder) < 0 ||
      PyObject_SetAttrString(found, "_initializing", Py_True) < 0)
    goto out;
  if (PyDict_SetItem(modules, name, module) < 0) goto done;
  PyObject *ran = finder_exec_module(finder, module);
  if (!ran) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (PyDict_DelItem(modules, name) < 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    goto done;
  }
  Py_DECREF(ran);
  /* The body may have put another object in its place, which is then the module. */
  result = PyDict_GetItemWithError(modules, name);
  if (result) Py_INCREF(result);
  else if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "Loaded module %R not found in sys.modules", name);
done:;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (PyObject_SetAttrString(found, "_initializing", Py_False) < 0) PyErr_Clear();
  PyErr_Restore(type, value, tb);
out:
  Py_XDECREF(module);
  Py_XDECREF(name);
  Py_DECREF(found);
  return result;
}

PyObject *zpy_import_sequence_module(const char *plain_name) {
  /* Not PyImport_ImportModule: it looks the result up in sys.modules under the plain
   * name, and a sequence module is stored under its per-sequence name. */
  PyObject *name = PyUnicode_FromString(plain_name), *finder = meta_path_finder(), *m = NULL;
  int not_ours = 1;
  if (name) {
    m = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
    if (m) Py_INCREF(m);
    else if (!PyErr_Occurred() && finder) m = load_directly(name, finder, &not_ours);
  }
  Py_XDECREF(name);
  if (!m && not_ours && !PyErr_Occurred()) m = PyImport_ImportModuleLevel(plain_name, NULL, NULL, NULL, 0);
  zpy_finder_drop_aliases();
  return m;
}

int zpy_builtin_allowed(const char *name) { return builtin_allowed(name); }

PyObject *zpy_engine_import(const char *name) {
  bypass_allow_list = 1;
  PyObject *m = PyImport_ImportModule(name);
  bypass_allow_list = 0;
  return m;
}

/* ---- compiled images from memory -------------------------------------------------- */

PyObject *zpy_run_pyc_code(const uint8_t *buf, size_t len, PyObject *globals, PyObject *locals,
                           PyCompilerFlags *flags) {
  long magic = PyImport_GetMagicNumber();
  if (!buf || len < 4 || ((long)buf[0] | ((long)buf[1] << 8) | ((long)buf[2] << 16) | ((long)buf[3] << 24)) != magic) {
    PyErr_SetString(PyExc_RuntimeError, "Bad magic number in .pyc file");
    return NULL;
  }
  PyObject *code =
      len >= PYC_HEADER ? zpy_unmarshal((const char *)buf + PYC_HEADER, (Py_ssize_t)(len - PYC_HEADER)) : NULL;
  if (!code || !PyCode_Check(code)) {
    Py_XDECREF(code);
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "Bad code object in .pyc file");
    return NULL;
  }
  PyObject *r = PyEval_EvalCode(code, globals, locals);
  if (r && flags) flags->cf_flags |= ((PyCodeObject *)code)->co_flags & PyCF_MASK;
  Py_DECREF(code);
  return r;
}

int PyRun_ByteCode(const uint8_t *buf, size_t len) {
  PyObject *m = PyImport_AddModule("__main__");
  if (!m) {
    PyErr_Print();
    return -1;
  }
  PyObject *d = PyModule_GetDict(m);
  PyObject *r = zpy_run_pyc_code(buf, len, d, d, NULL);
  if (!r) {
    PyErr_Print();
    return -1;
  }
  Py_DECREF(r);
  PyObject *out = PySys_GetObject("stdout");
  if (out) {
    PyObject *f = PyObject_CallMethod(out, "flush", NULL);
    Py_XDECREF(f);
  }
  PyErr_Clear();
  return 0;
}
