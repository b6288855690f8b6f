// The engine's ONC program 0x2004015 version 1 mapped onto a simulated board's engine through
// the bus path: zprnetboard is then the board's network side. Every procedure becomes the
// same engine call on a BUS connection of VtZPRRPCClient to the board that --engine-board
// names (board memory crosses network namespaces); registry reads are reads of its board
// memory. The files that procedures 2 and 4 name are those the system manager stored (the
// host copied them through the board's file server): a name it has not stored is the
// engine's file error.
//
// Registry data (procedure 9): command entries give kind 2 and the sequence id (0xFFFFFFFF for
// Global Control); Standard Out and HostCalls give kind 3 and the port of a FIFO server that
// takes the framed 'x' and then carries the entry's board pipe both ways; any other kind 4.
// A data stream's description (procedure 18) names such a port for the stream's pipe.
// Every call is logged as "engine P ..." like the board's own engine.
#include <fcntl.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Board.h"
#include "Bridges.h"
#include "OncServe.h"
#include "VTZephrunAP/VtZPRRPCClient.hpp"
#include "VTZephrunAP/hlib.hpp"
#include "VTZephrunAP/mqueue.hpp"
#include "ZprPickle/pickle.hpp"
#include "registry.hpp"
#include "zpr/board_directory.hpp"

extern char** environ;

using namespace vtzpr::onc;
using namespace netboard::onc;

