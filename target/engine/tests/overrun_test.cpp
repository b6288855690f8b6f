// Test-overrun preemption on the stepped clock, which only the test moves (a built-in
// `advance(ticks)` moves it from inside Python code): where a budget ends, what mode 1
// raises and how often, mode 2 suspending and resuming a coroutine exactly where it
// stopped, the check of C loops, and a large import cut into many slices that gives the
// same module as one uninterrupted import.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "interp_fixture.hpp"
#include "vtzpr_kernel.h"
#include "vtzproverrun.h"
#include "vtzprpythonmanager.h"
#include "zpr_sim.h"

namespace {

using namespace zpy_test;

constexpr double kTick = 1e-9;  // the simulator's counter runs at 1 GHz
const char kMainLoop[] = "TestOverrunError: Test overrun occurred in interpreter main loop.";

PyObject* advance(PyObject*, PyObject* arg) {
  unsigned long long n = PyLong_AsUnsignedLongLong(arg);
  if (PyErr_Occurred()) return nullptr;
  sim_clock_advance(n);
  Py_RETURN_NONE;
}
PyMethodDef advance_def = {"advance", advance, METH_O, nullptr};

// Runs statements in __main__ under a budget; the error is described after disarming
// (str() itself meets an exceeded budget).
std::string run_under(double seconds, int mode, const std::string& code) {
  PyObject* d = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyTestOverrun_Setup(seconds, mode);
  PyObject* r = PyRun_String(code.c_str(), Py_file_input, d, d);
  PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
  Py_XDECREF(r);
  return take_error();
}

class Overrun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(sim_clock_is_stepped());
    load_test_stdlib();
    if (!vtzpr_python_initialized) vtzpr_python_init();
    ASSERT_EQ(vtzpr_python_initialized, 1);
    PyObject* fn = PyCFunction_New(&advance_def, nullptr);
    PyDict_SetItemString(PyEval_GetBuiltins(), "advance", fn);
    Py_DECREF(fn);
  }
  void TearDown() override {
    PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
    sim_clock_set_read_increment(0);
  }
};

TEST_F(Overrun, BudgetsInTheEvaluationLoop) {
  struct Case {
    const char* what;
    double ticks;
    int mode;
    const char* code;
    const char* error;
    const char* probe;  // an expression evaluated afterwards
    const char* value;
  } cases[] = {
      {"the budget's last tick does not fire, one more does", 1000, PYTEST_OVR_EXCEPTION,
       "r1 = []\nadvance(1000)\nr1.append('at budget')\nadvance(1)\nr1.append('past it')\n", kMainLoop, "r1",
       "['at budget']"},
      {"a budget below one tick never fires", 0.4, PYTEST_OVR_EXCEPTION, "advance(10**9)\nr2 = 'done'\n", "", "r2",
       "done"},
      {"disarmed, nothing fires", 0, PYTEST_OVR_DISABLED, "advance(10**9)\nr3 = 'done'\n", "", "r3", "done"},
      {"finally blocks run as for any exception", 1000, PYTEST_OVR_EXCEPTION,
       "r4 = []\ntry:\n    advance(5000)\n    r4.append('after')\nfinally:\n    r4.append('finally')\n", kMainLoop,
       "r4", "['finally']"},
      {"a caught overrun is met again at the next check", 1000, PYTEST_OVR_EXCEPTION,
       "r5 = 0\ntry:\n    advance(5000)\nexcept TestOverrunError:\n    r5 += 1\n    [i for i in range(3)]\n    r5 += 1\n",
       kMainLoop, "r5", "1"},
      {"a negative budget is used up at once", -1e9, PYTEST_OVR_EXCEPTION, "r6 = 'ran'\n", kMainLoop,
       "'r6' in globals()", "False"},
      {"an invalid mode acts like mode 1", 1000, 7, "advance(2000)\nr7 = 'ran'\n", kMainLoop, "'r7' in globals()",
       "False"},
      {"mode 2 outside a coroutine cannot suspend and raises", 1000, PYTEST_OVR_SUSPEND, "advance(2000)\nr8 = 'ran'\n",
       kMainLoop, "'r8' in globals()", "False"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ticks > 0 && c.mode) {
      PyTestOverrun_Setup(c.ticks * kTick, c.mode);
      EXPECT_EQ(PyTestOverrun_Tics, uint64_t(c.ticks));
    }
    EXPECT_EQ(run_under(c.ticks * kTick, c.mode, c.code), c.error);
    EXPECT_EQ(eval(c.probe), c.value);
  }
  // Disarmed again, an expiry left over from the last budget changes nothing.
  EXPECT_EQ(run("advance(10**6)\nleft_over = [i for i in range(100)]\n"), "");
}

