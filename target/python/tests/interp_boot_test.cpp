// The interpreter started from an in-memory standard-library archive inside a 512 KiB
// coroutine: what it holds afterwards, what it refuses, where its output goes, that a
// restart returns to the same state, and that the start touches no file.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "child_process.hpp"
#include "interp_fixture.hpp"
#include "vtzpr_kernel.h"
#include "vtzprpythonmanager.h"
#include "zpr_sim.h"

namespace {

using namespace zpy_test;

// Entries of sys.modules that are not plain module objects are left out. The names come sorted and
// joined by single blanks, the form in which kStartModules is written.
std::string module_names() {
  return eval("' '.join(sorted(k for k, v in __import__('sys').modules.items() if type(v).__name__ == 'module'))");
}

// The tests share one interpreter and its __main__ namespace, so names and imports of one test are
// still there in the next. A test that shuts the interpreter down has to start it again before it
// ends.
class Boot : public ::testing::Test {
 protected:
  // The archive has to be loaded first, because zpy_start gives up without one. Capturing begins
  // before the start so that its messages can be checked by the first test.
  static void SetUpTestSuite() {
    load_test_stdlib();
    capture_messages();
    vtzpr_python_init();
    start_messages = take_messages();
  }
  static std::vector<Message> start_messages;
};
std::vector<Message> Boot::start_messages;

// Everything a start leaves in sys.modules: built-in and frozen modules the start needs,
// the archive's modules the engine's start-up imports pull in, the engine's modules.
const char* const kStartModules =
    "__main__ _abc _bisect _codecs _collections _collections_abc _compat_pickle _frozen_importlib "
    "_frozen_importlib_external _functools _heapq _io _operator _pickle _random _sha512 _sre "
    "_stat _struct _thread _warnings _weakref _weakrefset abc binascii bisect builtins codecs collections "
    "copy copyreg encodings encodings.aliases encodings.utf_8 enum errno functools gc "
    "genericpath io itertools keyword marshal math operator os os.path pickle posix "
    "posixpath random re re._casefix re._compiler re._constants re._parser reprlib scheduler stat "
    "struct sys time torlib_stderr torlib_stdout types vantoros warnings weakref zipimport "
    "zprlib";

TEST_F(Boot, StartsInsideItsCoroutineFromTheArchiveInMemory) {
  ASSERT_EQ(vtzpr_python_initialized, 1);
  // A clean start reports nothing, so any message kept from the suite's set-up is a failure.
  for (const Message& m : start_messages) ADD_FAILURE() << "start reported: " << m.text;
  ASSERT_NE(vtzpr_python_coro, nullptr);
  // The usable size minus the part never touched is the deepest point the stack has reached, not
  // its present depth.
  size_t used = co_stack_usable(vtzpr_python_coro) - co_stack_untouched(vtzpr_python_coro);
  RecordProperty("start_stack_bytes", static_cast<int>(used));
  EXPECT_LT(used, size_t{128 * 1024}) << "the start used " << used << " bytes of its coroutine's stack";
  EXPECT_EQ(PyThreadState_Get(), main_thread_state);
  // ArchiveFinder is an instance in first place; the other two are classes, which is why their
  // type prints as 'type'. The next check names them, and no path-based finder is among them.
  EXPECT_EQ(eval("[type(f).__name__ for f in __import__('sys').meta_path]"), "['ArchiveFinder', 'type', 'type']");
  EXPECT_EQ(eval("[f.__name__ for f in __import__('sys').meta_path[1:]]"), "['BuiltinImporter', 'FrozenImporter']");
  // With no path hooks, nothing can turn a sys.path entry into a file-system importer.
  EXPECT_EQ(eval("(__import__('sys').path_hooks, __import__('sys').path_importer_cache)"), "([], {})");
  EXPECT_EQ(eval("__import__('sys').argv"), "['RTPythoninterpreter']");
  EXPECT_EQ(eval("hasattr(__import__('sys'), 'stdin')"), "False");
  EXPECT_EQ(eval("__import__('sys').getrecursionlimit()"), std::to_string(ZPY_RECURSION_LIMIT));
  // The main phase already imports encodings, so this origin proves that the archive finder was in
  // place before that phase ran.
  EXPECT_EQ(eval("__import__('encodings').__spec__.origin"), "python25.zip/encodings/__init__.pyc");
  EXPECT_EQ(eval("__import__('gc').isenabled()"), "False");
  // The expression gives the name only if the subclass test holds, and it uses the class without
  // an import, as a builtin.
  EXPECT_EQ(eval("issubclass(TestOverrunError, Exception) and TestOverrunError.__name__"), "TestOverrunError");
  EXPECT_EQ(eval("__import__('vantoros').error is OSError"), "True");
  EXPECT_EQ(eval("hash('board')"), eval("hash('board')"));
  EXPECT_GT(zpy_alloc_arena_bytes(), 0u) << "pymalloc's arenas are not on the board heap";
}

// The comparison is exact, so one module more or less fails it, and the list must keep Python's
// sort order, in which "_" comes before the lower-case letters. It has to run before the tests
// that import json and others into the same interpreter.
TEST_F(Boot, SysModulesHoldsTheStartSet) { EXPECT_EQ(module_names(), kStartModules); }

// The error is the complete text that run() gives back, exception type and message; a snippet that
// succeeds gives an empty string.
struct Refusal {
  const char* code;
  const char* error;
};

TEST_F(Boot, FilesProcessesSocketsAndForeignModulesAreRefused) {
  const Refusal cases[] = {
      {"open('seq.txt')", "FileNotFoundError: [Errno 2] No such file or directory: 'seq.txt'"},
      {"open('/etc/passwd', 'rb')", "FileNotFoundError: [Errno 2] No such file or directory: '/etc/passwd'"},
      {"import io; io.FileIO('x', 'w')", "FileNotFoundError: [Errno 2] No such file or directory: 'x'"},
      {"import os; os.listdir('/')", "FileNotFoundError: [Errno 2] No such file or directory: '/'"},
      {"import os; os.stat('/etc/passwd')", "FileNotFoundError: [Errno 2] No such file or directory: '/etc/passwd'"},
      {"import os; os.getcwd()", "FileNotFoundError: [Errno 2] No such file or directory"},
      {"import os; os.remove('/tmp/x')", "FileNotFoundError: [Errno 2] No such file or directory: '/tmp/x'"},
      {"import os; os.system('true')", "OSError: Function 'os.system' not supported on realtime hardware."},
      {"import os; os.write(2, b'x')", "OSError: Function 'os.write' not supported on realtime hardware."},
      {"import os; os.kill(0, 9)", "OSError: Function 'os.kill' not supported on realtime hardware."},
      {"import os; os._exit(3)", "OSError: Function 'os._exit' not supported on realtime hardware."},
      {"import os; os.environ['X'] = '1'", "OSError: Function 'os.putenv' not supported on realtime hardware."},
      {"import _thread; _thread.start_new_thread(print, ())", "RuntimeError: can't start new thread"},
      {"import _socket", "ModuleNotFoundError: No module named '_socket'"},
      {"import select", "ModuleNotFoundError: No module named 'select'"},
      {"import fcntl", "ModuleNotFoundError: No module named 'fcntl'"},
      {"import zlib", "ModuleNotFoundError: No module named 'zlib'"},
      {"import _signal", "ModuleNotFoundError: No module named '_signal'"},
      {"import _locale", "ModuleNotFoundError: No module named '_locale'"},
      {"import _posixsubprocess", "ModuleNotFoundError: No module named '_posixsubprocess'"},
      {"import faulthandler", "ModuleNotFoundError: No module named 'faulthandler'"},
      {"import _tracemalloc", "ModuleNotFoundError: No module named '_tracemalloc'"},
      // Native code and code objects not from an archive, by every route to them.
      {"import _imp", "ModuleNotFoundError: No module named '_imp'"},
      {"import _frozen_importlib_external as e, _frozen_importlib as b\n"
       "e.ExtensionFileLoader('_bz2', '/usr/lib/python3.11/lib-dynload/_bz2.cpython-311-x86_64-linux-gnu.so')"
       ".create_module(b.ModuleSpec('_bz2', None))",
       "ModuleNotFoundError: No module named '_bz2'"},
      {"import _frozen_importlib as b; b._imp.create_builtin(b.ModuleSpec('_signal', None))",
       "ModuleNotFoundError: No module named '_signal'"},
      {"import sys, posix; del sys.modules['posix']; import posix; posix.write(2, b'x')",
       "OSError: Function 'os.write' not supported on realtime hardware."},
      {"import marshal; marshal.loads(marshal.dumps(compile('1', 's', 'eval')))",
       "OSError: Function 'marshal.loads' not supported on realtime hardware."},
      {"(lambda: 0).__code__.replace(co_code=b'')",
       "OSError: Function 'code.__new__' not supported on realtime hardware."},
      // The engine's rules of the interpreter.
      {"import gc; gc.enable()", "OSError: Function 'gc.enable' not supported on realtime hardware."},
      {"import sys; sys.setrecursionlimit(10**6)",
       "OSError: Function 'sys.setrecursionlimit' not supported on realtime hardware."},
      // In /usr/lib/python3.11 but not in the archive: no path finder may find it.
      {"import email", "ModuleNotFoundError: No module named 'email'"},
      {"import socket", "ModuleNotFoundError: No module named 'socket'"},
      {"import subprocess", "ModuleNotFoundError: No module named 'subprocess'"},
  };
  // The whole text is compared, so a refusal with another exception type or wording fails as well.
  for (const Refusal& c : cases) EXPECT_EQ(run(c.code), c.error) << c.code;
  // The engine itself may still reach what the allow list keeps from sequences.
  PyObject* sig = zpy_engine_import("_signal");
  // The same name was refused to a sequence in the table above, so success here shows that the two
  // import routes differ.
  EXPECT_NE(sig, nullptr) << take_error();
  Py_XDECREF(sig);
  // Python's import looks in sys.modules before it asks a finder, so an entry left behind could be
  // reached by later snippets. The del would raise KeyError if the engine's import had not put the
  // module there.
  EXPECT_EQ(run("import sys; del sys.modules['_signal']"), "");
}

// Nothing else runs while a slice waits for a lock, so a lock never waits: a blocking
// acquire of a held lock fails, whichever way it is spelled.
TEST_F(Boot, LocksAreFlagWordsThatNeverWait) {
  // L stays held after this line, and the checks below depend on that. The non-blocking acquire
  // reports False, where a blocking one would raise.
  ASSERT_EQ(run("import _thread\nL = _thread.allocate_lock()\nFIRST = (L.acquire(), L.acquire(False), L.locked())"),
            "");
  EXPECT_EQ(eval("FIRST"), "(True, False, True)");
  // The text of a lock object includes its state, so it has to be taken while L is held, as it
  // will be when the error is made.
  const std::string held = eval("repr(L)") + " is already held: a lock never waits on realtime hardware";
  // In the last snippet the new lock's acquire returns True, so the "and" goes on to L.acquire(),
  // which is the call that fails.
  for (const char* code :
       {"L.acquire()", "L.acquire(timeout=5)", "with L: pass", "_thread.LockType().acquire() and L.acquire()"})
    EXPECT_EQ(run(code), "RuntimeError: " + held) << code;
  // zpy_thread_release_lock accepts a lock that is already free; the refusal of the second release
  // comes from the Python lock object above it. L is free afterwards for the next check.
  EXPECT_EQ(run("L.release(); L.release()"), "RuntimeError: release unlocked lock");
  // A timeout of 0 counts as non-blocking, so the second attempt gives False and raises nothing.
  EXPECT_EQ(eval("(L.acquire(timeout=0), L.acquire(timeout=0))"), "(True, False)");
  EXPECT_EQ(eval("[type(_thread.allocate_lock()) is t for t in (_thread.LockType, type(_thread._set_sentinel()))]"),
            "[True, True]");
}

TEST_F(Boot, ArchiveModulesTimeAndLocaleBehaveAsOnTheBoard) {
  // None of these four is in the start set, so they have to come out of the archive now.
  EXPECT_EQ(run("import json, datetime, textwrap, traceback"), "");
  EXPECT_EQ(eval("json.dumps({'a': [1, 2.5]})"), "{\"a\": [1, 2.5]}");
  EXPECT_EQ(eval("__import__('sys').modules['json'].__file__"), "python25.zip/json/__init__.pyc");
  // The calendar functions ignore their argument: 1e9 gives the same first of January 1900 as no
  // argument does. In the tuple, weekday 0 is Monday and 1 is the day of the year.
  EXPECT_EQ(eval("tuple(__import__('time').localtime(1e9))"), "(1900, 1, 1, 0, 0, 0, 0, 1, 0)");
  EXPECT_EQ(eval("tuple(__import__('time').gmtime())"), "(1900, 1, 1, 0, 0, 0, 0, 1, 0)");
  // The day is padded with a zero, where standard Python would pad it with a blank.
  EXPECT_EQ(eval("__import__('time').ctime(12345)"), "Mon Jan 01 00:00:00 1900");
  EXPECT_EQ(eval("__import__('time').asctime()"), "Mon Jan 01 00:00:00 1900");
  EXPECT_EQ(eval("'%.2f' % 3.14159"), "3.14");
  EXPECT_EQ(eval("float('2.5') * 2"), "5.0");
  // Tracebacks look for source lines: every attempt is refused without a file access.
  EXPECT_EQ(run("import traceback\ntry:\n    1/0\nexcept ZeroDivisionError:\n    s = traceback.format_exc()"), "");
  EXPECT_NE(eval("s").find("ZeroDivisionError"), std::string::npos);
}

TEST_F(Boot, StandardOutputAndErrorBecomeMessagesOfTheEngine) {
  capture_messages();
  EXPECT_EQ(
      run("print('hello', 'board')\nimport sys\nsys.stderr.write('bad thing\\n')\nprint('part', end='')\nsys.stdout.flush()"),
      "");
  // A line of 1500 characters is delivered in two messages: 1022 characters with a "~" to mark the
  // cut, then the remaining 478.
  EXPECT_EQ(run("print('x' * 1500)"), "");
  // A wrong argument raises no exception, hence the empty result; it shows up as the warning
  // checked last. The name sys is still known from the first snippet.
  EXPECT_EQ(run("sys.stdout.write(42)"), "");
  std::vector<Message> ms = take_messages();
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_INFO, 44, "hello board"));
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 44, "bad thing"));
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_INFO, 44, "part"));
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_INFO, 44, std::string(1022, 'x') + "~"));
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_INFO, 44, std::string(1500 - 1022, 'x')));
  EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 44, "(torlib_stdout_write) Invalid Input."));
}

