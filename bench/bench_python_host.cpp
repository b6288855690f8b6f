// One Begin + Eval("x+1") + End of the desktop Python host against the same evaluation through
// the bare C API (take the GIL with the interpreter's thread state, run, release), in blocks
// that alternate in one process so that both see the same machine. Prints both and the ratio.
#include "CmnVTBasePythonInterpreter/VtCPythonBaseInterpreter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

class Host : public VtCPythonBaseInterpreter {
 public:
  using VtCPythonBaseInterpreter::Eval;
};

using Clock = std::chrono::steady_clock;

double HostBlock(Host& host, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    PyObject* result = nullptr;
    host.BeginCallPython();
    host.Eval(L"x+1", &result);
    Py_XDECREF(result);
    host.EndCallPython();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

double BareBlock(PyThreadState* state, PyObject* dict, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    PyEval_RestoreThread(state);
    PyObject* result = PyRun_StringFlags("x+1", Py_eval_input, dict, dict, nullptr);
    Py_XDECREF(result);
    PyEval_SaveThread();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  Host host;
  if (!host.Initialize() || !host.Exec(L"x = 41")) {
    std::fprintf(stderr, "interpreter did not start\n");
    return 1;
  }
  // The bare path runs on this thread's own thread state of the same interpreter.
  PyThreadState* state = host.getThreadState();
  PyObject* dict = host.getMainDict();
  constexpr int kBlocks = 21;
  constexpr int kPerBlock = 20000;
  std::vector<double> hostTimes, bareTimes;
  for (int b = 0; b < kBlocks; ++b) {
    hostTimes.push_back(HostBlock(host, kPerBlock));
    bareTimes.push_back(BareBlock(state, dict, kPerBlock));
  }
  double hostNs = Median(hostTimes);
  double bareNs = Median(bareTimes);
  std::printf("host Begin+Eval+End: %.0f ns\nbare C API:          %.0f ns\nratio host/bare:     %.2f\n", hostNs, bareNs,
              hostNs / bareNs);
  host.Destroy();
  return 0;
}
