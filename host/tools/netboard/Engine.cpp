// The engine's ONC program 0x2004015 version 1 on the board's TCP transport, answered from a
// small engine of its own: a version registry (below the engine's root Global Control,
// HostCalls and one entry per sequence with its three channels, linked as a board links
// them for a walk), sequences with their states and last exception, one dynamic variable
// and one data stream. Every call is logged as "engine PROCEDURE ..." so that tests count
// what reached the board.
//
// Knobs: engine-sequence:NAME (a sequence there from the start), engine-status:N (every
// state reply carries status N), engine-streams:N (data streams per sequence, default 1).
#include <rpc/rpc.h>

#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Board.h"
#include "OncServe.h"
#include "VTZephrunAP/vtzpr_onc.hpp"

using namespace vtzpr::onc;
using namespace netboard::onc;

namespace netboard {

namespace {

constexpr std::int32_t kUnknownEntry = -8205;  // the engine's "no such object"
// The root entry gets this address and every later entry lies 88 bytes above the one before, so
// the root is 0x27FF1000 and the next entry 0x27FF1058.
constexpr std::uint32_t kRegistryBase = 0x27FF1000;
constexpr std::uint32_t kVariableAddress = 0x27FF8000;

// A network board's registry pointers are its addresses less 0x80000000 (32-bit wrap).
constexpr std::uint32_t kPointerBase = 0x80000000u;
// A pipe entry's data block (its pipe) lies this far above the entry; procedure 9 takes
// either address.
constexpr std::uint32_t kDataBlock = 0x4000;
constexpr std::uint32_t kPipeRecordBytes = 12;

// The two links hold plain registry keys. They are turned into board pointers only when a reply is
// built, so code in here can follow them directly.
struct Entry {
  std::int32_t id;
  std::string name;
  std::int32_t kind;  // of its data: 2 sequence id, 3 FIFO port, 4 none
  std::int32_t value;
  std::uint32_t firstChild = 0, nextSibling = 0;  // addresses, 0: none
};

// Only command() changes the state. Channel and priority keep their 0 and are reported as they
// stand.
struct Sequence {
  std::string name, description, file;
  std::int32_t state = 0, channel = 0, priority = 0;
};

// Shared by all procedures. Nothing is ever erased, so addresses are not reused and pointers into
// the maps stay good.
struct Engine {
  std::map<std::uint32_t, Entry> registry;      // by address
  std::map<std::uint32_t, Sequence> sequences;  // by id (the address of its entry)
  std::uint32_t nextEntry = kRegistryBase;
  std::uint32_t applicationValid = 0;
  double variable = 2.5;
} gEngine;

// Subtracts with unsigned wrap: 0x27FF1000 becomes 0xA7FF1000. Zero is passed through, since
// otherwise the end of a list would go out as 0x80000000 and look like a real pointer.
std::uint32_t pointerTo(std::uint32_t address) { return address ? address - kPointerBase : 0; }

// An entry appended to the end of its parent's sub-entries (parent 0: the top level).
std::uint32_t addEntry(std::int32_t id, const std::string& name, std::int32_t kind, std::int32_t value,
                       std::uint32_t parent) {
  // The parent must be 0 or the address of an existing entry, because operator[] below would
  // quietly create a blank one for an unknown address. With parent 0 the entry is linked from
  // nowhere.
  const std::uint32_t address = gEngine.nextEntry;
  gEngine.nextEntry += 88;
  gEngine.registry[address] = {id, name, kind, value};
  if (parent) {
    // Points at the link itself rather than at an entry, so an empty parent and a full one need no
    // separate case: the walk ends on the first zero link, either firstChild or the last child's
    // nextSibling, and the new address goes there.
    std::uint32_t* link = &gEngine.registry[parent].firstChild;
    while (*link) link = &gEngine.registry[*link].nextSibling;
    *link = address;
  }
  return address;
}

// Set by registerEngine() before any sequence is added; addSequence() hangs its entries below it.
std::uint32_t gRoot = 0;

// Does not look for an existing name, so creating the same archive twice gives two sequences with
// different ids.
std::uint32_t addSequence(const std::string& name) {
  // The prefix has 11 characters, so 20 more make 31, the length procedure 7 sends at most. The
  // full name stays in the Sequence. With the three fixed entries ahead of it, the first sequence
  // gets id 0x27FF1108, logged in decimal as 671027464.
  const std::uint32_t id = addEntry(0x1601, "RTSequence " + name.substr(0, 20), 4, 0, gRoot);
  // Its data is the sequence's own id, which is how a client walking the registry gets from an
  // entry to the id the other procedures want.
  addEntry(0x1613, "Script Control", 2, static_cast<std::int32_t>(id), id);
  addEntry(0x1611, "Standard Out", 4, 0, id);
  addEntry(0x1612, "Backannotation", 4, 0, id);
  Sequence& s = gEngine.sequences[id];
  s.name = name;
  s.file = name + ".bcg";
  s.description = "sequence " + name;
  return id;
}

void log(const std::string& line) { writeLog("engine " + line); }

// Looked up at each call. The knob must hold a number, since std::stoi throws on other text.
std::int32_t streamCount() { return std::stoi(knobValue("engine-streams", "1")); }

// Null for an unknown id. Most callers turn that into kUnknownEntry; command() just does nothing.
Sequence* sequenceOf(std::uint32_t id) {
  auto s = gEngine.sequences.find(id);
  return s == gEngine.sequences.end() ? nullptr : &s->second;
}

// Logs before any check, so commands without effect are seen by tests as well. The caller answers
// 0 in every case.
void command(const CommandArgs& a) {
  log("5 global " + std::to_string(a.global) + " command " + std::to_string(a.command) + " target " +
      std::to_string(a.target) + " block " + std::to_string(a.arguments.length));
  if (a.global) return;
  Sequence* s = sequenceOf(a.target);
  if (!s) return;
  // After command 21, for example, procedure 3 reports state 3. Other command numbers leave the
  // state as it was.
  switch (a.command) {
    case 20:
    case 23: s->state = 4; break;
    case 21: s->state = 3; break;
    case 22: s->state = 5; break;
    default: break;
  }
}

// Each case decodes its arguments, logs, then replies. When decoding fails it returns before the
// log line, so such a call is not counted.
void dispatch(svc_req* request, SVCXPRT* transport) {
  const auto procedure = static_cast<std::uint32_t>(request->rq_proc);
  switch (procedure) {
    case NULLPROC: return sendVoid(transport);
    case ProcSequenceInfo: {
      std::uint32_t id = 0;
      if (!args(transport, xdr_u_int_arg, &id)) return;
      log("1 sequence " + std::to_string(id));
      InfoReply r;
      if (const Sequence* s = sequenceOf(id)) {
        r.state = s->state;
        put(r.name, s->name);
        put(r.description, s->description);
        put(r.fileName, s->file);
        r.channel = s->channel;
        r.priority = s->priority;
      } else {
        r.tail.status = kUnknownEntry;
      }
      send(transport, xdr_InfoReply, &r);
      return;
    }
    case ProcCreateSequence: {
      // Zeroed because XDR decoding allocates for null pointers but writes through others;
      // freeArgs() releases what was allocated.
      CreateArgs a{};
      if (!args(transport, xdr_CreateArgs, &a)) return;
      log(std::string("2 create ") + a.archive);
      const std::uint32_t id = addSequence(a.archive);
      // Only after addSequence() has copied the archive name into its own strings.
      freeArgs(transport, xdr_CreateArgs, &a);
      sendInt(transport, static_cast<std::int32_t>(id));
      return;
    }
    case ProcSequenceState: {
      std::uint32_t id = 0;
      if (!args(transport, xdr_u_int_arg, &id)) return;
      log("3 sequence " + std::to_string(id));
      const Sequence* s = sequenceOf(id);
      // The knob's status goes out for known sequences only, together with the real state. An
      // unknown id gets state 0 and kUnknownEntry whatever the knob says.
      const std::int32_t status = std::stoi(knobValue("engine-status", "0"));
      sendInt(transport, s ? s->state : 0, !s ? kUnknownEntry : status);
      return;
    }
    case ProcInitEngine: {
      InitArgs a{};
      if (!args(transport, xdr_InitArgs, &a)) return;
      log(std::string("4 init ") + a.libraryArchive + " " + a.trzFile);
      freeArgs(transport, xdr_InitArgs, &a);
      sendInt(transport, 0);
      return;
    }
    case ProcSendCommand: {
      CommandArgs a{};
      if (!args(transport, xdr_CommandArgs, &a)) return;
      command(a);
      freeArgs(transport, xdr_CommandArgs, &a);
      sendInt(transport, 0);
      return;
    }
    case ProcLastException: {
      std::uint32_t id = 0;
      if (!args(transport, xdr_u_int_arg, &id)) return;
      log("6 sequence " + std::to_string(id));
      ExceptionReply r;
      // Every known sequence reports this same exception, whatever its state.
      if (sequenceOf(id)) {
        put(r.type, "exceptions.ValueError");
        put(r.value, "bad gain");
        put(r.traceback, "Traceback (most recent call last):\n  File \"seq.py\", line 3\n");
      } else {
        r.tail.status = kUnknownEntry;
      }
      send(transport, xdr_ExceptionReply, &r);
      return;
    }
    case ProcReadRegistryEntry: {
      std::uint32_t address = 0;
      if (!args(transport, xdr_u_int_arg, &address)) return;
      log("7 entry " + std::to_string(address));
      RegistryEntryReply r;
      auto e = gEngine.registry.find(address);
      if (e != gEngine.registry.end()) {
        r.words[0] = static_cast<std::uint32_t>(e->second.id);
        r.words[1] = 1;
        r.words[2] = 0x01080000;  // 1.8.0
        r.words[6] = pointerTo(e->second.nextSibling);
        r.words[7] = pointerTo(e->second.firstChild);
        // Ids from 0x1610 up are the channels, Global Control and HostCalls; the root (0x1600) and
        // the sequences (0x1601) get no data block.
        if (e->second.id >= 0x1610) {  // a pipe
          r.words[10] = pointerTo(address + kDataBlock);
          r.words[11] = kPipeRecordBytes;
        }
        // The map is sorted by address, which is also creation order, so this chain runs through
        // all levels: the root's successor is Global Control, its own child. The last entry sends
        // 0.
        auto next = std::next(e);
        r.words[8] = pointerTo(next != gEngine.registry.end() ? next->first : 0);  // the chain of all entries
        put(r.name, e->second.name.substr(0, 31));
      } else {
        r.tail.status = kUnknownEntry;
      }
      send(transport, xdr_RegistryEntryReply, &r);
      return;
    }
    case ProcRegistryAddress: {
      std::int32_t id = 0;
      if (!args(transport, xdr_int_arg, &id)) return;
      log("8 id " + std::to_string(id));
      // Ids such as 0x1601 and 0x1613 recur for each sequence. The lowest address wins, so the
      // answer belongs to the sequence created first.
      for (const auto& [address, entry] : gEngine.registry)
        if (entry.id == id) return sendInt(transport, static_cast<std::int32_t>(address));
      sendInt(transport, 0, kUnknownEntry);
      return;
    }
    case ProcRegistryData: {
      std::uint32_t address = 0;
      if (!args(transport, xdr_u_int_arg, &address)) return;
      log("9 entry " + std::to_string(address));
      RegistryDataReply r;
      auto e = gEngine.registry.find(address);
      // A block address cannot be mistaken for another entry: 0x4000 is 186 steps of 88 plus 16,
      // so it never falls on an entry's address. A small address wraps and is simply not found.
      if (e == gEngine.registry.end()) e = gEngine.registry.find(address - kDataBlock);
      if (e != gEngine.registry.end()) {
        r.kind = e->second.kind;
        r.value = e->second.value;
      } else {
        r.tail.status = kUnknownEntry;
      }
      send(transport, xdr_RegistryDataReply, &r);
      return;
    }
    case ProcSetApplValid: {
      std::uint32_t flag = 0;
      if (!args(transport, xdr_u_int_arg, &flag)) return;
      log("11 valid " + std::to_string(flag));
      gEngine.applicationValid = flag;
      sendInt(transport, 0);
      return;
    }
    case ProcSetDebugOutput: {
      std::uint32_t level = 0;
      if (!args(transport, xdr_u_int_arg, &level)) return;
      log("12 level " + std::to_string(level));
      VoidReply r;
      send(transport, xdr_VoidReply, &r);
      return;
    }
    case ProcReadDynvar: {
      std::uint32_t address = 0;
      if (!args(transport, xdr_u_int_arg, &address)) return;
      log("13 address " + std::to_string(address));
      DoubleReply r;
      if (address == kVariableAddress) r.value = gEngine.variable;
      else r.tail.status = kUnknownEntry;
      send(transport, xdr_DoubleReply, &r);
      return;
    }
    case ProcWriteDynvar: {
      WriteDynvarArgs a{};
      if (!args(transport, xdr_WriteDynvarArgs, &a)) return;
      log("14 address " + std::to_string(a.address));
      VoidReply r;
      // The next procedure 13 returns the value written here; an unknown address leaves the
      // variable alone.
      if (a.address == kVariableAddress) gEngine.variable = a.value;
      else r.tail.status = kUnknownEntry;
      send(transport, xdr_VoidReply, &r);
      return;
    }
    case ProcDynvarCount: {
      if (!voidArgs(transport)) return;
      log("15");
      sendInt(transport, 1);
      return;
    }
    case ProcDynvarInfo: {
      std::uint32_t index = 0;
      if (!args(transport, xdr_u_int_arg, &index)) return;
      log("16 index " + std::to_string(index));
      DynvarInfoReply r;
      // Index 0 is the only one, in step with the count of 1 above. The second word is the address
      // that procedures 13 and 14 accept.
      if (index == 0) {
        r.words[0] = 4;
        r.words[1] = kVariableAddress;
        r.words[2] = 1;
        put(r.text1, "gain");
        put(r.text2, "the model's gain");
        put(r.text3, "model/controller/gain");
        put(r.text4, "");
      } else {
        r.tail.status = kUnknownEntry;
      }
      send(transport, xdr_DynvarInfoReply, &r);
      return;
    }
    case ProcDataStreamCount: {
      std::uint32_t id = 0;
      if (!args(transport, xdr_u_int_arg, &id)) return;
      log("17 sequence " + std::to_string(id));
      sendInt(transport, sequenceOf(id) ? streamCount() : 0, sequenceOf(id) ? 0 : kUnknownEntry);
      return;
    }
    case ProcDataStreamInfo: {
      DataStreamArgs a{};
      if (!args(transport, xdr_DataStreamArgs, &a)) return;
      log("18 sequence " + std::to_string(a.sequence) + " index " + std::to_string(a.index));
      // Every byte value once, so that values above 127 travel too.
      std::vector<std::uint8_t> bytes(256);
      // Runs downwards, from 255 at the first byte to 0 at the last.
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(255 - i);
      DataStreamInfoReply r;
      if (sequenceOf(a.sequence) && a.index == 0 && streamCount() > 0) {
        r.length = static_cast<std::int32_t>(bytes.size());
        // Refers to the vector's storage, so bytes is declared outside this block to be alive
        // still when the reply is sent.
        r.description = {static_cast<std::uint32_t>(bytes.size()), bytes.data()};
      } else {
        r.tail.status = kUnknownEntry;
      }
      send(transport, xdr_DataStreamInfoReply, &r);
      return;
    }
    default: svcerr_noproc(transport);
  }
}

}  // namespace

// Call it once: it adds to gEngine without clearing it. The registry is built before the program
// is registered, so the first call already finds it complete.
bool registerEngine(SVCXPRT* tcp, std::uint16_t hostCallsPort) {
  gRoot = addEntry(0x1600, "Zephrun Module", 4, 0, 0);
  // No sequence has id -1, as ids are registry addresses.
  addEntry(0x1610, "Global Control", 2, -1, gRoot);
  // HostCalls is a FIFO to the board's echo peer when it has one.
  addEntry(0x1614, "HostCalls", hostCallsPort ? 3 : 4, hostCallsPort, gRoot);
  const std::string first = knobValue("engine-sequence", "");
  if (!first.empty()) addSequence(first);
  // A mapping left by an earlier process would make svc_register fail when the port differs.
  pmap_unset(Program, Version);
  return svc_register(tcp, Program, Version, dispatch, IPPROTO_TCP);
}

// Removes the portmapper entry only; gEngine keeps its contents.
void unregisterEngine() { pmap_unset(Program, Version); }

}  // namespace netboard