TEST_F(Overrun, TheCheckOfCLoops) {
  // Every read of the counter moves it one tick: the n-th check sees n ticks used.
  struct Case {
    const char* what;
    double ticks;
    int mode;
    long fires_at;  // 0: never within the loop
    const char* error;
  } cases[] = {
      {"mode 1 fires one tick past the budget", 100, PYTEST_OVR_EXCEPTION, 101, ""},
      {"zero ticks never fire", 0.5, PYTEST_OVR_EXCEPTION, 0, ""},
      {"disarmed", 0, PYTEST_OVR_DISABLED, 0, ""},
      {"mode 2 without a coroutine gives up", 100, PYTEST_OVR_SUSPEND, 101, ""},
      {"an invalid mode", 100, 9, 101, "RuntimeError:  PyTestOverrun_Action(): invalid mode "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_clock_set_read_increment(1);
    PyTestOverrun_Setup(c.ticks * kTick, c.mode);
    long first = 0;
    int again = 1;
    for (long n = 1; n <= 5000; ++n) {
      if (PyTestOverrun_CheckPreemption()) {
        if (!first) first = n;
      } else if (first) {
        again = 0;
      }
    }
    sim_clock_set_read_increment(0);
    PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
    EXPECT_EQ(first, c.fires_at);
    if (first) { EXPECT_EQ(again, 1) << "a check returned 0 after the budget was exceeded"; }
    EXPECT_EQ(take_error(), c.error);
  }
}

// ---- mode 2: a coroutine suspended and resumed ---------------------------------------

struct Job {
  std::string code;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;  // the error, kept for later
  bool done = false;
  std::string error() {
    PyErr_Restore(type, value, tb);
    type = value = tb = nullptr;
    return take_error();
  }
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  PyThreadState* ts = zpy_tstate_new();
  zpy_state_scope scope;
  zpy_state_enter(&scope, ts);
  PyObject* d = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* r = PyRun_String(job->code.c_str(), Py_file_input, d, d);
  Py_XDECREF(r);
  PyErr_Fetch(&job->type, &job->value, &job->tb);
  zpy_state_leave(&scope);
  zpy_tstate_delete(ts);
  job->done = true;
  return nullptr;
}

TEST_F(Overrun, SuspendedCodeContinuesExactlyWhereItStopped) {
  const char* code =
      "s1 = []\n"
      "def work(n):\n"
      "    advance(1500)\n"
      "    s1.append(n)\n"
      "    return n\n"
      "total = sum(work(n) for n in range(4))\n";
  Job job{code};
  coroutine* co = co_create(run_job, nullptr, vtzpr_stack_size);
  ASSERT_NE(co, nullptr);
  std::vector<std::string> seen;
  PyTestOverrun_Setup(1000 * kTick, PYTEST_OVR_SUSPEND);
  void* r = co_call(co, &job);
  while (r == reinterpret_cast<void*>(PYTEST_OVR_SUSPENDED)) {
    PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
    EXPECT_EQ(PyThreadState_Get(), main_thread_state);
    seen.push_back(eval("s1"));
    PyTestOverrun_Setup(1000 * kTick, PYTEST_OVR_SUSPEND);
    r = co_call(co, nullptr);
  }
  PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(job.done);
  EXPECT_EQ(job.error(), "");
  // One suspension per advance, each right after the advance and before the append.
  EXPECT_EQ(seen, (std::vector<std::string>{"[]", "[0]", "[0, 1]", "[0, 1, 2]"}));
  EXPECT_EQ(eval("(s1, total)"), "([0, 1, 2, 3], 6)");
  co_delete(co);
}

TEST_F(Overrun, ASuspensionAbandonedUnderMode1UnwindsAtTheNextCheck) {
  struct Case {
    const char* what;
    bool delete_instead;  // delete the suspended coroutine instead of resuming it
  } cases[] = {{"resumed under a used-up mode 1 budget", false}, {"deleted while suspended", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job job{
        "a1 = []\ntry:\n    advance(1500)\n    a1.append('next')\n    a1.append('after')\nfinally:\n    "
        "a1.append('finally')\n"};
    coroutine* co = co_create(run_job, nullptr, vtzpr_stack_size);
    PyTestOverrun_Setup(1000 * kTick, PYTEST_OVR_SUSPEND);
    ASSERT_EQ(co_call(co, &job), reinterpret_cast<void*>(PYTEST_OVR_SUSPENDED));
    if (c.delete_instead) {
      PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
      co_delete(co);
      EXPECT_EQ(eval("a1"), "['finally']");
    } else {
      PyTestOverrun_Setup(-1.0, PYTEST_OVR_EXCEPTION);
      EXPECT_EQ(co_call(co, nullptr), nullptr);
      PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
      // The check it was suspended at returns; the next one (after the first append)
      // raises; the finally block runs up to its own first check.
      EXPECT_EQ(eval("a1"), "['next', 'finally']");
      co_delete(co);
    }
    EXPECT_TRUE(job.done);
    EXPECT_EQ(job.error(), kMainLoop);
    EXPECT_EQ(PyThreadState_Get(), main_thread_state);
  }
}

// ---- a large import in slices ----------------------------------------------------------

std::string large_module_source() {
  std::string s = "TABLE = [i * i for i in range(3000)]\nFUNCS = []\n";
  for (int i = 0; i < 300; ++i) {
    s += "def f" + std::to_string(i) + "(x):\n    return x * " + std::to_string(i) + " + len(TABLE)\n";
    s += "FUNCS.append(f" + std::to_string(i) + ")\n";
    s += "class K" + std::to_string(i) + ":\n    v = " + std::to_string(i) + "\n";
  }
  s += "BLOB = b'";
  for (int i = 0; i < 60000; ++i) s += "abc"[i % 3];
  s += "'\nTOTAL = sum(f(3) for f in FUNCS) + sum(TABLE)\nLAST = K299.v\n";
  return s;
}

struct Import {
  int number;
  const std::vector<uint8_t>* archive;
  std::string error;
};

void* import_job(void* arg) {
  auto* imp = static_cast<Import*>(arg);
  PyThreadState* ts = zpy_tstate_new();
  zpy_state_scope scope;
  zpy_state_enter(&scope, ts);
  vtzpr_sequence_bcg_file_buf = imp->archive->data();
  vtzpr_sequence_bcg_file_size = imp->archive->size();
  zpy_set_current_sequence(1, imp->number, 1);
  PyObject* m = zpy_import_sequence_module("Large");
  imp->error = m ? "" : take_error();
  Py_XDECREF(m);
  zpy_set_current_sequence(0, 0, 0);
  vtzpr_sequence_bcg_file_buf = nullptr;
  vtzpr_sequence_bcg_file_size = 0;
  zpy_state_leave(&scope);
  zpy_tstate_delete(ts);
  return nullptr;
}

// The module's own names and values; functions and classes by their names.
std::string fingerprint(int number) {
  EXPECT_EQ(run("def module_fingerprint(m):\n"
                "    def norm(v):\n"
                "        if callable(v):\n"
                "            return v.__qualname__\n"
                "        if isinstance(v, list):\n"
                "            return [norm(x) for x in v]\n"
                "        return v\n"
                "    return repr(sorted((k, norm(v)) for k, v in vars(m).items() if not k.startswith('__')))\n"),
            "");
  char expr[128];
  snprintf(expr, sizeof expr, "module_fingerprint(__import__('sys').modules['Large_%05d'])", number);
  return eval(expr);
}

TEST_F(Overrun, ALargeImportCutIntoSlicesGivesTheSameModule) {
  std::vector<uint8_t> archive = build_zip({{"Large.pyc", compile_pyc(large_module_source(), "Large.py"), 0}}).bytes;
  ASSERT_GT(archive.size(), 60000u);
  // Whole, without a budget.
  Import whole{1, &archive, ""};
  coroutine* co = co_create(import_job, nullptr, vtzpr_stack_size);
  EXPECT_EQ(co_call(co, &whole), nullptr);
  EXPECT_EQ(whole.error, "");
  // In 20 µs slices; every check reads the counter, which moves 200 ticks per read.
  Import sliced{2, &archive, ""};
  sim_clock_set_read_increment(200);
  int slices = 1;
  PyTestOverrun_Setup(20e-6, PYTEST_OVR_SUSPEND);
  void* r = co_call(co, &sliced);
  while (r == reinterpret_cast<void*>(PYTEST_OVR_SUSPENDED) && slices < 100000) {
    PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
    // Between slices the engine runs other code: the half-imported module is not in
    // the way, and nothing of it shows under its plain name.
    EXPECT_EQ(eval("'Large' in __import__('sys').modules"), "False");
    ++slices;
    PyTestOverrun_Setup(20e-6, PYTEST_OVR_SUSPEND);
    r = co_call(co, nullptr);
  }
  PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
  sim_clock_set_read_increment(0);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(sliced.error, "");
  EXPECT_GT(slices, 20) << "the import was not cut into slices";
  RecordProperty("import_slices", slices);
  std::string a = fingerprint(1), b = fingerprint(2);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.find("('LAST', 299)"), std::string::npos) << a.substr(0, 200);
  co_delete(co);
}

// A loop that calls nothing, while another thread moves the stepped clock past its budget
// or makes every read of it cost a tick: the loop is ended at a check point after that.
std::atomic<bool> loop_started;
PyObject* started(PyObject*, PyObject*) {
  loop_started = true;
  Py_RETURN_NONE;
}
PyMethodDef started_def = {"loop_started", started, METH_NOARGS, nullptr};

TEST_F(Overrun, TheClockMovedByAnotherThreadEndsALoopWithoutCalls) {
  PyObject* fn = PyCFunction_New(&started_def, nullptr);
  PyDict_SetItemString(PyEval_GetBuiltins(), "loop_started", fn);
  Py_DECREF(fn);
  const std::pair<const char*, std::function<void()>> movers[] = {
      {"an advance", [] { sim_clock_advance(5000); }},
      {"reads that move the clock", [] { sim_clock_set_read_increment(1); }},
  };
  for (const auto& [what, move] : movers) {
    SCOPED_TRACE(what);
    loop_started = false;
    std::thread mover([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!loop_started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      move();
    });
    // Bounded, so that a budget that never fires fails the test instead of hanging it.
    EXPECT_EQ(run_under(1000 * kTick, PYTEST_OVR_EXCEPTION,
                        "spins = 0\nloop_started()\nwhile spins < 3 * 10**8:\n    spins += 1\n"),
              kMainLoop);
    mover.join();
    sim_clock_set_read_increment(0);
  }
}

// On the real-time clock the budget timer fires on the CPU thread: a loop without any
// call of its own is ended, and a coroutine is suspended and resumed to its end.
TEST_F(Overrun, OnTheRealTimeClockTheTimerEndsTheSlice) {
  sim_clock_set_stepped(0);
  EXPECT_EQ(run_under(1e-3, PYTEST_OVR_EXCEPTION, "rt_spins = 0\nwhile True:\n    rt_spins += 1\n"), kMainLoop);
  EXPECT_NE(eval("rt_spins"), "0");
  Job job{"rt_total = 0\nfor i in range(300000):\n    rt_total += i\n"};
  coroutine* co = co_create(run_job, nullptr, vtzpr_stack_size);
  int slices = 1;
  PyTestOverrun_Setup(200e-6, PYTEST_OVR_SUSPEND);
  void* r = co_call(co, &job);
  while (r == reinterpret_cast<void*>(PYTEST_OVR_SUSPENDED)) {
    ++slices;
    PyTestOverrun_Setup(200e-6, PYTEST_OVR_SUSPEND);
    r = co_call(co, nullptr);
  }
  PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
  sim_clock_set_stepped(1);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(job.error(), "");
  EXPECT_EQ(eval("rt_total"), std::to_string(299999LL * 300000 / 2));
  EXPECT_GT(slices, 1) << "the budget timer never suspended the coroutine";
  co_delete(co);
}

// On the real-time clock a budget may find the timer still set for an earlier one, or
// gone off with nothing armed: whatever came before, a loop without calls of its own is
// ended (it would otherwise run for seconds).
TEST_F(Overrun, OnTheRealTimeClockEveryBudgetGetsItsTimer) {
  const std::string spin = "rt_spins = 0\nwhile rt_spins < 10**8:\n    rt_spins += 1\n";
  auto earlier = [](double seconds) {
    PyTestOverrun_Setup(seconds, PYTEST_OVR_EXCEPTION);
    PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
  };
  auto sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  struct Case {
    const char* what;
    std::function<std::string()> run;
  } cases[] = {
      {"an earlier budget's timer went off with nothing armed",
       [&] {
         earlier(1e-3);
         sleep_ms(20);
         return run_under(1e-3, PYTEST_OVR_EXCEPTION, spin);
       }},
      {"a shorter budget while a longer one's timer is set",
       [&] {
         earlier(3600.0);
         return run_under(1e-3, PYTEST_OVR_EXCEPTION, spin);
       }},
      {"a longer budget while a shorter one's timer is set",
       [&] {
         earlier(1e-3);
         return run_under(5e-3, PYTEST_OVR_EXCEPTION, spin);
       }},
      {"the earlier timer goes off while the budget is paused",
       [&] {
         earlier(1e-3);
         PyObject* d = PyModule_GetDict(PyImport_AddModule("__main__"));
         PyTestOverrun_Setup(60e-3, PYTEST_OVR_EXCEPTION);
         int mode = vtzpr_overrun_pause();
         sleep_ms(20);
         vtzpr_overrun_resume(mode);
         PyObject* r = PyRun_String(spin.c_str(), Py_file_input, d, d);
         PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
         Py_XDECREF(r);
         return take_error();
       }},
  };
  sim_clock_set_stepped(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), kMainLoop);
    EXPECT_NE(eval("rt_spins"), "0");
  }
  PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
  sim_clock_set_stepped(1);
}

}  // namespace
