// One model step of the engine (the pre- and post-computation passes as the timer task
// runs them) with 0, 1, 10 and 100 running sequences, each advancing one generator per
// step, on the real-time clock. The denominator, measured alternately in the same run:
// the bare advance of as many plain generators (PyIter_Next in a C loop). Every sequence
// must make exactly one step per pass (its step count), or the benchmark fails.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "ktest_boot.h"
#include "vtelog.h"
#include "vtzpr_kernel.h"
#include "vtzprmodelinterface.h"
#include "vtzprpythonmanager.h"
#include "vtzprrpcserver.h"
#include "vtzprsequencelist.h"
#include "vtzprsequencemanager.h"
#include "vtzprvcm.h"
#include "zip_builder.hpp"
#include "zpr_sim.h"

// After Python.h (through the engine headers).
#include <marshal.h>

namespace {

// Each benchmark run fills the engine with n sequences, then times two things in every iteration:
// one engine pass and one C loop over n plain generators. The engine starts once per process and
// serves all four sizes, so a run has to empty the sequence list before the next one begins. Step
// counts noted before the loop are checked against the iteration count after it, while the
// sequences still exist.
double model_time;
std::vector<uint8_t> stdlib_bytes;

std::vector<uint8_t> read_all(const char* path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path, "rb");
  if (!f) return out;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// started is -1 before the first try, 0 after a failure and 1 when the interpreter runs. It
// becomes 0 before the work begins, so an early return counts as a failure and later calls do not
// initialise twice.
bool start_engine() {
  static int started = -1;
  if (started >= 0) return started == 1;
  started = 0;
  sim_clock_set_stepped(0);
  ktest_boot();
  elog_init();
  vtzpr_init();
  vtzpr_set_current_time(&model_time);
  vtzpr_set_step_size(0.001);
  stdlib_bytes = read_all(ZPY_TEST_STDLIB);
  if (stdlib_bytes.empty()) return false;
  // The engine is given a pointer into stdlib_bytes, so the vector lives at file scope and must
  // not be resized after this.
  vtzpr_stdlib_bcg_file_buf = stdlib_bytes.data();
  vtzpr_stdlib_bcg_file_size = stdlib_bytes.size();
  vtzpr_python_init();
  started = vtzpr_python_initialized == 1;
  return started == 1;
}

// Builds the .pyc layout in memory: a 16-byte header, whose first four bytes are the magic number
// with the low byte first and whose rest stays zero, then the marshalled code object. If compiling
// fails, only the header comes back.
std::vector<uint8_t> module_pyc(const char* source, const char* filename) {
  PyObject* code = Py_CompileString(source, filename, Py_file_input);
  PyObject* data = code ? PyMarshal_WriteObjectToString(code, Py_MARSHAL_VERSION) : nullptr;
  Py_XDECREF(code);
  std::vector<uint8_t> out(16, 0);
  long magic = PyImport_GetMagicNumber();
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(magic >> (8 * i));
  if (data) out.insert(out.end(), PyBytes_AS_STRING(data), PyBytes_AS_STRING(data) + PyBytes_GET_SIZE(data));
  Py_XDECREF(data);
  return out;
}

// A running sequence whose main generator yields once per step, made as the creation
// request makes it.
vtzpr_sequence* running_sequence() {
  // Built on the first call and kept, since every sequence is loaded from these same bytes.
  static const std::vector<uint8_t> archive =
      zpy_test::build_zip(
          {{"Stepper.pyc", module_pyc("def MainGenerator():\n    while True:\n        yield\n", "Stepper.py"), 0}})
          .bytes;
  int number = vtzpr_sequence_counter++;
  std::string name = "ZPRSequence_" + std::to_string(number);
  vtzpr_sequence* seq =
      vtzpr_sequence_create_struct("", 0, "Stepper.bcg", "bench", scPreComputation, 0, number, name.c_str());
  int error = 0;
  if (!seq || vtzpr_vcm_create_sequence(seq, &error) != 1) return nullptr;
  vtzpr_sequence_bcg_file_buf = archive.data();
  vtzpr_sequence_bcg_file_size = archive.size();
  vtzpr_sim_state = 1;
  int r;
  // A result of 1 means there is more to initialise, so the call repeats; 0 is success and
  // anything else a failure.
  do r = vtzpr_sequence_initialize(seq);
  while (r == 1);
  vtzpr_sequence_bcg_file_buf = nullptr;
  vtzpr_sequence_bcg_file_size = 0;
  // Inserted before r is checked, so that remove_all also finds a sequence whose initialisation
  // failed.
  vtzpr_sequencelist_insert(seq);
  if (r != 0) return nullptr;
  vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, seq, nullptr, 0, &error);
  return error == 0 ? seq : nullptr;
}

