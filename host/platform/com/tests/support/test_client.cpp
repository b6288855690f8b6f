// A client process: activates the test calc, connects a sink, says "ready" and serves its
// sink until killed.
#include <cstdio>

#include "test_objects.hpp"
#include "zpr/com/bus.hpp"

using namespace zpr::com;
using namespace zpr::com::testing;

int main() {
  CoInitialize(nullptr);
  registerTestInterfaces();
  enableBusActivation();
  ComPtr<IDispatch> calc;
  if (FAILED(CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, calc.putVoid()))) return 1;
  ComPtr<IConnectionPointContainer> container = calc.query<IConnectionPointContainer>();
  ComPtr<IConnectionPoint> point;
  if (!container || FAILED(container->FindConnectionPoint(ICalcEvents::iid, point.put()))) return 2;
  auto sink = makeObject<CalcSink>(100);
  DWORD cookie = 0;
  if (FAILED(point->Advise(sink->identity(), &cookie))) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  modalWait([] { return false; });
  return 0;
}
