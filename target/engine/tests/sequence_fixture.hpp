// Shared helpers of the sequence manager's tests: archives of sequence modules, creating
// and importing a sequence as the command server does, removing it, reading its state
// and its exported exception, and a built-in `advance(ticks)` that moves the stepped
// clock from Python code.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "interp_fixture.hpp"
#include "vtzproverrun.h"
#include "vtzprpythonmanager.h"
#include "vtzprsequencelist.h"
#include "vtzprsequencemanager.h"
#include "zpr_sim.h"

namespace seq_test {

using namespace zpy_test;

using Sources = std::map<std::string, std::string>;  // member path without .pyc -> source

inline std::vector<uint8_t> archive_of(const Sources& sources) {
  std::vector<ZipMember> members;
  for (const auto& [path, src] : sources) members.push_back({path + ".pyc", compile_pyc(src, path + ".py"), 0});
  return build_zip(members).bytes;
}

inline PyObject* advance(PyObject*, PyObject* arg) {
  unsigned long long n = PyLong_AsUnsignedLongLong(arg);
  if (PyErr_Occurred()) return nullptr;
  sim_clock_advance(n);
  Py_RETURN_NONE;
}
inline PyMethodDef advance_def = {"advance", advance, METH_O, nullptr};

inline void start_engine() {
  ASSERT_TRUE(sim_clock_is_stepped());
  load_test_stdlib();
  if (!vtzpr_python_initialized) vtzpr_python_init();
  ASSERT_EQ(vtzpr_python_initialized, 1);
  PyObject* fn = PyCFunction_New(&advance_def, nullptr);
  PyDict_SetItemString(PyEval_GetBuiltins(), "advance", fn);
  Py_DECREF(fn);
}

struct Created {
  vtzpr_sequence* seq = nullptr;
  int result = 0;  // of the last vtzpr_sequence_initialize
  int passes = 0;
};

// Creates and imports with the simulation stopped, as the creation request does, and
// puts the record into the list.
inline Created create(int number, const std::string& file_name, const std::vector<uint8_t>& archive, int priority = 0,
                      int channel = scPreComputation, const std::string& pickled = "") {
  Created c;
  std::string name = "ZPRSequence_" + std::to_string(number);
  c.seq = vtzpr_sequence_create_struct(pickled.data(), int(pickled.size()), file_name.c_str(), "a test sequence",
                                       channel, priority, number, name.c_str());
  if (!c.seq) return c;
  vtzpr_sequence_bcg_file_buf = archive.data();
  vtzpr_sequence_bcg_file_size = archive.size();
  vtzpr_sim_state = 1;
  do {
    c.result = vtzpr_sequence_initialize(c.seq);
    ++c.passes;
  } while (c.result == 1 && c.passes < 100000);
  vtzpr_sequence_bcg_file_buf = nullptr;
  vtzpr_sequence_bcg_file_size = 0;
  vtzpr_sequencelist_insert(c.seq);
  return c;
}

// REMOVE with the simulation stopped: the unimport runs to its end at once.
inline void remove(vtzpr_sequence* seq) {
  if (seq->state >= VTZPR_SEQ_REMOVING) seq->state = sesStopped;
  int err = 1;
  sequence_removed = 0;
  vtzpr_sim_state = 1;
  vtzpr_sequence_global_command(RT_GL_COMMAND_REMOVE, seq, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(sequence_removed, 1);
}

// The exported exception as "Type: value".
inline std::string exception_of(const vtzpr_sequence* seq) {
  rt_sequence_exception x{};
  vtzpr_get_last_exception(&x, seq);
  if (!x.type[0]) return "";
  return std::string(x.type) + ": " + x.value;
}

// A protocol-2 pickle of a Python expression, made by the board's own pickler.
inline std::string pickle_of(const std::string& expr) {
  PyObject* d = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* o = PyRun_String(expr.c_str(), Py_eval_input, d, d);
  PyObject* b = o ? zpy_pickle_dumps(o) : nullptr;
  Py_XDECREF(o);
  std::string out = b ? std::string(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b))) : std::string();
  Py_XDECREF(b);
  return out;
}

}  // namespace seq_test