TEST_F(Boot, ByteCodeRunsFromMemoryAndBadImagesAreRefused) {
  std::vector<uint8_t> good = compile_pyc("ran_from_memory = 6 * 7\n", "<mem>");
  EXPECT_EQ(PyRun_ByteCode(good.data(), good.size()), 0);
  EXPECT_EQ(eval("ran_from_memory"), "42");
  // Both calls return borrowed references, so nothing is released here.
  PyObject* d = PyModule_GetDict(PyImport_AddModule("__main__"));
  std::vector<uint8_t> bad_magic = good;
  // The magic number is at the start of the image, so changing its first byte is enough.
  bad_magic[0] ^= 0xFF;
  std::vector<uint8_t> no_code = good;
  // The header of a .pyc file is 16 bytes long; what remains is a valid header with no code object
  // behind it.
  no_code.resize(16);
  struct {
    std::vector<uint8_t>* image;
    const char* error;
  } cases[] = {{&bad_magic, "RuntimeError: Bad magic number in .pyc file"},
               {&no_code, "RuntimeError: Bad code object in .pyc file"}};
  for (auto& c : cases) {
    // A refused image gives null and leaves a Python exception set, which take_error() fetches
    // before the next case runs.
    PyObject* r = zpy_run_pyc_code(c.image->data(), c.image->size(), d, d, nullptr);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(take_error(), c.error);
  }
  capture_messages();
  // This entry point has no result to check: it turns the failure into a message of the engine.
  vtzpr_python_exec(bad_magic.data(), bad_magic.size());
  EXPECT_TRUE(has_message(take_messages(), VTZPR_MSG_ERROR, 44, "vtzpr_python_exec: Execution of byte code failed."));
}

