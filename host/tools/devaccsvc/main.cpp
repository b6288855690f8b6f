// zprdevaccsvc: the local device-access service the host interface manager talks to, as a
// stand-in for tests and demos. It listens with the TCP message FIFO on 127.0.0.1, writes
// its endpoint as "ServerId" into the registry, keeps device records and their parameters
// 6 (the board's address), 20 and 23, and runs the time-stamp service: a board is connected
// to it when its device is created and disconnected when the device is deleted.
//
//   zprdevaccsvc [--stdin] [--knob NAME[:COMMAND]]... [--dump FILE] [--event-port PORT] [--event-log FILE]
// --dump appends every request to FILE as a line "command length hex-bytes".
// --event-log appends a line "forwarded FIFO-ADDRESS LENGTH ok|failed" for every event passed
// on to a client (the address in hex, as the registration gave it).
// --event-port: boards send their events to this port (a socket FIFO on all addresses);
// each event goes on to every event client registered (command 5) for a device of the
// sending board, over a FIFO connection to the client's loopback port kept per client.
// Knobs change the replies to every command, or to COMMAND only: short-header (a 12-byte
// header), short-payload (4 bytes fewer than announced), silent (no reply at all),
// word271 (first word 271 and an error list), oversize-value (a value longer than its room).
// Prints "ready <port>" when it serves; runs until SIGTERM, SIGINT or SIGHUP, or with --stdin
// also until its standard input closes (a test's pipe). However it ends, it removes the
// time-stamp memory and mutex it made.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtOncRpc/VtETS.h"
#include "VtOncRpc/VtHIMNLFifo.h"
#include "VtOncRpc/VtSocketFifo.h"
#include "zpr/win32/registry.hpp"
#include "zpr/tool_options.hpp"

namespace {

constexpr const char* kKey = "SOFTWARE\\Vantor\\VtDevAccSvc\\FeatureManagers\\VtHIMSP";
constexpr std::uint32_t kWord = 272;
constexpr std::uint32_t kNotFound = 4, kNotSet = 26, kNotAllowed = 10;
constexpr std::uint32_t kReceiveLimitUs = 5000000;

struct Knob {
  std::string name;
  std::uint32_t command = 0;  // 0: every command
};
std::vector<Knob> gKnobs;
std::string gDump;
std::atomic<int> gExitStatus{0};

bool knob(const char* name, std::uint32_t command) {
  for (const Knob& k : gKnobs)
    if (k.name == name && (k.command == 0 || k.command == command)) return true;
  return false;
}

struct Device {
  std::uint32_t address = 0;
  std::uint32_t timeStampHandle = 0;
  std::map<std::uint32_t, std::vector<std::uint8_t>> parameters;
};
std::map<std::uint32_t, Device> gDevices;
std::uint32_t gNextId = 1;

// Registered event clients by their FIFO address.
struct EventClient {
  std::uint32_t deviceId = 0;
  void* fifo = nullptr;  // connected at the first event
};
std::map<std::uint32_t, EventClient> gEventClients;
// Devices, parameters and registrations are shared by the request and the event threads.
std::mutex gLock;

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& b, std::uint32_t word) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&word);
  b.insert(b.end(), p, p + 4);
}

std::uint32_t word(const Bytes& b, std::size_t at) {
  std::uint32_t w = 0;
  if (at + 4 <= b.size()) std::memcpy(&w, b.data() + at, 4);
  return w;
}

// A serialized error list holding one error of the code, or nothing for 0.
Bytes errorList(std::uint32_t code) {
  if (code == 0) return {};
  VtCErrorListPool pool(1, 4, 4, 300, 0);
  pool.setError(code, __LINE__, "zprdevaccsvc");
  unsigned long size = 0;
  unsigned char* raw = pool.serialize(size);
  Bytes out(raw, raw + (raw ? size : 0));
  std::free(raw);
  return out;
}

// {first word, result, extra words..., error-list length, error list}
Bytes plainReply(std::uint32_t command, std::uint32_t result, std::initializer_list<std::uint32_t> extra,
                 std::uint32_t errorCode) {
  const bool odd = knob("word271", command);
  Bytes b;
  put(b, odd ? 271 : kWord);
  put(b, result);
  for (std::uint32_t w : extra) put(b, w);
  const Bytes list = errorList(odd && !errorCode ? 0x12100001 : errorCode);
  put(b, static_cast<std::uint32_t>(list.size()));
  b.insert(b.end(), list.begin(), list.end());
  return b;
}

