// zprnetboard: a network board as the host interface manager sees it, for tests and demos.
// It serves the discovery program 0x2004002 on UDP 9923 (answering indirect calls itself,
// version 0x2FE45D3) and, registered with the portmapper of its namespace, as version
// 0x2FE45D2; and the access program 0x2004003 version 2 on TCP (one holder of an access
// level at a time, resets written to its log), and on the same TCP transport the system
// manager 0x2004006 version 2 (SysMan.cpp) and the engine's program 0x2004015 version 1
// (Engine.cpp).
//
//   zprnetboard [--stdin] [--type N] [--type-name S] [--type-text S] [--id N] [--text S] [--log FILE]
//               [--events ADDRESS:PORT] [--mac TEXT] [--fifo-echo PORT] [--knob silent|silent-9923|refusal|marker|oversize-holders]...
//               [--engine-board NAME --files DIR [--fifo-ports FIRST] [--engine-image FILE]] [--ptp ADDRESS]
// Knobs: silent (no discovery answer at all), silent-9923 (none on 9923 only), refusal
// (every level request refused), marker (expects another marker word, so answers nothing),
// oversize-holders (states more holder bytes than it sends); the system manager's knobs are
// listed in SysMan.cpp, the network settings' in NetConfig.cpp.
// --events: where its events go (Events.cpp, which also reads test commands from standard
// input). Prints "ready" once it serves; runs until SIGTERM, SIGINT or SIGHUP, or with --stdin
// also until its standard input closes (a test's pipe). However it ends, it withdraws its
// programs from the portmapper and ends the board process it started.
// --engine-board: the engine's program is that of the simulated board NAME, reached on the
// bus path (BusEngine.cpp), with the files the host copies to DIR (its file server's root)
// and the board's pipes behind FIFO ports from FIRST (default 9950) on; its application runs.
// --engine-image FILE: zprnetboard starts that board image as NAME itself, and a reset of
// the board (forced or with the key) restarts it.
// --ptp: a PTP version 1 master towards the host's slave at ADDRESS (Ptp.cpp).
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtHIMAp/VtHIMSRecords.h"
#include "VtOncRpc/VtOncRpc.h"
#include "Board.h"
#include "zpr/tool_options.hpp"

namespace {

using namespace VtNHIMSRecords;
using namespace netboard;

struct Board {
  std::uint32_t type = 6260;
  std::string typeName = "VT6260";
  std::string typeText = "VT6260";
  std::uint32_t id = 1;
  std::string text = "board";
  std::string log;
  std::string events;
  std::string mac;  // default 00:0D:41:00:00:<id>
  std::uint16_t fifoEcho = 0;
  std::string engineBoard, files;  // --engine-board NAME, --files DIR
  std::uint16_t fifoPorts = 9950;
  std::string ptp;          // --ptp ADDRESS: the host's slave
  std::string engineImage;  // --engine-image FILE: the board process is zprnetboard's
  std::set<std::string> knobs;
  // The holder of the access level.
  bool held = false;
  std::uint32_t holderPid = 0, holderKey = 0, holderLevel = 0, holderApplication = 0;
  std::string holderText;
  std::uint32_t nextKey = 0x1000;
} gBoard;

void fillDiscoveryReply(VtHIMSDiscoveryReply* r) {
  std::memset(r, 0, sizeof *r);
  std::memcpy(r->description.typeText, gBoard.typeText.c_str(),
              std::min(gBoard.typeText.size(), sizeof r->description.typeText));
  r->description.words[0] = 0x20;
  r->description.words[1] = gBoard.id;
  r->description.words[3] = 0x524;
  r->description.firstText = const_cast<char*>(gBoard.text.c_str());
  r->description.secondText = const_cast<char*>("second");
  r->pairKind = 0;
  r->pair[1] = 0x532;
  r->thirdText = const_cast<char*>("third");
  r->typeName = const_cast<char*>(gBoard.typeName.c_str());
  r->boardType = gBoard.type;
}

bool answersDiscovery(std::uint32_t marker, bool checkMarker) {
  if (knob("silent")) return false;
  if (checkMarker && marker != (knob("marker") ? Marker ^ 0xFFFFFFFFu : Marker)) return false;
  return true;
}

// Decodes the discovery request of the procedure from the stream; whether to answer.
bool readDiscovery(std::uint32_t procedure, XDR* xdrs) {
  if (procedure == ProcDiscover) {
    VtHIMSDiscoverArgs args{};
    const bool ok = xdr_VtHIMSDiscoverArgs(xdrs, &args);
    const bool answer = ok && answersDiscovery(args.marker, true);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_VtHIMSDiscoverArgs), reinterpret_cast<char*>(&args));
    return answer;
  }
  if (procedure == ProcDiscoverBroadcast) {
    VtHIMSBroadcastArgs args{};
    const bool ok = xdr_VtHIMSBroadcastArgs(xdrs, &args);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_VtHIMSBroadcastArgs), reinterpret_cast<char*>(&args));
    return ok && answersDiscovery(0, false);  // its first word carries the call's id
  }
  return false;
}