TEST_F(Boot, RestartReturnsToTheSameModules) {
  // Modules outside the start set are loaded first, so the comparison after the restart would show
  // them if they survived.
  EXPECT_EQ(run("import json, textwrap"), "");
  // Several rounds are run because state that one shut-down leaves behind may do harm only in a
  // later start.
  for (int i = 0; i < 3; ++i) {
    vtzpr_python_deinit();
    EXPECT_EQ(vtzpr_python_initialized, 0);
    EXPECT_FALSE(Py_IsInitialized());
    vtzpr_python_init();
    ASSERT_EQ(vtzpr_python_initialized, 1);
    EXPECT_EQ(module_names(), kStartModules);
    // The lock-down belongs to each start, so its refusals must be back in the new interpreter
    // too.
    EXPECT_EQ(run("import os; os.listdir('.')"), "FileNotFoundError: [Errno 2] No such file or directory: '.'");
  }
  // The names are separated by single blanks, so their number is the number of blanks plus one: "a
  // b c" has two blanks and three names.
  EXPECT_EQ(PyList_Size(static_modules),
            static_cast<Py_ssize_t>(std::count(kStartModules, kStartModules + std::strlen(kStartModules), ' ') + 1));
}

TEST_F(Boot, InterpreterMemoryIsBoardMemory) {
  // Small objects come from pymalloc's arenas, big ones from the raw domain: both on the
  // board heap.
  for (const char* expr : {"id([])", "id('s' * 10)", "id(bytearray(1 << 20))", "id({i: i for i in range(1000)})"}) {
    // In CPython id() is the object's address. The object may be gone by now, so the address is
    // only classified and never read through.
    unsigned long long addr = std::stoull(eval(expr));
    EXPECT_TRUE(sim_mem_is_board(reinterpret_cast<void*>(addr), 1)) << expr;
  }
}