Bytes handle(VtCErrorListPool& pool, std::uint32_t command, const Bytes& in) {
  switch (command) {
    case 1: {
      Bytes b;
      for (std::uint32_t w : {0u, 4u, 1u, 7u}) put(b, w);
      return b;
    }
    case 7: {
      if (in.size() != 1388) return plainReply(command, 28, {0}, 0);
      Device d;
      std::memcpy(&d.address, in.data() + 4 + 528, 4);
      d.parameters[6] = Bytes(in.begin() + 4 + 528, in.begin() + 4 + 532);
      VTETS_connectDevice(pool, d.address, &d.timeStampHandle);
      const std::uint32_t id = gNextId++;
      gDevices[id] = std::move(d);
      return plainReply(command, 0, {id}, 0);
    }
    case 8: {
      auto it = gDevices.find(word(in, 4));
      if (it == gDevices.end()) return plainReply(command, kNotFound, {}, 0x12100001);
      if (it->second.timeStampHandle) VTETS_disconnectDevice(pool, it->second.timeStampHandle);
      gDevices.erase(it);
      return plainReply(command, 0, {}, 0);
    }
    case 9: {
      const std::uint32_t room = word(in, 16);
      Bytes b;
      put(b, knob("word271", command) ? 271 : kWord);
      auto it = gDevices.find(word(in, 4));
      std::uint32_t result = kNotFound;
      Bytes value;
      if (it != gDevices.end()) {
        auto p = it->second.parameters.find(word(in, 8));
        result = p == it->second.parameters.end() ? kNotSet : 0;
        if (p != it->second.parameters.end()) value = p->second;
      }
      put(b, result);
      put(b, knob("oversize-value", command) ? std::max<std::uint32_t>(room + 1, 257) : std::uint32_t(value.size()));
      value.resize(256);
      b.insert(b.end(), value.begin(), value.end());
      const Bytes list = errorList(result == kNotFound ? 0x12100001 : 0);
      put(b, static_cast<std::uint32_t>(list.size()));
      b.insert(b.end(), list.begin(), list.end());
      return b;
    }
    case 10: {
      auto it = gDevices.find(word(in, 4));
      if (it == gDevices.end()) return plainReply(command, kNotFound, {}, 0x12100001);
      const std::uint32_t id = word(in, 8), length = std::min<std::uint32_t>(word(in, 12), 256);
      if (id != 6 && id != 20 && id != 23) return plainReply(command, kNotAllowed, {}, 0);
      it->second.parameters[id] = Bytes(in.begin() + 16, in.begin() + 16 + length);
      return plainReply(command, 0, {}, 0);
    }
    case 5: {
      if (in.size() < 1016) return plainReply(command, 28, {}, 0);
      EventClient c;
      c.deviceId = word(in, 960);
      gEventClients[word(in, 1012)] = c;
      return plainReply(command, 0, {}, 0);
    }
    case 6: {
      auto it = gEventClients.find(word(in, 4));
      if (it == gEventClients.end()) return plainReply(command, kNotFound, {}, 0x12100001);
      if (it->second.fifo) VtHIMNL_deleteFiFoClientHandle(pool, 0, it->second.fifo);
      gEventClients.erase(it);
      return plainReply(command, 0, {}, 0);
    }
    default: return plainReply(command, 2, {}, 0);
  }
}

// Sends one event to a client, connecting first when needed; false when it failed.
bool forward(VtCErrorListPool& pool, std::uint32_t fifoAddress, EventClient& c, const Bytes& message) {
  if (!c.fifo) {
    const std::uint32_t one = 1;
    if (VtHIMNL_createFiFoClientHandle(pool, nullptr, 0, fifoAddress, &c.fifo) != 0) return false;
    if (VtHIMNL_setFiFoParameter(pool, 0, c.fifo, VtNHIMNLFifo::PayloadOnly, &one, 4) != 0 ||
        VtHIMNL_applyFifoConfiguration(pool, 0, c.fifo) != 0) {
      VtHIMNL_deleteFiFoClientHandle(pool, 0, c.fifo);
      c.fifo = nullptr;
      return false;
    }
  }
  std::uint32_t sent = 0;
  std::int32_t r = VtNHIMNLFifo::Incomplete;
  for (int tries = 0; tries < 200 && r == VtNHIMNLFifo::Incomplete; ++tries) {
    r = VtHIMNL_sendToFiFo(pool, 0, c.fifo, message.data(), static_cast<std::uint32_t>(message.size()), &sent);
    if (r == VtNHIMNLFifo::Incomplete) ::usleep(10000);
  }
  if (r >= 0) return true;
  VtHIMNL_deleteFiFoClientHandle(pool, 0, c.fifo);
  c.fifo = nullptr;
  return false;
}

