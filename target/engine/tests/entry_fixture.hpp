// Shared by the entry-point, system-module and output tests: the engine started as an
// image starts it (kernel base, event log, vtzpr_init with the command server's pipes and
// registry entries, then the interpreter as the host's INIT starts it), sequences
// created and imported with their registry entries and pipes as the creation request
// does, model steps on a model clock of the test's own, and a host's view of a
// sequence's standard-output pipe.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "interp_fixture.hpp"
#include "mpipe.h"
#include "vtzpr_kernel.h"
#include "vtzprsequencemanager.h"

namespace entry_test {

using namespace zpy_test;

constexpr double kStep = 0.01;

// The model's current-time variable that the engine was given.
extern double model_time;

// Boots the kernel base, runs vtzpr_init and the interpreter start (once per process),
// sets the step size and time pointer; the stepped clock. Also gives the builtins
// `advance(ticks)`, which moves the stepped clock from Python code, and `model_now()`.
void start_engine();

// An archive with one module per entry (path without ".pyc" -> source).
std::vector<uint8_t> archive_of(const std::vector<std::pair<std::string, std::string>>& sources);

struct Sequence {
  vtzpr_sequence* seq = nullptr;
  int import_result = 0;
};
// Made, given its entries and pipes, imported with the simulation stopped and listed,
// as the creation request does; `pickled` is the creation argument.
Sequence create(const std::string& module, const std::string& source, int channel = scPreComputation, int priority = 0,
                const std::string& pickled = "");
// The same, listed before its import runs, as the creation request lists a sequence
// that asks for the reply before its import has finished.
Sequence create_listed_first(const std::string& module, const std::string& source, int channel = scPreComputation);
// The same from an archive as it is (for one built by the archive builder).
Sequence create_from_archive(const std::string& module, const std::vector<uint8_t>& archive,
                             int channel = scPreComputation);
// RUN without argument; the error word.
int run(vtzpr_sequence* seq);
// REMOVE with the simulation stopped (the unimport runs to its end), entries withdrawn
// as the command server does.
void remove(vtzpr_sequence* seq);
void remove_all();

// One model step: the pre-computation pass, the post-computation pass, then the model
// time moves on by one step. The simulation counts as running.
void model_step();

// The host's end of a sequence's standard-output pipe (opened from its address record).
mpipe_struct* host_stdout(vtzpr_sequence* seq);
// Every message waiting there, oldest first.
std::vector<std::string> host_receive_all(mpipe_struct* host);

// The host's INIT request on the global control pipe (opened from its registry record),
// with the two files in chunks, the command server run pass by pass until it replies;
// the reply's code, or 1 when none came.
int host_init(const std::vector<uint8_t>& trz, const std::vector<uint8_t>& stdlib);

// A protocol-2 pickle of a Python expression, by the board's own pickler.
std::string pickle_of(const std::string& expr);

// Python: `outcome(f, *a)`, a call's outcome as "ok", "ok <repr>" or
// "<exception type>: <text>".
inline const char kOutcomeDef[] =
    "def outcome(f, *a):\n"
    "    try:\n"
    "        v = f(*a)\n"
    "    except Exception as e:\n"
    "        return type(e).__name__ + ': ' + str(e)\n"
    "    return 'ok' if v is None else 'ok ' + repr(v)\n";

// The str() of a module attribute of the sequence, or "<missing>".
inline std::string attr(vtzpr_sequence* seq, const char* name) {
  PyObject* v = seq && seq->module ? PyObject_GetAttrString(seq->module, name) : nullptr;
  if (!v) {
    PyErr_Clear();
    return "<missing>";
  }
  PyObject* s = PyObject_Str(v);
  std::string out = s ? PyUnicode_AsUTF8(s) : "<unprintable>";
  Py_XDECREF(s);
  Py_DECREF(v);
  return out;
}

}  // namespace entry_test