// Takes the head of the list until none is left. The loop ends only because the REMOVE command
// takes the sequence off the list.
void remove_all() {
  vtzpr_sim_state = 1;
  while (vtzpr_sequence* seq = vtzpr_sequencelist_get()) {
    int error = 0;
    vtzpr_vcm_remove_sequence(vtzpr_vcm_handle_of(seq));
    vtzpr_sequence_global_command(RT_GL_COMMAND_REMOVE, seq, &error);
  }
}

// Returns a new list that owns its generators: PyList_SET_ITEM takes over each new reference, so
// releasing the list releases them. fn is borrowed from the dict and is not released.
PyObject* plain_generators(long n) {
  PyObject* d = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* r = PyRun_String("def forever():\n    while True:\n        yield None\n", Py_file_input, d, d);
  Py_XDECREF(r);
  PyObject* fn = PyDict_GetItemString(d, "forever");
  PyObject* list = PyList_New(n);
  for (long i = 0; i < n; ++i) PyList_SET_ITEM(list, i, PyObject_CallNoArgs(fn));
  return list;
}

double seconds_since(uint64_t t0) { return double(vtzpr_ticks() - t0) * vtzpr_tick_period(); }

void BM_EnginePass_vs_PyIterNext(benchmark::State& state) {
  if (!start_engine()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  const long n = state.range(0);
  for (long i = 0; i < n; ++i)
    if (!running_sequence()) {
      state.SkipWithError("a sequence could not be made");
      remove_all();
      return;
    }
  PyObject* gens = plain_generators(n);
  vtzpr_script_service_start();
  // Holds each sequence's step count before the loop, so that only steps made by the timed passes
  // are compared.
  std::vector<std::pair<vtzpr_sequence*, uint32_t>> counts;
  for (vtzpr_sequence* s = vtzpr_sequencelist_get(); s; s = s->next) counts.emplace_back(s, s->step_count);
  double step = 0, bare = 0;
  for (auto _ : state) {
    uint64_t t0 = vtzpr_ticks();
    vtzpr_script_service_pre_computation();
    vtzpr_script_service_post_computation();
    step += seconds_since(t0);
    // Model time moves on between the two timed stretches, so its cost falls in neither.
    model_time += vtzpr_step_size;
    t0 = vtzpr_ticks();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(gens); ++i) Py_XDECREF(PyIter_Next(PyList_GET_ITEM(gens, i)));
    bare += seconds_since(t0);
  }
  for (auto [s, before] : counts)
    if (s->step_count - before != state.iterations()) {
      std::string e = s->name + std::string(": ") + std::to_string(s->step_count - before) + " steps in " +
                      std::to_string(state.iterations()) + " passes";
      state.SkipWithError(e.c_str());
      break;
    }
  if (long(counts.size()) != n) state.SkipWithError("not every sequence is in the list");
  vtzpr_script_service_stop();
  // A sequence that ran to the end is expected to be sesStopped once the service has stopped; any
  // other state fails the run.
  for (vtzpr_sequence* s = vtzpr_sequencelist_get(); s; s = s->next)
    if (s->state != sesStopped) state.SkipWithError("a sequence did not keep running");
  remove_all();
  Py_DECREF(gens);
  const double iterations = double(state.iterations());
  // Seconds summed over all passes become microseconds per pass: 0.02 s over 1000 passes gives 20.
  // The framework's own time column covers both loops, so these counters are the figures to
  // compare.
  state.counters["step_us"] = step * 1e6 / iterations;
  state.counters["bare_us"] = bare * 1e6 / iterations;
  // With no generators, bare times an empty loop and a ratio to it would mean nothing.
  if (n > 0) state.counters["ratio"] = step / bare;
}
BENCHMARK(BM_EnginePass_vs_PyIterNext)
    ->ArgName("sequences")
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
