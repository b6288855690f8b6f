// The engine's entries in a board's version registry, read through the board-access layer:
// where its pipes are and which sequences exist.
#pragma once

#include <cstdint>
#include <string>

namespace zprrun {

struct RegistryEntry {
  std::uint32_t address = 0;  // host view of the entry
  std::int32_t id = 0;
  std::int32_t status = 0;
  std::string name;
  std::uint32_t data = 0;         // address of the data block, 0 when none
  std::uint32_t first_child = 0;  // addresses, 0 when none
  std::uint32_t next_sibling = 0;
  std::uint32_t chain_next = 0;
};

// Pipe records of one sequence.
struct SequenceEntry {
  RegistryEntry entry;
  std::uint32_t control = 0;  // "Script Control"
  std::uint32_t output = 0;   // "Standard Out"
};

inline constexpr std::uint32_t kBit29 = 0x20000000u;

// Registry statuses the layer adds to the board-access ones.
enum : int {
  REGISTRY_MISSING = -1,    // no valid registry, or no engine in it
  REGISTRY_NOT_FOUND = -2,  // no such entry
  REGISTRY_DAMAGED = -3,    // offsets that lead nowhere or round in circles
};

// Kept for a connection, it remembers where the engine's entries were found and walks the
// registry again only when it was built anew (another board instance, another root, fewer
// entries: it only grows while the board runs) or the engine's entry no longer is one; the
// pipes are found again when the engine's status changed. A fresh object walks every time.
class EngineRegistry {
 public:
  EngineRegistry(int board, int type) : board_(board), type_(type) {}

  int read(std::uint32_t address, RegistryEntry& entry) const;
  int engine(RegistryEntry& module) const;         // entry 5632
  int globalControl(std::uint32_t& record) const;  // "Global Control"
  int hostCalls(std::uint32_t& record) const;      // "HostCalls"
  // The sequence whose entry address is `id`, bit 29 ignored on both sides.
  int sequence(std::uint32_t id, SequenceEntry& out) const;

  // Entries walked over since construction (for benchmarks).
  unsigned long walked() const { return walked_; }

 private:
  int modulePipe(std::int32_t id, std::uint32_t& record) const;
  int walk(std::uint32_t address, RegistryEntry& entry) const;
  int board_, type_;
  // What the last walk found, and the registry it was found in.
  mutable struct {
    std::uint64_t instance = 0;
    std::uint32_t count = 0, root = 0;
    std::uint32_t engine = 0;  // address of entry 5632, 0 when not found yet
    std::int32_t engine_status = 0;
    std::uint32_t global_control = 0, host_calls = 0;  // pipe records, 0 when not found yet
  } found_;
  mutable unsigned long walked_ = 0;
};

}  // namespace zprrun
