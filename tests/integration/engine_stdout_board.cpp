// A board image for the cross-process test of standard output: the engine started as a
// frame starts it (vtzpr_init with its command server, the interpreter as the host's INIT
// starts it), one sequence made as the creation request makes it and running, a model
// step whenever the host asks, and background passes in between, in which the command
// server sends standard output. Leaves on the stop request.
#include <cstdio>
#include <string>
#include <vector>

#include "background.h"
#include "engine_stdout_probe.h"
#include "hostsvc.h"
#include "mastserv.h"
#include "ktest_boot.h"
#include "vtelog.h"
#include "vtzprmodelinterface.h"
#include "vtzprpythonmanager.h"
#include "vtzprrpcserver.h"
#include "vtzprsequencelist.h"
#include "vtzprstdout.h"
#include "vtzprvcm.h"
#include "zip_builder.hpp"
#include "zpr_sim.h"

// After Python.h (through the engine headers).
#include <marshal.h>

namespace {

engine_stdout_probe probe;
double model_time;

// The first step's output: a plain line, the longest message, one cut with "~", one
// holding a newline, an empty one and one of two-byte characters; then a line a step.
const char kSequence[] =
    "import sys\n"
    "def MainGenerator():\n"
    "    print('hello board')\n"
    "    print('m' * 4087)\n"
    "    print('c' * 5000)\n"
    "    sys.stdout.write('line one\\nline two')\n"
    "    print()\n"
    "    print()\n"
    "    print('\\u00fc' * 3)\n"
    "    n = 0\n"
    "    while True:\n"
    "        yield\n"
    "        n += 1\n"
    "        print('step', n)\n";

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

std::vector<uint8_t> pyc_of(const char* source, const char* filename) {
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

std::vector<uint8_t> stdlib;

// The engine as the frame and the host's INIT start it; the sequence as the creation
// request makes it; then RUN. Its handle, or 0.
uint32_t start() {
  ktest_boot();
  // The host services, as the board's initialisation starts them: the host reaches the
  // board's memory through their command queue.
  hsvc_init_hostsvc();
  elog_init();
  vtzpr_init();
  vtzpr_set_current_time(&model_time);
  vtzpr_set_step_size(0.001);
  stdlib = read_all(ZPR_STDOUT_STDLIB);
  if (stdlib.empty()) return 0;
  vtzpr_stdlib_bcg_file_buf = stdlib.data();
  vtzpr_stdlib_bcg_file_size = stdlib.size();
  vtzpr_python_init();
  if (!vtzpr_python_initialized) return 0;

  std::vector<uint8_t> archive = zpy_test::build_zip({{"Output.pyc", pyc_of(kSequence, "Output.py"), 0}}).bytes;
  int number = vtzpr_sequence_counter++;
  std::string name = "ZPRSequence_" + std::to_string(number);
  vtzpr_sequence* seq =
      vtzpr_sequence_create_struct("", 0, "C:\\seqs\\Output.bcg", "output", scPreComputation, 0, number, name.c_str());
  int error = 0;
  if (!seq || vtzpr_vcm_create_sequence(seq, &error) != 1) return 0;
  vtzpr_sequence_bcg_file_buf = archive.data();
  vtzpr_sequence_bcg_file_size = archive.size();
  vtzpr_creating_sequence = seq;
  int r;
  do r = vtzpr_sequence_initialize(seq);
  while (r == 1);
  vtzpr_sequence_bcg_file_buf = nullptr;
  vtzpr_sequence_bcg_file_size = 0;
  vtzpr_sequencelist_insert(seq);
  vtzpr_creating_sequence = nullptr;
  if (r != 0) return 0;
  vtzpr_sequence_command(RT_SEQ_COMMAND_RUN, seq, nullptr, 0, &error);
  if (error != 0) return 0;
  vtzpr_script_service_start();
  return vtzpr_vcm_handle_of(seq);
}

}  // namespace

int main() {
  probe.magic = STDOUT_PROBE_MAGIC;
  sim_ctl()->image_anchor = sim_ptr_to_board(&probe);
  uint32_t handle = start();
  probe.handle = handle;
  __atomic_store_n(&probe.state, handle ? STDOUT_PROBE_READY : STDOUT_PROBE_FAILED, __ATOMIC_RELEASE);
  while (!sim_stop_requested()) {
    if (handle && probe.stepped != __atomic_load_n(&probe.steps, __ATOMIC_ACQUIRE)) {
      // The timer task's part of a model step.
      unsigned long flag = sim_irq_save();
      vtzpr_script_service_pre_computation();
      vtzpr_script_service_post_computation();
      sim_irq_restore(flag);
      model_time += vtzpr_step_size;
      __atomic_store_n(&probe.stepped, probe.stepped + 1, __ATOMIC_RELEASE);
    }
    // The frame's background pass: one host command, then the hooks (among them the
    // engine's command server, which sends standard output).
    master_cmd_server();
    torlib_background_hook_process();
    __atomic_store_n(&probe.pending, uint32_t(vtzpr_stdout_pending()), __ATOMIC_RELEASE);
    sim_cpu_idle();
  }
  sim_stop_answer();
  vtzpr_script_service_stop();
  return handle ? 0 : 1;
}
