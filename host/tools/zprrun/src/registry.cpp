#include "registry.hpp"

#include <cstring>

#include "VTZephrunAP/hlib.hpp"

namespace zprrun {
namespace {

constexpr std::uint32_t kMarker = 0xA56BDCE7u;
constexpr int kMaxEntries = 65536;  // a walk longer than this goes round in circles
constexpr std::uint16_t kVt3741 = 9;

// The configuration block as the host addresses it and the registry header in it: the
// unit keeps its block at the start of global RAM with the header at 0x2C.
struct Layout {
  std::uint32_t cfg, header;
};
Layout layoutOf(int board, int type) {
  std::uint16_t board_type = 0;
  if (hlib_board_type(board, type, &board_type) == 0 && board_type == kVt3741) return {0x03000000u, 0x02Cu};
  return {0x27FF0000u, 0x458u};
}

}  // namespace

int EngineRegistry::read(std::uint32_t address, RegistryEntry& e) const {
  const std::uint32_t cfg = layoutOf(board_, type_).cfg;
  auto at = [cfg](std::uint32_t offset) { return offset ? cfg + offset : 0; };
  std::uint32_t w[22];
  if (int st = hlib_read_board(board_, type_, address, 22, w); st != 0) return st;
  e.address = address;
  e.id = static_cast<std::int32_t>(w[0]);
  e.status = static_cast<std::int32_t>(w[1]);
  e.next_sibling = at(w[6]);
  e.first_child = at(w[7]);
  e.chain_next = at(w[8]);
  e.data = at(w[10]);
  // The name is bytes in board memory; the layer hands words in host order.
  int big = 0;
  if (hlib_board_byte_order(board_, type_, &big) != 0) big = 0;
  char name[33] = {};
  for (int i = 0; i < 8; ++i) {
    std::uint32_t v = big ? __builtin_bswap32(w[14 + i]) : w[14 + i];
    std::memcpy(name + 4 * i, &v, 4);
  }
  e.name = name;
  return 0;
}

int EngineRegistry::walk(std::uint32_t address, RegistryEntry& e) const {
  ++walked_;
  return read(address, e);
}

int EngineRegistry::engine(RegistryEntry& module) const {
  const Layout layout = layoutOf(board_, type_);
  std::uint32_t header[6];
  if (int st = hlib_read_board(board_, type_, layout.cfg + layout.header, 6, header); st != 0) return st;
  if (header[4] != kMarker) {
    found_ = {};
    return REGISTRY_MISSING;
  }
  std::uint64_t instance = 0;
  if (hlib_board_instance(board_, type_, &instance) != 0) instance = 0;
  if (found_.engine && instance == found_.instance && header[2] >= found_.count && header[5] == found_.root) {
    // The entry itself is read again: its status is what callers ask for.
    if (int st = read(found_.engine, module); st != 0) return st;
    if (module.id == 5632) {
      if (module.status != found_.engine_status) {
        found_.global_control = found_.host_calls = 0;
        found_.engine_status = module.status;
      }
      return 0;
    }
  }
  found_ = {};
  std::uint32_t next = header[5] ? layout.cfg + header[5] : 0;
  for (int n = 0; next && n < kMaxEntries; ++n) {
    RegistryEntry e;
    if (int st = walk(next, e); st != 0) return st;
    if (e.id == 5632) {
      module = e;
      found_.instance = instance;
      found_.count = header[2];
      found_.root = header[5];
      found_.engine = e.address;
      found_.engine_status = e.status;
      return 0;
    }
    next = e.chain_next;
  }
  return next ? REGISTRY_DAMAGED : REGISTRY_MISSING;
}

int EngineRegistry::globalControl(std::uint32_t& record) const { return modulePipe(5648, record); }

int EngineRegistry::hostCalls(std::uint32_t& record) const { return modulePipe(5652, record); }

int EngineRegistry::modulePipe(std::int32_t id, std::uint32_t& record) const {
  RegistryEntry module;
  if (int st = engine(module); st != 0) return st;
  std::uint32_t& known = id == 5648 ? found_.global_control : found_.host_calls;
  if (known) {
    record = known;
    return 0;
  }
  std::uint32_t next = module.first_child;
  for (int n = 0; next && n < kMaxEntries; ++n) {
    RegistryEntry e;
    if (int st = walk(next, e); st != 0) return st;
    if (e.id == id && e.data) {
      record = known = e.data;
      return 0;
    }
    next = e.next_sibling;
  }
  return REGISTRY_NOT_FOUND;
}

namespace {

// The pipe records under a sequence's entry.
int sequencePipes(const EngineRegistry& r, const RegistryEntry& e, SequenceEntry& out) {
  out = SequenceEntry{e, 0, 0};
  std::uint32_t child = e.first_child;
  for (int k = 0; child && k < 8; ++k) {
    RegistryEntry c;
    if (int st = r.read(child, c); st != 0) return st;
    if (c.id == 5651) out.control = c.data;
    if (c.id == 5649) out.output = c.data;
    child = c.next_sibling;
  }
  return out.control && out.output ? 0 : REGISTRY_DAMAGED;
}

}  // namespace

int EngineRegistry::sequence(std::uint32_t id, SequenceEntry& out) const {
  RegistryEntry module;
  if (int st = engine(module); st != 0) return st;
  // A sequence's id is its entry's address: read there first; walk only when that is no
  // live sequence entry (a withdrawn one may be out of the engine's list).
  if (id & ~kBit29) {
    RegistryEntry e;
    if (read(id | kBit29, e) == 0 && e.id == 5633 && e.status == 1) return sequencePipes(*this, e, out);
  }
  std::uint32_t next = module.first_child;
  for (int n = 0; next && n < kMaxEntries; ++n) {
    RegistryEntry e;
    if (int st = walk(next, e); st != 0) return st;
    if (e.id == 5633 && (e.address & ~kBit29) == (id & ~kBit29)) return sequencePipes(*this, e, out);
    next = e.next_sibling;
  }
  return REGISTRY_NOT_FOUND;
}

}  // namespace zprrun
