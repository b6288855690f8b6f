// Sequence modules: per-sequence names from the sequence archive, packages and relative
// imports, the library archive first, refusal at run time, broken archives, pickles with
// plain names, thread states on coroutines, and the recursion limit against the stack.
#include <gtest/gtest.h>

#include <map>

#include "interp_fixture.hpp"
#include "vtzpr_kernel.h"
#include "vtzprpythonmanager.h"

namespace {

using namespace zpy_test;

using Sources = std::map<std::string, std::string>;  // member path without .pyc -> source

// A key such as "pkg/sub" becomes the member "pkg/sub.pyc", compiled under the file name
// "pkg/sub.py". The final 0 is the ZIP method for stored data; the archive tests below use 8 to
// provoke a refusal.
std::vector<uint8_t> sequence_archive(const Sources& sources) {
  std::vector<ZipMember> members;
  for (const auto& [path, src] : sources) members.push_back({path + ".pyc", compile_pyc(src, path + ".py"), 0});
  return build_zip(members).bytes;
}

// Imports `name` as sequence `number` would during its creation; "" or the error.
std::string import_sequence(int number, const std::vector<uint8_t>& archive, const char* name) {
  // The buffer is borrowed, not copied here: the caller's vector must stay alive and unchanged
  // until this function returns, including any time the import spends suspended.
  vtzpr_sequence_bcg_file_buf = archive.data();
  vtzpr_sequence_bcg_file_size = archive.size();
  // The last argument marks the sequence as importing. With 0 there, as in
  // NothingIsLoadedWhileSequencesRun, the same import is refused.
  zpy_set_current_sequence(1, number, 1);
  PyObject* m = zpy_import_sequence_module(name);
  std::string err = m ? "" : take_error();
  Py_XDECREF(m);
  // Reached after a failed import as well, so the next test starts with no current sequence and no
  // archive.
  zpy_set_current_sequence(0, 0, 0);
  vtzpr_sequence_bcg_file_buf = nullptr;
  vtzpr_sequence_bcg_file_size = 0;
  return err;
}

// Matches anywhere in a module's name, so an exact expected list needs a part that no library
// module contains. The text is pasted into a Python literal and must not hold a single quote.
// Sorting makes the result independent of load order.
std::string modules_matching(const std::string& part) {
  return eval("' '.join(sorted(k for k in __import__('sys').modules if '" + part + "' in k))");
}

class Sequences : public ::testing::Test {
 protected:
  // The library archive is set before the interpreter starts. The interpreter is not shut down
  // between tests, so sys.modules carries over and the tests use different sequence numbers to
  // stay apart.
  static void SetUpTestSuite() {
    load_test_stdlib();
    vtzpr_python_init();
    ASSERT_EQ(vtzpr_python_initialized, 1);
  }
};

// Both archives use the same member names and differ only in the tag. If sequence 2 were given the
// util of sequence 1, the combined value would be "AA" instead of "AB".
TEST_F(Sequences, TwoSequencesEachGetTheirOwnUtil) {
  for (int n : {1, 2}) {
    std::string tag = n == 1 ? "A" : "B";
    auto archive = sequence_archive(
        {{"MySeq", "import util\nVALUE = util.NAME\nUTIL = util\n"}, {"util", "NAME = '" + tag + "'\n"}});
    ASSERT_EQ(import_sequence(n, archive, "MySeq"), "");
  }
  EXPECT_EQ(modules_matching("MySeq") + " | " + modules_matching("util"),
            "MySeq_00001 MySeq_00002 | util_00001 util_00002");
  EXPECT_EQ(eval("__import__('sys').modules['MySeq_00001'].VALUE + __import__('sys').modules['MySeq_00002'].VALUE"),
            "AB");
  // The module and spec names carry the suffix, while __file__ keeps the plain member path inside
  // the archive.
  EXPECT_EQ(
      eval("(lambda u: (u.__name__, u.__file__, u.__spec__.name))(__import__('sys').modules['MySeq_00002'].UTIL)"),
      "('util_00002', 'rtsequence.zip/util.pyc', 'util_00002')");
}

// The number is padded with zeros, so 7 gives walker_00007. 99999 is the largest that fits; 100000
// would need a sixth digit, and its import ends as an ordinary missing module.
TEST_F(Sequences, NamesCarryTheSequenceNumberInFiveDigits) {
  struct {
    int number;
    const char* module;
    const char* key;
  } cases[] = {{7, "walker", "walker_00007"}, {0, "zero", "zero_00000"}, {99999, "top", "top_99999"}};
  for (auto& c : cases) {
    auto archive = sequence_archive({{c.module, "pass\n"}});
    EXPECT_EQ(import_sequence(c.number, archive, c.module), "") << c.key;
    EXPECT_EQ(eval(std::string("'") + c.key + "' in __import__('sys').modules"), "True") << c.key;
  }
  // Numbers the five-digit scheme cannot tell apart are not served at all.
  auto archive = sequence_archive({{"beyond", "pass\n"}});
  EXPECT_EQ(import_sequence(100000, archive, "beyond"), "ModuleNotFoundError: No module named 'beyond'");
}

// Main imports pkg.helper, which first runs pkg/__init__ and through it pkg.sub; helper then mixes
// relative imports with the top-level util. All five modules must end up under sequence 12.
TEST_F(Sequences, PackagesAndRelativeImportsKeepTheirSequenceNames) {
  auto archive = sequence_archive({
      {"Main", "import pkg.helper\nimport pkg\nRESULT = (pkg.helper.SUBNAME, pkg.sub.SUBNAME, pkg.helper.UTIL)\n"},
      {"pkg/__init__", "from . import sub\n"},
      {"pkg/sub", "SUBNAME = 'sub'\n"},
      {"pkg/helper", "from . import sub\nfrom .sub import SUBNAME\nimport util\nUTIL = util.NAME\n"},
      {"util", "NAME = 'U12'\n"},
  });
  ASSERT_EQ(import_sequence(12, archive, "Main"), "");
  // The suffix follows the whole dotted name, giving pkg.sub_00012 and not pkg_00012.sub. In the
  // sorted list '.' comes before '_', which puts pkg.helper_00012 ahead of pkg_00012.
  EXPECT_EQ(modules_matching("_00012"), "Main_00012 pkg.helper_00012 pkg.sub_00012 pkg_00012 util_00012");
  EXPECT_EQ(eval("__import__('sys').modules['Main_00012'].RESULT"), "('sub', 'sub', 'U12')");
  // No plain-name alias outlives the import.
  EXPECT_EQ(eval("[k for k in ('pkg', 'pkg.sub', 'pkg.helper', 'util', 'Main') if k in __import__('sys').modules]"),
            "[]");
  EXPECT_EQ(eval("__import__('sys').modules['pkg_00012'].__path__"), "['rtsequence.zip/pkg']");
}

// The sequence's module may itself be a package: its own submodules import relative to it.
TEST_F(Sequences, ASequenceThatIsAPackageImportsItsOwnSubmodules) {
  // WHAT records __name__ while the body of part runs, so the expected value shows that the
  // suffixed name is already in place then and is not set afterwards.
  auto archive = sequence_archive({
      {"Top/__init__", "from . import part\nfrom .part import WHAT\n"},
      {"Top/part", "WHAT = __name__\n"},
  });
  ASSERT_EQ(import_sequence(14, archive, "Top"), "");
  EXPECT_EQ(modules_matching("_00014"), "Top.part_00014 Top_00014");
  EXPECT_EQ(eval("(lambda m: (m.WHAT, m.part.WHAT, m.__package__, m.__path__, m.__file__, m.__spec__.name))("
                 "__import__('sys').modules['Top_00014'])"),
            "('Top.part_00014', 'Top.part_00014', 'Top_00014', ['rtsequence.zip/Top'], "
            "'rtsequence.zip/Top/__init__.pyc', 'Top_00014')");
  EXPECT_EQ(eval("'Top' in __import__('sys').modules"), "False");
}

// The counter lives in builtins and so outlasts both imports. The second call imports Counted
// twice more under the same number 20; a fresh run of its body would raise the count above 1.
TEST_F(Sequences, AModuleAlreadyLoadedForTheSequenceIsNotRunAgain) {
  auto archive = sequence_archive(
      {{"Counted", "import builtins\nbuiltins.COUNTED_RUNS = getattr(builtins, 'COUNTED_RUNS', 0) + 1\n"},
       {"Again", "import Counted\nimport Counted\n"}});
  ASSERT_EQ(import_sequence(20, archive, "Counted"), "");
  ASSERT_EQ(import_sequence(20, archive, "Again"), "");
  EXPECT_EQ(eval("COUNTED_RUNS"), "1");
}

// Both archives offer a json. The sequence's copy would be loaded as json_00021, so the library
// path in FROM and the absence of that key together show which one was chosen.
TEST_F(Sequences, TheLibraryArchiveComesFirst) {
  auto archive = sequence_archive({{"UsesJson", "import json\nFROM = json.__file__\n"}, {"json", "FAKE = True\n"}});
  ASSERT_EQ(import_sequence(21, archive, "UsesJson"), "");
  EXPECT_EQ(eval("__import__('sys').modules['UsesJson_00021'].FROM"), "python25.zip/json/__init__.pyc");
  EXPECT_EQ(eval("'json_00021' in __import__('sys').modules"), "False");
}

TEST_F(Sequences, NothingIsLoadedWhileSequencesRun) {
  auto archive = sequence_archive({{"Late", "pass\n"}});
  vtzpr_sequence_bcg_file_buf = archive.data();
  vtzpr_sequence_bcg_file_size = archive.size();
  zpy_set_current_sequence(1, 30, 0);  // running, not importing
  // textwrap is sought in the library archive and Late in the sequence archive, so the refusal is
  // checked for both sources. The check below makes sure that neither attempt left an entry in
  // sys.modules.
  EXPECT_EQ(run("import textwrap"),
            "ZipImportError:  cannot import module at real-time. Please move import statement into "
            "intialization phase. ");
  EXPECT_EQ(run("import Late"),
            "ZipImportError:  cannot import module at real-time. Please move import statement into "
            "intialization phase. ");
  EXPECT_EQ(eval("'Late_00030' in __import__('sys').modules or 'textwrap' in __import__('sys').modules"), "False");
  vtzpr_sequence_bcg_file_buf = nullptr;
  vtzpr_sequence_bcg_file_size = 0;
  // With the sequence archive gone, Late is simply not found. The refusal is thus reserved for
  // modules that an archive could supply.
  EXPECT_EQ(run("import Late"), "ModuleNotFoundError: No module named 'Late'");
  EXPECT_EQ(run("import json"), "");  // already loaded modules are found in sys.modules
  zpy_set_current_sequence(0, 0, 0);
}

TEST_F(Sequences, BrokenSequenceArchivesAreRefusedWithTheArchiveErrors) {
  std::vector<uint8_t> good = compile_pyc("OK = 1\n", "m.py");
  std::vector<uint8_t> foreign = good;
  // Changes one byte of the magic number and leaves the code intact, so only the header check can
  // reject this image.
  foreign[0] ^= 0x55;
  std::vector<uint8_t> not_code = good;
  // Keeps the valid header and cuts off the code. The None appended next unmarshals without error,
  // so the rejection has to come from the check on the object's type.
  not_code.resize(16);
  not_code.push_back('N');  // marshalled None
  struct Case {
    const char* what;
    std::vector<uint8_t> archive;
    const char* error;
    const char* warning;
  };
  std::vector<Case> cases;
  cases.push_back({"compressed member", build_zip({{"m.pyc", good, 8}}).bytes,
                   "ZipImportError: can't decompress data; zlib not available", nullptr});
  cases.push_back({"byte code of another interpreter", build_zip({{"m.pyc", foreign, 0}}).bytes,
                   "ModuleNotFoundError: No module named 'm'",
                   " Bytecode in rtsequence.zip/m.pyc has bad magic number. "});
  {
    ZipLayout z = build_zip({{"m.pyc", good, 0}});
    // Damages the first byte of the member's local header signature. The central directory is
    // still intact, so the module is found and the error appears only when its data is read.
    z.bytes[z.local_offsets[0]] = 0;
    cases.push_back({"bad local header", z.bytes, "ZipImportError: bad local file header in rtsequence.zip", nullptr});
  }
  {
    ZipLayout z = build_zip({{"m.pyc", good, 0}});
    // Offset 20 of a central directory entry holds the compressed size. 0x00FFFFFF claims 16777215
    // bytes, far more than this small archive contains.
    poke32(z.bytes, z.dir_offset + 20, 0x00FFFFFF);
    cases.push_back({"member past the end", z.bytes, "OSError: zipimport: can't read data", nullptr});
  }
  {
    std::vector<uint8_t> b = build_zip({{"m.pyc", good, 0}}).bytes;
    // An end-of-directory record takes at least 22 bytes, so 20 bytes cannot hold one and the
    // archive offers no modules.
    cases.push_back({"short archive", std::vector<uint8_t>(b.begin(), b.begin() + 20),
                     "ModuleNotFoundError: No module named 'm'", nullptr});
  }
  {
    ZipLayout z = build_zip({{"m.pyc", good, 0}});
    // Offset 16 of the end record holds the start of the central directory, which now points far
    // beyond the buffer.
    poke32(z.bytes, z.eocd + 16, 0xFFFFFF00);
    cases.push_back({"directory outside the buffer", z.bytes, "ModuleNotFoundError: No module named 'm'", nullptr});
  }
  cases.push_back({"not a code object", build_zip({{"m.pyc", not_code, 0}}).bytes,
                   "ImportError: Bad code object in .pyc file: rtsequence.zip/m.pyc", nullptr});
  // A new number for each of the seven cases, 40 to 46, keeps one case from being answered by a
  // module that another left in sys.modules.
  int number = 40;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Asks the vector to give up spare capacity. With none left, a read past the archive's end
    // also leaves the heap block, where a memory checker can notice it.
    c.archive.shrink_to_fit();
    capture_messages();
    EXPECT_EQ(import_sequence(number++, c.archive, "m"), c.error);
    std::vector<Message> ms = take_messages();
    if (c.warning) {
      EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 44, c.warning));
      EXPECT_TRUE(has_message(ms, VTZPR_MSG_WARNING, 44, " Please use Python 3.11 for generating bytecode. "));
    }
  }
  // A refused import must leave no half-loaded module behind, under any of the numbers used above.
  EXPECT_EQ(modules_matching("m_000"), "");
}

