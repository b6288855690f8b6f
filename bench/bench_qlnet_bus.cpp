// Engine calls over the network against the bus path, on the same simulated board in the
// same run: zadirera_3626 with zprnetboard as its network side (see
// tests/integration/qlnet_board.hpp; needs root). A sequence that waits is created and run
// over BUS; then, interleaved call by call, its state and a model variable are read over
// QLNET (the engine's ONC program, through zprnetboard and back onto the bus path) and over
// BUS directly. Prints median and 99th percentile of each round trip and the QLNET/BUS ratio.
//
// usage: zpr_bench_qlnet_bus [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZprPickle/pickle.hpp"
#include "qlnet_board.hpp"
#include "session.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double median, p99;
};

Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

template <class Call>
double timed(Call&& call) {
  const auto start = Clock::now();
  call();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  if (!himnet::canMakeNamespaces()) {
    std::fprintf(stderr, "bench: needs root (creates network and mount namespaces)\n");
    return 1;
  }
  qlnetboard::Road road(ZPR_ZADIRERA_IMAGE, "zpr-bench-qlnet", ZPR_NETBOARD, ZPR_DEVACCSVC, false, 9945);
  if (!road.ok()) return std::fprintf(stderr, "bench: %s\n", road.why().c_str()), 1;
  const std::uint32_t gain = childproc::symbols(ZPR_ZADIRERA_IMAGE).at("zadirera_Kp");

  zprrun::EngineSession bus;
  zprrun::SequenceLink link;
  int engine = 1;
  if (bus.connect(road.name(), "bench-bus") != 0 || bus.init(ZPR_ZADIRERA_TRZ, ZPR_STDLIB) != 0 ||
      bus.create(ZPR_BENCH_SEQUENCE, zprpickle::dumps(zprpickle::None{}), "bench", scPreComputation, 0, link, engine) !=
          0 ||
      engine != 0 || bus.run(link, zprpickle::dumps(zprpickle::None{})) != 0)
    return std::fprintf(stderr, "bench: the sequence could not be started\n%s\n", road.board().log().c_str()), 1;
  VtZPRRPCClient net;
  if (road.connect(net) != 0) return std::fprintf(stderr, "bench: no QLNET connection\n"), 1;
  vtzpr_handle sequence;
  sequence.sequence_id = link.id;

  std::vector<double> netState, busState, netRead, busRead;
  int failures = 0;
  for (int i = 0; i < calls; ++i) {
    int st = 0;
    rt_sequence_state state{};
    double value = 0;
    netState.push_back(timed([&] { net.vtzpr_rpc_get_sequence_state(&sequence, &st, &state); }));
    failures += st != 0;
    busState.push_back(timed([&] { st = bus.state(link, state); }));
    failures += st != 0;
    netRead.push_back(timed([&] { net.vtzpr_rpc_read_dynvar(&sequence, &st, gain, &value); }));
    failures += st != 0;
    busRead.push_back(timed([&] { st = bus.readDouble(gain, value); }));
    failures += st != 0;
  }
  const struct {
    const char* what;
    Figures qlnet, bus;
  } rows[] = {{"get_sequence_state", figures(netState), figures(busState)},
              {"read_dynvar", figures(netRead), figures(busRead)}};
  std::printf("%d calls each, interleaved; %d failed\n", calls, failures);
  std::printf("%-20s %14s %14s %14s %14s %10s\n", "round trip (us)", "QLNET median", "QLNET p99", "BUS median",
              "BUS p99", "ratio");
  for (const auto& r : rows)
    std::printf("%-20s %14.1f %14.1f %14.1f %14.1f %10.1f\n", r.what, r.qlnet.median, r.qlnet.p99, r.bus.median,
                r.bus.p99, r.qlnet.median / r.bus.median);
  bus.command(link, RT_SEQ_COMMAND_STOP);
  bus.remove(link);
  return failures ? 1 : 0;
}