std::string gEventLog;

void deliver(VtCErrorListPool& pool, std::uint32_t board, const Bytes& message) {
  std::lock_guard hold(gLock);
  for (auto& [fifoAddress, c] : gEventClients) {
    auto device = gDevices.find(c.deviceId);
    if (device == gDevices.end() || device->second.address != board) continue;
    const bool sent = forward(pool, fifoAddress, c, message);
    if (gEventLog.empty()) continue;
    if (FILE* f = std::fopen(gEventLog.c_str(), "a")) {
      std::fprintf(f, "forwarded 0x%08X %zu %s\n", fifoAddress, message.size(), sent ? "ok" : "failed");
      std::fclose(f);
    }
  }
}

// Boards one at a time: each connects, sends its batch and closes.
void serveEvents(std::uint16_t port) {
  VtCErrorListPool pool(3, 20, 4, 300, 0);
  VtSocketFifoSHandle* server = nullptr;
  VtSocketFifoCreateServer(pool, &server);
  const std::uint32_t manual = VtNSocketFifo::FlagManual, payloadOnly = VtNSocketFifo::FlagCountPayload;
  const std::uint32_t everywhere = 0, listen = port;
  VtSocketFifoSetParameter(pool, server, VtNSocketFifo::ManualConnection, &manual, 4);
  VtSocketFifoSetParameter(pool, server, VtNSocketFifo::LengthAccounting, &payloadOnly, 4);
  VtSocketFifoSetParameter(pool, server, VtNSocketFifo::BindAddress, &everywhere, 4);
  VtSocketFifoSetParameter(pool, server, VtNSocketFifo::ListenPort, &listen, 4);
  if (VtSocketFifoApplyFifoConfiguration(pool, server) != 0) {
    std::fprintf(stderr, "zprdevaccsvc: cannot listen for events on %u\n", port);
    gExitStatus = 1;
    ::kill(::getpid(), SIGTERM);  // the main thread ends the service and removes its objects
    return;
  }
  Bytes buffer(1 << 16);
  for (;;) {
    std::uint32_t board = 0;
    if (VtSocketFifoAcceptConnection(pool, server, &board) != 0) continue;
    for (;;) {
      std::uint32_t received = 0;
      const std::int32_t r = VtSocketFifoRecvTimeOut(pool, server, buffer.data(),
                                                     static_cast<std::uint32_t>(buffer.size()), &received, 5000000);
      if (r < 0) break;
      deliver(pool, board, Bytes(buffer.begin(), buffer.begin() + received));
    }
    VtSocketFifoClearConnection(pool, server, nullptr);
    pool.reset();
  }
}

// The signals that end the service; blocked in every thread, taken by the main thread.
sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

// Until an ending signal comes, or with tiedToStdin until standard input closes.
void awaitEnd(bool tiedToStdin) {
  const sigset_t set = endingSignals();
  const int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  pollfd p[2] = {{signals, POLLIN, 0}, {tiedToStdin ? 0 : -1, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents) return;
    if (p[1].revents) {
      char sink[256];
      if (::read(0, sink, sizeof sink) <= 0) return;  // closed; what comes before is ignored
    }
  }
}

void serve(VtCErrorListPool& pool, VtSocketFifoSHandle* server) {
  for (;;) {
    if (VtSocketFifoAcceptConnection(pool, server, nullptr) != 0) continue;
    std::uint8_t header[64];
    std::uint32_t received = 0;
    if (VtSocketFifoRecvTimeOut(pool, server, header, sizeof header, &received, kReceiveLimitUs) < 0 ||
        received != 16) {
      VtSocketFifoClearConnection(pool, server, nullptr);
      continue;
    }
    std::uint32_t command, length;
    std::memcpy(&command, header, 4);
    std::memcpy(&length, header + 4, 4);
    Bytes payload(std::min<std::uint32_t>(length, 1 << 20) + 1);
    if (VtSocketFifoRecvTimeOut(pool, server, payload.data(), static_cast<std::uint32_t>(payload.size()), &received,
                                kReceiveLimitUs) < 0) {
      VtSocketFifoClearConnection(pool, server, nullptr);
      continue;
    }
    payload.resize(received);
    if (!gDump.empty()) {
      if (FILE* f = std::fopen(gDump.c_str(), "a")) {
        std::fprintf(f, "%u %zu ", command, payload.size());
        for (std::uint8_t b : payload) std::fprintf(f, "%02x", b);
        std::fprintf(f, "\n");
        std::fclose(f);
      }
    }
    Bytes reply;
    {
      std::lock_guard hold(gLock);
      reply = handle(pool, command, payload);
    }
    if (knob("silent", command)) {
      // Holds the connection until the client gives up.
      std::uint8_t rest[16];
      VtSocketFifoRecvTimeOut(pool, server, rest, sizeof rest, &received, 60000000);
      VtSocketFifoClearConnection(pool, server, nullptr);
      continue;
    }
    const std::uint32_t replyHeader[4] = {command, static_cast<std::uint32_t>(reply.size()), 0, 0};
    std::uint32_t sent = 0;
    VtSocketFifoSend(pool, server, reinterpret_cast<const std::uint8_t*>(replyHeader),
                     knob("short-header", command) ? 12 : 16, &sent);
    const std::uint32_t replyLength =
        static_cast<std::uint32_t>(reply.size()) - (knob("short-payload", command) ? 4 : 0);
    VtSocketFifoSend(pool, server, reply.data(), replyLength, &sent);
    // The client reads and closes; wait for that before taking the next one.
    std::uint8_t rest[16];
    VtSocketFifoRecvTimeOut(pool, server, rest, sizeof rest, &received, 2000000);
    VtSocketFifoClearConnection(pool, server, nullptr);
  }
}

}  // namespace

