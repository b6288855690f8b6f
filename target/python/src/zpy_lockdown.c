/* No files, no processes, no sockets, no threads. The interpreter cannot be built without
 * them, so after its start they are taken away: the path finder and path hooks go, an
 * audit hook refuses the audited operations, and the os functions that touch files, file
 * descriptors or processes without an audit event are replaced by refusing ones. A file
 * operation fails the way a missing file fails; the rest say they are not supported. */
#include "zpy_interp.h"

#include <errno.h>
#include <marshal.h>
#include <string.h>

PyObject *PyExc_TestOverrunError;

/* Audit events that touch files (answered "No such file or directory"). */
static const char *const file_events[] = {"open",
                                          "os.listdir",
                                          "os.scandir",
                                          "os.remove",
                                          "os.rename",
                                          "os.mkdir",
                                          "os.rmdir",
                                          "os.chdir",
                                          "os.chmod",
                                          "os.chown",
                                          "os.chflags",
                                          "os.link",
                                          "os.symlink",
                                          "os.truncate",
                                          "os.utime",
                                          "os.lockf",
                                          "os.getxattr",
                                          "os.listxattr",
                                          "os.removexattr",
                                          "os.setxattr",
                                          "os.walk",
                                          "os.fwalk",
                                          "shutil.copyfile",
                                          "shutil.copymode",
                                          "shutil.copystat",
                                          "shutil.copytree",
                                          "shutil.chown",
                                          "shutil.make_archive",
                                          "shutil.rmtree",
                                          "shutil.move",
                                          "shutil.unpack_archive",
                                          "glob.glob",
                                          "glob.glob/2",
                                          "tempfile.mkstemp",
                                          "tempfile.mkdtemp",
                                          NULL};

/* Prefixes of audit events refused as not supported (processes, sockets, devices). */
static const char *const refused_prefixes[] = {
    "os.",        "subprocess.",       "socket.",  "ctypes.",     "mmap.",    "pty.",      "fcntl.",  "resource.",
    "syslog.",    "_posixsubprocess.", "sqlite3.", "ftplib.",     "smtplib.", "nntplib.",  "poplib.", "imaplib.",
    "telnetlib.", "http.client.",      "urllib.",  "webbrowser.", "shutil.",  "tempfile.", "glob.",   NULL};

/* posix functions that stay: pure computations and what the archive's modules call. */
static const char *const posix_kept[] = {
    "fspath",       "strerror",   "urandom",     "cpu_count", "times",       "register_at_fork", "WCOREDUMP",
    "WIFCONTINUED", "WIFSTOPPED", "WIFSIGNALED", "WIFEXITED", "WEXITSTATUS", "WTERMSIG",         "WSTOPSIG",
    "major",        "minor",      "makedev",     "getpid",    NULL};
/* posix functions that take a path: refused like a missing file. */
static const char *const posix_paths[] = {
    "stat",  "lstat",    "access",    "readlink",    "statvfs",  "pathconf", "getcwd", "getcwdb", "mkfifo",
    "mknod", "chroot",   "listdir",   "scandir",     "remove",   "unlink",   "rename", "replace", "mkdir",
    "rmdir", "chdir",    "chmod",     "lchmod",      "chown",    "lchown",   "link",   "symlink", "truncate",
    "utime", "getxattr", "listxattr", "removexattr", "setxattr", "open",     NULL};

static int in_list(const char *const *list, const char *s) {
  for (; *list; ++list)
    if (strcmp(*list, s) == 0) return 1;
  return 0;
}

static int has_prefix(const char *const *list, const char *s) {
  for (; *list; ++list)
    if (strncmp(*list, s, strlen(*list)) == 0) return 1;
  return 0;
}

static void set_missing_file(PyObject *path) {
  errno = ENOENT;
  if (path && (PyUnicode_Check(path) || PyBytes_Check(path))) PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  else PyErr_SetFromErrno(PyExc_OSError);
}

/* Code that does not come from an archive: shared objects and code objects built or
 * unmarshalled by a sequence (byte code is not checked, so a made-up one can crash the
 * board). */
static const char *const code_events[] = {"marshal.load", "marshal.loads", "code.__new__", NULL};
/* Set while the engine unmarshals an archive's byte code (which builds code objects). */
static int unmarshalling;

PyObject *zpy_unmarshal(const char *data, Py_ssize_t len) {
  unmarshalling = 1;
  PyObject *o = PyMarshal_ReadObjectFromString(data, len);
  unmarshalling = 0;
  return o;
}

static int audit_hook(const char *event, PyObject *args, void *data) {
  (void)data;
  /* The import machinery's own event has no file; a native load names its shared object. */
  if (strcmp(event, "import") == 0 && args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 1 &&
      PyTuple_GET_ITEM(args, 1) != Py_None) {
    PyObject *name = PyTuple_GET_ITEM(args, 0);
    zpy_refuse_module(PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : "?");
    return -1;
  }
  if (!unmarshalling && in_list(code_events, event)) {
    PyErr_Format(PyExc_OSError, "Function '%s' not supported on realtime hardware.", event);
    return -1;
  }
  if (in_list(file_events, event)) {
    PyObject *path = (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0) ? PyTuple_GET_ITEM(args, 0) : NULL;
    set_missing_file(path);
    return -1;
  }
  if (has_prefix(refused_prefixes, event)) {
    PyErr_Format(PyExc_OSError, "Function '%s' not supported on realtime hardware.", event);
    return -1;
  }
  return 0;
}

/* The replacement functions carry what they stand for in their `self`. */
static PyObject *refuse_path(PyObject *self, PyObject *args) {
  (void)self;
  PyObject *path = (args && PyTuple_GET_SIZE(args) > 0) ? PyTuple_GET_ITEM(args, 0) : NULL;
  set_missing_file(path);
  return NULL;
}