TEST_F(Sequences, PicklesNameThePlainModuleAndFindTheCurrentSequencesClass) {
  auto archive = sequence_archive({{"walker",
                                    "class Point:\n    def __init__(self, x, y):\n        self.x, self.y = x, y\n"
                                    "def step():\n    return 1\n"}});
  ASSERT_EQ(import_sequence(3, archive, "walker"), "");
  ASSERT_EQ(run("import sys\np = sys.modules['walker_00003'].Point(1, 2)\nf = sys.modules['walker_00003'].step"), "");
  PyObject* main = PyModule_GetDict(PyImport_AddModule("__main__"));
  // In protocol 2 a class or function is written as the opcode 'c', then the module and the name,
  // each ended by a newline. "cwalker\nPoint\n" is therefore a reference by plain module name. The
  // OrderedDict case checks that library names pass through unchanged.
  struct {
    const char* obj;
    const char* must_contain;
    const char* must_not_contain;
  } dumps_cases[] = {{"p", "cwalker\nPoint\n", "walker_00003"},
                     {"f", "cwalker\nstep\n", "walker_00003"},
                     {"[p, {'k': p}]", "cwalker\nPoint\n", "walker_00003"},
                     {"__import__('collections').OrderedDict(a=1)", "ccollections\nOrderedDict\n", "walker"}};
  for (auto& c : dumps_cases) {
    PyObject* o = PyRun_String(c.obj, Py_eval_input, main, main);
    ASSERT_NE(o, nullptr) << take_error();
    PyObject* b = zpy_pickle_dumps(o);
    Py_DECREF(o);
    ASSERT_NE(b, nullptr) << take_error();
    // Built with an explicit length because a pickle may contain zero bytes.
    std::string bytes(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
    EXPECT_EQ(bytes.substr(0, 2), "\x80\x02") << c.obj;  // protocol 2
    EXPECT_NE(bytes.find(c.must_contain), std::string::npos) << c.obj;
    EXPECT_EQ(bytes.find(c.must_not_contain), std::string::npos) << c.obj;
    PyDict_SetItemString(main, "last_pickle", b);
    Py_DECREF(b);
  }
  PyObject* pb = PyRun_String("p", Py_eval_input, main, main);
  PyObject* pickled = zpy_pickle_dumps(pb);
  Py_DECREF(pb);
  ASSERT_NE(pickled, nullptr);
  // Copies the bytes so that they can be loaded twice after the Python object is released.
  std::string data(PyBytes_AS_STRING(pickled), size_t(PyBytes_GET_SIZE(pickled)));
  Py_DECREF(pickled);
  // Sequence 3 current: the class is found in walker_00003; sequence 4: not loaded.
  zpy_set_current_sequence(1, 3, 0);
  PyObject* back = zpy_pickle_loads(data.data(), data.size());
  ASSERT_NE(back, nullptr) << take_error();
  PyDict_SetItemString(main, "back", back);
  Py_DECREF(back);
  EXPECT_EQ(eval("(type(back).__module__, back.x, back.y)"), "('walker_00003', 1, 2)");
  // Sequence 4 never imported walker, and the class of sequence 3 must not stand in for it. The
  // load fails with an exception, which take_error() has to clear before the next call.
  zpy_set_current_sequence(1, 4, 0);
  EXPECT_EQ(zpy_pickle_loads(data.data(), data.size()), nullptr);
  EXPECT_EQ(take_error(),
            "UnpicklingError:  cannot import class defintion at real-time. Please add corresponding import "
            "statement to initialization phase. ");
  zpy_set_current_sequence(0, 0, 0);
  // Written by Python 2 (protocol 0 and 2): byte strings arrive as latin-1 text, old
  // module names are mapped.
  const std::string py2_p0 = "(lp0\nS'caf\\xe9'\np1\naI42\na.";
  // The literal is split because a hex escape takes in every hex digit that follows: "\x04caf" in
  // one piece would read c, a and f as part of the escape.
  static const char p2[] =
      "\x80\x02]q\x00(U\x04"
      "caf\xe9"
      "q\x01K*c__builtin__\nset\nq\x02]q\x03K\x01"
      "a\x85Rq\x04"
      "e.";
  // The explicit size keeps the embedded zero byte, where a plain C string would end, and the
  // minus one drops the terminator.
  const std::string py2_p2(p2, sizeof p2 - 1);
  for (const std::string& p : {py2_p0, py2_p2}) {
    PyObject* o = zpy_pickle_loads(p.data(), p.size());
    ASSERT_NE(o, nullptr) << take_error();
    PyDict_SetItemString(main, "old", o);
    Py_DECREF(o);
    EXPECT_EQ(eval("old[0] == 'caf\\xe9' and old[1] == 42"), "True");
  }
  // Here old is still the list from the last pass, the protocol 2 pickle; the protocol 0 list has
  // only two items. Its set was pickled as __builtin__.set, the Python 2 name.
  EXPECT_EQ(eval("old[2]"), "{1}");
}

// ---- thread states on coroutines ------------------------------------------------------

PyObject* suspend_here(PyObject*, PyObject*) {
  // Hands 42 to whoever called co_call and waits there. A negative result means the coroutine is
  // being deleted, and the exception then makes the Python frames above unwind.
  if (zpy_suspend(42) < 0) {
    PyErr_SetString(PyExc_TestOverrunError, "Test overrun occurred.");
    return nullptr;
  }
  Py_RETURN_NONE;
}
// The function object keeps a pointer to this definition, so it must outlive every use and cannot
// be a local.
PyMethodDef suspend_def = {"suspend_here", suspend_here, METH_NOARGS, nullptr};

// Shared between a test and its coroutine. ts is set while the job runs and null again once it has
// finished, so a test can tell that the cleanup was reached.
struct Job {
  const char* code;
  PyThreadState* ts = nullptr;
  std::string result;
};

// The thread state must be left before it is deleted. The result is a plain C++ string, so the
// test can read it after the state is gone. The null return tells a finished job from a suspended
// one, which yields 42.
void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  job->ts = zpy_tstate_new();
  zpy_state_scope scope;
  zpy_state_enter(&scope, job->ts);
  job->result = run(job->code);
  zpy_state_leave(&scope);
  zpy_tstate_delete(job->ts);
  job->ts = nullptr;
  return nullptr;
}