TEST_F(Boot, SleepIsABusyWaitOnTheBoardClockAndWarnsAboveItsLimit) {
  ASSERT_TRUE(sim_clock_is_stepped());
  // A busy wait ends only if the clock moves, and with a stepped clock it is the reads themselves
  // that move it.
  sim_clock_set_read_increment(1000000);  // each read of the counter moves it 1 ms
  struct {
    double seconds;
    bool warns;
  } cases[] = {{0.0, false}, {-1.0, false}, {0.25, false}, {450.0, false}, {451.0, true}};
  for (auto& c : cases) {
    capture_messages();
    uint64_t t0 = sim_tsc_read();
    vtzpr_sleep(c.seconds);
    double waited = double(sim_tsc_read() - t0) / double(sim_tsc_hz());
    // The measurement's own reads move the clock as well, hence a tolerance of 1.5 ms below and 10
    // ms above. Zero and negative delays are expected to take no time.
    EXPECT_GE(waited + 0.0015, c.seconds > 0 ? c.seconds : 0.0) << c.seconds;
    EXPECT_LE(waited, (c.seconds > 0 ? c.seconds : 0.0) + 0.01) << c.seconds;
    char text[64];
    // The %e format writes 451 as 4.510000e+02. The text is looked for in the quiet cases too,
    // where it must be absent.
    snprintf(text, sizeof text, "(vtzpr_sleep) Delay-time is %e seconds.", c.seconds);
    EXPECT_EQ(has_message(take_messages(), VTZPR_MSG_WARNING, 0, text), c.warns) << c.seconds;
  }
  capture_messages();
  EXPECT_EQ(run("import time\nt0 = time.monotonic()\ntime.sleep(0.5)"), "");
  // From here the clock stands still, so a sleep that waited for it to advance would never return.
  // It also leaves the clock still for the tests that follow.
  sim_clock_set_read_increment(0);
  // Nothing to wait: back at once, the clock not read at all.
  for (const char* x : {"0", "-1", "0.0", "-1e300", "float('nan')"}) {
    uint64_t t0 = sim_tsc_read();
    EXPECT_EQ(run(std::string("time.sleep(") + x + ")"), "") << x;
    EXPECT_EQ(sim_tsc_read(), t0) << x;
  }
}