// The portmapper's indirect call, answered on 9923 for version 0x2FE45D3.
struct CallIt {
  std::uint32_t program, version, procedure;
  u_int length;
  char* args;
};

bool_t xdrCallIt(XDR* xdrs, CallIt* c) {
  return xdr_u_int32_t(xdrs, &c->program) && xdr_u_int32_t(xdrs, &c->version) && xdr_u_int32_t(xdrs, &c->procedure) &&
         xdr_bytes(xdrs, &c->args, &c->length, 65536);
}

struct CallItReply {
  std::uint32_t port;
  u_int length;
  char* results;
};

bool_t xdrCallItReply(XDR* xdrs, CallItReply* r) {
  return xdr_u_int32_t(xdrs, &r->port) && xdr_bytes(xdrs, &r->results, &r->length, 65536);
}

void callItDispatch(svc_req* request, SVCXPRT* transport) {
  if (request->rq_proc != PMAPPROC_CALLIT) return;  // nothing else is served here
  CallIt call{};
  if (!svc_getargs(transport, reinterpret_cast<xdrproc_t>(xdrCallIt), reinterpret_cast<char*>(&call))) return;
  bool answer = call.program == Program && call.version == VersionMulticall && !knob("silent-9923");
  if (answer && call.procedure >= ProcSetNetworkParameter && call.procedure <= ProcResetByCriterion) {
    XDR in;
    xdrmem_create(&in, call.args, call.length, XDR_DECODE);
    std::vector<char> encoded;
    if (serveConfiguration(call.version, call.procedure, &in, &encoded)) {
      CallItReply r{9923, static_cast<u_int>(encoded.size()), encoded.data()};
      beforeConfigurationAnswer();
      svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdrCallItReply), reinterpret_cast<char*>(&r));
      afterConfigurationAnswer();
    }
    svc_freeargs(transport, reinterpret_cast<xdrproc_t>(xdrCallIt), reinterpret_cast<char*>(&call));
    return;
  }
  if (answer) {
    XDR in;
    xdrmem_create(&in, call.args, call.length, XDR_DECODE);
    answer = readDiscovery(call.procedure, &in);
  }
  if (answer) {
    VtHIMSDiscoveryReply reply;
    fillDiscoveryReply(&reply);
    std::vector<char> buffer(8192);
    XDR out;
    xdrmem_create(&out, buffer.data(), buffer.size(), XDR_ENCODE);
    if (xdr_VtHIMSDiscoveryReply(&out, &reply)) {
      CallItReply r{9923, xdr_getpos(&out), buffer.data()};
      svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdrCallItReply), reinterpret_cast<char*>(&r));
    }
  }
  svc_freeargs(transport, reinterpret_cast<xdrproc_t>(xdrCallIt), reinterpret_cast<char*>(&call));
}

// Network settings through the portmapper: the request is served while it is decoded, and
// the reply's bytes stand ready for svc_sendreply.
struct ConfigurationCall {
  std::uint32_t procedure = 0;
  bool answer = false;
  std::vector<char> reply;
};

bool_t xdrConfigurationCall(XDR* xdrs, ConfigurationCall* c) {
  if (xdrs->x_op == XDR_DECODE) c->answer = serveConfiguration(VersionPortmapper, c->procedure, xdrs, &c->reply);
  if (xdrs->x_op == XDR_ENCODE) return xdr_opaque(xdrs, c->reply.data(), static_cast<u_int>(c->reply.size()));
  return TRUE;
}

