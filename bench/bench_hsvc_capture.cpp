// A slot-1 capture program per model step (ring buffer, a double pre-trigger that tests
// every sample, eight doubles captured) against memcpy of the same 64 bytes; and one
// evaluation of a three-stage trigger equation against the same condition written in C.
// Both pairs run interleaved in rounds in this process; the ratios are printed. Each is
// also run against a second build of its code without the board-memory range check (the
// equation as the DAQ service runs it, armed, and unarmed).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostsvc.h"
#include "hsvc_capture.h"
#include "vtrpneqn.h"
#include "zpr_sim.h"

extern "C" void hsvc_test_boot(void);
// The evaluator without the board-memory range check (bench_rpn_unchecked.c).
extern "C" int unchecked_VtRpnEqn_CalculateFloat64Value(const uint32_t* program, uint32_t bytes, void* state,
                                                        uint32_t base, double* result);
// The capture program's entries without it (hsvc_capture.c and hsvc_trigger.c built again
// with the check left out and their symbols prefixed).
extern "C" void unchecked_hsvc_ring_buffer_prepare(uint32_t** position, const ts_timestamp_struct* time_stamp);
extern "C" void unchecked_hsvc_pre_trigger_flt64_rise(uint32_t** position, const ts_timestamp_struct* time_stamp);
extern "C" void unchecked_hsvc_data_capture(uint32_t** position, const ts_timestamp_struct* time_stamp);

