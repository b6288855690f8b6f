/*
 * Turns the command line into one of four actions and carries it out. parseOptions only decides;
 * serverMain then exits, changes the registration, passes the class factory to a hand-over, or
 * registers it and starts a local server. The last two need the MATLAB library loaded first and
 * share messageLoop, which ends them once moduleLockCount has stayed at zero long enough. The
 * factory is released before the library is unloaded, and COM is closed last.
 */
#include "ServerMain.hpp"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <zpr/com/bus.hpp>
#include <zpr/win32/crash_hook.hpp>

#include "DataStreaming.hpp"
#include "HandOver.hpp"
#include "MatLibWrapper.hpp"
#include "Trace.hpp"

namespace zprds {

namespace {
constexpr const char* kRegistrations[] = {"RegServer", "UnregServer", "RegServerPerUser", "UnregServerPerUser"};

// Accepts digits only, because strtoul alone would also take a sign or leading spaces. At most 19
// digits stay below 2^64, so a 64-bit unsigned long cannot overflow.
bool decimal(const std::string& text, unsigned long& out) {
  if (text.empty() || text.size() > 19) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  out = std::strtoul(text.c_str(), nullptr, 10);
  return true;
}

std::string selfPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminator, so the length comes from n; a failure gives an empty path.
  return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

int registration(const std::string& which) {
  // The length test keeps the suffix pointer inside the string: "RegServer" has 9 characters and
  // is not per user, "RegServerPerUser" has 16 and its last 7 match.
  const bool perUser = which.size() > 9 && strcasecmp(which.c_str() + which.size() - 7, "PerUser") == 0;
  HRESULT hr;
  if (strncasecmp(which.c_str(), "Reg", 3) == 0)
    hr = registerLocalServer(
        {CLSID_DataStreaming, kDataStreamingProgId, "DataStreaming Class", selfPath(), "", "Apartment"}, perUser);
  else hr = unregisterLocalServer(CLSID_DataStreaming, kDataStreamingProgId, perUser);
  return hr;
}

using Clock = std::chrono::steady_clock;

// Serves COM until no object has been alive for 5 s, then a second more without the name.
void messageLoop() {
  // The quiet time runs from the start, so a server that never gets an object also ends after 5 s.
  auto quietSince = Clock::now();
  for (;;) {
    MsgWaitForMultipleObjects(0, nullptr, 50);
    if (moduleLockCount() > 0) quietSince = Clock::now();
    else if (Clock::now() - quietSince > std::chrono::milliseconds(5000)) break;
  }
}
}  // namespace

Options parseOptions(const std::vector<std::string>& args, bool debugging) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) continue;
    const std::string opt = a.substr(1);
    // "w" and the decimal token, as one argument ("/w 12") or two ("/w", "12").
    if (opt == "w" || opt.rfind("w ", 0) == 0) {
      // A missing number becomes "", which decimal refuses, so "/w" alone, "/w 0" and "/w 1x" all
      // give Exit, even when debugging would otherwise serve.
      std::string number = opt.size() > 2 ? opt.substr(2) : (i + 1 < args.size() ? args[++i] : "");
      unsigned long token = 0;
      if (!decimal(number, token) || token == 0) return {Options::Exit, 0, ""};
      return {Options::HandOver, token, ""};
    }
    // Without debugging these switches are passed over like unknown ones, and the scan goes on to
    // look for a "w".
    if (debugging)
      for (const char* r : kRegistrations)
        if (strcasecmp(opt.c_str(), r) == 0) return {Options::Register, 0, r};
  }
  return {debugging ? Options::Serve : Options::Exit, 0, ""};
}

int serverMain(int argc, char** argv) {
  Settings& s = settings();
  if (s.logging) trace("Logging: Enabled!");
  trace(s.mini_dump ? "Mini-Dump: Enabled!" : "Mini-Dump: Disabled!");
  if (FAILED(CoInitialize(nullptr))) return -1;
  std::vector<std::string> args(argv + 1, argv + argc);
  const Options o = parseOptions(args, s.debugging);
  registerDataStreamingInterfaces();
  int rc = 0;
  if (o.action == Options::Exit) {
    rc = 0;
  } else if (o.action == Options::Register) {
    rc = registration(o.registration);
  } else {
    MatLibWrapper matlab;
    if (!matlab.Load()) {
      trace("Error! Initializing Matlab failed.");
      CoUninitialize();
      return E_FAIL;
    }
    enableBusActivation();
    auto factory = makeObject<ClassFactory<VtCDataStreaming>>();
    if (o.action == Options::HandOver) {
      // A token naming no hand-over ends the program as a handle of no window does.
      HRESULT hr = SendClassFactory(o.token, factory.get());
      if (hr == kNoSuchHandOver) rc = 0;
      else if (FAILED(hr)) rc = hr;
      else messageLoop();
    } else {
      DWORD cookie = 0;
      CoRegisterClassObject(CLSID_DataStreaming, factory->identity(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
      LocalServer server(kDataStreamingProgId);
      if (server.start()) {
        messageLoop();
        // Stopped before the last second of waiting, so that messages already on their way are
        // still handled while the factory exists.
        server.stop();
        const auto until = Clock::now() + std::chrono::milliseconds(1000);
        while (Clock::now() < until) MsgWaitForMultipleObjects(0, nullptr, 20);
      }
      CoRevokeClassObject(cookie);
    }
    factory.reset();
    matlab.Unload();
    trace("UnInitializing Matlab finish.");
    closeThreadBus();
  }
  CoUninitialize();
  return rc;
}

}  // namespace zprds