class ThreadStates : public Sequences {
 protected:
  // Placed in builtins so that any code can call it without an import, including module bodies
  // loaded from a sequence archive.
  void SetUp() override {
    PyObject* fn = PyCFunction_New(&suspend_def, nullptr);
    PyDict_SetItemString(PyEval_GetBuiltins(), "suspend_here", fn);
    Py_DECREF(fn);
  }
};

TEST_F(ThreadStates, CoroutinesSuspendedOutOfOrderKeepTheirOwnFrames) {
  // X suspends, Y suspends, X finishes, Y finishes: with one shared thread state X's
  // frames would overwrite Y's.
  const char* body =
      "def deep(n, tag):\n"
      "    if n == 0:\n"
      "        suspend_here()\n"
      "        return tag\n"
      "    return deep(n - 1, tag) + str(n % 10)\n"
      "r_%s = deep(20, '%s')\n";
  char x_code[256], y_code[256];
  snprintf(x_code, sizeof x_code, body, "x", "X");
  snprintf(y_code, sizeof y_code, body, "y", "Y");
  Job x{x_code, nullptr, ""}, y{y_code, nullptr, ""};
  coroutine* cx = co_create(run_job, nullptr, vtzpr_stack_size);
  coroutine* cy = co_create(run_job, nullptr, vtzpr_stack_size);
  // The first call starts the coroutine and passes the job; later calls resume it with null.
  // Getting 42 proves that the job stopped inside suspend_here() and did not run to its end.
  EXPECT_EQ(co_call(cx, &x), reinterpret_cast<void*>(42));
  EXPECT_EQ(co_call(cy, &y), reinterpret_cast<void*>(42));
  // Two jobs are suspended with live frames, yet the caller must be back on the main thread state.
  EXPECT_EQ(PyThreadState_Get(), main_thread_state);
  EXPECT_NE(zpy_thread_get_ident(), reinterpret_cast<unsigned long>(cx));
  EXPECT_EQ(co_call(cx, nullptr), nullptr);
  EXPECT_EQ(co_call(cy, nullptr), nullptr);
  EXPECT_EQ(x.result, "");
  EXPECT_EQ(y.result, "");
  // The digits are appended as the calls return, from n = 1 up to n = 20, so a lost or foreign
  // frame would show as a gap or a wrong tag.
  EXPECT_EQ(eval("(r_x, r_y)"), "('X12345678901234567890', 'Y12345678901234567890')");
  co_delete(cx);
  co_delete(cy);
}