// Every clock of the time module reads the board's time base: they follow the stepped
// clock exactly and stand still while it does.
TEST_F(Boot, TimeModuleClocksFollowTheBoardClock) {
  ASSERT_TRUE(sim_clock_is_stepped());
  // time.clock is no longer part of standard Python; here it is one more name for the same time
  // base.
  ASSERT_EQ(run("import time\nfns = [time.time, time.clock, time.monotonic, time.perf_counter]"), "");
  const double hz = double(sim_tsc_hz());
  ASSERT_EQ(run("a = [f() for f in fns]"), "");
  double board = double(sim_tsc_read()) / hz;
  // The clock does not move between the four calls, so the values must be identical, not merely
  // close.
  EXPECT_EQ(eval("len(set(a))"), "1");
  EXPECT_NEAR(std::stod(eval("repr(a[0])")), board, 1e-9);
  // The clock is advanced in ticks, and hz * 2.5 ticks are 2.5 seconds.
  sim_clock_advance(uint64_t(hz * 2.5));
  ASSERT_EQ(run("b = [f() for f in fns]"), "");
  // Rounding to nine places removes the floating-point error of the subtraction.
  EXPECT_EQ(eval("[round(y - x, 9) for x, y in zip(a, b)]"), "[2.5, 2.5, 2.5, 2.5]");
  EXPECT_EQ(eval("round(time.time_ns() / 1e9 - time.time(), 6)"), "0.0");
}

// Python's atexit handlers run inside the finalisation: they see whether the engine
// still reported the interpreter as up.
int seen_up_during_finalisation = -1;
// It copies the engine's flag at the moment of the call. The variable's initial -1 would remain if
// the handler never ran, so the test can tell that from a flag that was down.
PyObject* record_up(PyObject*, PyObject*) {
  seen_up_during_finalisation = vtzpr_python_initialized;
  Py_RETURN_NONE;
}
// The function object keeps a pointer to this definition, so it has to live at least as long as
// the interpreter uses it.
PyMethodDef record_up_def = {"record_up", record_up, METH_NOARGS, nullptr};
// It fails the way a module's init function does by Python's convention: null as the result, with
// an exception set.
PyObject* failing_module() {
  PyErr_SetString(PyExc_MemoryError, "no memory for the module");
  return nullptr;
}