namespace netboard {

namespace {

constexpr std::int32_t kFileError = -8209;     // the engine could not take a file it was given
constexpr std::int32_t kUnknownEntry = -8205;  // the engine's "no such object"
constexpr std::int32_t kNoSequence = -8207;
constexpr std::int32_t kNoMemory = -8200;            // the engine's "out of memory": no room for a bridge
constexpr std::uint32_t kCfg = 0x27FF0000u;          // the configuration block as the host addresses it
constexpr std::uint32_t kAnchor = kCfg + 0x458;      // the registry header
constexpr std::uint32_t kNetworkBase = 0x80000000u;  // what a network board's pointers are relative to
constexpr std::uint32_t kMarker = 0xA56BDCE7u;
constexpr int kMaxEntries = 65536;

enum : std::int32_t { IdGlobal = 5648, IdSequence = 5633, IdControl = 5651, IdOutput = 5649, IdHostCalls = 5652 };

struct Pipes {
  vtzpr_handle control;
};

// How the bridges reach the board; made before the adapter, so that it outlives its hub.
class BusSide : public BridgeBoard {
 public:
  std::mutex& lock() override;
  unsigned generation() override;
  std::unique_ptr<BridgePipe> attach(std::uint32_t record) override;
  void log(const std::string& line) override;
} gBusSide;

enum class BoardPhase { Up, Stopped, Starting, Failed };

struct Adapter {
  std::mutex lock;  // one caller of the client at a time
  // The bridges' lock, also taken by whoever ends the board: an engine call (the dispatcher
  // holds `lock` meanwhile) may wait for what a bridge carries, as a run waits in its prefill
  // for its streams' first packets, so the bridges never wait for `lock`.
  std::mutex bridgeLock;
  VtZPRRPCClient client;
  int board = -1;
  vtzpr_handle global;
  std::map<std::uint32_t, std::unique_ptr<Pipes>> sequences;  // by sequence id
  std::map<std::uint32_t, std::uint16_t> bridges;             // ports, by registry entry or pipe record
  std::string files;                                          // the file server's root
  std::uint16_t nextPort = 0;
  // The board process when zprnetboard runs it (--engine-image): a reset restarts it.
  std::string image, name;
  pid_t pid = -1;
  unsigned generation = 0;  // of the board process; a bridge of an older one has ended
  // Whether the board's engine is there: its application stopped ends the process, a start
  // runs a new one on a thread of its own (the host polls the system manager meanwhile).
  std::atomic<BoardPhase> phase{BoardPhase::Up};
  std::thread starter;
  std::unique_ptr<BridgeHub> hub;  // made with the first bridge
} gBus;

void log(const std::string& line) { writeLog("engine " + line); }

std::uint32_t at(std::uint32_t offset) { return offset ? kCfg + offset : 0; }

int readEntry(std::uint32_t address, std::uint32_t (&w)[22]) {
  return hlib_read_board(gBus.board, HLIB_BUS, address, 22, w);
}

// The first entry along the chain of all entries that is(address, words) takes (0: none).
template <typename Is>
std::uint32_t walkEntries(Is is) {
  std::uint32_t header[6];
  if (hlib_read_board(gBus.board, HLIB_BUS, kAnchor, 6, header) != 0 || header[4] != kMarker) return 0;
  std::uint32_t next = at(header[5]);
  for (int n = 0; next && n < kMaxEntries; ++n) {
    std::uint32_t w[22];
    if (readEntry(next, w) != 0) return 0;
    if (is(next, w)) return next;
    next = at(w[8]);
  }
  return 0;
}

// The entry with the id.
std::uint32_t findEntry(std::int32_t id) {
  return walkEntries(
      [id](std::uint32_t, const std::uint32_t(&w)[22]) { return static_cast<std::int32_t>(w[0]) == id; });
}

// The sequence entry whose child is at address (0: none).
std::uint32_t parentSequence(std::uint32_t address) {
  std::uint32_t module[22];
  const std::uint32_t root = findEntry(0x1600);
  if (!root || readEntry(root, module) != 0) return 0;
  std::uint32_t next = at(module[7]);
  for (int n = 0; next && n < kMaxEntries; ++n) {
    std::uint32_t e[22];
    if (readEntry(next, e) != 0) return 0;
    if (static_cast<std::int32_t>(e[0]) == IdSequence)
      for (std::uint32_t child = at(e[7]), k = 0; child && k < 8; ++k) {
        if (child == address) return next;
        std::uint32_t c[22];
        if (readEntry(child, c) != 0) break;
        child = at(c[6]);
      }
    next = at(e[6]);
  }
  return 0;
}

// The control pipe of a sequence, opened on first use.
vtzpr_handle* control(std::uint32_t id) {
  auto found = gBus.sequences.find(id);
  if (found != gBus.sequences.end()) return &found->second->control;
  zprrun::SequenceEntry entry;
  if (zprrun::EngineRegistry(gBus.board, HLIB_BUS).sequence(id, entry) != 0) return nullptr;
  auto pipes = std::make_unique<Pipes>();
  if (gBus.client.vtzpr_pipe_open(&pipes->control, gBus.board, entry.control) != 0) return nullptr;
  return &gBus.sequences.emplace(id, std::move(pipes)).first->second->control;
}

void forget(std::uint32_t id) {
  auto found = gBus.sequences.find(id);
  if (found == gBus.sequences.end()) return;
  gBus.client.vtzpr_pipe_close(&found->second->control);
  gBus.sequences.erase(found);
}

// A file the host copied to the board, by the name it gave.
std::string localFile(const char* name) {
  const std::string stored = storedFile(name ? name : "");
  return stored.empty() ? std::string() : gBus.files + stored;
}

// A board pipe as the bridges see it, attached per host connection on a bus client of its
// own: the adapter's client is busy while an engine call waits.
class BusPipe : public BridgePipe {
 public:
  ~BusPipe() override {
    if (open) client.vtzpr_pipe_close(&pipe);
    client.disconnect();
  }
  int sendv(const mqueue_message_t* parts, std::size_t count) override {
    return client.vtzpr_pipe_sendv(&pipe, const_cast<mqueue_message_t*>(parts), count);
  }
  int receive(std::uint8_t* buffer, std::uint32_t size) override {
    return client.vtzpr_pipe_receive(&pipe, buffer, size);
  }
  VtZPRRPCClient client;
  vtzpr_handle pipe;
  bool open = false;
};

std::mutex& BusSide::lock() { return gBus.bridgeLock; }
unsigned BusSide::generation() { return gBus.generation; }
std::unique_ptr<BridgePipe> BusSide::attach(std::uint32_t record) {
  auto p = std::make_unique<BusPipe>();
  if (p->client.connect(nullptr, const_cast<char*>("zprnetboard bridge"), BUS) != 0) return nullptr;
  p->open = p->client.vtzpr_pipe_open(&p->pipe, gBus.board, record) == 0;
  if (!p->open) return nullptr;
  return p;
}
void BusSide::log(const std::string& line) { writeLog(line); }

// The port of the FIFO bridge in front of a board pipe, started on first use (0: none). Keyed
// by the registry entry of a channel, or by the pipe record of a data stream; the caller
// holds the lock.
std::uint16_t bridgePort(std::uint32_t key, std::uint32_t record, bool framed, std::size_t group = 1) {
  auto found = gBus.bridges.find(key);
  if (found != gBus.bridges.end()) return found->second;
  if (!gBus.nextPort || !record) return 0;
  if (!gBus.hub) gBus.hub = std::make_unique<BridgeHub>(gBusSide);
  // The host connects as soon as it has the port: the bridge listens when this returns.
  const std::uint16_t port = gBus.hub->open(gBus.nextPort++, record, gBus.generation, framed, group);
  if (port) gBus.bridges.emplace(key, port);
  return port;
}

// A data stream's description names its board pipe by the pipe's record; over the network
// the host reaches it through a bridge port instead, so the description it gets names that
// port and is otherwise the engine's. A description this side cannot read goes unchanged.
bool streamOverNetwork(std::vector<std::uint8_t>& description) {
  using namespace zprpickle;
  try {
    Value v = loads(description);
    if (!v.is<Tuple>() || v.as<Tuple>().items.empty()) return false;
    Tuple top = v.as<Tuple>();
    if (!top.items[0].is<Tuple>()) return false;
    Tuple first = top.items[0].as<Tuple>();
    if (first.items.size() < 4 || !first.items[3].is<std::int64_t>()) return false;
    const auto record = static_cast<std::uint32_t>(first.items[3].as<std::int64_t>());
    const std::uint16_t port = bridgePort(record, record, false);
    if (!port) return false;
    first.items[3] = Value(static_cast<std::int64_t>(port));
    top.items[0] = Value(std::move(first));
    description = dumps(Value(std::move(top)));
    return true;
  } catch (const PickleError&) { return false; }
}

// The entry at address, or the entry whose data block lies there: the engine host API names
// a channel by its entry, the test manager server by the entry's data block (0: neither).
std::uint32_t channelEntry(std::uint32_t address) {
  return walkEntries(
      [address](std::uint32_t entry, const std::uint32_t(&w)[22]) { return entry == address || at(w[10]) == address; });
}

void registryData(std::uint32_t given, RegistryDataReply& r) {
  const std::uint32_t entry = channelEntry(given), address = entry ? entry : given;
  std::uint32_t w[22];
  if (readEntry(address, w) != 0) {
    r.tail.status = kUnknownEntry;
    return;
  }
  const auto id = static_cast<std::int32_t>(w[0]);
  r.kind = 4;
  if (id == IdGlobal) {
    r.kind = 2;
    r.value = -1;
  } else if (id == IdControl) {
    if (const std::uint32_t sequence = parentSequence(address)) {
      r.kind = 2;
      r.value = static_cast<std::int32_t>(sequence);
    }
  } else if (id == IdOutput || id == IdHostCalls) {
    if (const std::uint16_t port = bridgePort(address, at(w[10]), true, id == IdHostCalls ? 5 : 1)) {
      r.kind = 3;
      r.value = port;
    } else if (gBus.nextPort && w[10]) {
      r.tail.status = kNoMemory;  // no bridge could be had for it (logged)
    }
  }
}

void command(const CommandArgs& a, std::int32_t& status) {
  log("5 global " + std::to_string(a.global) + " command " + std::to_string(a.command) + " target " +
      std::to_string(a.target) + " block " + std::to_string(a.arguments.length));
  int st = 1;
  if (a.global) {
    if (a.command == RT_GL_COMMAND_REMOVE)
      gBus.client.vtzpr_rpc_send_command_wrapper(&gBus.global, a.command, &st, "%d", a.target);
    else gBus.client.vtzpr_rpc_send_command_wrapper(&gBus.global, a.command, &st, nullptr);
    if (a.command == RT_GL_COMMAND_REMOVE && st == 0) forget(a.target);
  } else if (vtzpr_handle* h = control(a.target)) {
    if (a.arguments.length > 0)
      gBus.client.vtzpr_rpc_send_command_wrapper(h, a.command, &st, "%r",
                                                 byte_array_t{a.arguments.length, a.arguments.data});
    else gBus.client.vtzpr_rpc_send_command_wrapper(h, a.command, &st, nullptr);
  } else {
    st = kNoSequence;
  }
  status = st;
}

void dispatch(svc_req* request, SVCXPRT* transport) {
  const auto procedure = static_cast<std::uint32_t>(request->rq_proc);
  // Without its application the board has no engine to answer: the host's call fails.
  if (procedure != NULLPROC && gBus.phase != BoardPhase::Up) {
    log(std::to_string(procedure) + " without engine");
    return svcerr_systemerr(transport);
  }
  std::lock_guard<std::mutex> hold(gBus.lock);
  int st = 1;
  switch (procedure) {
    case NULLPROC: return sendVoid(transport);
    case ProcSequenceInfo: {
      std::uint32_t id = 0;
      if (!args(transport, xdr_u_int_arg, &id)) return;
      log("1 sequence " + std::to_string(id));
      InfoReply r;
      rt_sequence_info info{};
      if (vtzpr_handle* h = control(id)) gBus.client.vtzpr_rpc_get_sequence_info(h, &st, &info);
      else st = kNoSequence;
      r.tail.status = st;
      if (st == 0) {
        r.state = static_cast<std::int32_t>(info.state);
        put(r.name, info.name);
        put(r.description, info.description);
        put(r.fileName, info.file_name);
        r.channel = info.channel;
        r.priority = info.priority;
      }
      return send(transport, xdr_InfoReply, &r);
    }
    case ProcCreateSequence: {
      CreateArgs a{};
      if (!args(transport, xdr_CreateArgs, &a)) return;
      log(std::string("2 create ") + a.archive);
      const std::string archive = localFile(a.archive);
      unsigned long id = 0xFFFFFFFFul;
      if (archive.empty()) {
        st = kFileError;
      } else {
        gBus.client.vtzpr_rpc_create_sequence(
            &gBus.global, archive.c_str(), byte_array_t{a.arguments.length, a.arguments.data},
            static_cast<rt_sequence_channel>(a.channel), a.priority, a.description ? a.description : "", 0, &st, &id);
      }
      freeArgs(transport, xdr_CreateArgs, &a);
      return sendInt(transport, static_cast<std::int32_t>(id), st);
    }
    case ProcSequenceState: {
      std::uint32_t id = 0;
      if (!args(transport, xdr_u_int_arg, &id)) return;
      log("3 sequence " + std::to_string(id));
      rt_sequence_state state = sesNew;
      if (vtzpr_handle* h = control(id)) gBus.client.vtzpr_rpc_get_sequence_state(h, &st, &state);
      else st = kNoSequence;
      return sendInt(transport, st == 0 ? static_cast<std::int32_t>(state) : 0, st);
    }
    case ProcInitEngine: {
      InitArgs a{};
      if (!args(transport, xdr_InitArgs, &a)) return;
      log(std::string("4 init ") + a.libraryArchive + " " + a.trzFile);
      const std::string library = localFile(a.libraryArchive), trz = localFile(a.trzFile);
      if (library.empty() || trz.empty()) st = kFileError;
      else gBus.client.vtzpr_rpc_init(&gBus.global, trz.c_str(), library.c_str(), &st);
      freeArgs(transport, xdr_InitArgs, &a);
      return sendInt(transport, 0, st);
    }
    case ProcSendCommand: {
      CommandArgs a{};
      if (!args(transport, xdr_CommandArgs, &a)) return;
      std::int32_t status = 0;
      command(a, status);
      freeArgs(transport, xdr_CommandArgs, &a);
      return sendInt(transport, 0, status);
    }
    case ProcLastException: {
      std::uint32_t id = 0;
      if (!args(transport, xdr_u_int_arg, &id)) return;
      log("6 sequence " + std::to_string(id));
      ExceptionReply r;
      rt_sequence_exception e{};
      if (vtzpr_handle* h = control(id)) gBus.client.vtzpr_rpc_get_last_exception(h, &st, &e);
      else st = kNoSequence;
      r.tail.status = st;
      if (st == 0) {
        put(r.type, e.type);
        put(r.value, e.value);
        put(r.traceback, e.traceback);
      }
      return send(transport, xdr_ExceptionReply, &r);
    }
    case ProcReadRegistryEntry: {
      std::uint32_t address = 0;
      if (!args(transport, xdr_u_int_arg, &address)) return;
      log("7 entry " + std::to_string(address));
      RegistryEntryReply r;
      std::uint32_t w[22];
      if (readEntry(address, w) == 0) {
        std::memcpy(r.words, w, sizeof r.words);
        // A network board's pointers are its addresses less 0x80000000; the board's own are
        // offsets into its configuration block, so sibling, child, chain and data are recast.
        for (int i : {6, 7, 8, 10}) r.words[i] = w[i] ? at(w[i]) - kNetworkBase : 0;
        int big = 0;
        if (hlib_board_byte_order(gBus.board, HLIB_BUS, &big) != 0) big = 0;
        for (int i = 0; i < 8; ++i) {
          const std::uint32_t v = big ? __builtin_bswap32(w[14 + i]) : w[14 + i];
          std::memcpy(r.name + 4 * i, &v, 4);
        }
      } else {
        r.tail.status = kUnknownEntry;
      }
      return send(transport, xdr_RegistryEntryReply, &r);
    }
    case ProcRegistryAddress: {
      std::int32_t id = 0;
      if (!args(transport, xdr_int_arg, &id)) return;
      log("8 id " + std::to_string(id));
      const std::uint32_t address = findEntry(id);
      return sendInt(transport, static_cast<std::int32_t>(address), address ? 0 : kUnknownEntry);
    }
    case ProcRegistryData: {
      std::uint32_t address = 0;
      if (!args(transport, xdr_u_int_arg, &address)) return;
      log("9 entry " + std::to_string(address));
      RegistryDataReply r;
      registryData(address, r);
      return send(transport, xdr_RegistryDataReply, &r);
    }
    case ProcSetApplValid: {
      std::uint32_t flag = 0;
      if (!args(transport, xdr_u_int_arg, &flag)) return;
      log("11 valid " + std::to_string(flag));
      return sendInt(transport, 0);
    }
    case ProcSetDebugOutput: {
      std::uint32_t level = 0;
      if (!args(transport, xdr_u_int_arg, &level)) return;
      log("12 level " + std::to_string(level));
      VoidReply r;
      return send(transport, xdr_VoidReply, &r);
    }
    case ProcReadDynvar: {
      std::uint32_t address = 0;
      if (!args(transport, xdr_u_int_arg, &address)) return;
      log("13 address " + std::to_string(address));
      DoubleReply r;
      std::uint32_t w[2];
      if (hlib_read_board(gBus.board, HLIB_BUS, address, 2, w) == 0) {
        const std::uint64_t bits = std::uint64_t{w[1]} << 32 | w[0];  // a little-endian board
        std::memcpy(&r.value, &bits, 8);
      } else {
        r.tail.status = kUnknownEntry;
      }
      return send(transport, xdr_DoubleReply, &r);
    }
    case ProcWriteDynvar: {
      WriteDynvarArgs a{};
      if (!args(transport, xdr_WriteDynvarArgs, &a)) return;
      log("14 address " + std::to_string(a.address));
      VoidReply r;
      std::uint64_t bits;
      std::memcpy(&bits, &a.value, 8);
      const std::uint32_t w[2] = {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
      if (hlib_write_board(gBus.board, HLIB_BUS, a.address, 2, w) != 0) r.tail.status = kUnknownEntry;
      return send(transport, xdr_VoidReply, &r);
    }
    case ProcDynvarCount: {
      if (!voidArgs(transport)) return;
      log("15");
      int count = 0;
      gBus.client.vtzpr_rpc_get_number_of_dynvars(&gBus.global, &st, &count);
      return sendInt(transport, st == 0 ? count : 0, st);
    }
    case ProcDynvarInfo: {
      std::uint32_t index = 0;
      if (!args(transport, xdr_u_int_arg, &index)) return;
      log("16 index " + std::to_string(index));
      DynvarInfoReply r;
      vtzpr_dynamic_variableobject_export v{};
      gBus.client.vtzpr_rpc_get_dynvar_info(&gBus.global, &st, static_cast<int>(index), &v);
      r.tail.status = st;
      if (st == 0) {
        r.words[0] = v.data_type;
        r.words[1] = v.address;
        r.words[2] = v.flags;
        put(r.text1, v.name);
        put(r.text2, v.description);
        put(r.text3, v.path_name);
        put(r.text4, v.sequence_name);
      }
      return send(transport, xdr_DynvarInfoReply, &r);
    }
    case ProcDataStreamCount: {
      std::uint32_t id = 0;
      if (!args(transport, xdr_u_int_arg, &id)) return;
      log("17 sequence " + std::to_string(id));
      int count = 0;
      gBus.client.vtzpr_rpc_get_number_of_data_streams(&gBus.global, &st, id, &count);
      return sendInt(transport, st == 0 ? count : 0, st);
    }
    case ProcDataStreamInfo: {
      DataStreamArgs a{};
      if (!args(transport, xdr_DataStreamArgs, &a)) return;
      log("18 sequence " + std::to_string(a.sequence) + " index " + std::to_string(a.index));
      byte_array_t bytes{0, nullptr};
      gBus.client.vtzpr_rpc_get_datastream_info(&gBus.global, &st, a.sequence, static_cast<int>(a.index), &bytes);
      DataStreamInfoReply r;
      r.tail.status = st;
      std::vector<std::uint8_t> description;
      if (st == 0 && bytes.bytes) {
        description.assign(bytes.bytes, bytes.bytes + bytes.length);
        if (!streamOverNetwork(description)) log("18 description kept: it names no pipe this side can bridge");
        r.length = static_cast<std::int32_t>(description.size());
        r.description = {static_cast<std::uint32_t>(description.size()), description.data()};
      }
      send(transport, xdr_DataStreamInfoReply, &r);
      std::free(bytes.bytes);
      return;
    }
    default: svcerr_noproc(transport);
  }
}

}  // namespace

namespace {

bool connectBus(const std::string& board, bool say) {
  if (gBus.client.connect(nullptr, const_cast<char*>("zprnetboard"), BUS) != 0 ||
      hlib_board_index(HLIB_BUS, board.c_str(), &gBus.board) != 0) {
    if (say) std::fprintf(stderr, "zprnetboard: board %s cannot be reached on the bus path\n", board.c_str());
    return false;
  }
  std::uint32_t record = 0;
  if (zprrun::EngineRegistry(gBus.board, HLIB_BUS).globalControl(record) != 0 ||
      gBus.client.vtzpr_pipe_open(&gBus.global, gBus.board, record) != 0) {
    if (say) std::fprintf(stderr, "zprnetboard: board %s has no engine\n", board.c_str());
    return false;
  }
  return true;
}

// Starts the board image and waits for its engine's registry.
bool startBoardProcess() {
  std::vector<std::string> env{"ZPR_BOARD=" + gBus.name};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ZPR_BOARD=", 10) != 0) env.emplace_back(*e);
  std::vector<char*> envp, argv{gBus.image.data(), nullptr};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Its output goes to a file of its own beside its directory entry: nobody reads ours.
  const std::string log = (zpr::BoardDirectory::runtimeDir() / (gBus.name + ".log")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int spawned = posix_spawn(&gBus.pid, gBus.image.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  const zpr::BoardDirectory directory;
  for (int i = 0; i < 6000; ++i) {
    if (directory.find(gBus.name)) {
      // The engine registers itself after the board is up.
      for (int k = 0; k < 6000; ++k) {
        if (connectBus(gBus.name, k == 5999)) return true;
        gBus.client.disconnect();
        ::poll(nullptr, 0, 10);
      }
      return false;
    }
    ::poll(nullptr, 0, 10);
  }
  return false;
}

void stopBoardProcess() {
  if (gBus.pid <= 0) return;
  ::kill(gBus.pid, SIGKILL);
  ::waitpid(gBus.pid, nullptr, 0);
  gBus.pid = -1;
  (void)zpr::BoardDirectory().list();  // drops the dead board's entry and memory
}


// Ends the board process and everything held of it; the caller holds the lock.
void dropBoard() {
  for (auto& [id, pipes] : gBus.sequences) gBus.client.vtzpr_pipe_close(&pipes->control);
  gBus.sequences.clear();
  gBus.client.vtzpr_pipe_close(&gBus.global);
  gBus.client.disconnect();
  {
    std::lock_guard<std::mutex> hold(gBus.bridgeLock);  // no bridge is inside the old board then
    ++gBus.generation;
  }
  gBus.bridges.clear();
  if (gBus.hub) gBus.hub->wake();  // the old board's bridges end now
  stopBoardProcess();
}

void awaitStarter() {
  if (gBus.starter.joinable()) gBus.starter.join();
}

}  // namespace

void resetEngineBoard() {
  if (gBus.image.empty()) return;  // the board process is not ours to restart
  awaitStarter();
  std::lock_guard<std::mutex> hold(gBus.lock);
  dropBoard();
  const bool up = startBoardProcess();
  gBus.phase = up ? BoardPhase::Up : BoardPhase::Failed;
  writeLog(up ? "board restarted" : "board did not restart");
}

bool ownsEngineBoard() { return !gBus.image.empty(); }

void stopApplicationBoard() {
  if (gBus.image.empty()) return;
  awaitStarter();
  std::lock_guard<std::mutex> hold(gBus.lock);
  dropBoard();
  gBus.phase = BoardPhase::Stopped;
  writeLog("board stopped");
}

void startApplicationBoard() {
  if (gBus.image.empty() || gBus.phase == BoardPhase::Up || gBus.phase == BoardPhase::Starting) return;
  awaitStarter();
  gBus.phase = BoardPhase::Starting;
  gBus.starter = std::thread([] {
    std::lock_guard<std::mutex> hold(gBus.lock);
    if (gBus.pid > 0) dropBoard();  // a process that did not get its engine up
    const bool up = startBoardProcess();
    gBus.phase = up ? BoardPhase::Up : BoardPhase::Failed;
    writeLog(up ? "board started" : "board did not start");
  });
}

int applicationBoardStart() {
  switch (gBus.phase.load()) {
    case BoardPhase::Starting: return 1;
    case BoardPhase::Up: return 0;
    default: return -1;
  }
}

void stopEngineBoard() {
  awaitStarter();
  stopBoardProcess();
}

bool registerBusEngine(SVCXPRT* tcp, const std::string& board, const std::string& files, std::uint16_t firstPort,
                       const std::string& image) {
  gBus.files = files;
  gBus.nextPort = firstPort;
  gBus.name = board;
  gBus.image = image;
  if (!image.empty() ? !startBoardProcess() : !connectBus(board, true)) return false;
  pmap_unset(Program, Version);
  return svc_register(tcp, Program, Version, dispatch, IPPROTO_TCP);
}

}  // namespace netboard