// Version 0x2FE45D2, reached through the portmapper.
void discoveryDispatch(svc_req* request, SVCXPRT* transport) {
  const std::uint32_t procedure = static_cast<std::uint32_t>(request->rq_proc);
  if (procedure >= ProcSetNetworkParameter && procedure <= ProcResetByCriterion) {
    ConfigurationCall call;
    call.procedure = procedure;
    svc_getargs(transport, reinterpret_cast<xdrproc_t>(xdrConfigurationCall), reinterpret_cast<char*>(&call));
    if (call.answer) {
      beforeConfigurationAnswer();
      svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdrConfigurationCall), reinterpret_cast<char*>(&call));
      afterConfigurationAnswer();
    }
    return;
  }
  bool answer = false;
  if (procedure == ProcDiscover) {
    VtHIMSDiscoverArgs args{};
    answer =
        svc_getargs(transport, reinterpret_cast<xdrproc_t>(xdr_VtHIMSDiscoverArgs), reinterpret_cast<char*>(&args)) &&
        answersDiscovery(args.marker, true);
    svc_freeargs(transport, reinterpret_cast<xdrproc_t>(xdr_VtHIMSDiscoverArgs), reinterpret_cast<char*>(&args));
  } else if (procedure == ProcDiscoverBroadcast) {
    VtHIMSBroadcastArgs args{};
    answer =
        svc_getargs(transport, reinterpret_cast<xdrproc_t>(xdr_VtHIMSBroadcastArgs), reinterpret_cast<char*>(&args)) &&
        answersDiscovery(0, false);
    svc_freeargs(transport, reinterpret_cast<xdrproc_t>(xdr_VtHIMSBroadcastArgs), reinterpret_cast<char*>(&args));
  }
  if (!answer) return;
  VtHIMSDiscoveryReply reply;
  fillDiscoveryReply(&reply);
  svc_sendreply(transport, reinterpret_cast<xdrproc_t>(xdr_VtHIMSDiscoveryReply), reinterpret_cast<char*>(&reply));
}

template <class Args>
bool getArgs(SVCXPRT* transport, bool_t (*routine)(XDR*, Args*), Args* args) {
  if (svc_getargs(transport, reinterpret_cast<xdrproc_t>(routine), reinterpret_cast<char*>(args))) return true;
  svcerr_decode(transport);
  return false;
}

template <class Result>
void reply(SVCXPRT* transport, bool_t (*routine)(XDR*, Result*), Result* result) {
  svc_sendreply(transport, reinterpret_cast<xdrproc_t>(routine), reinterpret_cast<char*>(result));
}

constexpr std::uint32_t kAccessDenied = 0x12100006;

// Grants the level to the requester unless another process holds it; whether granted.
bool requestLevel(const VtHIMSLevelArgs& a, const char* text) {
  if (knob("refusal")) return false;
  if (gBoard.held && gBoard.holderPid != a.processThread[0]) return false;
  gBoard.held = true;
  gBoard.holderPid = a.processThread[0];
  gBoard.holderKey = gBoard.nextKey++;
  gBoard.holderLevel = a.level;
  gBoard.holderApplication = a.application;
  gBoard.holderText = text ? text : "";
  return true;
}