static PyObject *refuse_call(PyObject *self, PyObject *args) {
  (void)args;
  PyErr_Format(PyExc_OSError, "Function '%U' not supported on realtime hardware.", self);
  return NULL;
}

static PyObject *refuse_thread(PyObject *self, PyObject *args) {
  (void)self;
  (void)args;
  PyErr_SetString(PyExc_RuntimeError, "can't start new thread");
  return NULL;
}

static PyObject *pid_zero(PyObject *self, PyObject *args) {
  (void)self;
  (void)args;
  return PyLong_FromLong(0);
}

static PyMethodDef refuse_path_def = {"refused", refuse_path, METH_VARARGS, NULL};
static PyMethodDef refuse_call_def = {"refused", refuse_call, METH_VARARGS, NULL};
static PyMethodDef refuse_thread_def = {"start_new_thread", refuse_thread, METH_VARARGS, NULL};
static PyMethodDef pid_def = {"getpid", pid_zero, METH_NOARGS, NULL};

/* Replaces `name` in posix and, where os took the same object, in os. */
static int replace(PyObject *posix, PyObject *os, PyObject *name, PyObject *fn) {
  PyObject *old = PyObject_GetAttr(posix, name);
  if (!old) return -1;
  int r = PyObject_SetAttr(posix, name, fn);
  if (r == 0 && os) {
    PyObject *in_os = PyObject_GetAttr(os, name);
    if (in_os == old) r = PyObject_SetAttr(os, name, fn);
    else PyErr_Clear();
    Py_XDECREF(in_os);
  }
  Py_DECREF(old);
  return r;
}

static int lock_posix(void) {
  PyObject *posix = PyImport_ImportModule("posix");
  if (!posix) return -1;
  PyObject *os = PyImport_ImportModule("os");
  if (!os) PyErr_Clear();
  PyObject *names = PyObject_Dir(posix);
  int r = names ? 0 : -1;
  for (Py_ssize_t i = 0; names && r == 0 && i < PyList_GET_SIZE(names); ++i) {
    PyObject *name = PyList_GET_ITEM(names, i);
    const char *s = PyUnicode_AsUTF8(name);
    if (!s || s[0] == '_' || in_list(posix_kept, s)) {
      if (s && strcmp(s, "getpid") == 0) {
        PyObject *fn = PyCFunction_New(&pid_def, NULL);
        r = fn ? replace(posix, os, name, fn) : -1;
        Py_XDECREF(fn);
      }
      continue;
    }
    PyObject *obj = PyObject_GetAttr(posix, name);
    if (!obj) {
      r = -1;
      break;
    }
    int callable = PyCallable_Check(obj) && !PyType_Check(obj);
    Py_DECREF(obj);
    if (!callable) continue;
    PyObject *label = PyUnicode_FromFormat("os.%s", s);
    PyObject *fn = label ? PyCFunction_New(in_list(posix_paths, s) ? &refuse_path_def : &refuse_call_def, label) : NULL;
    r = fn ? replace(posix, os, name, fn) : -1;
    Py_XDECREF(fn);
    Py_XDECREF(label);
  }
  /* os._exit and os.abort would end the board. */
  static const char *const private_calls[] = {"_exit", NULL};
  for (const char *const *p = private_calls; r == 0 && *p; ++p) {
    PyObject *name = PyUnicode_FromString(*p);
    PyObject *label = PyUnicode_FromFormat("os.%s", *p);
    PyObject *fn = (name && label) ? PyCFunction_New(&refuse_call_def, label) : NULL;
    r = fn ? replace(posix, os, name, fn) : -1;
    Py_XDECREF(fn);
    Py_XDECREF(label);
    Py_XDECREF(name);
  }
  Py_XDECREF(names);
  Py_XDECREF(os);
  Py_DECREF(posix);
  return r;
}

static int drop_path_machinery(void) {
  PyObject *meta = PySys_GetObject("meta_path");
  if (!meta || !PyList_Check(meta)) return -1;
  for (Py_ssize_t i = PyList_GET_SIZE(meta) - 1; i >= 0; --i) {
    PyObject *f = PyList_GET_ITEM(meta, i);
    PyObject *n = PyObject_GetAttrString(f, "__name__");
    int is_path = n && PyUnicode_Check(n) && PyUnicode_CompareWithASCIIString(n, "PathFinder") == 0;
    Py_XDECREF(n);
    PyErr_Clear();
    if (is_path && PySequence_DelItem(meta, i) < 0) return -1;
  }
  PyObject *hooks = PySys_GetObject("path_hooks");
  if (hooks && PyList_Check(hooks) && PyList_SetSlice(hooks, 0, PyList_GET_SIZE(hooks), NULL) < 0) return -1;
  PyObject *cache = PySys_GetObject("path_importer_cache");
  if (cache && PyDict_Check(cache)) PyDict_Clear(cache);
  return 0;
}

static int lock_threads(void) {
  PyObject *t = PyImport_ImportModule("_thread");
  if (!t) return -1;
  PyObject *fn = PyCFunction_New(&refuse_thread_def, NULL);
  int r =
      (fn && PyObject_SetAttrString(t, "start_new_thread", fn) == 0 && PyObject_SetAttrString(t, "start_new", fn) == 0)
          ? 0
          : -1;
  Py_XDECREF(fn);
  Py_DECREF(t);
  return r;
}

int zpy_lockdown(void) {
  if (drop_path_machinery() < 0 || lock_threads() < 0 || lock_posix() < 0) return -1;
  /* Audit hooks live until finalisation, which clears them: one per start. */
  if (PySys_AddAuditHook(audit_hook, NULL) < 0) return -1;
  return 0;
}
