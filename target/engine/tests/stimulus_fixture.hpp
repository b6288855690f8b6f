// Shared by the stimulus and watcher tests: the interpreter with the variable, stimulus
// and watcher modules over the variable tests' model memory, a model clock of the tests'
// own, and Python helpers that step an iterator once per model step.
#pragma once

#include <string>

#include "interp_fixture.hpp"

namespace stim_test {

// The model time the engine reads; moved by one step size by the builtin tick().
extern double model_time;

// Starts the interpreter once per process with the three modules, step size 0.001 s and
// the model time above; defines the helpers of the tests in __main__ (see the .cpp).
void start();
// Step size and model time back to 0.001 s and 0, the model variables to 0.
void reset_clock();

}  // namespace stim_test