TEST_F(Boot, ShutDownReportsDownFirstAndAFailedEngineModuleIsNotUp) {
  PyObject* fn = PyCFunction_New(&record_up_def, nullptr);
  PyObject* atexit = PyImport_ImportModule("atexit");
  ASSERT_TRUE(fn && atexit);
  PyObject* r = PyObject_CallMethod(atexit, "register", "O", fn);
  ASSERT_NE(r, nullptr) << take_error();
  // The test's references are given up while the interpreter is still running; atexit holds its
  // own reference to the function.
  Py_DECREF(r);
  Py_DECREF(atexit);
  Py_DECREF(fn);
  vtzpr_python_deinit();
  // A 0 says two things: the handler ran, and the engine had already withdrawn its flag before the
  // finalisation began.
  EXPECT_EQ(seen_up_during_finalisation, 0);

  // Whichever engine module fails, the interpreter is not reported up.
  struct {
    // A pointer to a member picks the table entry to replace, so one loop can make either module
    // fail.
    vtzpr_module_init_fn vtzpr_engine_modules::*slot;
    const char* error;
  } failures[] = {
      {&vtzpr_engine_modules::torlib_stdout, "vtzpr_python_init_modules: failed to redirect stdout/stderr"},
      {&vtzpr_engine_modules::scheduler, "vtzpr_python_init_modules: failed to initialise module scheduler"},
  };
  for (const auto& f : failures) {
    // The whole table is copied and put back after the start, so only one module fails in each
    // round and later starts get the real functions.
    vtzpr_engine_modules saved = vtzpr_engine_module_inits;
    vtzpr_engine_module_inits.*f.slot = failing_module;
    capture_messages();
    vtzpr_python_init();
    EXPECT_EQ(vtzpr_python_initialized, 0) << f.error;
    EXPECT_TRUE(has_message(take_messages(), VTZPR_MSG_ERROR, 44, f.error)) << f.error;
    vtzpr_engine_module_inits = saved;
    // zpy_start returns at once when Python is already initialised, so without this the next round
    // would begin on the half-started interpreter.
    vtzpr_python_deinit();  // RESET finalises the half-started interpreter
  }
  // A normal start must still work after the failures, and it leaves the interpreter up for the
  // next test.
  vtzpr_python_init();
  ASSERT_EQ(vtzpr_python_initialized, 1);
  EXPECT_EQ(module_names(), kStartModules);
}

// ---- the interpreter from interrupt context ---------------------------------------------

PyThreadState* irq_state;
// The counters are atomic because the handler changes them while other code reads them; the device
// thread waits on irq_runs.
std::atomic<unsigned> irq_runs;
std::atomic<unsigned> irq_failures;

// One timer interrupt: it enters the interpreter on a thread state of its own, runs a snippet that
// disturbs errno, leaves again and checks that the 777 set at the start is back.
void on_timer_run_python(unsigned) {
  // The simulator's signal entry keeps errno for the interrupted code; inside the
  // handler the engine's entry into the interpreter must keep it too (a real board's
  // interrupt entry does not).
  errno = 777;
  zpy_state_scope scope;
  // Entering saves errno and makes the interrupt's state current; zpy_state_leave undoes both,
  // errno last. The snippet must therefore stay between the two calls.
  zpy_state_enter(&scope, irq_state);
  // libm and the interpreter both change errno here.
  std::string err = run(
      "import math\ntry:\n    math.log(0.0)\nexcept ValueError:\n    pass\nirq_total = globals().get('irq_total', 0) + 1\n");
  if (!err.empty()) irq_failures++;
  zpy_state_leave(&scope);
  if (errno != 777) irq_failures++;
  // This is counted last, because the device thread takes it as the sign that the handler has
  // finished its work and starts the next tick.
  irq_runs++;
}