void accessDispatch(svc_req* request, SVCXPRT* transport) {
  switch (request->rq_proc) {
    case NULLPROC:
      svc_sendreply(transport, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
      return;
    case ProcRequestLevel: {
      VtHIMSLevelArgs a{};
      if (!getArgs(transport, xdr_VtHIMSLevelArgs, &a)) return;
      const bool granted = requestLevel(a, nullptr);
      ErrorBytes errors(granted ? 0 : kAccessDenied);
      VtHIMSLevelResult r{0, granted ? 0 : 1, granted ? gBoard.holderKey : gBoard.nextKey++, errors.bytes};
      reply(transport, xdr_VtHIMSLevelResult, &r);
      return;
    }
    case ProcRequestLevelEx: {
      VtHIMSLevelExArgs a{};
      if (!getArgs(transport, xdr_VtHIMSLevelExArgs, &a)) return;
      const bool granted = requestLevel(a.level, a.text);
      ErrorBytes errors(granted ? 0 : kAccessDenied);
      VtHIMSAccessHolder holder{};
      holder.value = 1.0;
      holder.words4[0] = gBoard.holderPid;
      holder.words[0] = gBoard.holderLevel;
      holder.words[1] = gBoard.holderApplication;
      std::snprintf(holder.texts[0], sizeof holder.texts[0], "%s", gBoard.holderText.c_str());
      std::snprintf(holder.texts[1], sizeof holder.texts[1], "pid %u", gBoard.holderPid);
      const std::uint32_t count = gBoard.held ? 1 : 0;
      VtHIMSLevelResultEx r{0,
                            granted ? 0 : 1,
                            granted ? gBoard.holderKey : gBoard.nextKey++,
                            count * std::uint32_t(sizeof holder) + (knob("oversize-holders") ? 1064u : 0u),
                            count,
                            &holder,
                            errors.bytes};
      reply(transport, xdr_VtHIMSLevelResultEx, &r);
      svc_freeargs(transport, reinterpret_cast<xdrproc_t>(xdr_VtHIMSLevelExArgs), reinterpret_cast<char*>(&a));
      return;
    }
    case ProcReleaseLevel: {
      std::uint32_t key = 0;
      if (!getArgs(transport, xdr_VtHIMSKey, &key)) return;
      const bool released = gBoard.held && key == gBoard.holderKey;
      if (released) gBoard.held = false;
      ErrorBytes errors(released ? 0 : kAccessDenied);
      VtHIMSPlainResult r{0, released ? 0 : 1, errors.bytes};
      reply(transport, xdr_VtHIMSPlainResult, &r);
      return;
    }
    case ProcResetWithKey: {
      VtHIMSResetArgs a{};
      if (!getArgs(transport, xdr_VtHIMSResetArgs, &a)) return;
      const bool allowed = gBoard.held && a.accessKey == gBoard.holderKey;
      if (allowed) writeLog("reset mode " + std::to_string(a.mode) + " key " + std::to_string(a.accessKey));
      ErrorBytes errors(allowed ? 0 : kAccessDenied);
      VtHIMSPlainResult r{0, allowed ? 0 : 1, errors.bytes};
      reply(transport, xdr_VtHIMSPlainResult, &r);
      if (allowed) resetEngineBoard();
      if (allowed) sendEvent(0x11E00006, 0);
      return;
    }
    case ProcResetForced: {
      std::uint32_t mode = 0;
      if (!getArgs(transport, xdr_VtHIMSMode, &mode)) return;
      writeLog("forced reset mode " + std::to_string(mode));
      VtHIMSPlainResult r{0, 0, {0, nullptr}};
      reply(transport, xdr_VtHIMSPlainResult, &r);
      resetEngineBoard();
      sendEvent(0x11E00006, 0);
      return;
    }
    default: svcerr_noproc(transport);
  }
}

int boundUdp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

}  // namespace

bool netboard::holdsLevel(std::uint32_t key) { return gBoard.held && key == gBoard.holderKey; }

bool netboard::knob(const char* name) { return gBoard.knobs.count(name) != 0; }

std::string netboard::knobValue(const char* name, const std::string& fallback) {
  const std::string prefix = std::string(name) + ":";
  for (const std::string& k : gBoard.knobs)
    if (k.rfind(prefix, 0) == 0) return k.substr(prefix.size());
  return fallback;
}

