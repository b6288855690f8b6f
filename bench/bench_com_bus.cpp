// Null calls per second through the object layer on the bus (late-bound Invoke from this
// process to the test server's object, served by its STA thread, through the bus daemon) against a
// bare sdbus-c++ method call through the same daemon, interleaved in rounds in one run.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <thread>

#include "private_bus.hpp"
#include "test_objects.hpp"
#include "zpr/com/bus.hpp"

using namespace zpr::com;
using namespace zpr::com::testing;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  PrivateBus bus;
  registerTestInterfaces();
  // The layer's server: the test server in a process of its own, started by the bus.
  if (std::system((std::string(ZPR_COM_TEST_SERVER) + " -RegServer").c_str()) != 0) return 1;

  // The anchor: a bare sdbus-c++ object with its own event loop thread.
  auto anchorConnection = sdbus::createSessionBusConnection("org.zephrun.Bench.Anchor");
  auto anchor = sdbus::createObject(*anchorConnection, "/anchor");
  anchor->registerMethod("Null").onInterface("org.zephrun.Bench").implementedAs([] {});
  anchor->finishRegistration();
  anchorConnection->enterEventLoopAsync();
  auto clientConnection = sdbus::createSessionBusConnection();
  auto anchorProxy = sdbus::createProxy(*clientConnection, "org.zephrun.Bench.Anchor", "/anchor");

  CoInitialize(nullptr);
  enableBusActivation();
  ComPtr<IDispatch> calc;
  if (FAILED(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, calc.putVoid()))) {
    std::fprintf(stderr, "activation failed\n");
    return 1;
  }
  double layerTotal = 0, anchorTotal = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      Variant result;
      if (FAILED(calc->Invoke(12, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr))) return 1;
    }
    auto t1 = Clock::now();
    for (int i = 0; i < calls; ++i) anchorProxy->callMethod("Null").onInterface("org.zephrun.Bench");
    auto t2 = Clock::now();
    const double layer = calls / std::chrono::duration<double>(t1 - t0).count();
    const double bare = calls / std::chrono::duration<double>(t2 - t1).count();
    layerTotal += layer;
    anchorTotal += bare;
    std::printf("round %d: layer %.0f calls/s, bare sdbus-c++ %.0f calls/s, ratio %.2f\n", r + 1, layer, bare,
                layer / bare);
  }
  std::printf("mean: layer %.0f calls/s, bare sdbus-c++ %.0f calls/s, ratio %.2f\n", layerTotal / rounds,
              anchorTotal / rounds, layerTotal / anchorTotal);
  calc.reset();
  closeThreadBus();
  CoUninitialize();
  anchorConnection->leaveEventLoop();
  return 0;
}