TEST_F(ThreadStates, DeletingASuspendedCoroutineUnwindsItsPythonFrames) {
  // The assignment to unwound runs only if suspend_here() returns normally; the finally block runs
  // either way.
  Job job{"try:\n    suspend_here()\n    unwound = 'no'\nfinally:\n    cleanup_ran = True\n", nullptr, ""};
  EXPECT_EQ(run("cleanup_ran = False"), "");
  coroutine* co = co_create(run_job, nullptr, vtzpr_stack_size);
  EXPECT_EQ(co_call(co, &job), reinterpret_cast<void*>(42));
  // Deleting makes the pending zpy_suspend() return a negative value. The exception passes through
  // the finally block and ends run(), after which run_job() leaves and deletes its thread state.
  // The checks below follow that path step by step.
  co_delete(co);
  EXPECT_EQ(job.result, "TestOverrunError: Test overrun occurred.");
  EXPECT_EQ(job.ts, nullptr);
  EXPECT_EQ(eval("cleanup_ran"), "True");
  EXPECT_EQ(PyThreadState_Get(), main_thread_state);
}

TEST_F(ThreadStates, PlainAliasesAreHiddenWhileAnImportIsSuspended) {
  auto archive = sequence_archive(
      {{"Slow", "import spkg.inner\n"}, {"spkg/__init__", "pass\n"}, {"spkg/inner", "suspend_here()\nDONE = True\n"}});
  struct Import {
    const std::vector<uint8_t>* archive;
    std::string error;
  } imp{&archive, ""};
  // A lambda without captures converts to the plain function pointer expected here, so its data
  // has to arrive through arg. Both imp and the archive live in the test's frame, which outlasts
  // the coroutine.
  coroutine* co = co_create(
      [](void* arg) -> void* {
        auto* i = static_cast<Import*>(arg);
        PyThreadState* ts = zpy_tstate_new();
        zpy_state_scope scope;
        zpy_state_enter(&scope, ts);
        i->error = import_sequence(50, *i->archive, "Slow");
        zpy_state_leave(&scope);
        zpy_tstate_delete(ts);
        return nullptr;
      },
      nullptr, vtzpr_stack_size);
  // import_sequence clears the archive only at its end; keep it for the resume.
  EXPECT_EQ(co_call(co, &imp), reinterpret_cast<void*>(42));
  EXPECT_EQ(eval("'spkg' in __import__('sys').modules"), "False") << "an alias is visible while the import waits";
  // The package body has finished, so its suffixed entry stays visible while the plain alias is
  // hidden.
  EXPECT_EQ(eval("'spkg_00050' in __import__('sys').modules"), "True");
  EXPECT_EQ(co_call(co, nullptr), nullptr);
  EXPECT_EQ(imp.error, "");
  // DONE is assigned after the suspension point, so it shows that the module body was resumed and
  // completed.
  EXPECT_EQ(eval("(__import__('sys').modules['spkg.inner_00050'].DONE, 'spkg' in __import__('sys').modules)"),
            "(True, False)");
  co_delete(co);
}