void netboard::writeLog(const std::string& line) {
  if (gBoard.log.empty()) return;
  if (FILE* f = std::fopen(gBoard.log.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// The signals that end the board; blocked in every thread, taken by the one that ends it.
static sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

// What the board holds outside itself: its portmapper registrations and its board process.
static void withdraw() {
  pmap_unset(Program, VersionPortmapper);
  pmap_unset(AccessProgram, AccessVersion);
  unregisterSystemManager();
  unregisterEngine();
  stopEngineBoard();
}

static int usage() {
  std::fputs(
      "usage: zprnetboard [--stdin] [--type N] [--type-name S] [--type-text S] [--id N] [--text S] [--log FILE]\n"
      "                   [--events ADDRESS:PORT] [--mac TEXT] [--fifo-echo PORT] [--knob KNOB]...\n"
      "                   [--engine-board NAME --files DIR [--fifo-ports FIRST] [--engine-image FILE]]\n"
      "                   [--ptp ADDRESS]\n"
      "  runs until SIGTERM, SIGINT or SIGHUP; --stdin: also until standard input closes\n",
      stderr);
  return 2;
}

// The options into gBoard; false for an unknown option, one without its value or a number
// that is none.
static bool parse(int argc, char** argv, bool& tiedToStdin) {
  auto number = [](const std::string& v, unsigned long limit) {
    std::size_t used = 0;
    const unsigned long n = std::stoul(v, &used, 0);
    if (used != v.size() || n > limit) throw std::invalid_argument(v);
    return n;
  };
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string option = argv[i];
      if (option == "--stdin") {
        tiedToStdin = true;
        continue;
      }
      if (i + 1 >= argc) return false;
      const std::string value = argv[++i];
      if (option == "--type") gBoard.type = static_cast<std::uint32_t>(number(value, 0xFFFFFFFFul));
      else if (option == "--type-name") gBoard.typeName = value;
      else if (option == "--type-text") gBoard.typeText = value;
      else if (option == "--id") gBoard.id = static_cast<std::uint32_t>(number(value, 0xFFFFFFFFul));
      else if (option == "--text") gBoard.text = value;
      else if (option == "--log") gBoard.log = value;
      else if (option == "--events") gBoard.events = value;
      else if (option == "--mac") gBoard.mac = value;
      else if (option == "--fifo-echo") gBoard.fifoEcho = static_cast<std::uint16_t>(number(value, 0xFFFF));
      else if (option == "--knob") gBoard.knobs.insert(value);
      else if (option == "--engine-board") gBoard.engineBoard = value;
      else if (option == "--files") gBoard.files = value;
      else if (option == "--ptp") gBoard.ptp = value;
      else if (option == "--engine-image") gBoard.engineImage = value;
      else if (option == "--fifo-ports") gBoard.fifoPorts = static_cast<std::uint16_t>(number(value, 0xFFFF));
      else return false;
    }
  } catch (const std::logic_error&) { return false; }
  return true;
}

int main(int argc, char** argv) {
  if (int r = zpr::tool::helpOrVersion(argc, argv, "zprnetboard", [] { zpr::tool::onStandardOutput(usage); }); r >= 0)
    return r;
  bool tiedToStdin = false;
  if (!parse(argc, argv, tiedToStdin)) return usage();
  // Blocked before any thread starts, so that every thread inherits the mask.
  const sigset_t ending = endingSignals();
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  VtCErrorManager::getInstance();
  const int fd9923 = boundUdp(9923);
  SVCXPRT* callIt = fd9923 >= 0 ? svcudp_create(fd9923) : nullptr;
  SVCXPRT* udp = svcudp_create(RPC_ANYSOCK);
  SVCXPRT* tcp = svctcp_create(RPC_ANYSOCK, 0, 0);
  if (!callIt || !udp || !tcp || !svc_register(callIt, PMAPPROG, PMAPVERS, callItDispatch, 0)) {
    std::fprintf(stderr, "zprnetboard: cannot create its transports\n");
    return 1;
  }
  pmap_unset(Program, VersionPortmapper);
  pmap_unset(AccessProgram, AccessVersion);
  if (!svc_register(udp, Program, VersionPortmapper, discoveryDispatch, IPPROTO_UDP) ||
      !svc_register(tcp, AccessProgram, AccessVersion, accessDispatch, IPPROTO_TCP) || !registerSystemManager(tcp) ||
      !(gBoard.engineBoard.empty()
            ? registerEngine(tcp, gBoard.fifoEcho)
            : registerBusEngine(tcp, gBoard.engineBoard, gBoard.files, gBoard.fifoPorts, gBoard.engineImage))) {
    std::fprintf(stderr, "zprnetboard: cannot register with the portmapper\n");
    withdraw();
    return 1;
  }
  if (!gBoard.engineBoard.empty()) addRunningApplication();
  configureEvents(gBoard.events, gBoard.id);
  if (gBoard.mac.empty()) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "00:0D:41:00:00:%02X", gBoard.id & 0xFF);
    gBoard.mac = mac;
  }
  configureNetwork(gBoard.mac);
  startFifoEcho(gBoard.fifoEcho);
  startPtpMaster(gBoard.ptp);
  std::thread([tiedToStdin] {
    serveCommands();
    if (tiedToStdin) ::kill(::getpid(), SIGTERM);
  }).detach();
  std::thread([ending] {
    int signal = 0;
    while (sigwait(&ending, &signal) != 0) {}
    withdraw();
    // Past the detached threads' static data, but letting go of the named objects it holds.
    std::quick_exit(0);
  }).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  svc_run();
  return 1;
}
