// ZephrunManagerServer: the local server that client scripts activate. Start-up (settings,
// single instance, message service, class object, the one server object), the main
// thread's loop that serves client calls and runs a polling pass every 100 ms, idle
// shutdown and the exit.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "BcgFileManager.hpp"
#include "BcgSigningComponent.hpp"
#include "BoardWaits.hpp"
#include "DataStreamingServer.hpp"
#include "DataStreams.hpp"
#include "ErrorModuleAdapter.hpp"
#include "FaultHandler.hpp"
#include "ServerModule.hpp"
#include "ServerObject.hpp"
#include "ZprPickle/kept_memory.hpp"
#include "zpr/com/bus.hpp"
#include "zpr/win32/debug_output.hpp"
#include "zpr/win32/registry.hpp"
#include "zpr/win32/sync.hpp"

using namespace zpr;
using namespace zpr::manager;
using com::HRESULT;

namespace {

constexpr unsigned kShutdownTimeoutMs = 5000, kPauseAfterLoopMs = 1000, kPollIntervalMs = 100;

std::string hex(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", unsigned(hr));
  return b;
}

// Registry entries besides the class's own: the application id and the version-independent ProgID.
void writeExtraEntries(bool perUser) {
  const auto root = perUser ? win32::HKEY_CURRENT_USER : win32::HKEY_LOCAL_MACHINE;
  const std::string classes = "Software\\Classes\\";
  const std::string appId = com::toString(APPID_ZephrunManagerServer);
  win32::regWriteString(root, classes + "AppID\\" + appId, "", "ZephrunManagerServer");
  win32::regWriteString(root, classes + "AppID\\ZephrunManagerServer.EXE", "AppID", appId);
  const std::string vip = classes + "ZephrunManagerServer.ZephrunManagerServer";
  win32::regWriteString(root, vip, "", "ZephrunManagerServer Class");
  win32::regWriteString(root, vip + "\\CLSID", "", com::toString(CLSID_ZephrunManagerServer));
  win32::regWriteString(root, vip + "\\CurVer", "", kProgId);
  const std::string cls = classes + "CLSID\\" + com::toString(CLSID_ZephrunManagerServer);
  win32::regWriteString(root, cls + "\\AppID", "", appId);
  win32::regWriteString(root, cls + "\\VersionIndependentProgID", "", "ZephrunManagerServer.ZephrunManagerServer");
  win32::regWriteString(root, cls + "\\Programmable", "", "");
  win32::regWriteString(root, cls + "\\TypeLib", "", com::toString(LIBID_ZephrunManagerServer));
}

void removeExtraEntries(bool perUser) {
  const auto root = perUser ? win32::HKEY_CURRENT_USER : win32::HKEY_LOCAL_MACHINE;
  const std::string classes = "Software\\Classes\\";
  win32::RegDeleteTree(root, (classes + "AppID\\" + com::toString(APPID_ZephrunManagerServer)).c_str());
  win32::RegDeleteTree(root, (classes + "AppID\\ZephrunManagerServer.EXE").c_str());
  win32::RegDeleteTree(root, (classes + "ZephrunManagerServer.ZephrunManagerServer").c_str());
}

HRESULT registerServer(bool perUser) {
  writeExtraEntries(perUser);
  return com::registerLocalServer(
      {CLSID_ZephrunManagerServer, kProgId, "ZephrunManagerServer Class", modulePath(), "", "Apartment"}, perUser);
}

HRESULT unregisterServer(bool perUser) {
  removeExtraEntries(perUser);
  return com::unregisterLocalServer(CLSID_ZephrunManagerServer, kProgId, perUser);
}

enum class Action { Run, Register, Unregister };

// Tokens after '-' or '/' name the registration switches, in any letter case.
Action parseCommandLine(int argc, char** argv, bool& perUser) {
  for (int i = 1; i < argc; ++i) {
    const char* t = argv[i];
    if (*t != '-' && *t != '/') continue;
    ++t;
    if (!strcasecmp(t, "UnregServer")) return Action::Unregister;
    if (!strcasecmp(t, "RegServer")) return Action::Register;
    if (!strcasecmp(t, "UnregServerPerUser")) return perUser = true, Action::Unregister;
    if (!strcasecmp(t, "RegServerPerUser")) return perUser = true, Action::Register;
  }
  return Action::Run;
}

// The tray's right click arrives as a signal in this headless build (SIGUSR1).
int g_trayPipe[2] = {-1, -1};
void onTraySignal(int) {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(g_trayPipe[1], &c, 1);
}

std::atomic<bool> g_quit{false};

// SIGTERM ends the loop as the quit command does, so that the server releases what it
// holds (its instance mutex among them) instead of leaving it behind.
void onTermSignal(int) {
  g_quit = true;
  onTraySignal(0);  // wakes the loop's wait
}


// The loop proper; an exception ends it (runMessageLoop reports it).
void serveAndPoll() {
  using Clock = std::chrono::steady_clock;
  auto busySince = Clock::now();
  while (!g_quit) {
    const auto passStart = Clock::now();
    // Serve client calls for 100 ms, then run one polling pass.
    while (!g_quit) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - passStart).count();
      if (spent >= kPollIntervalMs) break;
      const auto r = com::MsgWaitForMultipleObjects(1, &g_trayPipe[0], win32::DWORD(kPollIntervalMs - spent));
      if (r == com::WAIT_OBJECT_0) {
        char buf[16];
        while (::read(g_trayPipe[0], buf, sizeof buf) > 0) {}
        if (g_quit) break;
        if (auto* s = currentServerObject()) s->trayIcon().onIconMessage(ShellIconHelper::kWmRButtonUp);
      }
    }
    if (g_quit) break;
    auto* server = currentServerObject();
    if (!server) throw std::runtime_error("Zephrun Manager Server cannot be started. \nError: Invalid pointer");
    // Its tick shows the cadence of the passes in the trace.
    ZPRTrace("-----> PollBoards()");
    server->PollBoards();
    // Delayed shutdown: a quiet spell without any client reference ends the server.
    if (com::moduleLockCount() > 0) busySince = Clock::now();
    else if (Clock::now() - busySince >= std::chrono::milliseconds(kShutdownTimeoutMs)) break;
  }
}