namespace {

alignas(8) double signals[8];
alignas(8) uint8_t ring[64 * 1024];
alignas(8) uint8_t copy_to[64];
volatile double x = 2, y = 1, z = 2;

using Clock = std::chrono::steady_clock;

template <typename F>
double time_ns(F&& f, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// Each round runs before_a, a's batch, before_b and b's batch.
template <typename A, typename B, typename SA, typename SB>
void compare(const char* what, const char* anchor, A&& a, B&& b, SA&& before_a, SB&& before_b) {
  constexpr int kRounds = 20, kPerRound = 200000;
  double ta = 0, tb = 0;
  for (int r = 0; r < kRounds; ++r) {
    before_a();
    ta += time_ns(a, kPerRound);
    before_b();
    tb += time_ns(b, kPerRound);
  }
  const double na = ta / (kRounds * kPerRound), nb = tb / (kRounds * kPerRound);
  std::printf("%-44s %8.1f ns\n%-44s %8.1f ns\nratio %.2f\n\n", what, na, anchor, nb, na / nb);
}

template <typename A, typename B>
void compare(const char* what, const char* anchor, A&& a, B&& b) {
  compare(what, anchor, a, b, [] {}, [] {});
}

// The slot-1 program's entries in the host-service function table (ring, flt64 pre-trigger
// on a rising edge, capture).
struct Entries {
  hsvc_function ring, trigger, capture;
};

void use(const Entries& e) {
  hsvc_function_table[2] = e.ring;
  hsvc_function_table[18] = e.trigger;
  hsvc_function_table[16] = e.capture;
}

uint32_t board(const void* p) { return sim_ptr_to_board(p); }

void load_capture_program() {
  // {ring prepare}, {pre-trigger flt64 rising: post, pre, level, previous, address}, {capture 8 doubles}
  std::vector<uint32_t> w = {
      2, 0, 18, 0, 100, 0, 0, 0x7FF00000u /* level +inf: never */, 0, 0, board(&signals[0]), 16, 0, 8,
      0, 0, 0,  0, 0,   0, 0};
  for (int i = 0; i < 8; ++i) w.push_back(board(&signals[i]));
  w.push_back(0);
  const uint32_t d = static_cast<uint32_t>(w.size());
  w[1] = d - 1;
  w[3] = d - 3;
  w[12] = d - 12;
  hsvc_buffer_struct desc{};
  desc.buffer_start = board(ring);
  desc.write_position = board(ring);
  desc.buffer_end = board(ring) + sizeof ring;
  desc.sample_size = 64;
  desc.trigger_state = 1;
  w.resize(d + sizeof desc / 4);
  std::memcpy(&w[d], &desc, sizeof desc);
  uint32_t* source = static_cast<uint32_t*>(malloc(w.size() * 4));
  std::memcpy(source, w.data(), w.size() * 4);
  uint32_t instance;
  if (hsvc_program_add(1, board(source), static_cast<uint32_t>(w.size() * 4), 1, &instance) != 0) {
    std::fprintf(stderr, "program not loaded\n");
    std::exit(1);
  }
  free(source);
}

}  // namespace

int main() {
  hsvc_test_boot();
  const ts_timestamp_struct stamp{1, 2};
  hsvc_serve_slot(1, &stamp);
  load_capture_program();
  const auto serve = [&] { hsvc_serve_slot(1, &stamp); };
  compare("slot-1 program (ring, pre-trigger, 8 doubles)", "memcpy of 64 bytes", serve, [] {
    std::memcpy(copy_to, signals, sizeof copy_to);
    asm volatile("" ::: "memory");
  });
  // What the range checks cost it: the same program with its entries unchecked.
  const Entries checked{hsvc_function_table[2], hsvc_function_table[18], hsvc_function_table[16]};
  const Entries unchecked{unchecked_hsvc_ring_buffer_prepare, unchecked_hsvc_pre_trigger_flt64_rise,
                          unchecked_hsvc_data_capture};
  compare(
      "slot-1 program (ring, pre-trigger, 8 doubles)", "the same without the board-memory check", serve, serve,
      [&] { use(checked); }, [&] { use(unchecked); });
  use(checked);

  // x > 1, then y > 0, then z < 3; all three true, so every evaluation runs the program.
  const uint32_t base = board(nullptr);
  const uint32_t program[] = {522, board(const_cast<double*>(&x)), 0, 0, 0, 0, 773, 1, 1046, 2049,
                              522, board(const_cast<double*>(&y)), 0, 0, 0, 0, 773, 0, 1046, 2049,
                              522, board(const_cast<double*>(&z)), 0, 0, 0, 0, 773, 3, 1047};
  alignas(8) static unsigned char state[VTRPNEQN_STATE_BYTES];
  double result = 0;
  compare(
      "three-stage equation (double evaluator)", "the same condition in C",
      [&] {
        VtRpnEqn_CalculateFloat64Value(program, sizeof program, state, base, &result);
        asm volatile("" ::: "memory");
      },
      [&] {
        result = (x > 1) && (y > 0) && (z < 3);
        asm volatile("" ::: "memory");
      });
  // What the range check costs: the same evaluator reading every address unchecked, against
  // the armed evaluator that the DAQ service runs and the unarmed one that checks each read.
  if (!VtRpnEqn_FixedAddressesOnBoard(program, sizeof program, base)) {
    std::fprintf(stderr, "equation not armed\n");
    return 1;
  }
  alignas(8) static unsigned char unchecked_state[VTRPNEQN_STATE_BYTES];
  compare(
      "three-stage equation, armed (as the DAQ runs it)", "the same without the board-memory check",
      [&] {
        VtRpnEqn_CalculateFloat64ValueArmed(program, sizeof program, state, base, &result);
        asm volatile("" ::: "memory");
      },
      [&] {
        unchecked_VtRpnEqn_CalculateFloat64Value(program, sizeof program, unchecked_state, base, &result);
        asm volatile("" ::: "memory");
      });
  compare(
      "three-stage equation, unarmed (checks each read)", "the same without the board-memory check",
      [&] {
        VtRpnEqn_CalculateFloat64Value(program, sizeof program, state, base, &result);
        asm volatile("" ::: "memory");
      },
      [&] {
        unchecked_VtRpnEqn_CalculateFloat64Value(program, sizeof program, unchecked_state, base, &result);
        asm volatile("" ::: "memory");
      });
  return 0;
}
