// A model step of the lag model with 0, 10 and 100 remote variables against the same model
// step on one processor, interleaved in one run. Two nodes of the multiprocessor variable
// service in this process are joined port to port through plain memory (the fibre's own
// transfer cost is not in the figures); node 1 owns the variables, node 0's sequences use
// them, and half of them are written back every step. A step with remote variables is the
// model's outputs and update between both nodes' reads and writes, as the timer tasks of
// the two processors run them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ktest_boot.h"

extern "C" {
#include "pt1.h"
#include "vtzprmpmanager.h"
}

namespace {

constexpr unsigned kWords = 2048;
constexpr int kMaxVariables = 100;

// What each node writes on its port 0; the other reads it there.
uint32_t sent[2][kWords];
double owned[kMaxVariables];
vtzpr_mp_node nodes[2];

int self(void* ctx) { return static_cast<int>(reinterpret_cast<intptr_t>(ctx)); }
uint32_t rd32(void* ctx, unsigned, unsigned w) { return sent[1 - self(ctx)][w]; }
void wr32(void* ctx, unsigned, unsigned w, uint32_t v) { sent[self(ctx)][w] = v; }
uint64_t rd64(void* ctx, unsigned, unsigned w) {
  uint64_t v;
  std::memcpy(&v, &sent[1 - self(ctx)][w], 8);
  return v;
}
void wr64(void* ctx, unsigned, unsigned w, uint64_t v) { std::memcpy(&sent[self(ctx)][w], &v, 8); }

int lookup(void*, const char* name, int* type, void** address, unsigned* size, unsigned* flags) {
  const int i = std::atoi(name + 1);
  if (name[0] != 'v' || i < 0 || i >= kMaxVariables) return -1;
  *type = 4;  // Float64
  *address = &owned[i];
  *size = 8;
  *flags = 4;
  return 0;
}

bool boot() {
  static const bool ok = [] {
    ktest_boot();
    pt1();
    MdlStart();
    pt1_Input = 1.0;
    for (int i = 0; i < 2; ++i) {
      int via[VTZPR_MP_MAX_CPUS] = {};
      via[1 - i] = 0;
      const int neighbour[VTZPR_MP_PORTS] = {1 - i, -1, -1, -1};
      const vtzpr_mp_link link{rd32, wr32, rd64, wr64, nullptr, reinterpret_cast<void*>(intptr_t{i}), nullptr};
      vtzpr_mp_node_init(&nodes[i], i, 2, via, neighbour, i ? "/b/owner.x86" : "/b/user.x86", &link, lookup, nullptr);
    }
    return true;
  }();
  return ok;
}

std::vector<vtzpr_mp_element*> make(int n) {
  std::vector<vtzpr_mp_element*> out;
  for (int i = 0; i < n; ++i) {
    const std::string path = "owner/v" + std::to_string(i);
    if (vtzpr_mp_request_post(&nodes[0], path.c_str()) != VTZPR_MP_OK) return {};
    int result = VTZPR_MP_PENDING;
    vtzpr_mp_element* e = nullptr;
    for (int k = 0; k < 1000 && !vtzpr_mp_request_done(&nodes[0], &result, &e); ++k)
      for (auto& node : nodes) vtzpr_mp_server_pass(&node);
    if (result != VTZPR_MP_OK || !e) return {};
    out.push_back(e);
  }
  return out;
}

void release(const std::vector<vtzpr_mp_element*>& elements) {
  for (auto* e : elements) vtzpr_mp_dealloc(e);
  for (int k = 0; k < 4 * kMaxVariables + 10; ++k)
    for (auto& node : nodes) vtzpr_mp_server_pass(&node);
}

void model_step() {
  MdlOutputs(0);
  MdlUpdate(0);
}

void BM_ModelStepWithRemoteVariables(benchmark::State& state) {
  if (!boot()) {
    state.SkipWithError("the board did not start");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  const auto elements = make(n);
  if (static_cast<int>(elements.size()) != n) {
    state.SkipWithError("the remote variables were not made");
    return;
  }
  double anchor_ns = 0, remote_ns = 0;
  int64_t steps = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    model_step();
    auto t1 = std::chrono::steady_clock::now();
    for (auto& node : nodes) vtzpr_mp_vl_read(&node);
    model_step();
    for (int i = 0; i < n; i += 2) {
      elements[i]->write_back = elements[i]->read_value;
      elements[i]->changed = 1;
    }
    for (auto& node : nodes) vtzpr_mp_vl_write(&node);
    auto t2 = std::chrono::steady_clock::now();
    anchor_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    remote_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++steps;
  }
  release(elements);
  state.counters["anchor_ns"] = anchor_ns / static_cast<double>(steps);
  state.counters["step_ns"] = remote_ns / static_cast<double>(steps);
  state.counters["ratio"] = remote_ns / anchor_ns;
  state.counters["remote"] = n;
}
BENCHMARK(BM_ModelStepWithRemoteVariables)->Arg(0)->Arg(10)->Arg(100)->Iterations(200000)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