// Acquiring a held lock returns 0 at once, even with the wait flag. Releasing a free lock changes
// nothing: after three releases in a row one acquire succeeds and the next fails, so releases do
// not add up.
TEST(ThreadLayer, LocksNeverBlockAndStayZeroOrOne) {
  zpy_lock* l = zpy_thread_allocate_lock();
  ASSERT_NE(l, nullptr);
  struct {
    char op;  // a acquire (wait flag 1), n acquire (no wait), r release
    int result;
  } steps[] = {{'a', 1}, {'a', 0}, {'n', 0}, {'r', 0}, {'a', 1}, {'r', 0}, {'r', 0}, {'r', 0}, {'n', 1}, {'a', 0}};
  for (auto& s : steps) {
    if (s.op == 'r') {
      zpy_thread_release_lock(l);
      continue;
    }
    EXPECT_EQ(zpy_thread_acquire_lock(l, s.op == 'a'), s.result);
  }
  zpy_thread_free_lock(l);
  EXPECT_EQ(zpy_thread_get_stacksize(), 0u);
  EXPECT_EQ(zpy_thread_set_stacksize(65536), -2);
  unsigned long base = zpy_thread_get_ident();
  // Static because the lambda below captures nothing and could not reach an ordinary local.
  static unsigned long inside;
  coroutine* co = co_create(
      [](void*) -> void* {
        inside = zpy_thread_get_ident();
        return nullptr;
      },
      nullptr, 8192);
  co_call(co, nullptr);
  EXPECT_NE(inside, base);
  // Inside a coroutine the thread identifier is the coroutine's own address.
  EXPECT_EQ(inside, reinterpret_cast<unsigned long>(co));
  co_delete(co);
}

}  // namespace