TEST_F(Boot, TimerInterruptsRunPythonAndLeaveTheBackgroundsErrnoAlone) {
  // The interrupt may arrive while the main state is current, so it needs a separate state to run
  // Python on.
  irq_state = zpy_tstate_new();
  ASSERT_NE(irq_state, nullptr);
  // Interrupts stay off until the dispatcher, the handler, the mask and the timer are all set up.
  sim_irq_disable();
  sim_ref_dispatch_install();
  sim_ref_set_handler(SIM_IRQ_TIMER_A, on_timer_run_python);
  sim_reg_write32(SIM_VT3626_INT_FLAGS, 0xFFFFFFFFu);
  // A cleared bit lets an interrupt through, and interrupt number n uses bit n - 1. All bits but
  // the timer's stay set.
  sim_reg_write32(SIM_VT3626_INT_MASK, ~(1u << (SIM_IRQ_TIMER_A - 1)));
  ASSERT_EQ(sim_timer_start(SIM_TIMER_A, 1000, 1, SIM_IRQ_TIMER_A), 0);
  irq_runs = 0;
  sim_irq_enable();
  constexpr unsigned kRuns = 300;
  // The device thread advances the clock by one timer period and then waits until the handler has
  // counted. No two ticks can merge that way, so 300 steps give exactly 300 runs.
  std::thread device([] {
    for (unsigned n = 0; n < kRuns; ++n) {
      unsigned before = irq_runs.load();
      sim_clock_advance(1000);
      while (irq_runs.load() == before) std::this_thread::yield();
    }
  });
  unsigned clobbered = 0;
  while (irq_runs.load() < kRuns) {
    errno = 4242;
    // The idle loop leaves time for an interrupt between setting errno and checking it; the empty
    // asm statement keeps the compiler from removing the loop.
    for (int i = 0; i < 100; ++i) { asm volatile(""); }
    if (errno != 4242) ++clobbered;
  }
  device.join();
  // The timer is stopped and the interrupts are masked before irq_state is deleted below, since a
  // late handler would still use it.
  sim_timer_stop(SIM_TIMER_A);
  sim_reg_write32(SIM_VT3626_INT_MASK, 0xFFFFFFFFu);
  EXPECT_EQ(clobbered, 0u);
  EXPECT_EQ(irq_failures.load(), 0u);
  // The snippet counts in Python as well, so a run lost inside the interpreter would show here
  // even if irq_runs is right.
  EXPECT_EQ(eval("irq_total"), std::to_string(kRuns));
  EXPECT_EQ(PyThreadState_Get(), main_thread_state);
  zpy_tstate_delete(irq_state);
}

// ---- no file-system access: a seccomp filter traps every path and socket syscall ----

constexpr int kWatched[] = {SYS_open,     SYS_openat,    SYS_openat2,    SYS_creat,     SYS_stat,       SYS_lstat,
                            SYS_access,   SYS_faccessat, SYS_faccessat2, SYS_readlink,  SYS_readlinkat, SYS_getdents64,
                            SYS_getdents, SYS_execve,    SYS_execveat,   SYS_mkdir,     SYS_mkdirat,    SYS_unlink,
                            SYS_unlinkat, SYS_rename,    SYS_renameat,   SYS_renameat2, SYS_chdir,      SYS_truncate,
                            SYS_symlink,  SYS_link,      SYS_chmod,      SYS_chown,     SYS_utimensat,  SYS_socket,
                            SYS_connect,  SYS_statfs};

// The signal handler changes this behind the compiler's back, so it is volatile.
volatile int trapped;
char trap_log[4096];
size_t trap_log_used;

// Runs in place of a trapped system call: it logs the number and the path, counts the call and
// supplies its result. The log is a fixed array, so the handler itself does not ask for memory to
// keep it.
void on_sigsys(int, siginfo_t* info, void* ctx) {
  auto* uc = static_cast<ucontext_t*>(ctx);
  int nr = info->si_syscall;
  // On x86-64 the first argument is in RDI and the second in RSI. The calls listed here take a
  // directory descriptor first, so their path is the second argument.
  long path_reg = (nr == SYS_openat || nr == SYS_newfstatat || nr == SYS_readlinkat || nr == SYS_faccessat ||
                   nr == SYS_statx || nr == SYS_unlinkat || nr == SYS_mkdirat)
                      ? uc->uc_mcontext.gregs[REG_RSI]
                      : uc->uc_mcontext.gregs[REG_RDI];
  // These two have no path; their first argument is a small number that must not be read as a
  // pointer.
  const char* path = (nr == SYS_socket || nr == SYS_connect) ? "" : reinterpret_cast<const char*>(path_reg);
  char line[160];
  int n = snprintf(line, sizeof line, "syscall %d %.100s\n", nr, path ? path : "");
  // A line is added only if it fits as a whole, so a full log loses complete lines and never holds
  // half of one.
  if (n > 0 && trap_log_used + size_t(n) < sizeof trap_log) {
    memcpy(trap_log + trap_log_used, line, size_t(n));
    trap_log_used += size_t(n);
  }
  trapped = trapped + 1;
  // The kernel has not run the call, and RAX is where its result would be. With -ENOENT there, the
  // caller sees a file that does not exist.
  uc->uc_mcontext.gregs[REG_RAX] = -ENOENT;
}