static int usage() {
  std::fputs(
      "usage: zprdevaccsvc [--stdin] [--knob NAME[:COMMAND]]... [--dump FILE] [--event-port PORT] "
      "[--event-log FILE]\n"
      "  runs until SIGTERM, SIGINT or SIGHUP; --stdin: also until standard input closes\n",
      stderr);
  return 2;
}

int main(int argc, char** argv) {
  if (int r = zpr::tool::helpOrVersion(argc, argv, "zprdevaccsvc", [] { zpr::tool::onStandardOutput(usage); }); r >= 0)
    return r;
  std::uint16_t eventPort = 0;
  bool tiedToStdin = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stdin") == 0) {
      tiedToStdin = true;
    } else if (std::strcmp(argv[i], "--knob") == 0 && i + 1 < argc) {
      std::string spec = argv[++i];
      Knob k;
      const auto colon = spec.find(':');
      k.name = spec.substr(0, colon);
      if (colon != std::string::npos) k.command = static_cast<std::uint32_t>(std::stoul(spec.substr(colon + 1)));
      gKnobs.push_back(k);
    } else if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
      gDump = argv[++i];
    } else if (std::strcmp(argv[i], "--event-port") == 0 && i + 1 < argc) {
      eventPort = static_cast<std::uint16_t>(std::stoul(argv[++i]));
    } else if (std::strcmp(argv[i], "--event-log") == 0 && i + 1 < argc) {
      gEventLog = argv[++i];
    } else {
      return usage();
    }
  }
  // Blocked before any thread starts, so that every thread inherits the mask.
  const sigset_t ending = endingSignals();
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  VtCErrorManager::getInstance();
  VtCErrorListPool pool(3, 20, 4, 300, 0);
  if (VTETS_init(pool) != 0) {
    std::fprintf(stderr, "zprdevaccsvc: the time-stamp service did not start\n");
    return 1;
  }
  VtSocketFifoSHandle* server = nullptr;
  VtSocketFifoCreateServer(pool, &server);
  const std::uint32_t manual = VtNSocketFifo::FlagManual, payloadOnly = VtNSocketFifo::FlagCountPayload;
  VtSocketFifoSetParameter(pool, server, VtNSocketFifo::ManualConnection, &manual, 4);
  VtSocketFifoSetParameter(pool, server, VtNSocketFifo::LengthAccounting, &payloadOnly, 4);
  if (VtSocketFifoApplyFifoConfiguration(pool, server) != 0) {
    std::fprintf(stderr, "zprdevaccsvc: cannot listen\n");
    VTETS_deinit(pool);
    return 1;
  }
  const std::uint32_t endpoint = 0x01000000u | (server->port & 0xFFFF);
  if (zpr::win32::regWriteDword(zpr::win32::HKEY_LOCAL_MACHINE, kKey, "ServerId", endpoint) != 0) {
    std::fprintf(stderr, "zprdevaccsvc: cannot write the registry\n");
    VTETS_deinit(pool);
    return 1;
  }
  std::thread([&pool, server] { serve(pool, server); }).detach();
  if (eventPort) std::thread([eventPort] { serveEvents(eventPort); }).detach();
  std::printf("ready %u\n", ntohs(static_cast<std::uint16_t>(server->port)));
  std::fflush(stdout);
  awaitEnd(tiedToStdin);
  VTETS_deinit(pool);
  // Past the detached threads' static data, but letting go of the time-stamp memory.
  std::quick_exit(gExitStatus.load());
}