// An exception out of a call or a pass ends the loop with a box, and the server then exits
// in order instead of aborting.
void runMessageLoop() {
  ZPRSubmitInfo(68);
  setQuitHandler([] { g_quit = true; });
  std::optional<std::string> failure;
  try {
    serveAndPoll();
  } catch (const std::exception& e) { failure = e.what(); } catch (...) {
    failure = "Zephrun Manager Server cannot be started. ";
  }
  if (failure) {
    ZPRTrace("Error in RunMessageLoop: %s", failure->c_str());
    showMessageBox(*failure);
    return;
  }
  ZPRTrace("Perform any required cleanup WM_QUIT call");
  ZPRTrace("RunMessageLoop loop execution done.");
}

int runServer() {
  if (com::FAILED(com::CoInitialize(nullptr))) return -1;
  com::registerInterface(IRTZephrunManagerServer::info());
  com::registerInterface(IRTBoards::info());
  com::registerInterface(IRTBoard::info());
  com::registerInterface(IRTSequences::info());
  com::registerInterface(IRTSequencesEvents::info());
  com::registerInterface(IRTSequence::info());
  com::registerInterface(IRTSequenceEvents::info());
  com::registerInterface(IRTExecutionError::info());
  com::registerInterface(IRTVariables::info());
  com::registerInterface(IRTVariable::info());
  com::registerInterface(IRTVariablesEvents::info());
  com::registerInterface(IRTDataStreams::info());
  com::registerInterface(IRTDataStream::info());
  zprds::registerDataStreamingInterfaces();
  com::registerInterface(IRTBCGServiceProvider::info());
  msgsvc::registerClassObjects();
  registerBcgSigningComponent();

  auto adapter = std::make_unique<VTCErrorModuleAdapter>();
  if (const HRESULT hr = adapter->Initialize(kModuleNumber, 0, 0, kVersion, "Zephrun"); com::FAILED(hr)) {
    const std::string text = "Cannot initialize the error module. \nError: " + hex(hr);
    win32::OutputDebugString((text + "\n").c_str());
    showMessageBox(text);
    return int(hr);
  }
  setErrorModuleAdapter(std::move(adapter));
  ZPRSubmitInfo(95, std::string(kVersion));
  ZPRSubmitInfo(3);

  auto factory = com::makeObject<ServerClassFactory>();
  win32::DWORD cookie = 0;
  HRESULT hr = com::CoRegisterClassObject(CLSID_ZephrunManagerServer, factory->identity(), com::CLSCTX_LOCAL_SERVER,
                                          com::REGCLS_MULTIPLEUSE, &cookie);
  int rc = 0;
  {
    com::LocalServer bus(kProgId);
    if (hr == com::S_OK && !bus.start()) hr = com::E_FAIL;
    if (hr == com::S_OK) {
      ZPRTrace("CreateInstance of ZPRMS start...");
      com::ComPtr<IRTZephrunManagerServer> first;
      hr = factory->CreateInstance(nullptr, IRTZephrunManagerServer::iid, first.putVoid());
      ZPRTrace("CreateInstance of ZPRMS finish.");
      if (com::FAILED(hr)) {
        const std::string text = "ZPR: The Zephrun Manager Server can not be started. \nCreate Class Error: " + hex(hr);
        ZPRTrace("%s", text.c_str());
        showMessageBox(text);
      }
    }
    if (hr == com::S_OK) {
      ServeCallsDuringBoardWaits();
      runMessageLoop();
      StopServingCallsDuringBoardWaits();
    }
    rc = int(hr);
    VtCDataStreamingServer::instance().Shutdown();
    bus.stop();
    setErrorModuleAdapter(nullptr);
    com::CoRevokeClassObject(cookie);
    factory->releaseObject();
    win32::Sleep(kPauseAfterLoopMs);
  }
  com::closeThreadBus();
  msgsvc::revokeClassObjects();
  com::CoUninitialize();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Crashes leave a dump and a report unless a debugger takes them.
  installFaultHandler();
  setLoggingEnabled(false);
  if (ReadSettingFlag("ZPRServerLogging")) {
    setLoggingEnabled(true);
    ZPRTrace("Logging is enabled.");
  }
  bool perUser = false;
  const Action action = parseCommandLine(argc, argv, perUser);
  if (action != Action::Run)
    return com::FAILED(action == Action::Register ? registerServer(perUser) : unregisterServer(perUser));
  // Clients hand over large values again and again; each reuses the memory of the last.
  zprpickle::keepFreedBlocks();

  OwnedMutex instance;
  if (CreateZPRMMutex(instance) != com::S_OK) {
    ZPRTrace("%s started twice. \nOnly one instance of %s is valid.", kInstanceMutexName, kInstanceMutexName);
    return int(com::E_FAIL);
  }
  ZPRTrace("ZPR: --> Zephrun Manager v%s will be start.\n", kVersion);
  setDataStreamDebugging(false);
  if (ReadSettingFlag("ZPRDataStreamDebugging")) {
    setDataStreamDebugging(true);
    ZPRTrace("Debugging of Data Streaming is enabled.");
  }
  ZPRTrace(ReadSettingFlag("ZPRServerMiniDump") ? "Mini-Dump is enabled." : "Mini-Dump is disabled.");

  ::pipe2(g_trayPipe, O_CLOEXEC | O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onTraySignal;
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = onTermSignal;
  ::sigaction(SIGTERM, &sa, nullptr);

  const int rc = runServer();
  win32::OutputDebugString("ZPR: <-- Zephrun Manager v1.8 has exited.\n");
  return rc;
}