// Builds a seccomp filter for this process that answers the watched calls with SIGSYS and lets the
// others through. Jump counts are relative: they say how many of the following instructions to
// skip, so adding an instruction to a block means changing its jumps.
bool install_file_trap() {
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // fstat is newfstatat(fd, "", ..., AT_EMPTY_PATH) and statx likewise: allowed only so.
  struct {
    // flags_arg is the position of the flags, counted from 0: newfstatat(dir, path, buffer, flags)
    // has them at 3, statx(dir, path, flags, ...) at 2.
    int nr;
    unsigned flags_arg;
  } at_calls[] = {{SYS_newfstatat, 3}, {SYS_statx, 2}};
  for (auto& a : at_calls) {
    // For another call number this skips the three instructions of the block.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(a.nr), 0, 3));
    // Each argument takes 8 bytes; for newfstatat the flags are 24 bytes into args. The load takes
    // 32 bits, which on this little-endian machine are the low half.
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(offsetof(seccomp_data, args) + 8 * a.flags_arg)));
    // If the flag is set, the next instruction allows the call; if not, it is skipped.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1000 /* AT_EMPTY_PATH */, 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // (falls through to the trap below when the flag is missing)
  }
  // Reload the number: the flag checks above replaced the accumulator.
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  // Calls with the flag were already allowed above, so a newfstatat or statx that gets this far
  // names a real path.
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(SYS_newfstatat), 0, 1));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(SYS_statx), 0, 1));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  for (int nr : kWatched) {
    // The jump skips the trap when the number differs, so control moves on to the next watched
    // call.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  struct sigaction sa {};
  sa.sa_sigaction = on_sigsys;
  sa.sa_flags = SA_SIGINFO;
  // The handler has to be in place before the filter, because SIGSYS ends the process by default.
  sigaction(SIGSYS, &sa, nullptr);
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  // Linux lets an unprivileged process install a filter only after it has given up gaining
  // privileges.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

// Runs in a child process of its own: the filter cannot be taken back.
TEST(BootWithoutFilesChild, StartImportRestart) {
  // In an ordinary run of the test program this test does nothing; the parent test below starts it
  // in its own process.
  if (!zpr_test::in_child()) GTEST_SKIP();
  load_test_stdlib();  // the test reads its archive before the watch begins
  ASSERT_TRUE(install_file_trap()) << "seccomp filter refused: " << strerror(errno);
  ASSERT_EQ(trapped, 0);
  // The watch itself: a path syscall is caught.
  errno = 0;
  // Without this probe a filter that catches nothing would look just like a start that touches no
  // file.
  EXPECT_EQ(syscall(SYS_openat, AT_FDCWD, "/probe", O_RDONLY), -1);
  ASSERT_EQ(trapped, 1);
  // The probe's own entry is removed, so the log compared at the end holds only what the
  // interpreter did.
  trapped = 0;
  trap_log_used = 0;
  vtzpr_python_init();
  ASSERT_EQ(vtzpr_python_initialized, 1);
  EXPECT_EQ(run("import json, datetime, textwrap, traceback, string, contextlib"), "");
  EXPECT_EQ(run("import email"), "ModuleNotFoundError: No module named 'email'");
  // These must fail, and the final log must not mention them: the refusal comes before any system
  // call is made.
  EXPECT_NE(run("open('x')"), "");
  EXPECT_NE(run("import os; os.stat('/')"), "");
  EXPECT_EQ(run("print('through the engine')"), "");
  vtzpr_python_deinit();
  vtzpr_python_init();
  ASSERT_EQ(vtzpr_python_initialized, 1);
  vtzpr_python_deinit();
  // The one path syscall of a start: the path calculation resolves the program name as
  // a symbolic link (a readlink of a name that does not exist; nothing is read or opened).
  std::string expected;
  // The interpreter is started twice above, so the line is expected twice.
  for (int i = 0; i < 2; ++i) expected += "syscall " + std::to_string(SYS_readlink) + " RTPythoninterpreter\n";
  // The comparison covers everything since the probe, so a single further path from an import, a
  // refusal or a shut-down fails it and is named in the output.
  EXPECT_EQ(std::string(trap_log, trap_log_used), expected);
}

// The child process skips this test, or it would start children without end.
TEST(BootWithoutFiles, StartTouchesNoPath) {
  if (zpr_test::in_child()) GTEST_SKIP();
  zpr_test::ChildEnd end = zpr_test::run_child_test("BootWithoutFilesChild.StartImportRestart");
  // The exit code has a meaning only after a normal exit, so that is tested first; a child killed
  // by a signal fails too. Its error output is shown on failure.
  EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.err;
}

}  // namespace