namespace {

// ---- the recursion limit against a coroutine's stack ---------------------------------

struct DeepPattern {
  const char* name;
  const char* code;  // must end in RecursionError at the recursion limit
};

// The patterns recurse by different routes, since the C stack needed per level varies greatly:
// Python-to-Python calls need little, while sorted, map, repr and attribute hooks pass through C
// code. The nested lists are built in a loop, so only the walk over their 100000 levels recurses.
const DeepPattern kDeepPatterns[] = {
    {"plain function", "def f(n):\n    return f(n + 1)\nf(0)\n"},
    {"method", "class A:\n    def m(self, n):\n        return self.m(n + 1)\nA().m(0)\n"},
    {"property", "class P:\n    @property\n    def p(self):\n        return self.p\nP().p\n"},
    {"__getattr__", "class G:\n    def __getattr__(self, name):\n        return getattr(self, name)\nG().x\n"},
    {"sorted key", "def k(x):\n    return sorted([x], key=k)\nk(0)\n"},
    {"map", "def m(x):\n    return list(map(m, [x]))\nm(0)\n"},
    {"__repr__", "class R:\n    def __repr__(self):\n        return repr(self)\nrepr(R())\n"},
    {"__eq__", "class E:\n    def __eq__(self, o):\n        return self == o\nE() == 1\n"},
    {"__init__", "class C:\n    def __init__(self):\n        C()\nC()\n"},
    {"generator", "def g(n):\n    yield from g(n + 1)\nnext(g(0))\n"},
    {"decorated",
     "import functools\ndef deco(f):\n    @functools.wraps(f)\n    def w(*a, **k):\n        return f(*a, **k)\n    return w\n@deco\ndef d(n):\n    return d(n + 1)\nd(0)\n"},
    {"nested list repr", "x = []\nfor i in range(100000):\n    x = [x]\nrepr(x)\n"},
    {"json of nested list", "import json\nx = []\nfor i in range(100000):\n    x = [x]\njson.dumps(x)\n"},
    {"pickle of nested list", "import pickle\nx = []\nfor i in range(100000):\n    x = [x]\npickle.dumps(x)\n"},
    {"copy.deepcopy", "import copy\nx = []\nfor i in range(100000):\n    x = [x]\ncopy.deepcopy(x)\n"},
};

struct DeepRun {
  const char* code;
  int limit;
  std::string error;
};

void* deep_run(void* arg) {
  auto* r = static_cast<DeepRun*>(arg);
  PyThreadState* ts = zpy_tstate_new();
  zpy_state_scope scope;
  zpy_state_enter(&scope, ts);
  // The limit applies to the whole interpreter and not just to this thread state, so it is put
  // back before leaving.
  Py_SetRecursionLimit(r->limit);
  // The pattern is pasted into a triple-quoted literal and so must not contain ''' itself. The
  // empty dictionary given to exec keeps its definitions out of __main__ and away from the next
  // pattern.
  r->error =
      run(std::string("try:\n") + "    exec(" + "'''" + r->code + "''', {})\n" + "except RecursionError:\n    raise\n");
  Py_SetRecursionLimit(ZPY_RECURSION_LIMIT);
  zpy_state_leave(&scope);
  zpy_tstate_delete(ts);
  return nullptr;
}

size_t stack_used_by(const char* code, int limit, std::string* error) {
  DeepRun r{code, limit, ""};
  // A new coroutine for each measurement: the untouched part shrinks with the deepest use so far,
  // and a reused stack would still show an earlier pattern's depth.
  coroutine* co = co_create(deep_run, nullptr, vtzpr_stack_size);
  co_call(co, &r);
  // Must be read before co_delete. With 262144 usable bytes and 200000 untouched, the result is
  // 62144.
  size_t used = co_stack_usable(co) - co_stack_untouched(co);
  co_delete(co);
  *error = r.error;
  return used;
}

TEST(Recursion, CommonDeepPatternsStopBeforeTheGuardPage) {
  load_test_stdlib();
  // This suite does not use the Sequences fixture, so it starts the interpreter itself when it
  // runs alone and reuses the running one otherwise.
  if (!vtzpr_python_initialized) vtzpr_python_init();
  ASSERT_EQ(vtzpr_python_initialized, 1);
  // Never called; it exists only to tell how many bytes a stack of this size really offers.
  coroutine* probe = co_create(deep_run, nullptr, vtzpr_stack_size);
  const size_t usable = co_stack_usable(probe);
  co_delete(probe);
  // A timer interrupt runs its pass on the interrupted stack: a quarter stays free for it.
  const size_t budget = usable * 3 / 4;
  for (const DeepPattern& p : kDeepPatterns) {
    std::string err;
    size_t used = stack_used_by(p.code, ZPY_RECURSION_LIMIT, &err);
    // True only if the text starts with RecursionError. An empty string, meaning the pattern ended
    // without an error, fails here too.
    EXPECT_EQ(err.rfind("RecursionError", 0), 0u) << p.name << ": " << err;
    EXPECT_LT(used, budget) << p.name;
    RecordProperty(std::string("stack_bytes_") + p.name, static_cast<int>(used));
    // The figure per level is a rounded-down average that includes the fixed cost of entering the
    // interpreter, so it is a guide and not an exact frame size.
    printf("  %-24s %7zu bytes at limit %d (%zu per level)\n", p.name, used, ZPY_RECURSION_LIMIT,
           used / ZPY_RECURSION_LIMIT);
  }
}

}  // namespace
