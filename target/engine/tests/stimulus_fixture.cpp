/*
 * Sets up the Python side of the stimulus tests: a model clock that the engine reads through a
 * pointer, three builtins that move or set it, and a script of helpers run in __main__. start()
 * has to come first, since the helpers need the interpreter, its modules and the builtins;
 * reset_clock() then brings each case back to the same state. The Python helper steps() calls
 * next() on an iterator and only then tick(), so an iterator sees one fixed time during a step.
 */
#include "stimulus_fixture.hpp"

#include <gtest/gtest.h>

#include "variables_fixture.hpp"
#include "vtzprpythonmanager.h"
#include "vtzprstimulus.h"
#include "vtzprvariable.h"
#include "vtzprwatcher.h"

extern "C" {
extern double vt_float64;
extern double vt_matrix[20];
}

namespace stim_test {

double model_time = 0.0;

// The step size is read at each call, so a change through set_step() acts from the next tick.
// Adding up steps gives the clock the same kind of rounding as the helper ts(), which sums its
// times too.
static PyObject* tick(PyObject*, PyObject*) {
  model_time += vtzpr_step_size;
  Py_RETURN_NONE;
}
// Static because the function object that start() makes keeps a pointer to this definition instead
// of a copy.
static PyMethodDef tick_def = {"tick", tick, METH_NOARGS, nullptr};
static PyObject* set_step(PyObject*, PyObject* arg) {
  double h = PyFloat_AsDouble(arg);
  // PyFloat_AsDouble returns -1.0 on failure, which is also a valid number, so only the pending
  // exception tells the two apart.
  if (PyErr_Occurred()) return nullptr;
  vtzpr_step_size = h;
  Py_RETURN_NONE;
}
static PyMethodDef set_step_def = {"set_step", set_step, METH_O, nullptr};
static PyObject* set_time(PyObject*, PyObject* arg) {
  double t = PyFloat_AsDouble(arg);
  if (PyErr_Occurred()) return nullptr;
  model_time = t;
  Py_RETURN_NONE;
}
static PyMethodDef set_time_def = {"set_time", set_time, METH_O, nullptr};

// Stepping helpers: every step advances the iterator once, records its value ('None'
// for None, 'END' at its end, 'E:Type: text' for an error, which does not stop the
// run), then moves the model time on. A run stops after its first END.
static const char kHelpers[] = R"(
import math, stimuluslib as S, watcherlib as W, variable
A, B, C = [variable.Variable('Model/m[1,%d]' % i) for i in (1, 2, 3)]
OUT = variable.Variable('Model/Float64')
END = 'END'

def err(e):
    return 'E:%s: %s' % (type(e).__name__, e)

def steps(it, n, drivers=()):
    out = []
    for i in range(n):
        for d in drivers:
            next(d, None)
        try:
            out.append(next(it))
        except StopIteration:
            out.append(END)
        except Exception as e:
            out.append(err(e))
        tick()
        if out[-1] == END:
            break
    return out

class Replays:
    # A stand-in data stream: its Replay gives an iterator over what it was made with, or
    # None (not an iterator at all).
    def __init__(self, values=()):
        self.values = values
    def Replay(self):
        return None if self.values is None else iter(self.values)

def made(build, n=1):
    try:
        it = build()
    except Exception as e:
        return [err(e)]
    return steps(it, n)

def ts(n, h=0.001):
    t, out = 0.0, []
    for i in range(n):
        out.append(t)
        t += h
    return out

def same(got, want):
    if len(got) != len(want):
        return False
    for g, w in zip(got, want):
        if isinstance(w, float) and isinstance(g, float):
            if not (abs(g - w) <= 1e-9 or (math.isnan(g) and math.isnan(w))):
                return False
        elif g != w:
            return False
    return True

def noise_ref(seed, n, amplitude=1.0, offset=0.0):
    state, out, pending = seed & 0xFFFFFFFF, [], False
    def rnd():
        nonlocal state
        state = (state * 0x343FD + 0x269EC3) & 0xFFFFFFFF
        return ((state >> 16) & 0x7FFF) / 32768.0
    for i in range(n):
        if not pending:
            angle = 2 * math.pi * rnd()
            radius = math.sqrt(-2 * math.log(1 - rnd()))
            g, pending = math.cos(angle) * radius, True
        else:
            g, pending = math.sin(angle) * radius, False
        out.append(amplitude * g + offset)
    return out
)";

void start() {
  if (!vtzpr_python_initialized) {
    // Entered before the interpreter is brought up below, so that the helpers' import of both
    // libraries finds them.
    vtzpr_engine_module_inits.stimuluslib = initstimuluslib;
    vtzpr_engine_module_inits.watcherlib = initwatcherlib;
    vars_test::start(vars_test::stdlib("stdlib.bcg"), &vars_test::model_trz());
    ASSERT_EQ(vtzpr_python_initialized, 1);
    for (PyMethodDef* def : {&tick_def, &set_step_def, &set_time_def}) {
      PyObject* fn = PyCFunction_New(def, nullptr);
      // As builtins the functions are found from any module without an import. The dictionary
      // takes its own reference, so the one from PyCFunction_New is released.
      PyDict_SetItemString(PyEval_GetBuiltins(), def->ml_name, fn);
      Py_DECREF(fn);
    }
  }
  vtzpr_current_time = &model_time;
  reset_clock();
  ASSERT_EQ(zpy_test::run(kHelpers), "");
}

void reset_clock() {
  vtzpr_step_size = 0.001;
  // The pointer is set again as well, so the engine reads this clock even if something has pointed
  // it elsewhere.
  vtzpr_current_time = &model_time;
  model_time = 0.0;
  vt_float64 = 0.0;
  for (double& d : vt_matrix) d = 0.0;
}

}  // namespace stim_test
