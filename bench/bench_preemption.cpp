// Test-overrun preemption and the scheduler on the real-time clock:
// - the cost of an armed budget on a tight pure-Python loop and on a generator-heavy
//   loop, as a ratio to the same code without a budget, alternating in the same run; the
//   same on the stepped clock;
// - the latency from the end of a budget to the raise, over many runs (median, p99, max),
//   also with a loop around a long C call that no check can cut;
// - one scheduler step over N generators against a plain C loop of PyIter_Next.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "vtzpr_kernel.h"
#include "vtzproverrun.h"
#include "vtzprpythonmanager.h"
#include "vtzprscheduler.h"
#include "zpr_sim.h"

namespace {

std::vector<uint8_t> stdlib_bytes;

bool start_interpreter() {
  static bool started = false;
  if (started) return vtzpr_python_initialized == 1;
  started = true;
  sim_clock_set_stepped(0);
  FILE* f = std::fopen(ZPR_BENCH_STDLIB, "rb");
  if (!f) return false;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) stdlib_bytes.insert(stdlib_bytes.end(), buf, buf + n);
  std::fclose(f);
  vtzpr_stdlib_bcg_file_buf = stdlib_bytes.data();
  vtzpr_stdlib_bcg_file_size = stdlib_bytes.size();
  vtzpr_python_init();
  return vtzpr_python_initialized == 1;
}

PyObject* globals() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

PyObject* compile(const char* code) { return Py_CompileString(code, "<bench>", Py_file_input); }

// Runs code; true when it raised (the error is cleared).
bool run_code(PyObject* code) {
  PyObject* r = PyEval_EvalCode(code, globals(), globals());
  if (r) {
    Py_DECREF(r);
    return false;
  }
  PyErr_Clear();
  return true;
}

const char kTightLoop[] = "i = 0\nwhile i < 20000:\n    i += 1\n";
const char kGeneratorLoop[] =
    "def gen10():\n    for k in range(10):\n        yield k\n"
    "t = 0\nfor n in range(2000):\n    for x in gen10():\n        t += x\n";

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Plain and armed runs alternate, so drifts of the machine hit both alike. On the stepped
// clock (which nothing moves here) the board's counter stands still, so the wall clock
// measures; with a read increment (as a test sets one) each read of it moves it on, so the
// budget's checks find time passing, as they do on the real-time clock.
void ArmedOverhead(benchmark::State& state, const char* source, bool stepped = false, std::uint64_t increment = 0) {
  if (!start_interpreter()) {
    state.SkipWithError("interpreter did not start");
    return;
  }
  PyObject* code = compile(source);
  if (stepped) sim_clock_set_stepped(1);
  if (increment) sim_clock_set_read_increment(increment);
  double plain = 0, armed = 0;
  for (auto _ : state) {
    double t0 = wall_seconds();
    run_code(code);
    plain += wall_seconds() - t0;
    t0 = wall_seconds();
    PyTestOverrun_Setup(100.0, PYTEST_OVR_EXCEPTION);
    bool raised = run_code(code);
    PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
    armed += wall_seconds() - t0;
    if (raised) state.SkipWithError("the budget fired");
  }
  if (increment) sim_clock_set_read_increment(0);
  if (stepped) sim_clock_set_stepped(0);
  Py_DECREF(code);
  state.counters["plain_us"] = benchmark::Counter(plain * 1e6 / double(state.iterations()));
  state.counters["armed_us"] = benchmark::Counter(armed * 1e6 / double(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(armed / plain);
}
void BM_ArmedOverheadTightLoop(benchmark::State& state) { ArmedOverhead(state, kTightLoop); }
void BM_ArmedOverheadGeneratorLoop(benchmark::State& state) { ArmedOverhead(state, kGeneratorLoop); }
BENCHMARK(BM_ArmedOverheadTightLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArmedOverheadGeneratorLoop)->Unit(benchmark::kMicrosecond);
void BM_ArmedOverheadTightLoopStepped(benchmark::State& state) { ArmedOverhead(state, kTightLoop, true); }
void BM_ArmedOverheadGeneratorLoopStepped(benchmark::State& state) { ArmedOverhead(state, kGeneratorLoop, true); }
BENCHMARK(BM_ArmedOverheadTightLoopStepped)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArmedOverheadGeneratorLoopStepped)->Unit(benchmark::kMicrosecond);
// 100 ticks a read: far from the 100 ms budget within one run of either loop.
void BM_ArmedOverheadTightLoopSteppedIncrement(benchmark::State& state) { ArmedOverhead(state, kTightLoop, true, 100); }
void BM_ArmedOverheadGeneratorLoopSteppedIncrement(benchmark::State& state) {
  ArmedOverhead(state, kGeneratorLoop, true, 100);
}
BENCHMARK(BM_ArmedOverheadTightLoopSteppedIncrement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArmedOverheadGeneratorLoopSteppedIncrement)->Unit(benchmark::kMicrosecond);

// Latency from the budget's end to the moment the raise has reached the caller.
void RaiseLatency(benchmark::State& state, const char* source) {
  if (!start_interpreter()) {
    state.SkipWithError("interpreter did not start");
    return;
  }
  PyObject* code = compile(source);
  constexpr double kBudget = 200e-6;
  std::vector<double> late;
  for (auto _ : state) {
    PyTestOverrun_Setup(kBudget, PYTEST_OVR_EXCEPTION);
    uint64_t start = PyTestOverrun_StartTic;
    bool raised = run_code(code);
    uint64_t end = vtzpr_ticks();
    PyTestOverrun_Setup(0.0, PYTEST_OVR_DISABLED);
    if (!raised) {
      state.SkipWithError("no raise");
      break;
    }
    late.push_back(double(end - start) * vtzpr_tick_period() - kBudget);
  }
  Py_DECREF(code);
  if (late.empty()) return;
  std::sort(late.begin(), late.end());
  state.counters["median_us"] = late[late.size() / 2] * 1e6;
  state.counters["p99_us"] = late[std::min(late.size() - 1, late.size() * 99 / 100)] * 1e6;
  state.counters["max_us"] = late.back() * 1e6;
}
void BM_RaiseLatencyTightLoop(benchmark::State& state) { RaiseLatency(state, "while True:\n    pass\n"); }
void BM_RaiseLatencyGeneratorLoop(benchmark::State& state) {
  RaiseLatency(state, "def g():\n    while True:\n        yield 1\nfor x in g():\n    pass\n");
}
void BM_RaiseLatencyLongCCall(benchmark::State& state) {
  RaiseLatency(state, "data = list(range(300000, 0, -1))\nwhile True:\n    sorted(data)\n");
}
BENCHMARK(BM_RaiseLatencyTightLoop)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RaiseLatencyGeneratorLoop)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RaiseLatencyLongCCall)->Iterations(100)->Unit(benchmark::kMicrosecond);

