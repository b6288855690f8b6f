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

class EngineRegistry {
 public:
  EngineRegistry(int board, int type) : board_(board), type_(type) {}

  int read(std::uint32_t address, RegistryEntry& entry) const;
  int engine(RegistryEntry& module) const;         // entry 5632
  int globalControl(std::uint32_t& record) const;  // "Global Control"
  int hostCalls(std::uint32_t& record) const;      // "HostCalls"
  // The sequence whose entry address is `id`, bit 29 ignored on both sides.
  int sequence(std::uint32_t id, SequenceEntry& out) const;

 private:
  int modulePipe(std::int32_t id, std::uint32_t& record) const;
  int board_, type_;
};

}  // namespace zprrun
