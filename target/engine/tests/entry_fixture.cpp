/*
 * Boots the engine inside the test process, builds sequences from Python source, steps them, and
 * plays the host's side of the message pipes. start_engine must come first, because compiling,
 * importing and pickling need the interpreter it starts. The create functions all end in
 * create_with, which hands the engine an in-memory archive through global variables and repeats
 * the import until it finishes. Everything runs on the caller's thread, so the fixture itself
 * calls the engine's services whenever progress is needed.
 */
#include "entry_fixture.hpp"

#include <gtest/gtest.h>

#include "ktest_boot.h"
#include "vtelog.h"
#include "vtvcm.h"
#include "vtzprmodelinterface.h"
#include "vtzprpythonmanager.h"
#include "vtzprrpcserver.h"
#include "vtzprsequencelist.h"
#include "vtzprvcm.h"
#include "serdes.h"
#include "vtzprfiletransfer.h"
#include "zpr_sim.h"

namespace entry_test {

// The engine is given this variable's address in start_engine, so it must keep static storage.
// model_step moves it on and Python reads it through model_now.
double model_time = 0.0;

static PyObject* advance(PyObject*, PyObject* arg) {
  unsigned long long n = PyLong_AsUnsignedLongLong(arg);
  // The conversion's error value is also a possible number, so only the pending exception tells a
  // failure apart.
  if (PyErr_Occurred()) return nullptr;
  sim_clock_advance(n);
  Py_RETURN_NONE;
}
static PyMethodDef advance_def = {"advance", advance, METH_O, nullptr};
static PyObject* model_now(PyObject*, PyObject*) { return PyFloat_FromDouble(model_time); }
static PyMethodDef model_now_def = {"model_now", model_now, METH_NOARGS, nullptr};

// May be called by every test: the kernel boot happens once, Python starts only if it is not yet
// running, and the builtins are simply set again.
void start_engine() {
  ASSERT_TRUE(sim_clock_is_stepped());
  static bool booted = false;
  if (!booted) {
    booted = true;
    ktest_boot();
    elog_init();
    vtzpr_init();
    vtzpr_set_current_time(&model_time);
    vtzpr_set_step_size(kStep);
  }
  load_test_stdlib();
  if (!vtzpr_python_initialized) vtzpr_python_init();
  ASSERT_EQ(vtzpr_python_initialized, 1);
  // The function objects keep pointers to these definitions, which is why they are static. The
  // dictionary takes its own reference, so the local one is released.
  for (PyMethodDef* def : {&advance_def, &model_now_def}) {
    PyObject* fn = PyCFunction_New(def, nullptr);
    PyDict_SetItemString(PyEval_GetBuiltins(), def->ml_name, fn);
    Py_DECREF(fn);
  }
}

// A pair {"m", source} becomes the member m.pyc, compiled under the file name m.py, which is what
// tracebacks and warnings then show.
std::vector<uint8_t> archive_of(const std::vector<std::pair<std::string, std::string>>& sources) {
  std::vector<ZipMember> members;
  for (const auto& [path, src] : sources) members.push_back({path + ".pyc", compile_pyc(src, path + ".py"), 0});
  return build_zip(members).bytes;
}

static Sequence create_with(const std::string& module, const std::vector<uint8_t>& archive, int channel, int priority,
                            const std::string& pickled, bool listed_first = false) {
  Sequence s;
  // The number is used up even if creation fails, so names are not repeated.
  int number = vtzpr_sequence_counter++;
  std::string name = "ZPRSequence_" + std::to_string(number);
  std::string file = "C:\\seqs\\" + module + ".bcg";
  s.seq = vtzpr_sequence_create_struct(pickled.data(), int(pickled.size()), file.c_str(), "a test sequence", channel,
                                       priority, number, name.c_str());
  EXPECT_NE(s.seq, nullptr);
  if (!s.seq) return s;
  int error = 0;
  EXPECT_EQ(vtzpr_vcm_create_sequence(s.seq, &error), 1) << error;
  // The engine only borrows these bytes. They stay valid because the caller's archive lives until
  // create_with returns, and the pointer is cleared once the import ends.
  vtzpr_sequence_bcg_file_buf = archive.data();
  vtzpr_sequence_bcg_file_size = archive.size();
  vtzpr_creating_sequence = s.seq;
  if (listed_first) vtzpr_sequencelist_insert(s.seq);
  int saved_state = vtzpr_sim_state;
  vtzpr_sim_state = 1;
  int passes = 0;
  // A result of 1 asks for another pass and anything else ends the import. After 100000 calls the
  // loop gives up, leaving import_result at 1.
  do { s.import_result = vtzpr_sequence_initialize(s.seq); } while (s.import_result == 1 && ++passes < 100000);
  vtzpr_sim_state = saved_state;
  vtzpr_sequence_bcg_file_buf = nullptr;
  vtzpr_sequence_bcg_file_size = 0;
  if (!listed_first) vtzpr_sequencelist_insert(s.seq);
  vtzpr_creating_sequence = nullptr;
  return s;
}

Sequence create(const std::string& module, const std::string& source, int channel, int priority,
                const std::string& pickled) {
  return create_with(module, archive_of({{module, source}}), channel, priority, pickled);
}

Sequence create_listed_first(const std::string& module, const std::string& source, int channel) {
  return create_with(module, archive_of({{module, source}}), channel, 0, "", true);
}

Sequence create_from_archive(const std::string& module, const std::vector<uint8_t>& archive, int channel) {
  return create_with(module, archive, channel, 0, "");
}

int run(vtzpr_sequence* seq) {
  // Starts as a failure, so a command that never writes its result does not pass for a success.
  int error = 1;
  vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, seq, nullptr, 0, &error);
  return error;
}

