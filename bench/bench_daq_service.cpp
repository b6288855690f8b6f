// The DAQ service's cost per sample for a list of eight doubles with a start and a stop
// equation (each "x > limit"), recording, against memcpy of the same 64 bytes; interleaved
// in rounds in this process, the ratio printed. The background drains between rounds, so
// the ring never fills.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vtdaq.h"
#include "zpr_sim.h"

// Boots the board model, applies a DAQ server and a list under it, and gives the list its
// variables, parameters and two equations before applying and activating it. Each round then times
// a batch of service calls, drains the queue with the clock stopped, and times a batch of copies.
// The list reads signals through board addresses, so the same array feeds the service and the
// memcpy.
extern "C" void hsvc_test_boot(void);

namespace {

alignas(8) double signals[8];
alignas(8) uint8_t copy_to[64];
using Clock = std::chrono::steady_clock;

uint32_t board(const void* p) { return sim_ptr_to_board(p); }

template <typename F>
double time_ns(F&& f, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  hsvc_test_boot();
  VtDaq_Init(0, 0, 0);
  VtDaq_ObjectHandle *server = nullptr, *list = nullptr;
  const void* rec = nullptr;
  uint32_t value = 0;
  // The chain stops at the first non-zero result, so the list is created only under a server that
  // was applied.
  if (VtDaq_CreateObject(0, 0, VTDAQ_KIND_SERVER, nullptr, &server) ||
      VtDaq_ApplyConfiguration(0, 0, server, &rec, &value) ||
      VtDaq_CreateObject(0, 0, VTDAQ_KIND_LIST, server, &list)) {
    std::fprintf(stderr, "no DAQ objects\n");
    return 1;
  }
  std::vector<uint32_t> d;
  // Six words per variable, so d holds 48 words while the call below passes the count of
  // variables, 8.
  for (auto& s : signals) d.insert(d.end(), {board(&s), 8, 0, 0, 0, 0});
  VtDaq_AddVariables(0, 0, list, 8, d.data());
  VtDaq_Set32BitParameter(0, 0, list, VTDAQ_P_SERVICE, 1);
  VtDaq_Set32BitParameter(0, 0, list, VTDAQ_P_IN_SAMPLES, 1);
  VtDaq_Set32BitParameter(0, 0, list, VTDAQ_P_RETRIGGER, 1);
  VtDaq_Set64BitParameter(0, 0, list, VTDAQ_P_PERIOD, 0.001);
  // Start when signals[0] > -1 (always), stop when signals[1] > 1e300 (never).
  auto above = [](const double* x, double limit) {
    // The limit travels as two 32-bit halves of its bit pattern, low word first: -1.0 is
    // 0xBFF0000000000000, giving 0 and 0xBFF00000.
    uint64_t b;
    std::memcpy(&b, &limit, 8);
    return std::vector<uint32_t>{
        522, board(x), 0, 0, 0, 0, 778, static_cast<uint32_t>(b), static_cast<uint32_t>(b >> 32), 1046};
  };
  const auto start = above(&signals[0], -1), stop = above(&signals[1], 1e300);
  // The size goes in as bytes: ten words make 40.
  VtDaq_SetRpnEqnParameter(0, 0, list, VTDAQ_P_START_EQUATION, 266, 0, static_cast<uint32_t>(start.size() * 4),
                           start.data());
  VtDaq_SetRpnEqnParameter(0, 0, list, VTDAQ_P_STOP_EQUATION, 266, 0, static_cast<uint32_t>(stop.size() * 4),
                           stop.data());
  if (VtDaq_ApplyConfiguration(0, 0, list, &rec, &value) || VtDaq_ActivateObject(0, 0, list)) {
    std::fprintf(stderr, "list not applied\n");
    return 1;
  }
  vtdaq_list* body = VtDaq_ListOf(list);
  mqueue_struct* queue = body->channel->outputs->queue;
  static uint8_t sink[0x40000];
  ts_timestamp_struct ts{0, 0};
  uint32_t step = 0;
  // Runs the background again after each message taken, so that what it queues next is taken too;
  // a negative receive result ends the loop.
  auto drain = [&] {
    VtDaq_Background(0);
    while (mqueue_receive(queue, sink, sizeof sink) >= 0) VtDaq_Background(0);
  };
  constexpr int kRounds = 40, kPerRound = 200;  // fewer samples a round than the ring holds
  double t_service = 0, t_copy = 0;
  for (int r = 0; r < kRounds; ++r) {
    t_service += time_ns(
        [&] {
          // The value is stored before step advances, so the first sample has value 0 at time
          // 0.001. step carries on across rounds, which keeps the timestamps rising by the
          // configured period.
          signals[0] = step;
          ts_timestamp_calculate(++step * 0.001, &ts);
          VtDaq_Service(0, 0, 1, &ts);
        },
        kPerRound);
    drain();
    t_copy += time_ns(
        [&] {
          signals[0] = step;
          std::memcpy(copy_to, signals, sizeof copy_to);
          // Nothing reads copy_to, so without this barrier the compiler could drop the copies.
          asm volatile("" ::: "memory");
        },
        kPerRound);
  }
  const double a = t_service / (kRounds * kPerRound), b = t_copy / (kRounds * kPerRound);
  std::printf("%-52s %8.1f ns\n%-52s %8.1f ns\nratio %.1f\n", "DAQ service, 8 doubles, start and stop equation", a,
              "memcpy of 64 bytes", b, a / b);
  std::printf("records sent %u, status 0x%08x\n", body->sent_records, body->events | body->status);
  return 0;
}