// N generators that yield forever, as a list.
PyObject* forever_generators(long n) {
  PyObject* code = compile("def forever():\n    while True:\n        yield None\n");
  run_code(code);
  Py_DECREF(code);
  PyObject* fn = PyDict_GetItemString(globals(), "forever");
  PyObject* list = PyList_New(n);
  for (long i = 0; i < n; ++i) PyList_SET_ITEM(list, i, PyObject_CallNoArgs(fn));
  return list;
}

void BM_SchedulerStep(benchmark::State& state) {
  if (!start_interpreter()) {
    state.SkipWithError("interpreter did not start");
    return;
  }
  PyObject* gens = forever_generators(state.range(0));
  PyObject* tuple = PyList_AsTuple(gens);
  PyDict_SetItemString(globals(), "bench_gens", tuple);
  PyObject* code = compile("import scheduler\ndef bench_main():\n    yield scheduler.Parallel(*bench_gens)\n");
  run_code(code);
  Py_DECREF(code);
  PyObject* main_gen = PyObject_CallNoArgs(PyDict_GetItemString(globals(), "bench_main"));
  vtzpr_scheduler_node* root = vtzprscheduler_create_sequence(main_gen);
  traverse_generator_tree_recursive(root);  // builds the Parallel's children
  for (auto _ : state) benchmark::DoNotOptimize(traverse_generator_tree_recursive(root));
  delete_generator_tree_recursive(root, 0);
  Py_DECREF(root);
  Py_DECREF(main_gen);
  PyDict_DelItemString(globals(), "bench_gens");
  Py_DECREF(tuple);
  Py_DECREF(gens);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SchedulerStep)->Arg(1)->Arg(10)->Arg(100);

void BM_PlainIterNextLoop(benchmark::State& state) {
  if (!start_interpreter()) {
    state.SkipWithError("interpreter did not start");
    return;
  }
  PyObject* gens = forever_generators(state.range(0));
  for (auto _ : state) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gens); ++i) {
      PyObject* v = PyIter_Next(PyList_GET_ITEM(gens, i));
      Py_XDECREF(v);
    }
  }
  Py_DECREF(gens);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainIterNextLoop)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