void remove(vtzpr_sequence* seq) {
  if (seq->state >= VTZPR_SEQ_REMOVING) seq->state = sesStopped;
  int error = 1;
  int saved_state = vtzpr_sim_state;
  vtzpr_sim_state = 1;
  // Reset so that the check at the end proves this removal and not an earlier one.
  sequence_removed = 0;
  EXPECT_EQ(vtzpr_vcm_remove_sequence(vtzpr_vcm_handle_of(seq)), 1);
  vtzpr_sequence_global_command(RT_GL_COMMAND_REMOVE, seq, &error);
  vtzpr_sim_state = saved_state;
  EXPECT_EQ(error, 0);
  EXPECT_EQ(sequence_removed, 1);
}

// Takes the head of the list afresh each time, so it ends only because each removal unlinks its
// sequence.
void remove_all() {
  while (vtzpr_sequencelist_get()) remove(vtzpr_sequencelist_get());
}

// Time moves after both services have run: the first step sees 0.0 and the second sees kStep.
void model_step() {
  vtzpr_script_service_pre_computation();
  vtzpr_script_service_post_computation();
  model_time += kStep;
}

mpipe_struct* host_stdout(vtzpr_sequence* seq) {
  auto* entry = static_cast<vcm_module_descriptor_struct*>(seq->vcm_entry);
  for (vcm_module_descriptor_struct* c = vcm_entry_at(entry->first_child); c; c = vcm_entry_at(c->next_sibling)) {
    if (c->id != VTZPR_VCM_ID_STANDARD_OUT) continue;
    void* record = vcm_memory_ptr_get(c);
    mpipe_struct* host = nullptr;
    // Opens the host end from the address of the pipe's record, cut to 32 bits as board addresses
    // are.
    EXPECT_EQ(mpipe_open_hlib(0, 0, uint32_t(uintptr_t(record)), &host), 0);
    return host;
  }
  ADD_FAILURE() << "no Standard Out entry under " << seq->name;
  return nullptr;
}

std::vector<std::string> host_receive_all(mpipe_struct* host) {
  std::vector<std::string> out;
  std::vector<char> buf(8192);
  for (;;) {
    int n = mpipe_receive(host, buf.data(), int(buf.size()));
    // Only a negative result means there is nothing left; an empty message is kept as an empty
    // string.
    if (n < 0) break;
    out.emplace_back(buf.data(), size_t(n));
  }
  return out;
}

// Sends the command, then both sizes, then the bytes of trz followed by stdlib, and returns the
// engine's reply. 1 also stands for no control pipe or no answer.
int host_init(const std::vector<uint8_t>& trz, const std::vector<uint8_t>& stdlib) {
  mpipe_struct* host = nullptr;
  for (vcm_module_descriptor_struct* c = vcm_entry_at(zpr_mod_vcm_entry->first_child); c && !host;
       c = vcm_entry_at(c->next_sibling)) {
    if (c->id == VTZPR_VCM_ID_GLOBAL_CONTROL) {
      EXPECT_EQ(mpipe_open_hlib(0, 0, uint32_t(uintptr_t(vcm_memory_ptr_get(c))), &host), 0);
    }
  }
  if (!host) return 1;
  EXPECT_GE(vtrpc_send_identifier(host, 1, 2, VTRPC_RSM_INIT), 0);
  EXPECT_GE(vtrpc_send_args(host, "%d %d", int32_t(trz.size()), int32_t(stdlib.size())), 0);
  for (const std::vector<uint8_t>* file : {&trz, &stdlib}) {
    size_t at = 0;
    for (int passes = 0; at < file->size() && passes < 100000; ++passes) {
      size_t n = std::min<size_t>(VTZPR_TRANSFER_CHUNK_MAX, file->size() - at);
      // A chunk counts only if it was accepted whole. Otherwise the server runs to drain the pipe,
      // and the same chunk is tried again.
      if (mpipe_send(host, file->data() + at, int(n)) == int(n)) at += n;
      else vtzpr_rpc_server();
    }
    EXPECT_EQ(at, file->size());
  }
  int32_t reply = 1;
  for (int passes = 0; passes < 1000; ++passes) {
    vtzpr_rpc_server();
    if (vtrpc_try_receive_args(host, "%d", &reply) >= 0) return reply;
  }
  return 1;
}

// Evaluates the expression among the names of __main__. The length is passed explicitly because a
// pickle may contain zero bytes; a failure yields an empty string.
std::string pickle_of(const std::string& expr) {
  PyObject* d = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* o = PyRun_String(expr.c_str(), Py_eval_input, d, d);
  PyObject* b = o ? zpy_pickle_dumps(o) : nullptr;
  Py_XDECREF(o);
  std::string out = b ? std::string(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b))) : std::string();
  Py_XDECREF(b);
  return out;
}

}  // namespace entry_test
