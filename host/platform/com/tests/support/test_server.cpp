// A local server of the test calc class. "-RegServer"/"-UnregServer" write or remove its
// registration; "-Embedding" (as the bus starts it) serves one shared Calc until no client
// holds anything for ZPR_TEST_IDLE_MS (default 300), then gives up its name, keeps
// answering for ZPR_TEST_LINGER_MS (default 100) and leaves. It logs start, stopping and
// stop lines with its process id to $ZPR_TEST_BUS_DIR/server.log.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "test_objects.hpp"
#include "zpr/com/bus.hpp"

using namespace zpr::com;
using namespace zpr::com::testing;

namespace {

constexpr const char* kProgId = "Zpr.TestCalc.1";

void log(const char* what) {
  const char* dir = std::getenv("ZPR_TEST_BUS_DIR");
  if (!dir) return;
  std::ofstream(std::string(dir) + "/server.log", std::ios::app) << what << ' ' << getpid() << '\n';
}

long envMs(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

std::string selfPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "-RegServer" || mode == "/RegServer")
    return FAILED(registerLocalServer({CLSID_Calc, kProgId, "test calc", selfPath(), "", "Apartment"})) ? 1 : 0;
  if (mode == "-UnregServer" || mode == "/UnregServer") return FAILED(unregisterLocalServer(CLSID_Calc, kProgId));
  if (mode != "-Embedding" && mode != "/Embedding") return 2;

  CoInitialize(nullptr);
  registerTestInterfaces();
  Calc::disconnect = &CoDisconnectObject;
  auto factory = makeObject<SingletonFactory>([] { return ComPtr<IUnknown>(makeObject<Calc>(1)->identity()); });
  DWORD cookie = 0;
  CoRegisterClassObject(CLSID_Calc, factory->identity(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  int rc = 0;
  {
    LocalServer server(kProgId);
    if (!server.start()) {
      log("refused");
      rc = 3;
    } else {
      log("start");
      const auto idle = std::chrono::milliseconds(envMs("ZPR_TEST_IDLE_MS", 300));
      auto quietSince = std::chrono::steady_clock::now();
      bool served = false;
      // The loop of a local server: serve, and leave after a quiet spell once clients came and went.
      while (true) {
        MsgWaitForMultipleObjects(0, nullptr, 50);
        if (moduleLockCount() > 0) {
          served = true;
          quietSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quietSince > (served ? idle : idle * 40)) {
          break;
        }
      }
      server.stop();
      log("stopping");
      const auto linger = std::chrono::milliseconds(envMs("ZPR_TEST_LINGER_MS", 100));
      const auto until = std::chrono::steady_clock::now() + linger;
      while (std::chrono::steady_clock::now() < until) MsgWaitForMultipleObjects(0, nullptr, 20);
    }
  }
  CoRevokeClassObject(cookie);
  factory.reset();
  closeThreadBus();
  CoUninitialize();
  log("stop");
  return rc;
}
